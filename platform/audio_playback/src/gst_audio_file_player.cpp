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

namespace quillmarsh {

namespace {

// playbin's "flags": audio only, with its own volume element.
constexpr guint kPlayFlagAudio = 1u << 1;
constexpr guint kPlayFlagSoftVolume = 1u << 4;

using MessageRef = std::shared_ptr<GstMessage>;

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
  bool disposed = false;
  // Raised on the loop whenever what the pipeline does starts anew (play, stop). Messages are
  // tagged with it on the streaming thread, so one from an earlier sound is told apart.
  std::atomic<std::uint64_t> generation{0};
  // The play that waits for the sound to start.
  std::shared_ptr<Completer<>> starting;
  Timer startTimer;

  Private(GstAudioFilePlayer* o, const GstAudioFilePlayerOptions& options)
      : owner(o),
        clock(options.clock ? *options.clock : Clock::system()),
        startTimeout(options.startTimeout),
        startTimer(clock) {}

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Private*>(data);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    const bool wanted = type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR ||
                        (type == GST_MESSAGE_STATE_CHANGED &&
                         GST_MESSAGE_SRC(message) == GST_OBJECT(self->playbin));
    if (wanted) {
      const std::uint64_t generation = self->generation.load();
      MessageRef ref(gst_message_ref(message), gst_message_unref);
      // Dropped unrun (and the message released) when the player is gone.
      QMetaObject::invokeMethod(
          self->owner, [self, ref, generation] { self->handle(ref.get(), generation); },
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

  void handle(GstMessage* message, std::uint64_t tagged) {
    if (disposed || tagged != generation.load()) return;
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_STATE_CHANGED: {
        GstState from, to, pending;
        gst_message_parse_state_changed(message, &from, &to, &pending);
        if (to == GST_STATE_PLAYING) finishStart();
        break;
      }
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
  }

  void finishStart() {
    startTimer.stop();
    playing = true;
    if (auto waiting = std::exchange(starting, nullptr)) waiting->complete();
  }

  void fail(const QString& reason) {
    const bool wasPlaying = playing;
    halt();
    if (auto waiting = std::exchange(starting, nullptr)) {
      waiting->completeError(AudioPlaybackError(reason.toStdString()));
    } else if (wasPlaying) {
      Q_EMIT owner->failed(reason);
    }
  }

  // A play still waiting when another operation comes was carried out: it ends without failure.
  void releaseStart() {
    if (auto waiting = std::exchange(starting, nullptr)) waiting->complete();
  }
};

GstAudioFilePlayer::GstAudioFilePlayer(GstAudioFilePlayerOptions options, QObject* parent)
    : QObject(parent), d_(std::make_unique<Private>(this, options)) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  d_->playbin = gst_element_factory_make("playbin", nullptr);
  if (!d_->playbin) return;  // play() reports it
  gst_object_ref_sink(d_->playbin);
  g_object_set(d_->playbin, "flags", kPlayFlagAudio | kPlayFlagSoftVolume, nullptr);
  g_signal_connect(d_->playbin, "about-to-finish", G_CALLBACK(&Private::onAboutToFinish),
                   d_.get());
  GstBus* bus = gst_element_get_bus(d_->playbin);
  gst_bus_set_sync_handler(bus, &Private::onBusMessage, d_.get(), nullptr);
  gst_object_unref(bus);
}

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
  if (d.disposed) throw AudioPlaybackError("The player was released");
  if (!d.playbin) throw AudioPlaybackError("GStreamer has no playbin element");
  d.releaseStart();
  d.halt();
  if (!QFileInfo(path).isFile()) {
    throw AudioPlaybackError(QStringLiteral("No audio file at %1").arg(path).toStdString());
  }
  GError* error = nullptr;
  gchar* uri = gst_filename_to_uri(QFile::encodeName(path).constData(), &error);
  if (!uri) {
    const QString reason = QString::fromUtf8(error ? error->message : "invalid file name");
    g_clear_error(&error);
    throw AudioPlaybackError(reason.toStdString());
  }
  g_object_set(d.playbin, "uri", uri, nullptr);
  {
    // The pipeline is at rest here (halt), so no streaming thread reads it meanwhile.
    std::lock_guard lock(d.uriLock);
    d.uri = uri;
  }
  g_free(uri);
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

QCoro::Task<> GstAudioFilePlayer::stop() {
  d_->releaseStart();
  d_->halt();
  co_return;
}

QCoro::Task<> GstAudioFilePlayer::dispose() {
  if (d_->disposed) co_return;
  d_->releaseStart();
  d_->halt();
  d_->disposed = true;
}

}  // namespace quillmarsh
