#pragma once
// The one client of the telephony platform's REST API (Kazoo, version 2).
//
//   auto api = std::make_shared<KazooApi>(vault, KazooApiOptions{.baseUrl = settings.kazooApiUrl});
//   UserSession session = co_await api->authenticate({"ada", "secret", "Acme"});
//   QList<UserDevice> devices = co_await api->getDevices(session.accountId, session.userId);
//
// Every authenticated request reads the access token from the vault and sends it as
// "X-Auth-Token". A 401 renews the token once (PUT "/user_auth" with the stored credential hash)
// and retries the request once; every request of one authentication generation that meets a 401
// shares that one renewal. `authenticate` and `invalidateAuthentication` start a new generation:
// whatever an older one was still doing fails with "Your session is no longer active. Please
// sign in again." and never returns a result. Every failure reaches the caller as a
// KazooApiException whose message the screens show.
//
// Ids that come from the platform are placed into paths percent-encoded segment by segment, so
// that an id holding "/" or "?" addresses that one resource and nothing else. Paging stops at
// kMaxPages pages, so a platform that keeps sending new page keys cannot keep a client busy.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "core/storage/secure_session_store.h"
// The layout keeps the telephony REST client in core/network, while what it reads and returns are
// the features' own records (the session, the queue's gateway, the softphone's lists): one of
// the few places core/ reads features/ (scripts/check-dependencies lists them).
#include "features/auth/domain/session_models.h"
#include "features/queue/domain/queue_gateway.h"
#include "features/softphone/domain/softphone_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/http/http_client.h"

namespace quillmarsh {

class AppLog;
class AppDiagnostics;

class KazooApiException : public std::runtime_error {
 public:
  KazooApiException(QString message, std::optional<int> statusCode = std::nullopt,
                    bool requiresSignIn = false, bool isTransient = false);

  const QString& message() const { return message_; }
  std::optional<int> statusCode() const { return statusCode_; }
  bool requiresSignIn() const { return requiresSignIn_; }
  bool isTransient() const { return isTransient_; }

 private:
  QString message_;
  std::optional<int> statusCode_;
  bool requiresSignIn_;
  bool isTransient_;
};

// An account name that the platform knows under a longer name: `accountName` (compared without
// regard to case) is sent as `prefix` + " - " + the name as typed.
struct KazooAccountAlias {
  QString accountName;
  QString prefix;
};

struct KazooApiOptions {
  // HTTPS, port 8443, path "/v2"; one trailing "/" is dropped.
  QString baseUrl{};
  // Sent as "ui_url" with a password recovery.
  QString dashboardUrl{};
  QList<KazooAccountAlias> accountAliases{};
  // Trusted in addition to the system's roots (the local platform's CA).
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked before every new connection in place of `extraCaCertificates` (the CA file
  // read again, kazooApiOptions of the settings).
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};
  // A null clock, log or journal stands for the system clock, AppLog::instance() or
  // AppDiagnostics::instance().
  Clock* clock = nullptr;
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
};

class KazooApi final : public QueueGateway, public std::enable_shared_from_this<KazooApi> {
 public:
  static constexpr int kMaxPages = 1000;

  // Builds the HTTP client; nothing is sent until the first request.
  KazooApi(std::shared_ptr<SecureSessionStore> vault, KazooApiOptions options = {});
  ~KazooApi() override;

  int authenticationGeneration() const { return generation_; }
  void invalidateAuthentication() { ++generation_; }
  // Ends every request in flight now, as a new generation would end it later: each fails with
  // "Your session is no longer active. Please sign in again." (the stored token stays, and the
  // requests made afterwards go out as usual). The owner's end (the session's disposal) calls it.
  void cancelRequests();

  // The stored access token for the services that send it themselves.
  QCoro::Task<QString> readQueueToken() override;
  // Renews the token unless the stored one already differs from `rejectedToken`.
  QCoro::Task<> renewQueueToken(QString rejectedToken) override;

