/*
 * Turns the signed-in telephony session into a cloud identity and sends cloud requests with it.
 * firestoreRequest builds a document URL and hands it to request, which asks token for an identity
 * token, sends, and tries once more after a 401. token shares one running exchange per scope;
 * driveToken runs it through authenticate, which refreshes when a refresh token is held and
 * otherwise bootstraps from the telephony token. Tokens live in the scope, which setSession must
 * have installed before current can return it. The session may change during a co_await, so check
 * runs again before an answer is used or stored.
 */
#include "core/network/firebase_user_client.h"

#include <utility>

#include <QUrl>

#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_http_interceptor.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

const QString kSignIn = QStringLiteral("Sign in to access cloud contacts.");
const QString kChanged = QStringLiteral("The signed-in account has changed.");
const QString kAuthFailed = QStringLiteral("Cloud contact authentication failed.");
const QString kTokenUnreachable =
    QStringLiteral("Could not connect to cloud contacts. Please retry.");
const QString kForbidden = QStringLiteral("This account cannot access the requested cloud data.");
const QString kNotReady =
    QStringLiteral("The cloud directory is not ready. Please contact your administrator.");
const QString kCloudUnreachable = QStringLiteral("Could not connect. Check your connection and retry.");

HttpClientOptions clientOptions(const FirebaseContactsConfig& config) {
  HttpClientOptions options;
  options.connectTimeout = kFirebaseConnectTimeout;
  // Has to be set before the overall deadline, which dereferences it.
  options.receiveTimeout = kFirebaseReceiveTimeout;
  options.sendTimeout = kFirebaseSendTimeout;
  // A token exchange, a document or a page ends within its receive time-out and a small margin,
  // however the server paces its answer; a download or an upload sets its own.
  options.overallTimeout = jsonDeadline(*options.receiveTimeout);
  // request checks only the URL it is given, so a followed redirect could lead to a host that the
  // check never saw.
  options.followRedirects = false;
  options.extraCaCertificates = config.extraCaCertificates;
  options.extraCaCertificatesSource = config.extraCaCertificatesSource;
  return options;
}

// A non-empty text member, or none.
std::optional<QString> textOf(const Json& object, const char* key) {
  const Json& value = memberOf(object, key);
  // Null, a number and an empty string all give none, so callers have one test for a token that is
  // missing or blank.
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return QString::fromStdString(value.get<std::string>());
}

// Seconds of a token's lifetime as the services write it (a number or decimal text).
std::int64_t lifetimeOf(const Json& value) {
  // The number 3600 and the text "3600" both give 3600.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    bool ok = false;
    const qlonglong seconds = QString::fromStdString(value.get<std::string>()).toLongLong(&ok);
    if (ok) return seconds;
  }
  // Null, a fraction or text such as "1h" counts as one hour.
  return 3600;
}

Json bootstrapBody(const QString& accessToken, const UserSession& session) {
  Json data = {{"kazooAuthToken", accessToken},      {"accountId", session.accountId},
               {"userId", session.userId},           {"username", session.username},
               {"accountName", session.accountName}, {"firstName", session.firstName},
               {"lastName", session.lastName}};
  if (session.realm) data["realm"] = *session.realm;
  if (session.presenceId) data["presenceId"] = *session.presenceId;
  return Json{{"data", std::move(data)}};
}

// returnSecureToken asks for an id token together with a refresh token; bootstrap rejects an
// answer that lacks either.
Json signInBody(const QString& customToken) {
  return Json{{"token", customToken}, {"returnSecureToken", true}};
}

Json lookupBody(const QString& idToken) {
  return Json{{"idToken", idToken}};
}

// Built outside the coroutines: g++ 12 cannot initialise a coroutine's locals from nested braces
// of literals.
HttpFormFields refreshForm(const QString& refreshToken) {
  return {{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
           {QStringLiteral("refresh_token"), refreshToken}}};
}

