#pragma once
// The application's central state object: who is signed in, the account's cached data the
// screens show, the user's appearance and audio devices, the background refresh, the voice
// configuration, and the objects that serve the signed-in user. One change notifier: every change
// of anything readable here is announced by `changed`. Screens read it and call its operations;
// they never reach the network themselves.
//
//   SessionController session(repository, avatars, cloudContacts, powerEvents,
//                             desktopNetworkChanges(), queue, threeWay, voice,
//                             sessionControllerOptions(settings));
//   co_await session.initialize();                       // restore, preferences, remembered login
//   co_await session.signIn({"ada", "secret", "Acme"}, /*rememberMe=*/true);
//   co_await session.setDnd(true);                       // serialised behind a running refresh
//   co_await session.signOut();                          // single flight
//   session.dispose();
//
// Everything runs on the event loop. Work that started under one sign-in and ends under another
// (a refresh, a voice configuration, an account change, a call-history write) is dropped: the
// session generation rises at every sign-out and at dispose, the work takes a ticket of the
// controller's Lifetime with the generation before it waits, and every result is applied only
// while the ticket holds and the signed-in status and the account and user ids are those the
// work started with. Account changes and refreshes run one after another on one chain, voice
// configurations on another; the refresh repeats every 30 s, doubled per consecutive refresh with
// a problem, at most 300 s.
//
// The collaborators outlive the controller; it configures, starts, stops and finally disposes
// them (the repository excepted, which is the bootstrap's).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/desktop_network_changes.h"
#include "core/platform/desktop_power_events.h"
#include "core/settings/app_settings.h"
#include "features/auth/domain/remembered_login.h"
#include "features/auth/domain/session_models.h"
#include "features/auth/presentation/session_repository.h"
#include "features/queue/application/queue_agent_session.h"
#include "features/queue/domain/queue_state.h"
#include "features/softphone/domain/softphone_models.h"
#include "features/voice/application/voice_service.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {

class AppDiagnostics;
class AppLog;
class AvatarController;
class CallerIdentityResolver;
class CloudContactsController;
class ThreeWayConference;
class VoiceConnectionSupervisor;
enum class ContactPreferenceField;

struct SessionControllerOptions {
  // The platform's WebRTC SIP proxy: the voice credentials' URL is "wss://" + host + ":" + port.
  QString sipProxyHost{};
  std::uint16_t sipProxyPort = AppSettings::kSipProxyPort;
  // Time and the refresh timer; the system clock when null.
  Clock* clock = nullptr;
  // The application's log and event journal when null.
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
  // A sentence about this start that the sign-in screen shows (the saved data set aside).
  std::optional<QString> startupNotice{};
};

// The SIP proxy of the settings; clock, log and journal left for the caller.
SessionControllerOptions sessionControllerOptions(const AppSettings& settings);

