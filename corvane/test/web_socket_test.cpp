/*
 * Drives SIPUAWebSocket, alone and beneath a SocketTransport, against local servers and a Kamailio
 * fixture. A typical test starts a server, builds the socket on its URL, attaches a Recorder or
 * transport to hear its events, and calls connect(). Handshakes and messages then need the event
 * loop, so results are awaited with waitFor, and spin gives unwanted events time to show up. Tests
 * that install a ManualTimerService move time-outs, pings and reconnections by hand with
 * advance(), and what fires there is checked at once. A failed attempt is reported as a close,
 * just like a lost connection.
 */
#include <corvane/config.h>
#include <corvane/errors.h>
#include <corvane/parser.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/transports/web_socket.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QSslSocket>

#include <chrono>
#include <memory>

#include "core_test_support.h"
#include "peer_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"
#include "transport_test_support.h"
#include "web_socket_servers.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::spin;
using test::waitFor;

struct Close {
  std::optional<int> code;
  std::optional<std::string> reason;
};

// What a socket reported to the transport's slots.
struct Recorder {
  // The slots capture this, so a Recorder has to stay where it was built: a copy would not receive
  // anything, and the socket would go on writing to the original.
  explicit Recorder(SIPUASocketInterface& socket) {
    socket.setOnConnect([this] { ++opens; });
    socket.setOnDisconnect([this](SIPUASocketInterface&, bool, std::optional<int> code,
                                  std::optional<std::string> reason) {
      closes.push_back({code, std::move(reason)});
    });
    // Data can hold text or another form; the text form alone is recorded.
    socket.setOnData([this](const SIPUASocketInterface::Data& data) {
      if (const auto* text = std::get_if<std::string>(&data)) received.push_back(*text);
    });
  }
  int opens = 0;
  std::vector<Close> closes;
  std::vector<std::string> received;
};

class WebSocketTest : public test::CapturedLog {
 protected:
  void SetUp() override {
    test::CapturedLog::SetUp();
    test::application();
  }
  void TearDown() override {
    // This runs before the base class ends the log capture, so the sockets go while the capture is
    // still in place.
    spin(10ms);  // sockets left behind are freed on the loop
    test::CapturedLog::TearDown();
  }
};