// Goes to the token and identity endpoints; the bootstrap function is called without it.
HttpQuery keyQuery(const QString& apiKey) {
  return {{QStringLiteral("key"), apiKey}};
}

}  // namespace

// The refresh and the bootstrap both compare the service's user id with this text, so a change of
// its form makes both fail. Account "a1" and user "u2" give "kazoo:a1:u2".
QString FirebaseUserScope::uid() const {
  return QStringLiteral("kazoo:") + session.accountId + u':' + session.userId;
}

// Has no leading slash, because firestoreRequest puts one before such a path.
QString FirebaseUserScope::user() const {
  return QStringLiteral("companies/") + session.accountId + QStringLiteral("/users/") +
         session.userId;
}

// Members are built in the order of their declaration, and client_ reads config_ and clock_, so it
// has to stay declared after both. A clock or log passed in is held by reference and must outlive
// the client.
FirebaseUserClient::FirebaseUserClient(FirebaseContactsConfig config, ReadToken readToken,
                                       RenewToken renewToken, Clock* clock, AppLog* log)
    : config_(std::move(config)),
      readToken_(std::move(readToken)),
      renewToken_(std::move(renewToken)),
      clock_(clock ? *clock : Clock::system()),
      log_(log ? *log : AppLog::instance()),
      client_(clientOptions(config_), clock_) {
  client_.addInterceptor(std::make_shared<DiagnosticHttpInterceptor>("firebase", log_, clock_));
}

FirebaseUserClient::~FirebaseUserClient() = default;

std::shared_ptr<FirebaseUserScope> FirebaseUserClient::current() const {
  if (!scope_) throw CloudContactsException(kSignIn);
  return scope_;
}

void FirebaseUserClient::setSession(std::optional<UserSession> session) {
  // Only the two ids are compared, so a session record with, say, a new first name leaves the
  // scope and its tokens in place.
  if (session && scope_ && scope_->session.accountId == session->accountId &&
      scope_->session.userId == session->userId) {
    return;
  }
  if (scope_) scope_->cancelToken.cancel();
  // After a sign-out even the same user gets a new object, so a scope handed out earlier stays
  // refused.
  scope_ = session ? std::make_shared<FirebaseUserScope>(std::move(*session)) : nullptr;
}

void FirebaseUserClient::check(const std::shared_ptr<FirebaseUserScope>& scope) const {
  // Pointers are compared, not ids. The null test is needed because scope_ is null while signed
  // out and a null argument would equal it.
  if (!scope || scope != scope_ || scope->cancelToken.isCancelled()) {
    throw CloudContactsException(kChanged);
  }
}

// The scope ends before the client closes, so a send that fails because of it meets check in
// request and reports the changed account instead of a connection error.
void FirebaseUserClient::dispose() {
  setSession(std::nullopt);
  client_.close();
}

// ---- tokens ----

QCoro::Task<QString> FirebaseUserClient::token(std::shared_ptr<FirebaseUserScope> scope,
                                               bool refresh) {
  const auto keep = shared_from_this();
  check(scope);
  // A copy of the pointer, since driveToken clears the scope's own before it completes the
  // request. A running exchange is joined whatever `refresh` says.
  std::shared_ptr<Completer<QString>> done = scope->tokenRequest;
  if (!done) {
    if (!refresh && scope->idToken && clock_.now() < scope->expiresAt) {
      QString cached = *scope->idToken;  // co_return would move out of the scope
      co_return cached;
    }
    done = std::make_shared<Completer<QString>>();
    // Published before driveToken starts: a task runs at once up to its first suspension, and an
    // exchange that ended there would otherwise leave its finished completer in the scope.
    scope->tokenRequest = done;
    detach(driveToken(scope, done));
  }
  auto awaiter = done->future();
  co_return co_await awaiter;
}

