/*
 * Plays the queue-events service on a TLS WebSocket on 127.0.0.1. A new socket goes to accept(),
 * which keeps its handshake headers and passes its text messages to frame(); that records the
 * message and answers a subscribe or ping by script or by token check. An accepted subscribe
 * stores the account on the connection, and push() uses it to choose who gets an event. The state
 * lives in Impl, where connection records stay after their sockets are gone, so indexes in the
 * recorded frames keep their meaning.
 */
#include "quillmarsh/testing/queue_events_double.h"

#include <deque>

#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QWebSocket>
#include <QWebSocketServer>

#include "local_platform_impl.h"

namespace quillmarsh::testing {

namespace {

// 1,048,576 bytes, set on each accepted socket as the limit for a whole incoming message.
constexpr qint64 kMaxFrameBytes = 1 << 20;

// A map that is not an object, a missing key and a JSON null all give nullptr. The result points
// into the map, so it must not be used after the map is gone.
const Json* presentMember(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? nullptr : &*found;
}

QString textOf(const Json* value) {
  return value ? jsonTextForm(*value) : QString();
}

}  // namespace

Json QueueEventsFrame::json() const {
  return parseJson(text.toStdString());
}

struct QueueEventsDouble::Impl {
  // The index is the record's place in connections. The socket pointer turns null by itself once
  // Qt deletes the socket, and account has a value only after an accepted subscribe.
  struct Connection {
    int index = 0;
    QPointer<QWebSocket> socket;
    std::optional<QString> account;
  };

  ThrowawayCa ca;
  QWebSocketServer server{QStringLiteral("queue-events"), QWebSocketServer::SecureMode};
  quint16 port = 0;
  std::function<bool(const QString&)> accepts = [](const QString& token) {
    return !token.isEmpty();
  };
  // Answers for coming subscribes, used up one at a time from the front.
  std::deque<QueueSubscribeAnswer> scripts;
  bool answerPings = true;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<QueueEventsFrame> received;
  std::vector<QList<std::pair<QByteArray, QByteArray>>> handshakes;

  void send(Connection& connection, const Json& frame) {
    if (connection.socket)
      connection.socket->sendTextMessage(QString::fromStdString(dumpJson(frame)));
  }

  void accept(QWebSocket* socket) {
    auto connection = std::make_unique<Connection>();
    connection->index = int(connections.size());
    connection->socket = socket;
    socket->setMaxAllowedIncomingMessageSize(quint64(kMaxFrameBytes));
    QList<std::pair<QByteArray, QByteArray>> headers;
    const QNetworkRequest request = socket->request();
    for (const QByteArray& name : request.rawHeaderList()) {
      headers.append({name, request.rawHeader(name)});
    }
    handshakes.push_back(headers);
    // The vector holds pointers, so its growth moves them but not the records, and this address
    // stays valid for the handler. The handler goes away with the socket, which is its context
    // object.
    Connection* raw = connection.get();
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this, raw](const QString& text) { frame(*raw, text); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    connections.push_back(std::move(connection));
  }

