/*
 * Drives the queue session manager with a fake gateway, fake sockets, a fake clock and a
 * controlled network, so that each step completes inside the call that causes it and can be
 * checked on the next line. A start checks that the user is an agent, opens a socket and sends a
 * subscribe; the reply brings the manager live, with a snapshot and a ping, and from then on
 * events, snapshots and commands all change one shared state. Tests hold back single answers to
 * put them in a chosen order, and move the clock to make retries and timeouts due. A table of
 * event cases runs on the same fixture, and the reading of event stamps is tested without a
 * manager.
 */
#include "features/queue/application/queue_session_manager.h"

#include <gmock/gmock.h>

#include "core/diagnostics/log_occurrences.h"
#include "queue_session_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::CommandRun;
using ::testing::ElementsAre;
using testing::FakeConnectivity;
using testing::FakeQueueGateway;
using testing::FakeQueueSocket;
using testing::Kind;
using testing::turnLoop;

const QString kAccount = QStringLiteral("1001");
const QString kRecipient = QStringLiteral("2002");
// Shown while retries of the agent check remain; the text after it replaces this one once they are
// used up.
const QString kCheckRetrying = QStringLiteral("Unable to check queue access. Reconnecting…");
const QString kCheckGaveUp =
    QStringLiteral("Queue access could not be checked. Check your connection or sign in again.");
const QString kRefreshFailed =
    QStringLiteral("Queue status could not be refreshed. Check your connection or sign in again.");
const QString kNotConfirmedReady =
    QStringLiteral("The server has not confirmed ready. The last confirmed state is still shown.");

// Gives an absent value a visible form, so the event table can compare it and a failure prints it.
std::string text(const std::optional<QString>& value) {
  return value ? value->toStdString() : std::string("(none)");
}

// A recipient event for the test's agent, with `data` merged into its data object.
Json recipientEvent(const char* name, Json data = Json::object()) {
  // The event carries both marks of a recipient event, the subscribed key on top and the category
  // in the data. Cases that test one mark have to remove the other.
  Json event = {{"action", "event"},
                {"subscribed_key", "qubicle.recipient"},
                {"name", name},
                {"data",
                 {{"account_id", kAccount.toStdString()},
                  {"recipient_id", kRecipient.toStdString()},
                  {"event_category", "qubicle-recipient"},
                  {"event_name", name}}}};
  for (const auto& [key, value] : data.items()) {
    // A null removes the default member instead of sending a null: {"event_category", nullptr}
    // gives an event without a category.
    if (value.is_null()) {
      event["data"].erase(key);
    } else {
      event["data"][key] = value;
    }
  }
  return event;
}

// Holds one manager and the fakes around it. The manager is built but not started, so each test
// can prepare the gateway's answers first; most tests that need a running session then call
// goLive().
class QueueSessionManagerTest : public ::testing::Test {
 protected:
  QueueSessionManagerTest() {
    manager = makeManager();
    turnLoop();  // the network stream's first answer
  }

  // Called again by the test that destroys its manager, so it takes everything from the fixture's
  // members. With a host instead of a full URL, the manager builds the address itself, and the
  // factory records it.
  std::unique_ptr<QueueSessionManager> makeManager() {
    QueueSessionManagerOptions options;
    options.gateway = gateway;
    options.network = desktopNetworkChanges(connectivity.factory(), &diag.log);
    options.socketHost = QStringLiteral("queue.quillmarsh.test");
    options.socketFactory = sockets.factory();
    options.random = random.source();
    options.clock = &diag.clock;
    options.log = &diag.log;
    options.diagnostics = diag.journal.get();
    return std::make_unique<QueueSessionManager>(std::move(options));
  }

  const QueueState& state() const { return manager->state(); }
  // Moves the clock and runs the timers that become due on the way, in the same call.
  void advance(Micros by) { diag.clock.advance(by); }

  // Takes the id from the request it answers, since a reply belongs to one particular request. The
  // other members are laid over the answer, so they could also replace the defaults.
  static Json reply(const Json& request, Json members) {
    Json answer = {{"action", "reply"}, {"request_id", request.at("request_id")}};
    for (const auto& [key, value] : members.items()) answer[key] = value;
    return answer;
  }
  // Answers the socket's subscribe (its first frame).
  static void answerSubscribe(FakeQueueSocket& socket, const char* status = "success",
                              Json extra = Json::object()) {
    // Reads the first frame whatever has been sent since, so it also works on a socket that has
    // already pinged.
    Json members = {{"status", status}};
    for (const auto& [key, value] : extra.items()) members[key] = value;
    socket.deliver(reply(socket.sentJson(0), members));
  }
  static void answerPing(FakeQueueSocket& socket, const char* response = "pong") {
    // The ping must be the latest frame on the socket; the assertion stops here if something else
    // was sent after it.
    const Json ping = socket.lastSent();
    ASSERT_EQ(ping.value("action", ""), "ping");
    socket.deliver(reply(ping, {{"status", "success"}, {"data", {{"response", response}}}}));
  }

  // Starts the agent's session and brings it live with its first snapshot and pong.
  std::shared_ptr<FakeQueueSocket> goLive() {
    // The order matters: the first ping goes out after the subscribe is accepted, so it can be
    // answered only as the second step.
    manager->start(kAccount, kRecipient);
    auto socket = sockets.last();
    EXPECT_TRUE(socket);
    // A failed EXPECT does not leave the function, so the missing socket is handed back as null.
    // Callers assert on the result before using it.
    if (!socket) return nullptr;
    answerSubscribe(*socket);
    answerPing(*socket);
    EXPECT_EQ(state().connection, QueueConnection::live);
    EXPECT_TRUE(state().hydrated);
    EXPECT_FALSE(state().stale);
    return socket;
  }

  // Moves time on in steps of a millisecond until `happened` holds (at most two minutes) and
  // checks that it took base × 0.8 … 1.2.
  template <typename Happened>
  void expectAfterAbout(Micros base, Happened happened) {
    // For a base of one second the change must come between 800 and 1200 ms. If the condition
    // already holds on entry, nothing is waited and the lower bound fails, so a retry that came
    // too early is caught as well. The longest base used, 30 seconds, ends by 36 seconds and stays
    // inside the two minutes.
    Micros waited{0};
    while (!happened() && waited < 2min) {
      advance(1ms);
      waited += 1ms;
    }
    EXPECT_TRUE(happened()) << "nothing within two minutes";
    EXPECT_GE(waited, base * 8 / 10) << "after " << waited.count() << " µs";
    EXPECT_LE(waited, base * 12 / 10) << "after " << waited.count() << " µs";
  }

