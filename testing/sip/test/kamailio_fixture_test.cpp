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

#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

KamailioOptions twoUsers() {
  return {.users = {{"alice", "alice-" + randomHex(6)}, {"bob", "bob \"quoted\" \\ secret"}}};
}

// SIP over a WebSocket (RFC 7118): one message per text frame.
class WebSocketSipChannel {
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

  bool open(const std::string& url) {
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

  void send(const std::string& message) {
    socket_.sendTextMessage(QString::fromStdString(message));
  }
  std::optional<SipMessage> receive(std::chrono::milliseconds timeout) {
    if (!QTest::qWaitFor([this] { return !inbox_.empty(); }, static_cast<int>(timeout.count()))) {
      return std::nullopt;
    }
    auto message = parseSipMessage(inbox_.front());
    inbox_.pop_front();
    return message;
  }

 private:
  QWebSocket socket_;
  std::deque<std::string> inbox_;
  QStringList sslErrors_;
  bool failed_ = false;
};

// SIP over a plain TCP connection to the proxy.
class TcpSipChannel {
 public:
  explicit TcpSipChannel(std::uint16_t port) : client_(port, 2s) {}
  std::uint16_t localPort() const { return client_.localPort(); }
  void send(const std::string& message) { client_.send(message); }
  std::optional<SipMessage> receive(std::chrono::milliseconds timeout) {
    return client_.receiveFinal(timeout);
  }

 private:
  SipTcpClient client_;
};

struct Registration {
  std::string transport;  // Via transport: WSS, TCP
  std::string viaHost;
  std::string contact;
};

// REGISTER without credentials, expect the digest challenge, answer it and return the reply.
template <typename Channel>
std::optional<SipMessage> registerWithDigest(Channel& channel, const KamailioFixture& kamailio,
                                             const Registration& registration,
                                             const SipUser& account,
                                             std::optional<SipMessage>* challengeReply) {
  const std::string requestUri = "sip:" + kamailio.domain();
  const std::string address = "<" + kamailio.addressOf(account.username) + ">";
  const std::string callId = randomHex(10);
  auto request = [&](int cseq, const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Via", "SIP/2.0/" + registration.transport + " " + registration.viaHost +
                    ";branch=z9hG4bK" + randomHex(8)},
        {"Max-Forwards", "70"},
        {"From", address + ";tag=" + randomHex(4)},
        {"To", address},
        {"Call-ID", callId},
        {"CSeq", std::to_string(cseq) + " REGISTER"},
        {"Contact", "<" + registration.contact + ">"},
        {"Expires", "600"}};
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return sipRequest("REGISTER", requestUri, headers);
  };
  channel.send(request(1, ""));
  *challengeReply = channel.receive(5s);
  if (!*challengeReply || (*challengeReply)->statusCode() != 401) return std::nullopt;
  auto challenge = parseDigestChallenge((*challengeReply)->header("WWW-Authenticate").value_or(""));
  if (!challenge) return std::nullopt;
  channel.send(request(2, digestAuthorization(*challenge, account.username, account.password,
                                              "REGISTER", requestUri, randomHex(8))));
  return channel.receive(5s);
}

template <typename Channel>
void expectChallengeThenRegistered(Channel& channel, const KamailioFixture& kamailio,
                                   const Registration& registration) {
  std::optional<SipMessage> challengeReply;
  auto reply = registerWithDigest(channel, kamailio, registration, kamailio.user("alice"),
                                  &challengeReply);
  ASSERT_TRUE(challengeReply) << "no answer to the first REGISTER";
  ASSERT_EQ(challengeReply->statusCode(), 401) << challengeReply->startLine;
  auto challenge = parseDigestChallenge(challengeReply->header("WWW-Authenticate").value_or(""));
  ASSERT_TRUE(challenge) << "no digest challenge in the 401";
  EXPECT_EQ(challenge->realm, kamailio.domain());
  EXPECT_EQ(challenge->qop, std::vector<std::string>{"auth"});
  ASSERT_TRUE(reply) << "no answer to the authenticated REGISTER";
  ASSERT_EQ(reply->statusCode(), 200) << reply->startLine << "\n" << kamailio.log();
  EXPECT_NE(reply->header("Contact").value_or("").find(registration.contact), std::string::npos)
      << reply->header("Contact").value_or("(no Contact)");
}

