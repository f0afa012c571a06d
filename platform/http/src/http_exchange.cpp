#include "http_exchange.h"

#include <algorithm>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace quillmarsh {

HttpClient::Core::Core(HttpClientOptions options_, Clock& clock_)
    : options(std::move(options_)), clock(clock_), tls(QSslConfiguration::defaultConfiguration()) {
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!options.extraCaCertificates.isEmpty()) {
    // Adding certificates turns off Qt's loading of the system's roots on demand: name them.
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + options.extraCaCertificates);
  }
  manager.setAutoDeleteReplies(false);
}

HttpClient::Core::~Core() = default;

void HttpClient::Core::close() {
  closed = true;
  // Aborting only records the reason and queues the waiters; no exchange ends inside this loop.
  const auto exchanges = live;
  for (auto* exchange : exchanges) exchange->abortWith(HttpFailureKind::cancel);
}

namespace detail {

namespace {

QByteArray encodeBody(const HttpBody& body) {
  if (const auto* json = std::get_if<Json>(&body)) return QByteArray::fromStdString(dumpJson(*json));
  if (const auto* bytes = std::get_if<QByteArray>(&body)) return *bytes;
  if (const auto* form = std::get_if<HttpFormFields>(&body)) {
    QByteArray encoded;
    for (const auto& [key, value] : form->fields) {
      if (!encoded.isEmpty()) encoded += '&';
      encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return encoded;
  }
  return {};
}

QNetworkRequest wireRequest(const HttpRequest& request, const HttpClient::Core& core) {
  const HttpClientOptions& options = core.options;
  QNetworkRequest wire(request.url());
  QList<QByteArray> names;
  for (const auto& [name, value] : request.headers.fields()) {
    // A repeated field goes out once, its values joined as HTTP allows.
    const QByteArray existing = wire.rawHeader(name);
    wire.setRawHeader(name, existing.isEmpty() ? value : existing + ", " + value);
  }
  const bool follow = request.followRedirects.value_or(options.followRedirects);
  wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                    follow ? QNetworkRequest::NoLessSafeRedirectPolicy
                           : QNetworkRequest::ManualRedirectPolicy);
  wire.setMaximumRedirectsAllowed(options.maxRedirects);
  // The deadlines follow the HTTP/1 channel's progress signals.
  wire.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // No cookie jar and no cache: every exchange stands alone, as the callers expect.
  wire.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  wire.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  wire.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  wire.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // Qt's own transfer time-out would report as a cancel; the deadlines replace it.
  wire.setTransferTimeout(0);
  wire.setSslConfiguration(core.tls);
  return wire;
}

QNetworkReply* issue(QNetworkAccessManager& manager, const QNetworkRequest& wire,
                     const QByteArray& method, const QByteArray& body, bool hasBody) {
  if (!hasBody) {
    if (method == "GET") return manager.get(wire);
    if (method == "HEAD") return manager.head(wire);
    if (method == "DELETE") return manager.deleteResource(wire);
  }
  if (!hasBody) {
    // An empty POST or PUT still says so: some servers refuse one without a length. Qt's own
    // post() would warn about a missing content type here.
    QNetworkRequest empty = wire;
    if (method == "POST" || method == "PUT") empty.setRawHeader("Content-Length", "0");
    return manager.sendCustomRequest(empty, method);
  }
  if (method == "POST") return manager.post(wire, body);
  if (method == "PUT") return manager.put(wire, body);
  return manager.sendCustomRequest(wire, method, body);
}

bool isStatusError(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ProtocolInvalidOperationError:  // 400
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::ProtocolUnknownError:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<HttpClient::Core> core, HttpRequest request)
    : core_(std::move(core)),
      request_(std::move(request)),
      body_(encodeBody(request_.body)),
      deadlines_(core_->clock,
                 {request_.connectTimeout, request_.sendTimeout, request_.receiveTimeout},
                 !body_.isEmpty(), [this](HttpFailureKind kind) { onExpired(kind); }) {
  core_->live.push_back(this);
}

HttpExchange::~HttpExchange() {
  request_.cancelToken.removeListener(cancelListener_);
  std::erase(core_->live, this);
  if (reply_) {
    QObject::disconnect(reply_, nullptr, &context_, nullptr);
    if (!reply_->isFinished()) reply_->abort();
    reply_->deleteLater();
  }
}

void HttpExchange::start() {
  const QNetworkRequest wire = wireRequest(request_, *core_);
  reply_ = issue(core_->manager, wire, request_.method, body_, !body_.isEmpty());
  QNetworkReply* reply = reply_;
  if (request_.responseType == HttpResponseType::stream) reply->setReadBufferSize(1 << 20);

  QObject::connect(reply, &QNetworkReply::encrypted, &context_, [this]() { deadlines_.connected(); });
  QObject::connect(reply, &QNetworkReply::uploadProgress, &context_,
                   [this](qint64 sent, qint64) {
                     if (sent > 0) deadlines_.sendProgress();
                   });
  QObject::connect(reply, &QNetworkReply::requestSent, &context_,
                   [this]() { deadlines_.requestSent(); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &context_, [this]() {
    deadlines_.receiveProgress();
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    const int code = status.toInt();
    const bool followed = request_.followRedirects.value_or(core_->options.followRedirects);
    // A redirect Qt is about to follow is not the answer.
    if (code >= 300 && code < 400 && followed && reply_->hasRawHeader("Location")) return;
    head_ = true;
    notify();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &context_, [this]() {
    deadlines_.receiveProgress();
    head_ = true;
    notify();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, &context_,
                   [this](qint64, qint64) { deadlines_.receiveProgress(); });
  QObject::connect(reply, &QNetworkReply::sslErrors, &context_,
                   [this](const QList<QSslError>&) { sawSslErrors_ = true; });
  QObject::connect(reply, &QNetworkReply::finished, &context_, [this]() { onFinished(); });

  deadlines_.start();
  cancelListener_ =
      request_.cancelToken.onCancel([this]() { abortWith(HttpFailureKind::cancel); });
  // A reply that failed before any signal could be connected (Qt reports some errors at once).
  if (reply->isFinished()) onFinished();
}

Completer<>::Awaiter HttpExchange::change() {
  waiter_.emplace();
  return waiter_->future();
}

void HttpExchange::notify() {
  if (!waiter_) return;
  auto waiter = std::move(*waiter_);
  waiter_.reset();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [waiter]() mutable { waiter.complete(); },
      Qt::QueuedConnection);
}

QCoro::Task<> HttpExchange::untilHead() {
  while (!head_ && !finished_) co_await change();
}

QCoro::Task<> HttpExchange::untilFinished() {
  while (!finished_) co_await change();
}

QCoro::Task<> HttpExchange::untilData() {
  while (!finished_ && !readingStopped_ && (!reply_ || reply_->bytesAvailable() == 0)) {
    co_await change();
  }
}

void HttpExchange::abortWith(HttpFailureKind kind) {
  if (finished_) return;
  if (!abortReason_) abortReason_ = kind;
  if (reply_) {
    reply_->abort();  // emits finished at once
  }
  onFinished();
}

void HttpExchange::stopReading() {
  if (finished_) return;
  readingStopped_ = true;
  abortWith(HttpFailureKind::cancel);
}

void HttpExchange::onExpired(HttpFailureKind kind) {
  // A stream whose reader is slower than the network has data waiting: that is not the
  // network's silence.
  if (kind == HttpFailureKind::receiveTimeout && reply_ && reply_->bytesAvailable() > 0) {
    deadlines_.receiveProgress();
    return;
  }
  abortWith(kind);
}

void HttpExchange::onFinished() {
  if (finished_) return;
  phaseTimeoutKind_ = deadlines_.timeoutKind();
  deadlines_.finish();
  finished_ = true;
  head_ = true;
  notify();
}

std::optional<HttpFailureKind> HttpExchange::failureKind() const {
  if (abortReason_) return abortReason_;
  if (!reply_) return HttpFailureKind::unknown;
  const QNetworkReply::NetworkError error = reply_->error();
  if (error == QNetworkReply::NoError) return std::nullopt;
  const bool answered = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  if (answered && isStatusError(error)) return std::nullopt;
  switch (error) {
    case QNetworkReply::TimeoutError:
      return phaseTimeoutKind_;
    case QNetworkReply::SslHandshakeFailedError:
      return sawSslErrors_ ? HttpFailureKind::badCertificate : HttpFailureKind::connectionError;
    case QNetworkReply::OperationCanceledError:  // never ours without a recorded reason
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      return HttpFailureKind::unknown;
    default:
      break;
  }
  const int code = static_cast<int>(error);
  if (code >= 1 && code < 200) return HttpFailureKind::connectionError;
  return HttpFailureKind::unknown;
}

QString HttpExchange::failureDetail() const {
  if (abortReason_ || !reply_ || reply_->error() == QNetworkReply::NoError) return {};
  const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply_->error());
  return name ? QString::fromLatin1(name) : QString::number(reply_->error());
}

HttpResponse HttpExchange::head() const {
  HttpResponse response;
  response.request = request_;
  if (!reply_) return response;
  response.statusCode = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.reasonPhrase = reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
  for (const auto& [name, value] : reply_->rawHeaderPairs()) response.headers.add(name, value);
  return response;
}

QByteArray HttpExchange::readAvailable() {
  if (!reply_ || readingStopped_ || !reply_->isOpen()) return {};  // an aborted reply is closed
  return reply_->readAll();
}

}  // namespace detail

HttpBodyStream::HttpBodyStream(std::shared_ptr<detail::HttpExchange> exchange)
    : exchange_(std::move(exchange)) {}

HttpBodyStream::~HttpBodyStream() = default;

QCoro::Task<std::optional<QByteArray>> HttpBodyStream::next() {
  auto exchange = exchange_;  // the frame keeps the exchange, whatever happens to the stream
  for (;;) {
    if (exchange->readingStopped()) co_return std::nullopt;
    QByteArray chunk = exchange->readAvailable();
    if (!chunk.isEmpty()) co_return chunk;
    if (exchange->isFinished()) {
      if (auto kind = exchange->failureKind()) {
        throw HttpException(*kind, exchange->request(), exchange->head(),
                            exchange->failureDetail());
      }
      co_return std::nullopt;
    }
    co_await exchange->untilData();
  }
}

void HttpBodyStream::cancel() { exchange_->stopReading(); }

}  // namespace quillmarsh
