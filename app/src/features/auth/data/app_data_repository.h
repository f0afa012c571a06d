#pragma once
// The one object through which the session controller reaches the account's data: it joins the
// telephony REST client, the encrypted database and the credential vault.
//
//   auto repository = std::make_shared<AppDataRepository>(api, database, vault);
//   UserSession session = co_await repository->signIn({"ada", "secret", "Acme"}, true);
//   DataSyncReport report = co_await repository->synchronize(session);
//   std::optional<DeviceSecret> secret = co_await repository->loadDeviceSecret(report.session);
//   co_await repository->signOut();
//
// Two guards keep late work of an ended session out of the database and the vault:
// - every local write runs on one chain, strictly in the order the writes were asked for; a
//   failed write reaches only its own caller and never holds up the writes behind it;
// - the session generation rises at every sign-out and invalidation. A write of a session
//   remembers the generation its operation started under and is dropped, failing with "The
//   signed-in session is no longer active.", when the generation has moved on by the time the
//   write's turn comes (not when it is queued).
// REST requests are not queued and may overlap. The repository keeps no copy of the session:
// the caller passes the current one in and takes back the one returned.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/network/kazoo_api.h"
#include "core/storage/app_database.h"
#include "core/storage/secure_session_store.h"
#include "features/auth/domain/remembered_login.h"
#include "features/auth/domain/session_models.h"
#include "features/softphone/domain/softphone_models.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/serial_chain.h"

namespace quillmarsh {

class AppLog;

// A write of a session that ended before the write's turn came.
class SessionStateError : public std::logic_error {
 public:
  SessionStateError();
};

class AppDataRepository : public std::enable_shared_from_this<AppDataRepository> {
 public:
  static constexpr const char* kRememberedIdentityKey = "login_remembered_identity";
  static constexpr const char* kSpeakerKey = "audio_speaker";
  static constexpr const char* kMicrophoneKey = "audio_microphone";
  static constexpr const char* kCameraKey = "video_camera";
  static constexpr const char* kAppearanceKey = "appearance";

  // A null `log` means the application's log.
  AppDataRepository(std::shared_ptr<KazooApi> api, std::shared_ptr<AppDatabase> database,
                    std::shared_ptr<SecureSessionStore> store, AppLog* log = nullptr);

  int sessionGeneration() const { return generation_; }

  // ---- session lifecycle ----

  // Authenticates (the REST client keeps the token in the vault), then stores the session and
  // remembers the trimmed user and account names, or forgets them when `rememberMe` is false,
  // in one transaction. On any failure the vault's session is cleared and the error rethrown.
  QCoro::Task<UserSession> signIn(LoginCredentials credentials, bool rememberMe);
  // The stored session when it and its three credentials are there and not empty; none when
  // nothing of them is stored; anything in between signs out and gives none. A failed read
  // fails and clears nothing.
  QCoro::Task<std::optional<UserSession>> restoreSession();
  // Clears the vault's session and the account tables once the writes queued before it are
  // done. A later sign-out or invalidation before that turn leaves the clearing to it, and this
  // one fails with the state error.
  QCoro::Task<> signOut();
  // Every result of the current session becomes stale; nothing is cleared.
  void invalidateAuthentication();
  // Ends the REST client's requests in flight now (KazooApi::cancelRequests); the generation of
  // the local writes stays, so that writes already asked for still land.
  void cancelRequests();
  // User, caller id, then contacts, devices (with the automatic device choice) and voicemail.
  QCoro::Task<DataSyncReport> synchronize(UserSession session);
  // The SIP credentials this installation registers: the vault's, else fetched for the
  // selected (or preferred) device and stored; none when no device is chosen.
  QCoro::Task<std::optional<DeviceSecret>> loadDeviceSecret(UserSession session);
  // Chooses the device and stores its credentials. A device registered somewhere else is
  // refused unless `allowTakeover`.
  QCoro::Task<> selectDevice(UserDevice device, UserSession session, bool allowTakeover);

  // ---- call history, voicemail, account settings ----

