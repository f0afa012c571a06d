/*
 * Passes each session operation straight to the shared AppDataRepository and turns its live
 * queries into subscriptions that callers own. The task methods are plain functions, not
 * coroutines: they hand back the repository's own task, so its result or failure reaches whoever
 * awaits it, with no step between. The watch methods take a query from the repository and give it
 * to `listen`, which wraps the running subscription in a LiveSubscription. The only state held
 * here is the shared repository pointer; sessions are passed in with each call and not kept.
 */
#include "features/auth/presentation/session_repository.h"

#include <utility>

#include "features/auth/data/app_data_repository.h"

namespace quillmarsh {

namespace {

// Hides the data layer's subscription type behind the interface the session controller knows. It
// is the only owner of the inner subscription, so destroying the wrapper destroys that too, which
// is how a caller stops listening without calling `cancel`.
class LiveSubscription final : public CachedDataSubscription {
 public:
  explicit LiveSubscription(std::unique_ptr<LiveQuerySubscription> inner)
      : inner_(std::move(inner)) {}
  void cancel() override {
    // A null inner subscription makes this a no-op. `inner_` is kept after the call, so a second
    // `cancel` is passed on again rather than swallowed here.
    if (inner_) inner_->cancel();
  }

 private:
  std::unique_ptr<LiveQuerySubscription> inner_;
};

// T is deduced from the query and from `onData` alike, and the two must agree: a query of
// QList<Contact> needs an OnData<QList<Contact>>. A bare lambda would not deduce, so callers pass
// the finished std::function.
template <typename T>
std::unique_ptr<CachedDataSubscription> listen(const LiveQuery<T>& query,
                                               SessionRepository::OnData<T> onData,
                                               SessionRepository::OnError onError) {
  // Only the subscription is kept. The query is borrowed for this call and may be a temporary that
  // ends with the caller's return statement.
  return std::make_unique<LiveSubscription>(query.listen(std::move(onData), std::move(onError)));
}

}  // namespace

// The repository must not be null, because the methods below use it without a check.
AppDataSessionRepository::AppDataSessionRepository(std::shared_ptr<AppDataRepository> repository)
    : repository_(std::move(repository)) {}

// Gives up this object's share only; the repository lives on while another holder, such as one
// that copied `repository()`, still has it.
AppDataSessionRepository::~AppDataSessionRepository() = default;

QCoro::Task<std::optional<UserSession>> AppDataSessionRepository::restoreSession() {
  return repository_->restoreSession();
}

QCoro::Task<AppAppearance> AppDataSessionRepository::loadAppearance() {
  return repository_->loadAppearance();
}

QCoro::Task<AudioDevicePreferences> AppDataSessionRepository::loadAudioDevicePreferences() {
  return repository_->loadAudioDevicePreferences();
}

QCoro::Task<std::optional<RememberedLoginIdentity>>
AppDataSessionRepository::loadRememberedLogin() {
  return repository_->loadRememberedLogin();
}

QCoro::Task<UserSession> AppDataSessionRepository::signIn(LoginCredentials credentials,
                                                          bool rememberMe) {
  return repository_->signIn(std::move(credentials), rememberMe);
}

// Both arguments are QStrings, so a swapped pair would compile: the account name comes first, the
// username second.
QCoro::Task<PasswordRecoveryResult> AppDataSessionRepository::requestPasswordRecovery(
    QString accountName, QString username) {
  return repository_->requestPasswordRecovery(std::move(accountName), std::move(username));
}

QCoro::Task<> AppDataSessionRepository::clearRememberedLogin() {
  return repository_->clearRememberedLogin();
}

QCoro::Task<> AppDataSessionRepository::signOut() {
  return repository_->signOut();
}

// Returns nothing to await, unlike `signOut`, so it can be called from code that is not a
// coroutine.
void AppDataSessionRepository::invalidateAuthentication() {
  repository_->invalidateAuthentication();
}

void AppDataSessionRepository::cancelRequests() {
  repository_->cancelRequests();
}

QCoro::Task<DataSyncReport> AppDataSessionRepository::synchronize(UserSession session) {
  return repository_->synchronize(std::move(session));
}

QCoro::Task<std::optional<DeviceSecret>> AppDataSessionRepository::loadDeviceSecret(
    UserSession session) {
  return repository_->loadDeviceSecret(std::move(session));
}

QCoro::Task<> AppDataSessionRepository::selectDevice(UserDevice device, UserSession session,
                                                     bool allowTakeover) {
  return repository_->selectDevice(std::move(device), std::move(session), allowTakeover);
}

// Yields a UserSession that nothing here stores: a caller that drops the result goes on with the
// session it passed in. `setDnd` works the same way.
QCoro::Task<UserSession> AppDataSessionRepository::setCallerId(QString number,
                                                               UserSession session) {
  return repository_->setCallerId(std::move(number), std::move(session));
}

QCoro::Task<UserSession> AppDataSessionRepository::setDnd(bool enabled, UserSession session) {
  return repository_->setDnd(enabled, std::move(session));
}

QCoro::Task<VoicemailDetails> AppDataSessionRepository::loadVoicemailDetails(QString messageId,
                                                                             UserSession session) {
  return repository_->loadVoicemailDetails(std::move(messageId), std::move(session));
}

// The folder comes before the message id; both are QStrings, so the compiler does not catch a
// swap.
QCoro::Task<> AppDataSessionRepository::updateVoicemailFolder(QString folder, QString messageId,
                                                              UserSession session) {
  return repository_->updateVoicemailFolder(std::move(folder), std::move(messageId),
                                            std::move(session));
}

QCoro::Task<> AppDataSessionRepository::deleteVoicemail(QString messageId, UserSession session) {
  return repository_->deleteVoicemail(std::move(messageId), std::move(session));
}

QCoro::Task<> AppDataSessionRepository::saveCompletedCall(QString accountId,
                                                          CompletedVoiceCall call, QString name) {
  return repository_->saveCompletedCall(std::move(accountId), std::move(call), std::move(name));
}

QCoro::Task<> AppDataSessionRepository::saveAppearance(AppAppearance appearance) {
  return repository_->saveAppearance(appearance);
}

QCoro::Task<> AppDataSessionRepository::saveSpeakerPreference(QString deviceId) {
  return repository_->saveSpeakerPreference(std::move(deviceId));
}

QCoro::Task<> AppDataSessionRepository::saveMicrophonePreference(QString deviceId) {
  return repository_->saveMicrophonePreference(std::move(deviceId));
}

// The caller must keep the result. If it is ignored, the subscription is destroyed at the end of
// that statement and the list is no longer followed. The same holds for the three methods below.
std::unique_ptr<CachedDataSubscription> AppDataSessionRepository::watchContacts(
    const QString& accountId, OnData<QList<Contact>> onData, OnError onError) {
  return listen(repository_->watchContacts(accountId), std::move(onData), std::move(onError));
}

std::unique_ptr<CachedDataSubscription> AppDataSessionRepository::watchDevices(
    const QString& accountId, OnData<QList<UserDevice>> onData, OnError onError) {
  return listen(repository_->watchDevices(accountId), std::move(onData), std::move(onError));
}

std::unique_ptr<CachedDataSubscription> AppDataSessionRepository::watchVoicemails(
    const QString& accountId, OnData<QList<VoicemailMessage>> onData, OnError onError) {
  return listen(repository_->watchVoicemails(accountId), std::move(onData), std::move(onError));
}

std::unique_ptr<CachedDataSubscription> AppDataSessionRepository::watchCallHistory(
    const QString& accountId, OnData<QList<RecentCall>> onData, OnError onError) {
  return listen(repository_->watchCallHistory(accountId), std::move(onData), std::move(onError));
}

}  // namespace quillmarsh
