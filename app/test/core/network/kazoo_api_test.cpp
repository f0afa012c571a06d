/*
 * Exercises the telephony client over TLS against the local platform double, from sign-in and
 * token renewal to paging, failure texts and the single endpoints. A sign-in stores the token, the
 * credential hash and the account name in the vault; later requests read the token from there, and
 * a 401 renews it once with the stored hash before the request is repeated. Tests script the
 * double's next answers or change its account data, then check the result, the requests seen and
 * the vault. Time-outs run on the fixture's clock, so they pass only when a test advances it.
 */
#include "core/network/kazoo_api.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <QCryptographicHash>
#include <QTcpServer>
#include <QUrl>

#include "kept_failure.h"
#include "network_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::failureAs;
using testing::json;
using testing::PlatformAnswer;
using testing::PlatformRequest;
using testing::PlatformScript;

// The client ends a session in two ways with different texts. kInactive is for work overtaken on
// this side, by a newer sign-in, an invalidation or a cancel; kExpired is for a token that is
// missing or that the platform refuses for good.
const QString kInactive = "Your session is no longer active. Please sign in again.";
const QString kExpired = "Your session has expired. Please sign in again.";
const QString kInvalid = "Invalid username, password, or account name.";
const QString kRepeated = "Quillmarsh returned a repeated page. Please try refreshing again.";

// Works out the expected hash apart from the client, over the UTF-8 bytes and as lower-case hex,
// so the tests do not check the client's hashing against itself.
QString md5(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Holds a client that has not signed in yet; tests that need a session call signIn() first. The
// options point into env, so env is declared before api and outlives it. Readiness is asserted in
// SetUp because GoogleTest's ASSERT macros return from the function and cannot be used in a
// constructor.
class KazooApiTest : public ::testing::Test {
 protected:
  KazooApiTest() { api = makeApi(); }

  std::shared_ptr<KazooApi> makeApi(QString baseUrl = {}) {
    KazooApiOptions options;
    // The default address ends in an extra slash on purpose: the tests expect paths such as
    // "/v2/user_auth", so the client has to join base and path without doubling it.
    options.baseUrl = baseUrl.isEmpty() ? env.platform.kazooUrl() + "/" : baseUrl;
    options.dashboardUrl = "https://dashboard.quillmarsh.test/";
    options.accountAliases = {{"demo", "Quillmarsh"}};
    options.extraCaCertificates = {env.platform.caCertificate()};
    options.clock = &env.clock;
    options.log = &env.log;
    options.diagnostics = env.journal.get();
    return std::make_shared<KazooApi>(env.vault, options);
  }

  // Leaves the sign-in as a task, for tests that must act while it is still running; signIn() is
  // the form that waits for the session.
  QCoro::Task<UserSession> signInTask() {
    return api->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"});
  }
  UserSession signIn() { return awaitTask(signInTask()); }

  void SetUp() override { ASSERT_TRUE(env.platform.isReady()); }

  // Counts every credential request, the first sign-in included. After signIn() a count of 1 means
  // no renewal and 2 means exactly one.
  std::size_t renewals() const { return env.platform.seen("/v2/user_auth", "PUT").size(); }

  testing::NetworkFixture env;
  std::shared_ptr<KazooApi> api;
};

TEST_F(KazooApiTest, SignInSendsTheCredentialHashAndStoresTheToken) {
  // The spaces around the user and account names must be gone from both the hash and the body. The
  // password takes part only through the hash, and no token header is sent, since there is no
  // token yet.
  const UserSession session =
      awaitTask(api->authenticate({"  ada ", "lovelace-demo", " Quillmarsh Demo "}));
  const auto signIns = env.platform.seen("/v2/user_auth", "PUT");
  ASSERT_EQ(signIns.size(), 1u);
  EXPECT_EQ(signIns[0].json(), Json({{"data",
                                      {{"credentials", md5("ada:lovelace-demo").toStdString()},
                                       {"account_name", "Quillmarsh Demo"}}}}));
  EXPECT_FALSE(signIns[0].header("X-Auth-Token"));
  EXPECT_EQ(signIns[0].header("Content-Type"), "application/json");

  const auto token = awaitTask(env.vault->readAccessToken());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 48);
  EXPECT_EQ(awaitTask(env.vault->readAuthHash()), md5("ada:lovelace-demo"));
  EXPECT_EQ(awaitTask(env.vault->readAccountName()), "Quillmarsh Demo");
  // The generation starts at 0 and counts this sign-in as the first. Work begun under an older
  // generation is recognised by it and fails instead of storing its result.
  EXPECT_EQ(api->authenticationGeneration(), 1);

  EXPECT_EQ(session.userId, "u-ada");
  EXPECT_EQ(session.accountId, "acc-demo");
  EXPECT_EQ(session.username, "ada");
  EXPECT_EQ(session.firstName, "Ada");
  EXPECT_EQ(session.lastName, "Lovelace");
  EXPECT_TRUE(session.isAdmin);
  EXPECT_FALSE(session.dndEnabled);
  EXPECT_EQ(session.queueStatus, "not_logged_in");
  EXPECT_EQ(session.realm, "demo.quillmarsh.test");
  EXPECT_EQ(session.presenceId, "1001");
  EXPECT_EQ(session.voicemailBoxId, "vm-ada");

  // The refresh's reads carry the token; the mailbox list is asked for the user's boxes only.
  const auto boxes = env.platform.seen("/v2/accounts/acc-demo/vmboxes");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].header("X-Auth-Token"), token->toUtf8());
  EXPECT_EQ(boxes[0].queryValue("filter_owner_id"), "u-ada");
  EXPECT_EQ(boxes[0].header("Accept"), "application/json");
}

