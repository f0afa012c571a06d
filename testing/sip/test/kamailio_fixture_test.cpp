/*
 * Starts a real Kamailio per test through KamailioFixture and checks it from the client side:
 * registration after a digest challenge, relaying to a WebSocket client, refusal of bad
 * credentials and untrusted certificates, and how the fixture starts and stops. Requests go
 * through registerAs or sendWithDigest over a SipChannel, either a blocking TCP client or a Qt
 * WebSocket. The WebSocket tests create their QCoreApplication first, because the socket needs an
 * event loop. Each test owns its fixture, so no registrations or ports carry over between tests.
 */
#include "quillmarsh/peers/kamailio_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>
#include <deque>
#include <future>

#include "quillmarsh/peers/sip_wire.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

// Alice's password is random on each call, so tests read it back with kamailio.user() instead of
// calling this again. Bob's holds spaces, quotes and a backslash, so a fixture that mishandles
// such characters on the way to Kamailio can show up here.
KamailioOptions twoUsers() {
  return {.users = {{"alice", "alice-" + randomHex(6)}, {"bob", "bob \"quoted\" \\ secret"}}};
}

// From and To are both the account's own address, as in a user registering itself. The account is
// passed separately from the fixture so that a caller can supply a wrong password or an unknown
// name. The angle brackets keep a suffix such as ";transport=tcp" part of the contact URI; without
// them it would be read as a parameter of the Contact header.
DigestExchange registerAs(SipChannel& channel, const KamailioFixture& kamailio,
                          const SipUser& account, const std::string& contact) {
  return sendWithDigest(channel,
                        {.method = "REGISTER",
                         .requestUri = "sip:" + kamailio.domain(),
                         .from = kamailio.addressOf(account.username),
                         .to = kamailio.addressOf(account.username),
                         .headers = {{"Contact", "<" + contact + ">"}, {"Expires", "600"}}},
                        account);
}

// REGISTER without credentials is challenged (digest, qop=auth, the domain as realm); the
// answer with alice's password registers her contact.
void expectChallengeThenRegistered(SipChannel& channel, const KamailioFixture& kamailio,
                                   const std::string& contact) {
  auto exchange = registerAs(channel, kamailio, kamailio.user("alice"), contact);
  // A failed ASSERT returns from this helper only; the calling test carries on, for instance with
  // its next URL.
  ASSERT_TRUE(exchange.challenge) << "the first REGISTER was not challenged: "
                                  << (exchange.final ? exchange.final->startLine : "no answer");
  EXPECT_EQ(exchange.challenge->statusCode(), 401) << exchange.challenge->startLine;
  auto challenge =
      parseDigestChallenge(exchange.challenge->header("WWW-Authenticate").value_or(""));
  ASSERT_TRUE(challenge) << "no digest challenge in the 401";
  EXPECT_EQ(challenge->realm, kamailio.domain());
  // Compares the whole list, so an additional offer such as auth-int would fail too.
  EXPECT_EQ(challenge->qop, std::vector<std::string>{"auth"});
  ASSERT_TRUE(exchange.final) << "no answer to the authenticated REGISTER";
  ASSERT_EQ(exchange.final->statusCode(), 200) << exchange.final->startLine << "\n"
                                               << kamailio.log();
  // A substring match, because the registrar may add parameters such as expires to the contact, or
  // list other bindings beside it.
  EXPECT_NE(exchange.final->header("Contact").value_or("").find(contact), std::string::npos)
      << exchange.final->header("Contact").value_or("(no Contact)");
}

// setCaCertificates replaces the default list instead of adding to it, so a successful handshake
// proves that the server's certificate chains to the fixture's own CA.
QSslConfiguration trustingOnly(const std::filesystem::path& caFile) {
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return ssl;
}

// QCoreApplication takes argc by reference and keeps using both values, so they must outlive every
// application object; hence namespace scope and a non-const int.
int argc = 1;
char programName[] = "testing_sip_test";
char* argv[] = {programName, nullptr};

