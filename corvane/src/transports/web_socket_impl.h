#pragma once
// One connection attempt of the WebSocket client: the opening handshake with its time-out, the
// subprotocol check, pings, the incoming stream and one-after-another sends. A generation
// counter, raised by each connect() and close(), voids every callback, timer and queued send of
// an earlier generation.
#include <corvane/timers.h>
#include <corvane/transports/socket_interface.h>
#include <corvane/transports/web_socket.h>

#include "quillmarsh/core/still_current.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebSocket;

namespace corvane {

class SIPUAWebSocketImpl : public std::enable_shared_from_this<SIPUAWebSocketImpl> {
 public:
  using Lifetime = quillmarsh::core::Lifetime;

  explicit SIPUAWebSocketImpl(std::string url);
  ~SIPUAWebSocketImpl();
  SIPUAWebSocketImpl(const SIPUAWebSocketImpl&) = delete;
  SIPUAWebSocketImpl& operator=(const SIPUAWebSocketImpl&) = delete;

  std::function<void()> onOpen;
  std::function<void(const SIPUASocketInterface::Data& data)> onMessage;
  std::function<void(std::optional<int> code, std::optional<std::string> reason)> onClose;

  // Starts the opening handshake; returns at once. Throws TypeError for an extra header that
  // cannot be sent.
  void connect(const std::vector<std::string>& protocols, const WebSocketSettings& settings);
  // Queues one text message behind the earlier ones.
  void send(std::string data);
  void close();
  bool connecting() const { return connecting_; }

 private:
  void failed(std::optional<int> code, std::optional<std::string> reason);
  // The steps of connect(): the handshake's outcome, the messages and pongs of the attempt
  // whose ticket they take, and its time-out. Each callback does nothing once a newer attempt
  // began or the socket closed (either moves the generation on).
  void watchHandshake(QWebSocket* socket, const Lifetime::Ticket& attempt);
  void watchMessages(QWebSocket* socket, const Lifetime::Ticket& attempt);
  void startHandshakeTimer(const Lifetime::Ticket& attempt);
  void opened(const Lifetime::Ticket& attempt);
  void scheduleDrain();
  void drainSends();
  void ping(const Lifetime::Ticket& attempt);
  void stopTimers();
  static void discard(QWebSocket* socket);

  std::string url_;
  // The socket while its handshake runs; then the open socket.
  QPointer<QWebSocket> handshake_;
  QPointer<QWebSocket> socket_;
  unsigned generation_ = 0;
  bool closed_ = false;
  bool connecting_ = false;
  Timer handshakeTimer_;
  Timer pingTimer_;
  std::optional<std::chrono::milliseconds> pingInterval_;
  bool awaitingPong_ = false;
  QStringList sslErrors_;
  // Each message with the ticket of the attempt it was sent in.
  std::deque<std::pair<Lifetime::Ticket, std::string>> sendQueue_;
  bool drainScheduled_ = false;
  // Context of the queued send steps: they die with this object.
  QObject context_;
  Lifetime lifetime_;
};

}  // namespace corvane