// A platform whose certificate no trusted CA signed: the failure names it with the host and is
// transient (retried), and the CA source is asked again before the next connection, so the
// right CA, once there, is taken by the same client.
TEST_F(KazooApiTest, AnUntrustedServerIsNamedAndTheNextConnectionAsksForTheCaAgain) {
  // The list is shared with the source lambda and starts out empty. Filling it later changes what
  // the source returns without touching the client, so the second sign-in can succeed only if the
  // client asks the source again.
  auto anchors = std::make_shared<QList<QSslCertificate>>();
  KazooApiOptions options;
  options.baseUrl = env.platform.kazooUrl();
  options.extraCaCertificatesSource = [anchors] { return *anchors; };
  options.clock = &env.clock;
  options.log = &env.log;
  options.diagnostics = env.journal.get();
  auto untrusting = std::make_shared<KazooApi>(env.vault, options);
  try {
    awaitTask(untrusting->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"}));
    ADD_FAILURE() << "signed in over an untrusted certificate";
  } catch (const KazooApiException& failure) {
    EXPECT_EQ(failure.message(),
              "The server's certificate is not trusted: " + QUrl(env.platform.kazooUrl()).host());
    // The failure counts as transient and does not ask for a new sign-in, because the credentials
    // were not judged at all: the connection ended before they were sent.
    EXPECT_TRUE(failure.isTransient());
    EXPECT_FALSE(failure.requiresSignIn());
  }
  *anchors = {env.platform.caCertificate()};
  EXPECT_EQ(awaitTask(untrusting->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"})).userId,
            "u-ada");
}

TEST_F(KazooApiTest, HashesTheTrimmedNameAndThePasswordAsTyped) {
  // The name loses its leading space and trailing tab, while the password keeps its spaces, since
  // they may be part of it. The second pair has letters outside ASCII, whose bytes, and so whose
  // hash, depend on using UTF-8.
  EXPECT_EQ(KazooApi::credentialHash(" ada\t", " pass word "), md5("ada: pass word "));
  EXPECT_EQ(KazooApi::credentialHash("Zoë", "ü"), md5("Zoë:ü"));
}

TEST_F(KazooApiTest, AnAliasedAccountNameIsSentUnderItsPlatformName) {
  // The alias is found whatever the letter case, and the name keeps the case it was typed in: the
  // key is "demo", "DEMO" becomes "Quillmarsh - DEMO" and "Demo" becomes "Quillmarsh - Demo". A
  // name without an alias passes unchanged.
  EXPECT_EQ(api->normalizeAccountName("DEMO"), "Quillmarsh - DEMO");
  EXPECT_EQ(api->normalizeAccountName("Other"), "Other");
  EXPECT_FALSE(
      failureAs<KazooApiException>(api->authenticate({"ada", "x", "Demo"}))->message().isEmpty());
  EXPECT_EQ(env.platform.seen("/v2/user_auth")[0].json()["data"]["account_name"],
            "Quillmarsh - Demo");
}

TEST_F(KazooApiTest, RefusedSignInAsksForValidCredentials) {
  // At sign-in 401 and 403 mean the same, unlike for later requests: the credentials are wrong,
  // nothing is renewed or retried, and the vault stays without a token.
  for (const int status : {401, 403}) {
    env.platform.script({.path = "/v2/user_auth", .answer = json(status, {{"status", "error"}})});
    const auto failure = failureAs<KazooApiException>(signInTask());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), kInvalid);
    EXPECT_EQ(failure->statusCode(), status);
    EXPECT_TRUE(failure->requiresSignIn());
    EXPECT_FALSE(failure->isTransient());
  }
  EXPECT_FALSE(awaitTask(env.vault->readAccessToken()));
}

TEST_F(KazooApiTest, ASecondSignInMakesTheFirstFailAndStoreNothing) {
  // The first sign-in is held at the platform while a second one completes. Its late answer is
  // valid and carries a token, so only the check for a newer sign-in keeps "late-token" from
  // replacing the one grace has just stored.
  env.platform.script({.path = "/v2/user_auth", .answer = {.hang = true}});
  std::optional<KazooApiException> firstFailure;
  auto running = testing::keepFailure(firstFailure, [&] { return signInTask(); });
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  const UserSession grace =
      awaitTask(api->authenticate({"grace", "hopper-demo", "Quillmarsh Demo"}));
  EXPECT_EQ(grace.userId, "u-grace");
  const QString token = *awaitTask(env.vault->readAccessToken());
  env.platform.answerHeld(
      json(200, {{"auth_token", "late-token"},
                 {"data", {{"account_id", "acc-demo"}, {"owner_id", "u-ada"}}}}));
  ASSERT_TRUE(testing::spinUntil([&] { return firstFailure.has_value(); }));
  EXPECT_EQ(firstFailure->message(), kInactive);
  EXPECT_EQ(awaitTask(env.vault->readAccessToken()), token);
}

TEST_F(KazooApiTest, ConcurrentUnauthorisedRequestsShareOneRenewal) {
  signIn();
  const QString old = *awaitTask(env.vault->readAccessToken());
  env.platform.revokeTokens();
  // Both tasks are started before either is awaited, so both go out with the revoked token and are
  // refused. One of them renews, the other waits for the same renewal, and each then repeats its
  // request.
  auto a = api->validateSession();
  auto b = api->getContacts("acc-demo");
  awaitTask(std::move(a));
  EXPECT_EQ(awaitTask(std::move(b)).size(), 2);
  EXPECT_EQ(renewals(), 2u);  // the sign-in and one renewal
  const auto renewal = env.platform.seen("/v2/user_auth", "PUT")[1];
  // The renewal sends the hash kept in the vault, as the password itself is not stored. It also
  // goes without the refused token in its header.
  EXPECT_EQ(renewal.json()["data"]["credentials"], md5("ada:lovelace-demo").toStdString());
  EXPECT_FALSE(renewal.header("X-Auth-Token"));
  const QString renewed = *awaitTask(env.vault->readAccessToken());
  EXPECT_NE(renewed, old);
  const auto checks = env.platform.seen("/v2/token_auth");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].header("X-Auth-Token"), renewed.toUtf8());
  EXPECT_EQ(env.journalResults("tokenRenewal"), (std::vector<QString>{"started", "succeeded"}));
}