TEST_F(WebSocketTest, TheUrlGivesTheSipUriAndViaTokenOrIsRefused) {
  // A null sipUri selects the refusal branch, where logLine is the expected error. The accepted
  // rows leave logLine null because it is not read for them.
  struct Case {
    const char* url;
    const char* sipUri;  // null: refused
    const char* via;
    const char* logLine;
  };
  const Case cases[] = {
      {"wss://h.example.com:5065/ws", "sip:h.example.com:5065;transport=wss", "WSS", nullptr},
      {"ws://h", "sip:h;transport=ws", "WS", nullptr},
      {"sip:h.example.com", nullptr, nullptr, "invalid WebSocket URI scheme: sip"},
      {"WSS://h", nullptr, nullptr, "invalid WebSocket URI scheme: WSS"},
      {"not a url", nullptr, nullptr, "invalid WebSocket URI: not a url"},
      {"ws://", nullptr, nullptr, "invalid WebSocket URI: ws://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The captured lines build up over the loop, and the check at its end expects exactly one
    // error, so the lines of earlier cases have to go first.
    lines.clear();
    if (c.sipUri) {
      SIPUAWebSocket socket(c.url);
      EXPECT_EQ(socket.sipUri(), c.sipUri);
      EXPECT_EQ(socket.viaTransport(), c.via);
      EXPECT_EQ(socket.url(), c.url);
      continue;
    }
    try {
      SIPUAWebSocket socket(c.url);
      // A non-fatal failure, so the log check below and the remaining cases still run when a bad
      // URL is accepted.
      ADD_FAILURE() << "accepted";
    } catch (const AssertionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid argument: ") + c.url);
    }
    EXPECT_EQ(at(LogLevel::error), std::vector<std::string>{c.logLine});
  }
}

TEST_F(WebSocketTest, TheHandshakeOffersSipAndCarriesTheExtraHeaders) {
  test::RawHandshakeServer server;
  SIPUAWebSocket socket(server.url(), {.extraHeaders = {{"X-Quillmarsh-Device", "desk-42"}}});
  Recorder recorder(socket);
  socket.connect();
  // The raw server has not answered, so the attempt is still open at this point, whatever the
  // network does.
  EXPECT_TRUE(socket.isConnecting());
  ASSERT_TRUE(waitFor([&] { return server.requestArrived(); }));
  // The line breaks on both sides make this match one complete header line. An offer of further
  // protocols after sip would not pass.
  EXPECT_NE(server.request().find("\r\nSec-WebSocket-Protocol: sip\r\n"), std::string::npos)
      << server.request();
  EXPECT_NE(server.request().find("\r\nX-Quillmarsh-Device: desk-42\r\n"), std::string::npos)
      << server.request();
  // Header values may be credentials: the log names the header only.
  for (const auto& line : lines) EXPECT_EQ(line.message.find("desk-42"), std::string::npos);

  // The server holds its answer back until here, which leaves the time before it for inspecting
  // the request.
  server.accept("sip");
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  EXPECT_TRUE(socket.isConnected());
  EXPECT_FALSE(socket.isConnecting());
  EXPECT_TRUE(recorder.closes.empty());
}

TEST_F(WebSocketTest, AServerThatDoesNotChooseSipIsLeft) {
  test::RawHandshakeServer server;
  SIPUAWebSocket socket(server.url());
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return server.requestArrived(); }));
  // The handshake itself is valid but names no subprotocol. The socket must turn it down without
  // reporting an open first.
  server.accept(std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.opens, 0);
  // A failed attempt is reported with 500, the same code as for a handshake that times out, and
  // the reason text tells the two apart.
  EXPECT_EQ(recorder.closes[0].code, 500);
  EXPECT_NE(recorder.closes[0].reason.value_or("").find("subprotocol"), std::string::npos);
  // Reporting the close is not enough: the TCP connection has to be dropped as well, which the
  // server sees once the loop has run.
  EXPECT_TRUE(waitFor([&] { return !server.peerOpen(); }));
}

TEST_F(WebSocketTest, AHandshakeThatNeverCompletesClosesOnceAfterTheTimeOut) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  test::RawHandshakeServer server;
  SIPUAWebSocket socket(server.url());
  Recorder recorder(socket);
  socket.connect();
  // The request has to be at the server before the clock moves, so that the time-out hits a
  // handshake that is under way.
  ASSERT_TRUE(waitFor([&] { return server.requestArrived(); }));

  // One millisecond short of the limit nothing may happen; the single millisecond added below then
  // reaches it exactly.
  clock.advance(SIPUAWebSocket::kHandshakeTimeout - 1ms);
  spin();
  EXPECT_TRUE(recorder.closes.empty());
  clock.advance(1ms);
  // Checked without waiting, since the close is reported from inside advance().
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.closes[0].code, 500);
  EXPECT_FALSE(socket.isConnecting());

  // The server completes the handshake late: the abandoned socket is never used.
  server.accept("sip");
  // Real time for the late answer to reach the client. It must neither open the socket nor add a
  // second close.
  spin(200ms);
  EXPECT_EQ(recorder.opens, 0);
  EXPECT_EQ(recorder.closes.size(), 1u);
  EXPECT_FALSE(server.peerOpen());
}

