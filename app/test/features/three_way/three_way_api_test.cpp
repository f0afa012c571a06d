// The conference service client against the local platform's conference double, over HTTPS with
// a verified certificate, signed in to the telephony double for its tokens.
#include <chrono>

#include <QTcpServer>

#include <gtest/gtest.h>

#include "features/three_way/data/three_way_api.h"
#include "network_test_support.h"
#include "three_way_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::failureAs;
using testing::PlatformAnswer;

constexpr char kOperations[] = "/v1/three-way/operations";

// Each test gets a fresh platform double, a telephony client signed in to it and a conference
// client that borrows that client's tokens. The platform counts requests by path and method, so
// the tests check both what the client returns and what it really sent. The members are built from
// `env` downwards and destroyed in reverse, which keeps the platform alive as long as the clients
// that talk to it.
class ThreeWayApiTest : public ::testing::Test {
 protected:
  ThreeWayApiTest() {
    kazoo = testing::signedInKazoo(env);
    // The base address ends in a slash here, while the controller's tests pass it without one.
    // Both expect the same request paths, such as "/v1/three-way/capabilities", so the client has
    // to join base and path without doubling the slash.
    api = makeApi(env.platform.conferenceUrl() + "/");
  }

  std::shared_ptr<ThreeWayApi> makeApi(QString baseUrl) {
    return testing::conferenceApiOf(kazoo, env, std::move(baseUrl));
  }

  // Runs a request that is expected to fail and hands back its exception as an optional. Tests
  // assert that it holds a value before reading the code and status, because a request that
  // succeeded has no exception to read.
  template <typename T>
  std::optional<ThreeWayApiException> failure(QCoro::Task<T> task) {
    return failureAs<ThreeWayApiException>(std::move(task));
  }

  testing::NetworkFixture env;
  std::shared_ptr<KazooApi> kazoo;
  std::shared_ptr<ThreeWayApi> api;
};

TEST_F(ThreeWayApiTest, ReadsCapabilitiesAndProvisioningWithTheTelephonyToken) {
  const ThreeWayCapabilities capabilities = awaitTask(api->capabilities());
  EXPECT_TRUE(capabilities.enabled);
  EXPECT_TRUE(capabilities.directConsultSupported);
  EXPECT_TRUE(awaitTask(api->provisioning()).ready);

  const auto sent = env.platform.seen("/v1/three-way/capabilities", "GET");
  ASSERT_EQ(sent.size(), 1u);
  // The conference service has no sign-in of its own: the header has to carry the very token that
  // the telephony client hands out.
  EXPECT_EQ(sent[0].header("X-Auth-Token"), awaitTask(kazoo->readQueueToken()).toUtf8());
  EXPECT_EQ(sent[0].header("Accept"), "application/json");

  // This offer names the direct mode as its default but has no list of supported modes. The
  // default alone must not count as support, so the flag turns false although the service is
  // enabled.
  env.platform.conference().capabilities = {{"enabled", true},
                                            {"defaultMode", "direct_consult_v2"}};
  EXPECT_FALSE(awaitTask(api->capabilities()).directConsultSupported);
}

TEST_F(ThreeWayApiTest, EnsureConflictAndRetry) {
  // The double now refuses the ensure request with a 409. The retry goes to another path and is
  // accepted, but its answer is still "not ready", so a caller has to go on asking for the state.
  env.platform.conference().ensureConflict = true;
  const auto conflict = failure(api->ensureProvisioning());
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->error(), "provisioning_conflict");
  EXPECT_EQ(conflict->statusCode(), 409);
  EXPECT_EQ(awaitTask(api->retryProvisioning()),
            (ThreeWayProvisioning{false, QStringLiteral("provisioning")}));
  EXPECT_EQ(env.platform.seen("/v1/three-way/provisioning/retry", "POST")[0].json(),
            Json::object());
}