TEST_F(KazooApiTest, AnAlreadyRenewedTokenIsUsedWithoutAnotherRenewal) {
  signIn();
  env.platform.script({.path = "/v2/token_auth", .answer = {.hang = true}});
  bool done = false;
  // The coroutine reads its captures through the lambda object, so the lambda has a name and lives
  // as long as the running task. A temporary lambda would be gone at the first suspension.
  auto check = [&]() -> QCoro::Task<> {
    co_await api->validateSession();
    done = true;
  };
  auto running = check();
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  // Another request renewed the token while this one was waiting for its refusal.
  const QString renewed = env.platform.issueToken();
  awaitTask(env.vault->writeAccessToken(renewed));
  env.platform.answerHeld(json(401, {{"status", "error"}}));
  ASSERT_TRUE(testing::spinUntil([&] { return done; }));
  EXPECT_EQ(renewals(), 1u);  // the sign-in only
  const auto checks = env.platform.seen("/v2/token_auth");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].header("X-Auth-Token"), renewed.toUtf8());
}

TEST_F(KazooApiTest, ForbiddenAndRepeatedUnauthorisedAnswersExpireTheSession) {
  signIn();
  // A 403 expires the session at once, without a renewal, so the count stays at 1. A 401 is worth
  // one renewal; when the repeated request is refused too, the session expires and the count is 2.
  env.platform.script({.path = "/v2/token_auth", .answer = json(403, {{"status", "error"}})});
  auto failure = failureAs<KazooApiException>(api->validateSession());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kExpired);
  EXPECT_EQ(failure->statusCode(), 403);
  EXPECT_TRUE(failure->requiresSignIn());
  EXPECT_EQ(renewals(), 1u);

  env.platform.script(
      {.path = "/v2/token_auth", .times = 2, .answer = json(401, {{"status", "error"}})});
  failure = failureAs<KazooApiException>(api->validateSession());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kExpired);
  EXPECT_EQ(failure->statusCode(), 401);
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(KazooApiTest, ARefusedRenewalAsksForValidCredentials) {
  signIn();
  env.platform.script({.path = "/v2/token_auth", .answer = json(401, {{"status", "error"}})});
  // The request and the renewal it causes are both refused. The stored hash no longer works, so
  // the text is the one for wrong credentials and not for an expired session, and the old token is
  // left in the vault.
  env.platform.script({.path = "/v2/user_auth", .answer = json(401, {{"status", "error"}})});
  const QString before = *awaitTask(env.vault->readAccessToken());
  const auto failure = failureAs<KazooApiException>(api->validateSession());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kInvalid);
  EXPECT_TRUE(failure->requiresSignIn());
  EXPECT_EQ(awaitTask(env.vault->readAccessToken()), before);
  EXPECT_EQ(env.journalResults("tokenRenewal"), (std::vector<QString>{"started", "failed"}));
}

TEST_F(KazooApiTest, RenewalWithoutATokenInTheAnswerCannotRenew) {
  signIn();
  env.platform.script({.path = "/v2/token_auth", .answer = json(401, {{"status", "error"}})});
  // The answer has status 200 but no auth_token. Success is judged by the token and not by the
  // status, and the user is asked to sign in again.
  env.platform.script({.path = "/v2/user_auth", .answer = json(200, {{"data", Json::object()}})});
  EXPECT_EQ(failureAs<KazooApiException>(api->validateSession())->message(),
            "Your session cannot be renewed. Please sign in again.");
}

TEST_F(KazooApiTest, WithoutATokenNothingIsSent) {
  // Nobody has signed in, so the vault is empty. The failure carries 401 although no server
  // answered, which lets callers treat a missing token like a refused one.
  const auto failure = failureAs<KazooApiException>(api->validateSession());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kExpired);
  EXPECT_EQ(failure->statusCode(), 401);
  EXPECT_TRUE(env.platform.seen().empty());
  EXPECT_EQ(failureAs<KazooApiException>(api->readQueueToken())->message(),
            "Please sign in again.");
}

TEST_F(KazooApiTest, AnInvalidationBetweenPagesFailsThePaging) {
  signIn();
  // The session is invalidated while the platform is producing the first page. That page names a
  // next key, yet only one request may be seen: the client checks the session again before it uses
  // a page or asks for another.
  env.platform.script(
      {.path = "/v2/accounts/acc-demo/users", .respond = [this](const PlatformRequest&) {
         api->invalidateAuthentication();
         return json(200, {{"data", Json::array({{{"id", "u-1"}}})}, {"next_start_key", "page-2"}});
       }});
  const auto failure = failureAs<KazooApiException>(api->getContacts("acc-demo"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kInactive);
  EXPECT_EQ(env.platform.seen("/v2/accounts/acc-demo/users").size(), 1u);
}

TEST_F(KazooApiTest, PagingFollowsKeysAndStopsAtARepeatedOne) {
  signIn();
  env.platform.account()["users"].push_back({{"id", "u-3"}, {"username", "third"}});
  env.platform.clearSeen();
  // Pages of the double hold 50; a scripted platform repeats its key.
  env.platform.script(
      {.path = "/v2/accounts/acc-demo/users",
       .times = 3,
       .respond = [](const PlatformRequest& request) {
         // The first request has no key and gets "k1", the second sends "k1" and gets ["k",1], and
         // the third sends that and gets the same key back, which ends the paging. A key that is
         // not a string is sent on as compact JSON.
         const auto key = request.queryValue("start_key");
         return json(200, {{"data", Json::array({{{"id", key.value_or("first").toStdString()}}})},
                           {"next_start_key", key ? Json(Json::array({"k", 1})) : Json("k1")}});
       }});
  const auto failure = failureAs<KazooApiException>(api->getContacts("acc-demo"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kRepeated);
  const auto pages = env.platform.seen("/v2/accounts/acc-demo/users");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0].queryValue("start_key"));
  EXPECT_EQ(pages[1].queryValue("start_key"), "k1");
  EXPECT_EQ(pages[2].queryValue("start_key"), R"(["k",1])");
}

