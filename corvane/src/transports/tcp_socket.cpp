/*
 * Adapts a TCP connection to the SIP transport interface. connect() builds a fresh
 * SIPUATcpSocketImpl for each attempt and wires its three callbacks to the transport's handlers,
 * so whole messages travel from the client's onMessage to onData(). The flags connected_,
 * connecting_ and closed_ are updated before a handler is called, so the handler sees the new
 * state. A local disconnect() calls onDisconnect() itself, because the client's close() reports
 * nothing.
 */
#include <corvane/logger.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/utils.h>

#include "transports/tcp_socket_impl.h"

namespace corvane {

// The port is kept as text. With "host" and 5060, url_ becomes "host:5060" and sipUri_
// "sip:host:5060;transport=tcp".
SIPUATcpSocket::SIPUATcpSocket(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(std::to_string(port)) {
  url_ = host_ + ":" + port_;
  sipUri_ = "sip:" + host_ + ":" + port_ + ";transport=tcp";
  logger().debug("new() [host:" + url_ + "]");
  logger().debug("TCPC SIP URI: " + sipUri_);
}

// The client's callbacks capture a raw this, and a running socket event can keep the client alive
// a little longer than this object, so they are cleared before the close.
SIPUATcpSocket::~SIPUATcpSocket() {
  if (client_) {
    client_->onOpen = nullptr;
    client_->onMessage = nullptr;
    client_->onClose = nullptr;
    client_->close();
  }
}

void SIPUATcpSocket::connect() {
  logger().debug("connect()");
  if (connected_) {
    logger().debug("TCPSocket " + url_ + " is already connected");
    return;
  }
  if (connecting_) {
    logger().debug("TCPSocket " + url_ + " is connecting");
    return;
  }
  if (client_) disconnect();
  try {
    logger().debug("connecting to TcpSocket " + url_);
    connecting_ = true;
    auto client =
        std::make_shared<SIPUATcpSocketImpl>(host_, static_cast<std::uint16_t>(std::stoi(port_)));
    // Stored before connect() runs, so that the catch block can find and close this client.
    client_ = client;
    client->onOpen = [this] {
      closed_ = false;
      connected_ = true;
      connecting_ = false;
      logger().debug("TcpSocket " + url_ + " connected");
      invokeCallback(onConnect());
    };
    client->onMessage = [this](std::string message) {
      logger().debug("Received TcpSocket data");
      invokeCallback(onData(), Data(std::move(message)));
    };
    client->onClose = [this](std::optional<int> code, std::optional<std::string> reason) {
      logger().debug("Closed [" + (code ? std::to_string(*code) : std::string("null")) + ", " +
                     reason.value_or("null") + "]!");
      connected_ = false;
      connecting_ = false;
      logger().debug("TcpSocket " + url_ + " closed");
      invokeCallback(onDisconnect(), *this, false, code, std::move(reason));
    };
    client->connect();
  } catch (const std::exception& e) {
    logger().error(e.what(), e.what());
    connected_ = false;
    connecting_ = false;
    logger().error(std::string("TcpSocket error: ") + e.what(), e.what());
    // The failure is reported once, below, with code 500; the client is silenced and closed first.
    if (auto client = client_) {
      client->onClose = nullptr;
      client->close();
    }
    invokeCallback(onDisconnect(), *this, false, 500, std::string(e.what()));
  }
}

void SIPUATcpSocket::disconnect() {
  logger().debug("disconnect()");
  if (closed_) return;
  closed_ = true;
  connected_ = false;
  connecting_ = false;
  logger().debug("TcpSocket " + url_ + " closed");
  invokeCallback(onDisconnect(), *this, false, 0, std::string("Client send disconnect"));
  if (auto client = client_) client->close();
}

// Fails in two ways: it throws once disconnect() has set closed_, which onOpen clears, and returns
// false when there is no client or its socket is not open.
bool SIPUATcpSocket::send(const std::string& data) {
  logger().debug("send()");
  if (closed_) throw std::runtime_error("transport closed");
  if (!client_ || !client_->send(data)) {
    logger().error("send() | error sending message: the TCP connection to " + url_ +
                   " is not open");
    return false;
  }
  return true;
}

}  // namespace corvane
