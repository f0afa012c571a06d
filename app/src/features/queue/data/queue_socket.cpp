/*
 * Runs one TLS WebSocket over Qt and turns its signals into listener callbacks. Opening waits for
 * the first of four outcomes (connected, an error, a disconnect or the time limit) and then wraps
 * the shared Connection in an IoQueueSocket. Trouble before the socket is open goes to the caller
 * of connect(); later trouble goes to the listener. What arrives before listen() is held in the
 * Connection and replayed in order: frames, then the failure, then the end.
 */
#include "features/queue/data/queue_socket.h"

#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/http/trust_anchors.h"

namespace quillmarsh {

namespace {

// More frames than this before anybody listens is a peer that floods a socket it just opened.
constexpr std::size_t kMaxEarlyFrames = 256;
constexpr int kCloseBoundMs = 2000;

// Deletion waits for the event loop, because a callback may drop the last reference while the
// socket is still emitting the signal that led to it.
struct DeleteLater {
  void operator()(QWebSocket* socket) const {
    if (socket) socket->deleteLater();
  }
};

}  // namespace

// Owned by the IoQueueSocket once open; the signal handlers hold it weakly. `failure` keeps the
// first error, and `ended` is never cleared once set.
struct IoQueueSocket::Connection {
  std::unique_ptr<QWebSocket, DeleteLater> socket;
  Listener listener;
  bool listening = false;
  bool open = false;
  bool ended = false;
  std::optional<QString> failure;
  std::vector<QueueFrame> early;
  QStringList sslErrors;

  // With no listener, 256 frames are held; the next one is dropped, recorded as a failure and
  // aborts the connection.
  void deliver(QueueFrame frame) {
    if (!listening) {
      if (early.size() >= kMaxEarlyFrames) {
        fail(QStringLiteral("Too many frames before the socket was read"));
        socket->abort();
        return;
      }
      early.push_back(std::move(frame));
      return;
    }
    // The callback is copied first, because it may stop listening, which replaces the stored one.
    const auto onFrame = listener.onFrame;
    if (onFrame) onFrame(frame);
  }

  void fail(const QString& error) {
    if (failure || ended) return;
    failure = error;
    if (!listening) return;
    const auto onError = listener.onError;
    if (onError) onError(error);
  }

  void end() {
    if (ended) return;
    // Set before the callback runs, so that a repeated disconnect stops at the check above.
    ended = true;
    open = false;
    if (!listening) return;
    const auto onDone = listener.onDone;
    if (onDone) onDone();
  }
};

QCoro::Task<std::shared_ptr<QueueSocket>> IoQueueSocket::connect(QString url,
                                                                 IoQueueSocketOptions options) {
  const QUrl target(url);
  if (!target.isValid() || target.scheme() != QLatin1String("wss") || target.host().isEmpty()) {
    throw QueueSocketException("The queue-events address is not a secure WebSocket URL");
  }
  auto connection = std::make_shared<Connection>();
  connection->socket.reset(new QWebSocket());
  QWebSocket* socket = connection->socket.get();
  socket->setMaxAllowedIncomingMessageSize(quint64(kMaxIncomingMessageBytes));
  socket->setMaxAllowedIncomingFrameSize(quint64(kMaxIncomingMessageBytes));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(systemTrustAnchorsWith(options.extraCaCertificatesSource
                                                   ? options.extraCaCertificatesSource()
                                                   : options.extraCaCertificates));
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  socket->setSslConfiguration(tls);

  Completer<> opened;
  // The socket owns its handlers and the Connection owns the socket, so a strong pointer in a
  // handler would keep both alive for ever.
  const std::weak_ptr<Connection> weak = connection;
  // The first outcome wins and later ones are ignored: an abort after the time limit also raises a
  // disconnect, which must not complete the wait twice.
  auto settle = [opened](std::optional<QString> error) mutable {
    if (opened.isCompleted()) return;
    if (error) {
      opened.completeError(QueueSocketException(error->toStdString()));
    } else {
      opened.complete();
    }
  };
  QObject::connect(socket, &QWebSocket::connected, socket, [weak, settle]() mutable {
    if (auto self = weak.lock()) self->open = true;
    settle(std::nullopt);
  });
  // The handler collects the texts for the error message and does not ignore the errors, so a bad
  // certificate still fails the handshake.
  QObject::connect(socket, &QWebSocket::sslErrors, socket, [weak](const QList<QSslError>& errors) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& error : errors) self->sslErrors << error.errorString();
  });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                   [weak, settle, socket](QAbstractSocket::SocketError) mutable {
                     auto self = weak.lock();
                     if (!self) return;
                     QString reason = socket->errorString();
                     if (!self->sslErrors.isEmpty()) {
                       reason += QStringLiteral(": ") + self->sslErrors.join(QStringLiteral("; "));
                     }
                     if (!self->open) {
                       settle(reason);
                       return;
                     }
                     self->fail(reason);
                   });
  QObject::connect(socket, &QWebSocket::disconnected, socket, [weak, settle]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // A disconnect before opening must settle the wait, or connect() would sit until the time
    // limit. If an error came first, its text stands.
    if (!self->open && !self->ended) {
      self->ended = true;
      settle(QStringLiteral("The queue-events socket closed while opening"));
      return;
    }
    self->end();
  });
  QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [weak](const QString& text) {
    if (auto self = weak.lock()) self->deliver(text);
  });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                   [weak](const QByteArray& bytes) {
                     if (auto self = weak.lock()) self->deliver(bytes);
                   });

  Timer limit(options.clock ? *options.clock : Clock::system());
  // Settled before the abort, so that the caller gets the time-out text and not the error the
  // abort causes.
  limit.startSingleShot(options.connectTimeout, [settle, socket]() mutable {
    settle(QStringLiteral("The queue-events socket did not open in time"));
    socket->abort();
  });
  // No subprotocol, no extra headers: the service reads everything from the frames.
  socket->open(target);
  auto waiting = opened.future();
  co_await waiting;
  limit.stop();
  // make_shared cannot reach the private constructor.
  std::shared_ptr<QueueSocket> result(new IoQueueSocket(std::move(connection)));
  co_return result;
}