TEST_F(KazooApiTest, PagingEndsAtThePageCap) {
  signIn();
  // Every page names a key not seen before, so the check for repeated keys cannot stop the paging
  // and only the cap does. The counter shows that exactly kMaxPages requests were made, well
  // within the answers scripted.
  int counter = 0;
  env.platform.script({.path = "/v2/accounts/acc-demo/users",
                       .times = 100000,
                       .respond = [&counter](const PlatformRequest&) {
                         return json(200, {{"data", Json::array()},
                                           {"next_start_key", "key-" + std::to_string(++counter)}});
                       }});
  const auto failure = failureAs<KazooApiException>(api->getContacts("acc-demo"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), kRepeated);
  EXPECT_EQ(counter, KazooApi::kMaxPages);
}

TEST_F(KazooApiTest, PagesAreJoinedInOrder) {
  // Needs a platform of its own because the page size is set when the fixture is built. One user
  // per page makes the demo's two users take two requests, and the ids show that the pages are
  // joined in the order they came.
  testing::NetworkFixture paged({.pageSize = 1});
  KazooApiOptions options{.baseUrl = paged.platform.kazooUrl(),
                          .extraCaCertificates = {paged.platform.caCertificate()},
                          .clock = &paged.clock,
                          .log = &paged.log,
                          .diagnostics = paged.journal.get()};
  auto pagedApi = std::make_shared<KazooApi>(paged.vault, options);
  awaitTask(pagedApi->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  const auto contacts = awaitTask(pagedApi->getContacts("acc-demo"));
  ASSERT_EQ(contacts.size(), 2);
  EXPECT_EQ(contacts[0].id, "u-ada");
  EXPECT_EQ(contacts[1].id, "u-grace");
  EXPECT_EQ(paged.platform.seen("/v2/accounts/acc-demo/users").size(), 2u);
}

TEST_F(KazooApiTest, FailuresMapToTheirTexts) {
  signIn();
  struct Case {
    PlatformAnswer answer;
    QString message;
    std::optional<int> status;
  };
  // The four answers with status 200 or the like fail for different reasons: a body that is not
  // JSON by its type, JSON that is not an object, and data that is not an object. Only a failing
  // HTTP status is carried in the exception; the others leave it empty.
  PlatformAnswer textBody = json(200, {});
  textBody.body = "hello";
  textBody.headers = {{"Content-Type", "text/plain"}};
  PlatformAnswer listBody;
  listBody.body = "[1,2]";
  const std::vector<Case> cases = {
      {json(500, {{"status", "error"}}), "Quillmarsh returned an unexpected response (500).", 500},
      {json(404, {}), "Quillmarsh returned an unexpected response (404).", 404},
      {textBody, "Quillmarsh returned an unexpected response.", std::nullopt},
      {listBody, "Quillmarsh returned an unexpected response.", std::nullopt},
      {json(200, {{"data", "nope"}}), "Quillmarsh returned an incomplete response.", std::nullopt},
  };
  for (const auto& c : cases) {
    env.platform.script({.path = "/v2/accounts/acc-demo/devices/d1", .answer = c.answer});
    const auto failure = failureAs<KazooApiException>(api->getDeviceSecret("acc-demo", "d1"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), c.message);
    EXPECT_EQ(failure->statusCode(), c.status);
    EXPECT_FALSE(failure->requiresSignIn());
    EXPECT_FALSE(failure->isTransient());
  }
}

TEST_F(KazooApiTest, AnUnreachablePlatformIsTransient) {
  signIn();
  // Listening and closing again yields a local port on which nothing answers any more, so the
  // connection is refused quickly without leaving the machine.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  // The second client shares the vault with the signed-in one, so it finds a token and really
  // tries to connect. With an empty vault it would fail earlier, as an expired session.
  auto unreachable = makeApi(QString("https://127.0.0.1:%1/v2").arg(port));
  const auto failure = failureAs<KazooApiException>(unreachable->validateSession());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "Unable to reach Quillmarsh. Check your connection and try again.");
  EXPECT_TRUE(failure->isTransient());
  EXPECT_FALSE(failure->statusCode());
}

TEST_F(KazooApiTest, ANoContentAnswerIsAnEmptyObject) {
  signIn();
  // A 204 has neither a body nor a content type. The client must accept it before it checks for
  // JSON, or each successful delete would be reported as an unexpected response.
  env.platform.script({.method = "DELETE",
                       .path = "/v2/accounts/acc-demo/vmboxes/vm-ada/messages/msg-1",
                       .answer = {.status = 204, .headers = {}}});
  awaitTask(api->deleteVoicemail("acc-demo", "vm-ada", "msg-1"));
  EXPECT_EQ(
      env.platform.seen("/v2/accounts/acc-demo/vmboxes/vm-ada/messages/msg-1", "DELETE").size(),
      1u);
}

TEST_F(KazooApiTest, AQueueRequestWithoutAnAnswerTimesOutAfterFifteenSeconds) {
  const UserSession session = signIn();
  env.platform.script(
      {.path = "/v2/accounts/acc-demo/qubicle_recipients/u-ada/status", .answer = {.hang = true}});
  std::optional<KazooApiException> failure;
  auto task =
      testing::keepFailure(failure, [&] { return api->getQueueSessionState("acc-demo", "u-ada"); });
  // The clock may move only once the request is held, or the time-out might not have been set yet.
  // At 14 s nothing may happen; one more second makes the 15.
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  env.clock.advance(14s);
  // The condition is never true, so this simply runs the event loop for a short real time. A
  // time-out that had fired too early would get its chance to show up here.
  testing::spinUntil([] { return false; }, 50);
  EXPECT_FALSE(failure);
  env.clock.advance(1s);
  ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->message(), "Queue request timed out. Please try again.");
  EXPECT_TRUE(failure->isTransient());
  (void)session;
}

