#pragma once

// Just enough SIP on the wire for fixtures and proofs to talk to a real peer: read a message,
// cut a TCP stream into messages, answer a digest challenge (RFC 3261 section 22, RFC 2617).
// This is a test tool, not a SIP stack: it trusts the peer to send well-formed messages.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::peers {

struct SipMessage {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  bool isResponse() const;
  int statusCode() const;  // 0 for a request
  std::string method() const;  // the request's method, or the CSeq method of a response
  // The first header of that name (case-insensitive; compact forms are understood).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Parses one whole message (start line, headers, blank line, body).
std::optional<SipMessage> parseSipMessage(std::string_view text);

// A request with a Content-Length of its body; `headers` are written in order.
std::string sipRequest(std::string_view method, std::string_view uri,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body = {});

// Cuts a byte stream (SIP over TCP or TLS) into messages by their Content-Length, skipping
// keep-alive CRLFs between them.
class SipStreamReader {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  std::optional<SipMessage> next();

 private:
  std::string buffer_;
};

struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // empty: MD5
  std::vector<std::string> qop;  // offered qop values, empty if none
  bool stale = false;
};

// Parses the value of a WWW-Authenticate or Proxy-Authenticate header ("Digest realm=...").
std::optional<DigestChallenge> parseDigestChallenge(std::string_view value);

std::string md5Hex(std::string_view text);

// The request-digest of RFC 2617 3.2.2.1 for MD5: with qop "auth" when `qop` is "auth",
// the RFC 2069 form when it is empty.
std::string digestResponse(std::string_view username, std::string_view realm,
                           std::string_view password, std::string_view method,
                           std::string_view uri, std::string_view nonce, std::string_view qop,
                           std::string_view nc, std::string_view cnonce);

// The value of an Authorization (or Proxy-Authorization) header answering `challenge`; uses
// qop=auth when the challenge offers it.
std::string digestAuthorization(const DigestChallenge& challenge, std::string_view username,
                                std::string_view password, std::string_view method,
                                std::string_view uri, std::string_view cnonce,
                                unsigned nonceCount = 1);

// Where a test's SIP messages go and come from: a TCP connection (SipTcpClient), a WebSocket.
class SipChannel {
 public:
  virtual ~SipChannel() = default;
  virtual void send(std::string_view message) = 0;
  // The next message, or nothing if none came within `timeout` or the peer closed.
  virtual std::optional<SipMessage> receive(std::chrono::milliseconds timeout) = 0;
  // The Via of requests sent over it: transport ("TCP", "WSS") and sent-by ("127.0.0.1:5062").
  virtual std::string viaTransport() const = 0;
  virtual std::string viaSentBy() const = 0;

  // The next message that is not a provisional (1xx) response.
  std::optional<SipMessage> receiveFinal(std::chrono::milliseconds timeout);
};

// A blocking SIP-over-TCP connection to 127.0.0.1, for fixtures and tests that need a few
// requests without an event loop.
class SipTcpClient : public SipChannel {
 public:
  // Throws std::runtime_error if it cannot connect within `timeout`.
  SipTcpClient(std::uint16_t port, std::chrono::milliseconds timeout);
  ~SipTcpClient() override;
  SipTcpClient(const SipTcpClient&) = delete;
  SipTcpClient& operator=(const SipTcpClient&) = delete;

  std::uint16_t localPort() const;
  void send(std::string_view message) override;  // throws std::runtime_error on failure
  std::optional<SipMessage> receive(std::chrono::milliseconds timeout) override;
  std::string viaTransport() const override { return "TCP"; }
  std::string viaSentBy() const override;

 private:
  int fd_ = -1;
  SipStreamReader reader_;
};

struct SipUser {
  std::string username;  // letters, digits and . _ ~ + -
  std::string password;
};

// A request outside any dialog, for sendWithDigest.
struct OutOfDialogRequest {
  std::string method;
  std::string requestUri;
  std::string from;  // an address: sip:alice@quillmarsh.test
  std::string to;
  std::vector<std::pair<std::string, std::string>> headers{};  // Contact, Expires, ...
  std::string body{};
};

struct DigestExchange {
  std::optional<SipMessage> challenge;  // the 401 or 407, if the request was challenged
  std::optional<SipMessage> final;      // the last final response (nothing: none came in time)
};

// Sends `request` over `channel` (Via, Max-Forwards, tags, Call-ID and CSeq filled in) and, if
// a 401 or 407 digest challenge answers it, sends it again with `account`'s credentials.
// Blocking: call it from a thread of its own when the far end needs this thread's event loop.
DigestExchange sendWithDigest(SipChannel& channel, const OutOfDialogRequest& request,
                              const SipUser& account,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quillmarsh::peers
