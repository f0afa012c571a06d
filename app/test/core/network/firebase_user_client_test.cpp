/*
 * Exercises the cloud client against the local platform double, with a clock that moves only when
 * a test advances it. The first document read leads from the telephony token through the bootstrap
 * function, the custom token sign-in and the account lookup to an id token, which then travels as
 * the bearer of the document requests. Later reads reuse that token, refresh it near its expiry or
 * renew it after a refusal. The tests tell these paths apart by counting the requests the double
 * has seen, and they script single answers to force a failure. Requests belong to the scope
 * current() returns, which ends when the account changes.
 */
#include "core/network/firebase_user_client.h"

#include "core/network/kazoo_api.h"
#include "kept_failure.h"
#include "network_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::failureAs;
using testing::json;
using testing::PlatformAnswer;

const QString kChanged = "The signed-in account has changed.";

// Signs ada in to the telephony double before each test, but leaves the cloud tokens to the first
// document read. env is declared first and so destroyed last, after the client and the api that
// talk to its platform.
class FirebaseUserClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.platform.isReady());
    auto signedIn = testing::signInToCloud(env);
    api = signedIn.api;
    session = signedIn.session;
    client = signedIn.client;
    documents = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
                "/databases/(default)/documents";
  }

  // The request most tests use as a probe: it needs a valid id token, and allowNotFound turns a
  // missing document into nullopt instead of a failure. The double has no such document unless a
  // test stores one, so nullopt still means that the request got through.
  QCoro::Task<std::optional<Json>> company() {
    return client->firestoreRequest(client->current(), "companies/acc-demo",
                                    {.allowNotFound = true});
  }
  // Counts requests as they arrived, including those answered with an error, so a refused attempt
  // and its repeat make two.
  std::size_t count(const char* path) const { return env.platform.seen(path).size(); }
  std::size_t bootstraps() const {
    return count("/functions/local-quillmarsh-local/bootstrapAccount");
  }

  testing::NetworkFixture env;
  std::shared_ptr<KazooApi> api;
  std::shared_ptr<FirebaseUserClient> client;
  UserSession session;
  QByteArray documents;
};

TEST_F(FirebaseUserClientTest, ConcurrentCallersShareOneTokenRequest) {
  env.platform.account()["documents"]["/companies/acc-demo"] = {{"name", "company"}};
  // A QCoro task starts running when it is called, so both reads are under way before the first is
  // awaited. Awaiting company() twice in a row would only show that a stored token is reused.
  auto a = company();
  auto b = company();
  EXPECT_EQ(awaitTask(std::move(a)), Json({{"name", "company"}}));
  EXPECT_EQ(awaitTask(std::move(b)), Json({{"name", "company"}}));
  EXPECT_EQ(bootstraps(), 1u);
  EXPECT_EQ(count("/v1/accounts:signInWithCustomToken"), 1u);
  EXPECT_EQ(count("/v1/accounts:lookup"), 1u);
  const auto reads = env.platform.seen(documents + "/companies/acc-demo");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].header("Authorization"), reads[1].header("Authorization"));
  EXPECT_TRUE(reads[0].header("Authorization")->startsWith("Bearer id-"));

  const Json bootstrap =
      env.platform.seen("/functions/local-quillmarsh-local/bootstrapAccount")[0].json()["data"];
  EXPECT_EQ(bootstrap["kazooAuthToken"], awaitTask(api->readQueueToken()).toStdString());
  EXPECT_EQ(bootstrap["accountId"], "acc-demo");
  EXPECT_EQ(bootstrap["userId"], "u-ada");
  EXPECT_EQ(bootstrap["realm"], "demo.quillmarsh.test");
  EXPECT_EQ(bootstrap["presenceId"], "1001");
  EXPECT_EQ(env.platform.seen("/v1/accounts:lookup")[0].queryValue("key"),
            env.platform.options().apiKey);
}