class SessionController : public QObject {
  Q_OBJECT
  // For QML roots; an absent text is empty. Grouped by what changes together, each group with its
  // own signal, emitted only when a value of the group changed.
  Q_PROPERTY(quillmarsh::session_status_enum::SessionStatus status READ status NOTIFY statusChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY statusChanged)
  Q_PROPERTY(quillmarsh::app_appearance_enum::AppAppearance appearance READ appearance NOTIFY
                 appearanceChanged)
  Q_PROPERTY(QString speakerId READ speakerId NOTIFY audioDevicesChanged)
  Q_PROPERTY(QString microphoneId READ microphoneId NOTIFY audioDevicesChanged)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY syncChanged)
  Q_PROPERTY(QString syncMessage READ syncMessageText NOTIFY syncChanged)
  Q_PROPERTY(QString sipError READ sipErrorText NOTIFY voiceChanged)
  Q_PROPERTY(bool isSipRegistered READ isSipRegistered NOTIFY voiceChanged)
  Q_PROPERTY(quillmarsh::voice_connection_phase_enum::VoiceConnectionPhase voiceConnectionPhase READ
                 voiceConnectionPhase NOTIFY voiceChanged)
  Q_PROPERTY(int unreadVoicemailCount READ unreadVoicemailCount NOTIFY voicemailsChanged)

 public:
  // The refresh interval and its back-off: 30 s × 2^min(failures, 4), never above 300 s.
  static constexpr Micros kSyncInterval{30'000'000};
  static constexpr Micros kLongestSyncInterval{300'000'000};
  static constexpr int kSyncDoublings = 4;

  // Sentences of the published state and of failures.
  static constexpr auto kSyncPartialMessage =
      "Some data could not be refreshed. Showing saved information.";
  static constexpr auto kSyncFailedMessage =
      "Account data could not be refreshed. Showing saved information.";
  static constexpr auto kVoicemailSignInMessage = "Please sign in to load this voicemail.";
  static constexpr auto kSessionInactiveMessage = "The signed-in session is no longer active.";
  static constexpr auto kVoiceSetupFailedPrefix = "Softphone setup failed: ";
  static constexpr auto kCallHistoryFailedPrefix = "Could not save call history: ";

  // The collaborators in this order; each outlives the controller. The connection supervisor is
  // built over the voice service and the network stream (not started), and the caller identity
  // resolver over the cloud contacts controller.
  SessionController(SessionRepository& repository, AvatarController& avatarController,
                    CloudContactsController& cloudContacts, DesktopPowerEventSource& powerEvents,
                    NetworkChangeStream networkChanges, QueueAgentSession& queue,
                    ThreeWayConference& threeWay, VoiceService& voiceService,
                    SessionControllerOptions options = {}, QObject* parent = nullptr);
  ~SessionController() override;
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // ---- the objects that serve the signed-in user
  ThreeWayConference& threeWay() const { return threeWay_; }
  AvatarController& avatarController() const { return avatarController_; }
  CloudContactsController& cloudContacts() const { return cloudContacts_; }
  CallerIdentityResolver& callerIdentity() const { return *callerIdentity_; }
  VoiceService& voiceService() const { return voiceService_; }
  // None after dispose.
  VoiceConnectionSupervisor* connectionSupervisor() const { return connectionSupervisor_.get(); }

  // ---- state
  SessionStatus status() const { return status_; }
  bool signedIn() const { return status_ == SessionStatus::signedIn; }
  // Set while signed in (and during a sign-out until its end), none otherwise.
  const std::optional<UserSession>& session() const { return session_; }
  const std::optional<RememberedLoginIdentity>& rememberedLogin() const { return rememberedLogin_; }
  const std::optional<QString>& startupNotice() const { return options_.startupNotice; }
  const QList<UserDevice>& devices() const { return devices_; }
  // Newest first.
  const QList<VoicemailMessage>& voicemails() const { return voicemails_; }
  AppAppearance appearance() const { return appearance_; }
  // "system" is the operating system's default device.
  const QString& speakerId() const { return speakerId_; }
  const QString& microphoneId() const { return microphoneId_; }
  bool isSyncing() const { return isSyncing_; }
  // The problem of the last refresh.
  const std::optional<QString>& syncMessage() const { return syncMessage_; }
  // The end of the last refresh without errors.
  const std::optional<WallTime>& lastSyncedAt() const { return lastSyncedAt_; }
  bool disposed() const { return disposed_; }

  // ---- derived
  // Registered over a connected transport, network available, awake and not stale.
  bool isSipRegistered() const;
  const VoiceState& voiceState() const;
  // The controller's own voice set-up or call-history error, else the registration error.
  std::optional<QString> sipError() const;
  // The cached directory with each user's presence (unknown when none) and favourite and hidden
  // marks; a new list on every call.
  QList<Contact> contacts() const;
  // The call history with the resolved callers' names, initials and companies; a new list on
  // every call.
  QList<RecentCall> recentCalls() const;
  int unreadVoicemailCount() const;
  VoiceConnectionPhase voiceConnectionPhase() const;
  const QueueState& queueState() const;
  // Consecutive refreshes that ended with a problem, and the wait before the next refresh.
  int syncFailures() const { return syncFailures_; }
  Micros nextSyncDelay() const;

  // ---- start-up, sign-in and sign-out
  // Restores the stored session, the appearance, the audio devices and the remembered login; with
  // a session, starts the voice configuration, the queue and a refresh (not awaited). A failed
  // read fails it with nothing applied.
  QCoro::Task<> initialize();
  // Fails with the repository's error (a KazooApiException whose message the sign-in screen
  // shows), leaving the status signedOut with no session anywhere.
  QCoro::Task<> signIn(LoginCredentials credentials, bool rememberMe = false);
  QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString username,
                                                              QString accountName);
  QCoro::Task<> clearRememberedLogin();
  // A second call while one runs joins it. A failure of the repository's sign-out reaches the
  // caller with the session still shown; a later call completes it. A sign-out or a sign-in cut
  // short by dispose fails with SessionStateError.
  QCoro::Task<> signOut();
  // A sign-out still running is cut short, but the stored session is cleared all the same: the
  // user asked for it. storedSessionCleared completes once that clearing has ended (at once when
  // none runs); whoever closes the database awaits it first. The platform requests still in
  // flight are cancelled (SessionRepository::cancelRequests); what waited on them ends as
  // work of an ended session does, and busy() tells when all of it has.
  void dispose();
  QCoro::Task<> storedSessionCleared();
  // Work the controller started is still on its way: a refresh, an account change, a voice
  // configuration, a voicemail load or the clearing of the stored session.
  bool busy() const;

  // ---- refresh and account changes
  // Never fails; a refresh already running is joined.
  QCoro::Task<> synchronize();
  // An empty number removes the external caller id.
  QCoro::Task<> setCallerId(QString number);
  // Completes once the device is stored and the voice service configured with it.
  QCoro::Task<> selectDevice(UserDevice device, bool allowTakeover = false);
  QCoro::Task<> setDnd(bool enabled);
  QCoro::Task<> updateVoicemailFolder(QString folder, QString messageId);
  QCoro::Task<> deleteVoicemail(QString messageId);
  // Loads of one id are shared while they run.
  QCoro::Task<VoicemailDetails> loadVoicemailDetails(QString messageId);
  // Only for a user of the cached directory; otherwise complete at once.
  QCoro::Task<> toggleContactFavorite(QString contactId);
  QCoro::Task<> toggleContactHidden(QString contactId);
  // "ready" or "away"; anything else fails with std::invalid_argument naming the value.
  QCoro::Task<> setQueueStatus(QString status);
  QCoro::Task<> setQueueSession(bool begin);
  // Applied at once, stored, and rolled back (the failure rethrown) when storing or applying fails.
  QCoro::Task<> setAppearance(AppAppearance appearance);
  QCoro::Task<> setSpeaker(QString deviceId);
  QCoro::Task<> setMicrophone(QString deviceId);

  // ---- voice and queue connection (the application's return to the foreground)
  void ensureVoiceConnection();
  void resumeQueueConnection();

 Q_SIGNALS:
  // Any change of the state, for C++ listeners that read more than the properties.
  void changed();
  // The properties' groups.
  void statusChanged();
  void appearanceChanged();
  void audioDevicesChanged();
  void syncChanged();
  void voiceChanged();
  void voicemailsChanged();

 private:
  // The properties as they were last announced.
  struct Shown {
    SessionStatus status = SessionStatus::restoring;
    AppAppearance appearance = AppAppearance::auto_;
    QString speakerId;
    QString microphoneId;
    bool isSyncing = false;
    std::optional<QString> syncMessage;
    std::optional<QString> sipError;
    bool isSipRegistered = false;
    VoiceConnectionPhase voiceConnectionPhase{};
    int unreadVoicemailCount = 0;
  };
  Shown shownNow() const;
  void announceGroups();

  QString syncMessageText() const { return syncMessage_.value_or(QString()); }
  QString sipErrorText() const { return sipError().value_or(QString()); }

  void notify();
  // The speaker and the microphone are chosen the same way: selected at once, then saved, and on
  // a failure the previous device selected again.
  enum class AudioRoute { output, input };
  QCoro::Task<> chooseAudioDevice(AudioRoute route, QString deviceId);
  QCoro::Task<> selectAudioDevice(AudioRoute route, QString deviceId);
  QCoro::Task<> saveAudioDevice(AudioRoute route, QString deviceId);
  // Whether the controller is signed in, not signing out, and `session` names its account and
  // user. After a wait it is asked only once the work's ticket (with the generation) said yes.
  bool sessionMatches(const UserSession& session) const;
  void registerSessionSecrets(const UserSession& session);
  // The part of signIn after the repository's: undone by rollbackSignIn when it fails.
  void applySignedInSession(const UserSession& session);
  QCoro::Task<> rollbackSignIn();
  QCoro::Task<> performSignOut();
  // No refresh, account change or voice configuration starts while a sign-out runs.
  bool signingOut() const { return signOutOperation_.isRunning(); }
  // The favourite and hidden marks of a company contact the session lists.
  QCoro::Task<> toggleContactPreference(QString contactId, ContactPreferenceField field);
  void listenToCachedData(const QString& accountId);
  QCoro::Task<> cancelSubscriptions();

  // The operation chain: runs `operation` after every earlier step, only while the generation is
  // the one of the call, the controller not disposed and signed in.
  QCoro::Task<> enqueueSessionOperation(std::function<QCoro::Task<>()> operation);
  // An account change on that chain: `store` writes it for the session of the moment, and its
  // answer becomes the session unless the session has changed meanwhile.
  QCoro::Task<> updateSession(std::function<QCoro::Task<UserSession>(UserSession session)> store);
  QCoro::Task<> runSynchronize();
  QCoro::Task<> refresh();
  void scheduleNextSync();

  QCoro::Task<> scheduleVoiceConfiguration(UserSession session);
  QCoro::Task<> configureVoice(UserSession session, Lifetime::Ticket wanted);
  QCoro::Task<> restoreAudioRouting();
  // The chosen device of `route` in use again; one that cannot be used gives way to the system
  // device, saved as the choice.
  QCoro::Task<> restoreAudioRoute(AudioRoute route);
  VoiceCredentials voiceCredentials(const UserSession& session, const DeviceSecret& secret) const;
  void startSupervisor();
  void stopSupervisor();

  void voiceStateChanged();
  void fallBackToSystemDevices();
  void completedVoiceCall(const CompletedVoiceCall& call);
  QCoro::Task<> saveCallIdentity(UserSession session, Lifetime::Ticket wanted,
                                 CompletedVoiceCall call);
  void desktopPowerEventChanged(DesktopPowerEvent event);

  // Runs `task` without awaiting it; its failure is logged under `operation`.
  void startDetached(QCoro::Task<> task, const QString& operation);

  SessionRepository& repository_;
  AvatarController& avatarController_;
  CloudContactsController& cloudContacts_;
  DesktopPowerEventSource& powerEvents_;
  QueueAgentSession& queue_;
  ThreeWayConference& threeWay_;
  VoiceService& voiceService_;
  SessionControllerOptions options_;
  Clock& clock_;
  AppLog& log_;
  AppDiagnostics& diagnostics_;

  std::unique_ptr<CallerIdentityResolver> callerIdentity_;
  std::unique_ptr<VoiceConnectionSupervisor> connectionSupervisor_;
  std::vector<std::unique_ptr<CachedDataSubscription>> cachedDataSubscriptions_;
  struct VoicemailDetailLoad {
    std::uint64_t id = 0;
    SharedFuture<VoicemailDetails> future;
  };
  std::map<QString, VoicemailDetailLoad> voicemailDetailLoads_;
  std::uint64_t voicemailDetailLoadIds_ = 0;
  std::vector<QMetaObject::Connection> connections_;
  QMetaObject::Connection queueConnection_;
  QMetaObject::Connection voiceConnection_;
  QMetaObject::Connection completedCallConnection_;
  QMetaObject::Connection powerEventConnection_;

  SessionStatus status_ = SessionStatus::restoring;
  Shown shown_;
  std::optional<UserSession> session_;
  std::optional<RememberedLoginIdentity> rememberedLogin_;
  QList<Contact> contacts_;
  QList<UserDevice> devices_;
  QList<VoicemailMessage> voicemails_;
  QList<RecentCall> recentCalls_;
  AppAppearance appearance_ = AppAppearance::auto_;
  QString speakerId_ = QString::fromLatin1(kSystemAudioDeviceId);
  QString microphoneId_ = QString::fromLatin1(kSystemAudioDeviceId);
  bool isSyncing_ = false;
  std::optional<QString> syncMessage_;
  std::optional<QString> voiceError_;
  bool voiceConfigured_ = false;
  std::optional<VoiceCredentials> voiceCredentials_;
  SerialChain voiceConfiguration_;
  SharedFuture<void> signOutOperation_;
  // The repository's sign-out of a sign-out, joined by dispose when it cuts that sign-out short.
  SharedFuture<void> storedSessionClearing_;
  std::int64_t generation_ = 0;
  // Set by dispose(): besides making it run once, it refuses calls and events that come later
  // (a sign-out, a refresh, a voice or power event) before any ticket is taken.
  bool disposed_ = false;
  std::optional<VoiceRegistrationPhase> lastRegistrationPhase_;
  std::optional<VoiceTransportPhase> lastTransportPhase_;
  bool voiceErrorSeen_ = false;
  SerialChain sessionOperations_;
  SharedFuture<void> syncOperation_;
  // Raised by every refresh started and by forgetting the one in flight.
  std::uint64_t syncRun_ = 0;
  Timer syncTimer_;
  int syncFailures_ = 0;
  std::optional<WallTime> lastSyncedAt_;
  int messageSummaryRevision_ = 0;
  // Work that resumes after a wait asks a ticket of it. A plain ticket answers no once the
  // controller is destroyed: a sign-in's rollback, a sign-out cut short by dispose() clearing the
  // stored session, the audio route being restored and the logging of late failures still run
  // after dispose(). A serving ticket answers no once it is destroyed or disposed: the rest stops
  // at dispose(), which ends the serving life; the destructor ends both.
  DisposableLifetime lifetime_;
};

}  // namespace quillmarsh