TEST(KamailioFixture, RegistersOverWssAndWsAfterADigestChallenge) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(twoUsers());
  auto ssl = trustingOnly(kamailio.caFile());
  // fromPath returns an empty list for a file it cannot read; checking here keeps that from
  // surfacing later as a puzzling handshake failure.
  ASSERT_EQ(ssl.caCertificates().size(), 1);

  for (const auto& url : {kamailio.wssUrl(), kamailio.wsUrl()}) {
    SCOPED_TRACE(url);
    WebSocketSipChannel channel(ssl);
    ASSERT_TRUE(channel.open(url)) << channel.failure().toStdString();
    EXPECT_EQ(channel.socket().subprotocol(), QStringLiteral("sip"));
    EXPECT_TRUE(channel.sslErrors().isEmpty());
    expectChallengeThenRegistered(channel, kamailio, channel.contact("alice"));
  }
}

TEST(KamailioFixture, RegistersOverTcpAfterADigestChallenge) {
  KamailioFixture kamailio(twoUsers());
  SipTcpClient channel(kamailio.tcpPort(), 2s);
  expectChallengeThenRegistered(channel, kamailio,
                                "sip:alice@" + channel.viaSentBy() + ";transport=tcp");
}

// A WebSocket client's contact is unreachable by its address: the proxy must use the
// connection the client registered on.
TEST(KamailioFixture, RelaysToAWebSocketUserOverItsConnection) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(twoUsers());
  WebSocketSipChannel alice(trustingOnly(kamailio.caFile()));
  ASSERT_TRUE(alice.open(kamailio.wssUrl())) << alice.failure().toStdString();
  auto registered = registerAs(alice, kamailio, kamailio.user("alice"), alice.contact("alice"));
  ASSERT_TRUE(registered.final && registered.final->statusCode() == 200);

  // bob's side blocks on its TCP connection, so it runs beside this thread's event loop.
  SipTcpClient bob(kamailio.tcpPort(), 2s);
  // The task uses bob and kamailio by reference. The future is declared after both and its
  // destructor waits for the task, so an ASSERT that returns early cannot leave the thread using
  // destroyed objects.
  auto bobsReply = std::async(std::launch::async, [&] {
    return sendWithDigest(bob,
                          {.method = "OPTIONS",
                           .requestUri = kamailio.addressOf("alice"),
                           .from = kamailio.addressOf("bob"),
                           .to = kamailio.addressOf("alice")},
                          kamailio.user("bob"))
        .final;
  });

  auto options = alice.receive(5s);
  ASSERT_TRUE(options) << "alice got nothing";
  ASSERT_EQ(options->method(), "OPTIONS") << options->startLine;
  std::string answer = "SIP/2.0 200 OK\r\n";
  // A response finds its way back along the Via headers, so all of them are copied in their
  // original order: the proxy's on top, bob's below.
  for (const auto& via : options->headerValues("Via")) answer += "Via: " + via + "\r\n";
  answer += "From: " + options->header("From").value_or("") + "\r\n";
  // The "alice" prefix in the tag is what the last check looks for: it shows that the 200 came
  // from her and was not made by the proxy.
  answer += "To: " + options->header("To").value_or("") + ";tag=alice" + randomHex(4) + "\r\n";
  answer += "Call-ID: " + options->header("Call-ID").value_or("") + "\r\n";
  answer += "CSeq: " + options->header("CSeq").value_or("") + "\r\n";
  answer += "Content-Length: 0\r\n\r\n";
  alice.send(answer);

  // Keep alice's event loop turning while her answer goes out.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return bobsReply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      10000));
  auto reply = bobsReply.get();
  ASSERT_TRUE(reply) << kamailio.log();
  EXPECT_EQ(reply->statusCode(), 200) << reply->startLine;
  EXPECT_NE(reply->header("To").value_or("").find(";tag=alice"), std::string::npos);
}

