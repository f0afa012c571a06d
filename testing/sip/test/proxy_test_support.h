#pragma once
// What the tests of the private Kamailio's platform behaviour share: the test program's
// arguments for its QCoreApplication, the demo's domain, trust in the proxy's own certificate
// only, and answering what the proxy sends a watcher.
//
//   QCoreApplication app(proxy_test::argc, proxy_test::argv);
//   WebSocketSipChannel channel(proxy_test::trustingOnly(kamailio.caFile()));
//   auto notify = proxy_test::notifyWhere(channel, isIdle, 15s, seen);

#include <QSslCertificate>
#include <QSslConfiguration>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers::proxy_test {

inline int argc = 1;
inline char programName[] = "testing_sip_platform_test";
inline char* argv[] = {programName, nullptr};

inline constexpr const char* kDomain = "demo.quillmarsh.test";

inline QSslConfiguration trustingOnly(const std::filesystem::path& caFile) {
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return ssl;
}

// A response to `request` with no body (a To tag of its own when the request's To has none).
inline std::string answerTo(const SipMessage& request, int code = 200,
                            const std::string& reason = "OK") {
  std::string answer = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  for (const auto& via : request.headerValues("Via")) answer += "Via: " + via + "\r\n";
  answer += "From: " + request.header("From").value_or("") + "\r\n";
  std::string to = request.header("To").value_or("");
  if (to.find(";tag=") == std::string::npos) to += ";tag=t" + randomHex(4);
  answer += "To: " + to + "\r\n";
  answer += "Call-ID: " + request.header("Call-ID").value_or("") + "\r\n";
  answer += "CSeq: " + request.header("CSeq").value_or("") + "\r\n";
  answer += "Content-Length: 0\r\n\r\n";
  return answer;
}

// The next NOTIFY on the channel that satisfies `wanted`, answering every NOTIFY 200 (as a
// watcher must); none within `timeout`. `seen` collects each one's Subscription-State and body.
inline std::optional<SipMessage> notifyWhere(SipChannel& channel,
                                             const std::function<bool(const SipMessage&)>& wanted,
                                             std::chrono::milliseconds timeout,
                                             std::string& seen) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = channel.receive(200ms);
    if (!message || message->isResponse() || message->method() != "NOTIFY") continue;
    channel.send(answerTo(*message));
    seen += message->header("Subscription-State").value_or("") + "\n" + message->body +
            "\n----\n";
    if (wanted(*message)) return message;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::peers::proxy_test
