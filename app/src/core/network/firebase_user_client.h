#pragma once
// The cloud identity of the signed-in telephony user. The account bootstrap cloud function takes
// the telephony access token and answers with a custom token for the uid
// "kazoo:<account id>:<user id>"; the client signs in with it, checks the account, and keeps the
// id and refresh tokens for that session only (a `FirebaseUserScope`).
//
//   auto client = std::make_shared<FirebaseUserClient>(
//       config, [api] { return api->readQueueToken(); },
//       [api](QString rejected) { return api->renewQueueToken(std::move(rejected)); });
//   client->setSession(session);
//   auto scope = client->current();
//   std::optional<Json> company = co_await client->firestoreRequest(
//       scope, "companies/" + session.accountId, {.allowNotFound = true});
//
// One token request is in flight per scope; every caller meanwhile shares it. A token is reused
// until 60 s before the lifetime the identity service gave. A change of account or user (or
// sign-out) cancels the old scope: its requests are aborted and every later check on it fails
// with "The signed-in account has changed.". The identity token is attached only to requests for
// the configured cloud services over HTTPS, and redirects are never followed. Failures are
// CloudContactsExceptions whose message the screens show.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

// The identity client returns the session's and the cloud contacts' records and shares its
// configuration record with the cloud contacts, which define it: one of the few places core/
// reads features/ (scripts/check-dependencies lists them).
#include "features/auth/domain/session_models.h"
#include "features/contacts/data/firebase_contacts_config.h"
#include "features/contacts/domain/cloud_contacts.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/http/http_client.h"

namespace quillmarsh {

class AppLog;

class FirebaseUserScope {
 public:
  explicit FirebaseUserScope(UserSession session) : session(std::move(session)) {}

  UserSession session;
  HttpCancelToken cancelToken{};
  std::optional<QString> idToken{};
  std::optional<QString> refreshToken{};
  // Starts at the epoch, so that a new scope has no usable token.
  WallTime expiresAt{};
  std::shared_ptr<Completer<QString>> tokenRequest{};

  // "kazoo:" + account id + ":" + user id.
  QString uid() const;
  // "companies/" + account id + "/users/" + user id.
  QString user() const;
};

struct FirebaseRequestOptions {
  QByteArray method = "GET";
  HttpBody data{};
  HttpQuery parameters{};
  HttpHeaders headers{};
  QString authScheme = QStringLiteral("Bearer");
  HttpResponseType responseType = HttpResponseType::json;
  bool allowNotFound = false;
  // When unset, the client's own limits apply (the deadline of a JSON answer, and no minimum
  // pace). A download or an upload sets the deadline its size needs and the slowest pace it takes.
  std::optional<Micros> overallTimeout{};
  std::optional<HttpLowSpeedLimit> lowSpeedLimit{};
};

// The time-outs every request of the cloud client runs with.
inline constexpr Micros kFirebaseConnectTimeout = std::chrono::seconds(10);
inline constexpr Micros kFirebaseSendTimeout = std::chrono::seconds(15);
inline constexpr Micros kFirebaseReceiveTimeout = std::chrono::seconds(15);

struct FirestoreRequestOptions {
  QByteArray method = "GET";
  std::optional<Json> data{};
  HttpQuery parameters{};
  bool allowNotFound = false;
};

class FirebaseUserClient : public std::enable_shared_from_this<FirebaseUserClient> {
 public:
  using ReadToken = std::function<QCoro::Task<QString>()>;
  using RenewToken = std::function<QCoro::Task<>(QString rejectedToken)>;

  // A null clock stands for the system clock, a null log for AppLog::instance().
  FirebaseUserClient(FirebaseContactsConfig config, ReadToken readToken, RenewToken renewToken,
                     Clock* clock = nullptr, AppLog* log = nullptr);
  ~FirebaseUserClient();

  const FirebaseContactsConfig& config() const { return config_; }

  // Raises "Sign in to access cloud contacts." while signed out.
  std::shared_ptr<FirebaseUserScope> current() const;
  // The same account and user keep the scope and its tokens; anything else cancels it.
  void setSession(std::optional<UserSession> session);
  // Raises "The signed-in account has changed." unless `scope` is current and not cancelled.
  void check(const std::shared_ptr<FirebaseUserScope>& scope) const;

  QCoro::Task<HttpResponse> request(std::shared_ptr<FirebaseUserScope> scope, QString url,
                                    FirebaseRequestOptions options = {});
  // None for a 404 (only with allowNotFound), else the decoded body.
  QCoro::Task<std::optional<Json>> firestoreRequest(std::shared_ptr<FirebaseUserScope> scope,
                                                    QString path,
                                                    FirestoreRequestOptions options = {});

  // Signs out and closes the HTTP client, aborting what is in flight.
  void dispose();

 private:
  QCoro::Task<QString> token(std::shared_ptr<FirebaseUserScope> scope, bool refresh = false);
  QCoro::Task<> driveToken(std::shared_ptr<FirebaseUserScope> scope,
                           std::shared_ptr<Completer<QString>> done);
  QCoro::Task<QString> authenticate(std::shared_ptr<FirebaseUserScope> scope);
  QCoro::Task<QString> authenticateSteps(std::shared_ptr<FirebaseUserScope> scope);
  QCoro::Task<std::optional<QString>> refreshWithToken(std::shared_ptr<FirebaseUserScope> scope);
  QCoro::Task<QString> bootstrap(std::shared_ptr<FirebaseUserScope> scope);
  QCoro::Task<Json> post(std::shared_ptr<FirebaseUserScope> scope, QString url, HttpBody body,
                         HttpQuery query = {});
  void storeTokens(FirebaseUserScope& scope, const QString& idToken, const QString& refreshToken,
                   const Json& lifetime);

  FirebaseContactsConfig config_;
  ReadToken readToken_;
  RenewToken renewToken_;
  Clock& clock_;
  AppLog& log_;
  HttpClient client_;
  std::shared_ptr<FirebaseUserScope> scope_;
};

}  // namespace quillmarsh
