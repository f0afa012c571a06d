#pragma once
// A raw-socket HTTP peer that misbehaves on purpose: every accepted connection runs a script of
// its own on a thread of its own, with blocking reads and writes, so the server can flood, stall,
// reset or lie in its framing while the client's event loop runs undisturbed. Plain or TLS, on
// 127.0.0.1 or another loopback address (127.0.0.2 stands for "another host").
//
//   HostileServer server([](HostilePeer& peer) {
//     peer.readRequest();
//     peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nx");
//     peer.holdUntilStopped();  // one body byte, then silence
//   });
//   client.send(HttpRequest("GET", server.baseUrl() + "/x"));

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QTcpSocket;

namespace quillmarsh::testing {

struct HostileRequest {
  QByteArray head;  // request line and header fields, through the blank line
  QByteArray body;
  // The value of the first field of that name, or none.
  std::optional<QByteArray> header(const QByteArray& name) const;
  QByteArray method() const;
};

// One accepted connection, seen from the script that serves it (on the connection's thread).
class HostilePeer {
 public:
  HostilePeer(QTcpSocket& socket, const std::atomic<bool>& stopping,
              std::function<void(const HostileRequest&)> record);

  // The next request: its head and the body its Content-Length announces (recorded in the
  // server's seen()). None when the client went away first.
  std::optional<HostileRequest> readRequest();
  // Everything the client sends until it goes away or the server stops; the count of bytes.
  qint64 drain();
  // Blocks until every byte left; false when the client went away or the server stopped.
  bool write(const QByteArray& bytes);
  // Writes `bytes` again and again until the client goes away or the server stops.
  void flood(const QByteArray& bytes);
  // Keeps the connection open, reads what comes and answers nothing.
  void holdUntilStopped();
  // Keeps the connection open and reads nothing: what the client sends fills the buffers.
  void ignoreUntilStopped();
  // A TCP reset (SO_LINGER 0): what a crashed server or a middlebox sends.
  void reset();
  // A FIN without anything else: over TLS, the connection ends without close_notify.
  void closeWithoutNotify();
  // An orderly close: over TLS, close_notify first.
  void closeGracefully();
  bool stopping() const { return stopping_; }

 private:
  bool waitForData();
  QTcpSocket& socket_;
  const std::atomic<bool>& stopping_;
  std::function<void(const HostileRequest&)> record_;
  QByteArray pending_;
};

class HostileServer {
 public:
  using Script = std::function<void(HostilePeer&)>;
  struct Options {
    QString address = QStringLiteral("127.0.0.1");
    // Set: TLS with this certificate and key.
    std::optional<std::pair<QSslCertificate, QSslKey>> tls{};
    // Set: the kernel's receive buffer of each accepted socket (a server that reads slowly).
    std::optional<int> receiveBuffer{};
  };

  explicit HostileServer(Script script) : HostileServer(std::move(script), Options{}) {}
  HostileServer(Script script, Options options);
  // Stops every script (blocking calls give up within a poll interval) and joins the threads.
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  bool isListening() const { return listener_ >= 0; }
  // "http://127.0.0.1:PORT" or "https://...".
  QString baseUrl() const;
  int connections() const { return connections_; }
  std::vector<HostileRequest> seen() const;

 private:
  void acceptLoop();
  void serve(int descriptor);

  Script script_;
  Options options_;
  int listener_ = -1;
  quint16 port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<HostileRequest> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// `text` repeated `repeat` times, gzip-compressed: a body as a server would send it.
QByteArray gzipOf(const QByteArray& text, int repeat = 1);

// The peak resident memory of this process (VmHWM) in bytes, and a way to start a new peak, so a
// test can bound what one exchange made the process hold.
qint64 peakResidentBytes();
void resetPeakResident();

}  // namespace quillmarsh::testing
