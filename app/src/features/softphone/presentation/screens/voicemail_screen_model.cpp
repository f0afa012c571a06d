/*
 * Drives the voicemail screen: it filters the messages, picks one to show, loads its details and
 * audio, and turns player events into values for the view. State changes end in publish(), which
 * rebuilds the rows and announces the property groups. Player commands run as jobs on one serial
 * chain inside a shared Audio object, so they keep their order and can outlast the model.
 * Coroutines take a lifetime ticket before they wait and test it before touching members again. A
 * load clears the old source, fetches the details, then installs the audio file.
 */
#include "features/softphone/presentation/screens/voicemail_screen_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <QMetaObject>
#include <QVariantMap>

#include "core/diagnostics/app_log.h"
#include "core/models/shown_value.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/core/serial_chain.h"

namespace quillmarsh {

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

const QString kDeleted = QStringLiteral("deleted");
const QString kSaved = QStringLiteral("saved");
const QString kLoadOperation = QStringLiteral("voicemail_screen._loadMessageDetails");
const QString kInstallOperation = QStringLiteral("voicemail_screen._installAudioSource");
const QString kPlaybackError = QStringLiteral("Voicemail playback failed. Please retry.");

std::int64_t wholeMilliseconds(microseconds duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

}  // namespace

// What the audio chain's jobs work on. The jobs hold it, not the model: a job queued before
// the screen went still finds the player and the installed file, and the disposal job releases
// them after the model is gone.
struct VoicemailScreenModel::Audio {
  std::unique_ptr<VoicemailAudioPlayer> player;
  EphemeralAudioFileFactory files;
  // The file the player has as its source, or null. Jobs that take the audio down move it out
  // before their first wait, so that two of them cannot delete the same file.
  std::unique_ptr<EphemeralAudioFile> installed;
  SerialChain chain;
  AppLog* log;
  // Raised by a new load, by a list that has become empty and by disposal. The ticket of a load is
  // taken on this count, so raising it makes earlier loads unwanted.
  std::uint64_t generation = 0;
  bool disposed = false;

  Audio(std::unique_ptr<VoicemailAudioPlayer> p, EphemeralAudioFileFactoryOptions fileOptions,
        AppLog* l)
      : player(std::move(p)), files(std::move(fileOptions)), log(l) {}

  // A null log means the process-wide one.
  AppLog& logger() const { return log ? *log : AppLog::instance(); }

