#pragma once
// The queue-events socket: one WebSocket to the platform's queue-events service, carrying JSON
// objects one per frame. Every frame the client sends holds the access token, so nothing here
// logs a frame, and only a TLS connection with a verified certificate is ever opened.
//
//   std::shared_ptr<QueueSocket> socket =
//       co_await IoQueueSocket::connect("wss://queue.example:5443", {});
//   socket->listen({.onFrame = ..., .onError = ..., .onDone = ...});
//   socket->send(subscribeText);
//   detach(socket->close(), onCloseFailure);

#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// A frame as it arrived: text, or bytes that should hold UTF-8 text.
using QueueFrame = std::variant<QString, QByteArray>;

class QueueSocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QueueSocket {
 public:
  struct Listener {
    std::function<void(const QueueFrame&)> onFrame{};
    // The connection failed; `onDone` follows.
    std::function<void(const QString& error)> onError{};
    // The connection ended.
    std::function<void()> onDone{};
  };

  virtual ~QueueSocket() = default;

  // One listener at a time; frames that arrived before it are delivered to it first. The
  // callbacks may stop listening, close the socket or drop the last reference to it.
  virtual void listen(Listener listener) = 0;
  // No callback runs after this.
  virtual void stopListening() = 0;
  // Sends one text frame; raises QueueSocketException when the socket is not open.
  virtual void send(const QString& text) = 0;
  // Closes the connection; completes when it is closed (bounded).
  virtual QCoro::Task<> close() = 0;
};

// Opens a socket for a URL; completes when the connection is open, fails otherwise.
using QueueSocketFactory = std::function<QCoro::Task<std::shared_ptr<QueueSocket>>(QString url)>;

struct IoQueueSocketOptions {
  // Trusted in addition to the system's roots (the local platform's CA).
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked at every connect in place of `extraCaCertificates` (the CA file as it reads
  // then, so that a corrected file is taken without a restart).
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};
  // The opening (TCP, TLS and WebSocket handshakes) must end within this time.
  Micros connectTimeout = std::chrono::seconds(10);
  // When null, the system clock is used.
  Clock* clock = nullptr;
};

// The socket over Qt's WebSocket client: no subprotocol, no extra headers, no keep-alive pings
// of its own (the manager pings in JSON), and a bound on what one message may hold.
class IoQueueSocket final : public QueueSocket {
 public:
  static constexpr qint64 kMaxIncomingMessageBytes = 1 << 20;

  // Accepts only "wss" URLs, because the frames carry the access token.
  static QCoro::Task<std::shared_ptr<QueueSocket>> connect(QString url,
                                                           IoQueueSocketOptions options = {});
  // A factory over `connect` with these options.
  static QueueSocketFactory factory(IoQueueSocketOptions options = {});

  ~IoQueueSocket() override;

  void listen(Listener listener) override;
  void stopListening() override;
  void send(const QString& text) override;
  QCoro::Task<> close() override;

  struct Connection;

 private:
  explicit IoQueueSocket(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace quillmarsh