TEST_F(ThreeWayApiTest, AnOperationFromCreationToItsEnd) {
  const ThreeWayOperation created = awaitTask(api->create("dev-ada", "desktop:1:2"));
  EXPECT_EQ(created.state, "armed");
  EXPECT_EQ(created.operationMode, "direct_consult_v2");
  EXPECT_EQ(
      env.platform.seen(kOperations, "POST")[0].json(),
      (Json{{"deviceId", "dev-ada"}, {"requestId", "desktop:1:2"}, {"mode", "direct_consult_v2"}}));

  // A queued state is handed out by the next read of the operation and raises its version by one.
  // That is why the polled version is the created one plus 1.
  env.platform.queueStates(created.operationId, {{{"state", "consulting"}}});
  const ThreeWayOperation polled = awaitTask(api->get(created.operationId));
  EXPECT_EQ(polled.state, "consulting");
  EXPECT_EQ(polled.version, created.version + 1);

  // The Call-ID travels in the JSON body, so its semicolon and tag arrive unchanged. Only the
  // operation id is part of the path.
  const ThreeWayOperation hosted = awaitTask(api->attachHost(created.operationId, "abc;tag=1"));
  EXPECT_EQ(hosted.state, "host_present");
  const QByteArray path = "/v1/three-way/operations/" + created.operationId.toLatin1();
  EXPECT_EQ(env.platform.seen(path + "/host", "PUT")[0].json(),
            (Json{{"hostCallId", "abc;tag=1"}}));

  EXPECT_EQ(awaitTask(api->reportMerge(created.operationId, {.success = true,
                                                             .unconfirmed = false,
                                                             .statusCode = 200,
                                                             .message = std::nullopt}))
                .state,
            "merged");
  // Only what is known is sent: a false `unconfirmed` and an absent message leave no keys behind,
  // so the body holds just the outcome and the status 200.
  EXPECT_EQ(env.platform.seen(path + "/merge-result", "POST")[0].json(),
            (Json{{"success", true}, {"statusCode", 200}}));

  awaitTask(api->removeParticipant(created.operationId, "invited", "17"));
  EXPECT_EQ(env.platform.seen(path + "/hangup-participant", "POST").size(), 1u);
  EXPECT_EQ(env.platform.seen(path + "/hangup-participant", "POST")[0].json(),
            (Json{{"role", "invited"}, {"participantId", "17"}}));

  const ThreeWayOperation ended = awaitTask(api->end(created.operationId));
  EXPECT_TRUE(ended.closed());
  EXPECT_EQ(env.platform.seen(path + "/end", "POST")[0].json(), Json::object());
}

TEST_F(ThreeWayApiTest, AMergeWithoutStatusSendsOnlyItsOutcome) {
  const ThreeWayOperation created = awaitTask(api->create("dev-ada", "r-1"));
  // A default result stands for a merge that failed without any SIP status. The body must then
  // lack `statusCode` altogether instead of carrying a zero or a null.
  EXPECT_EQ(awaitTask(api->reportMerge(created.operationId, {})).state, "failed");
  const auto sent = env.platform.seen(
      "/v1/three-way/operations/" + created.operationId.toLatin1() + "/merge-result", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), (Json{{"success", false}}));
}