  // Members are destroyed in reverse order, so the manager goes first while the clock, log and
  // journal it points to are still there. The initialisers below have also run before the
  // constructor's body builds the manager.
  testing::QueueDiagnostics diag;
  FakeConnectivity connectivity;
  std::shared_ptr<FakeQueueGateway> gateway = std::make_shared<FakeQueueGateway>();
  testing::FakeSocketFactory sockets;
  testing::SeededRandom random;
  std::unique_ptr<QueueSessionManager> manager;
};

// ---- the session and the socket ----

TEST_F(QueueSessionManagerTest, ConnectionStatesFollowTheSessionTheSocketAndTheNetwork) {
  // Connecting is also the state of a manager that has not been started.
  EXPECT_EQ(state().connection, QueueConnection::connecting);
  auto socket = goLive();
  ASSERT_TRUE(socket);
  EXPECT_EQ(sockets.urls, std::vector<QString>{"wss://queue.quillmarsh.test:5443"});

  const int reads = gateway->snapshots;
  socket->end();
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
  EXPECT_EQ(gateway->snapshots, reads + 1);  // the live stream was lost: a fresh snapshot
  // The longest first back-off is 1200 ms, so the second socket is open by now whatever the random
  // draw was.
  advance(1200ms);
  ASSERT_EQ(sockets.sockets.size(), 2u);
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);  // hydrated: a re-opening
  answerSubscribe(*sockets.last());
  EXPECT_EQ(state().connection, QueueConnection::live);

  connectivity.report({Kind::none});
  EXPECT_EQ(state().connection, QueueConnection::offline);
  EXPECT_FALSE(state().online);
  EXPECT_TRUE(sockets.last()->closed);
  connectivity.report({Kind::wifi});
  EXPECT_TRUE(state().online);
  // The network's return opens a socket at once, without any back-off.
  ASSERT_EQ(sockets.sockets.size(), 3u);
  answerSubscribe(*sockets.last());

  manager->stop();
  EXPECT_EQ(state().connection, QueueConnection::connecting);
  EXPECT_FALSE(state().isAgent);
  EXPECT_TRUE(sockets.last()->closed);

  // One failed check is enough for the error state; the retry that would follow is not waited for.
  gateway->agentFailuresLeft = 1;
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(state().connection, QueueConnection::error);

  // The journal has one entry for each change, so the initial connecting is absent, and the one
  // near the end comes from stop(). The second reconnecting is the opening after the network came
  // back.
  EXPECT_THAT(diag.states("queueConnection"),
              ElementsAre("live", "reconnecting", "live", "offline", "reconnecting", "live",
                          "connecting", "error"));
}

TEST_F(QueueSessionManagerTest, StartingOfflineWaitsForTheNetwork) {
  connectivity.report({Kind::none});
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(state().connection, QueueConnection::offline);
  EXPECT_FALSE(state().online);
  // Without a network not even the agent check is tried; the report of a connection below sets it
  // off.
  EXPECT_EQ(gateway->agentChecks, 0);
  connectivity.report({Kind::ethernet});
  EXPECT_EQ(gateway->agentChecks, 1);
  EXPECT_EQ(sockets.sockets.size(), 1u);
}

TEST_F(QueueSessionManagerTest, TheSamePairDoesNotRestartAndAnotherDropsTheFirstSession) {
  // Keeps both checks open, so the first session's answer can be delivered after the second
  // session has begun.
  gateway->holdAgentChecks = true;
  manager->start(kAccount, kRecipient);
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(gateway->agentChecks, 1);
  manager->start(QStringLiteral("1003"), kRecipient);
  // Another account with the same recipient counts as a new session.
  EXPECT_EQ(gateway->agentChecks, 2);
  gateway->heldAgentChecks[0].complete(true);  // the first session's late answer
  // The late yes belongs to a session that has been replaced, so it neither marks the user as an
  // agent nor opens a socket.
  EXPECT_FALSE(state().isAgent);
  EXPECT_TRUE(sockets.sockets.empty());
  gateway->heldAgentChecks[1].complete(true);
  EXPECT_EQ(state().isAgent, true);
  EXPECT_EQ(sockets.sockets.size(), 1u);
}

TEST_F(QueueSessionManagerTest, AUserWhoIsNoAgentGetsNoSocket) {
  gateway->agent = false;
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(state().isAgent, false);
  // Being no agent is an answer and not a failure, so there is no error state and no retry in the
  // minute that follows.
  EXPECT_EQ(state().connection, QueueConnection::connecting);
  advance(60s);
  EXPECT_TRUE(sockets.urls.empty());
}

TEST_F(QueueSessionManagerTest, TheSubscribeAndThePingCarryTheirRequestIdsInMemberOrder) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  ASSERT_GE(socket->sent.size(), 2u);
  // The comparison is on the text, because a parsed object would hide a changed order of members.
  EXPECT_EQ(socket->sent[0].toStdString(),
            R"({"action":"subscribe","request_id":"queue-1-1-subscribe","auth_token":")" +
                gateway->token.toStdString() +
                R"(","data":{"account_id":"1001","binding":"qubicle.recipient"}})");
  EXPECT_EQ(socket->sent[1].toStdString(),
            R"({"action":"ping","request_id":"queue-1-2-ping","auth_token":")" +
                gateway->token.toStdString() + R"("})");
  manager->stop();
  manager->start(kAccount, kRecipient);
  // The last number goes on from the two requests of the first session instead of starting over,
  // so a late reply from before the restart cannot match a new request.
  EXPECT_EQ(sockets.last()->sentJson(0).value("request_id", ""), "queue-3-3-subscribe");
}

TEST_F(QueueSessionManagerTest, SevenFailedAgentChecksBackOffAndThenGiveUp) {
  // One first check and six retries, all failing.
  gateway->agentFailuresLeft = 7;
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(state().error, kCheckRetrying);
  EXPECT_EQ(state().connection, QueueConnection::error);
  int checks = 1;
  // The waits double from one second; the sixth would be 32 and is capped at 30. Each step checks
  // its wait with the allowed fifth either way.
  for (const auto base : {1s, 2s, 4s, 8s, 16s, 30s}) {
    expectAfterAbout(base, [&] { return gateway->agentChecks == checks + 1; });
    ++checks;
    // The seventh failure brings the final text, so the retrying text is expected up to the sixth
    // only.
    if (checks < 7) {
      EXPECT_EQ(state().error, kCheckRetrying);
    }
  }
  EXPECT_EQ(state().error, kCheckGaveUp);
  // Far longer than any back-off, to show that no eighth check is planned.
  advance(5min);
  EXPECT_EQ(gateway->agentChecks, 7);
  // Each failed check is logged; those within the log's window of the first are counted in its
  // summaries.
  EXPECT_EQ(testing::occurrences(diag.logged("queue_session_manager._checkAgent")), 7);
}