TEST_F(KazooApiTest, CancellingEndsEveryRequestInFlightAsOneOfAnEndedSession) {
  signIn();
  const QString token = *awaitTask(env.vault->readAccessToken());
  struct Case {
    const char* name;
    QByteArray path;
    std::function<QCoro::Task<>()> run;
  };
  // Each entry is a different way for a request to be under way. The coroutines read their
  // captures through the lambdas stored in this list, so the list has to outlive the running
  // tasks.
  const std::vector<Case> cases = {
      {"a request", "/v2/token_auth", [&]() -> QCoro::Task<> { co_await api->validateSession(); }},
      {"a queue request under its own cap", "/v2/accounts/acc-demo/qubicle_recipients/u-ada/status",
       [&]() -> QCoro::Task<> { co_await api->getQueueSessionState("acc-demo", "u-ada"); }},
      {"a token renewal", "/v2/user_auth",
       [&]() -> QCoro::Task<> { co_await api->renewQueueToken(token); }},
      {"a sign-in", "/v2/user_auth", [&]() -> QCoro::Task<> { co_await signInTask(); }},
      {"a password recovery", "/v2/user_auth/recovery",
       [&]() -> QCoro::Task<> { co_await api->requestPasswordRecovery("Quillmarsh Demo", "ada"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.platform.clearScripts();
    env.platform.script({.path = c.path, .answer = {.hang = true}});
    // Requests held in earlier rounds may still be counted, so each round waits for one more than
    // it started with rather than for a fixed number.
    const std::size_t held = env.platform.heldCount();
    std::optional<KazooApiException> failure;
    auto running = testing::keepFailure(failure, c.run);
    ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == held + 1; }));

    // The generation must rise with each cancel. That is how work that resumes afterwards knows
    // that its session has ended.
    const int generation = api->authenticationGeneration();
    api->cancelRequests();
    // At once: the fake clock lets no time-out run.
    ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->message(), kInactive);
    EXPECT_TRUE(failure->requiresSignIn());
    EXPECT_GT(api->authenticationGeneration(), generation);
  }
  // None of them is logged as a failure of the platform.
  for (const AppLogEntry& entry : env.log.entries()) {
    EXPECT_FALSE(entry.operation().value_or(QString()).startsWith(u"kazoo_api."))
        << entry.text().toStdString();
  }
  // The stored token stays, and the next request goes out with it.
  env.platform.clearScripts();
  awaitTask(api->validateSession());
  EXPECT_EQ(env.platform.seen("/v2/token_auth").back().header("X-Auth-Token"), token.toUtf8());
}

TEST_F(KazooApiTest, QueueTokensAreReadAndRenewedOnlyWhenStillCurrent) {
  signIn();
  const QString token = awaitTask(api->readQueueToken());
  // The caller passes the token that failed for it. If the vault already holds another one,
  // somebody has renewed it and nothing is sent; only the token still stored leads to a renewal.
  awaitTask(api->renewQueueToken("an-older-token"));
  EXPECT_EQ(renewals(), 1u);
  awaitTask(api->renewQueueToken(token));
  EXPECT_EQ(renewals(), 2u);
  EXPECT_NE(awaitTask(api->readQueueToken()), token);
}

// ---- endpoints ----

TEST_F(KazooApiTest, DevicesAreReadWithTheirRegistrations) {
  signIn();
  Json& account = env.platform.account();
  account["devices"].push_back({{"id", "dev-spare"},
                                {"owner_id", "u-ada"},
                                {"device_type", "softphone"},
                                {"enabled", true},
                                {"sip", {{"username", "spare-sip"}}}});
  // Only the first entry marks a device as in use. The second has the spare's id but is of type
  // "user", and the third has no id, so neither may count.
  account["registrations"] = {{{"authorizing_id", "dev-ada"}, {"authorizing_type", "device"}},
                              {{"authorizing_id", "dev-spare"}, {"authorizing_type", "user"}},
                              {{"authorizing_id", ""}, {"authorizing_type", "device"}}};
  const auto devices = awaitTask(api->getDevices("acc-demo", "u-ada"));
  ASSERT_EQ(devices.size(), 2);
  EXPECT_EQ(devices[0].id, "dev-ada");
  EXPECT_EQ(devices[0].name, "Ada's softphone");
  EXPECT_TRUE(devices[0].isInUse);
  // The spare device has no name in the platform's data, so the list shows "Softphone" for it.
  EXPECT_EQ(devices[1].name, "Softphone");
  EXPECT_EQ(devices[1].username, "");  // the list carries no SIP object
  EXPECT_FALSE(devices[1].isInUse);
  const auto asked = env.platform.seen("/v2/accounts/acc-demo/devices");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, (QList<std::pair<QString, QString>>{{"filter_owner_id", "u-ada"},
                                                                {"filter_device_type", "softphone"},
                                                                {"filter_enabled", "true"}}));
}

TEST_F(KazooApiTest, IdsFromThePlatformStayInsideTheirPathSegment) {
  signIn();
  env.platform.account()["devices"].push_back(
      {{"id", "d/../x?y#z"}, {"sip", {{"username", "odd"}, {"password", "odd-secret"}}}});
  // The slashes, the question mark and the hash of the id are percent-encoded, so it stays one
  // segment: "d/../x?y#z" travels as "d%2F..%2Fx%3Fy%23z" and the query stays empty. Unencoded, it
  // would address another resource.
  const DeviceSecret secret = awaitTask(api->getDeviceSecret("acc-demo", "d/../x?y#z"));
  EXPECT_EQ(secret.deviceId, "d/../x?y#z");
  EXPECT_EQ(secret.username, "odd");
  EXPECT_EQ(secret.password, "odd-secret");
  const auto& last = env.platform.seen().back();
  EXPECT_EQ(last.path, "/v2/accounts/acc-demo/devices/d%2F..%2Fx%3Fy%23z");
  EXPECT_TRUE(last.query.isEmpty());

  // With its slash encoded, "dev-ada/.." is just the id of a device that does not exist. It gives
  // a 404 instead of climbing up to the device list.
  const auto missing = failureAs<KazooApiException>(api->getDeviceSecret("acc-demo", "dev-ada/.."));
  EXPECT_EQ(env.platform.seen().back().path, "/v2/accounts/acc-demo/devices/dev-ada%2F..");
  EXPECT_EQ(missing->statusCode(), 404);
}

