/*
 * A scripted server for tests that can misbehave on purpose. One thread accepts connections and
 * gives each its own thread, where serve() sets up the socket, with TLS if configured, and runs
 * the script on a HostilePeer. The threads share stopping_, which the waiting loops check between
 * short waits so that the destructor can join them. Complete requests are recorded in seen_ under
 * mutex_.
 */
#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

namespace quillmarsh::testing {

namespace {
// Roughly how long a waiting loop may take to notice stopping_.
constexpr int kPollMs = 20;
constexpr qsizetype kHeadLimit = 1 << 20;
}  // namespace

// The first match wins. Trimming removes the CR that splitting at LF leaves behind.
std::optional<QByteArray> HostileRequest::header(const QByteArray& name) const {
  for (const QByteArray& line : head.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) continue;
    if (line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return std::nullopt;
}

QByteArray HostileRequest::method() const {
  return head.left(head.indexOf(' '));
}

HostilePeer::HostilePeer(QTcpSocket& socket, const std::atomic<bool>& stopping,
                         std::function<void(const HostileRequest&)> record)
    : socket_(socket), stopping_(stopping), record_(std::move(record)) {}

bool HostilePeer::waitForData() {
  while (!stopping_) {
    // Asked before the state, so bytes that arrived just before the client closed are still read.
    if (socket_.bytesAvailable() > 0) return true;
    if (socket_.state() != QAbstractSocket::ConnectedState) return false;
    socket_.waitForReadyRead(kPollMs);
  }
  return false;
}

// Bytes past this request stay in pending_ for the next call. A request cut off midway gives none
// and is not recorded.
std::optional<HostileRequest> HostilePeer::readRequest() {
  HostileRequest request;
  qsizetype end = -1;
  while ((end = pending_.indexOf("\r\n\r\n")) < 0) {
    if (pending_.size() > kHeadLimit || !waitForData()) return std::nullopt;
    pending_ += socket_.readAll();
  }
  request.head = pending_.left(end + 4);
  pending_.remove(0, end + 4);
  // A missing or unreadable length counts as 0; a chunked body would therefore stay in pending_.
  const qint64 length = request.header("Content-Length").value_or("0").toLongLong();
  while (pending_.size() < length) {
    if (!waitForData()) return std::nullopt;
    pending_ += socket_.readAll();
  }
  request.body = pending_.left(length);
  pending_.remove(0, length);
  record_(request);
  return request;
}

// Returns only when the client is gone or the server stops, so the count includes everything sent
// until then.
qint64 HostilePeer::drain() {
  qint64 count = pending_.size();
  pending_.clear();
  while (waitForData()) count += socket_.readAll().size();
  return count;
}

bool HostilePeer::write(const QByteArray& bytes) {
  socket_.write(bytes);
  while (socket_.bytesToWrite() > 0) {
    if (stopping_ || socket_.state() != QAbstractSocket::ConnectedState) return false;
    socket_.waitForBytesWritten(kPollMs);
  }
  return !stopping_;
}

void HostilePeer::flood(const QByteArray& bytes) {
  while (!stopping_ && socket_.state() == QAbstractSocket::ConnectedState) {
    // Queues more only below 1 MiB, so a client that reads slowly does not make this process's
    // memory grow.
    if (socket_.bytesToWrite() < (1 << 20)) socket_.write(bytes);
    socket_.waitForBytesWritten(kPollMs);
  }
}

void HostilePeer::holdUntilStopped() {
  while (!stopping_) {
    // Reads what comes (and sees the client go away) without answering.
    if (socket_.state() != QAbstractSocket::ConnectedState) return;
    socket_.waitForReadyRead(kPollMs);
    pending_ += socket_.readAll();
  }
}

// Leaves the socket unread, unlike holdUntilStopped(), so the buffers fill and a client that keeps
// sending stalls.
void HostilePeer::ignoreUntilStopped() {
  while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

void HostilePeer::reset() {
  // Lingering for zero seconds makes the close send a reset instead of an orderly end. It must be
  // set before abort() closes the descriptor.
  const linger hard{1, 0};
  ::setsockopt(static_cast<int>(socket_.socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
               sizeof hard);
  socket_.abort();
}

void HostilePeer::closeGracefully() {
  socket_.disconnectFromHost();
  if (socket_.state() != QAbstractSocket::UnconnectedState) socket_.waitForDisconnected(2000);
}

// Shuts the sending side below Qt, so a TLS client sees the stream end without a close_notify. The
// socket is then held open so that the client does not get a reset instead.
void HostilePeer::closeWithoutNotify() {
  ::shutdown(static_cast<int>(socket_.socketDescriptor()), SHUT_WR);
  holdUntilStopped();
}

HostileServer::HostileServer(Script script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return;
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; getsockname() reads it back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::inet_pton(AF_INET, options_.address.toLatin1().constData(), &address.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return;
  }
  // Set before the thread starts, because acceptLoop() reads it.
  listener_ = listener;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this]() { acceptLoop(); });
}

// The acceptor is joined first since it adds to workers_; only then is it sound to walk that list
// without a lock. The listener closes last, when nothing polls it.
HostileServer::~HostileServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& worker : workers_) worker.join();
  if (listener_ >= 0) ::close(listener_);
}