// Connect steps that fail at once still end as a close, so that the transport tries again
// instead of staying "connecting".
TEST_F(WebSocketTest, ConnectStepsThatFailAtOnceReportAClose) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  // The line break in the header value cannot go out as one header, so the attempt fails while
  // connect() is still running.
  auto socket = std::make_shared<SIPUAWebSocket>(
      "ws://127.0.0.1:9/sip", WebSocketSettings{.extraHeaders = {{"X-Bad", "a\r\nInjected: yes"}}});
  SocketTransport transport({socket}, RecoveryOptions{});
  std::vector<ErrorCause> causes;
  transport.setOnDisconnect(
      [&](SIPUASocketInterface&, const ErrorCause& cause) { causes.push_back(cause); });
  transport.connect();
  // No waitFor here: the close has to come before connect() returns, with no help from the event
  // loop.
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].status_code, 500);
  EXPECT_EQ(causes[0].cause, "error");
  EXPECT_EQ(transport.status(), TransportStatus::disconnected);
  EXPECT_FALSE(socket->isConnecting());
  // One pending timer means that the handshake time-out of the failed attempt is gone and just the
  // reconnection is left.
  EXPECT_EQ(clock.pending(), 1u) << "a reconnection is scheduled";
}

// The QWebSocketServer cases run over ws and over wss.
class WebSocketServerTest : public WebSocketTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WebSocketTest::SetUp();
    // The parameter is true for wss. Certificate and trust are needed in that case alone; for ws
    // both pointers stay null.
    if (GetParam()) {
      certificate_ = std::make_unique<quillmarsh::testing::ThrowawayCertificate>();
      // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
      // server.
      ASSERT_TRUE(certificate_->isValid()) << "openssl could not make a certificate";
      // The trust is in place before a test can connect, and it lasts as long as this object.
      trust_ =
          std::make_unique<test::ScopedTrust>(QList<QSslCertificate>{certificate_->certificate});
    }
    // Null for ws, which makes the server use plain mode. The certificate is read in the server's
    // constructor and no pointer to it is kept.
    server = std::make_unique<test::SipWebSocketServer>(certificate_.get());
  }
  void TearDown() override {
    // The server goes first, which deletes its connections. The loop then runs so that the clients
    // notice before the base class tears down.
    server.reset();
    trust_.reset();
    spin(100ms);  // the client's closed sockets see the server go and are freed
    WebSocketTest::TearDown();
  }

  std::unique_ptr<test::SipWebSocketServer> server;

 private:
  std::unique_ptr<quillmarsh::testing::ThrowawayCertificate> certificate_;
  std::unique_ptr<test::ScopedTrust> trust_;
};

// Names the two runs ws and wss in the test output, instead of using an index.
INSTANTIATE_TEST_SUITE_P(WsAndWss, WebSocketServerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WebSocketServerTest, SendsLeaveInTheirOrderAndMessagesArrive) {
  auto socket = std::make_shared<SIPUAWebSocket>(server->url());
  SocketTransport transport({socket}, RecoveryOptions{});
  std::vector<std::string> received;
  transport.setOnData([&](SocketTransport&, const std::string& text) { received.push_back(text); });
  transport.connect();
  ASSERT_TRUE(waitFor([&] { return transport.isConnected(); }))
      << (lines.empty() ? "" : lines.back().message);
  EXPECT_EQ(socket->viaTransport(), GetParam() ? "WSS" : "WS");

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    // The number in each message makes it distinct, so the comparison with the sent list below
    // detects a swap, a loss or a repeat.
    sent.push_back("OPTIONS sip:" + std::to_string(i) + "@h SIP/2.0\r\n\r\n");
    ASSERT_TRUE(transport.send(sent.back()));
  }
  ASSERT_TRUE(
      waitFor([&] { return server->messages.size() == 1 && server->messages[0].size() == 20; }));
  EXPECT_EQ(server->messages[0], sent);

  // Three messages go out but two are expected: the bare line break is a keep-alive and does not
  // reach the data slot, while the binary message is delivered as text like the other one.
  server->connections[0]->sendTextMessage(QStringLiteral("\r\n"));
  server->connections[0]->sendTextMessage(QStringLiteral("SIP/2.0 200 OK\r\n\r\n"));
  server->connections[0]->sendBinaryMessage(QByteArrayLiteral("SIP/2.0 180 Ringing\r\n\r\n"));
  ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
  // Gives a wrongly delivered third message the chance to arrive before the exact comparison.
  spin();
  EXPECT_EQ(received,
            (std::vector<std::string>{"SIP/2.0 200 OK\r\n\r\n", "SIP/2.0 180 Ringing\r\n\r\n"}));
  transport.disconnect();
}

