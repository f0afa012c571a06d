#pragma once
// SIP over WebSocket (RFC 7118, subprotocol "sip"): the socket kind the user agent uses. One
// `SIPUAWebSocket` stands for the server's URL; every connection attempt gets a fresh client
// with a generation of its own, so that nothing of an abandoned attempt (a late handshake, a
// late frame, a queued send) can touch a newer connection. TLS is verified against the
// system's (or the process's default, or the settings' own) trust store; nothing here can turn
// verification off. An attempt refused on the server's certificate closes with
// kTlsHandshakeFailure.
#include <corvane/transports/socket_interface.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QSslConfiguration;

namespace corvane {

class SIPUAWebSocketImpl;

struct WebSocketSettings {
  // The interval of WebSocket pings; a ping not answered by a pong within one interval closes
  // the connection. Without an interval no pings are sent.
  std::optional<std::chrono::milliseconds> pingInterval{};
  // Extra HTTP headers of the opening handshake, in order. Names must be tokens and values
  // free of CR, LF and NUL.
  std::vector<std::pair<std::string, std::string>> extraHeaders{};
  // The TLS configuration of a wss connection, asked afresh before every attempt (so that trust
  // anchors changed on disk since the last one count); none uses the process's default
  // configuration. Peer verification stays on whatever it answers.
  std::function<QSslConfiguration()> tlsConfiguration{};
};

class SIPUAWebSocket final : public SIPUASocketInterface {
 public:
  // The opening handshake and the TCP (and TLS) connection inside it must complete within
  // this time.
  static constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
  // The largest message accepted from the server; a larger one closes the connection (1009).
  static constexpr std::int64_t kMaxIncomingMessageBytes = 1 << 20;
  // The close code of an attempt whose TLS handshake failed on the server's certificate (RFC
  // 6455, 7.4.1: never sent by a peer, so a server cannot claim it).
  static constexpr int kTlsHandshakeFailure = 1015;

  // Throws AssertionError "Invalid argument: " + url when the URL is no absolute URI with
  // scheme "wss" or "ws" and a host.
  explicit SIPUAWebSocket(std::string url, WebSocketSettings settings = {});
  ~SIPUAWebSocket() override;
  SIPUAWebSocket(const SIPUAWebSocket&) = delete;
  SIPUAWebSocket& operator=(const SIPUAWebSocket&) = delete;

  void connect() override;
  void disconnect() override;
  bool send(const std::string& data) override;
  bool isConnecting() const override;

  const std::string& url() const override { return url_; }
  const std::string& sipUri() const override { return sipUri_; }
  const std::string& viaTransport() const override { return viaTransport_; }
  const WebSocketSettings& settings() const { return webSocketSettings_; }
  bool isConnected() const { return connected_; }

 private:
  std::string url_;
  std::string sipUri_;
  std::string viaTransport_;
  std::shared_ptr<SIPUAWebSocketImpl> client_;
  bool closed_ = false;
  bool connected_ = false;
  WebSocketSettings webSocketSettings_;
};

}  // namespace corvane
