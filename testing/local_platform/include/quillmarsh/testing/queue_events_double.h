#pragma once
// A double of the platform's queue-events service: a WebSocket server over TLS on 127.0.0.1 with
// a throwaway CA, speaking its JSON frames (subscribe, ping, reply, event). Tests script it;
// the local_platform program runs it for the seeded agent.
//
//   QueueEventsDouble events;                               // a free port, its own CA
//   events.setTokenCheck([&](const QString& t) { return platform.acceptsToken(t); });
//   events.scriptSubscribe({.kind = QueueSubscribeAnswer::Kind::refuse,
//                           .reply = {{"status", "error"}, {"data", {{"message", "bad token"}}}}});
//   events.setAnswerPings(false);                           // pings go unanswered
//   events.push(QueueEventsDouble::recipientEvent("acc-demo", "u-ada", "ready"));
//   events.dropConnections();                               // the TCP connections are aborted
//   events.setStallHandshakes(true);                        // new connections hang before TLS
//   ... events.received("subscribe") ... events.handshakes() ...
//
// Unscripted subscriptions are accepted when their token passes the check (any non-empty token
// by default) and refused with a reply naming the token otherwise. Events go to every
// connection subscribed for the event's account.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "quillmarsh/core/json.h"

namespace quillmarsh::testing {

struct QueueSubscribeAnswer {
  enum class Kind { accept, refuse, silent };
  Kind kind = Kind::accept;
  // Members of the reply after "action" and "request_id" (for accept: "status" "success").
  Json reply = Json::object();
};

struct QueueEventsFrame {
  // Counted from 0 in the order the connections were accepted.
  int connection = 0;
  QString text;
  // The frame parsed; discarded when it is not JSON.
  Json json() const;
};

struct QueueEventsOptions {
  // 0: a free port.
  quint16 port = 0;
};

class QueueEventsDouble {
 public:
  explicit QueueEventsDouble(QueueEventsOptions options = {});
  ~QueueEventsDouble();
  QueueEventsDouble(const QueueEventsDouble&) = delete;
  QueueEventsDouble& operator=(const QueueEventsDouble&) = delete;

  bool isReady() const;
  quint16 port() const;
  // "wss://127.0.0.1:<port>"
  QString url() const;
  const QSslCertificate& caCertificate() const;
  QString caFile() const;

  void setTokenCheck(std::function<bool(const QString& token)> accepts);
  // Answers for the next subscriptions, oldest first.
  void scriptSubscribe(QueueSubscribeAnswer answer);
  void setAnswerPings(bool answer);
  void setStallHandshakes(bool stall);

  // To every connection subscribed for the event's data "account_id".
  void push(const Json& event);
  // As it is, to every open connection.
  void pushText(const QString& frame);
  // An event of the recipient kind with `data` merged into its data object.
  static Json recipientEvent(const QString& accountId, const QString& recipientId,
                             const QString& name, const Json& data = Json::object());
  void dropConnections();

  const std::vector<QueueEventsFrame>& received() const;
  // The frames whose "action" is `action`, parsed.
  std::vector<Json> received(const QString& action) const;
  // The opening request's headers of each connection, in order.
  std::vector<QList<std::pair<QByteArray, QByteArray>>> handshakes() const;
  int openConnections() const;
  int subscribedConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmarsh::testing
