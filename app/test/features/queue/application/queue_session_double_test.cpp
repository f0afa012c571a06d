// The queue session manager against the queue-events double (WSS with a verified certificate)
// and the REST double, its own timers on the fake clock, the network on the test's connectivity.

#include <gmock/gmock.h>

#include "../../../core/network/network_test_support.h"
#include "core/network/kazoo_api.h"
#include "features/queue/application/queue_session_manager.h"
#include "queue_session_test_support.h"
#include "quillmarsh/testing/queue_events_double.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::CommandRun;
using testing::FakeConnectivity;
using testing::Kind;
using testing::QueueEventsDouble;
using testing::QueueSubscribeAnswer;
using testing::spinUntil;
using testing::turnLoop;

// The status path spells out both ids, so the three constants must change together: scripted
// answers and request counts are looked up by this exact path.
const QString kDoubleAccount = QStringLiteral("acc-demo");
const QString kAgent = QStringLiteral("u-ada");
const QByteArray kStatusPath = "/v2/accounts/acc-demo/qubicle_recipients/u-ada/status";

// The REST client, counting the answers it handed to the manager: when a count has moved, the
// manager has already taken that answer.
class CountingGateway final : public QueueGateway {
 public:
  explicit CountingGateway(std::shared_ptr<KazooApi> api) : api_(std::move(api)) {}
  int snapshots = 0;
  int commands = 0;
  int tokens = 0;

  QCoro::Task<bool> isQueueAgent(QString accountId, QString recipientId) override {
    return api_->isQueueAgent(std::move(accountId), std::move(recipientId));
  }
  QCoro::Task<QueueSessionState> getQueueSessionState(QString accountId,
                                                      QString recipientId) override {
    QueueSessionState answer = co_await api_->getQueueSessionState(accountId, recipientId);
    // Counted after the await, so a read that throws leaves the count alone. The six-pass test
    // relies on this to tell that each pass got a real answer.
    ++snapshots;
    co_return answer;
  }
  QCoro::Task<> setQueueSession(QString accountId, bool login, QString recipientId) override {
    co_await api_->setQueueSession(accountId, login, recipientId);
    // Session and status changes share this counter, which lets commandAnswered() wait for a login
    // as well as for ready.
    ++commands;
  }
  QCoro::Task<> setQueueStatus(QString accountId, QString status, QString recipientId) override {
    co_await api_->setQueueStatus(accountId, status, recipientId);
    ++commands;
  }
  QCoro::Task<QString> readQueueToken() override {
    QString token = co_await api_->readQueueToken();
    // The token is read before the socket is opened, so a moved count tells the stalled-handshake
    // test that the opening is about to be under way.
    ++tokens;
    co_return token;
  }
  QCoro::Task<> renewQueueToken(QString rejected) override {
    return api_->renewQueueToken(std::move(rejected));
  }

 private:
  std::shared_ptr<KazooApi> api_;
};

