#pragma once
// The one connection of a user agent to its SIP server. It holds the configured sockets, picks
// one, connects it, hands every received text to its owner and sends outgoing messages as text.
// After a close its owner did not ask for it reconnects by itself, after
// floor(r × 2^k + 1) seconds (r uniform in [0, 1), k the attempt since the last success),
// clamped to the recovery bounds; after a socket refused the server's certificate, after the
// upper bound at once. It never parses SIP. Messages hold it to send their replies;
// a test double that only records what is sent derives from it with the protected constructor.
#include <corvane/event_manager/events.h>
#include <corvane/timers.h>
#include <corvane/transports/socket_interface.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class TransportStatus { connecting, connected, disconnected };
// The status as log lines name it, e.g. "TransportStatus.connected".
std::string toString(TransportStatus status);

enum class SocketStatus { ready, error };
// The status as log lines name it, e.g. "SocketStatus.ready".
std::string toString(SocketStatus status);

struct SocketInfo {
  std::shared_ptr<SIPUASocketInterface> socket;
  SocketStatus status = SocketStatus::ready;
};

// Bounds of the reconnection delay, in seconds.
struct RecoveryOptions {
  std::int64_t max_interval = 30;
  std::int64_t min_interval = 2;
};

class SocketTransport {
 public:
  // Throws TypeError "invalid argument: Must recieve atleast 1 web socket" for an empty list.
  SocketTransport(std::vector<std::shared_ptr<SIPUASocketInterface>> sockets,
                  RecoveryOptions recoveryOptions);
  virtual ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  void connect();
  // Closes at the owner's request; the transport does not reconnect before the next connect().
  void disconnect();
  // Passes the text to the chosen socket when connected (a socket's exception propagates);
  // otherwise logs and returns false: nothing is queued.
  virtual bool send(std::string_view message);
  // Sends a message's wire text, as send() above does.
  template <class Message>
  requires(!std::convertible_to<const Message&, std::string_view>) && requires(const Message& m) {
    { m.toString() } -> std::convertible_to<std::string>;
  }
  bool send(const Message& message) { return send(std::string(message.toString())); }

  TransportStatus status() const { return status_; }
  bool isConnected() const { return status_ == TransportStatus::connected; }
  bool isConnecting() const { return status_ == TransportStatus::connecting; }
  // The socket the transport chose.
  SIPUASocketInterface& socket() const { return *socket_; }
  const std::vector<SocketInfo>& sockets() const { return sockets_; }
  const RecoveryOptions& recoveryOptions() const { return recoveryOptions_; }
  // The number of reconnection attempts since the last successful connection.
  int recoverAttempts() const { return recoverAttempts_; }

  using ConnectingHandler = std::function<void(SIPUASocketInterface& socket, int attempts)>;
  using DisconnectHandler =
      std::function<void(SIPUASocketInterface& socket, const ErrorCause& cause)>;
  using ConnectHandler = std::function<void(SocketTransport& transport)>;
  using DataHandler = std::function<void(SocketTransport& transport, const std::string& text)>;

  // The owner's handlers; an empty one is not called.
  void setOnConnecting(ConnectingHandler handler) { onConnecting_ = std::move(handler); }
  void setOnDisconnect(DisconnectHandler handler) { onDisconnect_ = std::move(handler); }
  void setOnConnect(ConnectHandler handler) { onConnect_ = std::move(handler); }
  void setOnData(DataHandler handler) { onData_ = std::move(handler); }

 protected:
  // For doubles that override send() and use nothing else.
  SocketTransport() = default;

 private:
  void onSocketConnect();
  void onSocketDisconnect(SIPUASocketInterface& socket, std::optional<int> code,
                          std::optional<std::string> reason);
  void onSocketData(const SIPUASocketInterface::Data& data);
  // `slowest`: wait the longest delay at once (the server's certificate was refused, which
  // quick retries cannot mend).
  void reconnect(bool slowest = false);
  void cancelRecoveryTimer();
  void getSocket();
  void installSocketCallbacks();
  void muteSocketCallbacks();

  TransportStatus status_ = TransportStatus::disconnected;
  std::shared_ptr<SIPUASocketInterface> socket_;
  std::vector<SocketInfo> sockets_;
  RecoveryOptions recoveryOptions_;
  int recoverAttempts_ = 0;
  Timer recoveryTimer_;
  // Every reconnection timer still pending (an earlier one is not cancelled by a later one,
  // but none may outlive the transport).
  std::vector<Timer> pendingTimers_;
  bool closed_ = false;
  ConnectingHandler onConnecting_;
  DisconnectHandler onDisconnect_;
  ConnectHandler onConnect_;
  DataHandler onData_;
};

}  // namespace corvane
