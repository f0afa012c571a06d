/*
 * Answers later starts over a local socket, driven by Qt signals. accept admits a connection and
 * starts its time limit; read runs whenever bytes arrive and consumes nothing until a whole
 * request is there; answer sends the verdict and closes. Handlers run before the answer is
 * written, so the sender waits for them. A connection counts towards the limit until its socket
 * object is destroyed.
 */
#include "instance_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QTimer>
#include <QVariant>

#include "instance_handover.h"

namespace quillmarsh::host {
namespace {

constexpr int kRequestTimeoutMs = 2000;

bool FromThisUser(const QLocalSocket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  const auto descriptor = static_cast<int>(socket.socketDescriptor());
  // The kernel supplies the peer's user id, not the peer itself. When it cannot be had, the
  // connection is treated as another user's.
  if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return size == sizeof peer && peer.uid == ::geteuid();
}

// Needs the full nine-byte header. The cast to an unsigned byte matters where char is signed: 0xC8
// would otherwise extend to 0xFFFFFFC8 and spoil the higher bytes.
std::uint32_t ByteCount(const QByteArray& header) {
  std::uint32_t count = 0;
  for (int i = 5; i < 9; ++i) count = (count << 8) | static_cast<std::uint8_t>(header[i]);
  return count;
}

// Converting to QString is what runs the decoder, so it must come before hasError. Stateless makes
// a sequence cut off at the end an error instead of a state kept for more input.
bool ValidUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  (void)text;
  return !decoder.hasError();
}

}  // namespace

InstanceServer::InstanceServer(Handlers handlers, QObject* parent)
    : QObject(parent), handlers_(std::move(handlers)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  server_->setMaxPendingConnections(kMaxConnections);
  connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() = default;

bool InstanceServer::listen(const QString& path) {
  QLocalServer::removeServer(path);
  return server_->listen(path);
}

QString InstanceServer::errorString() const {
  return server_->errorString();
}

void InstanceServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // A refused connection gets no answer byte, which Exchange reports as -1, not as 0.
    if (connections_ >= kMaxConnections || !FromThisUser(*socket)) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    ++connections_;
    // The buffer is bounded: it never holds more than the header and the longest link.
    socket->setReadBufferSize(static_cast<qint64>(kHandOverHeaderBytes + kHandOverMaxLinkBytes));
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this] { --connections_; });
    // Counts from acceptance and is not renewed by arriving bytes. With the socket as context, the
    // timer does nothing once the socket is gone.
    QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
    // Bytes may have arrived before readyRead was connected, and no further signal would announce
    // them.
    read(socket);
  }
}

void InstanceServer::read(QLocalSocket* socket) {
  if (socket->property("answered").toBool()) {
    socket->readAll();  // nothing more is heard on an answered connection
    return;
  }
  if (socket->bytesAvailable() < static_cast<qint64>(kHandOverHeaderBytes)) return;
  // Only peeked at, so that a call that finds the data incomplete leaves the header for the next
  // one.
  const QByteArray header = socket->peek(static_cast<qint64>(kHandOverHeaderBytes));
  if (!header.startsWith(QByteArray(kHandOverTag, sizeof kHandOverTag))) {
    answer(socket, false);
    return;
  }
  const char kind = header[4];
  const std::uint32_t count = ByteCount(header);
  if (kind == kHandOverShow && count == 0) {
    socket->read(static_cast<qint64>(kHandOverHeaderBytes));
    if (handlers_.show) handlers_.show();
    answer(socket, true);
    return;
  }
  if (kind == kHandOverMalformed && count == 0) {
    socket->read(static_cast<qint64>(kHandOverHeaderBytes));
    // Unlike show, this request is accepted only when there is a handler to tell the user.
    const bool heard = static_cast<bool>(handlers_.malformedLink);
    if (heard) handlers_.malformedLink();
    answer(socket, heard);
    return;
  }
  // Checked before waiting for the data: a count above the maximum would exceed the read buffer
  // and never become fully available. Show and malformed requests with a nonzero count end here
  // too.
  if (kind != kHandOverLink || count < kHandOverMinLinkBytes || count > kHandOverMaxLinkBytes) {
    answer(socket, false);
    return;
  }
  if (socket->bytesAvailable() < static_cast<qint64>(kHandOverHeaderBytes + count)) return;
  socket->read(static_cast<qint64>(kHandOverHeaderBytes));
  QByteArray data = socket->read(static_cast<qint64>(count));
  // back() needs a non-empty array, which the minimum count of 2 ensures.
  if (data.back() != '\0') {
    answer(socket, false);
    return;
  }
  data.chop(1);
  if (data.contains('\0') || !ValidUtf8(data)) {
    answer(socket, false);
    return;
  }
  const bool queued =
      handlers_.receiveLink && handlers_.receiveLink(std::string(data.constData(), data.size()));
  // The window comes up only for a queued link; a refused one is answered 0, and the sender tries
  // again.
  if (queued && handlers_.show) handlers_.show();
  answer(socket, queued);
}

void InstanceServer::answer(QLocalSocket* socket, bool accepted) {
  // Set first, so that read discards anything that still arrives. disconnectFromServer lets a
  // pending answer byte go out, where abort would drop it.
  socket->setProperty("answered", true);
  const char byte = accepted ? 1 : 0;
  socket->write(&byte, 1);
  socket->flush();
  socket->disconnectFromServer();
}

}  // namespace quillmarsh::host