TEST_P(WebSocketServerTest, NothingQueuedForAnEarlierConnectionReachesTheNextOne) {
  SIPUAWebSocket socket(server->url());
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  // The loop does not run between this send and the disconnect, so the text is still queued when
  // the connection is given up.
  socket.send("stale");
  socket.disconnect();
  // Sending on a closed socket throws; the text is not stored for the next connection.
  EXPECT_THROW(socket.send("after close"), std::runtime_error);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 2; }));
  socket.send("fresh");
  // The server keeps one list per connection in the order they were made, so index 1 is the second
  // connection and index 0 the abandoned one.
  ASSERT_TRUE(
      waitFor([&] { return server->messages.size() == 2 && !server->messages[1].empty(); }));
  spin();
  EXPECT_TRUE(server->messages[0].empty());
  EXPECT_EQ(server->messages[1], std::vector<std::string>{"fresh"});
  // Connecting after a disconnect() adds no close, because there is no old client left to close.
  // After a close by the peer there is one, as the next test shows.
  ASSERT_EQ(recorder.closes.size(), 1u) << "only disconnect() reported a close";
  EXPECT_EQ(recorder.closes[0].code, 0);
  EXPECT_EQ(recorder.closes[0].reason, "Client send disconnect");
}

TEST_P(WebSocketServerTest, APeerCloseIsReportedWithItsCodeAndTheNextConnectReportsTheOldClient) {
  SIPUAWebSocket socket(server->url());
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  // The client may report its open before the server has handled the new connection, so the list
  // has to be filled before index 0 is used.
  ASSERT_TRUE(waitFor([&] { return !server->connections.empty(); }));
  server->connections[0]->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restart"));
  ASSERT_TRUE(waitFor([&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.closes[0].code, 1001);
  EXPECT_EQ(recorder.closes[0].reason, "restart");
  EXPECT_FALSE(socket.isConnected());

  // The client that the peer closed is still held, and connect() closes it before starting the new
  // one. That close is reported during the call, so the count is checked without waiting.
  socket.connect();
  ASSERT_EQ(recorder.closes.size(), 2u);
  EXPECT_EQ(recorder.closes[1].code, 0);
  EXPECT_EQ(recorder.closes[1].reason, "Client send disconnect");
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 2; }));

  socket.disconnect();
  socket.disconnect();
  // Two closes came before, and the first of these two calls adds the third.
  EXPECT_EQ(recorder.closes.size(), 3u) << "a second disconnect() does nothing";
}

// Verification stays on: a server whose certificate nobody trusts is never used.
TEST_F(WebSocketTest, AWssServerThatIsNotTrustedIsRefused) {
  // No ScopedTrust is set up for this certificate, so the client has no reason to accept it.
  quillmarsh::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.isValid());
  test::SipWebSocketServer server(&certificate);
  SIPUAWebSocket socket(server.url());
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.opens, 0);
  // The close names the refused certificate, by the code no peer can send.
  EXPECT_EQ(recorder.closes[0].code, SIPUAWebSocket::kTlsHandshakeFailure);
  EXPECT_FALSE(recorder.closes[0].reason.value_or("").empty());
  spin(100ms);
  // The server adds an entry for each connection it accepts, even before a message comes, so an
  // empty list means that no handshake got through.
  EXPECT_TRUE(server.messages.empty()) << "no WebSocket connection was made";
}

