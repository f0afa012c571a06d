#include "http_exchange.h"

#include <algorithm>
#include <array>
#include <utility>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QSslSocket>

#if defined(Q_OS_LINUX)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "quillmarsh/http/trust_anchors.h"

namespace quillmarsh {

HttpClient::Core::Core(HttpClientOptions options_, Clock& clock_)
    : options(std::move(options_)), clock(clock_), tls(QSslConfiguration::defaultConfiguration()) {
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!options.extraCaCertificates.isEmpty()) {
    // Adding certificates turns off Qt's loading of the system's roots on demand: name them.
    tls.setCaCertificates(systemTrustAnchorsWith(options.extraCaCertificates));
  }
  // Only HTTP/1.1 is offered: the layer parses every answer itself.
  tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
}

namespace {
// Kept-alive connections per origin, and how long one waits for its next request.
constexpr std::size_t kIdlePerOrigin = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(30);

// Drops a connection. This may run inside one of the socket's own signals, so the socket is
// deleted later.
void discard(std::unique_ptr<QTcpSocket> socket) {
  if (!socket) return;
  socket->disconnect();
  socket->abort();
  socket.release()->deleteLater();
}
}  // namespace

struct HttpClient::Core::IdleConnection {
  explicit IdleConnection(Clock& clock) : expiry(clock) {}
  QString origin;
  std::unique_ptr<QTcpSocket> socket;
  std::unique_ptr<QObject> watch;  // the context of the socket's connections while idle
  Timer expiry;
};

HttpClient::Core::~Core() {
  while (!idle_.empty()) dropIdle(idle_.front().get());
}

std::unique_ptr<QTcpSocket> HttpClient::Core::takeIdle(const QString& origin) {
  for (;;) {
    auto found = std::find_if(idle_.begin(), idle_.end(),
                              [&](const auto& entry) { return entry->origin == origin; });
    if (found == idle_.end()) return nullptr;
    IdleConnection* entry = found->get();
    if (entry->socket->state() != QAbstractSocket::ConnectedState ||
        entry->socket->bytesAvailable() > 0) {
      dropIdle(entry);
      continue;
    }
    QObject::disconnect(entry->socket.get(), nullptr, entry->watch.get(), nullptr);
    entry->watch.release()->deleteLater();
    auto socket = std::move(entry->socket);
    idle_.erase(found);
    return socket;
  }
}

void HttpClient::Core::keepIdle(const QString& origin, std::unique_ptr<QTcpSocket> socket) {
  if (closed) return discard(std::move(socket));
  const auto sameOrigin = [&](const auto& entry) { return entry->origin == origin; };
  if (static_cast<std::size_t>(std::count_if(idle_.begin(), idle_.end(), sameOrigin)) >=
      kIdlePerOrigin) {
    dropIdle(std::find_if(idle_.begin(), idle_.end(), sameOrigin)->get());
  }
  auto entry = std::make_unique<IdleConnection>(clock);
  IdleConnection* raw = entry.get();
  entry->origin = origin;
  entry->socket = std::move(socket);
  entry->watch = std::make_unique<QObject>();
  // Anything from the server while idle (data, a close, an error) ends the connection.
  auto drop = [this, raw]() { dropIdle(raw); };
  QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, raw->watch.get(), drop);
  QObject::connect(raw->socket.get(), &QTcpSocket::disconnected, raw->watch.get(), drop);
  QObject::connect(raw->socket.get(), &QTcpSocket::errorOccurred, raw->watch.get(), drop);
  raw->expiry.startSingleShot(kIdleLifetime, drop);
  idle_.push_back(std::move(entry));
}

void HttpClient::Core::dropIdle(IdleConnection* connection) {
  auto found = std::find_if(idle_.begin(), idle_.end(),
                            [&](const auto& entry) { return entry.get() == connection; });
  if (found == idle_.end()) return;
  // This may run inside one of the socket's signals or the timer's callback: both go later.
  connection->watch.release()->deleteLater();
  discard(std::move(connection->socket));
  idle_.erase(found);
}

