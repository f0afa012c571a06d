#pragma once
// SIP over a plain TCP connection to a configured host and port. Outgoing texts are written as
// their UTF-8 bytes in send order; the received stream is cut into whole messages by their
// Content-Length, so the transport's data handler gets one SIP message at a time. A close by
// the peer, a stream error, a stream that cannot be cut and a connection that does not open
// within kConnectTimeout all reach the transport as a close.
#include <corvane/transports/socket_interface.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane {

class SIPUATcpSocketImpl;

struct TcpSocketSettings {
  bool allowBadCertificate = false;  // nothing reads it: the connection carries no TLS
};

class SIPUATcpSocket final : public SIPUASocketInterface {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{10000};

  SIPUATcpSocket(std::string host, std::uint16_t port);
  ~SIPUATcpSocket() override;
  SIPUATcpSocket(const SIPUATcpSocket&) = delete;
  SIPUATcpSocket& operator=(const SIPUATcpSocket&) = delete;

  void connect() override;
  void disconnect() override;
  // Returns false, and queues nothing, while no connection is open; throws "transport closed"
  // after disconnect().
  bool send(const std::string& data) override;
  bool isConnecting() const override { return connecting_; }

  const std::string& url() const override { return url_; }
  const std::string& sipUri() const override { return sipUri_; }
  const std::string& viaTransport() const override { return viaTransport_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  bool isConnected() const { return connected_; }

 private:
  std::string host_;
  std::string port_;
  std::string url_;
  std::string sipUri_;
  std::string viaTransport_ = "TCP";
  std::shared_ptr<SIPUATcpSocketImpl> client_;
  bool closed_ = false;
  bool connected_ = false;
  bool connecting_ = false;
  TcpSocketSettings tcpSocketSettings_;
};

}  // namespace corvane