// The TLS configuration is asked before every attempt: anchors that change between two attempts
// (a CA file put right) count at the next one, and verification stays on whatever it answers.
TEST_F(WebSocketTest, TheTlsConfigurationIsAskedBeforeEachAttempt) {
  quillmarsh::testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.isValid());
  test::SipWebSocketServer server(&certificate);
  // The callback below captures this list by reference, so a change made here between attempts is
  // what the next attempt sees.
  QList<QSslCertificate> anchors;
  int asked = 0;
  WebSocketSettings settings;
  settings.tlsConfiguration = [&] {
    ++asked;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // the socket turns it back on
    configuration.setCaCertificates(anchors);
    return configuration;
  };
  SIPUAWebSocket socket(server.url(), settings);
  Recorder recorder(socket);
  socket.connect();
  // The list of anchors is empty in this attempt, so the certificate cannot be verified even
  // though the callback asked for no verification.
  ASSERT_TRUE(waitFor([&] { return !recorder.closes.empty(); }));
  EXPECT_EQ(recorder.opens, 0);
  EXPECT_EQ(recorder.closes[0].code, SIPUAWebSocket::kTlsHandshakeFailure);

  // The server's own certificate becomes the anchor. The same socket can then connect, with no new
  // settings object.
  anchors = {certificate.certificate};
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  // One call per attempt. A configuration fetched once and kept would leave the count at 1 and the
  // second attempt would fail.
  EXPECT_EQ(asked, 2);
  socket.disconnect();
}

TEST_F(WebSocketTest, APingWithoutPongClosesTheConnection) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  test::RawHandshakeServer server;  // answers no ping once the handshake is done
  SIPUAWebSocket socket(server.url(), {.pingInterval = 10s});
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return server.requestArrived(); }));
  server.accept("sip");
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  // The raw server appends whatever the client sends to its request text, so after the handshake
  // any growth beyond this size is the ping frame.
  const std::size_t before = server.request().size();
  clock.advance(10s);
  ASSERT_TRUE(waitFor([&] { return server.request().size() > before; })) << "no ping was sent";
  EXPECT_TRUE(recorder.closes.empty());
  // The first interval sent the ping. When the second one ends without a pong, the connection is
  // closed from inside advance(), at 20 seconds in all.
  clock.advance(10s);
  ASSERT_EQ(recorder.closes.size(), 1u);
  EXPECT_EQ(recorder.closes[0].code, 1001);
}

// The first attempt after a loss closes the old client from inside connect(): the transport
// hears that close, schedules the next attempt, and the handshake that succeeds cancels it.
TEST_P(WebSocketServerTest, TheTransportReconnectsAfterThePeerDropsTheConnection) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  auto socket = std::make_shared<SIPUAWebSocket>(server->url());
  SocketTransport transport({socket}, RecoveryOptions{});
  std::vector<ErrorCause> causes;
  int connects = 0;
  transport.setOnDisconnect(
      [&](SIPUASocketInterface&, const ErrorCause& cause) { causes.push_back(cause); });
  transport.setOnConnect([&](SocketTransport&) { ++connects; });
  transport.connect();
  // Both ends are awaited: the transport's count shows the client is open, and the server's list
  // must have its entry before index 0 is used.
  ASSERT_TRUE(waitFor([&] { return connects == 1 && server->connections.size() == 1; }));

  server->connections[0]->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restart"));
  ASSERT_TRUE(waitFor([&] { return causes.size() == 1; }));
  EXPECT_EQ(causes[0].status_code, 1001);
  EXPECT_EQ(transport.status(), TransportStatus::disconnected);

  // Two seconds are enough to make the first scheduled attempt due. It runs inside advance(), so
  // its effects can be checked straight away.
  clock.advance(2s);
  ASSERT_EQ(causes.size(), 2u) << "the old client's close, reported from inside connect()";
  EXPECT_EQ(causes[1].status_code, 0);
  EXPECT_EQ(causes[1].reason_phrase, "Client send disconnect");
  EXPECT_EQ(clock.pending(), 2u) << "the next attempt and the handshake time-out";
  // The clock stands still from here on, so the connection comes from the attempt already under
  // way and not from a further scheduled one.
  ASSERT_TRUE(waitFor([&] { return connects == 2; }));
  EXPECT_TRUE(transport.isConnected());
  EXPECT_EQ(clock.pending(), 0u) << "the connection cancelled the pending attempt and time-out";
  // A successful connection sets the count back, so a later loss starts again from the first
  // delay.
  EXPECT_EQ(transport.recoverAttempts(), 0);
  ASSERT_TRUE(transport.send(std::string("OPTIONS sip:h SIP/2.0\r\n\r\n")));
  // The first list belongs to the dropped connection, so the message has to turn up in the second.
  ASSERT_TRUE(
      waitFor([&] { return server->messages.size() == 2 && server->messages[1].size() == 1; }));
  transport.disconnect();
}

