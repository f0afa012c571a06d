#include "quillmarsh/audio_playback/audio_file_player.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <gst/gst.h>

#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/still_current.h"

#include "playbin_flags.h"

namespace quillmarsh {

using playbin::kPlayFlagAudio;
using playbin::kPlayFlagSoftVolume;

namespace {

using MessageRef = std::shared_ptr<GstMessage>;

// How long a playing source may stand still within kEndMargin of its end before it counts as
// played to its end. The margin is more than the sound server's start threshold (playbin's sink
// buffers 200 ms).
constexpr Micros kEndStall = std::chrono::seconds(1);
constexpr Micros kEndMargin = std::chrono::milliseconds(500);

}  // namespace

struct GstAudioFilePlayer::Private {
  GstAudioFilePlayer* owner;
  Clock& clock;
  std::chrono::microseconds startTimeout;
  GstElement* playbin = nullptr;
  AudioReleaseMode mode = AudioReleaseMode::stop;
  // What playbin's streaming thread reads when the sound nears its end: whether to loop, and the
  // file to queue again. Queuing the same file then plays it again without a gap and without a
  // flushing seek (a flush corks and uncorks the sound server's stream, and a busy server can
  // leave it corked: the sound stops for good while the pipeline says it plays).
  std::atomic<bool> looping{false};
  std::mutex uriLock;
  std::string uri;
  double volume = 1.0;
  bool playing = false;
  // Ended when the player is disposed.
  core::Lifetime lifetime;
  // Raised on the loop whenever what the pipeline does starts anew (play, stop). Messages are
  // tagged with it on the streaming thread, so one from an earlier sound is told apart.
  std::atomic<std::uint64_t> generation{0};
  // Raised before every seek: the settling message of a seek is told apart from an earlier one.
  std::atomic<std::uint64_t> seeks{0};
  // The play that waits for the sound to start.
  std::shared_ptr<Completer<>> starting;
  Timer startTimer;

  // A file loaded by setSource (rather than played by play): its end leaves it loaded.
  bool sourceLoaded = false;
  AudioPlayerState state = AudioPlayerState::stopped;
  Micros position{0};
  Micros duration{0};
  Micros positionInterval;
  Timer positionTimer;
  // Polls in a row that found a playing source standing still (see readPosition).
  int stillPolls = 0;
  // The source operation that waits for the pipeline: for playbin to reach `waitState`, or,
  // after a seek, for the pipeline to settle again (an asynchronous change done).
  std::shared_ptr<Completer<>> waiting;
  GstState waitState = GST_STATE_VOID_PENDING;
  bool waitAsyncDone = false;
  Timer waitTimer;

  Private(GstAudioFilePlayer* o, const GstAudioFilePlayerOptions& options)
      : owner(o),
        clock(options.clock ? *options.clock : Clock::system()),
        startTimeout(options.startTimeout),
        startTimer(clock),
        positionInterval(options.positionInterval),
        positionTimer(clock),
        waitTimer(clock) {}

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Private*>(data);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    const bool wanted = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR ||
                        type == GST_MESSAGE_DURATION_CHANGED ||
                        ((type == GST_MESSAGE_STATE_CHANGED || type == GST_MESSAGE_ASYNC_DONE) &&
                         GST_MESSAGE_SRC(message) == GST_OBJECT(self->playbin));
    if (wanted) {
      const std::uint64_t generation = self->generation.load();
      const std::uint64_t seek = self->seeks.load();
      MessageRef ref(gst_message_ref(message), gst_message_unref);
      // Dropped unrun (and the message released) when the player is gone.
      QMetaObject::invokeMethod(
          self->owner, [self, ref, generation, seek] { self->handle(ref.get(), generation, seek); },
          Qt::QueuedConnection);
    }
    return GST_BUS_DROP;
  }

  static void onAboutToFinish(GstElement* playbin, gpointer data) {
    auto* self = static_cast<Private*>(data);
    if (!self->looping.load()) return;
    std::lock_guard lock(self->uriLock);
    if (!self->uri.empty()) g_object_set(playbin, "uri", self->uri.c_str(), nullptr);
  }