  // The call type follows the disposition (a failed call by its direction); `name` is stored,
  // not the call's own. Saving the same call again overwrites its row.
  QCoro::Task<> saveCompletedCall(QString accountId, CompletedVoiceCall call, QString name);
  // Transcript and audio, loaded together; each load's failure is a text of the result.
  QCoro::Task<VoicemailDetails> loadVoicemailDetails(QString messageId, UserSession session);
  QCoro::Task<> deleteVoicemail(QString messageId, UserSession session);
  // Without a voicemail box nothing happens.
  QCoro::Task<> updateVoicemailFolder(QString folder, QString messageId, UserSession session);
  // The platform first, then the stored session; the updated session is returned.
  QCoro::Task<UserSession> setCallerId(QString number, UserSession session);
  QCoro::Task<UserSession> setDnd(bool enabled, UserSession session);

  // ---- sign-in screen and preferences (not tied to a session) ----

  QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString accountName,
                                                              QString username);
  QCoro::Task<std::optional<RememberedLoginIdentity>> loadRememberedLogin();
  // Queued behind the other writes, without a generation check.
  QCoro::Task<> clearRememberedLogin();
  // "system" for every choice not stored.
  QCoro::Task<AudioDevicePreferences> loadAudioDevicePreferences();
  QCoro::Task<> saveSpeakerPreference(QString deviceId);
  QCoro::Task<> saveMicrophonePreference(QString deviceId);
  // Auto when nothing or an unknown name is stored.
  QCoro::Task<AppAppearance> loadAppearance();
  QCoro::Task<> saveAppearance(AppAppearance appearance);

  // The database's live lists of one account.
  LiveQuery<QList<RecentCall>> watchCallHistory(const QString& accountId);
  LiveQuery<QList<VoicemailMessage>> watchVoicemails(const QString& accountId);
  LiveQuery<QList<UserDevice>> watchDevices(const QString& accountId);
  LiveQuery<QList<Contact>> watchContacts(const QString& accountId);

  // The user-facing text of a failed load: the REST client's sentence, else "Unable to load
  // <subject> right now.".
  static QString messageFor(std::exception_ptr error, const QString& subject);

 private:
  // Fails with the state error unless `wanted` (a ticket with the session generation) still
  // holds.
  static void ensureCurrentSession(const Lifetime::Ticket& wanted);
  // Queues `action` (a callable returning a task) behind every write asked for before it;
  // checks `wanted` when its turn comes.
  template <typename Action>
  auto commitSessionMutation(Lifetime::Ticket wanted, Action action)
      -> std::invoke_result_t<Action>;

  // Stores the session through the chain under the generation `wanted` holds.
  QCoro::Task<> saveSessionAt(Lifetime::Ticket wanted, UserSession session);
  // Awaits the platform's change, then stores the updated session and returns it.
  QCoro::Task<UserSession> applyAccountSetting(Lifetime::Ticket wanted, QCoro::Task<> change,
                                               UserSession updated);
  QCoro::Task<> syncContacts(UserSession session, Lifetime::Ticket wanted);
  QCoro::Task<> syncDevices(UserSession session, Lifetime::Ticket wanted);
  QCoro::Task<> syncVoicemails(UserSession session, Lifetime::Ticket wanted);
  // The device's SIP credentials from the platform; an answer for another device is refused.
  QCoro::Task<DeviceSecret> fetchDeviceSecret(QString accountId, QString deviceId);
  QCoro::Task<> selectDeviceAt(UserDevice device, Lifetime::Ticket wanted, UserSession session,
                               bool allowTakeover);
  // Runs one step of the user or caller-id part of a synchronisation: a REST failure that does
  // not require sign-in becomes an entry of `errors`.
  QCoro::Task<> syncStep(QCoro::Task<> step, QStringList& errors);
  QCoro::Task<QString> preferenceOr(QString key, QString fallback);
  AppLog& log();

  std::shared_ptr<KazooApi> api_;
  std::shared_ptr<AppDatabase> database_;
  std::shared_ptr<SecureSessionStore> store_;
  AppLog* log_;
  SerialChain localMutations_;
  int generation_ = 0;
  // Its tickets hold the session generation; the operations keep the repository alive while
  // they run, so a ticket answers no once the generation has moved on.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