// Runs the manager with the real REST client and the real socket against two local servers, while
// its timers wait on a fake clock. Tests therefore use two kinds of waiting: spinUntil() lets real
// network traffic arrive, and diag.clock.advance() makes timers due. A timer must be armed before
// the clock moves, so a test first spins until the step before it has happened.
class QueueSessionDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform.isReady());
    ASSERT_TRUE(events.isReady());
    // The doubles stamp login times with the real time.
    diag.clock.setNow(testing::realNow());
    // The events double asks the platform double about each token, so a token renewed over REST is
    // at once good for the socket too, and the two servers cannot disagree.
    events.setTokenCheck([this](const QString& token) { return platform.acceptsToken(token); });
    KazooApiOptions options;
    options.baseUrl = platform.kazooUrl();
    options.extraCaCertificates = {platform.caCertificate()};
    options.log = &diag.log;
    options.diagnostics = diag.journal.get();
    api = std::make_shared<KazooApi>(vault, options);
    gateway = std::make_shared<CountingGateway>(api);
    // The sign-in has to finish before the next line, because currentToken() reads the vault that
    // the client fills.
    awaitTask(api->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"}));
    firstToken = currentToken();
    manager = makeManager();
    // Lets the connectivity's first answer reach the manager before a test starts a session.
    turnLoop();
  }

  void TearDown() override {
    // SetUp can stop at a failed assertion before the manager exists, and TearDown still runs
    // then, hence the null check. Disposing first means the log checks below look at a session
    // that has ended.
    if (manager) manager->dispose();
    // After every run: no token that went over the socket shows in the log or its files, nor
    // any frame (the redactor would hide a registered token, so look for the frames' own words).
    EXPECT_FALSE(diag.showsAnywhere(QStringLiteral("qubicle.recipient")));
    for (const Json& frame : events.received("subscribe")) {
      EXPECT_FALSE(diag.showsAnywhere(QString::fromStdString(frame.value("auth_token", ""))));
    }
    for (const Json& frame : events.received("ping")) {
      EXPECT_FALSE(diag.showsAnywhere(QString::fromStdString(frame.value("auth_token", ""))));
    }
  }

  // A full socket URL and the double's own certificate are given in place of a socket factory, so
  // the manager opens real TLS connections. The clock, log and journal are passed as plain
  // pointers and must outlive the manager.
  std::unique_ptr<QueueSessionManager> makeManager() {
    QueueSessionManagerOptions options;
    options.gateway = gateway;
    options.network = desktopNetworkChanges(connectivity.factory(), &diag.log);
    options.socketUrl = events.url();
    options.extraCaCertificates = {events.caCertificate()};
    options.random = random.source();
    options.clock = &diag.clock;
    options.log = &diag.log;
    options.diagnostics = diag.journal.get();
    return std::make_unique<QueueSessionManager>(std::move(options));
  }

  QString currentToken() { return awaitTask(vault->readAccessToken()).value_or(QString()); }
  const QueueState& state() const { return manager->state(); }
  // Writes into the account data that the platform answers from, so it must be called before the
  // snapshot that is meant to show it.
  void setStatus(Json status) { platform.account()["queue_status"][kAgent.toStdString()] = status; }
  // An active state comes with a login time in seconds. Without one the manager treats the
  // snapshot as incomplete and reads again, which would upset the tests that count reads.
  static Json activeStatus(const char* state) {
    return {{"state", state}, {"stats", {{"login_time", 1767200000}}}};
  }

  // Waits for three separate things: the subscription, the first snapshot and the first pong.
  // Tests that count pings or move the clock need the pong too, or the ten-second pong limit could
  // still be running. Returns false when the wait runs out.
  bool goLive() {
    manager->start(kDoubleAccount, kAgent);
    return spinUntil([this] {
      return state().connection == QueueConnection::live && state().hydrated && !state().stale &&
             manager->lastPong().has_value();
    });
  }

  // The agent is away and live; a "ready" command is sent and its REST answer has reached the
  // manager. Keep the task while the command runs.
  QCoro::Task<> readyWhileAway(CommandRun& run) {
    // The stored status has to be away before goLive() takes its snapshot; otherwise the ready
    // command would have nothing to change.
    setStatus(activeStatus("away"));
    // EXPECT is used because a fatal assertion cannot leave a function that returns a value.
    // Callers check HasFailure() right after the call instead.
    EXPECT_TRUE(goLive());
    // Forgets the requests of the start, so later counts of GET and POST cover the command alone.
    platform.clearSeen();
    QCoro::Task<> task = testing::runCommand(*manager, QueueCommand::ready, run);
    EXPECT_TRUE(commandAnswered());
    return task;
  }

  // The platform answers a change of status and keeps the old one.
  void keepTheOldStatus() {
    // The scripted answer reports success but takes the place of the handling that would store the
    // new status, so later snapshots go on saying away.
    platform.script({.method = "POST",
                     .path = kStatusPath,
                     .answer = {.json = Json{{"data", Json::object()}, {"status", "success"}}}});
  }

  // Waits for the command's REST answer to reach the manager.
  bool commandAnswered() {
    // The gateway is new for each test, so a count of one means the first command. A test that
    // sends a second one needs another condition.
    return spinUntil([this] { return gateway->commands == 1; });
  }

  // Declared first so that it is destroyed last: the vault, the client and the manager hold
  // pointers to its log, clock or journal. For the same reason the manager comes last and goes
  // first.
  testing::QueueDiagnostics diag;
  std::shared_ptr<testing::FakeSecureStorage> storage =
      std::make_shared<testing::FakeSecureStorage>();
  std::shared_ptr<PlatformSecureSessionStore> vault =
      std::make_shared<PlatformSecureSessionStore>(storage, &diag.log);
  testing::LocalPlatform platform;
  QueueEventsDouble events;
  FakeConnectivity connectivity;
  testing::SeededRandom random;
  std::shared_ptr<KazooApi> api;
  std::shared_ptr<CountingGateway> gateway;
  QString firstToken;
  std::unique_ptr<QueueSessionManager> manager;
};