TEST_F(KazooApiTest, ADeviceSecretNeedsAllThreeValues) {
  signIn();
  // This device has an id and a user name but no password. A partial secret is refused as an
  // incomplete response, so callers need not check the three values themselves.
  env.platform.account()["devices"].push_back({{"id", "half"}, {"sip", {{"username", "u"}}}});
  EXPECT_EQ(failureAs<KazooApiException>(api->getDeviceSecret("acc-demo", "half"))->message(),
            "Quillmarsh returned an incomplete response.");
}

TEST_F(KazooApiTest, ContactsAreReadFromTheUsers) {
  signIn();
  // These users go through the fallbacks for a name. u-3 has only a user name and shows that; u-4
  // has a blank first name and nothing else, so it is "Unknown user"; u-5 is trimmed at the ends
  // but keeps its inner double space, and its initials come from the first two words.
  env.platform.account()["users"].push_back({{"id", "u-3"}, {"username", "ops"}});
  env.platform.account()["users"].push_back({{"id", "u-4"}, {"first_name", "  "}});
  env.platform.account()["users"].push_back(
      {{"id", "u-5"}, {"first_name", " mary  ann "}, {"last_name", " lee "}});
  const auto contacts = awaitTask(api->getContacts("acc-demo"));
  ASSERT_EQ(contacts.size(), 5);
  EXPECT_EQ(contacts[0].name, "Ada Lovelace");
  EXPECT_EQ(contacts[0].extension, "1001");
  EXPECT_EQ(contacts[0].email, "ada@demo.quillmarsh.test");
  EXPECT_EQ(contacts[0].initials, "AL");
  EXPECT_EQ(contacts[0].presence, Presence::unknown);
  EXPECT_FALSE(contacts[0].isFavorite);
  EXPECT_EQ(contacts[2].name, "ops");
  EXPECT_EQ(contacts[3].name, "Unknown user");
  EXPECT_EQ(contacts[4].name, "mary  ann lee");
  EXPECT_EQ(contacts[4].initials, "MA");
}

TEST_F(KazooApiTest, VoicemailsAreListedAndLoaded) {
  signIn();
  // This message has its timestamp as a string, a padded caller name, and no number, folder or
  // length. The list must read the number out of the string, trim the name, and fill in "Unknown",
  // the folder "new" and an empty duration.
  env.platform.account()["vmboxes"][0]["messages"].push_back(
      {{"id", "plain-id"}, {"timestamp", "63869227200"}, {"caller_id_name", "  Bob "}});
  const auto messages = awaitTask(api->getVoicemails("acc-demo", "vm-ada"));
  ASSERT_EQ(messages.size(), 4);
  EXPECT_EQ(messages[0].id, "msg-1");
  EXPECT_EQ(messages[0].callerName, "Grace Hopper");
  EXPECT_EQ(messages[0].initials, "GH");
  EXPECT_EQ(messages[0].timestamp, 63869220000LL);
  EXPECT_EQ(messages[0].durationMs, 12000);
  EXPECT_EQ(messages[1].callerName, "Unknown Caller");
  EXPECT_EQ(messages[1].folder, "saved");
  EXPECT_EQ(messages[2].callerName, "Katherine Johnson");
  EXPECT_EQ(messages[2].folder, "deleted");
  EXPECT_EQ(messages[3].id, "plain-id");
  EXPECT_EQ(messages[3].callerName, "Bob");
  EXPECT_EQ(messages[3].callerNumber, "Unknown");
  EXPECT_EQ(messages[3].folder, "new");
  EXPECT_EQ(messages[3].timestamp, 63869227200LL);
  EXPECT_FALSE(messages[3].durationMs);

  const VoicemailAudio audio = awaitTask(api->getVoicemailAudio("acc-demo", "vm-ada", "msg-1"));
  EXPECT_TRUE(audio.bytes.startsWith("RIFF"));
  EXPECT_EQ(audio.contentType, "audio/wav");
  const auto raw = env.platform.seen("/v2/accounts/acc-demo/vmboxes/vm-ada/messages/msg-1/raw");
  ASSERT_EQ(raw.size(), 1u);
  // Audio is asked for by its own Accept header rather than as JSON, and the bytes are returned
  // together with the type the platform gave.
  EXPECT_EQ(raw[0].header("Accept"), "audio/*, application/octet-stream");

  EXPECT_EQ(awaitTask(api->getVoicemailTranscription("acc-demo", "vm-ada", "msg-1")),
            "Call me back about the compiler.");
  // A message without a transcription gives nullopt and not a failure, so callers can tell "none"
  // from a request that went wrong.
  EXPECT_EQ(awaitTask(api->getVoicemailTranscription("acc-demo", "vm-ada", "msg-2")), std::nullopt);

  // An answer with status 200 but no bytes counts as a failure here, since there would be nothing
  // to play.
  env.platform.script({.path = "/v2/accounts/acc-demo/vmboxes/vm-ada/messages/msg-2/raw",
                       .answer = {.headers = {}}});
  EXPECT_EQ(failureAs<KazooApiException>(api->getVoicemailAudio("acc-demo", "vm-ada", "msg-2"))
                ->message(),
            "This voicemail has no audio data.");
}