TEST_F(QueueSessionManagerTest, ASuccessfulAgentCheckClearsTheErrorAndTheCount) {
  gateway->agentFailuresLeft = 2;
  manager->start(kAccount, kRecipient);
  // Covers the longest first wait; the 2400 ms after it do the same for the second, 2 s plus a
  // fifth.
  advance(1200ms);
  EXPECT_EQ(gateway->agentChecks, 2);
  advance(2400ms);
  EXPECT_EQ(gateway->agentChecks, 3);
  EXPECT_EQ(state().isAgent, true);
  EXPECT_FALSE(state().error);
  // The count starts again: a later run of failures waits 1 s first.
  manager->stop();
  manager->start(kAccount, kRecipient);
  EXPECT_EQ(gateway->agentChecks, 4);
}

TEST_F(QueueSessionManagerTest, BackoffDoublesUpToThirtySecondsWithinTwentyPercent) {
  for (int attempt = 0; attempt < 9; ++attempt) {
    // Attempt 0 gives 1000 ms and attempt 4 gives 16000. Attempt 5 would be 32 seconds and is cut
    // to 30000, and later attempts stay there because the shift stops at 5.
    const double base = std::min(1 << std::min(attempt, 5), 30) * 1000.0;
    // The delay is drawn at random, so a single draw would show little about its limits.
    for (int draw = 0; draw < 50; ++draw) {
      const auto delay =
          std::chrono::duration_cast<std::chrono::milliseconds>(manager->backoff(attempt)).count();
      EXPECT_GE(delay, std::llround(base * 0.8));
      EXPECT_LE(delay, std::llround(base * 1.2));
    }
  }
}

TEST_F(QueueSessionManagerTest, ARejectedTokenIsRenewedOnceThenTheSocketReconnectsWithBackoff) {
  manager->start(kAccount, kRecipient);
  const QString first = gateway->token;
  // The refusal is recognised as one about the token by its message, whatever the case of the
  // letters.
  answerSubscribe(*sockets.last(), "error", {{"data", {{"message", "Invalid TOKEN given"}}}});
  EXPECT_THAT(gateway->renewals, ElementsAre(first));
  EXPECT_TRUE(sockets.sockets[0]->closed);
  // The socket after a renewal opens at once, with no clock movement in between.
  ASSERT_EQ(sockets.sockets.size(), 2u);
  EXPECT_EQ(sockets.last()->sentJson(0).value("auth_token", ""),
            gateway->renewedToken.toStdString());

  answerSubscribe(*sockets.last(), "error", {{"data", {{"message", "Invalid TOKEN given"}}}});
  // The renewed token was refused as well. A second renewal in a row is not made, so a server that
  // refuses everything cannot cause a loop of sign-ins.
  EXPECT_EQ(gateway->renewals.size(), 1u);
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
  std::size_t opened = 2;
  // The seven waits belong to attempts 0 to 6: doubling up to 16 seconds, then 30 twice. The count
  // of sockets starts at two, the first one and the one opened after the renewal.
  for (const auto base : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    expectAfterAbout(base, [&] { return sockets.sockets.size() == opened + 1; });
    ++opened;
    // Here the reason stands at the top level instead of inside the data. It speaks of a token
    // too, yet no renewal follows, as the count below shows.
    answerSubscribe(*sockets.last(), "error", {{"reason", "token expired"}});
  }
  EXPECT_EQ(gateway->renewals.size(), 1u);
  // A success ends the back-off and allows one renewal again.
  expectAfterAbout(30s, [&] { return sockets.sockets.size() == opened + 1; });
  answerSubscribe(*sockets.last());
  EXPECT_EQ(state().connection, QueueConnection::live);
}

TEST_F(QueueSessionManagerTest, ARefusalThatIsNotAboutTheTokenReconnectsWithoutRenewal) {
  manager->start(kAccount, kRecipient);
  // The message does not mention a token, so the stored one is kept and the usual back-off
  // applies.
  answerSubscribe(*sockets.last(), "error", {{"data", {{"message", "binding unknown"}}}});
  EXPECT_TRUE(gateway->renewals.empty());
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
}

TEST_F(QueueSessionManagerTest, NoSubscribeReplyWithinTenSecondsLosesTheSocket) {
  manager->start(kAccount, kRecipient);
  // One millisecond before the limit the socket is still open, which pins the timeout to exactly
  // ten seconds.
  advance(10s - 1ms);
  EXPECT_FALSE(sockets.last()->closed);
  advance(1ms);
  EXPECT_TRUE(sockets.last()->closed);
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
}

TEST_F(QueueSessionManagerTest, APingEveryTwentyFiveSecondsAndNoPongWithinTenLosesTheSocket) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // The frames so far are the subscribe and the first ping, which goLive() has answered.
  const std::size_t afterFirstPing = socket->sent.size();
  advance(25s);
  ASSERT_EQ(socket->sent.size(), afterFirstPing + 1);
  EXPECT_EQ(socket->lastSent().value("action", ""), "ping");
  answerPing(*socket, "pang");  // not a pong: nothing changes
  // The ten seconds run from the sending of the ping, and the wrong answer above has not ended
  // them.
  advance(10s - 1ms);
  EXPECT_FALSE(socket->closed);
  // Losing the socket asks for a fresh snapshot. Held back, it cannot clear the stale mark before
  // the test has seen it.
  gateway->holdSnapshots = true;
  advance(1ms);
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
  EXPECT_TRUE(state().stale);
}

TEST_F(QueueSessionManagerTest, EventsAreIgnoredWhileTheConnectionIsNotLive) {
  manager->start(kAccount, kRecipient);
  auto socket = sockets.last();
  // The subscribe has not been answered yet, so even a complete and matching event must leave the
  // state untouched.
  socket->deliver(recipientEvent("ready", {{"availability_state", "ready"}}));
  EXPECT_EQ(state().session.status, "unknown");
  EXPECT_FALSE(state().hydrated);
}

TEST_F(QueueSessionManagerTest, NetworkLossAndReturnReopenWithoutANewAgentCheck) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  connectivity.report({Kind::none});
  EXPECT_EQ(state().connection, QueueConnection::offline);
  EXPECT_TRUE(state().stale);
  connectivity.report({Kind::wifi});
  // The answer of the first check is kept across the loss of network, so the return goes straight
  // to opening a socket.
  EXPECT_EQ(gateway->agentChecks, 1);
  ASSERT_EQ(sockets.sockets.size(), 2u);
  answerSubscribe(*sockets.last());
  EXPECT_EQ(state().connection, QueueConnection::live);
}

