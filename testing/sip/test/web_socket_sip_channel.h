/*
 * Gives tests a SIP channel over a QWebSocket, with Qt's signals turned into blocking calls. The
 * constructor's handlers only record: text frames go into inbox_, TLS errors into sslErrors_, a
 * socket error into failed_. open() and receive() then turn the Qt event loop until those records
 * or the socket's state let them return, or their time runs out.
 */
#pragma once

#include <QSslConfiguration>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <deque>
#include <string>

#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers {

// SIP over a WebSocket (RFC 7118): one message per text frame. Its Via and Contact carry a
// made-up .invalid host, as a browser's would.
class WebSocketSipChannel : public SipChannel {
 public:
  explicit WebSocketSipChannel(const QSslConfiguration& ssl) {
    socket_.setSslConfiguration(ssl);
    QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                     [this](const QString& text) { inbox_.push_back(text.toStdString()); });
    QObject::connect(&socket_, &QWebSocket::sslErrors, [this](const QList<QSslError>& errors) {
      for (const auto& error : errors) sslErrors_ << error.errorString();
    });
    QObject::connect(&socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error),
                     [this](QAbstractSocket::SocketError) { failed_ = true; });
  }

  // failed_ is never reset, so one object serves one connection: after a socket error a further
  // open() returns false.
  bool open(const std::string& url) {
    transport_ = url.rfind("wss:", 0) == 0 ? "WSS" : "WS";
    QWebSocketHandshakeOptions options;
    options.setSubprotocols({QStringLiteral("sip")});
    socket_.open(QUrl(QString::fromStdString(url)), options);
    const bool settled = QTest::qWaitFor(
        [this] { return failed_ || socket_.state() == QAbstractSocket::ConnectedState; }, 5000);
    return settled && !failed_ && socket_.state() == QAbstractSocket::ConnectedState;
  }
  QWebSocket& socket() { return socket_; }
  QString failure() const {
    return socket_.errorString() + " " + sslErrors_.join(QStringLiteral("; "));
  }
  const QStringList& sslErrors() const { return sslErrors_; }
  std::string contact(const std::string& user) const {
    // The parameter stays ws even when viaTransport() answers WSS.
    return "sip:" + user + "@" + host_ + ";transport=ws";
  }

  void send(std::string_view message) override {
    // The view need not end in a NUL, so its length is passed along.
    socket_.sendTextMessage(QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
  }
  std::optional<SipMessage> receive(std::chrono::milliseconds timeout) override {
    // Returns at once when a frame already waits. A timeout leaves the queue untouched, so a late
    // frame goes to the next call.
    if (!QTest::qWaitFor([this] { return !inbox_.empty(); }, static_cast<int>(timeout.count()))) {
      return std::nullopt;
    }
    auto message = parseSipMessage(inbox_.front());
    inbox_.pop_front();
    return message;
  }
  std::string viaTransport() const override { return transport_; }
  std::string viaSentBy() const override { return host_; }

 private:
  QWebSocket socket_;
  std::deque<std::string> inbox_;
  QStringList sslErrors_;
  bool failed_ = false;
  std::string transport_ = "WSS";
  // Drawn once per object, so Via and Contact name the same host.
  std::string host_ = randomHex(6) + ".invalid";
};

}  // namespace quillmarsh::peers