// Runs detached, so nobody awaits its exceptions: they are caught and handed to the waiters. One
// of the two completions must be reached, or every waiter hangs.
QCoro::Task<> FirebaseUserClient::driveToken(std::shared_ptr<FirebaseUserScope> scope,
                                             std::shared_ptr<Completer<QString>> done) {
  const auto keep = shared_from_this();
  std::exception_ptr error;
  QString token;
  try {
    token = co_await authenticate(scope);
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared before the waiters wake, so that one asking for a token again starts a new exchange
  // and does not join the finished one.
  if (scope->tokenRequest == done) scope->tokenRequest.reset();
  if (error) {
    done->completeError(error);
  } else {
    done->complete(token);
  }
}

// Lets errors already worded for the screens through; anything else, such as an HTTP failure or an
// exception from readToken_, is logged and becomes one message to retry.
QCoro::Task<QString> FirebaseUserClient::authenticate(std::shared_ptr<FirebaseUserScope> scope) {
  const auto keep = shared_from_this();
  std::exception_ptr other;
  try {
    co_return co_await authenticateSteps(scope);
  } catch (const CloudContactsException&) {
    throw;
  } catch (...) {
    other = std::current_exception();
  }
  log_.write(LogSeverity::warning, LogSource::network, QStringLiteral("Operation failed"),
             {.operation = QStringLiteral("firebase_user_client._authenticate"), .error = other});
  throw CloudContactsException(kTokenUnreachable);
}

void FirebaseUserClient::storeTokens(FirebaseUserScope& scope, const QString& idToken,
                                     const QString& refreshToken, const Json& lifetime) {
  log_.redactor().registerSecrets({idToken, refreshToken});
  scope.idToken.emplace(idToken);
  scope.refreshToken.emplace(refreshToken);
  // Ends reuse 60 s early: a lifetime of 3600 is used for 3540 s. With 60 or less the time is not
  // after now, and the next call of token starts an exchange.
  scope.expiresAt =
      clock_.now() + std::chrono::seconds(lifetimeOf(lifetime)) - std::chrono::seconds(60);
}

// Sends the steps of a token exchange, which carry no Authorization header. It does not check the
// scope after the answer; the callers do.
QCoro::Task<Json> FirebaseUserClient::post(std::shared_ptr<FirebaseUserScope> scope, QString url,
                                           HttpBody body, HttpQuery query) {
  const auto keep = shared_from_this();
  HttpRequest request("POST", std::move(url));
  request.body = std::move(body);
  request.queryParameters = std::move(query);
  request.cancelToken = scope->cancelToken;
  const HttpResponse response = co_await client_.send(std::move(request));
  co_return response.data;
}

// Needs scope->refreshToken to be set. None means that the service refused it and a full sign-in
// is due; other trouble is thrown.
QCoro::Task<std::optional<QString>> FirebaseUserClient::refreshWithToken(
    std::shared_ptr<FirebaseUserScope> scope) {
  const auto keep = shared_from_this();
  std::optional<HttpException> failure;
  Json answer;
  try {
    answer = co_await post(scope, config_.tokenOrigin + QStringLiteral("/v1/token"),
                           refreshForm(*scope->refreshToken), keyQuery(config_.apiKey));
  } catch (const HttpException& error) {
    failure = error;
  }
  if (failure) {
    log_.error(LogSource::network, QStringLiteral("firebase_user_client._authenticate"),
               std::make_exception_ptr(*failure));
    const auto status = failure->statusCode();
    // A time-out has no status and a 503 says nothing about the token, so both are thrown and the
    // refresh token stays for the next attempt.
    if (status != 400 && status != 401) throw *failure;
    // The refresh token is no good any more: sign in afresh.
    scope->idToken.reset();
    scope->refreshToken.reset();
    co_return std::nullopt;
  }
  check(scope);
  // Compared before storeTokens, so tokens of another user never enter the scope.
  if (jsonTextForm(memberOf(answer, "user_id")) != scope->uid()) {
    throw CloudContactsException(kAuthFailed);
  }
  const auto idToken = textOf(answer, "id_token");
  const auto refreshToken = textOf(answer, "refresh_token");
  if (!idToken || !refreshToken) throw CloudContactsException(kAuthFailed);
  storeTokens(*scope, *idToken, *refreshToken, memberOf(answer, "expires_in"));
  co_return idToken;
}

QCoro::Task<QString> FirebaseUserClient::authenticateSteps(
    std::shared_ptr<FirebaseUserScope> scope) {
  const auto keep = shared_from_this();
  if (scope->refreshToken) {
    // Only none falls through to bootstrap; an exception from the refresh ends the attempt.
    if (auto idToken = co_await refreshWithToken(scope)) co_return *idToken;
  }
  co_return co_await bootstrap(scope);
}

// Trades the telephony token for a custom token, signs in with that, then looks up whose id token
// came back. The loop repeats only after a renewal of the telephony token, so it makes two passes
// at most.
QCoro::Task<QString> FirebaseUserClient::bootstrap(std::shared_ptr<FirebaseUserScope> scope) {
  const auto keep = shared_from_this();
  QString accessToken = co_await readToken_();
  check(scope);
  bool renewed = false;
  while (scope == scope_ && !scope->cancelToken.isCancelled()) {
    std::optional<HttpException> failure;
    Json answer;
    try {
      answer =
          co_await post(scope, config_.functionUrl(), bootstrapBody(accessToken, scope->session));
    } catch (const HttpException& error) {
      failure = error;
    }
    // Handled outside the catch block because co_await is not allowed in a handler, and the
    // renewal has to be awaited.
    if (failure) {
      log_.write(LogSeverity::error, LogSource::network, QStringLiteral("Operation failed"),
                 {.operation = QStringLiteral("firebase_user_client._authenticate"),
                  .error = std::make_exception_ptr(*failure)});
      if (failure->statusCode() != 401 || renewed) throw *failure;
      check(scope);
      co_await renewToken_(accessToken);
      check(scope);
      // renewToken_ returns nothing, so the new token is read again. The loop condition then tests
      // the scope, and a change during this read ends in the exception after the loop.
      accessToken = co_await readToken_();
      renewed = true;
      continue;
    }
    check(scope);
    const Json& result = memberOf(answer, "result").is_null() ? memberOf(answer, "data")
                                                              : memberOf(answer, "result");
    const auto customToken = textOf(result, "customToken");
    // The ids must echo the session's; otherwise the custom token would sign in somebody else.
    if (!result.is_object() ||
        jsonTextForm(memberOf(result, "accountId")) != scope->session.accountId ||
        jsonTextForm(memberOf(result, "userId")) != scope->session.userId || !customToken) {
      throw CloudContactsException(kAuthFailed);
    }
    log_.redactor().registerSecrets({*customToken});

    const HttpQuery key = keyQuery(config_.apiKey);
    const Json signedIn = co_await post(
        scope, config_.identityOrigin + QStringLiteral("/v1/accounts:signInWithCustomToken"),
        signInBody(*customToken), key);
    check(scope);
    const auto idToken = textOf(signedIn, "idToken");
    const auto refreshToken = textOf(signedIn, "refreshToken");
    if (!idToken || !refreshToken) throw CloudContactsException(kAuthFailed);
    // storeTokens would register them too late, as the lookup already sends the id token through
    // the logging interceptor.
    log_.redactor().registerSecrets({*idToken, *refreshToken});

    const Json lookup =
        co_await post(scope, config_.identityOrigin + QStringLiteral("/v1/accounts:lookup"),
                      lookupBody(*idToken), key);
    check(scope);
    const Json& users = memberOf(lookup, "users");
    // The size is tested before users[0] is read, since that element does not exist in an empty
    // array.
    if (!users.is_array() || users.size() != 1 ||
        jsonTextForm(memberOf(users[0], "localId")) != scope->uid()) {
      throw CloudContactsException(kAuthFailed);
    }
    storeTokens(*scope, *idToken, *refreshToken, memberOf(signedIn, "expiresIn"));
    co_return *idToken;
  }
  throw CloudContactsException(kChanged);
}

// ---- authorised requests ----

QCoro::Task<HttpResponse> FirebaseUserClient::request(std::shared_ptr<FirebaseUserScope> scope,
                                                      QString url, FirebaseRequestOptions options) {
  const auto keep = shared_from_this();
  // The identity token goes to the configured cloud services only.
  if (!config_.isCloudUrl(QUrl(url))) {
    log_.write(LogSeverity::error, LogSource::network, QStringLiteral("Operation failed"),
               {.operation = QStringLiteral("firebase_user_client.request"),
                .error = QStringLiteral("refused: not a cloud service URL")});
    throw CloudContactsException(kCloudUnreachable);
  }
  bool retried = false;
  for (;;) {
    const QString idToken = co_await token(scope);
    check(scope);
    HttpRequest request(options.method, url);
    // The options are copied, not moved, because a second pass needs them again.
    request.queryParameters = options.parameters;
    request.headers = options.headers;
    request.headers.set("Authorization", (options.authScheme + u' ' + idToken).toUtf8());
    request.body = options.data;
    request.responseType = options.responseType;
    if (options.overallTimeout) request.overallTimeout = options.overallTimeout;
    if (options.lowSpeedLimit) request.lowSpeedLimit = options.lowSpeedLimit;
    request.cancelToken = scope->cancelToken;
    request.followRedirects = false;
    const bool allowNotFound = options.allowNotFound;
    // An accepted 404 arrives as a response, from which firestoreRequest makes none; otherwise it
    // is a failure and ends as kCloudUnreachable.
    request.validateStatus = [allowNotFound](int status) {
      return isSuccessStatus(status) || (allowNotFound && status == 404);
    };
    std::optional<HttpException> failure;
    std::optional<HttpResponse> response;
    try {
      response = co_await client_.send(std::move(request));
    } catch (const HttpException& error) {
      failure = error;
    }
    if (response) {
      check(scope);
      co_return std::move(*response);
    }
    log_.write(LogSeverity::error, LogSource::network, QStringLiteral("Operation failed"),
               {.operation = QStringLiteral("firebase_user_client.request"),
                .error = std::make_exception_ptr(*failure)});
    // Before the status is judged: a send aborted by a change of session is reported as that
    // change, not as a lost connection.
    check(scope);
    const auto status = failure->statusCode();
    if (status == 401 && !retried) {
      // Of two requests refused with token A, the first forces an exchange that yields B; the
      // second then finds B in the scope and just retries. The forced refresh is needed because A
      // has not yet expired by the clock.
      if (scope->idToken == idToken) co_await token(scope, true);
      retried = true;
      continue;
    }
    if (status == 403) throw CloudContactsException(kForbidden);
    if (status == 400) throw CloudContactsException(kNotReady);
    throw CloudContactsException(kCloudUnreachable);
  }
}

QCoro::Task<std::optional<Json>> FirebaseUserClient::firestoreRequest(
    std::shared_ptr<FirebaseUserScope> scope, QString path, FirestoreRequestOptions options) {
  const auto keep = shared_from_this();
  QString url = config_.firestoreOrigin + QStringLiteral("/v1/projects/") + config_.projectId +
                QStringLiteral("/databases/(default)/documents");
  // ":runQuery" gives "documents:runQuery", a call on the root itself, while "companies/a1" gives
  // "documents/companies/a1".
  if (!path.startsWith(u':')) url += u'/';
  url += path;
  FirebaseRequestOptions request;
  request.method = options.method;
  if (options.data) request.data = std::move(*options.data);
  request.parameters = std::move(options.parameters);
  request.allowNotFound = options.allowNotFound;
  // `this->` is needed because the local variable hides the method of the same name.
  const HttpResponse response = co_await this->request(scope, url, std::move(request));
  if (response.statusCode == 404) co_return std::nullopt;
  co_return response.data;
}

}  // namespace quillmarsh
