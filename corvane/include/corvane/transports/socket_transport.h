#pragma once
// What a message leaves on: the socket transport. The transport layer gives it its sockets,
// connection states and reconnection; the message layer only sends wire text through it, and
// tests stand in for it with a recorder.
#include <string_view>

namespace corvane {

class SocketTransport {
 public:
  virtual ~SocketTransport() = default;
  // Hands one message's wire text to the socket; false when the transport is not connected
  // (the text is then dropped).
  virtual bool send(std::string_view data) = 0;
};

}  // namespace corvane
