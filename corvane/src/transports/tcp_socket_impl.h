#pragma once
// One TCP connection attempt of the TCP client: the socket, the connect time-out and the
// framing of the received stream. It reports a close at most once.
#include <corvane/timers.h>
#include <corvane/transports/sip_stream_framer.h>

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QTcpSocket;

namespace corvane {

class SIPUATcpSocketImpl : public std::enable_shared_from_this<SIPUATcpSocketImpl> {
 public:
  SIPUATcpSocketImpl(std::string host, std::uint16_t port);
  ~SIPUATcpSocketImpl();
  SIPUATcpSocketImpl(const SIPUATcpSocketImpl&) = delete;
  SIPUATcpSocketImpl& operator=(const SIPUATcpSocketImpl&) = delete;

  std::function<void()> onOpen;
  std::function<void(std::string message)> onMessage;
  std::function<void(std::optional<int> code, std::optional<std::string> reason)> onClose;

  void connect();
  // Writes the text's bytes; false when no connection is open.
  bool send(const std::string& data);
  // Closes the connection, if any, without a report.
  void close();
  bool isOpen() const;

 private:
  void failed(std::optional<int> code, std::optional<std::string> reason);
  void readAvailable();

  std::string host_;
  std::uint16_t port_;
  QPointer<QTcpSocket> socket_;
  bool open_ = false;
  bool closed_ = false;
  Timer connectTimer_;
  SipStreamFramer framer_;
};

}  // namespace corvane