  void handle(GstMessage* message, std::uint64_t tagged, std::uint64_t seek) {
    if (lifetime.ended() || tagged != generation.load()) return;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_STATE_CHANGED: {
        GstState from, to, pending;
        gst_message_parse_state_changed(message, &from, &to, &pending);
        if (to == GST_STATE_PLAYING) finishStart();
        if (sourceLoaded && to == GST_STATE_PLAYING) {
          setState(AudioPlayerState::playing);
          positionTimer.startPeriodic(positionInterval, [this] { readPosition(); });
        }
        if (waiting && !waitAsyncDone && to == waitState && pending == GST_STATE_VOID_PENDING) {
          finishWait();
        }
        break;
      }
      case GST_MESSAGE_ASYNC_DONE:
        if (waiting && waitAsyncDone && seek == seeks.load()) finishWait();
        break;
      case GST_MESSAGE_DURATION_CHANGED:
        readDuration();
        break;
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const QString reason = QString::fromUtf8(error ? error->message : "playback failed");
        g_clear_error(&error);
        fail(reason);
        break;
      }
      case GST_MESSAGE_EOS:
        if (mode == AudioReleaseMode::loop &&
            gst_element_seek_simple(playbin, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                    0)) {
          break;
        }
        if (mode == AudioReleaseMode::loop) {
          fail(QStringLiteral("Cannot return to the start of the sound"));
          break;
        }
        if (sourceLoaded) {
          completeSource();
          break;
        }
        halt();
        Q_EMIT owner->completed();
        break;
      default:
        break;
    }
  }

  // Brings the pipeline to rest; messages of what played are ignored from here on.
  void halt() {
    if (playbin) gst_element_set_state(playbin, GST_STATE_NULL);
    ++generation;
    playing = false;
    startTimer.stop();
    positionTimer.stop();
    releaseWait();
    if (!lifetime.ended()) setState(AudioPlayerState::stopped);
  }

  void setState(AudioPlayerState next) {
    if (state == next) return;
    state = next;
    Q_EMIT owner->stateChanged(next);
  }

  void setPosition(Micros next) {
    if (position == next) return;
    position = next;
    Q_EMIT owner->positionChanged(next);
  }

  void setDuration(Micros next) {
    if (duration == next) return;
    duration = next;
    Q_EMIT owner->durationChanged(next);
  }

  // Reads the position of a playing source (the poll). While an operation waits for the
  // pipeline (a resume, a pause, a seek), playbin answers against the running time it is
  // leaving: after a pause the answer still counts the time spent paused, and during a flushing
  // seek it is the old place. Such an answer is not taken; the operation sets the position
  // itself when it ends. Nor is a place beyond the end.
  //
  // A loaded source that stands still just short of its end while it plays has played all the
  // sound there is: the sound server starts a stream only once it holds a buffer's worth, so the
  // last moments after a seek near the end (or after an underrun there) never start, no end of
  // stream comes, and the player would say it plays for ever. It completes instead, and the
  // stream the server left unstarted is closed (the pipeline to READY), so that the next play
  // opens a fresh one.
  void readPosition() {
    if (waiting) return;
    gint64 at = 0;
    if (playbin && gst_element_query_position(playbin, GST_FORMAT_TIME, &at) && at >= 0) {
      Micros next = std::chrono::duration_cast<Micros>(std::chrono::nanoseconds(at));
      if (duration > Micros(0)) next = std::min(next, duration);
      const bool still = next == position;
      setPosition(next);
      stillPolls = still && sourceLoaded && state == AudioPlayerState::playing ? stillPolls + 1 : 0;
      const auto wanted = std::max<Micros::rep>(1, kEndStall.count() / positionInterval.count());
      if (stillPolls >= wanted && duration > Micros(0) && duration - next <= kEndMargin) {
        stillPolls = 0;
        gst_element_set_state(playbin, GST_STATE_READY);
        completeSource();
      }
    }
  }

  void readDuration() {
    gint64 length = 0;
    if (playbin && gst_element_query_duration(playbin, GST_FORMAT_TIME, &length) && length > 0) {
      setDuration(std::chrono::duration_cast<Micros>(std::chrono::nanoseconds(length)));
    }
  }

  // The loaded file played to its end: it stays loaded, paused at its end, so that a seek and
  // a resume play it again.
  void completeSource() {
    positionTimer.stop();
    stillPolls = 0;
    playing = false;
    readDuration();
    if (duration > Micros(0)) setPosition(duration);
    gst_element_set_state(playbin, GST_STATE_PAUSED);
    setState(AudioPlayerState::completed);
    Q_EMIT owner->completed();
  }

  // Arms the wait for what a source operation asked of the pipeline.
  std::shared_ptr<Completer<>> startWait(GstState state, bool asyncDone) {
    releaseWait();
    waiting = std::make_shared<Completer<>>();
    waitState = state;
    waitAsyncDone = asyncDone;
    waitTimer.startSingleShot(
        startTimeout, [this] { fail(QStringLiteral("The audio player did not answer in time")); });
    return waiting;
  }

  void finishWait() {
    waitTimer.stop();
    if (auto done = std::exchange(waiting, nullptr)) done->complete();
  }

  void failWait(const QString& reason) {
    waitTimer.stop();
    if (auto done = std::exchange(waiting, nullptr)) {
      done->completeError(AudioPlaybackError(reason.toStdString()));
    }
  }

  // An operation that another one overtakes was carried out as far as it matters.
  void releaseWait() {
    waitTimer.stop();
    if (auto done = std::exchange(waiting, nullptr)) done->complete();
  }

  // Whether playbin stands at `state` with nothing pending (no message would come).
  bool settledAt(GstState target) const {
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(playbin, &current, &pending, 0);
    return current == target && pending == GST_STATE_VOID_PENDING;
  }

  // Asks playbin for `target` and waits until it stands there (or fails, or times out).
  QCoro::Task<> changeTo(GstState target) {
    if (settledAt(target)) co_return;
    auto done = startWait(target, false);
    if (gst_element_set_state(playbin, target) == GST_STATE_CHANGE_FAILURE) {
      fail(QStringLiteral("The audio player could not change its state"));
    }
    co_await done->future();
  }

  void finishStart() {
    startTimer.stop();
    playing = true;
    if (auto waiting = std::exchange(starting, nullptr)) waiting->complete();
  }

  void fail(const QString& reason) {
    const bool wasPlaying = playing || state == AudioPlayerState::playing;
    auto operation = std::exchange(waiting, nullptr);
    halt();
    if (operation) {
      operation->completeError(AudioPlaybackError(reason.toStdString()));
    } else if (auto start = std::exchange(starting, nullptr)) {
      start->completeError(AudioPlaybackError(reason.toStdString()));
    } else if (wasPlaying) {
      Q_EMIT owner->failed(reason);
    }
  }

  void requireSource() const {
    if (lifetime.ended()) throw AudioPlaybackError("The player was released");
    if (!sourceLoaded) throw AudioPlaybackError("No audio is loaded");
  }

  // Sets playbin's file; raises for a name it cannot take.
  void setUri(const QString& path) {
    GError* error = nullptr;
    gchar* fileUri = gst_filename_to_uri(QFile::encodeName(path).constData(), &error);
    if (!fileUri) {
      const QString reason = QString::fromUtf8(error ? error->message : "invalid file name");
      g_clear_error(&error);
      throw AudioPlaybackError(reason.toStdString());
    }
    g_object_set(playbin, "uri", fileUri, nullptr);
    {
      // The pipeline is at rest here (halt), so no streaming thread reads it meanwhile.
      std::lock_guard lock(uriLock);
      uri = fileUri;
    }
    g_free(fileUri);
  }

  // A play still waiting when another operation comes was carried out: it ends without failure.
  void releaseStart() {
    if (auto waiting = std::exchange(starting, nullptr)) waiting->complete();
  }

  // GStreamer and playbin, made by the first operation that loads a file rather than with the
  // player: the window makes its players at once, and GStreamer's start (its plug-in registry)
  // would hold the loop there. Raises when there is no playbin.
  void ensurePipeline() {
    if (playbin) return;
    // Through gst_init, which waits for a start under way on the warm-up's thread.
    gst_init(nullptr, nullptr);
    playbin = gst_element_factory_make("playbin", nullptr);
    if (!playbin) throw AudioPlaybackError("GStreamer has no playbin element");
    gst_object_ref_sink(playbin);
    g_object_set(playbin, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
    g_signal_connect(playbin, "about-to-finish", G_CALLBACK(&Private::onAboutToFinish), this);
    GstBus* bus = gst_element_get_bus(playbin);
    gst_bus_set_sync_handler(bus, &Private::onBusMessage, this, nullptr);
    gst_object_unref(bus);
  }
};