TEST_F(ThreeWayApiTest, TheOperationIdIsOneEncodedSegment) {
  // A slash in the id has to become %2F. Left as it is, "a/b" would address a sub-resource "b" of
  // an operation "a"; encoded, the service looks up one unknown id and answers 404.
  const auto unknown = failure(api->get("a/b"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error(), "operation_not_found");
  EXPECT_EQ(unknown->statusCode(), 404);
  EXPECT_EQ(env.platform.seen("/v1/three-way/operations/a%2Fb", "GET").size(), 1u);
  // A raw "?" would start the query and a raw "#" the fragment, and the action "cancel" would be
  // lost behind them. Encoded, "a b?#" stays one segment: a%20b%3F%23.
  EXPECT_EQ(ThreeWayApi::operationPath("a b?#", "cancel"), "operations/a%20b%3F%23/cancel");
}

TEST_F(ThreeWayApiTest, ADroppedCreationIsSentOnceMoreWithTheSameRequestId) {
  env.platform.script({.method = "POST", .path = kOperations, .answer = {.drop = true}});
  const ThreeWayOperation created = awaitTask(api->create("dev-ada", "desktop:5:6"));
  const auto sent = env.platform.seen(kOperations, "POST");
  ASSERT_EQ(sent.size(), 2u);
  // Both bodies must be equal down to the request id, since that id is how the service recognises
  // a repeated creation. A new id on the second try could leave two operations open.
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_EQ(env.platform.conference().created, 1);
  EXPECT_EQ(created.operationId, "op-1");
  // The service answers the same request id with the same operation.
  EXPECT_EQ(awaitTask(api->create("dev-ada", "desktop:5:6")).operationId, "op-1");
}

TEST_F(ThreeWayApiTest, ACreationRefusedOrDroppedTwiceIsNotSentAgain) {
  // A 409 is a real answer, so nothing is unclear about what became of the creation. Repeating is
  // reserved for a connection that dropped without an answer.
  env.platform.script({.method = "POST",
                       .path = kOperations,
                       .answer = PlatformAnswer::of(409, {{"error", "operation_active"}})});
  const auto refused = failure(api->create("dev-ada", "r-1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "operation_active");
  EXPECT_EQ(refused->statusCode(), 409);
  EXPECT_EQ(env.platform.seen(kOperations, "POST").size(), 1u);

  env.platform.clearSeen();
  // Three drops are scripted but two requests are expected. The spare one shows that the client
  // stops by itself after its single repeat, not because the script ran out.
  env.platform.script(
      {.method = "POST", .path = kOperations, .times = 3, .answer = {.drop = true}});
  const auto dropped = failure(api->create("dev-ada", "r-2"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->error(), "service_unreachable");
  // Status 0 means that no HTTP answer arrived, which lets callers tell a lost request from one
  // the service refused.
  EXPECT_EQ(dropped->statusCode(), 0);
  EXPECT_EQ(env.platform.seen(kOperations, "POST").size(), 2u);
}

TEST_F(ThreeWayApiTest, ErrorAnswersGiveTheServiceCodeElseTheirOwn) {
  const ThreeWayOperation created = awaitTask(api->create("dev-ada", "r-1"));
  PlatformAnswer text;
  text.status = 503;
  text.body = "Service Unavailable";
  text.headers = {{"Content-Type", "text/plain"}};
  PlatformAnswer jsonList = PlatformAnswer::of(503, Json::array({"error", "busy"}));
  Json carried = {{"operationId", "op-1"},
                  {"deviceId", "dev-other"},
                  {"bridgeUri", "sip:b@x"},
                  {"state", "merged"},
                  {"version", 9}};
  struct Case {
    PlatformAnswer answer;
    QString error;
    int status;
    bool withOperation;
  };
  // The service's own code is used only when the body is a JSON object whose `error` is text.
  // Plain text, a list and the number 5 all fall back to "service_error", yet keep their HTTP
  // status. The last row also carries an operation, which the exception passes on so that a caller
  // can see whose device holds the conference.
  const std::vector<Case> cases = {
      {PlatformAnswer::of(503, {{"error", "maintenance"}}), "maintenance", 503, false},
      {text, "service_error", 503, false},
      {jsonList, "service_error", 503, false},
      {PlatformAnswer::of(500, {{"error", 5}}), "service_error", 500, false},
      {PlatformAnswer::of(409, {{"error", "device_conflict"}, {"operation", carried}}),
       "device_conflict", 409, true},
  };
  for (const Case& c : cases) {
    env.platform.script({.path = "/v1/three-way/operations/op-1", .answer = c.answer});
    const auto failed = failure(api->get(created.operationId));
    ASSERT_TRUE(failed) << c.error.toStdString();
    EXPECT_EQ(failed->error(), c.error);
    EXPECT_EQ(failed->statusCode(), c.status);
    EXPECT_EQ(failed->operation().has_value(), c.withOperation);
    if (c.withOperation) {
      EXPECT_EQ(failed->operation()->deviceId, "dev-other");
    }
  }
}

TEST_F(ThreeWayApiTest, AServiceThatCannotBeReachedIsUnreachable) {
  // Listening once makes the system pick a free port; closing it again leaves a port where nobody
  // answers, so the connection is refused at once and no time-out is needed.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  const auto unreachable = makeApi(QStringLiteral("https://127.0.0.1:%1").arg(port));
  const auto failed = failure(unreachable->capabilities());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "service_unreachable");
  EXPECT_EQ(failed->statusCode(), 0);
  const auto creation = failure(unreachable->create("dev-ada", "r-1"));
  ASSERT_TRUE(creation);
  EXPECT_EQ(creation->statusCode(), 0);
}

TEST_F(ThreeWayApiTest, AnAnswerThatCannotBeReadIsNeverASuccess) {
  PlatformAnswer malformed;
  malformed.body = "{\"operation\": {\"operationId\": ";
  PlatformAnswer list = PlatformAnswer::of(200, Json::array());
  // The text of this answer is a complete, valid operation. Only the transfer that breaks off can
  // make the read fail, which shows that the client does not accept a body it received in part.
  PlatformAnswer cut = PlatformAnswer::of(200, {{"operation",
                                                 {{"operationId", "op-1"},
                                                  {"deviceId", "d"},
                                                  {"bridgeUri", "sip:b@x"},
                                                  {"state", "armed"},
                                                  {"version", 1}}}});
  cut.cut = true;
  PlatformAnswer huge;
  // 9 << 20 is 9,437,184 bytes of filler inside well-formed JSON, so the answer's syntax gives no
  // reason to refuse it.
  huge.body = "{\"operation\":\"" + QByteArray(9 << 20, 'x') + "\"}";
  PlatformAnswer dropped;
  dropped.drop = true;
  const std::vector<std::pair<const char*, PlatformAnswer>> cases = {
      {"malformed", malformed}, {"not an object", list}, {"cut", cut},
      {"oversized", huge},      {"dropped", dropped},
  };
  for (const auto& [name, answer] : cases) {
    env.platform.script({.path = "/v1/three-way/operations/op-1", .answer = answer});
    try {
      awaitTask(api->get("op-1"));
      ADD_FAILURE() << name << " succeeded";
    } catch (const ThreeWayApiException& failed) {
      // Either code will do here. What matters is that each unreadable answer ends in an exception
      // and none is taken for an operation.
      EXPECT_TRUE(failed.error() == "service_error" || failed.error() == "service_unreachable")
          << name << ": " << failed.error().toStdString();
    }
  }
  // An object without the record it should carry.
  env.platform.script({.path = "/v1/three-way/capabilities",
                       .answer = PlatformAnswer::of(200, {{"enabled", true}})});
  // The fields are sent bare instead of inside a `capabilities` object. Such an answer is valid
  // JSON of the wrong shape and gives a format error, not a service error.
  EXPECT_THROW(awaitTask(api->capabilities()), ThreeWayFormatError);
}

TEST_F(ThreeWayApiTest, ASlowServiceTimesOutAfterTenSeconds) {
  env.platform.script({.path = "/v1/three-way/provisioning", .answer = {.hang = true}});
  std::optional<ThreeWayApiException> failed;
  bool succeeded = false;
  // The request runs beside the test instead of being awaited, because the test itself has to move
  // the clock while it waits. The lambda captures by reference and its closure must outlive the
  // coroutine, hence the named local.
  auto run = [&]() -> QCoro::Task<> {
    try {
      co_await api->provisioning();
      succeeded = true;
    } catch (const ThreeWayApiException& error) {
      failed = error;
    }
  };
  auto running = run();
  // The clock may move only once the platform holds the request. Advancing earlier could pass
  // before the request's time-out has started counting.
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  env.clock.advance(9s);
  QCoreApplication::processEvents();
  EXPECT_FALSE(failed);
  // 9 s and 1 s make exactly the ten seconds; the check in between shows that the limit is not
  // shorter.
  env.clock.advance(1s);
  ASSERT_TRUE(testing::spinUntil([&] { return failed.has_value(); }));
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(failed->error(), "service_unreachable");
  EXPECT_EQ(failed->statusCode(), 0);
}

TEST_F(ThreeWayApiTest, ARefusedTokenIsRenewedOnceThroughTheTelephonyClient) {
  const auto renewals = [&] { return env.platform.seen("/v2/user_auth", "PUT").size(); };
  // Signing in may already have used this path, so the test compares with the count before the
  // tokens were revoked.
  const std::size_t before = renewals();
  env.platform.revokeTokens();
  EXPECT_TRUE(awaitTask(api->capabilities()).enabled);
  EXPECT_EQ(renewals(), before + 1);
  // Two reads: the one refused with the old token and its repeat with the renewed one.
  EXPECT_EQ(env.platform.seen("/v1/three-way/capabilities", "GET").size(), 2u);

  // A second refusal is the service's answer.
  env.platform.clearSeen();
  // Both the first try and its repeat are refused. The client then passes the 401 on instead of
  // renewing again, which would loop for as long as the service says no.
  env.platform.script({.path = "/v1/three-way/capabilities",
                       .times = 2,
                       .answer = PlatformAnswer::of(401, {{"error", "token_rejected"}})});
  const auto refused = failure(api->capabilities());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "token_rejected");
  EXPECT_EQ(refused->statusCode(), 401);
  EXPECT_EQ(env.platform.seen("/v1/three-way/capabilities", "GET").size(), 2u);
}

TEST_F(ThreeWayApiTest, ASignOutMidRequestEndsInSessionChanged) {
  // The held request is answered once with a success and once with a 503. Neither may reach the
  // caller after the sign-out: both end as "session_changed" with status 401, whatever the service
  // said.
  for (const bool answerFails : {false, true}) {
    env.platform.script({.path = "/v1/three-way/capabilities", .answer = {.hang = true}});
    std::optional<ThreeWayApiException> failed;
    bool succeeded = false;
    auto run = [&]() -> QCoro::Task<> {
      try {
        co_await api->capabilities();
        succeeded = true;
      } catch (const ThreeWayApiException& error) {
        failed = error;
      }
    };
    auto running = run();
    ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
    kazoo->invalidateAuthentication();
    env.platform.answerHeld(answerFails
                                ? PlatformAnswer::of(503, {{"error", "maintenance"}})
                                : PlatformAnswer::of(200, {{"capabilities", {{"enabled", true}}}}));
    ASSERT_TRUE(testing::spinUntil([&] { return failed.has_value(); }));
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(failed->error(), "session_changed");
    EXPECT_EQ(failed->statusCode(), 401);
  }
  // Started after the change, a request is of the new generation.
  EXPECT_TRUE(awaitTask(api->capabilities()).enabled);
}

}  // namespace
}  // namespace quillmarsh
