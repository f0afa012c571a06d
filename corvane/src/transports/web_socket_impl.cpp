/*
 * Runs a client WebSocket connection on Qt's QWebSocket and reports it through onOpen, onMessage
 * and onClose. A socket sits in handshake_ until opened() moves it to socket_, checks the
 * subprotocol and starts the pings. Outgoing text goes through a queue that the event loop empties
 * one message per turn. Errors, time-outs and a close by the peer all end in failed(), which tears
 * down through close() before it calls onClose. The Qt and timer callbacks hold a weak pointer,
 * and nearly all also hold a ticket of the generation, so a late one finds nothing to act on.
 */
#include "transports/web_socket_impl.h"

#include <corvane/errors.h>
#include <corvane/logger.h>

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <algorithm>

namespace corvane {

namespace {

// Compares character ranges directly, so the result does not depend on the locale and a byte above
// 127 is refused.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that would break the handshake request (or smuggle another header into it) is
// refused before anything is sent.
void checkHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    throw TypeError("invalid WebSocket handshake header name: " + name);
  }
  // The explicit length of 3 keeps the NUL in the searched set; without it the view would end
  // after "\r\n".
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw TypeError("invalid WebSocket handshake header value for " + name);
  }
}

// Passes the length along, so the view needs no terminating NUL.
QString qText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The log line of a connection attempt. Header values can carry credentials, so only their
// names reach the log.
std::string connectLine(const std::string& url, const std::vector<std::string>& protocols,
                        const WebSocketSettings& settings) {
  std::string headerNames = "{";
  for (const auto& [name, value] : settings.extraHeaders) {
    // A size above 1 means a name already follows the opening brace. Headers A and B give "{A,
    // B}", no headers give "{}".
    headerNames += (headerNames.size() > 1 ? ", " : "") + name;
  }
  headerNames += "}";
  std::string protocolList = "[";
  for (const auto& protocol : protocols) {
    protocolList += (protocolList.size() > 1 ? ", " : "") + protocol;
  }
  protocolList += "]";
  return "connect " + url + ", " + headerNames + ", " + protocolList;
}

}  // namespace

SIPUAWebSocketImpl::SIPUAWebSocketImpl(std::string url) : url_(std::move(url)) {}

SIPUAWebSocketImpl::~SIPUAWebSocketImpl() {
  onOpen = nullptr;
  onMessage = nullptr;
  onClose = nullptr;
  close();
}

void SIPUAWebSocketImpl::connect(const std::vector<std::string>& protocols,
                                 const WebSocketSettings& settings) {
  // Raised before the ticket is taken, so tickets of earlier attempts are void and this attempt's
  // ticket matches the current generation.
  ++generation_;
  const Lifetime::Ticket attempt = lifetime_.ticket(generation_);
  closed_ = false;
  connecting_ = true;
  logger().info(connectLine(url_, protocols, settings));

  QNetworkRequest request(QUrl(qText(url_)));
  for (const auto& [name, value] : settings.extraHeaders) {
    checkHeader(name, value);
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QWebSocketHandshakeOptions options;
  QStringList subprotocols;
  for (const auto& protocol : protocols) subprotocols << qText(protocol);
  options.setSubprotocols(subprotocols);

  auto* socket = new QWebSocket();
  if (settings.tlsConfiguration) {
    QSslConfiguration tls = settings.tlsConfiguration();
    // Set after the caller's configuration has been fetched, so peer verification is on whatever
    // mode that configuration carried.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(tls);
  }
  // The error and disconnected handlers read a non-empty list as a TLS failure, so texts left from
  // an earlier attempt must go before this one starts.
  sslErrors_.clear();
  socket->setMaxAllowedIncomingMessageSize(SIPUAWebSocket::kMaxIncomingMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(SIPUAWebSocket::kMaxIncomingMessageBytes);
  // Must be set before open(): a failure reported from inside open() reaches close(), which finds
  // the socket to discard through this pointer.
  handshake_ = socket;
  pingInterval_ = settings.pingInterval;
  watchHandshake(socket, attempt);
  watchMessages(socket, attempt);
  startHandshakeTimer(attempt);

  // An invalid URL is reported from inside open(): the handlers are already in place.
  socket->open(request, options);
}

void SIPUAWebSocketImpl::watchHandshake(QWebSocket* socket, const Lifetime::Ticket& attempt) {
  const std::weak_ptr<SIPUAWebSocketImpl> weak = weak_from_this();
  QObject::connect(socket, &QWebSocket::connected, socket, [weak, attempt] {
    if (auto self = weak.lock()) self->opened(attempt);
  });
  QObject::connect(socket, &QWebSocket::sslErrors, socket,
                   [weak, attempt](const QList<QSslError>& errors) {
                     auto self = weak.lock();
                     if (!self || !attempt) return;
                     // Only collects the texts. Nothing here tells Qt to ignore the errors, so the
                     // handshake fails and the error or disconnected handler reports them.
                     for (const auto& error : errors) self->sslErrors_ << error.errorString();
                   });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                   [weak, attempt, socket](QAbstractSocket::SocketError) {
                     auto self = weak.lock();
                     if (!self || !attempt) return;
                     // Read before failed(), which aborts the socket and could change its error
                     // text.
                     QString reason = socket->errorString();
                     if (!self->sslErrors_.isEmpty()) {
                       // The handshake failed on the certificate's verification.
                       reason += QStringLiteral(": ") + self->sslErrors_.join(QStringLiteral("; "));
                       self->failed(SIPUAWebSocket::kTlsHandshakeFailure, reason.toStdString());
                       return;
                     }
                     self->failed(500, reason.toStdString());
                   });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [weak, attempt, socket] {
    auto self = weak.lock();
    if (!self || !attempt) return;
    // Covers a socket that disconnects after certificate errors before the error handler has
    // reported them. If that handler ran first, its close() has already voided this ticket and cut
    // this connection.
    if (!self->sslErrors_.isEmpty()) {
      self->failed(
          SIPUAWebSocket::kTlsHandshakeFailure,
          (QStringLiteral("TLS handshake failed: ") + self->sslErrors_.join(QStringLiteral("; ")))
              .toStdString());
      return;
    }
    const QString reason = socket->closeReason();
    int code = static_cast<int>(socket->closeCode());
    // A code no peer may send stands for a protocol error: only this side names a TLS failure.
    if (code == SIPUAWebSocket::kTlsHandshakeFailure) code = 1002;
    // An empty close reason is passed on as no reason at all, so onClose need not tell the two
    // apart.
    self->failed(
        code, reason.isEmpty() ? std::nullopt : std::optional<std::string>(reason.toStdString()));
  });
}

