#pragma once
// What the session controller reads and writes of the account's storage and platform access: the
// operations of AppDataRepository it calls, and the four cached lists it follows. The
// application's one implementation forwards to the repository; tests replace single operations
// where the real stack cannot show a failure.
//
//   AppDataSessionRepository repository(appDataRepository);
//   auto contacts = repository.watchContacts(accountId, [](const QList<Contact>& list) { ... },
//                                            [](std::exception_ptr) { ... });
//   contacts->cancel();   // or let it go

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/auth/domain/remembered_login.h"
#include "features/auth/domain/session_models.h"
#include "features/softphone/domain/softphone_models.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

class AppDataRepository;

// One listener of a cached list. No value is delivered after `cancel` or destruction.
class CachedDataSubscription {
 public:
  virtual ~CachedDataSubscription() = default;
  virtual void cancel() = 0;
};

class SessionRepository {
 public:
  template <typename T>
  using OnData = std::function<void(const T&)>;
  // A failed read of a cached list; the list goes on with the next change.
  using OnError = std::function<void(std::exception_ptr)>;

  virtual ~SessionRepository() = default;

  // ---- start-up and the sign-in screen
  virtual QCoro::Task<std::optional<UserSession>> restoreSession() = 0;
  virtual QCoro::Task<AppAppearance> loadAppearance() = 0;
  virtual QCoro::Task<AudioDevicePreferences> loadAudioDevicePreferences() = 0;
  virtual QCoro::Task<std::optional<RememberedLoginIdentity>> loadRememberedLogin() = 0;
  virtual QCoro::Task<UserSession> signIn(LoginCredentials credentials, bool rememberMe) = 0;
  virtual QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString accountName,
                                                                      QString username) = 0;
  virtual QCoro::Task<> clearRememberedLogin() = 0;

  // ---- the session
  virtual QCoro::Task<> signOut() = 0;
  virtual void invalidateAuthentication() = 0;
  // Ends every platform request in flight at once, each with the failure of an ended session;
  // the stored session and the local writes stay as they are.
  virtual void cancelRequests() = 0;
  virtual QCoro::Task<DataSyncReport> synchronize(UserSession session) = 0;
  virtual QCoro::Task<std::optional<DeviceSecret>> loadDeviceSecret(UserSession session) = 0;
  virtual QCoro::Task<> selectDevice(UserDevice device, UserSession session,
                                     bool allowTakeover) = 0;
  virtual QCoro::Task<UserSession> setCallerId(QString number, UserSession session) = 0;
  virtual QCoro::Task<UserSession> setDnd(bool enabled, UserSession session) = 0;
  virtual QCoro::Task<VoicemailDetails> loadVoicemailDetails(QString messageId,
                                                             UserSession session) = 0;
  virtual QCoro::Task<> updateVoicemailFolder(QString folder, QString messageId,
                                              UserSession session) = 0;
  virtual QCoro::Task<> deleteVoicemail(QString messageId, UserSession session) = 0;
  virtual QCoro::Task<> saveCompletedCall(QString accountId, CompletedVoiceCall call,
                                          QString name) = 0;

  // ---- the user's choices
  virtual QCoro::Task<> saveAppearance(AppAppearance appearance) = 0;
  virtual QCoro::Task<> saveSpeakerPreference(QString deviceId) = 0;
  virtual QCoro::Task<> saveMicrophonePreference(QString deviceId) = 0;

  // ---- the cached lists of one account: the first value soon after listening, then one after
  // every change of the table
  virtual std::unique_ptr<CachedDataSubscription> watchContacts(const QString& accountId,
                                                                OnData<QList<Contact>> onData,
                                                                OnError onError) = 0;
  virtual std::unique_ptr<CachedDataSubscription> watchDevices(const QString& accountId,
                                                               OnData<QList<UserDevice>> onData,
                                                               OnError onError) = 0;
  virtual std::unique_ptr<CachedDataSubscription> watchVoicemails(
      const QString& accountId, OnData<QList<VoicemailMessage>> onData, OnError onError) = 0;
  virtual std::unique_ptr<CachedDataSubscription> watchCallHistory(const QString& accountId,
                                                                   OnData<QList<RecentCall>> onData,
                                                                   OnError onError) = 0;
};

// The session repository of the application: every operation is the AppDataRepository's.
class AppDataSessionRepository : public SessionRepository {
 public:
  explicit AppDataSessionRepository(std::shared_ptr<AppDataRepository> repository);
  ~AppDataSessionRepository() override;

  const std::shared_ptr<AppDataRepository>& repository() const { return repository_; }

  QCoro::Task<std::optional<UserSession>> restoreSession() override;
  QCoro::Task<AppAppearance> loadAppearance() override;
  QCoro::Task<AudioDevicePreferences> loadAudioDevicePreferences() override;
  QCoro::Task<std::optional<RememberedLoginIdentity>> loadRememberedLogin() override;
  QCoro::Task<UserSession> signIn(LoginCredentials credentials, bool rememberMe) override;
  QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString accountName,
                                                              QString username) override;
  QCoro::Task<> clearRememberedLogin() override;
  QCoro::Task<> signOut() override;
  void invalidateAuthentication() override;
  void cancelRequests() override;
  QCoro::Task<DataSyncReport> synchronize(UserSession session) override;
  QCoro::Task<std::optional<DeviceSecret>> loadDeviceSecret(UserSession session) override;
  QCoro::Task<> selectDevice(UserDevice device, UserSession session, bool allowTakeover) override;
  QCoro::Task<UserSession> setCallerId(QString number, UserSession session) override;
  QCoro::Task<UserSession> setDnd(bool enabled, UserSession session) override;
  QCoro::Task<VoicemailDetails> loadVoicemailDetails(QString messageId,
                                                     UserSession session) override;
  QCoro::Task<> updateVoicemailFolder(QString folder, QString messageId,
                                      UserSession session) override;
  QCoro::Task<> deleteVoicemail(QString messageId, UserSession session) override;
  QCoro::Task<> saveCompletedCall(QString accountId, CompletedVoiceCall call,
                                  QString name) override;
  QCoro::Task<> saveAppearance(AppAppearance appearance) override;
  QCoro::Task<> saveSpeakerPreference(QString deviceId) override;
  QCoro::Task<> saveMicrophonePreference(QString deviceId) override;
  std::unique_ptr<CachedDataSubscription> watchContacts(const QString& accountId,
                                                        OnData<QList<Contact>> onData,
                                                        OnError onError) override;
  std::unique_ptr<CachedDataSubscription> watchDevices(const QString& accountId,
                                                       OnData<QList<UserDevice>> onData,
                                                       OnError onError) override;
  std::unique_ptr<CachedDataSubscription> watchVoicemails(const QString& accountId,
                                                          OnData<QList<VoicemailMessage>> onData,
                                                          OnError onError) override;
  std::unique_ptr<CachedDataSubscription> watchCallHistory(const QString& accountId,
                                                           OnData<QList<RecentCall>> onData,
                                                           OnError onError) override;

 private:
  std::shared_ptr<AppDataRepository> repository_;
};

}  // namespace quillmarsh