// The demo's messages can be heard: each is a WAV as long as the message that beeps for 400 ms
// of every second (silence between), at a pitch of its own, so playback is told from a stall.
TEST_F(KazooApiTest, TheDemosVoicemailAudioBeepsForTheMessagesLengthAtAPitchOfItsOwn) {
  signIn();
  // 16-bit mono samples at 8 kHz after the 44-byte header.
  const auto samples = [](const QByteArray& wav, int fromMs, int toMs) {
    std::vector<int> values;
    // One millisecond is 8 samples of 2 bytes. For fromMs 50 the first index is 400, which lies at
    // byte 44 + 800 = 844. The last condition stops at the end of the data, so a short file gives
    // fewer values instead of a read past its end.
    for (int i = fromMs * 8; i < toMs * 8 && 44 + 2 * i + 1 < wav.size(); ++i) {
      // The low byte comes first. Each byte is made unsigned before it is widened, as a negative
      // char would otherwise fill the upper bits and spoil the sample.
      values.push_back(qint16(quint16(quint8(wav[44 + 2 * i])) |
                              quint16(quint16(quint8(wav[45 + 2 * i])) << 8)));
    }
    return values;
  };
  const auto peak = [](const std::vector<int>& values) {
    int most = 0;
    for (int value : values) most = std::max(most, std::abs(value));
    return most;
  };
  const auto crossings = [](const std::vector<int>& values) {
    int count = 0;
    // Zero counts as not negative, so silence gives no crossings and a full wave gives two.
    for (std::size_t i = 1; i < values.size(); ++i) count += (values[i - 1] < 0) != (values[i] < 0);
    return count;
  };
  const QByteArray first =
      awaitTask(api->getVoicemailAudio("acc-demo", "vm-ada", "msg-1")).bytes;
  const QByteArray second =
      awaitTask(api->getVoicemailAudio("acc-demo", "vm-ada", "msg-2")).bytes;
  // A second takes 8000 samples of 2 bytes, that is 16 bytes per millisecond: 12000 ms make 192000
  // bytes and 4000 ms make 64000, each plus the 44 of the header.
  ASSERT_EQ(first.size(), 44 + 12000 * 16);  // 12 s
  ASSERT_EQ(second.size(), 44 + 4000 * 16);  // 4 s
  for (int at = 0; at < 12000; at += 1000) {
    SCOPED_TRACE(at);
    // The windows keep 50 ms away from the edges of the beep, which lasts from 0 to 400 ms, and of
    // the silence after it. A ramp at either end of the tone does not disturb the check.
    EXPECT_GT(peak(samples(first, at + 50, at + 350)), 8000);
    EXPECT_EQ(peak(samples(first, at + 450, at + 950)), 0);
  }
  // 440 Hz and 523 Hz: about 264 and 314 sign changes in 300 ms.
  const int a = crossings(samples(first, 50, 350));
  const int c = crossings(samples(second, 50, 350));
  // The tolerance covers a wave cut at the edges of the window, yet keeps the two pitches apart:
  // at most 268 for the first and at least 310 for the second.
  EXPECT_NEAR(a, 264, 4);
  EXPECT_NEAR(c, 314, 4);
}

TEST_F(KazooApiTest, VoicemailFolderChangesAreChecked) {
  signIn();
  awaitTask(api->updateVoicemailFolder("acc-demo", "saved", "vm-ada", "msg-1"));
  const auto posted = env.platform.seen("/v2/accounts/acc-demo/vmboxes/vm-ada/messages", "POST");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(
      posted[0].json(),
      Json({{"data",
             {{"messages", {"msg-1"}},
              {"folder", "saved"},
              {"ui_metadata",
               {{"version", "tarnwick-v2"}, {"ui", "desktop-app"}, {"origin", "voicemails"}}}}}}));
  EXPECT_EQ(env.platform.account()["vmboxes"][0]["messages"][0]["folder"], "saved");

  const QString refused = "The voicemail could not be updated. Please refresh and try again.";
  // The message does not exist in the double's mailbox. The update must fail with the text that
  // asks for a refresh, as the list on the screen is out of date.
  EXPECT_EQ(failureAs<KazooApiException>(
                api->updateVoicemailFolder("acc-demo", "saved", "vm-ada", "gone"))
                ->message(),
            refused);
  // Both answers have status 200, so the status alone does not show that the message was moved.
  // The first lists only another message as succeeded, the second lists this one as failed, and
  // either is a refusal.
  for (const Json& data :
       {Json{{"succeeded", Json::array({"other"})}}, Json{{"failed", {{"msg-1", "locked"}}}}}) {
    env.platform.script({.method = "POST",
                         .path = "/v2/accounts/acc-demo/vmboxes/vm-ada/messages",
                         .answer = json(200, {{"data", data}})});
    EXPECT_EQ(failureAs<KazooApiException>(
                  api->updateVoicemailFolder("acc-demo", "new", "vm-ada", "msg-1"))
                  ->message(),
              refused);
  }
  // An answer that lists neither succeeded nor failed messages is taken as success. Only a list
  // that speaks against the message makes the update fail.
  env.platform.script({.method = "POST",
                       .path = "/v2/accounts/acc-demo/vmboxes/vm-ada/messages",
                       .answer = json(200, {{"data", Json::object()}})});
  awaitTask(api->updateVoicemailFolder("acc-demo", "new", "vm-ada", "msg-1"));
}

TEST_F(KazooApiTest, CallerIdAndDoNotDisturbRewriteTheWholeUser) {
  signIn();
  // An empty number clears the external caller ID, leaving an empty object. The user is written
  // back whole, so the email and the presence id must have been read first and sent along, or they
  // would be lost.
  awaitTask(api->setCallerId("acc-demo", "", "u-ada"));
  Json user = env.platform.account()["users"][0];
  EXPECT_EQ(user["caller_id"], Json({{"external", Json::object()}}));
  EXPECT_EQ(user["email"], "ada@demo.quillmarsh.test");
  EXPECT_EQ(user["presence_id"], "1001");

  awaitTask(api->setCallerId("acc-demo", "+15550100000", "u-grace"));
  // The second write starts from a fresh read of the user, so the caller ID set just before is
  // still there beside the new do-not-disturb value.
  awaitTask(api->setDnd("acc-demo", true, "u-grace"));
  user = env.platform.account()["users"][1];
  EXPECT_EQ(user["caller_id"]["external"]["number"], "+15550100000");
  EXPECT_EQ(user["do_not_disturb"], Json({{"enabled", true}}));
  EXPECT_EQ(user["first_name"], "Grace");
  EXPECT_EQ(env.platform.seen("/v2/accounts/acc-demo/users/u-grace", "POST").size(), 2u);

  // A failed read writes nothing.
  env.platform.script(
      {.method = "GET", .path = "/v2/accounts/acc-demo/users/u-grace", .answer = json(500, {})});
  EXPECT_TRUE(failureAs<KazooApiException>(api->setDnd("acc-demo", false, "u-grace")));
  EXPECT_EQ(env.platform.seen("/v2/accounts/acc-demo/users/u-grace", "POST").size(), 2u);
}