TEST_F(FirebaseUserClientTest, ATokenIsReusedUntilSixtySecondsBeforeItsExpiry) {
  awaitTask(company());
  // 3539 s is one second short of the limit and reuses the token; the next second makes 3540 s,
  // which is 3600 less the 60 s margin, and brings a single refresh. The bootstrap count stays at
  // one because a refresh goes through the refresh token alone.
  env.clock.advance(3539s);
  awaitTask(company());
  EXPECT_EQ(count("/v1/token"), 0u);
  env.clock.advance(1s);
  awaitTask(company());
  EXPECT_EQ(count("/v1/token"), 1u);
  EXPECT_EQ(bootstraps(), 1u);
  const auto refresh = env.platform.seen("/v1/token")[0];
  EXPECT_TRUE(refresh.body.startsWith("grant_type=refresh_token&refresh_token=refresh-"));
}

TEST_F(FirebaseUserClientTest, ARefreshAnswerForAnotherUserFailsAuthentication) {
  awaitTask(company());
  env.clock.advance(3600s);
  // The answer has status 200 and all its fields, but names u-grace while the session is u-ada's.
  // The client must compare the user before it takes the tokens, or it would go on reading as
  // somebody else.
  env.platform.script({.path = "/v1/token",
                       .answer = json(200, {{"user_id", "kazoo:acc-demo:u-grace"},
                                            {"id_token", "x"},
                                            {"refresh_token", "y"}})});
  EXPECT_EQ(failureAs<CloudContactsException>(company())->message(),
            "Cloud contact authentication failed.");
}

TEST_F(FirebaseUserClientTest, TheBootstrapRenewsTheTelephonyTokenOnceOn401) {
  // The stored telephony token is refused at the first bootstrap, renewed once and used for the
  // second, which makes two bootstraps and two user_auth requests.
  env.platform.revokeTokens();
  awaitTask(company());
  EXPECT_EQ(bootstraps(), 2u);
  EXPECT_EQ(env.platform.seen("/v2/user_auth", "PUT").size(), 2u);  // sign-in and one renewal

  // Clearing the session and setting it again drops the cloud tokens, so the next read has to
  // bootstrap afresh. Both that attempt and the one after the renewal are then refused, and the
  // client gives up instead of renewing in a loop.
  client->setSession(std::nullopt);
  client->setSession(session);
  env.platform.script({.path = "/functions/local-quillmarsh-local/bootstrapAccount",
                       .times = 2,
                       .answer = json(401, {{"error", "UNAUTHENTICATED"}})});
  EXPECT_EQ(failureAs<CloudContactsException>(company())->message(),
            "Could not connect to cloud contacts. Please retry.");
}

TEST_F(FirebaseUserClientTest, ALookupOfAnotherAccountFailsAuthentication) {
  // Both entries carry the signed-in user's own id, so what fails here is their number: the lookup
  // has to answer with exactly one user.
  env.platform.script({.path = "/v1/accounts:lookup",
                       .answer = json(200, {{"users",
                                             {{{"localId", "kazoo:acc-demo:u-ada"}},
                                              {{"localId", "kazoo:acc-demo:u-ada"}}}}})});
  EXPECT_EQ(failureAs<CloudContactsException>(company())->message(),
            "Cloud contact authentication failed.");
}