GstAudioFilePlayer::GstAudioFilePlayer(GstAudioFilePlayerOptions options, QObject* parent)
    : QObject(parent), d_(std::make_unique<Private>(this, options)) {}

GstAudioFilePlayer::~GstAudioFilePlayer() {
  if (!d_->playbin) return;
  gst_element_set_state(d_->playbin, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(d_->playbin);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(d_->playbin);
}

bool GstAudioFilePlayer::isPlaying() const {
  return d_->playing;
}
double GstAudioFilePlayer::volume() const {
  return d_->volume;
}
AudioReleaseMode GstAudioFilePlayer::releaseMode() const {
  return d_->mode;
}

QCoro::Task<> GstAudioFilePlayer::setReleaseMode(AudioReleaseMode mode) {
  d_->mode = mode;
  d_->looping = mode == AudioReleaseMode::loop;
  co_return;
}

QCoro::Task<> GstAudioFilePlayer::play(QString path, std::optional<double> volume) {
  Private& d = *d_;
  if (d.lifetime.ended()) throw AudioPlaybackError("The player was released");
  d.ensurePipeline();
  d.releaseStart();
  d.halt();
  d.sourceLoaded = false;
  if (!QFileInfo(path).isFile()) {
    throw AudioPlaybackError(QStringLiteral("No audio file at %1").arg(path).toStdString());
  }
  d.setUri(path);
  // playbin forgets its volume when it is brought to rest: the player keeps it.
  if (volume) d.volume = std::clamp(*volume, 0.0, 1.0);
  g_object_set(d.playbin, "volume", d.volume, nullptr);
  auto waiting = std::make_shared<Completer<>>();
  d.starting = waiting;
  d.startTimer.startSingleShot(d.startTimeout,
                               [&d] { d.fail(QStringLiteral("The sound did not start in time")); });
  if (gst_element_set_state(d.playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    d.fail(QStringLiteral("Cannot play %1").arg(path));
  }
  co_await waiting->future();
}

AudioPlayerState GstAudioFilePlayer::state() const {
  return d_->state;
}
Micros GstAudioFilePlayer::position() const {
  return d_->position;
}
Micros GstAudioFilePlayer::duration() const {
  return d_->duration;
}

QCoro::Task<> GstAudioFilePlayer::setSource(QString path, std::optional<QString> mimeType) {
  Q_UNUSED(mimeType);
  Private& d = *d_;
  if (d.lifetime.ended()) throw AudioPlaybackError("The player was released");
  d.ensurePipeline();
  d.releaseStart();
  d.halt();
  d.sourceLoaded = false;
  d.setPosition(Micros(0));
  d.setDuration(Micros(0));
  if (!QFileInfo(path).isFile()) {
    throw AudioPlaybackError(QStringLiteral("No audio file at %1").arg(path).toStdString());
  }
  d.setUri(path);
  g_object_set(d.playbin, "volume", d.volume, nullptr);
  d.sourceLoaded = true;
  const auto wanted = d.lifetime.ticket(d.generation);
  try {
    co_await d.changeTo(GST_STATE_PAUSED);
  } catch (...) {
    // A file that cannot be decoded is not loaded (the failure brought the pipeline to rest).
    d.sourceLoaded = false;
    throw;
  }
  if (!wanted) co_return;
  d.readDuration();
  d.setState(AudioPlayerState::paused);
}

QCoro::Task<> GstAudioFilePlayer::release() {
  Private& d = *d_;
  if (d.lifetime.ended()) co_return;
  d.releaseStart();
  d.halt();
  d.sourceLoaded = false;
  {
    std::lock_guard lock(d.uriLock);
    d.uri.clear();
  }
  d.setPosition(Micros(0));
  d.setDuration(Micros(0));
}

QCoro::Task<> GstAudioFilePlayer::pause() {
  Private& d = *d_;
  d.requireSource();
  if (d.state != AudioPlayerState::playing) co_return;
  d.positionTimer.stop();
  const auto wanted = d.lifetime.ticket();
  co_await d.changeTo(GST_STATE_PAUSED);
  if (!wanted || !d.sourceLoaded) co_return;
  d.readPosition();
  d.setState(AudioPlayerState::paused);
}

QCoro::Task<> GstAudioFilePlayer::resume() {
  Private& d = *d_;
  d.requireSource();
  if (d.state == AudioPlayerState::playing) co_return;
  g_object_set(d.playbin, "volume", d.volume, nullptr);
  // The position is not polled while the pipeline starts again: a poll would read the paused
  // time as played.
  d.positionTimer.stop();
  d.stillPolls = 0;
  const auto wanted = d.lifetime.ticket();
  co_await d.changeTo(GST_STATE_PLAYING);
  if (!wanted || !d.sourceLoaded) co_return;
  // The state message may still be on its way; the player plays from here on.
  d.setState(AudioPlayerState::playing);
  d.positionTimer.startPeriodic(d.positionInterval, [&d] { d.readPosition(); });
}

QCoro::Task<> GstAudioFilePlayer::seek(Micros position) {
  Private& d = *d_;
  d.requireSource();
  // A stopped pipeline holds no decoded stream to move in: load it again, paused. So may a
  // completed one, whose stream was closed because the sound server never started its end.
  const auto wanted = d.lifetime.ticket();
  if (d.state == AudioPlayerState::stopped || d.state == AudioPlayerState::completed) {
    co_await d.changeTo(GST_STATE_PAUSED);
    if (!wanted || !d.sourceLoaded) co_return;
    if (d.state == AudioPlayerState::stopped) d.setState(AudioPlayerState::paused);
  }
  Micros target = std::max(position, Micros(0));
  if (d.duration > Micros(0)) target = std::min(target, d.duration);
  // The position is not polled during the seek: until the pipeline settles, it answers the
  // place it leaves.
  const bool polling = d.positionTimer.isActive();
  d.positionTimer.stop();
  d.stillPolls = 0;
  auto done = d.startWait(GST_STATE_VOID_PENDING, true);
  ++d.seeks;
  const gint64 at = std::chrono::duration_cast<std::chrono::nanoseconds>(target).count();
  if (!gst_element_seek_simple(d.playbin, GST_FORMAT_TIME,
                               GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), at)) {
    d.failWait(QStringLiteral("The audio player could not seek"));
  }
  co_await done->future();
  if (!wanted || !d.sourceLoaded) co_return;
  d.setPosition(target);
  if (polling && d.state == AudioPlayerState::playing && !d.positionTimer.isActive()) {
    d.positionTimer.startPeriodic(d.positionInterval, [&d] { d.readPosition(); });
  }
  // A completed file moved back from its end is paused there until it is resumed.
  if (d.state == AudioPlayerState::completed) d.setState(AudioPlayerState::paused);
}

QCoro::Task<> GstAudioFilePlayer::stop() {
  d_->releaseStart();
  d_->halt();
  co_return;
}

QCoro::Task<> GstAudioFilePlayer::dispose() {
  if (d_->lifetime.ended()) co_return;
  d_->releaseStart();
  d_->halt();
  d_->sourceLoaded = false;
  d_->lifetime.end();
  d_->setState(AudioPlayerState::disposed);
}

}  // namespace quillmarsh