TEST_F(QueueSessionManagerTest, AResumeWithARecentPongOnlyPingsAndAnOldOneReopens) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // Time jumps as over a sleep that the manager was not told of.
  diag.clock.setNow(diag.clock.now() + 39s);
  const std::size_t sent = socket->sent.size();
  // The last pong is 39 seconds old and still counts as recent: the socket is kept and merely
  // tested with a ping.
  manager->handleResume();
  EXPECT_EQ(sockets.sockets.size(), 1u);
  ASSERT_EQ(socket->sent.size(), sent + 1);
  EXPECT_EQ(socket->lastSent().value("action", ""), "ping");
  // The pong is stamped with the moved time, so the second jump starts from here and makes it
  // exactly 40 seconds old, which is no longer recent.
  answerPing(*socket);

  diag.clock.setNow(diag.clock.now() + 40s);
  manager->handleResume();
  EXPECT_EQ(sockets.sockets.size(), 2u);
  EXPECT_TRUE(socket->closed);
}

TEST_F(QueueSessionManagerTest, AResumeAfterASuspendAlwaysReopens) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  manager->suspend();
  EXPECT_EQ(state().connection, QueueConnection::offline);
  EXPECT_FALSE(state().online);
  EXPECT_TRUE(socket->closed);
  // One second is far below the limit for a recent pong, but suspend() has closed the socket, so
  // the age of the pong does not matter.
  diag.clock.setNow(diag.clock.now() + 1s);
  manager->handleResume();
  EXPECT_TRUE(state().online);
  EXPECT_EQ(sockets.sockets.size(), 2u);
  EXPECT_EQ(gateway->agentChecks, 1);
}

TEST_F(QueueSessionManagerTest, ASocketThatOpensAfterStopOrANewerOpenIsClosedAndChangesNothing) {
  // Openings now stay unfinished until release() lets the oldest one through, which lets the
  // manager move on in the meantime.
  sockets.hold = true;
  manager->start(kAccount, kRecipient);
  manager->stop();
  auto late = sockets.release();
  EXPECT_TRUE(late->closed);
  EXPECT_TRUE(late->sent.empty());
  // A socket that comes too late is closed without a listener, so none of its frames could reach
  // the manager.
  EXPECT_FALSE(late->listening);
  EXPECT_FALSE(state().isAgent);

  manager->start(kAccount, kRecipient);
  advance(10s);  // the connect timer loses the held opening
  // The back-off after the lost opening leads to a second one, so two are now held at the same
  // time.
  advance(1200ms);
  ASSERT_EQ(sockets.held.size(), 2u);
  // The abandoned opening succeeds first. It must be closed without sending, or the manager would
  // end up with two sockets.
  auto older = sockets.release();
  EXPECT_TRUE(older->closed);
  EXPECT_TRUE(older->sent.empty());
  auto newer = sockets.release();
  EXPECT_FALSE(newer->closed);
  // The single frame is the subscribe of the opening that is still wanted.
  EXPECT_EQ(newer->sent.size(), 1u);
}

TEST_F(QueueSessionManagerTest, ASocketThatOpensAfterDisposeOrDestructionIsClosed) {
  sockets.hold = true;
  manager->start(kAccount, kRecipient);
  manager->dispose();
  EXPECT_TRUE(sockets.release()->closed);

  manager = makeManager();
  turnLoop();
  manager->start(kAccount, kRecipient);
  gateway->holdSnapshots = true;
  // The manager is destroyed while its opening is still under way. The socket released afterwards
  // has to be closed although no manager is left to ask.
  manager.reset();
  auto late = sockets.release();
  EXPECT_TRUE(late->closed);
  EXPECT_TRUE(late->sent.empty());
}

TEST_F(QueueSessionManagerTest, FramesThatAreNotJsonAreDroppedAndNeverLogged) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  const QString secretish = QStringLiteral("not-json ") + gateway->token;
  socket->deliver(QueueFrame(secretish));
  // The length is given because these bytes are not text; they are not valid UTF-8 either, so no
  // JSON can be read from them.
  socket->deliver(QueueFrame(QByteArray("\xff\xfe{}", 4)));
  socket->deliver(QueueFrame(QByteArray(R"({"action":"event"})")));
  // Two of the three frames are logged as dropped. The third is binary but holds valid JSON, so it
  // is read like a text frame and causes no entry.
  EXPECT_EQ(diag.logged("queue_session_manager._message").size(), 2u);
  EXPECT_EQ(state().connection, QueueConnection::live);
  socket->fail(QStringLiteral("connection reset"));
  EXPECT_EQ(diag.logged("socket").size(), 1u);
  EXPECT_EQ(state().connection, QueueConnection::reconnecting);
  // The first bad frame contained the token, so an entry that quoted the frame would show up here.
  EXPECT_FALSE(diag.showsAnywhere(gateway->token));
  EXPECT_FALSE(diag.showsAnywhere(QStringLiteral("not-json")));
}

TEST_F(QueueSessionManagerTest, AFailedCloseIsLoggedAndTheSessionGoesOn) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // Makes the close that follows the loss of the socket fail. That must not stop the back-off, and
  // the new socket below shows it goes on.
  socket->closeFails = true;
  socket->end();
  const auto logged = diag.logged("close");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message(), "Socket close failed: close failed");
  advance(1200ms);
  EXPECT_EQ(sockets.sockets.size(), 2u);
}

TEST_F(QueueSessionManagerTest, SyncRetriesStopWhileOfflineAndStartAgainOnResume) {
  // An active status without a login time counts as incomplete, which keeps the manager planning
  // further reads.
  gateway->snapshot = FakeQueueGateway::sessionOf("ready", false);
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // Answers each ping by itself. Without it the socket would be lost ten seconds after an
  // unanswered ping, and the reopening would add snapshots of its own.
  socket->autoPong = true;
  advance(1200ms);  // the first retry, then the network goes
  // Taken before the loss of the network; the five minutes below must not add a single read to it.
  const int offline = gateway->snapshots;
  connectivity.report({Kind::none});
  advance(5min);
  EXPECT_EQ(gateway->snapshots, offline);
  connectivity.report({Kind::wifi});
  answerSubscribe(*sockets.last());
  sockets.last()->autoPong = true;
  advance(5min);
  // The resume's snapshot, the subscription's, and six retries counted from zero again.
  EXPECT_EQ(gateway->snapshots, offline + 2 + 5);
}

// ---- live events ----

struct EventCase {
  // Also becomes the name of the test, so it has to be unique and made of letters and digits.
  const char* name;
  // The first snapshot's status (with a login time when active).
  const char* before;
  // The data of each event, with "event_name"; a "top" member is merged into the event itself.
  std::vector<Json> events;
  // This and the next two members are the expected session after all the events, not after each of
  // them. Availability is separate from status: a call changes the status to on_a_call while the
  // availability stays ready.
  const char* status;
  std::optional<const char*> availability;
  std::optional<const char*> reason;
  // Login time in seconds since 1970; 0: none.
  std::int64_t login;
  // Whether a fresh snapshot was requested by the events.
  bool reconciles;
};

