#pragma once
// The state and actions of the voicemail section (VoicemailScreen.qml): the four filters over
// the cached messages, the selected message with its loaded details, one audio player with at
// most one temporary audio file, and the actions on a message. The screen does no network or
// storage work: the main window hands it the message list and four callbacks, and every change
// comes back as a new list (setMessages).
//
//   auto model = new VoicemailScreenModel({.onCall = ..., .onDeleteForever = ...,
//                                          .onFolderChange = ..., .loadDetails = ...});
//   model->setMessages(controller.voicemails());
//   // QML: VoicemailScreen { model: theModel }   (the screen disposes it when it goes)
//
// Loads carry a generation: a details answer that arrives after another selection, an emptied
// list or the screen's end changes nothing. Every player operation runs on one chain, in order,
// a failure not stopping the ones behind it. The chain's jobs own the player and the installed
// file, never this object: the disposal that runs after the screen has gone still releases the
// player and deletes the file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include "core/audio/ephemeral_audio_file.h"
#include "core/lifetime/still_current.h"
#include "features/softphone/domain/softphone_models.h"
#include "core/models/keyed_row_model.h"
#include "features/softphone/presentation/screens/voicemail_audio_player.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {

class AppLog;

// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (VoicemailFilter.Trash).
namespace voicemail_filter_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(VoicemailFilter)
enum class VoicemailFilter {
  all,
  newMessages,
  listened,
  trash,
  All = all,
  NewMessages = newMessages,
  Listened = listened,
  Trash = trash
};
Q_ENUM_NS(VoicemailFilter)
}  // namespace voicemail_filter_enum
using voicemail_filter_enum::VoicemailFilter;

// A message as the list shows it.
struct VoicemailRow {
  QString id{};
  QString callerName{};
  QString callerNumber{};
  QString initials{};
  QString date{};
  QString duration{};
  bool unread = false;
  bool selected = false;
  // The playback position of the selected message; "" for the others.
  QString position{};
  friend bool operator==(const VoicemailRow&, const VoicemailRow&) = default;
};

struct VoicemailScreenCallbacks {
  // Starts a call to the caller (name, number, initials).
  std::function<void(QString, QString, QString)> onCall{};
  // Deletes a message for good.
  std::function<QCoro::Task<>(QString)> onDeleteForever{};
  // Moves a message to another folder ("saved", "new", "deleted").
  std::function<QCoro::Task<>(QString, QString)> onFolderChange{};
  // The transcript and audio of a message.
  std::function<QCoro::Task<VoicemailDetails>(QString)> loadDetails{};
};

struct VoicemailScreenOptions {
  // The GStreamer player when null.
  std::unique_ptr<VoicemailAudioPlayer> player{};
  // Where the temporary audio files are made (the user's private audio folder by default).
  EphemeralAudioFileFactoryOptions files{};
  // For the date labels; the system clock when null.
  Clock* clock = nullptr;
  // AppLog::instance() when null.
  AppLog* log = nullptr;
};

namespace detail {
// Whole seconds (truncated), clamped to 0..359999, as minutes (unpadded), ":" and two digits.
QString formatVoicemailDuration(std::chrono::microseconds duration);
bool passesVoicemailFilter(const VoicemailMessage& message, VoicemailFilter filter);
}  // namespace detail

class VoicemailScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The main window makes the voicemail screen's model")
  // Each group below has its own signal: a playback tick announces the position alone.
  Q_PROPERTY(
      quillmarsh::voicemail_filter_enum::VoicemailFilter filter READ filter NOTIFY filterChanged)
  // The filter's messages as rows: id, callerName, callerNumber, initials, date, duration,
  // unread, selected, and position (the played position of the displayed message, "" on the
  // others).
  Q_PROPERTY(QAbstractItemModel* visibleMessages READ visibleMessageRows CONSTANT)
  // The displayed message.
  Q_PROPERTY(bool hasDisplayed READ hasDisplayed NOTIFY displayedChanged)
  Q_PROPERTY(QString displayedId READ displayedId NOTIFY displayedChanged)
  Q_PROPERTY(QString callerName READ callerName NOTIFY displayedChanged)
  Q_PROPERTY(QString callerNumber READ callerNumber NOTIFY displayedChanged)
  Q_PROPERTY(QString initials READ initials NOTIFY displayedChanged)
  Q_PROPERTY(QString dateLabel READ dateLabel NOTIFY displayedChanged)
  Q_PROPERTY(bool unread READ unread NOTIFY displayedChanged)
  Q_PROPERTY(bool inTrash READ inTrash NOTIFY displayedChanged)
  // Its loaded details and the errors shown with them.
  Q_PROPERTY(bool loading READ loading NOTIFY detailsChanged)
  Q_PROPERTY(bool audioReady READ audioReady NOTIFY detailsChanged)
  Q_PROPERTY(QString transcript READ transcriptText NOTIFY detailsChanged)
  Q_PROPERTY(QString transcriptError READ transcriptError NOTIFY detailsChanged)
  Q_PROPERTY(QString error READ shownError NOTIFY detailsChanged)
  Q_PROPERTY(bool showRetry READ showRetry NOTIFY detailsChanged)
  // The message's audio is on its way to the ear: being set up in the player, or asked to play
  // and not yet heard (the player has not yet moved on from where it started). The play button
  // shows the loading state meanwhile.
  Q_PROPERTY(bool preparingAudio READ preparingAudio NOTIFY playbackChanged)
  // The player: its state and the length it plays.
  Q_PROPERTY(bool playing READ playing NOTIFY playbackChanged)
  Q_PROPERTY(QString durationText READ durationText NOTIFY playbackChanged)
  // Where it is (every tick of the player).
  Q_PROPERTY(QString positionText READ positionText NOTIFY positionChanged)
  Q_PROPERTY(double progress READ progress NOTIFY positionChanged)
  // The permanent deletion waits for the person's answer (answerDeleteConfirmation).
  Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY confirmationChanged)
  Q_PROPERTY(QString confirmDeleteText READ confirmDeleteText NOTIFY confirmationChanged)

 public:
  explicit VoicemailScreenModel(VoicemailScreenCallbacks callbacks,
                                VoicemailScreenOptions options = {}, QObject* parent = nullptr);
  // Disposes when dispose() has not run.
  ~VoicemailScreenModel() override;

  // A new list from the session controller; the same list again changes nothing.
  void setMessages(QList<VoicemailMessage> messages);
  const QList<VoicemailMessage>& messages() const { return messages_; }

  VoicemailFilter filter() const { return filter_; }
  QList<VoicemailMessage> visibleMessages() const;
  std::optional<VoicemailMessage> displayedMessage() const;
  const std::optional<QString>& selectedId() const { return selectedId_; }
  std::optional<VoicemailDetails> shownDetails() const;
  std::chrono::microseconds effectiveDuration() const;
  std::chrono::microseconds position() const { return position_; }
  AudioPlayerState playerState() const { return playerState_; }
  bool disposed() const;

  int filterIndex() const { return int(filter_); }
  // The rows of visibleMessages (the list QML shows).
  KeyedRowModel<VoicemailRow>* visibleMessageRows() const { return rows_; }
  bool hasDisplayed() const { return displayedMessage().has_value(); }
  QString displayedId() const;
  QString callerName() const;
  QString callerNumber() const;
  QString initials() const;
  QString dateLabel() const;
  bool unread() const;
  bool inTrash() const;
  bool playing() const { return playerState_ == AudioPlayerState::playing; }
  bool loading() const;
  bool audioReady() const { return audioReady_; }
  bool preparingAudio() const { return installing_ || starting_; }
  QString positionText() const;
  QString durationText() const;
  double progress() const;
  QString transcriptText() const;
  QString transcriptError() const;
  QString shownError() const;
  bool showRetry() const;
  bool confirmingDelete() const { return confirmation_ != nullptr; }
  QString confirmDeleteText() const { return confirmDeleteText_; }

  // The screen's actions (QML), each started without waiting.
  Q_INVOKABLE void setFilter(int filter);
  Q_INVOKABLE void selectMessage(const QString& id);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void togglePlayback();
  Q_INVOKABLE void seekTo(double fraction);
  Q_INVOKABLE void callBack();
  Q_INVOKABLE void toggleListened();
  Q_INVOKABLE void deleteDisplayed();
  Q_INVOKABLE void restoreDisplayed();
  // The answer of the permanent-deletion dialog: true for "Delete"; false for "Cancel" and for
  // a dismissed dialog.
  Q_INVOKABLE void answerDeleteConfirmation(bool confirmed);
  // The screen has gone: later results are dropped, and the player and file are released on
  // the audio chain after this returns. Only the first call acts.
  Q_INVOKABLE void dispose();

  // The operations themselves, for tests that await them.
  QCoro::Task<> loadMessageDetails(VoicemailMessage message, bool force = false);
  QCoro::Task<> playOrPause();
  QCoro::Task<> seek(double fraction);
  QCoro::Task<> deleteMessage(VoicemailMessage message);
  // Runs after every job queued so far on the audio chain.
  QCoro::Task<> audioChainSettled();

 Q_SIGNALS:
  void filterChanged();
  void displayedChanged();
  void detailsChanged();
  void playbackChanged();
  void positionChanged();
  void confirmationChanged();

 public:
  // What the audio chain's jobs hold (defined in the .cpp).
  struct Audio;

 private:
  void scheduleInitialSelection();
  void loadInitialMessage();
  QCoro::Task<> clearAfterEmptyList();
  void startLoad(const VoicemailMessage& message, bool force);
  // The steps of loadMessageDetails, in order; each step after a wait does nothing once the load
  // is no longer wanted.
  // Whether `message` needs a load: none runs for it, and unless `force`, what was loaded for it
  // has an error or is another message's.
  bool needsLoad(const VoicemailMessage& message, bool force) const;
  // Starts a new load generation for `messageId` and shows it loading; returns the load's ticket.
  Lifetime::Ticket beginLoad(const QString& messageId);
  // Takes the previous audio down on the audio chain; a failure is logged, and shown while the
  // load is wanted, but does not stop the load.
  QCoro::Task<> clearBeforeLoad(Lifetime::Ticket wanted);
  // Asks for the message's details. Returns true when they arrived for a wanted load and are
  // shown; a failure is logged and, while the load is wanted, shown in place of the details.
  QCoro::Task<bool> fetchDetails(QString messageId, Lifetime::Ticket wanted);
  // Installs the loaded details' audio as the player's source on the audio chain; the player is
  // ready once that succeeds for a wanted load, and a failure is logged and shown.
  QCoro::Task<> installLoadedAudio(Lifetime::Ticket wanted);
  // The player's events. A play asked for is heard once the player plays and its position has
  // moved on from where it stood when it began to play.
  void playerMoved(std::chrono::microseconds at);
  void playerStateChanged(AudioPlayerState state);
  // Ends the wait of a play asked for (heard, given up, overtaken).
  void endStart();
  void changeFolder(const QString& id, const QString& folder);
  void showPlaybackError();
  std::optional<VoicemailMessage> messageById(const QString& id) const;
  AppLog& log() const;
  // What each signal group shows, as last announced.
  struct Shown {
    int filter = 0;
    QVariantList displayed;
    QVariantList details;
    QVariantList playback;
    QVariantList position;
    QVariantList confirmation;
  };
  QVariantList displayedValues() const;
  QVariantList detailsValues() const;
  QVariantList playbackValues() const;
  QVariantList positionValues() const;
  QVariantList confirmationValues() const;
  QList<VoicemailRow> rowValues() const;
  // Announces the groups whose values differ from the last announced ones, and merges the rows.
  void publish();
  // The same for a player tick, which moves the position alone.
  void publishPosition();

  VoicemailScreenCallbacks callbacks_;
  Clock& clock_;
  std::shared_ptr<Audio> audio_;
  QList<QMetaObject::Connection> subscriptions_;
  QList<VoicemailMessage> messages_;
  VoicemailFilter filter_ = VoicemailFilter::all;
  std::optional<QString> selectedId_;
  std::optional<VoicemailDetails> details_;
  std::optional<QString> loadingId_;
  std::optional<QString> error_;
  std::chrono::microseconds position_{0};
  std::chrono::microseconds reportedDuration_{0};
  AudioPlayerState playerState_ = AudioPlayerState::stopped;
  bool audioReady_ = false;
  // The current load is setting its audio up in the player.
  bool installing_ = false;
  // A play was asked for and is not heard yet; where the player stood when it began to play.
  bool starting_ = false;
  std::optional<std::chrono::microseconds> playingFrom_;
  bool selectionQueued_ = false;
  std::shared_ptr<Completer<bool>> confirmation_;
  QString confirmDeleteText_;
  KeyedRowModel<VoicemailRow>* rows_;
  Shown shown_;
  // Ended by dispose(). Load tickets also carry the audio's generation, so a newer selection or
  // an emptied list makes an older load's answer change nothing.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