TEST_P(WebSocketServerTest, AMessageBeyondTheBoundClosesTheConnection) {
  SIPUAWebSocket socket(server->url());
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1 && !server->connections.empty(); }));
  // The letter a takes one byte in UTF-8, so this message is exactly one byte over the bound.
  server->connections[0]->sendTextMessage(QString(
      static_cast<qsizetype>(SIPUAWebSocket::kMaxIncomingMessageBytes) + 1, QLatin1Char('a')));
  ASSERT_TRUE(waitFor([&] { return !recorder.closes.empty(); }));
  EXPECT_TRUE(recorder.received.empty());
  EXPECT_EQ(recorder.closes.size(), 1u);
  // 1009 is the WebSocket close code for a message that is too big. Nothing of the message may
  // have reached the data slot.
  EXPECT_EQ(recorder.closes[0].code, 1009) << recorder.closes[0].reason.value_or("");
}

TEST_P(WebSocketServerTest, PingsAnsweredByPongsKeepTheConnection) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  SIPUAWebSocket socket(server->url(), {.pingInterval = 10s});
  Recorder recorder(socket);
  socket.connect();
  ASSERT_TRUE(waitFor([&] { return recorder.opens == 1; }));
  // A ping left unanswered closes the connection at the following interval, so three rounds put
  // the first two pongs to the test.
  for (int i = 0; i < 3; ++i) {
    clock.advance(10s);
    // The pong travels over the real network, which the manual clock does not move, so the loop
    // has to run before the next interval.
    spin(100ms);  // the pong comes back
  }
  EXPECT_TRUE(recorder.closes.empty());
  EXPECT_TRUE(socket.isConnected());
}

using KamailioWebSocketTest = test::CapturedLog;

TEST_F(KamailioWebSocketTest, AWssConnectionCarriesARegisterAndItsChallenge) {
  // This fixture is just the log capture, without the set-up of WebSocketTest, so the application
  // has to be requested here.
  test::application();
  quillmarsh::peers::KamailioFixture kamailio({.users = {{"alice", "alice-secret"}}});
  // The fixture's own CA has to be trusted before the socket connects, or the TLS handshake would
  // be refused.
  test::ScopedTrust trust(kamailio.caFile());
  test::expectChallengedRegister(std::make_shared<SIPUAWebSocket>(kamailio.wssUrl()), kamailio,
                                 "WSS", "a1b2c3");
}