QueueSocketFactory IoQueueSocket::factory(IoQueueSocketOptions options) {
  return [options](QString url) { return connect(std::move(url), options); };
}

IoQueueSocket::IoQueueSocket(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

IoQueueSocket::~IoQueueSocket() {
  // Listening stops first, so that the abort below reaches no callback.
  stopListening();
  if (connection_->socket && connection_->open) connection_->socket->abort();
}

void IoQueueSocket::listen(Listener listener) {
  Connection& c = *connection_;
  c.listener = std::move(listener);
  c.listening = true;
  // A callback may destroy this IoQueueSocket, so from here on the code uses the Connection, kept
  // alive by this copy, and no member. The destructor clears `listening`, which ends the replay.
  const auto keep = connection_;
  auto early = std::move(c.early);
  c.early.clear();
  for (auto& frame : early) {
    if (!c.listening) return;
    c.deliver(std::move(frame));
  }
  if (c.listening && c.failure) {
    const auto onError = c.listener.onError;
    if (onError) onError(*c.failure);
  }
  if (c.listening && c.ended) {
    const auto onDone = c.listener.onDone;
    if (onDone) onDone();
  }
}

// Frames that come after this are held again, up to the same limit, as before the first listen().
void IoQueueSocket::stopListening() {
  connection_->listening = false;
  connection_->listener = {};
}

void IoQueueSocket::send(const QString& text) {
  if (!connection_->open || connection_->ended) {
    throw QueueSocketException("The queue-events socket is not open");
  }
  connection_->socket->sendTextMessage(text);
}

QCoro::Task<> IoQueueSocket::close() {
  // The coroutine may outlive this object, so it holds the Connection itself.
  const auto connection = connection_;
  QWebSocket* socket = connection->socket.get();
  if (!socket || connection->ended || socket->state() == QAbstractSocket::UnconnectedState) {
    co_return;
  }
  Completer<> closed;
  auto finish = [closed]() mutable {
    if (!closed.isCompleted()) closed.complete();
  };
  // Connected before close() is called, so that a disconnect during that call is not missed.
  QObject::connect(socket, &QWebSocket::disconnected, socket, finish);
  // The close is bounded in time: a peer that never answers the close frame loses the
  // connection.
  QTimer::singleShot(kCloseBoundMs, socket, [finish, socket]() mutable {
    socket->abort();
    finish();
  });
  socket->close();
  auto waiting = closed.future();
  co_await waiting;
}

}  // namespace quillmarsh
