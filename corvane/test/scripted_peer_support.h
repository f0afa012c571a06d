#pragma once
// Alice's user agent over a socket the test drives, on the manual clock, and the peer's side of
// the wire, which the test scripts: it reads what the user agent sent and writes answers and
// requests back through the whole receive path (transport, parser, sanity checks, routing).
#include <corvane/timers.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message_test_support.h"
#include "transport_test_support.h"
#include "ua_test_support.h"

namespace corvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A response to the request: its Via, From, To (with the tag given when it has none), Call-ID
// and CSeq, then the extra headers and a Content-Length.
inline std::string responseTo(const quillmarsh::peers::SipMessage& request, int code,
                              const std::string& reason, const Headers& extra = {},
                              const std::string& toTag = "peertag", const std::string& body = {}) {
  std::string out = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  for (const std::string& via : request.headerValues("Via")) out += "Via: " + via + "\r\n";
  out += "From: " + request.header("From").value_or("") + "\r\n";
  std::string to = request.header("To").value_or("");
  if (to.find(";tag=") == std::string::npos && !toTag.empty()) to += ";tag=" + toTag;
  out += "To: " + to + "\r\n";
  out += "Call-ID: " + request.header("Call-ID").value_or("") + "\r\n";
  out += "CSeq: " + request.header("CSeq").value_or("") + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

class ScriptedPeerTest : public SeededCore {
 protected:
  void SetUp() override {
    SeededCore::SetUp();
    application();
    ua = std::make_shared<UA>(settings(), transport);
  }
  void TearDown() override {
    ua.reset();
    SeededCore::TearDown();
  }

  virtual Settings settings() { return aliceSettings(); }

  // A new user agent over a new connection, for a test that runs several cases.
  void renew(const Settings& s) {
    ua.reset();
    socket = std::make_shared<FakeSocket>();
    transport = std::make_shared<SocketTransport>(
        std::vector<std::shared_ptr<SIPUASocketInterface>>{socket}, RecoveryOptions{});
    ua = std::make_shared<UA>(s, transport);
  }

  // Starts the user agent and opens the connection.
  void connect() {
    ua->start();
    socket->open();
  }

  std::size_t sentCount() const { return socket->sent.size(); }
  // The i-th message the user agent sent, read.
  quillmarsh::peers::SipMessage sent(std::size_t i) const {
    auto message = quillmarsh::peers::parseSipMessage(socket->sent.at(i));
    if (!message) ADD_FAILURE() << "unreadable: " << socket->sent.at(i);
    return message.value_or(quillmarsh::peers::SipMessage{});
  }
  quillmarsh::peers::SipMessage last() const { return sent(sentCount() - 1); }
  // The status code of the i-th message the user agent sent (0 for a request).
  int sentStatus(std::size_t i) const { return sent(i).statusCode(); }

  // Hands a text to the user agent as the peer's.
  void deliver(const std::string& text) { socket->receive(SIPUASocketInterface::Data(text)); }
  void answer(const quillmarsh::peers::SipMessage& request, int code, const std::string& reason,
              const Headers& extra = {}, const std::string& toTag = "peertag") {
    deliver(responseTo(request, code, reason, extra, toTag));
  }

  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::shared_ptr<SocketTransport> transport = std::make_shared<SocketTransport>(
      std::vector<std::shared_ptr<SIPUASocketInterface>>{socket}, RecoveryOptions{});
  std::shared_ptr<UA> ua;
};

}  // namespace corvane::test
