#pragma once
// Shared pieces of the transport tests: a socket the test drives by hand, the one Qt
// application of the test program, and an event-loop wait.
#include <corvane/transports/socket_interface.h>
#include <corvane/transports/socket_transport.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <chrono>
#include <string>
#include <vector>

#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"

namespace corvane::test {

// A socket whose connection opens, closes and receives when the test says so.
class FakeSocket final : public SIPUASocketInterface {
 public:
  explicit FakeSocket(std::string url = "wss://fake.example.com:5065") : url_(std::move(url)) {}

  void connect() override {
    ++connectCalls;
    connecting_ = true;
  }
  void disconnect() override {
    ++disconnectCalls;
    connecting_ = false;
    invokeCallback(onDisconnect(), *this, false, 0, std::string("Client send disconnect"));
  }
  bool send(const std::string& data) override {
    sent.push_back(data);
    return true;
  }
  bool isConnecting() const override { return connecting_; }
  const std::string& url() const override { return url_; }
  const std::string& sipUri() const override { return url_; }
  const std::string& viaTransport() const override { return via_; }

  void open() {
    connecting_ = false;
    invokeCallback(onConnect());
  }
  void lose(int code, std::string reason) {
    connecting_ = false;
    invokeCallback(onDisconnect(), *this, false, code, std::move(reason));
  }
  void receive(Data data) { invokeCallback(onData(), data); }

  int connectCalls = 0;
  int disconnectCalls = 0;
  std::vector<std::string> sent;

 private:
  std::string url_;
  std::string via_ = "WSS";
  bool connecting_ = false;
};

// The test program's one Qt application (sockets need its event loop).
inline QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "corvane_transport_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Turns the event loop until the condition holds or the time is up.
template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  application();
  return QTest::qWaitFor(condition, static_cast<int>(timeout.count()));
}

// Turns the event loop for a while (for "nothing else happens" checks and deferred deletes).
inline void spin(std::chrono::milliseconds time = std::chrono::milliseconds(50)) {
  application();
  QTest::qWait(static_cast<int>(time.count()));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// An unauthenticated REGISTER of the user, as wire text, sent over a transport with that Via
// token from a made-up .invalid host.
inline std::string registerRequest(const std::string& domain, const std::string& user,
                                   const std::string& viaTransport, const std::string& tag) {
  const std::string host = "reg" + tag + ".invalid";
  const std::string aor = "sip:" + user + "@" + domain;
  return quillmarsh::peers::sipRequest(
      "REGISTER", "sip:" + domain,
      {{"Via", "SIP/2.0/" + viaTransport + " " + host + ";branch=z9hG4bK" + tag},
       {"Max-Forwards", "70"},
       {"To", "<" + aor + ">"},
       {"From", "<" + aor + ">;tag=" + tag},
       {"Call-ID", "call-" + tag},
       {"CSeq", "1 REGISTER"},
       {"Contact", "<sip:" + user + "@" + host + ";transport=" + viaTransport + ">"},
       {"Expires", "600"}});
}

// Connects a transport over the socket to Kamailio, sends an unauthenticated REGISTER of alice
// and expects exactly one whole message back: the 401 challenge of that REGISTER.
inline void expectChallengedRegister(std::shared_ptr<SIPUASocketInterface> socket,
                                     const quillmarsh::peers::KamailioFixture& kamailio,
                                     const std::string& viaTransport, const std::string& tag) {
  SocketTransport transport({std::move(socket)}, RecoveryOptions{});
  std::vector<std::string> received;
  transport.setOnData([&](SocketTransport&, const std::string& text) { received.push_back(text); });
  transport.connect();
  ASSERT_TRUE(waitFor([&] { return transport.isConnected(); })) << kamailio.log();
  ASSERT_TRUE(transport.send(registerRequest(kamailio.domain(), "alice", viaTransport, tag)));
  ASSERT_TRUE(waitFor([&] { return !received.empty(); })) << kamailio.log();
  auto answer = quillmarsh::peers::parseSipMessage(received[0]);
  ASSERT_TRUE(answer) << received[0];
  EXPECT_EQ(answer->statusCode(), 401) << answer->startLine;
  EXPECT_EQ(answer->header("Call-ID"), "call-" + tag);
  EXPECT_EQ(received[0].size(), received[0].find("\r\n\r\n") + 4 + answer->body.size())
      << "exactly one whole message";
  auto challenge =
      quillmarsh::peers::parseDigestChallenge(answer->header("WWW-Authenticate").value_or(""));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->realm, kamailio.domain());
  transport.disconnect();
  spin(std::chrono::milliseconds(10));
}

}  // namespace corvane::test