TEST_F(QueueSessionDoubleTest, SubscribesWithTheTokenByteForByteOverVerifiedTls) {
  ASSERT_TRUE(goLive());
  const auto& frames = events.received();
  ASSERT_GE(frames.size(), 2u);
  // Compared as text and not as parsed JSON, since the order of the members and the exact bytes of
  // the token are what is being checked.
  EXPECT_EQ(frames[0].text.toStdString(),
            R"({"action":"subscribe","request_id":"queue-1-1-subscribe","auth_token":")" +
                firstToken.toStdString() +
                R"(","data":{"account_id":"acc-demo","binding":"qubicle.recipient"}})");
  EXPECT_EQ(frames[1].text.toStdString(),
            R"({"action":"ping","request_id":"queue-1-2-ping","auth_token":")" +
                firstToken.toStdString() + R"("})");
  // The opening request names no subprotocol and carries nothing of the session.
  const auto handshakes = events.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_FALSE(handshakes[0].isEmpty());
  for (const auto& [name, value] : handshakes[0]) {
    EXPECT_NE(name.toLower(), "sec-websocket-protocol");
    EXPECT_FALSE(value.contains(firstToken.toUtf8())) << name.toStdString();
  }
  EXPECT_EQ(state().session.status, "not_logged_in");  // the seeded agent is signed out
  // The whole start costs one status read; the subscription does not add a second.
  EXPECT_EQ(platform.seen(kStatusPath, "GET").size(), 1u);
}

TEST_F(QueueSessionDoubleTest, AnUntrustedCertificateOrAPlainAddressNeverOpens) {
  // The double's certificate authority is left out here, so the certificate check is what fails.
  // The second attempt supplies it and changes the scheme alone.
  EXPECT_NE(testing::failureOf(IoQueueSocket::connect(events.url(), {.clock = &diag.clock})), "");
  QString plain = events.url();
  plain.replace(QStringLiteral("wss:"), QStringLiteral("ws:"));
  EXPECT_NE(testing::failureOf(IoQueueSocket::connect(
                plain, {.extraCaCertificates = {events.caCertificate()}, .clock = &diag.clock})),
            "");
  // Neither attempt got far enough to send a frame.
  EXPECT_EQ(events.received().size(), 0u);
}

TEST_F(QueueSessionDoubleTest, TheSocketKeepsWhatArrivesBeforeItIsReadAndClosesCleanly) {
  std::shared_ptr<QueueSocket> socket = awaitTask(IoQueueSocket::connect(
      events.url(), {.extraCaCertificates = {events.caCertificate()}, .clock = &diag.clock}));
  // The client can finish its opening before the server has counted the connection, and a push
  // before that would reach nobody.
  ASSERT_TRUE(spinUntil([this] { return events.openConnections() == 1; }));
  events.pushText(QStringLiteral(R"({"n":1})"));
  events.pushText(QStringLiteral(R"({"n":2})"));
  // The condition cannot hold, so this simply runs the event loop for the whole time given and
  // lets both frames arrive.
  spinUntil([] { return false; }, 100);  // they arrive while nobody listens yet
  std::vector<QString> frames;
  bool ended = false;
  socket->listen(
      {.onFrame = [&](const QueueFrame& frame) { frames.push_back(std::get<QString>(frame)); },
       .onDone = [&] { ended = true; }});
  // Both frames were held by the socket and are handed over in the order of arrival once a
  // listener is set.
  ASSERT_TRUE(spinUntil([&] { return frames.size() == 2; }));
  EXPECT_EQ(frames[0], R"({"n":1})");
  EXPECT_EQ(frames[1], R"({"n":2})");
  socket->send(QStringLiteral(R"({"action":"hello"})"));
  ASSERT_TRUE(spinUntil([this] { return events.received().size() == 1; }));
  awaitTask(socket->close());
  // The end is reported by the time close() has finished, so no further waiting is needed here.
  // The server notices the closing later, which is why its count is spun on below.
  EXPECT_TRUE(ended);
  EXPECT_THROW(socket->send(QStringLiteral("{}")), QueueSocketException);
  EXPECT_TRUE(spinUntil([this] { return events.openConnections() == 0; }));
}

