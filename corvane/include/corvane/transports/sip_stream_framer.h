#pragma once
// Cuts a SIP byte stream (SIP over TCP) into whole messages: a message ends after its blank
// line plus the number of body bytes its Content-Length names (RFC 3261 section 18.3). CR LF
// keep-alives between messages (RFC 5626) are skipped. A stream that cannot be cut (a header
// section or body beyond the bounds, a malformed or contradictory Content-Length) cannot be
// resynchronised: the framer stops with an error and the connection must be closed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class SipStreamFramer {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

  // Appends received bytes and returns the messages they complete, in order. After an error
  // nothing more is returned.
  std::vector<std::string> append(std::string_view bytes);

  // Why the stream could not be cut; none while it can.
  const std::optional<std::string>& error() const { return error_; }
  // Bytes received but not yet part of a whole message.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::optional<std::string> nextMessage();

  std::string buffer_;
  // How far the buffer has been searched for the end of the header section.
  std::size_t searched_ = 0;
  std::optional<std::string> error_;
};

}  // namespace corvane