  void warn(const QString& operation, std::exception_ptr failure) const {
    logger().write(LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
                   {.operation = operation, .error = failure});
  }
};

namespace detail {

QString formatVoicemailDuration(microseconds duration) {
  // Fractions of a second are cut off and negative lengths become 0. The upper limit, 359999 s, is
  // shown as 5999:59, because minutes are not carried into hours.
  const std::int64_t seconds = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count(), 0, 359999);
  // The seconds are padded to two digits: 65 s gives 1:05, and 3725 s gives 62:05.
  return QString::number(seconds / 60) + u':' +
         QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The folder decides first: a deleted message passes the trash filter alone, even if it is unread.
bool passesVoicemailFilter(const VoicemailMessage& message, VoicemailFilter filter) {
  const bool trashed = message.folder == kDeleted;
  switch (filter) {
    case VoicemailFilter::all:
      return !trashed;
    case VoicemailFilter::newMessages:
      return !trashed && message.isUnread();
    case VoicemailFilter::listened:
      return !trashed && !message.isUnread();
    case VoicemailFilter::trash:
      return trashed;
  }
  // Reached when the value matches none of the enumerators, as an enum can hold after a cast; such
  // a filter shows nothing.
  return false;
}

}  // namespace detail

namespace {

using AudioRef = std::shared_ptr<VoicemailScreenModel::Audio>;

// The last step of taking the audio down: the taken file (if any) deleted whatever failed before,
// then the first failure passed on, `failure` before the deletion's own.
QCoro::Task<> deleteTakenFile(std::unique_ptr<EphemeralAudioFile> taken,
                              std::exception_ptr failure) {
  if (taken) {
    try {
      co_await taken->dispose();
    } catch (...) {
      // An earlier failure wins, since it is nearer to the cause; the deletion's own is kept when
      // there is no other.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The installed file is taken; the player stopped, then its source released; the taken file is
// deleted whatever failed before. The first failure is passed on.
QCoro::Task<> clearAudioSource(AudioRef audio) {
  std::unique_ptr<EphemeralAudioFile> taken = std::move(audio->installed);
  // co_await is not allowed inside a catch handler, so each failure is stored here and the next
  // step runs after the handler has ended. The same pattern recurs in the coroutines below.
  std::exception_ptr failure;
  try {
    co_await audio->player->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Runs even when the stop failed, so that the player lets go of the file before it is deleted.
    co_await audio->player->release();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  QCoro::Task<> finishing = deleteTakenFile(std::move(taken), failure);
  co_await std::move(finishing);
}

// Writes the audio to a temporary file and makes it the player's source, for the load that
// `wanted` stands for. Returns true when the file is installed; a load that is no longer wanted
// installs nothing. No path leaves the file behind unless it is installed. Throws the first
// failure of the player or the file.
QCoro::Task<bool> installAudioSource(AudioRef audio, VoicemailAudio clip, Lifetime::Ticket wanted) {
  // The job may have waited in the chain while a newer load began, so the ticket is tested before
  // a file is written.
  if (!wanted) co_return false;
  std::unique_ptr<EphemeralAudioFile> file =
      co_await audio->files.create(clip.bytes, clip.contentType);
  std::exception_ptr failure;
  bool installed = false;
  try {
    // Writing the file was a wait too, so the load may have been overtaken meanwhile. The file is
    // deleted before the player has heard of it.
    if (!wanted) {
      co_await file->dispose();
      co_return false;
    }
    std::exception_ptr sourceFailure;
    try {
      co_await audio->player->setSource(file->source().path, file->source().mimeType);
    } catch (...) {
      sourceFailure = std::current_exception();
    }
    // The player may be left with a half-opened source, so it is released before the file is
    // deleted below. A failing release is logged, but the caller gets the failure of setSource,
    // which explains why the audio did not open.
    if (sourceFailure) {
      audio->warn(kInstallOperation, sourceFailure);
      std::exception_ptr releaseFailure;
      try {
        co_await audio->player->release();
      } catch (...) {
        releaseFailure = std::current_exception();
      }
      if (releaseFailure) audio->warn(kInstallOperation, releaseFailure);
      failure = sourceFailure;
    } else if (wanted) {
      // One file at a time: one left by an overtaken load goes now.
      std::unique_ptr<EphemeralAudioFile> earlier =
          std::exchange(audio->installed, std::move(file));
      // The exchange above has left `file` null, which is how the cleanup below knows that the new
      // file now belongs to `audio`.
      if (earlier) co_await earlier->dispose();
      installed = true;
    } else {
      // Overtaken while the source was being set: the player must close the file first, because
      // the cleanup below deletes it.
      co_await audio->player->release();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Still holding the file here means it was not installed, so it is deleted. A failure in that is
  // reported unless an earlier one is already waiting.
  if (file) {
    std::exception_ptr disposeFailure;
    try {
      co_await file->dispose();
    } catch (...) {
      disposeFailure = std::current_exception();
    }
    if (disposeFailure && !failure) failure = disposeFailure;
  }
  if (failure) std::rethrow_exception(failure);
  co_return installed;
}

// The screen's end: the player disposed and the installed file deleted, also when disposing the
// player fails (that failure is passed on).
QCoro::Task<> disposeAudioResources(AudioRef audio) {
  std::unique_ptr<EphemeralAudioFile> taken = std::move(audio->installed);
  std::exception_ptr failure;
  try {
    co_await audio->player->dispose();
  } catch (...) {
    failure = std::current_exception();
  }
  QCoro::Task<> finishing = deleteTakenFile(std::move(taken), failure);
  co_await std::move(finishing);
}

QString failureText(std::exception_ptr failure) {
  return QString::fromStdString(describeException(failure));
}

// One text of the message on show; empty when none is.
QString shownText(const std::optional<VoicemailMessage>& displayed,
                  QString VoicemailMessage::*text) {
  // The member pointer picks the field, so the text getters share one rule for the case of no
  // message.
  return displayed ? (*displayed).*text : QString();
}

// The roles of a message row, as the list's delegates read them.
QList<KeyedRowModel<VoicemailRow>::Role> voicemailRowRoles() {
  using Row = VoicemailRow;
  return {{"id", [](const Row& row) { return QVariant(row.id); }},
          {"callerName", [](const Row& row) { return QVariant(row.callerName); }},
          {"callerNumber", [](const Row& row) { return QVariant(row.callerNumber); }},
          {"initials", [](const Row& row) { return QVariant(row.initials); }},
          {"date", [](const Row& row) { return QVariant(row.date); }},
          {"duration", [](const Row& row) { return QVariant(row.duration); }},
          {"unread", [](const Row& row) { return QVariant(row.unread); }},
          {"selected", [](const Row& row) { return QVariant(row.selected); }},
          {"position", [](const Row& row) { return QVariant(row.position); }}};
}

}  // namespace

VoicemailScreenModel::VoicemailScreenModel(VoicemailScreenCallbacks callbacks,
                                           VoicemailScreenOptions options, QObject* parent)
    : QObject(parent),
      callbacks_(std::move(callbacks)),
      clock_(options.clock ? *options.clock : Clock::system()),
      rows_(new KeyedRowModel<VoicemailRow>(
          voicemailRowRoles(), [](const VoicemailRow& row) { return row.id; }, this)) {
  // A player passed in the options takes the place of the GStreamer one.
  auto player = options.player ? std::move(options.player) : makeVoicemailAudioPlayer();
  audio_ = std::make_shared<Audio>(std::move(player), std::move(options.files), options.log);
  VoicemailAudioPlayer* events = audio_->player.get();
  // The connections are kept so that dispose() can cut them: the shared Audio, and the player with
  // it, may still be at work in the chain after that.
  subscriptions_.append(
      connect(events, &VoicemailAudioPlayer::positionChanged, this, [this](microseconds at) {
        if (disposed()) return;
        playerMoved(at);
      }));
  subscriptions_.append(
      connect(events, &VoicemailAudioPlayer::durationChanged, this, [this](microseconds length) {
        if (disposed()) return;
        reportedDuration_ = length;
        publish();
      }));
  subscriptions_.append(
      connect(events, &VoicemailAudioPlayer::stateChanged, this, [this](AudioPlayerState state) {
        if (disposed()) return;
        playerStateChanged(state);
      }));
  subscriptions_.append(connect(events, &VoicemailAudioPlayer::completed, this, [this] {
    if (disposed()) return;
    // A finished clip stands at its full length even if the last position event came a little
    // earlier: a clip reported as 12 s long ends at 0:12 with a progress of 1.
    position_ = reportedDuration_;
    playerState_ = AudioPlayerState::completed;
    endStart();
    publish();
  }));
  // The starting point for publish(), which passes these stored values to announceGroup beside the
  // fresh ones.
  shown_ = {.filter = filterIndex(),
            .displayed = displayedValues(),
            .details = detailsValues(),
            .playback = playbackValues(),
            .position = positionValues(),
            .confirmation = confirmationValues()};
  // The first frame comes after this object is made.
  scheduleInitialSelection();
}

VoicemailScreenModel::~VoicemailScreenModel() {
  // Does nothing when dispose() has already been called.
  dispose();
}

bool VoicemailScreenModel::disposed() const {
  return audio_->disposed;
}

AppLog& VoicemailScreenModel::log() const {
  return audio_->logger();
}

void VoicemailScreenModel::setMessages(QList<VoicemailMessage> messages) {
  // QList shares its data between copies, so the same address and size mean the same list, and
  // there is nothing to publish. An equal list with data of its own still goes through.
  if (messages.constData() == messages_.constData() && messages.size() == messages_.size()) {
    return;
  }
  messages_ = std::move(messages);
  publish();
  scheduleInitialSelection();
}

QList<VoicemailMessage> VoicemailScreenModel::visibleMessages() const {
  QList<VoicemailMessage> visible;
  for (const VoicemailMessage& message : messages_) {
    if (detail::passesVoicemailFilter(message, filter_)) visible.append(message);
  }
  return visible;
}

// The selected message while the filter lets it through, otherwise the first visible one. What is
// on show can therefore differ from selectedId_ until loadInitialMessage() brings the two
// together.
std::optional<VoicemailMessage> VoicemailScreenModel::displayedMessage() const {
  const QList<VoicemailMessage> visible = visibleMessages();
  if (visible.isEmpty()) return std::nullopt;
  if (selectedId_) {
    for (const VoicemailMessage& message : visible) {
      if (message.id == *selectedId_) return message;
    }
  }
  return visible.first();
}

std::optional<VoicemailMessage> VoicemailScreenModel::messageById(const QString& id) const {
  for (const VoicemailMessage& message : messages_) {
    if (message.id == id) return message;
  }
  return std::nullopt;
}

// Details count only for the message on show. After the display has moved on, the previous
// message's transcript and errors stay hidden although details_ still holds them.
std::optional<VoicemailDetails> VoicemailScreenModel::shownDetails() const {
  const auto displayed = displayedMessage();
  if (!displayed || !details_ || details_->messageId != displayed->id) return std::nullopt;
  return details_;
}

// The player's own figure wins once it is at least a microsecond. Until then the selected
// message's durationMs stands in, so 12500 gives 12.5 s before the audio is open. It is looked up
// among all messages, so a filter that hides the message does not change its length.
microseconds VoicemailScreenModel::effectiveDuration() const {
  if (reportedDuration_ >= microseconds(1)) return reportedDuration_;
  if (!selectedId_) return microseconds(0);
  const auto selected = messageById(*selectedId_);
  if (!selected || !selected->durationMs) return microseconds(0);
  return std::max(milliseconds(*selected->durationMs), milliseconds(0));
}

double VoicemailScreenModel::progress() const {
  const std::int64_t total = wholeMilliseconds(effectiveDuration());
  // Less than a whole millisecond counts as no length, which also prevents a division by zero.
  if (total < 1) return 0;
  // 3000 ms of 12000 ms gives 0.25. The clamp holds a position beyond the known length at 1.
  return std::clamp(double(wholeMilliseconds(position_)) / double(total), 0.0, 1.0);
}

QList<VoicemailRow> VoicemailScreenModel::rowValues() const {
  const auto displayed = displayedMessage();
  // Read once, so that all the rows date themselves against the same moment.
  const WallTime now = clock_.now();
  QList<VoicemailRow> rows;
  for (const VoicemailMessage& message : visibleMessages()) {
    // The message on show is the one row with a position text, which is why publishPosition() can
    // leave the others alone.
    const bool selected = displayed && displayed->id == message.id;
    rows.append({.id = message.id,
                 .callerName = message.callerName,
                 .callerNumber = message.callerNumber,
                 .initials = message.initials,
                 .date = message.date(now),
                 .duration = message.duration(),
                 .unread = message.isUnread(),
                 .selected = selected,
                 .position = selected ? positionText() : QString()});
  }
  return rows;
}

// This list and the ones below each gather the values announced by one signal. A value that can
// change belongs in the list of its signal, since publish() compares nothing else for it.
QVariantList VoicemailScreenModel::displayedValues() const {
  return {hasDisplayed(), displayedId(), callerName(), callerNumber(),
          initials(),     dateLabel(),   unread(),     inTrash()};
}

QVariantList VoicemailScreenModel::detailsValues() const {
  return {loading(), audioReady(), transcriptText(), transcriptError(), shownError(), showRetry()};
}

QVariantList VoicemailScreenModel::playbackValues() const {
  return {playing(), durationText(), preparingAudio()};
}

QVariantList VoicemailScreenModel::positionValues() const {
  return {positionText(), progress()};
}

QVariantList VoicemailScreenModel::confirmationValues() const {
  return {confirmingDelete(), confirmDeleteText()};
}

// The rows are replaced before the groups are announced, so a handler of these signals already
// finds the list up to date.
void VoicemailScreenModel::publish() {
  rows_->replace(rowValues());
  announceGroup(this, shown_.filter, filterIndex(), &VoicemailScreenModel::filterChanged);
  announceGroup(this, shown_.displayed, displayedValues(), &VoicemailScreenModel::displayedChanged);
  announceGroup(this, shown_.details, detailsValues(), &VoicemailScreenModel::detailsChanged);
  announceGroup(this, shown_.playback, playbackValues(), &VoicemailScreenModel::playbackChanged);
  announceGroup(this, shown_.position, positionValues(), &VoicemailScreenModel::positionChanged);
  announceGroup(this, shown_.confirmation, confirmationValues(),
                &VoicemailScreenModel::confirmationChanged);
}

// The short way for position events, which come often during play: it updates one row and one
// group and does not rebuild the list. Use it only when nothing but position_ has changed.
void VoicemailScreenModel::publishPosition() {
  const int row = rows_->indexOf(displayedId());
  // Negative when no row has the id, as when no message is on show.
  if (row >= 0)
    rows_->updateRow(row, [this](VoicemailRow& shown) { shown.position = positionText(); });
  announceGroup(this, shown_.position, positionValues(), &VoicemailScreenModel::positionChanged);
}

QString VoicemailScreenModel::displayedId() const {
  return shownText(displayedMessage(), &VoicemailMessage::id);
}
QString VoicemailScreenModel::callerName() const {
  return shownText(displayedMessage(), &VoicemailMessage::callerName);
}
QString VoicemailScreenModel::callerNumber() const {
  return shownText(displayedMessage(), &VoicemailMessage::callerNumber);
}
QString VoicemailScreenModel::initials() const {
  return shownText(displayedMessage(), &VoicemailMessage::initials);
}
QString VoicemailScreenModel::dateLabel() const {
  const auto displayed = displayedMessage();
  return displayed ? displayed->date(clock_.now()) : QString();
}
bool VoicemailScreenModel::unread() const {
  const auto displayed = displayedMessage();
  return displayed && displayed->isUnread();
}
bool VoicemailScreenModel::inTrash() const {
  const auto displayed = displayedMessage();
  return displayed && displayed->folder == kDeleted;
}
bool VoicemailScreenModel::loading() const {
  const auto displayed = displayedMessage();
  // loadingId_ is optional; when it is empty it equals no id, so this gives false.
  return displayed && loadingId_ == displayed->id;
}
QString VoicemailScreenModel::positionText() const {
  return detail::formatVoicemailDuration(position_);
}
QString VoicemailScreenModel::durationText() const {
  return detail::formatVoicemailDuration(effectiveDuration());
}

QString VoicemailScreenModel::transcriptText() const {
  const auto details = shownDetails();
  if (details && details->transcript) {
    const QString loaded = details->transcript->trimmed();
    // A loaded transcript of nothing but white space does not count, and the text that came with
    // the message is shown instead.
    if (!loaded.isEmpty()) return loaded;
  }
  const auto displayed = displayedMessage();
  return displayed ? displayed->transcript.trimmed() : QString();
}

QString VoicemailScreenModel::transcriptError() const {
  const auto details = shownDetails();
  return details && details->transcriptError ? *details->transcriptError : QString();
}

QString VoicemailScreenModel::shownError() const {
  // The model's own error, from loading or playback, hides the audio error reported in the
  // details.
  if (error_) return *error_;
  const auto details = shownDetails();
  return details && details->audioError ? *details->audioError : QString();
}

bool VoicemailScreenModel::showRetry() const {
  return !shownError().isEmpty() || !transcriptError().isEmpty();
}

// ---- selection and loads ----

void VoicemailScreenModel::scheduleInitialSelection() {
  // Several calls before the event loop turns lead to one selection, made on the latest list.
  if (selectionQueued_) return;
  selectionQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the work, so that a change caused by the selection itself can queue
        // another round.
        selectionQueued_ = false;
        loadInitialMessage();
      },
      Qt::QueuedConnection);
}

void VoicemailScreenModel::loadInitialMessage() {
  if (disposed()) return;
  const QList<VoicemailMessage> visible = visibleMessages();
  if (!visible.isEmpty()) {
    VoicemailMessage picked = visible.first();
    // A selection that is still visible is kept. With a, b and c visible and b selected, b stays;
    // once b is filtered out, a is picked.
    if (selectedId_) {
      for (const VoicemailMessage& message : visible) {
        if (message.id == *selectedId_) picked = message;
      }
    }
    if (selectedId_ != picked.id) {
      selectedId_ = picked.id;
      publish();
    }
    const bool detailsBelong = details_ && details_->messageId == picked.id;
    // Skipped when the details are already here or on their way, so a refreshed list does not
    // restart the audio. Details that carry an error are also left alone here; retry() or choosing
    // the message again reloads them.
    if (!detailsBelong && loadingId_ != picked.id) startLoad(picked, false);
    return;
  }
  // Already cleared: a second empty list must not queue another job for the player.
  if (!selectedId_ && !details_ && !loadingId_) return;
  // Makes a load still under way unwanted, so that it cannot fill in details for a message that
  // has left the list.
  ++audio_->generation;
  selectedId_.reset();
  details_.reset();
  loadingId_.reset();
  error_.reset();
  audioReady_ = false;
  installing_ = false;
  endStart();
  publish();
  detach(clearAfterEmptyList());
}

QCoro::Task<> VoicemailScreenModel::clearAfterEmptyList() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Held locally because the model may be gone when the wait ends. The log is reached through it,
  // and members are touched only after the ticket has been tested.
  const AudioRef audio = audio_;
  std::exception_ptr failure;
  try {
    auto job = [audio] { return clearAudioSource(audio); };
    co_await audio->chain.run(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  audio->logger().error(LogSource::audio, QStringLiteral("voicemail.clearSource"), failure);
  if (wanted) showPlaybackError();
}

void VoicemailScreenModel::startLoad(const VoicemailMessage& message, bool force) {
  const AudioRef audio = audio_;
  detach(loadMessageDetails(message, force), [audio](std::exception_ptr failure) {
    audio->logger().error(LogSource::audio, kLoadOperation, failure);
  });
}

QCoro::Task<> VoicemailScreenModel::loadMessageDetails(VoicemailMessage message, bool force) {
  if (!needsLoad(message, force)) co_return;
  const Lifetime::Ticket wanted = beginLoad(message.id);
  QCoro::Task<> clearing = clearBeforeLoad(wanted);
  // The steps run in this order because the old file must be closed before a new source is set. A
  // failure to clear is handled inside clearBeforeLoad() and does not stop the fetch.
  co_await core::guarded(wanted, std::move(clearing));
  QCoro::Task<bool> fetching = fetchDetails(message.id, wanted);
  const bool fetched = co_await std::move(fetching);
  // fetchDetails() returns true only after it has filled details_, so the test of `fetched` must
  // come first.
  if (!fetched || !details_->audio) co_return;
  QCoro::Task<> installing = installLoadedAudio(wanted);
  co_await std::move(installing);
}

bool VoicemailScreenModel::needsLoad(const VoicemailMessage& message, bool force) const {
  if (audio_->disposed) return false;
  // Comes before `force`: even a retry does not start a second load of a message that is already
  // loading.
  if (loadingId_ == message.id) return false;
  // Details with an error do not count as loaded, so selecting the same message again tries once
  // more.
  const bool loadedWell = details_ && details_->messageId == message.id &&
                          !details_->audioError && !details_->transcriptError && !error_;
  return force || !loadedWell;
}

Lifetime::Ticket VoicemailScreenModel::beginLoad(const QString& messageId) {
  // Raised before the ticket is taken: earlier loads lapse, while this one's ticket belongs to the
  // new count.
  ++audio_->generation;
  const Lifetime::Ticket wanted = lifetime_.ticket(audio_->generation);
  loadingId_ = messageId;
  details_.reset();
  error_.reset();
  audioReady_ = false;
  installing_ = false;
  endStart();
  position_ = microseconds(0);
  // With the old clip's length gone, effectiveDuration() falls back on the length given by the
  // message.
  reportedDuration_ = microseconds(0);
  publish();
  return wanted;
}

QCoro::Task<> VoicemailScreenModel::clearBeforeLoad(Lifetime::Ticket wanted) {
  const AudioRef audio = audio_;
  std::exception_ptr clearFailure;
  try {
    auto job = [audio] { return clearAudioSource(audio); };
    co_await audio->chain.run(job);
  } catch (...) {
    clearFailure = std::current_exception();
  }
  if (!clearFailure) co_return;
  audio->warn(kLoadOperation, clearFailure);
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted) co_return;
  // The load goes on after this. The error stays on show with the new details and makes
  // needsLoad() treat the message as not loaded well.
  error_ = QStringLiteral("The previous voicemail audio could not close.");
  publish();
}

QCoro::Task<bool> VoicemailScreenModel::fetchDetails(QString messageId, Lifetime::Ticket wanted) {
  const AudioRef audio = audio_;
  // A copy, so the function object stays alive in this coroutine for the whole wait.
  const auto load = callbacks_.loadDetails;
  std::optional<VoicemailDetails> loaded;
  std::exception_ptr loadFailure;
  try {
    // A missing callback takes the same path as a failed load: it is logged, and its text is shown
    // with a retry.
    if (!load) throw std::logic_error("No voicemail details are available");
    loaded = co_await core::guarded(wanted, load(messageId)).orReturn(false);
  } catch (...) {
    loadFailure = std::current_exception();
  }
  if (loadFailure) {
    audio->logger().error(LogSource::audio, kLoadOperation, loadFailure);
    if (wanted) {
      loadingId_.reset();
      error_ = failureText(loadFailure);
      publish();
    }
    co_return false;
  }
  // Both members change before the one publish(), so the view does not see a moment with neither
  // loading nor details.
  details_ = std::move(loaded);
  loadingId_.reset();
  publish();
  co_return true;
}

QCoro::Task<> VoicemailScreenModel::installLoadedAudio(Lifetime::Ticket wanted) {
  const AudioRef audio = audio_;
  bool installed = false;
  std::exception_ptr installFailure;
  installing_ = true;
  publish();
  try {
    // The job takes its own copy of the clip, because a newer load resets details_ while this job
    // may still be waiting in the chain.
    auto job = [audio, clip = *details_->audio, wanted] {
      return installAudioSource(audio, clip, wanted);
    };
    installed = co_await core::guarded(wanted, audio->chain.run(job));
  } catch (...) {
    installFailure = std::current_exception();
  }
  if (installFailure) {
    audio->warn(kLoadOperation, installFailure);
    if (wanted) {
      installing_ = false;
      error_ = QStringLiteral("The voicemail audio format could not be opened.");
      publish();
    }
    co_return;
  }
  installing_ = false;
  // Opens the way for playOrPause() and seek(), which do nothing before it is true.
  audioReady_ = installed;
  publish();
}

void VoicemailScreenModel::setFilter(int filter) {
  // The number comes from outside as a plain int; one that is not a filter is ignored and the
  // present filter stays.
  if (filter < int(VoicemailFilter::all) || filter > int(VoicemailFilter::trash)) return;
  filter_ = VoicemailFilter(filter);
  publish();
  // If the new filter hides the selected message, this moves the selection to the first visible
  // one and loads it, or clears the player when none is left.
  loadInitialMessage();
}

void VoicemailScreenModel::selectMessage(const QString& id) {
  if (disposed()) return;
  const auto message = messageById(id);
  if (!message) return;
  selectedId_ = id;
  publish();
  startLoad(*message, false);
  // Opening an unread message files it as saved. This happens for a choice made through this
  // method, not for the automatic one in loadInitialMessage(). `message` is a copy, so it stays
  // valid if the callback replaces the list.
  if (message->isUnread()) changeFolder(id, kSaved);
}

void VoicemailScreenModel::retry() {
  const auto displayed = displayedMessage();
  if (!displayed || loading()) return;
  startLoad(*displayed, true);
}

void VoicemailScreenModel::changeFolder(const QString& id, const QString& folder) {
  const auto change = callbacks_.onFolderChange;
  if (!change) return;
  const AudioRef audio = audio_;
  // Not awaited: the main window reports its failures; this only keeps them from going unseen.
  detach(change(id, folder), [audio](std::exception_ptr failure) {
    audio->warn(QStringLiteral("voicemail_screen._updateFolder"), failure);
  });
}

// ---- the player ----

void VoicemailScreenModel::showPlaybackError() {
  if (disposed()) return;
  error_ = kPlaybackError;
  publish();
}

void VoicemailScreenModel::playerMoved(microseconds at) {
  position_ = at;
  // The play counts as heard once the position leaves the point where playing began. Started at 4
  // s, an event at 4 s keeps the loading state and one at 4.1 s ends it. That needs the full
  // publish(), as more than the position changes.
  if (starting_ && playerState_ == AudioPlayerState::playing && playingFrom_ &&
      at != *playingFrom_) {
    endStart();
    publish();
    return;
  }
  publishPosition();
}

void VoicemailScreenModel::playerStateChanged(AudioPlayerState state) {
  playerState_ = state;
  // A rewind before the play pauses the player on its way: only an end gives the play up.
  if (state == AudioPlayerState::playing && starting_ && !playingFrom_) playingFrom_ = position_;
  if (state == AudioPlayerState::stopped || state == AudioPlayerState::completed ||
      state == AudioPlayerState::disposed) {
    endStart();
  }
  publish();
}

void VoicemailScreenModel::endStart() {
  starting_ = false;
  playingFrom_.reset();
}

void VoicemailScreenModel::togglePlayback() {
  detach(playOrPause());
}

QCoro::Task<> VoicemailScreenModel::playOrPause() {
  if (!audioReady_ || disposed()) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const AudioRef audio = audio_;
  // Both flags are read before the first wait, because state events arriving during the jobs
  // change playerState_.
  const bool pausing = playerState_ == AudioPlayerState::playing;
  const bool fromStart = playerState_ == AudioPlayerState::completed;
  // A play shows the loading state until it is heard; a pause ends that wait.
  endStart();
  starting_ = !pausing;
  publish();
  std::exception_ptr failure;
  try {
    if (pausing) {
      auto job = [audio] { return audio->player->pause(); };
      co_await audio->chain.run(job);
    } else {
      // A completed clip stands at its end, so it is taken back to 0 first. The rewind is a job of
      // its own; if it fails, the exception skips the resume.
      if (fromStart) {
        auto rewind = [audio] { return audio->player->seek(microseconds(0)); };
        co_await audio->chain.run(rewind);
      }
      auto job = [audio] { return audio->player->resume(); };
      co_await audio->chain.run(job);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  audio->logger().error(LogSource::audio, QStringLiteral("voicemail_screen._togglePlayback"),
                        failure);
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted) co_return;
  // Without this the screen would stay in its loading state, as a failed command may bring no
  // state event to end it.
  endStart();
  showPlaybackError();
}

void VoicemailScreenModel::seekTo(double fraction) {
  detach(seek(fraction));
}

QCoro::Task<> VoicemailScreenModel::seek(double fraction) {
  const microseconds total = effectiveDuration();
  // Without a known length a fraction has no position to stand for.
  if (!audioReady_ || disposed() || total == microseconds(0)) co_return;
  // NaN is caught first because clamp would let it through, and llround has no defined result for
  // it. A fraction of 0.25 in a clip of 12 s gives 3000000 microseconds.
  const double share = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const microseconds target(std::llround(double(total.count()) * share));
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const AudioRef audio = audio_;
  std::exception_ptr failure;
  try {
    auto job = [audio, target] { return audio->player->seek(target); };
    // position_ is not changed here; the view moves when the player reports its new position.
    co_await audio->chain.run(job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  audio->logger().error(LogSource::audio, QStringLiteral("voicemail_screen._seekTo"), failure);
  if (wanted) showPlaybackError();
}

// An empty job completes after the jobs queued before it, so awaiting this waits for them. Jobs
// added later are not covered.
QCoro::Task<> VoicemailScreenModel::audioChainSettled() {
  auto job = []() -> QCoro::Task<> { co_return; };
  co_await audio_->chain.run(job);
}

// ---- message actions ----

void VoicemailScreenModel::callBack() {
  const auto displayed = displayedMessage();
  if (!displayed || displayed->folder == kDeleted || !callbacks_.onCall) return;
  callbacks_.onCall(displayed->callerName, displayed->callerNumber, displayed->initials);
}

void VoicemailScreenModel::toggleListened() {
  const auto displayed = displayedMessage();
  if (!displayed || displayed->folder == kDeleted) return;
  // Read state is kept as a folder: an unread message goes to saved, another one back to new.
  changeFolder(displayed->id, displayed->isUnread() ? kSaved : QStringLiteral("new"));
}

void VoicemailScreenModel::restoreDisplayed() {
  const auto displayed = displayedMessage();
  if (!displayed || displayed->folder != kDeleted) return;
  changeFolder(displayed->id, kSaved);
}

void VoicemailScreenModel::deleteDisplayed() {
  const auto displayed = displayedMessage();
  if (!displayed) return;
  const AudioRef audio = audio_;
  detach(deleteMessage(*displayed), [audio](std::exception_ptr failure) {
    audio->warn(QStringLiteral("voicemail_screen._deleteMessage"), failure);
  });
}

QCoro::Task<> VoicemailScreenModel::deleteMessage(VoicemailMessage message) {
  if (disposed()) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Deleting has two stages: a message outside the trash is moved there without a question, and
  // one already in it is removed for good after a confirmation.
  if (message.folder != kDeleted) {
    const auto change = callbacks_.onFolderChange;
    if (change) co_await change(message.id, kDeleted);
    co_return;
  }
  // One question at a time: an earlier one still open counts as cancelled.
  if (auto earlier = std::exchange(confirmation_, nullptr)) earlier->complete(false);
  // Shared between this coroutine and confirmation_, so the question outlives its removal from the
  // member while it is being answered.
  auto question = std::make_shared<Completer<bool>>();
  confirmation_ = question;
  confirmDeleteText_ = QStringLiteral("The voicemail from %1 cannot be restored after deletion.")
                           .arg(message.callerName);
  publish();
  // Waits until answerDeleteConfirmation(), another deletion from the trash or dispose() completes
  // the question.
  const bool confirmed = co_await question->future();
  // explicit: a question answered no (or cancelled) ends it too
  if (!confirmed || !wanted) co_return;
  const auto deleteForever = callbacks_.onDeleteForever;
  if (deleteForever) co_await deleteForever(message.id);
}

void VoicemailScreenModel::answerDeleteConfirmation(bool confirmed) {
  // Taken out before it is completed, so a second answer finds nothing and returns.
  auto question = std::exchange(confirmation_, nullptr);
  if (!question) return;
  confirmDeleteText_.clear();
  publish();
  // Comes last: it may resume deleteMessage() at once, and by then the question is already gone
  // from the view.
  question->complete(confirmed);
}

void VoicemailScreenModel::dispose() {
  if (audio_->disposed) return;
  // Set before anything else, so that calls made during the steps below find the model closed.
  audio_->disposed = true;
  // Ends the tickets before the open question is completed, so the waiting deleteMessage() stops
  // there.
  lifetime_.end();
  ++audio_->generation;
  for (const QMetaObject::Connection& subscription : subscriptions_) disconnect(subscription);
  subscriptions_.clear();
  if (auto question = std::exchange(confirmation_, nullptr)) question->complete(false);
  const AudioRef audio = audio_;
  // Queued behind the jobs already in the chain, so the player is not disposed in the middle of
  // one. The job holds the shared Audio, which keeps the player and file alive until it has run.
  auto job = [audio] { return disposeAudioResources(audio); };
  detach(audio->chain.run(job), [audio](std::exception_ptr failure) {
    audio->warn(QStringLiteral("voicemail_screen.dispose"), failure);
  });
}

}  // namespace quillmarsh
