/*
 * Turns each conference operation into one HTTP exchange and its JSON answer into a domain record.
 * The public methods only choose path, verb and body; all of them end in request(), which reads
 * the token, sends, renews the token after a 401 and translates failures. The authentication
 * generation ties the steps of a request together, so that an answer is handed out only while the
 * sign-in it began under still holds. The coroutines hold a shared pointer to the client across
 * their waits, which is why it must be owned by a shared_ptr before the first call.
 */
#include "features/three_way/data/three_way_api.h"

#include <string>
#include <utility>

#include <QUrl>

#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_http_interceptor.h"
#include "core/settings/app_settings.h"

namespace quillmarsh {

namespace {

// Begins with a slash, so the base URL must not end in one, and paths passed to request() start
// without one: "capabilities" is sent as "/v1/three-way/capabilities".
constexpr char kPrefix[] = "/v1/three-way/";

HttpClientOptions clientOptions(const ThreeWayApiOptions& options) {
  HttpClientOptions http;
  http.baseUrl = options.baseUrl;
  if (http.baseUrl.endsWith(u'/')) http.baseUrl.chop(1);
  http.connectTimeout = ThreeWayApi::kTimeout;
  http.sendTimeout = ThreeWayApi::kTimeout;
  http.receiveTimeout = ThreeWayApi::kTimeout;
  // Every answer of the conference service is a short JSON document.
  http.overallTimeout = jsonDeadline(ThreeWayApi::kTimeout);
  http.headers = {{"Content-Type", "application/json"}};
  http.extraCaCertificates = options.extraCaCertificates;
  http.extraCaCertificatesSource = options.extraCaCertificatesSource;
  return http;
}

// Carries 401 although no server need have answered. The status must not be 0, because create()
// repeats a request that failed with 0 and would then send again after the account changed.
ThreeWayApiException sessionChanged() {
  return ThreeWayApiException(QStringLiteral("session_changed"), 401);
}

// The member `key` of a result, which must be an object.
const Json& resultMember(const Json& result, const char* key) {
  const auto it = result.find(key);
  if (it == result.end() || !it->is_object()) {
    throw ThreeWayFormatError(std::string("conference answer without a \"") + key + "\" object");
  }
  // The reference points into `result`, so the caller has to keep that document alive while it
  // reads the record.
  return *it;
}

// The failure the service's refusal, or the network's, stands for.
ThreeWayApiException serviceFailure(const HttpException& failure) {
  // Empty when the network failed before an answer came; the code then becomes
  // "service_unreachable" and the status 0. An answer without a string "error" gives
  // "service_error" with its real status.
  const auto& response = failure.response();
  // A body that is not a JSON object counts as empty.
  const Json body = response && response->data.is_object() ? response->data : Json::object();
  QString code;
  const auto error = body.find("error");
  if (error != body.end() && error->is_string()) {
    code = QString::fromStdString(error->get<std::string>());
  } else {
    code = response ? QStringLiteral("service_error") : QStringLiteral("service_unreachable");
  }
  std::optional<ThreeWayOperation> operation;
  const auto carried = body.find("operation");
  if (carried != body.end() && carried->is_object()) {
    // A refusal whose record cannot be read is still the refusal.
    try {
      operation = ThreeWayOperation::fromJson(*carried);
    } catch (const ThreeWayFormatError&) {
    }
  }
  return ThreeWayApiException(std::move(code), response ? response->statusCode : 0,
                              std::move(operation));
}

}  // namespace

ThreeWayApiException::ThreeWayApiException(QString error, int statusCode,
                                           std::optional<ThreeWayOperation> operation)
    : std::runtime_error("conference service: " + error.toStdString() + " (" +
                         std::to_string(statusCode) + ")"),
      error_(std::move(error)),
      statusCode_(statusCode),
      operation_(std::move(operation)) {}

ThreeWayApiOptions threeWayApiOptions(const AppSettings& settings) {
  ThreeWayApiOptions options;
  options.baseUrl = settings.conferenceUrl;
  options.extraCaCertificates = settings.caCertificates;
  if (!settings.caFile.isEmpty()) {
    // The reader takes precedence over the fixed list set above, which also serves as its second
    // argument.
    options.extraCaCertificatesSource = caFileReader(settings.caFile, settings.caCertificates);
  }
  return options;
}

// The initialisers depend on the order in which the header declares the members: clock_, log_ and
// client_ read options_, which must already have been moved into place, and client_ also uses
// clock_.
ThreeWayApi::ThreeWayApi(Generation authenticationGeneration, ReadToken readQueueToken,
                         RenewToken renewQueueToken, ThreeWayApiOptions options)
    : generation_(std::move(authenticationGeneration)),
      readToken_(std::move(readQueueToken)),
      renewToken_(std::move(renewQueueToken)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      log_(options_.log ? *options_.log : AppLog::instance()),
      client_(std::make_unique<HttpClient>(clientOptions(options_), clock_)) {
  client_->addInterceptor(std::make_shared<DiagnosticHttpInterceptor>("conference", log_, clock_));
}

// Encoding keeps an id from adding path segments: id "a/b" with suffix "end" gives
// "operations/a%2Fb/end". The suffix is appended as it is, so it must already be valid in a path.
QString ThreeWayApi::operationPath(const QString& operationId, const QString& suffix) {
  QString path =
      QStringLiteral("operations/") + QString::fromLatin1(QUrl::toPercentEncoding(operationId));
  if (!suffix.isEmpty()) path += u'/' + suffix;
  return path;
}

void ThreeWayApi::checkAuthentication(int generation) const {
  if (generation_() != generation) throw sessionChanged();
}

// Runs at most two rounds, the second only after a 401 with `refresh` still set. A caller that
// passes a generation binds the request to a sign-in it observed earlier; otherwise the current
// one is taken here.
QCoro::Task<Json> ThreeWayApi::request(QString path, QByteArray method, std::optional<Json> body,
                                       bool refresh, std::optional<int> authenticationGeneration) {
  const auto keep = shared_from_this();
  const int generation = authenticationGeneration.value_or(generation_());
  for (;;) {
    checkAuthentication(generation);
    // Read anew in each round, so that the second one picks up the renewed token.
    const QString token = co_await readToken_();
    checkAuthentication(generation);

    HttpRequest request(method, QString::fromLatin1(kPrefix) + path);
    request.headers.set("X-Auth-Token", token.toUtf8());
    request.headers.set("Accept", "application/json");
    // Copied, not moved, since a second round needs the same body.
    if (body) request.body = *body;

    // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
    // and renewing the token has to wait.
    std::optional<HttpException> failure;
    std::optional<HttpResponse> response;
    try {
      response = co_await client_->send(std::move(request));
    } catch (const HttpException& error) {
      failure = error;
    }
    if (response) {
      // A success is dropped too when the account changed while it was under way.
      checkAuthentication(generation);
      if (!response->data.is_object()) {
        // A success that cannot be read is no success.
        throw ThreeWayApiException(QStringLiteral("service_error"), response->statusCode);
      }
      co_return std::move(response->data);
    }

    // Logged before the generation check, so that the failure is on record even when the caller
    // only sees "session_changed".
    log_.error(LogSource::conference, QStringLiteral("three_way_api._request"),
               std::make_exception_ptr(*failure));
    checkAuthentication(generation);
    if (failure->statusCode() == 401 && refresh) {
      // Passes on the token that was refused, not whichever is current by now. The check at the
      // top of the loop then catches a sign-in that changed during the renewal.
      co_await renewToken_(token);
      // A second 401 therefore falls through to serviceFailure() instead of looping.
      refresh = false;
      continue;
    }
    throw serviceFailure(*failure);
  }
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::operation(QString path, QByteArray method,
                                                      std::optional<Json> body) {
  const auto keep = shared_from_this();
  const Json result = co_await request(std::move(path), std::move(method), std::move(body));
  co_return ThreeWayOperation::fromJson(resultMember(result, "operation"));
}

QCoro::Task<ThreeWayProvisioning> ThreeWayApi::provisioningAt(QString path, QByteArray method,
                                                              std::optional<Json> body) {
  const auto keep = shared_from_this();
  const Json result = co_await request(std::move(path), std::move(method), std::move(body));
  co_return ThreeWayProvisioning::fromJson(resultMember(result, "provisioning"));
}

QCoro::Task<ThreeWayCapabilities> ThreeWayApi::capabilities() {
  const auto keep = shared_from_this();
  const Json result = co_await request(QStringLiteral("capabilities"));
  co_return ThreeWayCapabilities::fromJson(resultMember(result, "capabilities"));
}

QCoro::Task<ThreeWayProvisioning> ThreeWayApi::provisioning() {
  return provisioningAt(QStringLiteral("provisioning"), "GET", std::nullopt);
}

QCoro::Task<ThreeWayProvisioning> ThreeWayApi::ensureProvisioning() {
  return provisioningAt(QStringLiteral("provisioning/ensure"), "POST", Json::object());
}

QCoro::Task<ThreeWayProvisioning> ThreeWayApi::retryProvisioning() {
  return provisioningAt(QStringLiteral("provisioning/retry"), "POST", Json::object());
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::create(QString deviceId, QString requestId) {
  const auto keep = shared_from_this();
  // Taken once for both attempts. If the second took its own, a sign-in between them would create
  // the operation under the new account.
  const int generation = generation_();
  const Json body = {
      {"deviceId", deviceId}, {"requestId", requestId}, {"mode", "direct_consult_v2"}};
  Json result;
  try {
    result = co_await request(QStringLiteral("operations"), "POST", body, true, generation);
  } catch (const ThreeWayApiException& failure) {
    log_.error(LogSource::conference, QStringLiteral("three_way_api.create"),
               std::current_exception());
    // Only status 0 leads to the second attempt; a refusal such as 409, or a changed session, goes
    // straight to the caller.
    if (failure.statusCode() != 0) throw;
  }
  // Still null only if the first attempt threw, as request() returns nothing but objects. The
  // repeat stands outside the handler because it waits, and its own failure reaches the caller.
  if (result.is_null()) {
    // No answer at all: the service may have made it, and answers the same request id with the
    // same operation.
    result = co_await request(QStringLiteral("operations"), "POST", body, true, generation);
  }
  co_return ThreeWayOperation::fromJson(resultMember(result, "operation"));
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::get(QString operationId) {
  return operation(operationPath(operationId), "GET", std::nullopt);
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::cancel(QString operationId) {
  return operation(operationPath(operationId, QStringLiteral("cancel")), "POST", Json::object());
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::end(QString operationId) {
  return operation(operationPath(operationId, QStringLiteral("end")), "POST", Json::object());
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::attachHost(QString operationId, QString hostCallId) {
  return operation(operationPath(operationId, QStringLiteral("host")), "PUT",
                   Json{{"hostCallId", hostCallId}});
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::reportMerge(QString operationId,
                                                        ThreeWayTransferResult result) {
  Json body = {{"success", result.success}};
  // Left out of the body when the transfer result has no status, rather than sent as null.
  if (result.statusCode) body["statusCode"] = *result.statusCode;
  return operation(operationPath(operationId, QStringLiteral("merge-result")), "POST",
                   std::move(body));
}

QCoro::Task<ThreeWayOperation> ThreeWayApi::removeParticipant(QString operationId, QString role,
                                                              QString participantId) {
  return operation(operationPath(operationId, QStringLiteral("hangup-participant")), "POST",
                   Json{{"role", role}, {"participantId", participantId}});
}

}  // namespace quillmarsh