void HttpClient::Core::close() {
  closed = true;
  while (!idle_.empty()) dropIdle(idle_.front().get());
  // Aborting only records the reason and queues the waiters; no exchange ends inside this loop.
  const auto exchanges = live;
  for (auto* exchange : exchanges) exchange->abortWith(HttpFailureKind::cancel);
}

namespace detail {

namespace {

// How much of the body is written ahead of the socket, and read from it at a time.
constexpr qint64 kWriteAhead = 256 * 1024;
constexpr qint64 kSlice = 64 * 1024;
// A stream holds at most this much that its reader has not taken before the socket waits.
constexpr qsizetype kStreamBuffer = 1 << 20;
// What a refused answer keeps of its body: plenty for an error sentence.
constexpr qint64 kRefusedBodyLimit = 64 * 1024;
// On a redirect to another origin (when the caller allows one) only these fields go along.
constexpr std::array kFieldsForAnotherOrigin{"Accept", "Accept-Language", "User-Agent"};

QByteArray encodeBody(const HttpBody& body) {
  if (const auto* json = std::get_if<Json>(&body))
    return QByteArray::fromStdString(dumpJson(*json));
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

QString socketErrorName(QAbstractSocket::SocketError error) {
  const char* name = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
  return name ? QString::fromLatin1(name) : QString::number(error);
}

QString originOf(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme + QStringLiteral("://") + url.host().toLower() + QLatin1Char(':') +
         QString::number(url.port(scheme == QLatin1String("https") ? 443 : 80));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpExchange::HttpExchange(std::shared_ptr<HttpClient::Core> core, HttpRequest request)
    : core_(std::move(core)),
      request_(std::move(request)),
      url_(request_.url()),
      method_(request_.method),
      headers_(request_.headers),
      body_(encodeBody(request_.body)),
      overall_(core_->clock),
      pace_(core_->clock) {
  core_->live.push_back(this);
}

HttpExchange::~HttpExchange() {
  request_.cancelToken.removeListener(cancelListener_);
  std::erase(core_->live, this);
  dropSocket();
}

void HttpExchange::start() {
  cancelListener_ = request_.cancelToken.onCancel([this]() { abortWith(HttpFailureKind::cancel); });
  const std::optional<Micros> overall =
      request_.overallTimeout
          ? request_.overallTimeout
          : exchangeDeadline(request_.connectTimeout, request_.sendTimeout,
                             request_.receiveTimeout,
                             request_.maxResponseBytes.value_or(core_->options.maxResponseBytes),
                             body_.size());
  if (overall && *overall > Micros(0)) {
    overall_.startSingleShot(*overall, [this]() {
      abortWith(HttpFailureKind::receiveTimeout, QStringLiteral("overall time-out"));
    });
  }
  if (!finished_) connectHop();
}

void HttpExchange::connectHop(bool fresh) {
  deadlines_.emplace(core_->clock,
                     TransferDeadlines::Limits{request_.connectTimeout, request_.sendTimeout,
                                               request_.receiveTimeout},
                     !body_.isEmpty(), [this](HttpFailureKind kind) {
                       // A stream whose reader is slower than the network has data waiting:
                       // that is not the network's silence.
                       // (json and bytes keep their body till the end: only bytes arriving
                       // count for them.)
                       if (kind == HttpFailureKind::receiveTimeout &&
                           request_.responseType == HttpResponseType::stream &&
                           parser_.bodyBuffered() > 0) {
                         deadlines_->receiveProgress();
                         return;
                       }
                       abortWith(kind);
                     });
  parser_.reset(method_);
  bodyWritten_ = 0;
  remoteClosed_ = false;
  closeNotified_ = false;
  reused_ = false;
  if (!fresh && keepsAlive()) {
    if (auto kept = core_->takeIdle(originOf(url_))) {
      reused_ = true;
      socket_ = std::move(kept);
      wire(socket_.get());
      deadlines_->start();
      onConnected();
      return;
    }
  }
  const bool tls = url_.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
  const quint16 port = static_cast<quint16>(url_.port(tls ? 443 : 80));
  if (tls) {
    auto secure = std::make_unique<QSslSocket>();
    if (core_->options.extraCaCertificatesSource) {
      QSslConfiguration attempt = core_->tls;
      attempt.setCaCertificates(systemTrustAnchorsWith(core_->options.extraCaCertificatesSource()));
      secure->setSslConfiguration(attempt);
    } else {
      secure->setSslConfiguration(core_->tls);
    }
    socket_ = std::move(secure);
  } else {
    socket_ = std::make_unique<QTcpSocket>();
  }
  wire(socket_.get());
  deadlines_->start();
  if (auto* secure = qobject_cast<QSslSocket*>(socket_.get())) {
    secure->connectToHostEncrypted(url_.host(), port);
  } else {
    socket_->connectToHost(url_.host(), port);
  }
}

void HttpExchange::wire(QTcpSocket* socket) {
  if (auto* secure = qobject_cast<QSslSocket*>(socket)) {
    QObject::connect(secure, &QSslSocket::encrypted, &context_, [this]() { onConnected(); });
    QObject::connect(secure, &QSslSocket::sslErrors, &context_,
                     [this](const QList<QSslError>&) { sawSslErrors_ = true; });
    // Qt reports a close without close_notify (OpenSSL 3's unexpected end of file) as a plain
    // close; only the alert tells the two apart.
    QObject::connect(secure, &QSslSocket::alertReceived, &context_,
                     [this](QSsl::AlertLevel, QSsl::AlertType type, const QString&) {
                       if (type == QSsl::AlertType::CloseNotify) closeNotified_ = true;
                     });
  } else {
    QObject::connect(socket, &QTcpSocket::connected, &context_, [this]() { onConnected(); });
  }
  // A stream's reader sets the pace: the socket stops taking bytes when its buffer is full.
  socket->setReadBufferSize(request_.responseType == HttpResponseType::stream ? kStreamBuffer : 0);
  QObject::connect(socket, &QTcpSocket::readyRead, &context_, [this]() { onReadyRead(); });
  QObject::connect(socket, &QTcpSocket::bytesWritten, &context_, [this](qint64) {
    deadlines_->sendProgress();
    writeMore();
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, &context_,
                   [this](QAbstractSocket::SocketError error) { onSocketError(error); });
  QObject::connect(socket, &QTcpSocket::disconnected, &context_,
                   [this]() { onSocketError(QAbstractSocket::RemoteHostClosedError); });
}

bool HttpExchange::keepsAlive() const {
  return method_ == "GET" || method_ == "HEAD" || method_ == "PUT" || method_ == "DELETE";
}

void HttpExchange::onConnected() {
  if (finished_) return;
  watchForReset();
  deadlines_->connected();
  socket_->write(requestHead(method_, url_, headers_, body_.size(), keepsAlive()));
  writeMore();
}

void HttpExchange::writeMore() {
  if (finished_ || !socket_) return;
  while (bodyWritten_ < body_.size() && socket_->bytesToWrite() < kWriteAhead) {
    const qint64 piece = std::min<qint64>(kSlice, body_.size() - bodyWritten_);
    socket_->write(body_.constData() + bodyWritten_, piece);
    bodyWritten_ += piece;
  }
  // The request is out once the kernel took its last byte, not when Qt buffered it.
  if (bodyWritten_ == body_.size() && socket_->bytesToWrite() == 0) deadlines_->requestSent();
}

void HttpExchange::onReadyRead() {
  if (finished_) return;
  deadlines_->receiveProgress();
  pump();
}

void HttpExchange::pump() {
  while (!finished_ && socket_) {
    // A stream waits for its reader; everything else is taken as it comes (and counted).
    if (head_ && request_.responseType == HttpResponseType::stream &&
        parser_.bodyBuffered() >= kStreamBuffer) {
      break;
    }
    const QByteArray bytes = socket_->read(kSlice);
    if (bytes.isEmpty()) break;
    if (head_) paceBytes_ += bytes.size();
    parser_.append(bytes.constData(), bytes.size());
    for (bool more = true; more && !finished_;) {
      switch (parser_.parse()) {
        case ResponseParser::Event::needMore:
          more = false;
          break;
        case ResponseParser::Event::head:
          onHead();
          if (!finished_ && !head_) return;  // a redirect: the next hop has its own socket
          break;
        case ResponseParser::Event::done:
          complete();
          return;
        case ResponseParser::Event::failed:
          abortWith(parser_.failureKind(), parser_.failureDetail());
          return;
      }
    }
  }
  if (finished_) return;
  if (head_ && parser_.bodyBuffered() > 0) notify();
  if (remoteClosed_ && socket_ && socket_->bytesAvailable() == 0) {
    if (parser_.awaitsClose() && qobject_cast<QSslSocket*>(socket_.get()) && !closeNotified_) {
      // Anyone on the path can end the TCP connection; only close_notify proves the body whole.
      abortWith(HttpFailureKind::connectionError,
                QStringLiteral("TLS connection closed without close_notify"));
    } else if (parser_.awaitsClose() && peerReset()) {
      // Only a FIN ends a body delimited by the close; a reset is a crash or a middlebox cutting it.
      abortWith(HttpFailureKind::connectionError, QStringLiteral("connection reset"));
    } else if (parser_.closed() == ResponseParser::Event::done) {
      complete();
    } else {
      abortWith(parser_.failureKind(), parser_.failureDetail());
    }
  }
}

void HttpExchange::onHead() {
  deadlines_->headArrived();
  const int status = parser_.status();
  const bool follow = request_.followRedirects.value_or(core_->options.followRedirects);
  if (follow && isRedirect(status) && parser_.headers().contains("Location")) {
    followRedirect();
    return;
  }
  const bool accepted =
      request_.validateStatus ? request_.validateStatus(status) : isSuccessStatus(status);
  ResponseParser::BodyLimit limit;
  if (!accepted) {
    limit = {kRefusedBodyLimit, true};
  } else if (request_.responseType != HttpResponseType::stream) {
    limit = {request_.maxResponseBytes.value_or(core_->options.maxResponseBytes), false};
  }
  parser_.setBodyLimit(limit);
  head_ = true;
  if (const auto pace = request_.lowSpeedLimit;
      pace && pace->bytesPerSecond > 0 && pace->window > Micros(0)) {
    // What came with the head counts for the first window.
    paceBytes_ = parser_.bodyBuffered();
    pace_.startPeriodic(pace->window, [this]() { checkPace(); });
  }
  notify();
}

void HttpExchange::checkPace() {
  if (finished_) return;
  const HttpLowSpeedLimit pace = *request_.lowSpeedLimit;
  const qint64 taken = std::exchange(paceBytes_, 0);
  // A stream whose reader has not taken what came waits for the reader, not the network.
  if (request_.responseType == HttpResponseType::stream && parser_.bodyBuffered() > 0) return;
  const auto windowMicros = std::chrono::duration_cast<std::chrono::microseconds>(pace.window);
  const qint64 wanted = pace.bytesPerSecond * windowMicros.count() / 1'000'000;
  if (taken < wanted) {
    abortWith(HttpFailureKind::receiveTimeout, QStringLiteral("answer slower than its limit"));
  }
}

void HttpExchange::watchForReset() {
  stopWatchingForReset();
#if defined(Q_OS_LINUX)
  if (socket_ && socket_->socketDescriptor() >= 0) {
    resetWatch_ = ::fcntl(static_cast<int>(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
  }
#endif
}

void HttpExchange::stopWatchingForReset() {
#if defined(Q_OS_LINUX)
  if (resetWatch_ >= 0) ::close(resetWatch_);
#endif
  resetWatch_ = -1;
}

bool HttpExchange::peerReset() const {
#if defined(Q_OS_LINUX)
  if (resetWatch_ < 0) return false;
  // After a FIN the connection waits in CLOSE_WAIT for our close; a reset leaves it CLOSED.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(resetWatch_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
#else
  return false;
#endif
}

void HttpExchange::followRedirect() {
  const int status = parser_.status();
  const QUrl target = url_.resolved(
      QUrl(QString::fromLatin1(parser_.headers().value("Location").value_or(QByteArray())),
           QUrl::StrictMode));
  const QString scheme = target.scheme().toLower();
  auto refuse = [&](const char* why) {
    // The redirect is the answer: its status and target reach the caller, nothing goes there.
    head_ = true;
    abortWith(HttpFailureKind::badResponse, QString::fromLatin1(why));
  };
  if (!target.isValid() || target.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    return refuse("redirect to an invalid target");
  }
  if (url_.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http")) {
    return refuse("redirect from https to http");
  }
  if (redirects_ >= core_->options.maxRedirects) {
    return abortWith(HttpFailureKind::unknown, QStringLiteral("too many redirects"));
  }
  const bool otherOrigin = !sameOrigin(url_, target);
  const bool allowed =
      request_.followRedirectsToOtherOrigins.value_or(core_->options.followRedirectsToOtherOrigins);
  if (otherOrigin && !allowed) return refuse("redirect to another origin");
  // 303, and 301/302 after a POST, go on as a GET without the body (what browsers do).
  const bool toGet =
      status == 303 ? method_ != "HEAD" : (status == 301 || status == 302) && method_ == "POST";
  if (otherOrigin && !toGet && !body_.isEmpty()) {
    return refuse("redirect would carry the body to another origin");
  }
  if (toGet) {
    method_ = "GET";
    body_.clear();
    headers_.remove("Content-Type");
  }
  if (otherOrigin) {
    HttpHeaders kept;
    for (const char* name : kFieldsForAnotherOrigin) {
      if (auto value = headers_.value(name)) kept.add(name, *value);
    }
    headers_ = std::move(kept);
  }
  ++redirects_;
  url_ = target;
  deadlines_->finish();
  dropSocket();
  connectHop();
}

void HttpExchange::onSocketError(QAbstractSocket::SocketError error) {
  if (finished_) return;
  if (reused_ && !parser_.receivedAny() && socket_ && socket_->bytesAvailable() == 0) {
    // The server closed a kept-alive connection as the request went out: the request (an
    // idempotent one) goes once more, on a fresh connection.
    deadlines_->finish();
    dropSocket();
    connectHop(true);
    return;
  }
  if (error == QAbstractSocket::RemoteHostClosedError) {
    // What is still buffered is read first; the parser decides whether the close cut the answer.
    remoteClosed_ = true;
    pump();
    return;
  }
  if (error == QAbstractSocket::SslHandshakeFailedError) {
    abortWith(sawSslErrors_ ? HttpFailureKind::badCertificate : HttpFailureKind::connectionError,
              socketErrorName(error));
    return;
  }
  abortWith(HttpFailureKind::connectionError, socketErrorName(error));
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
  while (!finished_ && !readingStopped_ && parser_.bodyBuffered() == 0) co_await change();
}

void HttpExchange::complete() {
  if (finished_) return;
  if (deadlines_) deadlines_->finish();
  overall_.stop();
  pace_.stop();
  finished_ = true;
  head_ = true;
  const bool reusable = !failure_ && socket_ && keepsAlive() && parser_.leavesConnectionOpen() &&
                        !remoteClosed_ && socket_->state() == QAbstractSocket::ConnectedState &&
                        socket_->bytesAvailable() == 0 && socket_->bytesToWrite() == 0 &&
                        bodyWritten_ == body_.size();
  stopWatchingForReset();
  if (reusable) {
    QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
    core_->keepIdle(originOf(url_), std::move(socket_));
  } else {
    dropSocket();
  }
  notify();
}

void HttpExchange::abortWith(HttpFailureKind kind, QString detail) {
  if (finished_) return;
  if (!failure_) {
    failure_ = kind;
    detail_ = std::move(detail);
  }
  complete();
}

void HttpExchange::stopReading() {
  if (finished_) return;
  readingStopped_ = true;
  abortWith(HttpFailureKind::cancel);
}

void HttpExchange::dropSocket() {
  stopWatchingForReset();
  if (!socket_) return;
  QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
  socket_->abort();
  // The socket may be inside one of its own signals.
  socket_.release()->deleteLater();
}

HttpResponse HttpExchange::head() const {
  HttpResponse response;
  response.request = request_;
  if (!parser_.hasHead()) return response;
  response.statusCode = parser_.status();
  response.reasonPhrase = parser_.reason();
  response.headers = parser_.headers();
  return response;
}

QByteArray HttpExchange::readAvailable() {
  if (readingStopped_) return {};
  QByteArray bytes = parser_.takeBody();
  pump();  // the reader made room
  return bytes;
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

void HttpBodyStream::cancel() {
  exchange_->stopReading();
}

}  // namespace quillmarsh