TEST_F(QueueSessionDoubleTest, PingsEveryTwentyFiveSeconds) {
  ASSERT_TRUE(goLive());
  // Starts at two because goLive() has already used the first ping. The three rounds end 25, 50
  // and 75 seconds after it.
  for (std::size_t pings = 2; pings <= 4; ++pings) {
    diag.clock.advance(25s);
    // The fake clock stands still while the answer travels, so the pong carries exactly the
    // present time. Waiting for the pong, and not just the ping, keeps the next advance from
    // running into an unanswered one.
    ASSERT_TRUE(spinUntil([&] { return manager->lastPong() == diag.clock.now(); }));
    EXPECT_EQ(events.received("ping").size(), pings);
    const Json ping = events.received("ping").back();
    EXPECT_EQ(ping.value("auth_token", ""), firstToken.toStdString());
  }
  EXPECT_EQ(state().connection, QueueConnection::live);
  EXPECT_EQ(events.handshakes().size(), 1u);
}

TEST_F(QueueSessionDoubleTest, ARefusedSubscriptionRenewsTheTokenAndResubscribesWithTheNewOne) {
  // Must be scripted before the start. The refusal's message speaks of a token, which is what
  // makes the manager renew; a refusal about something else would just reconnect.
  events.scriptSubscribe(
      {.kind = QueueSubscribeAnswer::Kind::refuse,
       .reply = {{"status", "error"}, {"data", {{"message", "Token expired"}}}}});
  // SetUp has already signed in, so the renewal is measured against this count.
  const std::size_t signIns = platform.seen("/v2/user_auth", "PUT").size();
  ASSERT_TRUE(goLive());
  const auto subscribes = events.received("subscribe");
  ASSERT_EQ(subscribes.size(), 2u);
  EXPECT_EQ(platform.seen("/v2/user_auth", "PUT").size(), signIns + 1);
  const QString renewed = currentToken();
  EXPECT_NE(renewed, firstToken);
  EXPECT_EQ(subscribes[0].value("auth_token", ""), firstToken.toStdString());
  EXPECT_EQ(subscribes[1].value("auth_token", ""), renewed.toStdString());
}

TEST_F(QueueSessionDoubleTest, ADroppedConnectionReconnectsAfterTheBackoff) {
  ASSERT_TRUE(goLive());
  events.dropConnections();
  ASSERT_TRUE(spinUntil([this] { return state().connection == QueueConnection::reconnecting; }));
  // The first back-off is one second give or take a fifth, so 1200 ms covers its longest draw of
  // 800 to 1200 ms.
  diag.clock.advance(1200ms);
  ASSERT_TRUE(spinUntil([this] { return state().connection == QueueConnection::live; }));
  EXPECT_EQ(events.received("subscribe").size(), 2u);
}

TEST_F(QueueSessionDoubleTest, AnOversizedFrameLosesTheSocketAndAppliesNothing) {
  ASSERT_TRUE(goLive());
  Json huge = QueueEventsDouble::recipientEvent(kDoubleAccount, kAgent, "away");
  // The padding alone is as long as the limit, so the JSON around it takes the message over.
  // Without it the event would be a valid change to away.
  huge["data"]["padding"] = std::string(std::size_t(IoQueueSocket::kMaxIncomingMessageBytes), 'x');
  events.pushText(QString::fromStdString(dumpJson(huge)));
  ASSERT_TRUE(spinUntil([this] { return state().connection == QueueConnection::reconnecting; }));
  EXPECT_EQ(state().session.status, "not_logged_in");
  diag.clock.advance(1200ms);
  ASSERT_TRUE(spinUntil([this] { return state().connection == QueueConnection::live; }));
}

TEST_F(QueueSessionDoubleTest, AStalledHandshakeIsGivenUpAfterTenSeconds) {
  // Set before the start, so the very first opening already hangs.
  events.setStallHandshakes(true);
  manager->start(kDoubleAccount, kAgent);
  ASSERT_TRUE(spinUntil([this] { return state().isAgent == true; }));
  // The opening is under way: the TCP connection waits in the paused server's backlog.
  ASSERT_TRUE(spinUntil([this] { return gateway->tokens > 0; }));
  diag.clock.advance(10s);
  // No spinning is needed: the connect timer runs on the fake clock and fires inside advance().
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
  events.setStallHandshakes(false);
  diag.clock.advance(1200ms);
  ASSERT_TRUE(spinUntil([this] { return state().connection == QueueConnection::live; }));
}