TEST_F(FirebaseUserClientTest, ARefusedIdTokenIsRenewedOnceAndTheRequestRetried) {
  awaitTask(company());
  env.platform.revokeIdTokens();
  EXPECT_EQ(awaitTask(company()), std::nullopt);
  EXPECT_EQ(count("/v1/token"), 1u);
  const auto reads = env.platform.seen(documents + "/companies/acc-demo");
  // The three reads are the first successful one, the one refused with the revoked token and its
  // repeat. The last two must differ in their bearer, or the repeat would be refused as well.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_NE(reads[1].header("Authorization"), reads[2].header("Authorization"));

  // A 401 for the repeat too ends the request with the general connection text. The 403 and 400
  // below have texts of their own, while 500 shares the general one.
  env.platform.script(
      {.path = documents + "/companies/acc-demo", .times = 2, .answer = json(401, {})});
  EXPECT_EQ(failureAs<CloudContactsException>(company())->message(),
            "Could not connect. Check your connection and retry.");
  for (const auto& [status, text] : std::vector<std::pair<int, QString>>{
           {403, "This account cannot access the requested cloud data."},
           {400, "The cloud directory is not ready. Please contact your administrator."},
           {500, "Could not connect. Check your connection and retry."}}) {
    env.platform.script({.path = documents + "/companies/acc-demo", .answer = json(status, {})});
    EXPECT_EQ(failureAs<CloudContactsException>(company())->message(), text);
  }
}

TEST_F(FirebaseUserClientTest, AChangeOfAccountCancelsTheScope) {
  const auto scope = client->current();
  client->setSession(session);
  // Setting the same session again keeps the scope, so requests in flight survive a repeated
  // sign-in notice. Only another account or no account replaces it.
  EXPECT_EQ(client->current(), scope);

  awaitTask(company());
  env.platform.script({.path = documents + "/companies/acc-demo", .answer = {.hang = true}});
  std::optional<CloudContactsException> failure;
  auto running = testing::keepFailure(failure, [&] { return company(); });
  // The request must be held by the platform before the account changes; otherwise the test would
  // not show that a request already in flight is cancelled.
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  UserSession grace = session;
  grace.userId = "u-grace";
  client->setSession(grace);
  ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->message(), kChanged);
  EXPECT_TRUE(scope->cancelToken.isCancelled());
  EXPECT_EQ(
      failureAs<CloudContactsException>(client->request(scope, env.platform.origin()))->message(),
      kChanged);

  // Without a session current() throws at the call itself, not from a task, so the failure is
  // caught here directly instead of through failureAs.
  client->setSession(std::nullopt);
  try {
    client->current();
    ADD_FAILURE();
  } catch (const CloudContactsException& error) {
    EXPECT_EQ(error.message(), "Sign in to access cloud contacts.");
  }
}

TEST_F(FirebaseUserClientTest, NoTokenGoesToAnotherHost) {
  awaitTask(company());
  env.platform.clearSeen();
  const QString port = QString::number(env.platform.port());
  // Each address differs from the platform's in one part: the scheme, the host name or the port. A
  // token is already held and the seen list was cleared, so an empty list afterwards shows that
  // none of the three reached the platform.
  for (const QString& url :
       {"http://127.0.0.1:" + port + "/v1/x", "https://localhost:" + port + "/v1/x",
        QString("https://127.0.0.1:1/v1/x")}) {
    EXPECT_EQ(failureAs<CloudContactsException>(client->request(client->current(), url))->message(),
              "Could not connect. Check your connection and retry.")
        << url.toStdString();
  }
  EXPECT_TRUE(env.platform.seen().empty());
}

TEST_F(FirebaseUserClientTest, DocumentPathsAndTheDatabaseRoot) {
  // The database-level batch write: an empty one commits nothing and answers its time.
  const auto committed = awaitTask(client->firestoreRequest(
      client->current(), ":commit",
      {.method = "POST", .data = Json{{"writes", Json::array()}}, .allowNotFound = true}));
  ASSERT_TRUE(committed);
  EXPECT_TRUE(committed->contains("commitTime"));
  // A path that begins with a colon is joined to the documents root without a slash, unlike
  // "companies/acc-demo", because it names an operation on the database and not a document.
  EXPECT_EQ(env.platform.seen().back().path, documents + ":commit");
  EXPECT_EQ(env.platform.seen().back().json(), Json({{"writes", Json::array()}}));
  EXPECT_EQ(client->current()->user(), "companies/acc-demo/users/u-ada");
  EXPECT_EQ(client->current()->uid(), "kazoo:acc-demo:u-ada");
}

}  // namespace
}  // namespace quillmarsh
