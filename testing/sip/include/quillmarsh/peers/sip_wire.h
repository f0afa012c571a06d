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

// A blocking SIP-over-TCP connection to 127.0.0.1, for fixtures and tests that need a few
// requests without an event loop.
class SipTcpClient {
 public:
  // Throws std::runtime_error if it cannot connect within `timeout`.
  SipTcpClient(std::uint16_t port, std::chrono::milliseconds timeout);
  ~SipTcpClient();
  SipTcpClient(const SipTcpClient&) = delete;
  SipTcpClient& operator=(const SipTcpClient&) = delete;

  std::uint16_t localPort() const;
  void send(std::string_view message);  // throws std::runtime_error on failure
  // The next message, or nothing if none came within `timeout` or the peer closed.
  std::optional<SipMessage> receive(std::chrono::milliseconds timeout);
  // The next response that is not provisional (1xx).
  std::optional<SipMessage> receiveFinal(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  SipStreamReader reader_;
};

}  // namespace quillmarsh::peers
