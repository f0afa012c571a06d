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
  // Closes on request.
  virtual void disconnect() = 0;
  // Hands one text to the socket; true when accepted. Throws std::runtime_error "transport
  // closed" after disconnect().
  virtual bool send(const std::string& data) = 0;
  // Whether an opening handshake is in progress.
  virtual bool isConnecting() const = 0;

  // The address the socket connects to and the SIP URI derived from it (for log lines).
  virtual const std::string& url() const = 0;
  virtual const std::string& sip_uri() const = 0;
  // The transport token of the Via header of requests sent over it: "WS", "WSS" or "TCP".
  virtual const std::string& via_transport() const = 0;

  // Filled by the transport before every connect(). ondisconnect gets (socket, error flag,
  // close code, reason); the flag is always false, and code and reason may be absent.
  std::function<void()> onconnect;
  std::function<void(SIPUASocketInterface& socket, bool error, std::optional<int> code,
                     std::optional<std::string> reason)>
      ondisconnect;
  std::function<void(const Data& data)> ondata;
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