TEST_F(QueueSessionDoubleTest, ReadyIsConfirmedByALiveEventWithoutASnapshotRead) {
  CommandRun run;
  auto task = readyWhileAway(run);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(platform.seen(kStatusPath, "POST")[0].json(), Json({{"data", {{"status", "ready"}}}}));
  // Well short of the 500 ms after which the first confirming snapshot would be read, so the event
  // below is what ends the command.
  diag.clock.advance(100ms);
  EXPECT_FALSE(run.done);
  events.push(QueueEventsDouble::recipientEvent(kDoubleAccount, kAgent, "ready"));
  ASSERT_TRUE(spinUntil([&] { return run.done; }));
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(state().session.status, "ready");
  EXPECT_EQ(platform.seen(kStatusPath, "GET").size(), 0u);
}

TEST_F(QueueSessionDoubleTest, WithoutAnEventReadyIsConfirmedByTheSnapshotAfterHalfASecond) {
  CommandRun run;
  auto task = readyWhileAway(run);
  ASSERT_FALSE(HasFailure());
  // One millisecond before the first confirmation pass. The request count was cleared by
  // readyWhileAway(), so zero means no read since the command.
  diag.clock.advance(499ms);
  EXPECT_EQ(platform.seen(kStatusPath, "GET").size(), 0u);
  diag.clock.advance(1ms);
  ASSERT_TRUE(spinUntil([&] { return run.done; }));
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(platform.seen(kStatusPath, "GET").size(), 1u);
  EXPECT_EQ(state().session.status, "ready");
}

TEST_F(QueueSessionDoubleTest, AStatusThatNeverChangesFailsAfterSixPasses) {
  keepTheOldStatus();
  CommandRun run;
  auto task = readyWhileAway(run);
  ASSERT_FALSE(HasFailure());
  for (int pass = 1; pass <= 6; ++pass) {
    // Each pass makes a real REST read, and the next timer is set after its answer. Advancing
    // three seconds in one go would outrun the network, so every 500 ms step waits for its own
    // snapshot.
    const int before = gateway->snapshots;
    diag.clock.advance(500ms);
    ASSERT_TRUE(spinUntil([&] { return gateway->snapshots == before + 1; })) << "pass " << pass;
  }
  ASSERT_TRUE(spinUntil([&] { return run.done; }));
  EXPECT_EQ(run.failure,
            "The server has not confirmed ready. The last confirmed state is still shown.");
  EXPECT_EQ(state().error,
            "The server has not confirmed ready. The last confirmed state is still shown.");
  EXPECT_FALSE(state().pending);
  // The unconfirmed command leaves the last state the server reported in place.
  EXPECT_EQ(state().session.status, "away");
}

TEST_F(QueueSessionDoubleTest, ASignOutDuringConfirmationEndsQuietly) {
  CommandRun run;
  auto task = readyWhileAway(run);
  ASSERT_FALSE(HasFailure());
  diag.clock.advance(200ms);
  manager->stop();
  // Stopping finishes the waiting command before stop() returns, so this is checked without
  // spinning.
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(state().error);
  EXPECT_FALSE(state().pending);
}

TEST_F(QueueSessionDoubleTest, ALostNetworkEndsTheConfirmationAtOnce) {
  keepTheOldStatus();
  CommandRun run;
  auto task = readyWhileAway(run);
  ASSERT_FALSE(HasFailure());
  // No time is advanced: the report alone ends the wait, although five or more passes would still
  // be to come.
  connectivity.report({Kind::none});
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure,
            "The server has not confirmed ready. The last confirmed state is still shown.");
  EXPECT_EQ(state().connection, QueueConnection::offline);
}

TEST_F(QueueSessionDoubleTest, TheSeededAgentsSessionFollowsTheRestChangesLive) {
  // Links the doubles: a status change made over REST comes back as a live event, as a real server
  // would send it. It must be in place before the login, or the confirmation would fall to a
  // snapshot and add a GET.
  platform.onQueueChange([this](const QString& recipient, const QString& name, const Json& status) {
    events.push(QueueEventsDouble::recipientEvent(kDoubleAccount, recipient, name, status));
  });
  ASSERT_TRUE(goLive());
  CommandRun login;
  auto task = testing::runCommand(*manager, QueueCommand::login, login);
  ASSERT_TRUE(spinUntil([&] { return login.done; }));
  EXPECT_EQ(login.failure, "");
  EXPECT_TRUE(state().session.isActive());
  EXPECT_TRUE(state().session.loginTime);
  EXPECT_EQ(platform.seen(kStatusPath, "GET").size(), 1u);  // only the first snapshot
}

}  // namespace
}  // namespace quillmarsh
