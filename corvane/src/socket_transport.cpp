/*
 * Keeps one SIP connection going over a list of interchangeable web sockets. The constructor picks
 * a socket at random, connect() hooks its callbacks to the transport, and the socket's reports
 * move status_ before they are passed on to the owner. A lost connection marks its socket as
 * failed and starts a timer with a growing random delay, after which getSocket() picks again and
 * connect() runs once more. disconnect() sets closed_, which connect(), the disconnect handler and
 * the timer check, so that a close asked for by the owner is not undone by recovery.
 */
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/message_bounds.h>
#include <corvane/random.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/transports/web_socket.h>

#include <algorithm>
#include <cmath>

namespace corvane {

std::string toString(TransportStatus status) {
  switch (status) {
    case TransportStatus::connecting:
      return "TransportStatus.connecting";
    case TransportStatus::connected:
      return "TransportStatus.connected";
    case TransportStatus::disconnected:
      return "TransportStatus.disconnected";
  }
  return "TransportStatus.unknown";
}

std::string toString(SocketStatus status) {
  return status == SocketStatus::ready ? "SocketStatus.ready" : "SocketStatus.error";
}

SocketTransport::SocketTransport(std::vector<std::shared_ptr<SIPUASocketInterface>> sockets,
                                 RecoveryOptions recoveryOptions)
    : recoveryOptions_(recoveryOptions) {
  logger().debug("Socket Transport new()");
  if (sockets.empty()) {
    throw TypeError("invalid argument: Must recieve atleast 1 web socket");
  }
  for (auto& socket : sockets) {
    if (!socket) throw TypeError("invalid argument: a socket is missing");
    sockets_.push_back(SocketInfo{std::move(socket), SocketStatus::ready});
  }
  // From here on socket_ is set, and connect(), disconnect() and send() rely on that without a
  // null check.
  getSocket();
}

SocketTransport::~SocketTransport() {
  // The timer callbacks capture a plain this, so none may outlive the transport.
  for (Timer timer : pendingTimers_) timers::clearTimeout(timer);
  if (!socket_) return;  // a double
  // The sockets may outlive the transport (a given configuration may still share them): they
  // must not call back into it, and its connection ends with it.
  for (auto& info : sockets_) {
    info.socket->setOnConnect(nullptr);
    info.socket->setOnDisconnect(nullptr);
    info.socket->setOnData(nullptr);
  }
  // With the callbacks already removed, this close reaches no owner and starts no recovery.
  if (status_ != TransportStatus::disconnected) socket_->disconnect();
}

void SocketTransport::connect() {
  logger().debug("Transport connect()");
  if (status_ == TransportStatus::connected) {
    logger().debug("Transport is already connected");
    return;
  }
  if (status_ == TransportStatus::connecting) {
    logger().debug("Transport is connecting");
    return;
  }
  // Both are set before the owner is told: a disconnect() from inside its callback sets closed_
  // again, and a nested connect() sees connecting and returns.
  closed_ = false;
  status_ = TransportStatus::connecting;
  auto socket = socket_;
  invokeCallback(onConnecting_, *socket, recoverAttempts_);
  // The owner may have closed the transport from inside its callback.
  if (closed_) return;
  installSocketCallbacks();
  socket->connect();
}

// Ends the connection for good: recovery stops, and the attempt count returns to 0 so that a later
// connect() starts afresh.
void SocketTransport::disconnect() {
  logger().debug("Transport close()");
  closed_ = true;
  recoverAttempts_ = 0;
  status_ = TransportStatus::disconnected;
  cancelRecoveryTimer();
  // The socket's own report of this close is not passed on: the owner hears of it once, below.
  auto socket = socket_;
  muteSocketCallbacks();
  socket->disconnect();
  invokeCallback(
      onDisconnect_, *socket,
      ErrorCause{.status_code = 0, .cause = "disconnect", .reason_phrase = "close by local"});
}

// True means the message was handed to the socket, not that it arrived. Nothing is queued while
// the transport is down: the caller gets false.
bool SocketTransport::send(std::string_view message) {
  logger().debug("Socket Transport send()");
  if (message.size() > message_bounds::kMaxSentMessageBytes) {
    // The proxy would drop the whole connection for it, and every dialog and the registration
    // with it: only this message fails.
    logger().error("unable to send message of " + std::to_string(message.size()) +
                   " bytes, beyond the " + std::to_string(message_bounds::kMaxSentMessageBytes) +
                   " bytes a transport carries");
    return false;
  }
  if (status_ == TransportStatus::connected) {
    socket_->send(std::string(message));
    return true;
  }
  logger().error("unable to send message, transport is not connected. Current state is " +
                 toString(status_));
  return false;
}

void SocketTransport::cancelRecoveryTimer() {
  if (!recoveryTimer_) return;
  timers::clearTimeout(recoveryTimer_);
  std::erase(pendingTimers_, recoveryTimer_);
  recoveryTimer_ = {};
}

// The lambdas hold a plain this. They go on the current socket_, so connect() installs them again
// after getSocket() has picked another one.
void SocketTransport::installSocketCallbacks() {
  socket_->setOnConnect([this] { onSocketConnect(); });
  socket_->setOnDisconnect([this](SIPUASocketInterface& socket, bool, std::optional<int> code,
                                  std::optional<std::string> reason) {
    onSocketDisconnect(socket, code, std::move(reason));
  });
  socket_->setOnData([this](const SIPUASocketInterface::Data& data) { onSocketData(data); });
}

void SocketTransport::muteSocketCallbacks() {
  socket_->setOnConnect([] {});
  socket_->setOnDisconnect(
      [](SIPUASocketInterface&, bool, std::optional<int>, std::optional<std::string>) {});
  socket_->setOnData([](const SIPUASocketInterface::Data&) {});
}

void SocketTransport::onSocketConnect() {
  recoverAttempts_ = 0;
  status_ = TransportStatus::connected;
  cancelRecoveryTimer();
  invokeCallback(onConnect_, *this);
}

void SocketTransport::onSocketDisconnect(SIPUASocketInterface& socket, std::optional<int> code,
                                         std::optional<std::string> reason) {
  status_ = TransportStatus::disconnected;
  ErrorCause cause{.status_code = code ? std::optional<std::int64_t>(*code) : std::nullopt,
                   .cause = "error",
                   .reason_phrase = std::move(reason)};
  // The owner hears of the loss first and may call disconnect() from its callback; the check of
  // closed_ below then skips the recovery.
  invokeCallback(onDisconnect_, socket, cause);
  if (closed_) return;
  // The failed socket is found by address and left out of the next choice by getSocket().
  for (auto& info : sockets_) {
    if (info.socket.get() == &socket) info.status = SocketStatus::error;
  }
  // A failed TLS handshake goes straight to the longest delay. Without a close code the comparison
  // is false and the usual back-off applies.
  reconnect(code == SIPUAWebSocket::kTlsHandshakeFailure);
}

void SocketTransport::onSocketData(const SIPUASocketInterface::Data& data) {
  std::string text;
  if (const auto* received = std::get_if<std::string>(&data)) {
    if (*received == "\r\n") {
      logger().debug("received message with CRLF Keep Alive response");
      return;
    }
    logger().debug("received text message:\n\n" + *received + "\n");
    text = *received;
  } else {
    // The stack works on UTF-8 bytes: each received byte stays one byte of the text.
    const auto& bytes = std::get<std::vector<std::uint8_t>>(data);
    text.assign(bytes.begin(), bytes.end());
    if (text == "\r\n") {
      logger().debug("received message with CRLF Keep Alive response");
      return;
    }
    logger().debug("received binary message:\n\n" + text + "\n");
  }
  invokeCallback(onData_, *this, text);
}

// Plans the next attempt after a random delay whose upper bound doubles with each failure. On the
// third failure in a row k is 3; a random 0.6 gives floor(4.8) + 1 = 5 seconds, which is then held
// between min_interval and max_interval. The exponent stops at 1000 because 2^k would otherwise
// overflow to infinity.
void SocketTransport::reconnect(bool slowest) {
  ++recoverAttempts_;
  const int k = recoverAttempts_;
  const double r = Math::randomDouble();
  // floor(r × 2^k + 1) as floor(r × 2^k) + 1: the product is exact in floating point, while
  // adding 1 first could round an r just below 1 up to the next whole second.
  double delay = std::floor(std::ldexp(r, std::min(k, 1000))) + 1;
  const auto min = static_cast<double>(recoveryOptions_.min_interval);
  const auto max = static_cast<double>(recoveryOptions_.max_interval);
  if (slowest) {
    delay = max;
  } else if (delay < min) {
    delay = min;
  } else if (delay > max) {
    delay = max;
  }
  const auto seconds = static_cast<std::int64_t>(delay);
  logger().debug("reconnection attempt: " + std::to_string(k) + ". next connection attempt in " +
                 std::to_string(seconds) + " seconds");
  // The callback needs its own timer handle, which exists once setTimeout has returned; the shared
  // box is filled then and read when the timer fires.
  auto timer = std::make_shared<Timer>();
  *timer = timers::setTimeout(
      [this, timer] {
        std::erase(pendingTimers_, *timer);
        // A later reconnect() may have stored a newer timer here, which must stay cancellable.
        if (recoveryTimer_ == *timer) recoveryTimer_ = {};
        if (closed_) return;
        // An explicit connect() may have come before the timer; its connection is left alone.
        if (status_ == TransportStatus::connected || status_ == TransportStatus::connecting) {
          return;
        }
        getSocket();
        connect();
      },
      std::chrono::seconds(seconds));
  recoveryTimer_ = *timer;
  // reconnect() does not cancel an earlier retry, so recoveryTimer_ names the latest one while
  // this list holds all that the destructor must clear.
  pendingTimers_.push_back(*timer);
}

void SocketTransport::getSocket() {
  if (sockets_.empty()) throw TypeError("invalid argument: too few sockets");
  std::vector<SocketInfo*> candidates;
  for (auto& info : sockets_) {
    if (info.status != SocketStatus::error) candidates.push_back(&info);
  }
  // Once all sockets have failed, all are given another chance. The recursion goes one level deep,
  // since the list is not empty. With a single socket this is how the same one is tried again.
  if (candidates.empty()) {
    for (auto& info : sockets_) info.status = SocketStatus::ready;
    getSocket();
    return;
  }
  // With three candidates a random 0.5 gives floor(1.5) = 1, the second one. The min below keeps
  // the index in range should the product ever reach the size.
  const auto index = static_cast<std::size_t>(
      std::floor(Math::randomDouble() * static_cast<double>(candidates.size())));
  socket_ = candidates[std::min(index, candidates.size() - 1)]->socket;
}

}  // namespace corvane