TEST(KamailioFixture, WssClientThatDoesNotTrustItsCaIsRefused) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(twoUsers());
  // The default configuration lacks the fixture's CA, so verification has to fail.
  QSslConfiguration systemOnly = QSslConfiguration::defaultConfiguration();
  systemOnly.setPeerVerifyMode(QSslSocket::VerifyPeer);
  WebSocketSipChannel channel(systemOnly);
  EXPECT_FALSE(channel.open(kamailio.wssUrl()));
  // Tells a rejected certificate apart from a connection that failed for some other reason, which
  // would also make open() return false.
  EXPECT_FALSE(channel.sslErrors().isEmpty()) << channel.failure().toStdString();
}

TEST(KamailioFixture, RefusesAWrongPasswordAndAnUnknownUser) {
  KamailioFixture kamailio(twoUsers());
  // In order: a known user with a wrong password, a known user with another user's valid password,
  // and a name that does not exist.
  for (const SipUser& account : {SipUser{"alice", "not-alice's-password"},
                                 SipUser{"bob", kamailio.user("alice").password},
                                 SipUser{"mallory", "anything"}}) {
    SipTcpClient channel(kamailio.tcpPort(), 2s);
    auto exchange = registerAs(channel, kamailio, account,
                               "sip:" + account.username + "@" + channel.viaSentBy());
    // Requires both answers: the first 401 is the challenge, the second the verdict on the
    // credentials. Otherwise a request that was never retried could pass for a refusal.
    ASSERT_TRUE(exchange.challenge && exchange.final) << account.username;
    EXPECT_EQ(exchange.final->statusCode(), 401)
        << account.username << ": " << exchange.final->startLine;
  }
}

TEST(KamailioFixture, StopsEveryProcessAndFreesItsPorts) {
  // Declared outside the block so that they survive the fixture, whose destructor runs at the
  // closing brace.
  pid_t pid;
  std::vector<std::uint16_t> ports;
  std::filesystem::path runDirectory;
  {
    KamailioFixture kamailio(twoUsers());
    pid = kamailio.pid();
    ports = {kamailio.tcpPort(), kamailio.wsPort(), kamailio.wssPort()};
    runDirectory = kamailio.runDirectory();
    // Signal 0 delivers nothing and only tests for existence; the negative pid addresses the whole
    // group. Without this check the one after the block could pass on a group that never existed.
    ASSERT_EQ(::kill(-pid, 0), 0);  // its process group is there
  }
  EXPECT_NE(::kill(-pid, 0), 0) << "a Kamailio process outlived the fixture";
  for (auto port : ports) EXPECT_TRUE(loopbackPortFree(port)) << port;
  EXPECT_FALSE(std::filesystem::exists(runDirectory));
}

TEST(KamailioFixture, APortInUseFailsTheStartClearly) {
  KamailioFixture taken(twoUsers());  // holds its ports for the length of the test
  KamailioOptions options = twoUsers();
  // Only this port is forced to collide, so the message expected below must name it.
  options.wssPort = taken.wssPort();
  try {
    KamailioFixture second(options);
    // Reached only if the constructor did not throw. An exception of another type is not caught
    // here, and GoogleTest reports it as a failure.
    FAIL() << "started on a port in use";
  } catch (const PeerStartError& error) {
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(taken.wssPort()) +
                                             " is already in use"),
              std::string::npos)
        << error.what();
  }
}

TEST(KamailioFixture, AMissingProgramFailsTheStartClearly) {
  KamailioOptions options = twoUsers();
  // An absolute path, so no PATH search can find an installed Kamailio instead.
  options.program = "/nonexistent/kamailio";
  try {
    KamailioFixture kamailio(options);
    FAIL() << "started without a program";
  } catch (const PeerStartError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/kamailio not found"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace quillmarsh::peers