QString HostileServer::baseUrl() const {
  return QStringLiteral("%1://%2:%3")
      .arg(options_.tls ? "https" : "http", options_.address)
      .arg(port_);
}

std::vector<HostileRequest> HostileServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void HostileServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, kPollMs) <= 0) continue;
    const int descriptor = ::accept(listener_, nullptr, nullptr);
    if (descriptor < 0) continue;
    // A small receive buffer makes a client's sends block early.
    if (options_.receiveBuffer) {
      ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &*options_.receiveBuffer,
                   sizeof *options_.receiveBuffer);
    }
    ++connections_;
    workers_.emplace_back([this, descriptor]() { serve(descriptor); });
  }
}

// The socket is created in this thread because a Qt socket must be used in the thread it belongs
// to.
void HostileServer::serve(int descriptor) {
  std::unique_ptr<QTcpSocket> socket;
  if (options_.tls) {
    auto tls = std::make_unique<QSslSocket>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(options_.tls->first);
    configuration.setPrivateKey(options_.tls->second);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls->setSslConfiguration(configuration);
    if (!tls->setSocketDescriptor(descriptor)) return;
    tls->startServerEncryption();
    while (!stopping_ && !tls->isEncrypted()) {
      // A client that rejects the certificate ends here; it was counted as a connection, but the
      // script does not run.
      if (tls->state() != QAbstractSocket::ConnectedState) return;
      tls->waitForEncrypted(kPollMs);
    }
    socket = std::move(tls);
  } else {
    socket = std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(descriptor)) return;
  }
  HostilePeer peer(*socket, stopping_, [this](const HostileRequest& request) {
    std::lock_guard lock(mutex_);
    seen_.push_back(request);
  });
  if (!stopping_) script_(peer);
  // Drops what is still unsent, so a script has to finish its writes before it returns.
  socket->abort();
}

// Compresses `text` repeated `repeat` times as one gzip stream, without building the long input in
// memory. Only the last round finishes the stream, so a repeat of 0 gives an empty result.
QByteArray gzipOf(const QByteArray& text, int repeat) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  QByteArray out;
  QByteArray buffer(1 << 16, '\0');
  for (int i = 0; i < repeat; ++i) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
    stream.avail_in = static_cast<uInt>(text.size());
    const int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer may mean more output is waiting, so deflate() runs again until it leaves room.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.constData(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

qint64 peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The value is in kB: "VmHWM: 2048 kB" gives 2097152. Without such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

void resetPeakResident() {
  // "5" resets the peak to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace quillmarsh::testing