// An event that leaves the login time alone must end with this value, and a new session uses one
// 60 seconds later.
constexpr std::int64_t kBefore = 1767200000;  // the first snapshot's login time
// The distance in microseconds between the two origins of time stamps that the manager accepts.
// Added to a 1970 stamp it gives the same moment on the Gregorian count: 1765800000000001 becomes
// 63933019200000001.
constexpr std::int64_t kGregorianMicros = 62167219200LL * 1000000LL;
// Ends in 1 on purpose: the Gregorian form of this stamp is too large for a double to hold
// exactly, so a detour through floating point would lose the last digit and fail the cases one
// microsecond apart.
constexpr std::int64_t kStamp = 1765800000000001LL;  // a 1970 micro-stamp, 2025-12-15

// Makes a failing case print its name rather than the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const EventCase& c) {
  return out << c.name;
}

// Runs each row on the full fixture, so the events pass through a live socket and not straight
// into the code that reads them.
class QueueEventTest : public QueueSessionManagerTest,
                       public ::testing::WithParamInterface<EventCase> {};

TEST_P(QueueEventTest, AppliesEventsAsTheTableSays) {
  const EventCase& c = GetParam();
  gateway->snapshot = FakeQueueGateway::sessionOf(c.before, true);
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // A snapshot asked for by an event is counted but gets no answer, so it cannot overwrite what
  // the events themselves did to the session.
  gateway->holdSnapshots = true;
  const int reads = gateway->snapshots;
  for (const Json& data : c.events) {
    // Each case must give an event_name, even a null one, because reading a missing key of a
    // constant object is not allowed. Null yields an empty name here, and the merge then removes
    // the member from the data.
    const std::string name =
        data["event_name"].is_string() ? data["event_name"].get<std::string>() : "";
    Json frame = recipientEvent(name.c_str(), data);
    // The merge has copied the helper member into the data as well; it is taken out so that the
    // manager sees just the event.
    frame["data"].erase("top");
    if (data.contains("top")) {
      // Laid over the finished event, with null removing a member as in recipientEvent(). A name
      // given here therefore replaces the empty one from above.
      for (const auto& [key, value] : data["top"].items()) {
        if (value.is_null()) {
          frame.erase(key);
        } else {
          frame[key] = value;
        }
      }
    }
    socket->deliver(frame);
  }
  const QueueSessionState& session = state().session;
  EXPECT_EQ(session.status.toStdString(), c.status);
  EXPECT_EQ(text(session.availability), c.availability.value_or("(none)"));
  EXPECT_EQ(text(session.reason), c.reason.value_or("(none)"));
  // Turns an absent login time into 0, the value the table uses for none.
  const std::int64_t login =
      session.loginTime
          ? std::chrono::duration_cast<std::chrono::seconds>(session.loginTime->time_since_epoch())
                .count()
          : 0;
  EXPECT_EQ(login, c.login);
  // Compares whether any read was asked for with what the row says; how many there were is left
  // open.
  EXPECT_EQ(gateway->snapshots > reads, c.reconciles);
}

