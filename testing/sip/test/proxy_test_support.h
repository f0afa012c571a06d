#pragma once
// What the tests of the private Kamailio's platform behaviour share: the test program's
// arguments for its QCoreApplication, the demo's domain and proxy, trust in the proxy's own
// certificate only, subscribing to an extension's dialog state, and answering what the proxy
// sends a watcher.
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

#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers::proxy_test {

inline int argc = 1;
inline char programName[] = "testing_sip_platform_test";
inline char* argv[] = {programName, nullptr};

inline constexpr const char* kDomain = "demo.quillmarsh.test";

// The demo's proxy: extensions, caller IDs, presence, the conference bridge's account and every
// client authenticated.
inline KamailioOptions demoProxy() {
  KamailioOptions options;
  options.domain = kDomain;
  options.users = {{"ada-softphone", "ada-" + randomHex(6)},
                   {"grace-softphone", "grace-" + randomHex(6)},
                   {"katherine-softphone", "katherine-" + randomHex(6)},
                   {"conference-bridge", "bridge-" + randomHex(6)}};
  options.extensions = {
      {"1001", "ada-softphone"}, {"1002", "grace-softphone"}, {"1003", "katherine-softphone"}};
  options.identities = {{"ada-softphone", "1001", "Ada Lovelace"},
                        {"grace-softphone", "1002", "Grace Hopper"},
                        {"katherine-softphone", "1003", "Katherine Johnson"}};
  options.defines = {"WITH_CONFERENCE"};
  options.presence = true;
  options.authenticateAll = true;
  return options;
}

// `watcher` subscribes over `channel` to the dialog state of `presentity` (a SIP URI).
inline DigestExchange subscribeToDialog(WebSocketSipChannel& channel,
                                        const KamailioFixture& kamailio, const SipUser& watcher,
                                        const std::string& presentity) {
  return sendWithDigest(channel,
                        {.method = "SUBSCRIBE",
                         .requestUri = presentity,
                         .from = kamailio.addressOf(watcher.username),
                         .to = presentity,
                         .headers = {{"Contact", "<" + channel.contact(watcher.username) + ">"},
                                     {"Event", "dialog"},
                                     {"Accept", "application/dialog-info+xml"},
                                     {"Expires", "600"}}},
                        watcher);
}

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
                                             std::chrono::milliseconds timeout, std::string& seen) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = channel.receive(200ms);
    if (!message || message->isResponse() || message->method() != "NOTIFY") continue;
    channel.send(answerTo(*message));
    seen += message->header("Subscription-State").value_or("") + "\n" + message->body + "\n----\n";
    if (wanted(*message)) return message;
  }
  return std::nullopt;
}

}  // namespace quillmarsh::peers::proxy_test