  void frame(Connection& connection, const QString& text) {
    // Recorded before parsing, so frames that get no answer can still be found in received().
    received.push_back({connection.index, text});
    const Json message = parseJson(text.toStdString());
    const QString action = textOf(presentMember(message, "action"));
    const Json requestId = message.is_object() ? message.value("request_id", Json()) : Json();
    const QString token = textOf(presentMember(message, "auth_token"));
    Json reply = {{"action", "reply"}, {"request_id", requestId}};
    if (action == QLatin1String("subscribe")) {
      QueueSubscribeAnswer answer;
      // A script goes before the token check, so a scripted accept succeeds even with a token that
      // accepts() would refuse.
      if (!scripts.empty()) {
        answer = scripts.front();
        scripts.pop_front();
      } else if (!accepts(token)) {
        answer.kind = QueueSubscribeAnswer::Kind::refuse;
        answer.reply = {{"status", "error"}, {"data", {{"message", "invalid auth token"}}}};
      }
      // The frame stays recorded, but the client gets no reply and its account is left as it was.
      if (answer.kind == QueueSubscribeAnswer::Kind::silent) return;
      if (answer.kind == QueueSubscribeAnswer::Kind::accept) {
        const Json data = message.value("data", Json::object());
        // Without an account_id this stores an empty text, which still counts as a subscription.
        connection.account = textOf(presentMember(data, "account_id"));
        reply["status"] = "success";
        reply["data"] = {{"binding", textOf(presentMember(data, "binding")).toStdString()}};
      }
      // Copied last, so a script's members replace the defaults of the same name, including
      // status, data and request_id.
      for (const auto& [key, value] : answer.reply.items()) reply[key] = value;
      send(connection, reply);
      return;
    }
    // Other actions than subscribe and ping get no reply. A refused ping does not end the
    // connection's subscription.
    if (action == QLatin1String("ping")) {
      if (!answerPings) return;
      if (!accepts(token)) {
        reply["status"] = "error";
        reply["data"] = {{"message", "invalid auth token"}};
      } else {
        reply["status"] = "success";
        reply["data"] = {{"response", "pong"}};
      }
      send(connection, reply);
    }
  }
};

QueueEventsDouble::QueueEventsDouble(QueueEventsOptions options) : impl_(std::make_unique<Impl>()) {
  // The port stays 0 on this path and when listen fails, which is how isReady() tells a failed
  // start.
  if (!impl_->ca.isValid()) return;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(impl_->ca.files().server);
  tls.setPrivateKey(impl_->ca.files().key);
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients present no certificate
  impl_->server.setSslConfiguration(tls);
  QObject::connect(&impl_->server, &QWebSocketServer::newConnection, [impl = impl_.get()] {
    while (QWebSocket* socket = impl->server.nextPendingConnection()) impl->accept(socket);
  });
  if (impl_->server.listen(QHostAddress::LocalHost, options.port)) {
    impl_->port = impl_->server.serverPort();
  }
}

QueueEventsDouble::~QueueEventsDouble() {
  for (auto& connection : impl_->connections) {
    if (connection->socket) connection->socket->abort();
  }
  impl_->server.close();
}

bool QueueEventsDouble::isReady() const {
  return impl_->port != 0;
}
quint16 QueueEventsDouble::port() const {
  return impl_->port;
}
QString QueueEventsDouble::url() const {
  return QStringLiteral("wss://127.0.0.1:%1").arg(impl_->port);
}
const QSslCertificate& QueueEventsDouble::caCertificate() const {
  return impl_->ca.caCertificate();
}
QString QueueEventsDouble::caFile() const {
  return impl_->ca.caFile();
}

void QueueEventsDouble::setTokenCheck(std::function<bool(const QString&)> accepts) {
  impl_->accepts = std::move(accepts);
}
void QueueEventsDouble::scriptSubscribe(QueueSubscribeAnswer answer) {
  impl_->scripts.push_back(std::move(answer));
}
void QueueEventsDouble::setAnswerPings(bool answer) {
  impl_->answerPings = answer;
}
// A stalled client is not accepted and waits for its handshake until accepting resumes;
// connections already open go on working.
void QueueEventsDouble::setStallHandshakes(bool stall) {
  if (stall) {
    impl_->server.pauseAccepting();
  } else {
    impl_->server.resumeAccepting();
  }
}

void QueueEventsDouble::push(const Json& event) {
  // The temporary data object lives until the end of this statement, and textOf copies the text
  // out of it.
  const QString account = textOf(presentMember(event.value("data", Json::object()), "account_id"));
  for (auto& connection : impl_->connections) {
    // A connection that has not subscribed has no account and matches no event. The binding and
    // the recipient are not compared, so connections of one account all get the event.
    if (connection->account == account) impl_->send(*connection, event);
  }
}

// Goes to connections with or without a subscription, and the text is not checked, so broken JSON
// can be sent too.
void QueueEventsDouble::pushText(const QString& frame) {
  for (auto& connection : impl_->connections) {
    if (connection->socket) connection->socket->sendTextMessage(frame);
  }
}

Json QueueEventsDouble::recipientEvent(const QString& accountId, const QString& recipientId,
                                       const QString& name, const Json& data) {
  // Shared by the whole process, so message ids run on as local-1, local-2 across instances.
  static std::int64_t counter = 0;
  Json event = {{"action", "event"},
                {"subscribed_key", "qubicle.recipient"},
                {"name", name},
                {"data",
                 {{"account_id", accountId},
                  {"recipient_id", recipientId},
                  {"event_category", "qubicle-recipient"},
                  {"event_name", name},
                  {"msg_id", QStringLiteral("local-%1").arg(++counter)}}}};
  // Members of data are added last and replace the ones above if they have the same name.
  for (const auto& [key, value] : data.items()) event["data"][key] = value;
  return event;
}

void QueueEventsDouble::dropConnections() {
  for (auto& connection : impl_->connections) {
    if (connection->socket) connection->socket->abort();
    // The socket object may outlive the abort until the event loop deletes it, so the account is
    // cleared here to end the subscription at once.
    connection->account.reset();
  }
}

const std::vector<QueueEventsFrame>& QueueEventsDouble::received() const {
  return impl_->received;
}

std::vector<Json> QueueEventsDouble::received(const QString& action) const {
  std::vector<Json> found;
  for (const auto& frame : impl_->received) {
    Json parsed = frame.json();
    if (textOf(presentMember(parsed, "action")) == action) found.push_back(std::move(parsed));
  }
  return found;
}

std::vector<QList<std::pair<QByteArray, QByteArray>>> QueueEventsDouble::handshakes() const {
  return impl_->handshakes;
}

int QueueEventsDouble::openConnections() const {
  int open = 0;
  for (const auto& connection : impl_->connections) {
    // A closed socket still exists until its deleteLater runs, so the pointer alone does not prove
    // an open connection.
    if (connection->socket && connection->socket->state() == QAbstractSocket::ConnectedState) {
      ++open;
    }
  }
  return open;
}

int QueueEventsDouble::subscribedConnections() const {
  int subscribed = 0;
  for (const auto& connection : impl_->connections) {
    if (connection->socket && connection->account) ++subscribed;
  }
  return subscribed;
}

}  // namespace quillmarsh::testing