TEST_F(KazooApiTest, OperationalSettingsJoinCallflowAndExternalNumbers) {
  signIn();
  // One callflow has text where a list of numbers belongs, and one external number is empty. Both
  // are passed over without failing the whole read, and neither leaves an entry among the options.
  env.platform.account()["callflows"].push_back(
      {{"owner_id", "u-ada"}, {"type", "mainUserCallflow"}, {"numbers", "not-a-list"}});
  env.platform.account()["external_numbers"].push_back({{"number", "+15550101001"}});
  env.platform.account()["external_numbers"].push_back({{"number", ""}});
  const OperationalSettings settings = awaitTask(api->getOperationalSettings("acc-demo", "u-ada"));
  EXPECT_EQ(settings.callerIdNumber, "+15550101001");
  EXPECT_EQ(settings.callerIdOptions, (QStringList{"+15550100000", "+15550101001"}));
  const auto callflows = env.platform.seen("/v2/accounts/acc-demo/callflows/");
  ASSERT_EQ(callflows.size(), 1u);
  EXPECT_EQ(callflows[0].queryValue("filter_type"), "mainUserCallflow");
  EXPECT_EQ(callflows[0].queryValue("filter_owner_id"), "u-ada");
}

TEST_F(KazooApiTest, QueueOperations) {
  signIn();
  EXPECT_TRUE(awaitTask(api->isQueueAgent("acc-demo", "u-ada")));
  EXPECT_FALSE(awaitTask(api->isQueueAgent("acc-demo", "u-grace")));
  EXPECT_EQ(awaitTask(api->getQueueSessionState("acc-demo", "u-ada")).status, "not_logged_in");

  awaitTask(api->setQueueSession("acc-demo", true, "u-ada"));
  awaitTask(api->setQueueStatus("acc-demo", "away", "u-ada"));
  awaitTask(api->setQueueStatus("acc-demo", "ready", "u-ada"));
  awaitTask(api->setQueueSession("acc-demo", false, "u-ada"));
  const auto sessions = env.platform.seen("/v2/accounts/acc-demo/qubicle_recipients/u-ada", "POST");
  ASSERT_EQ(sessions.size(), 2u);
  // A login asks the platform to restore the agent's earlier state, while a logout sends the
  // action alone. In the same way "away" carries a reason, even an empty one, and "ready" has
  // none.
  EXPECT_EQ(sessions[0].json(), Json({{"data", {{"action", "login"}, {"restore_state", true}}}}));
  EXPECT_EQ(sessions[1].json(), Json({{"data", {{"action", "logout"}}}}));
  const auto statuses =
      env.platform.seen("/v2/accounts/acc-demo/qubicle_recipients/u-ada/status", "POST");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].json(), Json({{"data", {{"status", "away"}, {"reason", ""}}}}));
  EXPECT_EQ(statuses[1].json(), Json({{"data", {{"status", "ready"}}}}));

  // The answer uses another form of the state: "busy" in availability_state is read as "away", the
  // numeric reason 7 becomes the text "7", and the login time is taken from inside stats.
  env.platform.script({.path = "/v2/accounts/acc-demo/qubicle_recipients/u-ada/status",
                       .answer = json(200, {{"data",
                                             {{"availability_state", "busy"},
                                              {"stats", {{"login_time", 1700000000}}},
                                              {"away_reason", 7}}}})});
  const QueueSessionState state = awaitTask(api->getQueueSessionState("acc-demo", "u-ada"));
  EXPECT_EQ(state.status, "away");
  EXPECT_EQ(state.reason, "7");
  EXPECT_TRUE(state.loginTime);
}

TEST_F(KazooApiTest, PasswordRecoveryOutcomes) {
  // Both names are trimmed and put in lower case before they are sent, unlike at sign-in, where
  // the account name keeps its case.
  EXPECT_EQ(awaitTask(api->requestPasswordRecovery(" Quillmarsh Demo ", " ADA ")),
            PasswordRecoveryResult::sent);
  const auto sent = env.platform.seen("/v2/user_auth/recovery", "PUT");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].json(),
      Json(
          {{"data",
            {{"username", "ada"},
             {"account_name", "quillmarsh demo"},
             {"ui_url", "https://dashboard.quillmarsh.test/"},
             {"ui_metadata", {{"version", "4.3.0"}, {"ui", "monster-ui"}, {"origin", "auth"}}}}}}));
  // An unknown user is a normal result and not an exception, so a caller can word it differently
  // from a service that is down.
  EXPECT_EQ(awaitTask(api->requestPasswordRecovery("Quillmarsh Demo", "nobody")),
            PasswordRecoveryResult::notFound);

  const QString unavailable = "Password recovery is temporarily unavailable. Please try again.";
  struct Case {
    PlatformAnswer answer;
    std::optional<PasswordRecoveryResult> result;
  };
  // The platform can report a missing user in two ways, as a 404 or as a 200 whose body says "User
  // Not Found"; both give notFound. Any other error in a 200, and the statuses 503, 429 and 408,
  // end in the one text for an unavailable service.
  const std::vector<Case> cases = {
      {json(200, {{"status", "error"}, {"error", "User Not Found"}}),
       PasswordRecoveryResult::notFound},
      {json(200, {{"status", "error"}, {"error", "locked"}}), std::nullopt},
      {json(404, {}), PasswordRecoveryResult::notFound},
      {json(503, {}), std::nullopt},
      {json(429, {}), std::nullopt},
      {json(408, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    env.platform.script({.path = "/v2/user_auth/recovery", .answer = c.answer});
    if (c.result) {
      EXPECT_EQ(awaitTask(api->requestPasswordRecovery("a", "u")), *c.result);
    } else {
      const auto failure = failureAs<KazooApiException>(api->requestPasswordRecovery("a", "u"));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), unavailable);
      // Even a 503 or a 429 is not marked transient here, so nothing that retries transient
      // failures repeats a recovery request by itself.
      EXPECT_FALSE(failure->isTransient());
      EXPECT_FALSE(failure->requiresSignIn());
    }
  }
}

}  // namespace
}  // namespace quillmarsh
