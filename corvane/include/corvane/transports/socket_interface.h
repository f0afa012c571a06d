#pragma once
// The contract every socket kind of the stack fulfils (the WebSocket client, the TCP client), so
// that the one `SocketTransport` of a user agent can drive any of them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class SIPUASocketInterface {
 public:
  // One received message: a text, or the bytes of a binary message.
  using Data = std::variant<std::string, std::vector<std::uint8_t>>;

  virtual ~SIPUASocketInterface() = default;

  // Starts connecting and returns at once; the outcome arrives through the callbacks.
  virtual void connect() = 0;
  // Closes the connection at the transport's request.
  virtual void disconnect() = 0;
  // Hands one text to the socket; true when accepted. Throws std::runtime_error "transport
  // closed" after disconnect().
  virtual bool send(const std::string& data) = 0;
  // Whether an opening handshake is in progress.
  virtual bool isConnecting() const = 0;

  // The address the socket connects to and the SIP URI derived from it (for log lines).
  virtual const std::string& url() const = 0;
  virtual const std::string& sipUri() const = 0;
  // The transport token of the Via header of requests sent over it: "WS", "WSS" or "TCP".
  virtual const std::string& viaTransport() const = 0;

  using ConnectHandler = std::function<void()>;
  // Gets the socket, an error flag that is always false, the close code and the reason; code
  // and reason may be absent.
  using DisconnectHandler =
      std::function<void(SIPUASocketInterface& socket, bool error, std::optional<int> code,
                         std::optional<std::string> reason)>;
  using DataHandler = std::function<void(const Data& data)>;

  // The transport sets the handlers before every connect(); the socket kinds call them through
  // invokeCallback.
  void setOnConnect(ConnectHandler handler) { onConnect_ = std::move(handler); }
  void setOnDisconnect(DisconnectHandler handler) { onDisconnect_ = std::move(handler); }
  void setOnData(DataHandler handler) { onData_ = std::move(handler); }
  const ConnectHandler& onConnect() const { return onConnect_; }
  const DisconnectHandler& onDisconnect() const { return onDisconnect_; }
  const DataHandler& onData() const { return onData_; }

 private:
  ConnectHandler onConnect_;
  DisconnectHandler onDisconnect_;
  DataHandler onData_;
};

// Calls a callback slot through a copy, so that the callback may replace the slot (or destroy
// the object that holds it) while it runs.
template <class Callback, class... Args>
void invokeCallback(const Callback& slot, Args&&... args) {
  if (!slot) return;
  Callback copy = slot;
  copy(std::forward<Args>(args)...);
}

}  // namespace corvane