QSslConfiguration trustingOnly(const std::filesystem::path& caFile) {
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return ssl;
}

int argc = 1;
char programName[] = "testing_sip_test";
char* argv[] = {programName, nullptr};

TEST(KamailioFixture, RegistersOverWssAfterADigestChallenge) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(twoUsers());
  auto ssl = trustingOnly(kamailio.caFile());
  ASSERT_EQ(ssl.caCertificates().size(), 1);

  WebSocketSipChannel channel(ssl);
  ASSERT_TRUE(channel.open(kamailio.wssUrl())) << channel.failure().toStdString();
  EXPECT_EQ(channel.socket().subprotocol(), QStringLiteral("sip"));
  EXPECT_TRUE(channel.sslErrors().isEmpty());

  const std::string host = randomHex(6) + ".invalid";
  expectChallengeThenRegistered(channel, kamailio,
                                {"WSS", host, "sip:alice@" + host + ";transport=ws"});
}

TEST(KamailioFixture, RegistersOverTcpAfterADigestChallenge) {
  KamailioFixture kamailio(twoUsers());
  TcpSipChannel channel(kamailio.tcpPort());
  const std::string local = "127.0.0.1:" + std::to_string(channel.localPort());
  expectChallengeThenRegistered(channel, kamailio,
                                {"TCP", local, "sip:alice@" + local + ";transport=tcp"});
}

TEST(KamailioFixture, WssClientThatDoesNotTrustItsCaIsRefused) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(twoUsers());
  QSslConfiguration systemOnly = QSslConfiguration::defaultConfiguration();
  systemOnly.setPeerVerifyMode(QSslSocket::VerifyPeer);
  WebSocketSipChannel channel(systemOnly);
  EXPECT_FALSE(channel.open(kamailio.wssUrl()));
  EXPECT_FALSE(channel.sslErrors().isEmpty()) << channel.failure().toStdString();
}

TEST(KamailioFixture, RefusesAWrongPasswordAndAnUnknownUser) {
  KamailioFixture kamailio(twoUsers());
  for (const SipUser& account : {SipUser{"alice", "not-alice's-password"},
                                 SipUser{"bob", kamailio.user("alice").password},
                                 SipUser{"mallory", "anything"}}) {
    TcpSipChannel channel(kamailio.tcpPort());
    const std::string local = "127.0.0.1:" + std::to_string(channel.localPort());
    std::optional<SipMessage> challengeReply;
    auto reply = registerWithDigest(channel, kamailio,
                                    {"TCP", local, "sip:" + account.username + "@" + local},
                                    account, &challengeReply);
    ASSERT_TRUE(reply) << account.username;
    EXPECT_EQ(reply->statusCode(), 401) << account.username << ": " << reply->startLine;
  }
}

TEST(KamailioFixture, StopsEveryProcessAndFreesItsPorts) {
  pid_t pid;
  std::vector<std::uint16_t> ports;
  std::filesystem::path runDirectory;
  {
    KamailioFixture kamailio(twoUsers());
    pid = kamailio.pid();
    ports = {kamailio.tcpPort(), kamailio.wsPort(), kamailio.wssPort()};
    runDirectory = kamailio.runDirectory();
    ASSERT_EQ(::kill(-pid, 0), 0);  // its process group is there
  }
  EXPECT_NE(::kill(-pid, 0), 0) << "a Kamailio process outlived the fixture";
  for (auto port : ports) EXPECT_TRUE(loopbackPortFree(port)) << port;
  EXPECT_FALSE(std::filesystem::exists(runDirectory));
}

TEST(KamailioFixture, APortInUseFailsTheStartClearly) {
  KamailioFixture taken(twoUsers());  // holds its ports for the length of the test
  KamailioOptions options = twoUsers();
  options.wssPort = taken.wssPort();
  try {
    KamailioFixture second(options);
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
