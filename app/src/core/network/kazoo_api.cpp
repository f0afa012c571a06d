/*
 * Speaks to the telephony platform over HTTP: signs users in, renews their token and turns JSON
 * answers into the application's records. Most calls go through request, requestAllPages or
 * requestAudio to authorized, which adds the stored token, retries once after a 401 and maps
 * failures to KazooApiException; sign-in, recovery and renewal send directly, without a token. The
 * vault must hold a token before authorized can send, and the credential hash before a renewal can
 * work. generation_ guards them all: sign-in and cancelRequests raise it, and work begun under an
 * older number ends as an inactive session.
 */
#include "core/network/kazoo_api.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include <QCryptographicHash>
#include <QUrl>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_http_interceptor.h"

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

// Limits each phase of a queue request and, through a timer in authorized, the request as a whole.
constexpr auto kQueueLimit = 15s;
constexpr Micros kLowSpeedWindow = 10s;
// Connect, send and receive time-outs, and the largest answer (the client's 8 MiB) at the
// slowest pace.
const Micros kAudioDeadline = *exchangeDeadline(15s, 15s, 25s, HttpClientOptions{}.maxResponseBytes);
constexpr char kTokenHeader[] = "X-Auth-Token";

const QString kInactive = QStringLiteral("Your session is no longer active. Please sign in again.");
const QString kExpired = QStringLiteral("Your session has expired. Please sign in again.");
const QString kInvalidCredentials = QStringLiteral("Invalid username, password, or account name.");
const QString kCannotRenew =
    QStringLiteral("Your session cannot be renewed. Please sign in again.");
const QString kUnreachable =
    QStringLiteral("Unable to reach Quillmarsh. Check your connection and try again.");
const QString kUnexpected = QStringLiteral("Quillmarsh returned an unexpected response.");
const QString kIncomplete = QStringLiteral("Quillmarsh returned an incomplete response.");
const QString kRepeatedPage =
    QStringLiteral("Quillmarsh returned a repeated page. Please try refreshing again.");
const QString kQueueTimeout = QStringLiteral("Queue request timed out. Please try again.");
const QString kSignInAgain = QStringLiteral("Please sign in again.");
const QString kNoAudio = QStringLiteral("This voicemail has no audio data.");
const QString kVoicemailNotUpdated =
    QStringLiteral("The voicemail could not be updated. Please refresh and try again.");
const QString kRecoveryUnavailable =
    QStringLiteral("Password recovery is temporarily unavailable. Please try again.");
const QString kRecoveryUnreachable =
    QStringLiteral("Unable to reach password recovery. Check your connection and try again.");

// Raised for work that belongs to an earlier generation. It carries 401 and asks for a sign-in
// although no server gave that answer.
KazooApiException inactive() {
  return KazooApiException(kInactive, 401, true, false);
}
KazooApiException incomplete() {
  return KazooApiException(kIncomplete);
}

// One path segment of an id the platform gave: every character outside the unreserved set is
// percent-encoded, so "/", "?" and "#" stay inside the segment.
QString seg(const QString& id) {
  // The id "a/b" becomes "a%2Fb". The encoded text is plain ASCII, so fromLatin1 loses nothing.
  return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString accountPath(const QString& accountId) {
  return QStringLiteral("/accounts/") + seg(accountId);
}

// The response readers: each takes any JSON value.
Json responseMap(const Json& body) {
  // Strict, unlike asMap: a body that is a list, text or null is an error here.
  if (!body.is_object()) throw KazooApiException(kUnexpected);
  return body;
}

// Lets optional levels be read in a chain without a test at each: a level that is missing or of
// the wrong type reads as an empty object.
Json asMap(const Json& value) {
  return value.is_object() ? value : Json::object();
}

Json dataMap(const Json& object) {
  const Json& data = memberOf(object, "data");
  if (!data.is_object()) throw incomplete();
  return data;
}

// Takes both {"data": [...]} and {"data": {"data": [...]}}. An empty list is a valid answer, a
// missing one is not. requestAllPages wraps its merged items in the first form, so its callers
// read them with this too.
Json dataList(const Json& object) {
  const Json& data = memberOf(object, "data");
  if (data.is_array()) return data;
  const Json& inner = memberOf(asMap(data), "data");
  if (inner.is_array()) return inner;
  throw incomplete();
}

QString string(const Json& value) {
  return jsonTextForm(value);
}

// Null and empty text both give none, so a caller's value_or covers the two cases at once.
std::optional<QString> nullableString(const Json& value) {
  if (value.is_null()) return std::nullopt;
  QString text = jsonTextForm(value);
  if (text.isEmpty()) return std::nullopt;
  return text;
}

QString requiredString(const Json& object, const char* key) {
  auto text = nullableString(memberOf(object, key));
  if (!text) throw incomplete();
  return *text;
}

std::optional<std::int64_t> nullableInt(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound lies just under 2^63, about 9.22e18; converting a double beyond the range of the
    // integer is undefined. Infinity and NaN give none as well.
    if (!std::isfinite(number) || std::fabs(number) > 9.2e18) return std::nullopt;
    // Cuts towards zero: 12.9 gives 12 and -12.9 gives -12.
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    bool ok = false;
    const qlonglong parsed = QString::fromStdString(value.get<std::string>()).toLongLong(&ok);
    // The whole text must be an integer: "42" gives 42, "4.2" gives none.
    if (ok) return parsed;
  }
  return std::nullopt;
}