void SIPUAWebSocketImpl::watchMessages(QWebSocket* socket, const Lifetime::Ticket& attempt) {
  const std::weak_ptr<SIPUAWebSocketImpl> weak = weak_from_this();
  QObject::connect(
      socket, &QWebSocket::textMessageReceived, socket, [weak, attempt](const QString& text) {
        auto self = weak.lock();
        if (!self || self->closed_ || !attempt) return;
        // Text goes up as UTF-8 bytes in a string, while binary frames go up as a byte vector, so
        // the receiver can tell the two kinds apart.
        invokeCallback(self->onMessage, SIPUASocketInterface::Data(text.toUtf8().toStdString()));
      });
  QObject::connect(
      socket, &QWebSocket::binaryMessageReceived, socket, [weak, attempt](const QByteArray& bytes) {
        auto self = weak.lock();
        if (!self || self->closed_ || !attempt) return;
        invokeCallback(self->onMessage, SIPUASocketInterface::Data(
                                            std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
      });
  QObject::connect(socket, &QWebSocket::pong, socket, [weak, attempt](quint64, const QByteArray&) {
    auto self = weak.lock();
    // Any pong of this attempt counts as an answer; its payload is not compared with the ping's.
    if (self && attempt) self->awaitingPong_ = false;
  });
}

void SIPUAWebSocketImpl::startHandshakeTimer(const Lifetime::Ticket& attempt) {
  const std::weak_ptr<SIPUAWebSocketImpl> weak = weak_from_this();
  handshakeTimer_ = timers::setTimeout(
      [weak, attempt] {
        auto self = weak.lock();
        if (!self || !attempt) return;
        // The timer has fired, so its handle is dropped first; the close() inside failed() then
        // has no spent timer to clear.
        self->handshakeTimer_ = {};
        if (self->connecting_) {
          self->failed(500, "WebSocket opening handshake timed out after " +
                                std::to_string(SIPUAWebSocket::kHandshakeTimeout.count()) + " ms");
        }
      },
      SIPUAWebSocket::kHandshakeTimeout);
}

void SIPUAWebSocketImpl::opened(const Lifetime::Ticket& attempt) {
  if (closed_ || !attempt) {
    // An abandoned attempt's socket: never used.
    if (handshake_) discard(handshake_);
    handshake_ = nullptr;
    return;
  }
  // The socket moves to socket_ before the subprotocol check, because a refusal runs failed() and
  // close(), which must find it there to discard it.
  socket_ = handshake_;
  handshake_ = nullptr;
  connecting_ = false;
  timers::clearTimeout(handshakeTimer_);
  handshakeTimer_ = {};
  // RFC 7118: the server must choose "sip"; a server that ignores the offer speaks something
  // else on this socket.
  if (socket_->subprotocol() != QStringLiteral("sip")) {
    failed(500, "The WebSocket server did not accept the subprotocol sip (it chose \"" +
                    socket_->subprotocol().toStdString() + "\")");
    return;
  }
  // No interval, or one of zero or less, means that no pings are sent.
  if (pingInterval_ && pingInterval_->count() > 0) {
    const std::weak_ptr<SIPUAWebSocketImpl> weak = weak_from_this();
    pingTimer_ = timers::setInterval(
        [weak, attempt] {
          if (auto self = weak.lock()) self->ping(attempt);
        },
        *pingInterval_);
  }
  // Comes last, once the socket, flags and timers are in place, because the handler may send or
  // close at once.
  invokeCallback(onOpen);
}

void SIPUAWebSocketImpl::ping(const Lifetime::Ticket& attempt) {
  if (closed_ || !attempt || !socket_) return;
  // The previous ping is still unanswered after a whole interval. With an interval of 30 s, a ping
  // sent at 30 s without a pong ends the connection at 60 s.
  if (awaitingPong_) {
    failed(1001, "No pong within the ping interval");
    return;
  }
  awaitingPong_ = true;
  socket_->ping();
}

void SIPUAWebSocketImpl::send(std::string data) {
  // The ticket binds the message to the current generation, so text queued for one connection is
  // not sent on the next.
  sendQueue_.emplace_back(lifetime_.ticket(generation_), std::move(data));
  scheduleDrain();
}

void SIPUAWebSocketImpl::scheduleDrain() {
  // One queued step is enough for any number of sends, since drainSends() schedules the next step
  // itself while messages remain.
  if (drainScheduled_) return;
  drainScheduled_ = true;
  const std::weak_ptr<SIPUAWebSocketImpl> weak = weak_from_this();
  // Queued even on the same thread, so send() returns before anything is written or any failure is
  // reported.
  QMetaObject::invokeMethod(
      &context_,
      [weak] {
        if (auto self = weak.lock()) self->drainSends();
      },
      Qt::QueuedConnection);
}

// One message per turn of the event loop, in the order of the send() calls; a message of an
// earlier generation is dropped.
void SIPUAWebSocketImpl::drainSends() {
  // Cleared before the work, so that a send() made from a callback below, or the last line here,
  // can schedule the next step.
  drainScheduled_ = false;
  if (sendQueue_.empty()) return;
  // The entry is moved out of the queue first: failed() clears the queue, which would destroy an
  // entry still being used.
  auto [attempt, data] = std::move(sendQueue_.front());
  sendQueue_.pop_front();
  if (!closed_ && attempt) {
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
      failed(500, "The WebSocket is not open");
      return;
    }
    socket_->sendTextMessage(qText(data));
    logger().debug("send: \n\n" + data);
  }
  if (!sendQueue_.empty()) scheduleDrain();
}

void SIPUAWebSocketImpl::failed(std::optional<int> code, std::optional<std::string> reason) {
  // Together with close() setting closed_, this lets onClose run at most once for each connect(),
  // even when an error and a disconnect both arrive.
  if (closed_) return;
  // Closing before the callback leaves this object in its closed state, so the onClose handler may
  // call connect() again without having the new attempt torn down.
  close();
  invokeCallback(onClose, code, std::move(reason));
}

// Ends the connection without calling onClose, which only failed() does. It can be called
// repeatedly, as the pointers are null after the first time.
void SIPUAWebSocketImpl::close() {
  closed_ = true;
  connecting_ = false;
  ++generation_;
  stopTimers();
  sendQueue_.clear();
  if (handshake_) discard(handshake_);
  handshake_ = nullptr;
  if (socket_) discard(socket_);
  socket_ = nullptr;
}

void SIPUAWebSocketImpl::stopTimers() {
  timers::clearTimeout(handshakeTimer_);
  handshakeTimer_ = {};
  timers::clearTimeout(pingTimer_);
  pingTimer_ = {};
  // Otherwise the first ping of the next connection would be taken for an unanswered one.
  awaitingPong_ = false;
}

// Silences the socket, closes it and frees it once it has closed (or a second later). It may be
// in the middle of one of its own signals, so it is never deleted here.
void SIPUAWebSocketImpl::discard(QWebSocket* socket) {
  // Comes before close() and abort(), whose signals would otherwise run the handlers of a
  // connection already given up.
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  if (socket->state() == QAbstractSocket::ConnectedState) {
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context, so if it is freed within the second the lambda does not
    // run on a dead pointer.
    QTimer::singleShot(1000, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->close();
  } else {
    // Without an open connection there is no closing handshake to wait for, so the socket is
    // aborted at once; deleteLater() still defers the deletion to the event loop.
    socket->abort();
    socket->deleteLater();
  }
}

}  // namespace corvane