// Each row gives the starting status, the events and the session they must lead to. With away at
// stamp S, a ready at S - 1 is too old and away stays, while a ready at S itself passes. A
// Gregorian stamp is converted before the comparison. An ignored stats_update does not use up its
// message id, so a second one with the same id and a status still applies. A hangup carries no
// status: the session stays on_a_call and a snapshot is requested to settle it.
INSTANTIATE_TEST_SUITE_P(
    QueueEvents, QueueEventTest,
    ::testing::Values(
        EventCase{"AnotherRecipientIsIgnored",
                  "ready",
                  {{{"event_name", "away"}, {"recipient_id", "2003"}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"AnotherAccountIsIgnored",
                  "ready",
                  {{{"event_name", "away"}, {"account_id", "1002"}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ANumberIsNotItsText",
                  "ready",
                  {{{"event_name", "away"}, {"recipient_id", 2002}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"NoRecipientMarkIsIgnored",
                  "ready",
                  {{{"event_name", "away"},
                    {"event_category", nullptr},
                    {"top", {{"subscribed_key", nullptr}}}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"TheSubscribedKeyInsideTheDataMarksIt",
                  "ready",
                  {{{"event_name", "away"},
                    {"event_category", nullptr},
                    {"subscribed_key", "qubicle.recipient"},
                    {"top", {{"subscribed_key", nullptr}}}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ARepeatedMessageIdIsIgnored",
                  "ready",
                  {{{"event_name", "away"}, {"msg_id", "m-1"}},
                   {{"event_name", "ready"}, {"top", {{"msg_id", "m-1"}}}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"AnEarlierStampIsIgnored",
                  "ready",
                  {{{"event_name", "away"}, {"msg_timestamp_micro", kStamp}},
                   {{"event_name", "ready"}, {"msg_timestamp_micro", kStamp - 1}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"EqualStampsBothPass",
                  "ready",
                  {{{"event_name", "away"}, {"msg_timestamp_micro", kStamp}},
                   {{"event_name", "ready"}, {"top", {{"msg_timestamp_micro", kStamp}}}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{
            "AGregorianStampOneMicrosecondEarlierIsIgnored",
            "ready",
            {{{"event_name", "away"}, {"msg_timestamp_micro", kStamp}},
             {{"event_name", "ready"}, {"msg_timestamp_micro", kGregorianMicros + kStamp - 1}}},
            "away",
            "away",
            std::nullopt,
            kBefore,
            false},
        EventCase{"AGregorianStampAsTextEqualToA1970OnePasses",
                  "ready",
                  {{{"event_name", "away"}, {"msg_timestamp_micro", kStamp}},
                   {{"event_name", "ready"},
                    {"msg_timestamp_micro", std::to_string(kGregorianMicros + kStamp)}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"A1970StampOneMicrosecondBeforeAGregorianOneIsIgnored",
                  "ready",
                  {{{"event_name", "away"}, {"msg_timestamp_micro", kGregorianMicros + kStamp}},
                   {{"event_name", "ready"}, {"msg_timestamp_micro", kStamp - 1}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"TheEventTimestampOrdersWithoutAMicroStamp",
                  "ready",
                  {{{"event_name", "away"}, {"event_timestamp", kBefore + 10}},
                   {{"event_name", "ready"}, {"event_timestamp", kBefore + 9}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ANameWithBlanksAroundIt",
                  "away",
                  {{{"event_name", "  Ready "}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ANameWithHyphens",
                  "ready",
                  {{{"event_name", "External-Call-Start"}}},
                  "on_a_call",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"TheTopLevelNameWhenTheDataHasNone",
                  "ready",
                  {{{"event_name", nullptr}, {"top", {{"name", "away"}}}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"PauseAndResumeAreIgnored",
                  "ready",
                  {{{"event_name", "pause"}, {"availability_state", "away"}},
                   {{"event_name", "Resume"}, {"availability_state", "away"}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"AHangupOnACallOnlyReconciles",
                  "ready",
                  {{{"event_name", "delivered"}}, {{"event_name", "hangup"}}},
                  "on_a_call",
                  "ready",
                  std::nullopt,
                  kBefore,
                  true},
        EventCase{"ACallEndWithAStatusIsApplied",
                  "ready",
                  {{{"event_name", "delivered"}},
                   {{"event_name", "external_call_end"}, {"availability_state", "away"}}},
                  "away",
                  "away",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ReadyWithoutALoginTimeKeepsTheSessionsOne",
                  "away",
                  {{{"event_name", "ready"}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  kBefore,
                  false},
        EventCase{"ReadyOutsideASessionAsksForASnapshot",
                  "not_logged_in",
                  {{{"event_name", "ready"}}},
                  "ready",
                  "ready",
                  std::nullopt,
                  0,
                  true},
        EventCase{"AwayCarriesItsReason",
                  "ready",
                  {{{"event_name", "away"}, {"availability_state", "away"}, {"away_reason", 7}}},
                  "away",
                  "away",
                  "7",
                  kBefore,
                  false},
        EventCase{"DeleteEndsTheSession",
                  "away",
                  {{{"event_name", "away"}, {"reason", "lunch"}}, {{"event_name", "delete"}}},
                  "not_logged_in",
                  std::nullopt,
                  std::nullopt,
                  0,
                  false},
        EventCase{"CreateStartsANewSession",
                  "ready",
                  {{{"event_name", "away"}, {"reason", "lunch"}},
                   {{"event_name", "create"}, {"state", "on_call"}, {"login_time", kBefore + 60}}},
                  "on_a_call",
                  std::nullopt,
                  std::nullopt,
                  kBefore + 60,
                  false},
        EventCase{
            "AnotherNameWithoutStatusIsIgnoredAndNotRemembered",
            "ready",
            {{{"event_name", "stats_update"}, {"msg_id", "m-9"}},
             {{"event_name", "stats_update"}, {"msg_id", "m-9"}, {"availability_state", "Paused"}}},
            "paused",
            "ready",
            std::nullopt,
            kBefore,
            false},
        EventCase{"AnEventWithoutStatusForAnActiveSessionAsksForASnapshot",
                  "ready",
                  {{{"event_name", "create"}}},
                  "unknown",
                  std::nullopt,
                  std::nullopt,
                  0,
                  true}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// Calls the stamp reader directly, since the event table can show only which of two stamps is
// later and not the exact value.
TEST(QueueEventStampTest, ReadsIntegralStampsExactlyAndRefusesWhatIsOutOfRange) {
  const WallTime now = WallTime(std::chrono::seconds(1767225600));
  const Json none = Json::object();
  // Puts the value into the event's data and leaves the top level empty, so the result comes from
  // this one member.
  const auto stamp = [&](Json value) {
    return queueEventStamp({{"msg_timestamp_micro", std::move(value)}}, none, now);
  };
  EXPECT_EQ(stamp(kStamp), kStamp);
  EXPECT_EQ(stamp(kGregorianMicros + kStamp), kStamp);
  // The Gregorian form is 63933019200000000, one less than for the stamp above. Both must come
  // back exactly, which needs integer arithmetic.
  EXPECT_EQ(stamp(kGregorianMicros + kStamp - 1), kStamp - 1);
  EXPECT_EQ(stamp(std::to_string(kGregorianMicros + kStamp)), kStamp);
  EXPECT_EQ(stamp(" 1765800000000001 "), kStamp);
  // A fraction of a microsecond is cut off and not rounded: .7 does not lift the stamp to the next
  // one.
  EXPECT_EQ(stamp(1765800000000001.7), 1765800000000001LL);
  // Text may use an exponent: 1765800000000.5 times a thousand is 1765800000000500.
  EXPECT_EQ(stamp("1765800000000.5e3"), 1765800000000500LL);
  EXPECT_FALSE(stamp("99999999999999999999"));
  // Fits an unsigned 64-bit number but not a signed one, so it must be refused rather than wrap to
  // a negative stamp.
  EXPECT_FALSE(stamp(std::uint64_t(18000000000000000000ULL)));
  EXPECT_FALSE(stamp(1e300));
  EXPECT_FALSE(stamp(0));
  EXPECT_FALSE(stamp(-5));
  // On the 1970 count this is exactly zero, and zero is refused just as it is when given directly.
  EXPECT_FALSE(stamp(kGregorianMicros));
  EXPECT_FALSE(stamp("soon"));
  // A truth value is not taken for the number 1.
  EXPECT_FALSE(stamp(true));
  // The event time when the micro-stamp gives nothing, from the data before the top level.
  EXPECT_EQ(queueEventStamp({{"msg_timestamp_micro", "x"}, {"event_timestamp", kBefore}},
                            {{"event_timestamp", kBefore + 1}}, now),
            kBefore * 1000000);
  // The top level is asked when the data has no stamp of its own.
  EXPECT_EQ(queueEventStamp(Json::object(), {{"msg_timestamp_micro", kStamp}}, now), kStamp);
  EXPECT_FALSE(queueEventStamp(Json::object(), Json::object(), now));
}

TEST_F(QueueSessionManagerTest, TheOldestOf257MessageIdsIsForgotten) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // Ids 0 to 256 are delivered, even ones as away and odd ones as ready. There is room for 256
  // ids, so the last one pushes out id 0.
  for (int i = 0; i < 257; ++i) {
    socket->deliver(recipientEvent(i % 2 ? "ready" : "away", {{"msg_id", i}}));
  }
  EXPECT_EQ(state().session.status, "away");  // event 256
  // Id 1 is still remembered, so this ready is taken for a repeat. The same event with id 0 passes
  // below, which shows that exactly one id was dropped.
  socket->deliver(recipientEvent("ready", {{"msg_id", 1}}));
  EXPECT_EQ(state().session.status, "away");
  socket->deliver(recipientEvent("ready", {{"msg_id", 0}}));
  EXPECT_EQ(state().session.status, "ready");
}

// ---- snapshots ----

TEST_F(QueueSessionManagerTest, ASnapshotAnsweredAfterALiveEventIsDropped) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  gateway->holdSnapshots = true;
  // The read is now under way and held, so the event below overtakes it.
  auto reading = manager->reconcile();
  ASSERT_EQ(gateway->heldSnapshots.size(), 1u);
  socket->deliver(recipientEvent("away"));
  // This answer was asked for before the event and could describe the older state, so applying it
  // would undo the newer away.
  gateway->heldSnapshots[0].complete(FakeQueueGateway::sessionOf("ready", true));
  testing::awaitTask(std::move(reading));
  EXPECT_EQ(state().session.status, "away");
}

TEST_F(QueueSessionManagerTest, AnUnknownSnapshotIsAFailureThatMarksStaleAndRetries) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // The read itself succeeds, but unknown says nothing about the agent and is handled like a
  // failed read.
  gateway->snapshot = FakeQueueGateway::sessionOf("unknown", false);
  testing::awaitTask(manager->reconcile());
  EXPECT_TRUE(state().stale);
  EXPECT_EQ(state().error, kRefreshFailed);
  EXPECT_EQ(state().session.status, "ready");  // the last confirmed session stays
  const auto logged = diag.logged("queue_session_manager._readSnapshot");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].message().contains("Unknown queue state"));
  const int reads = gateway->snapshots;
  // Corrected before the retry is due, so the first retry is already enough to clear both the
  // error and the stale mark.
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  expectAfterAbout(1s, [&] { return gateway->snapshots == reads + 1; });
  EXPECT_FALSE(state().stale);
  EXPECT_FALSE(state().error);
  EXPECT_EQ(state().session.status, "away");
}

TEST_F(QueueSessionManagerTest, AnActiveSnapshotWithoutLoginTimeRetriesSixTimes) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  // Changed after goLive() has finished with a complete snapshot. The restart below then begins
  // with an incomplete one and a fresh count of retries.
  gateway->snapshot = FakeQueueGateway::sessionOf("ready", false);
  manager->stop();
  manager->start(kAccount, kRecipient);
  // Set before the subscribe is answered, because that answer sends the first ping at once.
  sockets.last()->autoPong = true;
  answerSubscribe(*sockets.last());
  // Includes the first read of the new session, so the six counted at the end are retries alone.
  const int reads = gateway->snapshots;
  for (const auto base : {1s, 2s, 4s, 8s, 16s, 30s}) {
    const int before = gateway->snapshots;
    expectAfterAbout(base, [&] { return gateway->snapshots == before + 1; });
  }
  advance(5min);
  EXPECT_EQ(gateway->snapshots, reads + 6);
}

TEST_F(QueueSessionManagerTest, FreshReconcilesShareOneReadUntilSomethingNewerHappens) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  gateway->holdSnapshots = true;
  const int reads = gateway->snapshots;
  // Both calls ask for a fresh read and nothing has happened between them, so the second can wait
  // for the answer of the first.
  auto first = manager->reconcile(true);
  auto second = manager->reconcile(true);
  EXPECT_EQ(gateway->snapshots, reads + 1);
  // From here on the running read is older than the last event, so it is no longer fresh enough
  // for a new caller.
  socket->deliver(recipientEvent("away", {{"login_time", kBefore}}));
  auto third = manager->reconcile(true);
  EXPECT_EQ(gateway->snapshots, reads + 1);  // waits for the first
  gateway->heldSnapshots[0].complete(FakeQueueGateway::sessionOf("away", true));
  // Completing the first read starts the second, which was planned for the third caller alone.
  EXPECT_EQ(gateway->snapshots, reads + 2);
  gateway->heldSnapshots[1].complete(FakeQueueGateway::sessionOf("away", true));
  testing::awaitTask(std::move(first));
  testing::awaitTask(std::move(second));
  testing::awaitTask(std::move(third));
}

TEST_F(QueueSessionManagerTest, AFloodOfIncompleteEventsQueuesAtMostOneMoreRead) {
  auto socket = goLive();
  ASSERT_TRUE(socket);
  gateway->holdSnapshots = true;
  const int reads = gateway->snapshots;
  // Each of these asks for a snapshot. The requests fold into one running read and one planned
  // behind it, so a flood of events cannot turn into a flood of REST calls.
  for (int i = 0; i < 1000; ++i) socket->deliver(recipientEvent("create"));  // no status at all
  EXPECT_EQ(gateway->snapshots, reads + 1);
  // The events that came after this read was started make its answer too old, hence the one
  // further read.
  gateway->heldSnapshots[0].complete(FakeQueueGateway::sessionOf("ready", true));
  EXPECT_EQ(gateway->snapshots, reads + 2);
  gateway->heldSnapshots[1].complete(FakeQueueGateway::sessionOf("ready", true));
  // Nothing newer has happened since the second read began, so its answer settles the matter.
  EXPECT_EQ(gateway->snapshots, reads + 2);
  EXPECT_EQ(state().session.status, "ready");
  EXPECT_FALSE(state().stale);
}

// ---- commands ----

TEST_F(QueueSessionManagerTest, AReadyCommandIsConfirmedByALiveEventWithoutASnapshot) {
  // Set before the session goes live: the command needs a known state to start from, and one that
  // differs from its goal.
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  auto socket = goLive();
  ASSERT_TRUE(socket);
  const int reads = gateway->snapshots;
  CommandRun run;
  auto task = testing::runCommand(*manager, QueueCommand::ready, run);
  // The pending command is visible as soon as the call has started, and it blocks further actions
  // until it ends.
  EXPECT_EQ(state().pending, QueueCommand::ready);
  EXPECT_FALSE(state().canAct());
  EXPECT_THAT(gateway->commands, ElementsAre("ready"));
  // Before the first confirming snapshot at 500 ms, so the event is the sole thing that can end
  // the command.
  advance(100ms);
  EXPECT_FALSE(run.done);
  socket->deliver(recipientEvent("ready"));
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(gateway->snapshots, reads);
  EXPECT_THAT(diag.results("queueCommand"), ElementsAre("started", "succeeded"));
}

TEST_F(QueueSessionManagerTest, WithoutAnEventTheCommandIsConfirmedByASnapshotAfterHalfASecond) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  goLive();
  const int reads = gateway->snapshots;
  CommandRun run;
  auto task = testing::runCommand(*manager, QueueCommand::ready, run);
  // Changed after the REST call has been answered, as a server would show it. The first pass then
  // finds the wanted status.
  gateway->snapshot = FakeQueueGateway::sessionOf("ready", true);
  advance(499ms);
  EXPECT_EQ(gateway->snapshots, reads);
  advance(1ms);
  EXPECT_EQ(gateway->snapshots, reads + 1);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(state().pending);
}

TEST_F(QueueSessionManagerTest, AnUnconfirmedCommandFailsAfterSixPassesAndClearsPending) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  goLive();
  const int reads = gateway->snapshots;
  CommandRun run;
  auto task = testing::runCommand(*manager, QueueCommand::ready, run);
  // Six passes of 500 ms make 3000 ms, so the command is still waiting one millisecond earlier.
  advance(2999ms);
  EXPECT_FALSE(run.done);
  advance(1ms);
  ASSERT_TRUE(run.done);
  EXPECT_EQ(run.failure, kNotConfirmedReady.toStdString());
  // One snapshot for each pass and none besides; the failure itself does not ask for another.
  EXPECT_EQ(gateway->snapshots, reads + 6);
  EXPECT_EQ(state().error, kNotConfirmedReady);
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(state().session.status, "away");
  EXPECT_THAT(diag.results("queueCommand"), ElementsAre("started", "failed"));
  EXPECT_EQ(diag.logged("queue_session_manager.command").size(), 1u);
}

TEST_F(QueueSessionManagerTest, TheSessionCommandsNameWhatWasNotConfirmed) {
  gateway->snapshot = FakeQueueGateway::sessionOf("not_logged_in", false);
  goLive();
  CommandRun login;
  auto task = testing::runCommand(*manager, QueueCommand::login, login);
  // The snapshot goes on saying not_logged_in through all six passes, so the command runs into its
  // limit.
  advance(3s);
  EXPECT_EQ(login.failure,
            "The server has not confirmed the session start. The last confirmed state is still "
            "shown.");
  EXPECT_THAT(gateway->commands, ElementsAre("login"));
}

TEST_F(QueueSessionManagerTest, ASecondCommandSharesTheSameOneAndRefusesAnother) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  auto socket = goLive();
  ASSERT_TRUE(socket);
  CommandRun first, same, other;
  auto a = testing::runCommand(*manager, QueueCommand::ready, first);
  // The same command joins the one under way: no second REST call is made, and both tasks finish
  // with the same event.
  auto b = testing::runCommand(*manager, QueueCommand::ready, same);
  auto c = testing::runCommand(*manager, QueueCommand::logout, other);
  // A different command is refused at once instead of being queued, and the pending one is left as
  // it was.
  EXPECT_TRUE(other.done);
  EXPECT_EQ(other.failure, "Another queue change is still pending.");
  EXPECT_EQ(state().pending, QueueCommand::ready);
  EXPECT_THAT(gateway->commands, ElementsAre("ready"));
  socket->deliver(recipientEvent("ready"));
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(same.done);
  EXPECT_EQ(same.failure, "");
}

TEST_F(QueueSessionManagerTest, ACommandIsRefusedUntilTheStateCanAct) {
  // Waits for the command to end and returns the text of its failure, so a refusal must come
  // without any clock movement.
  const auto refusal = [this](QueueCommand command) {
    return testing::failureOf(manager->command(command));
  };
  const std::string notReady = "Queue status is not ready.";
  EXPECT_EQ(refusal(QueueCommand::ready), notReady);  // before the first snapshot
  gateway->snapshot = FakeQueueGateway::sessionOf("unknown", false);
  manager->start(kAccount, kRecipient);
  // The session is live now, but its snapshot said unknown, so there is still no state a command
  // could start from.
  answerSubscribe(*sockets.last());
  EXPECT_EQ(refusal(QueueCommand::ready), notReady);  // stale, unknown
  gateway->snapshot = FakeQueueGateway::sessionOf("ready", true);
  // A usable snapshot is all that was missing; the connection has not changed.
  testing::awaitTask(manager->reconcile());
  EXPECT_TRUE(state().canAct());
  connectivity.report({Kind::none});
  EXPECT_EQ(refusal(QueueCommand::away), notReady);  // offline
  // All three refusals came before the REST call, so the server has seen none of these commands.
  EXPECT_TRUE(gateway->commands.empty());
}

TEST_F(QueueSessionManagerTest, SigningOutWhileACommandWaitsEndsItQuietly) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  goLive();
  CommandRun run;
  auto task = testing::runCommand(*manager, QueueCommand::ready, run);
  advance(100ms);
  // Ends the session the command belongs to. Its caller gets a normal return and no error, as
  // there is no one left to tell.
  manager->stop();
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure, "");
  EXPECT_FALSE(state().error);
  EXPECT_FALSE(state().pending);
  // Neither a success nor a failure is recorded, since the outcome was not learnt.
  EXPECT_THAT(diag.results("queueCommand"), ElementsAre("started"));
}

TEST_F(QueueSessionManagerTest, LosingTheNetworkEndsTheConfirmationAtOnce) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  goLive();
  CommandRun run;
  auto task = testing::runCommand(*manager, QueueCommand::ready, run);
  advance(100ms);
  // With the network gone no snapshot could confirm the command, so it fails after 100 ms instead
  // of using up the three seconds.
  connectivity.report({Kind::none});
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.failure, kNotConfirmedReady.toStdString());
  EXPECT_FALSE(state().pending);
}

TEST_F(QueueSessionManagerTest, AFailedRestCallGivesTheGeneralText) {
  gateway->snapshot = FakeQueueGateway::sessionOf("away", true);
  goLive();
  // The REST call itself fails here, so there is nothing to confirm and the general text is used
  // instead of the one about a missing confirmation.
  gateway->failCommands = true;
  EXPECT_EQ(testing::failureOf(manager->command(QueueCommand::ready)),
            "The queue change could not be confirmed. Check your connection and try again.");
  EXPECT_EQ(state().error,
            "The queue change could not be confirmed. Check your connection and try again.");
  EXPECT_FALSE(state().pending);
}

TEST_F(QueueSessionManagerTest, TheTokenIsInNoLog) {
  // Leads the session through several kinds of trouble in turn, a failed agent check, a refused
  // token and a broken socket, so that the places that write to the log have had their chance to
  // show a token.
  gateway->agentFailuresLeft = 1;
  manager->start(kAccount, kRecipient);
  advance(1200ms);
  auto socket = sockets.last();
  ASSERT_TRUE(socket);
  // The message speaks of a token, so the manager renews it and the next socket subscribes with
  // the second one. Both tokens have then been in use.
  answerSubscribe(*socket, "error", {{"data", {{"message", "bad token"}}}});
  answerSubscribe(*sockets.last());
  sockets.last()->fail(QStringLiteral("reset"));
  // Lets the back-off after the failure run out, so the reopening is covered by the checks below
  // too.
  advance(2s);
  EXPECT_FALSE(diag.showsAnywhere(QStringLiteral("queue-token-one-7f3a9c")));
  EXPECT_FALSE(diag.showsAnywhere(QStringLiteral("queue-token-two-b81e44")));
  EXPECT_FALSE(diag.showsAnywhere(QStringLiteral("qubicle.recipient")));  // no frame at all
}

}  // namespace
}  // namespace quillmarsh