  // Sign-in and session.
  QCoro::Task<UserSession> authenticate(LoginCredentials credentials);
  QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString accountName,
                                                              QString username);
  QCoro::Task<UserSession> refreshUserSession(UserSession session);
  QCoro::Task<> validateSession();

  // Account data.
  QCoro::Task<OperationalSettings> getOperationalSettings(QString accountId, QString userId);
  QCoro::Task<QList<UserDevice>> getDevices(QString accountId, QString userId);
  QCoro::Task<DeviceSecret> getDeviceSecret(QString accountId, QString deviceId);
  QCoro::Task<QList<Contact>> getContacts(QString accountId);

  // Voicemail.
  QCoro::Task<QList<VoicemailMessage>> getVoicemails(QString accountId, QString mailboxId);
  QCoro::Task<VoicemailAudio> getVoicemailAudio(QString accountId, QString mailboxId,
                                                QString messageId);
  QCoro::Task<std::optional<QString>> getVoicemailTranscription(QString accountId,
                                                                QString mailboxId,
                                                                QString messageId);
  QCoro::Task<> updateVoicemailFolder(QString accountId, QString folder, QString mailboxId,
                                      QString messageId);
  QCoro::Task<> deleteVoicemail(QString accountId, QString mailboxId, QString messageId);

  // User settings, by reading, changing and writing back the whole user document.
  QCoro::Task<> setCallerId(QString accountId, QString number, QString userId);
  QCoro::Task<> setDnd(QString accountId, bool enabled, QString userId);

  // Call queue (each request capped at 15 s).
  QCoro::Task<bool> isQueueAgent(QString accountId, QString recipientId) override;
  QCoro::Task<QueueSessionState> getQueueSessionState(QString accountId,
                                                      QString recipientId) override;
  QCoro::Task<> setQueueSession(QString accountId, bool login, QString recipientId) override;
  QCoro::Task<> setQueueStatus(QString accountId, QString status, QString recipientId) override;

  // The account name as the platform knows it (aliases applied).
  QString normalizeAccountName(const QString& accountName) const;
  // The MD5 of the trimmed user name, ":" and the password as typed, in lower-case hex.
  static QString credentialHash(const QString& username, const QString& password);

 private:
  struct Renewal {
    std::shared_ptr<Completer<QString>> done;
    int generation;
  };

  QCoro::Task<HttpResponse> authorized(HttpRequest request, bool retryAfterRefresh,
                                       const char* operation);
  QCoro::Task<Json> request(QString path, QByteArray method = "GET",
                            std::optional<Json> data = std::nullopt, HttpQuery query = {},
                            bool retryAfterRefresh = true);
  QCoro::Task<Json> requestAllPages(QString path, HttpQuery query = {});
  QCoro::Task<VoicemailAudio> requestAudio(QString path, bool retryAfterRefresh = true);
  QCoro::Task<> refreshTokenIfCurrent(QString rejectedToken, int generation);
  QCoro::Task<QString> refreshToken(int generation);
  QCoro::Task<> driveRenewal(std::shared_ptr<Completer<QString>> done, int generation);
  QCoro::Task<QString> performTokenRefresh(int generation);
  QCoro::Task<> rewriteUser(QString accountId, QString userId, std::function<void(Json&)> change);
  void checkGeneration(int generation) const;
  // A request's failure that cancelRequests caused fails as a request of an ended generation.
  void checkCancelled(const HttpException& failure, int generation) const;

  std::shared_ptr<SecureSessionStore> vault_;
  KazooApiOptions options_;
  Clock& clock_;
  AppLog& log_;
  AppDiagnostics& diagnostics_;
  HttpClient client_;
  std::optional<Renewal> renewal_;
  int generation_ = 0;
  // Every request goes out with a copy; cancelRequests cancels it and starts a fresh one.
  HttpCancelToken requests_;
};

}  // namespace quillmarsh