// Statuses outside 100..599 are not statuses.
std::optional<int> statusOf(const HttpException& failure) {
  const auto status = failure.statusCode();
  // Zero and negative numbers count as no status, so callers need only test for presence.
  if (!status || *status <= 0) return std::nullopt;
  return status;
}

// The status is judged before the kind of failure. A 401 or 403 means wrong credentials while
// signing in or renewing and an expired session elsewhere; both ask for a sign-in. Cancellations
// have no case of their own, so callers run checkCancelled first.
KazooApiException mapHttpError(const HttpException& failure, bool authenticating,
                               const QString& host) {
  const auto status = statusOf(failure);
  if (status && (*status == 401 || *status == 403)) {
    return KazooApiException(authenticating ? kInvalidCredentials : kExpired, status, true, false);
  }
  switch (failure.kind()) {
    case HttpFailureKind::connectionError:
    case HttpFailureKind::connectionTimeout:
    case HttpFailureKind::receiveTimeout:
    case HttpFailureKind::sendTimeout:
      // The last argument marks the failure as transient: the server gave no verdict, so the same
      // call may work later.
      return KazooApiException(kUnreachable, std::nullopt, false, true);
    case HttpFailureKind::badCertificate:
      // Retried like an unreachable server: a CA file put right is read at the next attempt.
      return KazooApiException(QStringLiteral("The server's certificate is not trusted: ") + host,
                               std::nullopt, false, true);
    default:
      break;
  }
  // A 500 ends here and shows its number in the message; a failure with neither a listed kind nor
  // a status gets the general text.
  if (status) {
    return KazooApiException(
        QStringLiteral("Quillmarsh returned an unexpected response (%1).").arg(*status), status);
  }
  return KazooApiException(kUnexpected);
}

// The platform's request envelope {"data": ...}.
Json envelope(Json data) {
  return Json{{"data", std::move(data)}};
}

}  // namespace

// The base class is initialised before the members, so it copies the text before message_ takes it
// by move.
KazooApiException::KazooApiException(QString message, std::optional<int> statusCode,
                                     bool requiresSignIn, bool isTransient)
    : std::runtime_error(message.toStdString()),
      message_(std::move(message)),
      statusCode_(statusCode),
      requiresSignIn_(requiresSignIn),
      isTransient_(isTransient) {}

namespace {

HttpClientOptions clientOptions(const KazooApiOptions& options) {
  HttpClientOptions http;
  http.baseUrl = options.baseUrl;
  // Request paths begin with "/", so a base of "host/v2/" is cut to "host/v2" to avoid a doubled
  // slash. One slash is removed, not several.
  if (http.baseUrl.endsWith(u'/')) http.baseUrl.chop(1);
  http.connectTimeout = 15s;
  // Has to be set before the overall deadline, which is computed from it.
  http.receiveTimeout = 25s;
  http.sendTimeout = 15s;
  // A call or one page of a list ends within its receive time-out and a small margin, however
  // the server paces its answer (the time-outs alone allow a drip for ever).
  http.overallTimeout = jsonDeadline(*http.receiveTimeout);
  http.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  http.extraCaCertificates = options.extraCaCertificates;
  http.extraCaCertificatesSource = options.extraCaCertificatesSource;
  return http;
}

}  // namespace

