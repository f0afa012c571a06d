#include "quillmarsh/http/http_client.h"

#include <algorithm>

#include <QRegularExpression>

#include "http_exchange.h"

namespace quillmarsh {

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

std::optional<Micros> exchangeDeadline(std::optional<Micros> connectTimeout,
                                       std::optional<Micros> sendTimeout,
                                       std::optional<Micros> receiveTimeout,
                                       qint64 maxResponseBytes, qint64 bodyBytes) {
  const auto limit = [](std::optional<Micros> value) {
    return value && *value > Micros(0) ? *value : Micros(0);
  };
  if (limit(receiveTimeout) == Micros(0)) return std::nullopt;
  const qint64 bytes = std::max<qint64>(maxResponseBytes, 0) + std::max<qint64>(bodyBytes, 0);
  return limit(connectTimeout) + limit(sendTimeout) + limit(receiveTimeout) +
         Micros(bytes * 1'000'000 / kSlowestBytesPerSecond);
}

Micros jsonDeadline(Micros receiveTimeout) {
  return std::min(std::max(receiveTimeout, Micros(0)) + kJsonDeadlineMargin, kJsonDeadlineCeiling);
}

QCoro::Task<HttpDecision> HttpInterceptor::onRequest(HttpRequest&) {
  co_return HttpDecision::next();
}
QCoro::Task<HttpDecision> HttpInterceptor::onResponse(HttpResponse&) {
  co_return HttpDecision::next();
}
QCoro::Task<HttpDecision> HttpInterceptor::onError(HttpException&) {
  co_return HttpDecision::next();
}

namespace {

bool isToken(const QByteArray& text) {
  static const QRegularExpression token(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
  return token.match(QString::fromLatin1(text)).hasMatch();
}

// No control character but the horizontal tab: CR, LF and NUL would split or end the head, and
// the others are what a careless caller copies from outside text; servers and proxies treat
// them each their own way.
bool isFieldValue(const QByteArray& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// What must hold before anything goes on the wire. Outside input (a token, a server-given URL)
// must never split a header or reach a non-HTTP scheme such as file: or qrc:.
std::optional<QString> problemOf(const HttpRequest& request) {
  if (!isToken(request.method)) return QStringLiteral("invalid method");
  if (auto refused = request.urlProblem()) return refused;
  const QUrl url = request.url();
  if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("invalid URL");
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    return QStringLiteral("unsupported URL scheme");
  }
  for (const auto& [name, value] : request.headers.fields()) {
    if (!isToken(name) || !isFieldValue(value)) return QStringLiteral("invalid header field");
  }
  return std::nullopt;
}

// Deeper than this, a body is not parsed: parsed values copy recursively, and a server must not be
// able to exhaust the stack with brackets.
constexpr int kJsonDepthLimit = 128;

bool nestsDeeperThan(const QByteArray& text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The body as JSON: null when empty; none when it is not JSON or nests deeper than the bound,
// with the reason in `problem`.
std::optional<Json> parsedBody(const QByteArray& body, QString& problem) {
  if (body.isEmpty()) return Json(nullptr);
  if (nestsDeeperThan(body, kJsonDepthLimit)) {
    problem = QStringLiteral("answer JSON nested too deep");
    return std::nullopt;
  }
  Json parsed = parseJson(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (parsed.is_discarded()) {
    problem = QStringLiteral("answer body is not JSON");
    return std::nullopt;
  }
  return parsed;
}

// A refused answer's body, for the caller's diagnosis: what is not JSON is kept as text.
Json decodeRefusedBody(const QByteArray& body) {
  QString problem;
  if (auto parsed = parsedBody(body, problem)) return std::move(*parsed);
  return Json(body.toStdString());
}

// The failure an exchange ended with; a bad or oversized answer carries its head (status,
// headers such as a refused redirect's Location).
HttpException failureOf(const detail::HttpExchange& exchange, HttpRequest request) {
  const HttpFailureKind kind = *exchange.failureKind();
  std::optional<HttpResponse> answer;
  HttpResponse head = exchange.head();
  if ((kind == HttpFailureKind::badResponse || kind == HttpFailureKind::responseTooLarge) &&
      head.statusCode != 0) {
    answer = std::move(head);
  }
  return HttpException(kind, std::move(request), std::move(answer), exchange.failureDetail());
}

QCoro::Task<HttpResponse> fetch(std::shared_ptr<HttpClient::Core> core, HttpRequest request) {
  if (core->closed || request.cancelToken.isCancelled()) {
    throw HttpException(HttpFailureKind::cancel, std::move(request));
  }
  if (auto problem = problemOf(request)) {
    throw HttpException(HttpFailureKind::unknown, std::move(request), std::nullopt, *problem);
  }
  const bool streaming = request.responseType == HttpResponseType::stream;
  auto exchange = std::make_shared<detail::HttpExchange>(core, request);
  exchange->start();
  if (streaming) {
    co_await exchange->untilHead();
  } else {
    co_await exchange->untilFinished();
  }
  if (exchange->failureKind()) throw failureOf(*exchange, std::move(request));
  HttpResponse response = exchange->head();
  const bool accepted = request.validateStatus(response.statusCode);
  if (streaming && accepted) {
    response.stream = std::make_shared<HttpBodyStream>(exchange);
    co_return response;
  }
  if (streaming) {
    // A refused answer carries its body (up to a bound), whatever the type asked for.
    co_await exchange->untilFinished();
    if (exchange->failureKind()) throw failureOf(*exchange, std::move(request));
  }
  response.body = exchange->readAvailable();
  if (!accepted) {
    if (request.responseType != HttpResponseType::bytes) {
      response.data = decodeRefusedBody(response.body);
    }
    throw HttpException(HttpFailureKind::badResponse, std::move(request), std::move(response));
  }
  if (request.responseType == HttpResponseType::json) {
    // Where JSON is expected, an answer that is not JSON is a failure, never a success with the
    // wrong shape. It carries no response: its status promised what the body broke.
    QString problem;
    std::optional<Json> parsed = parsedBody(response.body, problem);
    if (!parsed) {
      throw HttpException(HttpFailureKind::badResponse, std::move(request), std::nullopt, problem);
    }
    response.data = std::move(*parsed);
  }
  co_return response;
}

QCoro::Task<HttpDecision> callHook(HttpInterceptor& interceptor, HttpRequest* request,
                                   HttpResponse* response, HttpException* failure) {
  try {
    if (request) co_return co_await interceptor.onRequest(*request);
    if (response) co_return co_await interceptor.onResponse(*response);
    co_return co_await interceptor.onError(*failure);
  } catch (const HttpException& thrown) {
    co_return HttpDecision::reject(thrown);
  }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options, Clock& clock)
    : core_(std::make_shared<Core>(std::move(options), clock)) {}

HttpClient::~HttpClient() { core_->close(); }

const HttpClientOptions& HttpClient::options() const { return core_->options; }

void HttpClient::addInterceptor(std::shared_ptr<HttpInterceptor> interceptor) {
  core_->interceptors.push_back(std::move(interceptor));
}

void HttpClient::close() { core_->close(); }

bool HttpClient::isClosed() const { return core_->closed; }

HttpRequest HttpClient::compose(HttpRequest request) const {
  const HttpClientOptions& options = core_->options;
  if (request.baseUrl.isEmpty()) request.baseUrl = options.baseUrl;
  HttpHeaders headers;
  for (const auto& [name, value] : options.headers.fields()) {
    if (!request.headers.contains(name)) headers.add(name, value);
  }
  for (const auto& [name, value] : request.headers.fields()) headers.add(name, value);
  if (!headers.contains("Content-Type")) {
    if (std::holds_alternative<Json>(request.body)) {
      headers.set("Content-Type", "application/json");
    } else if (std::holds_alternative<HttpFormFields>(request.body)) {
      headers.set("Content-Type", "application/x-www-form-urlencoded");
    } else if (std::holds_alternative<QByteArray>(request.body)) {
      headers.set("Content-Type", "application/octet-stream");
    }
  }
  request.headers = std::move(headers);
  if (!request.connectTimeout) request.connectTimeout = options.connectTimeout;
  if (!request.sendTimeout) request.sendTimeout = options.sendTimeout;
  if (!request.receiveTimeout) request.receiveTimeout = options.receiveTimeout;
  if (!request.overallTimeout) request.overallTimeout = options.overallTimeout;
  if (!request.lowSpeedLimit) request.lowSpeedLimit = options.lowSpeedLimit;
  if (!request.followRedirects) request.followRedirects = options.followRedirects;
  if (!request.followRedirectsToOtherOrigins) {
    request.followRedirectsToOtherOrigins = options.followRedirectsToOtherOrigins;
  }
  if (!request.maxResponseBytes) request.maxResponseBytes = options.maxResponseBytes;
  if (!request.validateStatus) {
    request.validateStatus = options.validateStatus ? options.validateStatus : isSuccessStatus;
  }
  return request;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  auto core = core_;  // the frame keeps what it needs; the client may go away meanwhile
  request = compose(std::move(request));
  const auto interceptors = core->interceptors;

  std::optional<HttpResponse> response;
  std::optional<HttpException> failure;
  for (const auto& interceptor : interceptors) {
    HttpDecision decision = co_await callHook(*interceptor, &request, nullptr, nullptr);
    if (decision.isResolve()) {
      response = std::move(decision.response());
      break;
    }
    if (decision.isReject()) {
      failure = std::move(decision.failure());
      break;
    }
  }

  if (!response && !failure) {
    try {
      response = co_await fetch(core, request);
    } catch (const HttpException& error) {
      failure = error;
    }
  }

  if (response) {
    for (const auto& interceptor : interceptors) {
      HttpDecision decision = co_await callHook(*interceptor, nullptr, &*response, nullptr);
      if (decision.isResolve()) co_return std::move(decision.response());
      if (decision.isReject()) {
        failure = std::move(decision.failure());
        response.reset();
        break;
      }
    }
    if (response) co_return std::move(*response);
  }

  for (const auto& interceptor : interceptors) {
    HttpDecision decision = co_await callHook(*interceptor, nullptr, nullptr, &*failure);
    if (decision.isResolve()) co_return std::move(decision.response());
    if (decision.isReject()) throw std::move(decision.failure());
  }
  throw std::move(*failure);
}

}  // namespace quillmarsh
