#pragma once
// Servers the WebSocket client tests talk to: a raw TCP server that answers the opening
// handshake only when the test says so (or never), a QWebSocketServer over ws or wss, and the
// trust of a throwaway certificate for the wss cases.
#include <QCryptographicHash>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmarsh/testing/throwaway_certificate.h"
#include "support/scoped_trust.h"
#include "transport_test_support.h"

namespace corvane::test {

// Accepts TCP connections and reads the opening handshake; answers it only on accept().
class RawHandshakeServer {
 public:
  RawHandshakeServer() {
    application();
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket_ = socket;
        QObject::connect(socket, &QTcpSocket::readyRead,
                         [this, socket] { request_ += socket->readAll().toStdString(); });
      }
    });
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(server_.serverPort()) + "/sip";
  }
  bool requestArrived() const { return request_.find("\r\n\r\n") != std::string::npos; }
  const std::string& request() const { return request_; }
  bool peerOpen() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

  // Completes the handshake, choosing the subprotocol or none.
  void accept(std::optional<std::string> protocol) {
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = request_.find(marker);
    if (at == std::string::npos || !socket_) return;
    const std::string key =
        request_.substr(at + marker.size(), request_.find("\r\n", at) - at - marker.size());
    const QByteArray accept =
        QCryptographicHash::hash(
            QByteArray::fromStdString(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"),
            QCryptographicHash::Sha1)
            .toBase64();
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept.toStdString() + "\r\n";
    if (protocol) response += "Sec-WebSocket-Protocol: " + *protocol + "\r\n";
    response += "\r\n";
    socket_->write(response.data(), static_cast<qint64>(response.size()));
    socket_->flush();
  }

 private:
  QTcpServer server_;
  QPointer<QTcpSocket> socket_;
  std::string request_;
};

// A WebSocket server that speaks "sip", over ws or (given a certificate) wss. It keeps the text
// messages of each connection apart.
class SipWebSocketServer {
 public:
  explicit SipWebSocketServer(const quillmarsh::testing::ThrowawayCertificate* tls = nullptr)
      : server_(QStringLiteral("test"),
                tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode) {
    application();
    server_.setSupportedSubprotocols({QStringLiteral("sip")});
    if (tls) {
      QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
      ssl.setLocalCertificate(tls->certificate);
      ssl.setPrivateKey(tls->key);
      ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
      server_.setSslConfiguration(ssl);
    }
    secure_ = tls != nullptr;
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
      while (QWebSocket* socket = server_.nextPendingConnection()) {
        const std::size_t index = connections.size();
        connections.push_back(socket);
        messages.emplace_back();
        QObject::connect(socket, &QWebSocket::textMessageReceived, [this, index](const QString& t) {
          messages[index].push_back(t.toStdString());
        });
      }
    });
  }
  ~SipWebSocketServer() {
    for (auto& connection : connections) delete connection;
  }
  SipWebSocketServer(const SipWebSocketServer&) = delete;
  SipWebSocketServer& operator=(const SipWebSocketServer&) = delete;

  std::string url() const {
    return std::string(secure_ ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(server_.serverPort()) + "/sip";
  }

  std::vector<QPointer<QWebSocket>> connections;
  std::vector<std::vector<std::string>> messages;

 private:
  QWebSocketServer server_;
  bool secure_ = false;
};

}  // namespace corvane::test