// The stack end to end over WSS: the configuration resolved with a wss socket, a REGISTER
// written by OutgoingRequest and sent through the transport, its 401 read by the parser, and the
// authenticated retry accepted.
TEST_F(KamailioWebSocketTest, TheStacksRegisterIsChallengedAndAcceptedOverWss) {
  test::application();
  quillmarsh::peers::KamailioFixture kamailio({.users = {{"alice", "alice-wss-secret"}}});
  test::ScopedTrust trust(kamailio.caFile());
  // The first object holds what a user would give. loadConfig fills the second with the resolved
  // values and returns the transport built on the given sockets.
  Settings given;
  given.sockets = SocketList{std::make_shared<SIPUAWebSocket>(kamailio.wssUrl())};
  given.uri = URI::parse(kamailio.addressOf("alice"));
  given.transport_type = TransportType::WS;
  Settings own;
  std::unique_ptr<SocketTransport> transport = config::loadConfig(given, own);
  UA ua(own, nullptr);
  std::vector<std::shared_ptr<IncomingMessage>> answers;
  transport->setOnData([&](SocketTransport&, const std::string& text) {
    // A text the parser rejects would be stored as null, which is why each answer is checked for
    // null before its fields are read.
    answers.push_back(parser::parseMessage(text, &ua));
  });
  transport->connect();
  ASSERT_TRUE(waitFor([&] { return transport->isConnected(); })) << kamailio.log();

  const auto registrar = registrarServerUri(own);
  ASSERT_EQ(registrar->toString(), "sip:" + kamailio.domain());
  // The transport name is taken from the connected socket, so the Via reads SIP/2.0/WSS even
  // though the type given in the settings is WS.
  const auto viaOf = [&](const std::string& branch) {
    return "SIP/2.0/" + transport->socket().viaTransport() + " " + own.via_host +
           ";branch=" + branch;
  };
  OutgoingRequest request(SipMethod::REGISTER, registrar, &ua, {.to_uri = own.uri});
  // The prefix z9hG4bK marks a branch made by the rules of RFC 3261, and the random part makes it
  // unique to this request.
  request.setHeader("via", viaOf("z9hG4bK" + utils::createRandomToken(12)));
  request.setHeader("contact", "<" + own.contact_uri->toString() + ">");
  request.setHeader("expires", "60");
  ASSERT_TRUE(transport->send(request));
  ASSERT_TRUE(waitFor([&] { return !answers.empty(); })) << kamailio.log();
  ASSERT_NE(answers[0], nullptr);
  EXPECT_EQ(answers[0]->status_code, 401);
  EXPECT_EQ(answers[0]->call_id, request.call_id);
  const auto www = answers[0]->parseHeader("WWW-Authenticate");
  ASSERT_TRUE(www && www->isParsedData());

  // The retry starts as a copy so that it stays in the same registration, with the same Call-ID.
  // What has to differ is then replaced field by field.
  const auto retry = request.clone();
  // The number is held both as a field and in the header text, so both are updated: a request with
  // cseq 1 is retried as "2 REGISTER".
  retry->cseq += 1;
  retry->setHeader("cseq", std::to_string(retry->cseq) + " REGISTER");
  // A new branch makes this a new transaction. With the old one the server could take it for a
  // repeat of the first request.
  retry->setHeader("via", viaOf("z9hG4bK" + utils::createRandomToken(12)));
  // The digest covers the method and the request URI, so both must match what is sent: REGISTER
  // and the registrar's own text.
  retry->setHeader("authorization", quillmarsh::peers::digestAuthorization(
                                        test::digestChallengeOf(*www->parsedData()),
                                        *own.authorization_user, "alice-wss-secret", "REGISTER",
                                        registrar->toString(), utils::createRandomToken(8)));
  ASSERT_TRUE(transport->send(*retry));
  ASSERT_TRUE(waitFor([&] { return answers.size() == 2; })) << kamailio.log();
  ASSERT_NE(answers[1], nullptr);
  EXPECT_EQ(answers[1]->status_code, 200) << kamailio.log();
  // The transport is declared before the UA and the answers, so it is destroyed after them.
  // Disconnecting and running the loop here lets the traffic end while what the data slot refers
  // to still exists.
  transport->disconnect();
  spin(10ms);
}

}  // namespace
}  // namespace corvane
