/*
 * Runs a single TCP connection attempt on a QTcpSocket and turns its byte stream into whole SIP
 * messages. Received bytes go through framer_, which keeps an incomplete message until more
 * arrive, and each complete one goes to onMessage. Socket errors, a remote close, the connect
 * time-out and framing errors all meet in failed(), which closes first and then calls onClose.
 * closed_ is never cleared, so a new attempt needs a new object, and that object must be owned by
 * a shared_ptr before connect() is called.
 */
#include "transports/tcp_socket_impl.h"

#include <corvane/logger.h>
#include <corvane/transports/tcp_socket.h>

#include <QTcpSocket>

namespace corvane {

SIPUATcpSocketImpl::SIPUATcpSocketImpl(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

SIPUATcpSocketImpl::~SIPUATcpSocketImpl() {
  onOpen = nullptr;
  onMessage = nullptr;
  onClose = nullptr;
  close();
}

bool SIPUATcpSocketImpl::isOpen() const {
  return open_ && !closed_ && socket_;
}

void SIPUATcpSocketImpl::connect() {
  logger().info("connect " + host_ + ":" + std::to_string(port_));
  auto* socket = new QTcpSocket();
  socket_ = socket;
  // The lambdas hold only a weak reference, so a pending socket event or timer does not keep this
  // object alive. Each one locks it for the length of the call, which lets a callback drop the
  // owner's reference safely.
  const std::weak_ptr<SIPUATcpSocketImpl> weak = weak_from_this();
  QObject::connect(socket, &QTcpSocket::connected, socket, [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    timers::clearTimeout(self->connectTimer_);
    self->connectTimer_ = {};
    self->open_ = true;
    invokeCallback(self->onOpen);
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak] {
    if (auto self = weak.lock()) self->readAvailable();
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket,
                   [weak, socket](QAbstractSocket::SocketError error) {
                     auto self = weak.lock();
                     if (!self) return;
                     // The peer's close is a close without a code, like any WebSocket close
                     // that carries none.
                     if (error == QAbstractSocket::RemoteHostClosedError && self->open_) {
                       self->failed(std::nullopt, socket->errorString().toStdString());
                     } else {
                       self->failed(500, socket->errorString().toStdString());
                     }
                   });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak] {
    if (auto self = weak.lock())
      self->failed(std::nullopt, "The remote host closed the connection");
  });
  // Bounds the wait for the connection. The connected handler clears this timer, and so does
  // close().
  connectTimer_ = timers::setTimeout(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->connectTimer_ = {};
        if (!self->open_) {
          self->failed(500, "TCP connection to " + self->host_ + ":" + std::to_string(self->port_) +
                                " timed out after " +
                                std::to_string(SIPUATcpSocket::kConnectTimeout.count()) + " ms");
        }
      },
      SIPUATcpSocket::kConnectTimeout);
  socket->connectToHost(QString::fromStdString(host_), port_);
}

void SIPUATcpSocketImpl::readAvailable() {
  if (closed_ || !socket_) return;
  // A message's handler may close this connection or drop its owner: stay alive until done.
  const auto self = shared_from_this();
  const QByteArray bytes = socket_->readAll();
  // One read may yield no message, one or several, depending on how the stream was cut into
  // segments.
  const auto messages =
      framer_.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  for (const auto& message : messages) {
    // A handler may have closed the connection; the messages left from this read are then dropped.
    if (closed_) return;
    invokeCallback(onMessage, message);
  }
  // Checked after the loop, so messages completed ahead of the malformed part are still delivered.
  // If a handler has already closed the connection, failed() does nothing.
  if (framer_.error()) failed(500, "SIP stream cannot be framed: " + *framer_.error());
}

bool SIPUATcpSocketImpl::send(const std::string& data) {
  if (!isOpen()) return false;
  socket_->write(data.data(), static_cast<qint64>(data.size()));
  logger().debug("send: \n\n" + data);
  return true;
}

// The first cause wins: a socket error followed by a disconnected signal gives one onClose, with
// the error's code and reason. Closing before the callback lets the handler see a finished
// connection.
void SIPUATcpSocketImpl::failed(std::optional<int> code, std::optional<std::string> reason) {
  if (closed_) return;
  close();
  invokeCallback(onClose, code, std::move(reason));
}

void SIPUATcpSocketImpl::close() {
  closed_ = true;
  open_ = false;
  timers::clearTimeout(connectTimer_);
  connectTimer_ = {};
  if (QTcpSocket* socket = socket_) {
    // Cleared first, so a repeated close() finds no socket and does not touch it again.
    socket_ = nullptr;
    // With the signals detached, the shutdown below cannot call back into the lambdas. Deletion is
    // deferred because close() may be running inside one of this socket's own signals.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    // Written bytes still leave before the FIN; the object goes once the loop turns.
    socket->disconnectFromHost();
    socket->deleteLater();
  }
}

}  // namespace corvane