// The later initialisers read options_, because the parameter has been moved from by then.
KazooApi::KazooApi(std::shared_ptr<SecureSessionStore> vault, KazooApiOptions options)
    : vault_(std::move(vault)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      log_(options_.log ? *options_.log : AppLog::instance()),
      diagnostics_(options_.diagnostics ? *options_.diagnostics : AppDiagnostics::instance()),
      client_(clientOptions(options_), clock_) {
  client_.addInterceptor(std::make_shared<DiagnosticHttpInterceptor>("kazoo", log_, clock_));
}

KazooApi::~KazooApi() = default;

// Called after a co_await with the number noted before it: a call begun in generation 3 that
// resumes in 4 throws here and neither returns nor stores its result.
void KazooApi::checkGeneration(int generation) const {
  if (generation != generation_) throw inactive();
}

void KazooApi::checkCancelled(const HttpException& failure, int generation) const {
  // A cancellation within the same generation is not a sign-out; it passes through and the caller
  // maps it like other failures.
  if (failure.kind() == HttpFailureKind::cancel) checkGeneration(generation);
}

void KazooApi::cancelRequests() {
  // Raised before the cancellation, so code that it wakes already sees the new number.
  ++generation_;
  // The fresh token is in place before the old one is cancelled, so a request started from then on
  // is not cancelled from birth.
  std::exchange(requests_, HttpCancelToken()).cancel();
}

// Matches without regard to case but keeps the caller's spelling: with an alias "north" of prefix
// "X1", "North" becomes "X1 - North". A name without an alias comes back unchanged.
QString KazooApi::normalizeAccountName(const QString& accountName) const {
  for (const auto& alias : options_.accountAliases) {
    if (alias.accountName.compare(accountName, Qt::CaseInsensitive) == 0) {
      return alias.prefix + QStringLiteral(" - ") + accountName;
    }
  }
  return accountName;
}

// Builds the credential that sign-in sends and the vault keeps for renewals. The user name is
// trimmed and the password is not: " ann " with "pw " hashes "ann:pw ". The result is lower-case
// hex.
QString KazooApi::credentialHash(const QString& username, const QString& password) {
  const QByteArray text = (username.trimmed() + u':' + password).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

// ---- the request pipeline ----

QCoro::Task<HttpResponse> KazooApi::authorized(HttpRequest request, bool retryAfterRefresh,
                                               const char* operation) {
  const auto keep = shared_from_this();
  // Queue requests are known by their path alone, so their URLs must keep this segment to get the
  // short limit.
  const bool queue = request.path.contains(QLatin1String("/qubicle_recipients"));
  for (;;) {
    // Noted before the token is read, so that a token from a later sign-in is never sent for a
    // call of this one.
    const int generation = generation_;
    const std::optional<QString> token = co_await vault_->readAccessToken();
    checkGeneration(generation);
    // An empty token counts as none. The 401 is raised without asking the server.
    if (!token || token->isEmpty()) throw KazooApiException(kExpired, 401, true, false);

    // A copy, because sending consumes it and a second pass needs the request unchanged.
    HttpRequest attempt = request;
    attempt.headers.set(kTokenHeader, token->toUtf8());
    // cancelRequests ends every request; a queue request's cap ends that request alone, on a
    // token of its own that the client's reaches through a listener.
    const HttpCancelToken scope = requests_;
    attempt.cancelToken = scope;
    std::optional<Timer> cap;
    HttpCancelToken::ListenerId linked = 0;
    // Shared with the timer's callback. The failure itself shows only a cancellation; this flag
    // tells that the cap caused it.
    auto timedOut = std::make_shared<bool>(false);
    if (queue) {
      attempt.cancelToken = HttpCancelToken();
      // These two limit single phases: 10 s of sending and 10 s of waiting would satisfy both. The
      // timer started below ends such a request at 15 s.
      attempt.sendTimeout = kQueueLimit;
      attempt.receiveTimeout = kQueueLimit;
      cap.emplace(clock_);
      cap->startSingleShot(kQueueLimit, [timedOut, cancel = attempt.cancelToken]() mutable {
        *timedOut = true;
        cancel.cancel();
      });
      linked = scope.onCancel([cancel = attempt.cancelToken]() mutable { cancel.cancel(); });
    }

    std::optional<HttpException> failure;
    std::optional<HttpResponse> response;
    try {
      response = co_await client_.send(std::move(attempt));
    } catch (const HttpException& error) {
      failure = error;
    }
    if (cap) cap->stop();
    // requests_ outlives many queue requests, and their listeners would pile up on it. Zero means
    // that none was added.
    if (linked) scope.removeListener(linked);
    // Tested first, because the cancellation by the cap would otherwise be mapped to an unexpected
    // response.
    if (*timedOut) throw KazooApiException(kQueueTimeout, std::nullopt, false, true);
    if (response) {
      // An answer that arrives after a sign-out or a new sign-in is dropped.
      checkGeneration(generation);
      co_return std::move(*response);
    }

    checkCancelled(*failure, generation);
    log_.error(LogSource::network, QString::fromLatin1(operation),
               std::make_exception_ptr(*failure));
    // A 403 is not retried, as a new token for the same user would not change a refusal of access.
    // The flag is cleared after one renewal, so a second 401 leaves through the mapping below.
    if (statusOf(*failure) == 401 && retryAfterRefresh) {
      checkGeneration(generation);
      // Passes on the refused token, so that a renewal made meanwhile by another call is noticed
      // and not repeated.
      co_await refreshTokenIfCurrent(*token, generation);
      retryAfterRefresh = false;
      continue;
    }
    throw mapHttpError(*failure, false, QUrl(options_.baseUrl).host());
  }
}

QCoro::Task<Json> KazooApi::request(QString path, QByteArray method, std::optional<Json> data,
                                    HttpQuery query, bool retryAfterRefresh) {
  const auto keep = shared_from_this();
  HttpRequest request(std::move(method), std::move(path));
  request.queryParameters = std::move(query);
  if (data) request.body = std::move(*data);
  const HttpResponse response =
      co_await authorized(std::move(request), retryAfterRefresh, "kazoo_api._request");
  // An empty 204 is success without members. Any other answer has to be a JSON object.
  if (response.body.isEmpty() && response.statusCode == 204) co_return Json::object();
  co_return responseMap(response.data);
}

QCoro::Task<Json> KazooApi::requestAllPages(QString path, HttpQuery query) {
  const auto keep = shared_from_this();
  // One number for all pages, so a list never mixes items from two sign-ins.
  const int generation = generation_;
  Json items = Json::array();
  std::set<std::string> usedKeys;
  std::optional<Json> startKey;
  while (generation == generation_) {
    // Starts from the caller's query each time; otherwise the start keys of earlier pages would
    // stay in it.
    HttpQuery pageQuery = query;
    if (startKey) pageQuery.append({QStringLiteral("start_key"), jsonTextForm(*startKey)});
    const Json page = co_await request(path, "GET", std::nullopt, std::move(pageQuery));
    checkGeneration(generation);
    // Pages are joined in the order they arrive, and duplicates are kept.
    for (const Json& item : dataList(page)) items.push_back(item);

    const Json& next = memberOf(page, "next_start_key");
    // A null or empty key marks the last page.
    if (next.is_null() || (next.is_string() && next.get<std::string>().empty())) {
      co_return Json{{"data", std::move(items)}};
    }
    // The cap holds a platform that keeps inventing new keys as firmly as one that repeats them.
    const std::string encoded = dumpJson(next);
    // Before this test one page more than the used keys has been read. With a limit of 3, a third
    // page that still names a next key fails: 2 + 1 >= 3. The items read so far are then given up,
    // not returned as a short list. Keys are compared as JSON text, so 5 and "5" differ.
    if (usedKeys.contains(encoded) || usedKeys.size() + 1 >= std::size_t(kMaxPages)) {
      throw KazooApiException(kRepeatedPage);
    }
    usedKeys.insert(encoded);
    startKey = next;
  }
  throw inactive();
}

QCoro::Task<VoicemailAudio> KazooApi::requestAudio(QString path, bool retryAfterRefresh) {
  const auto keep = shared_from_this();
  HttpRequest request("GET", std::move(path));
  // The body is wanted as raw bytes; the client's default headers ask for JSON.
  request.responseType = HttpResponseType::bytes;
  request.headers.set("Accept", "audio/*, application/octet-stream");
  // A recording is a download: bounded by its size limit at the slowest pace taken, and a server
  // that falls below that pace for a window fails it long before.
  request.overallTimeout = kAudioDeadline;
  request.lowSpeedLimit = HttpLowSpeedLimit{kSlowestBytesPerSecond, kLowSpeedWindow};
  const HttpResponse response =
      co_await authorized(std::move(request), retryAfterRefresh, "kazoo_api._requestAudio");
  // A successful status with no bytes is an error here, so callers get audio with content or an
  // exception.
  if (response.body.isEmpty()) throw KazooApiException(kNoAudio);
  VoicemailAudio audio{response.body, std::nullopt};
  // Without this header contentType stays unset and the bytes are still returned.
  if (const auto type = response.headers.value("content-type")) {
    audio.contentType = QString::fromLatin1(*type);
  }
  co_return audio;
}

// ---- token renewal ----

QCoro::Task<> KazooApi::refreshTokenIfCurrent(QString rejectedToken, int generation) {
  const auto keep = shared_from_this();
  checkGeneration(generation);
  const std::optional<QString> stored = co_await vault_->readAccessToken();
  checkGeneration(generation);
  // Calls 1 and 2 are both refused with token A. Call 1 renews it to B; call 2 finds B in the
  // vault and returns, and its caller retries with B. A missing or empty token goes on to a
  // renewal.
  if (stored && !stored->isEmpty() && *stored != rejectedToken) co_return;
  co_await refreshToken(generation);
}

QCoro::Task<QString> KazooApi::refreshToken(int generation) {
  const auto keep = shared_from_this();
  checkGeneration(generation);
  std::shared_ptr<Completer<QString>> done;
  // Joins only a renewal of the same generation. One left from an earlier sign-in is replaced here
  // and fails later in its own check.
  if (renewal_ && renewal_->generation == generation) {
    done = renewal_->done;
  } else {
    done = std::make_shared<Completer<QString>>();
    // Recorded before driveRenewal starts, since the task may run to its end at once and has to
    // find its own entry to clear.
    renewal_ = Renewal{done, generation};
    diagnostics_.record(DiagnosticEvent::tokenRenewal, {.result = DiagnosticResult::started});
    // Detached because several callers may wait for the result; the renewal belongs to none of
    // them.
    detach(driveRenewal(done, generation));
  }
  auto awaiter = done->future();
  co_return co_await awaiter;
}

// Runs one renewal and passes its outcome to the waiters. Exceptions are caught because nobody
// awaits this task itself, and one completion must be reached or the waiters hang.
QCoro::Task<> KazooApi::driveRenewal(std::shared_ptr<Completer<QString>> done, int generation) {
  const auto keep = shared_from_this();
  std::exception_ptr error;
  QString token;
  try {
    token = co_await performTokenRefresh(generation);
  } catch (...) {
    error = std::current_exception();
  }
  diagnostics_.record(DiagnosticEvent::tokenRenewal,
                      {.result = error ? DiagnosticResult::failed : DiagnosticResult::succeeded});
  // Cleared before the waiters wake, so a later 401 starts a new renewal. The comparison leaves
  // alone an entry that a newer generation has put in its place.
  if (renewal_ && renewal_->done == done) renewal_.reset();
  if (error) {
    done->completeError(error);
  } else {
    done->complete(token);
  }
}

QCoro::Task<QString> KazooApi::performTokenRefresh(int generation) {
  const auto keep = shared_from_this();
  // Both reads are started before either is awaited, so they can overlap.
  auto readHash = vault_->readAuthHash();
  auto readAccount = vault_->readAccountName();
  const std::optional<QString> hash = co_await std::move(readHash);
  const std::optional<QString> accountName = co_await std::move(readAccount);
  checkGeneration(generation);
  // Without the stored hash and account name there is nothing to present, so only a new sign-in
  // helps.
  if (!hash || !accountName) throw KazooApiException(kCannotRenew, 401, true, false);

  HttpRequest renewal("PUT", QStringLiteral("/user_auth"));
  renewal.body = Json{{"data", {{"credentials", *hash}, {"account_name", *accountName}}}};
  renewal.cancelToken = requests_;
  std::optional<HttpException> failure;
  std::optional<HttpResponse> response;
  try {
    // Sent directly, not through authorized: a 401 there would ask for a renewal, join this one
    // and wait for itself.
    response = co_await client_.send(std::move(renewal));
  } catch (const HttpException& error) {
    failure = error;
  }
  if (failure) {
    checkCancelled(*failure, generation);
    log_.error(LogSource::network, QStringLiteral("kazoo_api._performTokenRefresh"),
               std::make_exception_ptr(*failure));
    // `true` because a refusal here concerns the stored credentials, not the token.
    throw mapHttpError(*failure, true, QUrl(options_.baseUrl).host());
  }
  const Json body = responseMap(response->data);
  const auto token = nullableString(memberOf(body, "auth_token"));
  if (!token) throw KazooApiException(kCannotRenew, 401, true, false);
  // Registered before the token is stored or handed to anyone who could log it.
  log_.redactor().registerSecrets({*token});
  // Keeps a late answer from overwriting the token that a newer sign-in has stored.
  checkGeneration(generation);
  co_await vault_->writeAccessToken(*token);
  checkGeneration(generation);
  co_return *token;
}

// Gives the stored token to code that sends its own requests. It does not renew; after a refusal
// the caller passes the token to renewQueueToken and reads again.
QCoro::Task<QString> KazooApi::readQueueToken() {
  const auto keep = shared_from_this();
  const int generation = generation_;
  const std::optional<QString> token = co_await vault_->readAccessToken();
  checkGeneration(generation);
  if (!token || token->isEmpty()) throw KazooApiException(kSignInAgain, std::nullopt, true, false);
  co_return *token;
}

QCoro::Task<> KazooApi::renewQueueToken(QString rejectedToken) {
  const auto keep = shared_from_this();
  // Returns without a request when the vault already holds another token than the rejected one.
  co_await refreshTokenIfCurrent(std::move(rejectedToken), generation_);
}

// ---- sign-in and session ----

QCoro::Task<UserSession> KazooApi::authenticate(LoginCredentials credentials) {
  const auto keep = shared_from_this();
  log_.redactor().registerSecrets(
      {credentials.username, credentials.password, credentials.accountName});
  // Ends the work of the previous sign-in: whatever it still awaits fails its generation check and
  // stores nothing.
  const int generation = ++generation_;
  const QString username = credentials.username.trimmed();
  const QString accountName = normalizeAccountName(credentials.accountName.trimmed());
  const QString hash = credentialHash(username, credentials.password);
  // The hash and the normalised name differ from the typed values registered above, so they are
  // registered as well.
  log_.redactor().registerSecrets({hash, accountName});

  HttpRequest signIn("PUT", QStringLiteral("/user_auth"));
  signIn.body = Json{{"data", {{"credentials", hash}, {"account_name", accountName}}}};
  signIn.cancelToken = requests_;
  std::optional<HttpException> failure;
  std::optional<HttpResponse> response;
  try {
    response = co_await client_.send(std::move(signIn));
  } catch (const HttpException& error) {
    failure = error;
  }
  if (failure) {
    checkCancelled(*failure, generation);
    log_.error(LogSource::network, QStringLiteral("kazoo_api.authenticate"),
               std::make_exception_ptr(*failure));
    throw mapHttpError(*failure, true, QUrl(options_.baseUrl).host());
  }
  const Json body = responseMap(response->data);
  // The token stands at the top level of the answer, the ids inside "data". All three are required
  // before anything is stored, so an incomplete answer leaves the vault as it was.
  const QString token = requiredString(body, "auth_token");
  const Json data = asMap(memberOf(body, "data"));
  const QString accountId = requiredString(data, "account_id");
  const QString ownerId = requiredString(data, "owner_id");
  const Json userInfo = asMap(memberOf(data, "user_info"));
  log_.redactor().registerSecrets({token});

  checkGeneration(generation);
  // The account name and the hash go in with the token because performTokenRefresh signs in with
  // them later.
  co_await vault_->writeSession(token, accountName, hash);
  checkGeneration(generation);

  UserSession session;
  session.userId = ownerId;
  session.accountId = accountId;
  session.accountName = accountName;
  session.username = username;
  session.firstName = string(memberOf(userInfo, "first_name"));
  session.lastName = string(memberOf(userInfo, "last_name"));
  session.isAdmin = string(memberOf(userInfo, "priv_level")) == QLatin1String("admin");
  // Has to follow writeSession: its requests go through authorized, which reads the token from the
  // vault.
  co_return co_await refreshUserSession(std::move(session));
}

QCoro::Task<PasswordRecoveryResult> KazooApi::requestPasswordRecovery(QString accountName,
                                                                      QString username) {
  const auto keep = shared_from_this();
  // Name and account are lower-cased here, unlike at sign-in, and the alias lookup still matches
  // because it ignores case.
  const QString user = username.trimmed().toLower();
  const QString account = normalizeAccountName(accountName.trimmed().toLower());
  log_.redactor().registerSecrets({user, account, accountName});

  HttpRequest recovery("PUT", QStringLiteral("/user_auth/recovery"));
  recovery.body =
      Json{{"data",
            {{"username", user},
             {"account_name", account},
             {"ui_url", options_.dashboardUrl},
             {"ui_metadata", {{"version", "4.3.0"}, {"ui", "monster-ui"}, {"origin", "auth"}}}}}};
  // Every status is taken as a response, so that the code below can judge error statuses together
  // with their bodies.
  recovery.validateStatus = [](int) { return true; };
  recovery.cancelToken = requests_;
  const int generation = generation_;
  std::optional<HttpException> failure;
  std::optional<HttpResponse> response;
  try {
    response = co_await client_.send(std::move(recovery));
  } catch (const HttpException& error) {
    failure = error;
  }
  if (failure) {
    checkCancelled(*failure, generation);
    const KazooApiException mapped = mapHttpError(*failure, false, QUrl(options_.baseUrl).host());
    // Keeps its own message, which names the host; the general recovery texts would hide it.
    if (failure->kind() == HttpFailureKind::badCertificate) throw mapped;
    throw KazooApiException(mapped.isTransient() ? kRecoveryUnreachable : kRecoveryUnavailable,
                            statusOf(*failure), false, mapped.isTransient());
  }
  const int status = response->statusCode;
  const Json& body = response->data;
  // A 2xx alone is not enough: {"status": "error"} or a non-empty "error" member in a 200 is not
  // counted as sent.
  if (status >= 200 && status <= 299 && body.is_object() &&
      string(memberOf(body, "status")) != QLatin1String("error") &&
      string(memberOf(body, "error")).isEmpty()) {
    co_return PasswordRecoveryResult::sent;
  }
  const auto unavailable = [status] {
    return KazooApiException(kRecoveryUnavailable, status, false, false);
  };
  // These statuses tell nothing about the account. They have to be tested before the next line,
  // which reads every other 4xx as not found.
  if (status == 408 || status == 429 || status >= 500) throw unavailable();
  if (status >= 400) co_return PasswordRecoveryResult::notFound;
  // What is left is below 400 without being a clear success. The whole body is searched, so a 200
  // with {"status": "error", "message": "Not_Found"} gives notFound wherever the text stands.
  const QString text = QString::fromStdString(dumpJson(asMap(body))).toLower();
  if (text.contains(QLatin1String("not_found")) || text.contains(QLatin1String("not found"))) {
    co_return PasswordRecoveryResult::notFound;
  }
  throw unavailable();
}

QCoro::Task<UserSession> KazooApi::refreshUserSession(UserSession session) {
  const auto keep = shared_from_this();
  const QString account = accountPath(session.accountId);
  // The three reads start here and are awaited below, so the wait is about that of the slowest and
  // not the sum.
  auto accountRead = request(account);
  auto userRead = request(account + QStringLiteral("/users/") + seg(session.userId));
  auto boxesRead = requestAllPages(account + QStringLiteral("/vmboxes"),
                                   {{QStringLiteral("filter_owner_id"), session.userId}});
  const Json accountData = dataMap(co_await std::move(accountRead));
  const Json user = dataMap(co_await std::move(userRead));
  const Json boxes = dataList(co_await std::move(boxesRead));

  UserSession next = session;
  // Names missing from the answer keep the session's values, while realm, presence id and mailbox
  // below are replaced even by none.
  if (auto first = nullableString(memberOf(user, "first_name"))) next.firstName = *first;
  if (auto last = nullableString(memberOf(user, "last_name"))) next.lastName = *last;
  if (nullableString(memberOf(user, "priv_level")) == QStringLiteral("admin")) next.isAdmin = true;
  // Only the JSON value true counts; the text "true", the number 1 or a missing member gives
  // false.
  next.dndEnabled = memberOf(asMap(memberOf(user, "do_not_disturb")), "enabled") == Json(true);
  next.realm = nullableString(memberOf(accountData, "realm"));
  next.presenceId = nullableString(memberOf(user, "presence_id"));
  // Of several mailboxes the first is used. The list is tested first because front() of an empty
  // one is undefined.
  next.voicemailBoxId =
      boxes.empty() ? std::nullopt : nullableString(memberOf(asMap(boxes.front()), "id"));
  co_return next;
}

QCoro::Task<> KazooApi::validateSession() {
  const auto keep = shared_from_this();
  // The answer is not used: a session that no longer works shows as the exception from request.
  co_await request(QStringLiteral("/token_auth"));
}

// ---- account data ----

QCoro::Task<OperationalSettings> KazooApi::getOperationalSettings(QString accountId,
                                                                  QString userId) {
  const auto keep = shared_from_this();
  const QString account = accountPath(accountId);
  auto userRead = request(account + QStringLiteral("/users/") + seg(userId));
  auto callflowsRead =
      requestAllPages(account + QStringLiteral("/callflows/"),
                      {{QStringLiteral("filter_owner_id"), userId},
                       {QStringLiteral("filter_type"), QStringLiteral("mainUserCallflow")}});
  auto numbersRead = requestAllPages(account + QStringLiteral("/external_numbers"));
  const Json user = co_await std::move(userRead);
  const Json callflows = co_await std::move(callflowsRead);
  const Json numbers = co_await std::move(numbersRead);

  OperationalSettings settings;
  // Each level may be missing; the number is then none and the settings are still returned.
  const Json external =
      asMap(memberOf(asMap(memberOf(asMap(memberOf(user, "data")), "caller_id")), "external"));
  settings.callerIdNumber = nullableString(memberOf(external, "number"));
  // A set, so that a number found in both sources is offered once, and the options come out
  // sorted.
  std::set<QString> options;
  for (const Json& callflow : dataList(callflows)) {
    const Json& list = memberOf(callflow, "numbers");
    if (!list.is_array()) continue;
    for (const Json& number : list) {
      const QString text = string(number);
      // Callflows can list other entries too: "+15550100" is offered, "1001" is not. The external
      // numbers below are taken without this test.
      if (text.startsWith(QLatin1String("+1"))) options.insert(text);
    }
  }
  for (const Json& entry : dataList(numbers)) {
    const QString text = string(memberOf(entry, "number"));
    if (!text.isEmpty()) options.insert(text);
  }
  for (const QString& option : options) settings.callerIdOptions.append(option);
  co_return settings;
}

QCoro::Task<QList<UserDevice>> KazooApi::getDevices(QString accountId, QString userId) {
  const auto keep = shared_from_this();
  const QString account = accountPath(accountId);
  auto devicesRead =
      requestAllPages(account + QStringLiteral("/devices"),
                      {{QStringLiteral("filter_owner_id"), userId},
                       {QStringLiteral("filter_device_type"), QStringLiteral("softphone")},
                       {QStringLiteral("filter_enabled"), QStringLiteral("true")}});
  // Covers the whole account, not just this user; the match with the user's devices is made by id
  // below.
  auto registrationsRead = requestAllPages(account + QStringLiteral("/registrations"));
  const Json devices = dataList(co_await std::move(devicesRead));
  const Json registrations = dataList(co_await std::move(registrationsRead));

  std::set<QString> inUse;
  for (const Json& registration : registrations) {
    // Registrations authorised by something other than a device are skipped, as their id names no
    // device.
    if (string(memberOf(registration, "authorizing_type")) != QLatin1String("device")) continue;
    const QString id = string(memberOf(registration, "authorizing_id"));
    if (!id.isEmpty()) inUse.insert(id);
  }
  QList<UserDevice> result;
  for (const Json& item : devices) {
    UserDevice device;
    // One device without an id fails the whole list, unlike a missing name or user name, which has
    // a fallback.
    device.id = requiredString(item, "id");
    device.name = nullableString(memberOf(item, "name")).value_or(QStringLiteral("Softphone"));
    device.username = nullableString(memberOf(item, "username"))
                          .value_or(string(memberOf(asMap(memberOf(item, "sip")), "username")));
    device.isInUse = inUse.contains(device.id);
    result.append(device);
  }
  co_return result;
}

QCoro::Task<DeviceSecret> KazooApi::getDeviceSecret(QString accountId, QString deviceId) {
  const auto keep = shared_from_this();
  const Json data = dataMap(
      co_await request(accountPath(accountId) + QStringLiteral("/devices/") + seg(deviceId)));
  const Json sip = asMap(memberOf(data, "sip"));
  // All three are required, as a partial secret would be of no use; the caller gets an exception
  // instead.
  DeviceSecret secret{requiredString(data, "id"), requiredString(sip, "username"),
                      requiredString(sip, "password")};
  log_.redactor().registerSecrets({secret.password});
  co_return secret;
}

QCoro::Task<QList<Contact>> KazooApi::getContacts(QString accountId) {
  const auto keep = shared_from_this();
  const Json users =
      dataList(co_await requestAllPages(accountPath(accountId) + QStringLiteral("/users")));
  QList<Contact> contacts;
  for (const Json& raw : users) {
    const Json user = asMap(raw);
    const QString first = string(memberOf(user, "first_name")).trimmed();
    const QString last = string(memberOf(user, "last_name")).trimmed();
    // The outer trim removes the space left by a missing part: "Ann" and "" give "Ann", "" and
    // "Lee" give "Lee".
    QString name = (first + u' ' + last).trimmed();
    if (name.isEmpty()) {
      // With neither name the user name is shown, and the initials are then taken from it.
      name = nullableString(memberOf(user, "username")).value_or(QStringLiteral("Unknown user"));
    }
    Contact contact;
    contact.id = requiredString(user, "id");
    contact.name = name;
    contact.extension = string(memberOf(user, "presence_id"));
    contact.initials = nameInitials(name);
    contact.email = string(memberOf(user, "email"));
    contacts.append(contact);
  }
  co_return contacts;
}

// ---- voicemail ----

namespace {

QString messagesPath(const QString& accountId, const QString& mailboxId) {
  return accountPath(accountId) + QStringLiteral("/vmboxes/") + seg(mailboxId) +
         QStringLiteral("/messages");
}

// Built outside the coroutine: g++ 12 cannot initialise a coroutine's local JSON from nested
// string literals.
Json folderChange(const QString& messageId, const QString& folder) {
  // The endpoint takes a list of messages; this sends a list of one, and updateVoicemailFolder
  // looks for that id in the answer.
  return {{"data",
           {{"messages", Json::array({messageId})},
            {"folder", folder},
            {"ui_metadata",
             {{"version", "tarnwick-v2"}, {"ui", "desktop-app"}, {"origin", "voicemails"}}}}}};
}

}  // namespace

QCoro::Task<QList<VoicemailMessage>> KazooApi::getVoicemails(QString accountId, QString mailboxId) {
  const auto keep = shared_from_this();
  const Json items = dataList(co_await requestAllPages(messagesPath(accountId, mailboxId)));
  QList<VoicemailMessage> messages;
  for (const Json& raw : items) {
    const Json item = asMap(raw);
    VoicemailMessage message;
    // media_id is preferred and "id" is only the fallback. The result becomes the path segment for
    // audio, transcription and deletion, so a message with neither is an error.
    if (auto media = nullableString(memberOf(item, "media_id"))) {
      message.id = *media;
    } else {
      message.id = requiredString(item, "id");
    }
    const QString callerName = nullableString(memberOf(item, "caller_id_name")).value_or(QString());
    // A name of blanks passes nullableString, so it is tested again after trimming.
    message.callerName =
        callerName.trimmed().isEmpty() ? QStringLiteral("Unknown Caller") : callerName.trimmed();
    message.callerNumber =
        nullableString(memberOf(item, "caller_id_number")).value_or(QStringLiteral("Unknown"));
    message.initials = nameInitials(message.callerName);
    message.transcript = string(memberOf(asMap(memberOf(item, "transcription")), "text"));
    message.folder = nullableString(memberOf(item, "folder")).value_or(QStringLiteral("new"));
    // Stays unset when the value is missing or not a number; the message is listed all the same.
    message.timestamp = nullableInt(memberOf(item, "timestamp"));
    message.durationMs = nullableInt(memberOf(item, "length"));
    messages.append(message);
  }
  co_return messages;
}

QCoro::Task<VoicemailAudio> KazooApi::getVoicemailAudio(QString accountId, QString mailboxId,
                                                        QString messageId) {
  const auto keep = shared_from_this();
  co_return co_await requestAudio(messagesPath(accountId, mailboxId) + u'/' + seg(messageId) +
                                  QStringLiteral("/raw"));
}

QCoro::Task<std::optional<QString>> KazooApi::getVoicemailTranscription(QString accountId,
                                                                        QString mailboxId,
                                                                        QString messageId) {
  const auto keep = shared_from_this();
  const Json answer = co_await request(messagesPath(accountId, mailboxId) + u'/' + seg(messageId));
  // No transcription and an empty one both give none; a failed request still raises.
  co_return nullableString(
      memberOf(asMap(memberOf(asMap(memberOf(answer, "data")), "transcription")), "text"));
}

QCoro::Task<> KazooApi::updateVoicemailFolder(QString accountId, QString folder, QString mailboxId,
                                              QString messageId) {
  const auto keep = shared_from_this();
  const Json answer = dataMap(co_await request(messagesPath(accountId, mailboxId), "POST",
                                               folderChange(messageId, folder)));
  const Json& failed = memberOf(answer, "failed");
  const Json& succeeded = memberOf(answer, "succeeded");
  // The request can succeed while the message was not moved, so the lists in the answer decide.
  // "failed" may be an array or an object, and an empty one means no failure.
  const bool anyFailed = (failed.is_array() || failed.is_object()) && !failed.empty();
  const bool notListed =
      succeeded.is_array() && std::none_of(succeeded.begin(), succeeded.end(), [&](const Json& id) {
        return id.is_string() && QString::fromStdString(id.get<std::string>()) == messageId;
      });
  if (anyFailed || notListed) throw KazooApiException(kVoicemailNotUpdated);
}

QCoro::Task<> KazooApi::deleteVoicemail(QString accountId, QString mailboxId, QString messageId) {
  const auto keep = shared_from_this();
  co_await request(messagesPath(accountId, mailboxId) + u'/' + seg(messageId), "DELETE");
}

// ---- user settings ----

QCoro::Task<> KazooApi::rewriteUser(QString accountId, QString userId,
                                    std::function<void(Json&)> change) {
  const auto keep = shared_from_this();
  const QString path = accountPath(accountId) + QStringLiteral("/users/") + seg(userId);
  // The whole record is read first and sent back, so members that this code does not know return
  // as they were. An answer without a record throws here, before anything is written.
  Json user = dataMap(co_await request(path));
  change(user);
  co_await request(path, "POST", envelope(std::move(user)));
}

QCoro::Task<> KazooApi::setCallerId(QString accountId, QString number, QString userId) {
  const auto keep = shared_from_this();
  auto change = [number](Json& user) {
    // operator[] adds a missing member as null, which the next line turns into an object. An
    // object already there keeps its other members.
    Json& callerId = user["caller_id"];
    if (!callerId.is_object()) callerId = Json::object();
    Json& external = callerId["external"];
    if (!external.is_object()) external = Json::object();
    if (number.isEmpty()) {
      // An empty number removes the member instead of storing empty text; removing one that is
      // absent does nothing.
      external.erase("number");
    } else {
      external["number"] = number;
    }
  };
  co_await rewriteUser(std::move(accountId), std::move(userId), std::move(change));
}

QCoro::Task<> KazooApi::setDnd(QString accountId, bool enabled, QString userId) {
  const auto keep = shared_from_this();
  auto change = [enabled](Json& user) {
    Json& dnd = user["do_not_disturb"];
    // Replaces only a value that is no object, so other members beside "enabled" survive.
    if (!dnd.is_object()) dnd = Json::object();
    dnd["enabled"] = enabled;
  };
  co_await rewriteUser(std::move(accountId), std::move(userId), std::move(change));
}

// ---- call queue ----

namespace {

QString recipientPath(const QString& accountId, const QString& recipientId) {
  // authorized looks for this segment to apply the queue limit. An id cannot break the path,
  // because seg encodes its slashes.
  return accountPath(accountId) + QStringLiteral("/qubicle_recipients/") + seg(recipientId);
}

}  // namespace

QCoro::Task<QueueSessionState> KazooApi::getQueueSessionState(QString accountId,
                                                              QString recipientId) {
  const auto keep = shared_from_this();
  const Json answer =
      co_await request(recipientPath(accountId, recipientId) + QStringLiteral("/status"));
  co_return parseQueueSession(memberOf(answer, "data"));
}

QCoro::Task<bool> KazooApi::isQueueAgent(QString accountId, QString recipientId) {
  const auto keep = shared_from_this();
  const Json items = dataList(
      co_await requestAllPages(accountPath(accountId) + QStringLiteral("/qubicle_recipients")));
  // Membership is the whole answer: an empty list gives false, while a failed request raises.
  co_return std::any_of(items.begin(), items.end(), [&](const Json& item) {
    return string(memberOf(item, "id")) == recipientId;
  });
}

QCoro::Task<> KazooApi::setQueueStatus(QString accountId, QString status, QString recipientId) {
  const auto keep = shared_from_this();
  Json data = {{"status", status}};
  // Only "away" carries a reason, sent as empty text; for other statuses the member is left out.
  if (status == QLatin1String("away")) data["reason"] = "";
  co_await request(recipientPath(accountId, recipientId) + QStringLiteral("/status"), "POST",
                   envelope(std::move(data)));
}

QCoro::Task<> KazooApi::setQueueSession(QString accountId, bool login, QString recipientId) {
  const auto keep = shared_from_this();
  const Json data =
      login ? Json{{"action", "login"}, {"restore_state", true}} : Json{{"action", "logout"}};
  co_await request(recipientPath(accountId, recipientId), "POST", envelope(data));
}

}  // namespace quillmarsh
