/*
 * Checks how a TCP byte stream becomes whole SIP messages, first on SipStreamFramer alone with
 * strings, then over real loopback connections. In the socket tests a hand-driven TcpPeer writes
 * raw bytes, a SIPUATcpSocket under a SocketTransport reads them, and the transport's callbacks
 * collect messages and close causes in the fixture. Network events arrive only while the Qt event
 * loop turns, so the tests use waitFor() or spin() before they look at results. Tests about
 * timeouts and reconnecting install a manual clock before they connect. The last test talks to a
 * Kamailio server instead of the peer.
 */
#include <corvane/timers.h>
#include <corvane/transports/sip_stream_framer.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/transports/tcp_socket.h>

#include <gtest/gtest.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <memory>

#include "core_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"
#include "transport_test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::spin;
using test::waitFor;

const std::string kOptions =
    "OPTIONS sip:alice@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nContent-Length: "
    "0\r\n\r\n";
// The body holds a blank line of its own: 5 bytes of "hello", 4 of CRLF CRLF and 2 of "yo" make
// the declared 11. Cutting at blank lines alone would split this message.
const std::string kMessage =
    "MESSAGE sip:alice@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK2\r\n"
    "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello\r\n\r\nyo";

TEST(SipStreamFramerTest, CutsTheStreamIntoWholeMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
  };
  // The three-chunk case cuts at bytes 20 and 70, inside the request line and the Content-Type
  // header. The split blank line leaves the first chunk ending in "0\r". In the compact case the
  // second response has no length at all, so it ends at its blank line.
  const Case cases[] = {
      {"two messages in one chunk", {kOptions + kMessage}, {kOptions, kMessage}},
      {"one message in three chunks",
       {kMessage.substr(0, 20), kMessage.substr(20, 50), kMessage.substr(70)},
       {kMessage}},
      {"the blank line split across chunks",
       {kOptions.substr(0, kOptions.size() - 3), kOptions.substr(kOptions.size() - 3)},
       {kOptions}},
      {"keep-alives between messages",
       {"\r\n\r\n" + kOptions + "\r\n", "\r\n" + kMessage},
       {kOptions, kMessage}},
      {"a compact Content-Length",
       {"SIP/2.0 200 OK\r\nl:  3\r\n\r\nabcSIP/2.0 200 OK\r\n\r\n"},
       {"SIP/2.0 200 OK\r\nl:  3\r\n\r\nabc", "SIP/2.0 200 OK\r\n\r\n"}},
      {"UTF-8 bodies count bytes",
       {"MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 2\r\n\r\n\xC3\xA9"},
       {"MESSAGE sip:a@h SIP/2.0\r\nContent-Length: 2\r\n\r\n\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipStreamFramer framer;
    std::vector<std::string> messages;
    for (const auto& chunk : c.chunks) {
      // One append() may return no message, one or several, so the results of all chunks are
      // joined before the comparison.
      for (auto& message : framer.append(chunk)) messages.push_back(std::move(message));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_FALSE(framer.error());
    // An empty buffer shows that keep-alive line ends were consumed too and that no tail of a
    // message was left behind.
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

// However the stream is cut into reads, the same messages (or the same error) come out: every
// split into two reads and one byte per read give what one read gives.
TEST(SipStreamFramerTest, TheReadsAStreamArrivesInDoNotMatter) {
  // In the second stream the four body bytes are CRLF CRLF, which must count as body and not as
  // keep-alives. The third yields one good message and then an error; the fourth lacks its last
  // body byte, so its message never comes out.
  const std::string streams[] = {
      "\r\n" + kOptions + "\r\n\r\n" + kMessage + kOptions,
      "SIP/2.0 200 OK\r\nl: 4\r\n\r\n\r\n\r\nSIP/2.0 100 Trying\r\n\r\n",
      kOptions + "SIP/2.0 200 OK\r\nContent-Length: 1x\r\n\r\n",
      kMessage.substr(0, kMessage.size() - 1),
  };
  for (const std::string& stream : streams) {
    SCOPED_TRACE(stream);
    SipStreamFramer whole;
    const auto expected = whole.append(stream);
    const auto collect = [](SipStreamFramer& framer, std::string_view chunk,
                            std::vector<std::string>& into) {
      for (auto& message : framer.append(chunk)) into.push_back(std::move(message));
    };
    // The bound is inclusive: at 0 and at stream.size() one of the two reads is empty, and an
    // empty append() must change nothing.
    for (std::size_t at = 0; at <= stream.size(); ++at) {
      SipStreamFramer split;
      std::vector<std::string> messages;
      collect(split, std::string_view(stream).substr(0, at), messages);
      collect(split, std::string_view(stream).substr(at), messages);
      ASSERT_EQ(messages, expected) << "split at " << at;
      // Only the presence of an error is compared, not its text.
      ASSERT_EQ(split.error().has_value(), whole.error().has_value()) << "split at " << at;
    }
    SipStreamFramer bytewise;
    std::vector<std::string> messages;
    // The view covers the loop's own copy of one character, so it is valid only during the call.
    for (char c : stream) collect(bytewise, std::string_view(&c, 1), messages);
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(bytewise.error().has_value(), whole.error().has_value());
  }
}

TEST(SipStreamFramerTest, AStreamThatCannotBeCutStops) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The conflicting lengths 1 and 2 would both fit the two body bytes "ab", so it is the conflict
  // that fails and not a shortage of data. The last case never reaches a blank line: the framer
  // must give up once the headers pass the bound, without waiting for their end.
  const Case cases[] = {
      {"a malformed length", "SIP/2.0 200 OK\r\nContent-Length: 12x\r\n\r\n"},
      {"a negative length", "SIP/2.0 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"two different lengths", "SIP/2.0 200 OK\r\nContent-Length: 1\r\nl: 2\r\n\r\nab"},
      {"a body beyond the bound", "SIP/2.0 200 OK\r\nContent-Length: 99999999\r\n\r\n"},
      {"a header section beyond the bound",
       "SIP/2.0 200 OK\r\nX: " + std::string(SipStreamFramer::kMaxHeaderBytes, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SipStreamFramer framer;
    EXPECT_TRUE(framer.append(c.bytes).empty());
    EXPECT_TRUE(framer.error());
    // The error is permanent for this framer: even a well-formed message appended later yields
    // nothing.
    EXPECT_TRUE(framer.append(kOptions).empty()) << "nothing after an error";
  }
}

// A TCP server the test writes to by hand.
class TcpPeer {
 public:
  TcpPeer() {
    // The fixture constructs its peer before SetUp() runs, so the application has to be ensured
    // here, ahead of listening.
    test::application();
    // Port 0 lets the system choose a free port, which port() then reports.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // A later connection replaces the earlier one as the target of write() and close(), while
        // bytes from every accepted socket go into the same received string.
        socket_ = socket;
        QObject::connect(socket, &QTcpSocket::readyRead,
                         [this, socket] { received += socket->readAll().toStdString(); });
      }
    });
  }
  std::uint16_t port() const { return server_.serverPort(); }
  bool connected() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }
  // Needs an accepted connection, because socket_ is used without a null check; connectTransport()
  // waits for that.
  void write(const std::string& bytes) {
    socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket_->flush();
  }
  void close() { socket_->disconnectFromHost(); }
  void stopListening() { server_.close(); }

  std::string received;

 private:
  QTcpServer server_;
  // Becomes null by itself when the socket is deleted, which connected() relies on.
  QPointer<QTcpSocket> socket_;
};

class TcpSocketTest : public test::CapturedLog {
 protected:
  void SetUp() override {
    test::CapturedLog::SetUp();
    test::application();
  }
  void TearDown() override {
    // Gives pending socket events and deferred deletions a turn before the base class is torn
    // down.
    spin(10ms);
    test::CapturedLog::TearDown();
  }
  void connectTransport() {
    transport.setOnData(
        [this](SocketTransport&, const std::string& text) { received.push_back(text); });
    transport.setOnDisconnect(
        [this](SIPUASocketInterface&, const ErrorCause& cause) { causes.push_back(cause); });
    transport.connect();
    // Both ends are awaited: the client can see the connection open before the server's
    // newConnection handler has set the socket that peer.write() needs.
    ASSERT_TRUE(waitFor([&] { return transport.isConnected() && peer.connected(); }));
  }

  // The order of these members matters: the socket's initializer reads the port of a peer that is
  // already listening, and the transport shares the socket the tests also inspect directly.
  TcpPeer peer;
  std::shared_ptr<SIPUATcpSocket> socket =
      std::make_shared<SIPUATcpSocket>("127.0.0.1", peer.port());
  SocketTransport transport{{socket}, RecoveryOptions{}};
  std::vector<std::string> received;
  std::vector<ErrorCause> causes;
};

TEST_F(TcpSocketTest, TwoMessagesInOneReadAreSplitAndOneInThreeIsJoined) {
  connectTransport();
  peer.write(kOptions + kMessage);
  ASSERT_TRUE(waitFor([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{kOptions, kMessage}));

  received.clear();
  peer.write(kMessage.substr(0, 30));
  // Turning the loop between writes lets each part arrive as a read of its own; back-to-back
  // writes could be merged into one.
  spin();
  peer.write(kMessage.substr(30, 40));
  spin();
  EXPECT_TRUE(received.empty()) << "a part of a message is not a message";
  peer.write(kMessage.substr(70));
  ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
  EXPECT_EQ(received, std::vector<std::string>{kMessage});
}

TEST_F(TcpSocketTest, SendsAreUtf8BytesInOrderAndRefusedWhileNotConnected) {
  EXPECT_FALSE(socket->send("too early")) << "nothing can be sent before the connection opens";
  connectTransport();
  EXPECT_EQ(socket->sipUri(), "sip:127.0.0.1:" + std::to_string(peer.port()) + ";transport=tcp");
  EXPECT_EQ(socket->viaTransport(), "TCP");
  // The length 5 counts bytes: three letters plus the two-byte UTF-8 form of the last character.
  const std::string first = "MESSAGE sip:b@h SIP/2.0\r\nContent-Length: 5\r\n\r\nJos\xC3\xA9";
  ASSERT_TRUE(transport.send(first));
  ASSERT_TRUE(transport.send(kOptions));
  // TCP keeps no message boundaries, so the peer waits for the total byte count and compares one
  // joined string.
  ASSERT_TRUE(waitFor([&] { return peer.received.size() == first.size() + kOptions.size(); }));
  EXPECT_EQ(peer.received, first + kOptions);
}

TEST_F(TcpSocketTest, APeerCloseIsReportedAndTheTransportReconnects) {
  // Installed before connecting, so the timers started from here on land on a clock that never
  // moves, and the reconnect can be counted without taking place.
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  connectTransport();
  peer.close();
  ASSERT_TRUE(waitFor([&] { return !causes.empty(); }));
  EXPECT_FALSE(causes[0].status_code) << "a TCP close carries no close code";
  EXPECT_EQ(causes[0].cause, "error");
  EXPECT_EQ(transport.status(), TransportStatus::disconnected);
  // The single pending timer is the reconnect; the timer guarding the first connection attempt
  // must be gone by now.
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_FALSE(socket->send("x")) << "refused, not thrown: the peer closed, not the owner";
}

TEST_F(TcpSocketTest, AStreamThatCannotBeFramedClosesTheConnection) {
  connectTransport();
  peer.write("SIP/2.0 200 OK\r\nContent-Length: nope\r\n\r\n");
  ASSERT_TRUE(waitFor([&] { return !causes.empty(); }));
  EXPECT_EQ(causes[0].status_code, 500);
  EXPECT_NE(causes[0].reason_phrase.value_or("").find("Content-Length"), std::string::npos);
  EXPECT_TRUE(received.empty());
  // The peer learns of the close over the network, later than the local callback, hence a second
  // wait.
  EXPECT_TRUE(waitFor([&] { return !peer.connected(); }));
}

TEST_F(TcpSocketTest, ARefusedConnectionIsAClose) {
  peer.stopListening();
  SIPUATcpSocket refused("127.0.0.1", peer.port());
  std::vector<std::optional<int>> codes;
  refused.setOnDisconnect([&](SIPUASocketInterface&, bool, std::optional<int> code,
                              std::optional<std::string>) { codes.push_back(code); });
  refused.connect();
  EXPECT_TRUE(refused.isConnecting());
  ASSERT_TRUE(waitFor([&] { return !codes.empty(); }));
  EXPECT_EQ(codes, std::vector<std::optional<int>>{500});
  EXPECT_FALSE(refused.isConnecting());
  // Closing with no connection open is no error.
  refused.disconnect();
  refused.disconnect();
  // The refusal gave the first report, and the two disconnect() calls add just one between them: 1
  // + 1 + 0 = 2.
  EXPECT_EQ(codes.size(), 2u);
}

TEST_F(TcpSocketTest, AConnectionThatDoesNotOpenInTimeIsAClose) {
  ManualTimerService clock;
  ScopedTimerService useClock(clock);
  SIPUATcpSocket slow("127.0.0.1", peer.port());
  std::vector<std::optional<int>> codes;
  slow.setOnDisconnect([&](SIPUASocketInterface&, bool, std::optional<int> code,
                           std::optional<std::string>) { codes.push_back(code); });
  // An opening would leave -1 in the same list as the close codes, so the checks below catch it as
  // well as a second close.
  slow.setOnConnect([&] { codes.push_back(-1); });
  slow.connect();
  // Before the loop turns the connection cannot have opened.
  clock.advance(SIPUATcpSocket::kConnectTimeout);
  // The timeout reports its 500 from within advance(), with no turn of the event loop.
  EXPECT_EQ(codes, std::vector<std::optional<int>>{500});
  // The peer is still listening, so this gives the abandoned attempt the chance to open late.
  spin();
  EXPECT_EQ(codes.size(), 1u) << "the abandoned connection reports nothing more";
}

using KamailioTcpSocketTest = test::CapturedLog;

// The last argument becomes part of the branch, tag and Call-ID of the REGISTER, and the helper
// matches the answer by that Call-ID.
TEST_F(KamailioTcpSocketTest, ATcpConnectionCarriesARegisterAndItsChallenge) {
  test::application();
  quillmarsh::peers::KamailioFixture kamailio({.users = {{"alice", "alice-secret"}}});
  test::expectChallengedRegister(std::make_shared<SIPUATcpSocket>(
                                     quillmarsh::peers::KamailioFixture::host, kamailio.tcpPort()),
                                 kamailio, "TCP", "t1c2p3");
}

}  // namespace
}  // namespace corvane
