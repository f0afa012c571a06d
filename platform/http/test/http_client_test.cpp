/*
 * Drives HttpClient end to end over loopback sockets, and checks URL joining and deadline
 * arithmetic without any traffic. A test built on the fixture usually installs a handler on its
 * server, sends through a client pointed at it, runs the task to its end with run or failureOf,
 * and then compares the answer or failure with what server.seen() recorded. Handlers capture
 * locals by reference and are installed before the first send. Tests of time limits hand the
 * client a FakeClock and advance it themselves, so limits expire without real waiting. Status
 * handling and interceptor decisions are tables of cases fed to parameterized tests.
 */
#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTcpServer>
#include <QCoro/QCoroTask>

#include "quillmarsh/http/http_client.h"
#include "test_server.h"

namespace quillmarsh {

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace nested in the type's own. Moved below into the unnamed namespace, it would no longer
// be picked up, and a failed comparison would not show the kind's name.
void PrintTo(HttpFailureKind kind, std::ostream* out) { *out << httpFailureKindName(kind); }

namespace {

using namespace std::chrono_literals;
using testing::TestServer;

using Fields = QList<std::pair<QByteArray, QByteArray>>;

// A failed request leaves here as the HttpException its task threw, which fails a test that does
// not catch it. Tests that expect a failure go through failureOf instead, which hands the
// exception back as a value.
HttpResponse run(QCoro::Task<HttpResponse> task) { return testing::waitFor(std::move(task)); }

using testing::failureOf;
// GoogleTest builds a new fixture for each test, so server.seen() starts empty and counts can be
// compared exactly.
class HttpClientTest : public ::testing::Test {
 protected:
  // Declared before the server because members are initialised in declaration order: the Qt
  // application has to exist before sockets that depend on its event loop are used.
  QCoreApplication& application = testing::testApplication();
  TestServer server;

  // Takes the target as a parameter so that the TLS tests can point a client at a server of their
  // own. The "/v2" suffix makes the base path visible in what the server records. The 10 s limits
  // keep a test on the real clock from waiting long on a stalled exchange.
  HttpClientOptions optionsFor(const TestServer& target) const {
    HttpClientOptions options;
    options.baseUrl = target.baseUrl() + "/v2";
    options.connectTimeout = 10s;
    options.sendTimeout = 10s;
    options.receiveTimeout = 10s;
    return options;
  }
};

TEST_F(HttpClientTest, SendsJsonWithItsKeyOrderAndReadsTheAnswerInOrder) {
  // Neither the outer keys nor those of "alpha" are in alphabetical order, so a JSON type that
  // sorts its keys would fail the text comparison at the end.
  const QByteArray answer = R"({"zeta":1,"alpha":{"k2":2,"k1":1},"mid":[3,2,1]})";
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    TestServer::respond(responder, 200, answer);
  });
  HttpClientOptions options = optionsFor(server);
  // The client's default X-Auth-Token is there to be replaced: the request sets the same field in
  // lower case, and the server must see "t1". Field names therefore have to match without regard
  // to case when the two sets are merged.
  options.headers = {{"Accept", "application/json"}, {"X-Auth-Token", "default"}};
  HttpClient client(options);

  Json body = Json::object();
  body["z"] = 1;
  body["a"] = Json::array({1, 2});
  body["m"] = Json::object();
  body["m"]["y"] = true;
  body["m"]["b"] = nullptr;
  // The "%2F" in the path must arrive as it is: decoding it would add a path segment, and encoding
  // it again would give "%252F". The query value mixes a space, "&", "+", "/" and a non-ASCII
  // letter, each of which must survive the round trip, and the empty value must not drop its key.
  const HttpResponse response = run(client.send(HttpRequest("POST", "/accounts/a1%2Fx/users")
                                                     .withQuery({{"q", "a b&c+d/é"}, {"empty", ""}})
                                                     .withHeader("x-auth-token", "t1")
                                                     .withBody(body)));

  ASSERT_EQ(server.seen().size(), 1u);
  const testing::SeenRequest& seen = server.seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.encodedPath, "/v2/accounts/a1%2Fx/users");
  EXPECT_EQ(seen.body, R"({"z":1,"a":[1,2],"m":{"y":true,"b":null}})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("X-Auth-Token"), "t1");
  const QList<std::pair<QString, QString>> query{{"q", "a b&c+d/é"}, {"empty", ""}};
  EXPECT_EQ(seen.query, query);

  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(dumpJson(response.data), answer.toStdString());
  EXPECT_EQ(response.headers.value("content-type"), "application/json");
}

// An empty expectation: the path is refused (it could change the scheme, host or port).
TEST(HttpRequestUrl, JoinsTheBaseUrlAndThePathAsText) {
  struct Case {
    QString base;
    QString path;
    HttpQuery query;
    QString expected;
  };
  const std::vector<Case> cases{
      {"https://h:8443/v2", "/accounts/a1", {}, "https://h:8443/v2/accounts/a1"},
      {"https://h:8443/v2/", "/accounts/a1", {}, "https://h:8443/v2/accounts/a1"},
      {"https://h/v1/three-way", "/operations/a%2Fb", {}, "https://h/v1/three-way/operations/a%2Fb"},
      {"https://h/v2", "https://other.example/x", {}, ""},
      {"https://h", "@other.example/x", {}, ""},
      {"https://h", ".other.example/x", {}, ""},
      {"https://h", "accounts", {}, ""},
      {"https://h", "", {}, ""},
      {"", "/accounts", {}, ""},
      {"https://h", "//other.example/x", {}, "https://h//other.example/x"},
      {"https://h", "/x@other.example/", {}, "https://h/x@other.example/"},
      {"", "HTTPS://other.example/x", {{"key", "k"}}, "https://other.example/x?key=k"},
      {"https://h", "/a?x=1", {{"y", "2 3"}}, "https://h/a?x=1&y=2%203"},
      {"https://h", "/a", {{"start_key", "[\"a\",1]"}}, "https://h/a?start_key=%5B%22a%22%2C1%5D"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.baseUrl = c.base;
    request.path = c.path;
    request.queryParameters = c.query;
    // A refused path must yield a URL whose text is empty, which is how it equals "". FullyEncoded
    // keeps the escapes in the text, so "%2F" and "%20" are compared as they would be sent. The
    // streamed base and path tell which row failed.
    EXPECT_EQ(request.url().toString(QUrl::FullyEncoded), c.expected) << c.base.toStdString() << " + "
                                                                       << c.path.toStdString();
  }
}

TEST_F(HttpClientTest, FormAndByteBodiesAndRawAnswers) {
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    // The length is given because the data holds a zero byte: without it QByteArray would stop
    // there and keep 6 of the 8 bytes.
    TestServer::respond(responder, 200, QByteArray("\x89PNG\r\n\x00\x01", 8),
                        {{"Content-Type", "image/png"}});
  });
  HttpClient client(optionsFor(server));

  // The value "a+b=c&d" contains the characters that have a meaning in form encoding. They must go
  // out as "a%2Bb%3Dc%26d", or the receiver would read a space for the plus and split the value at
  // the ampersand.
  const HttpResponse form = run(client.send(
      HttpRequest("POST", "/v1/token")
          .withBody(HttpFormFields{{{"grant_type", "refresh_token"}, {"refresh_token", "a+b=c&d"}}})
          .withResponseType(HttpResponseType::bytes)));
  // Where JSON is expected, an answer that is not JSON fails the request: a caller that wants
  // an object never sees a success of the wrong shape.
  const auto notJson =
      failureOf(client.send(HttpRequest("PUT", "/upload")
                                .withHeader("Content-Type", "multipart/related; boundary=xyz")
                                .withBody(QByteArray("--xyz\r\n\x00\xff", 9))));

  // A POST without a body still has to announce "Content-Length: 0", which the checks on seen()[2]
  // confirm.
  run(client.send(HttpRequest("POST", "/v1/three-way/operations/o1/cancel")
                      .withResponseType(HttpResponseType::bytes)));

  // Each request ran to its end before the next was sent, so the indexes follow the order above:
  // form, upload, cancel. The upload is counted too, because it failed on the answer and not on
  // the way out.
  ASSERT_EQ(server.seen().size(), 3u);
  EXPECT_EQ(server.seen()[2].method, "POST");
  EXPECT_EQ(server.seen()[2].header("Content-Length"), "0");
  EXPECT_TRUE(server.seen()[2].body.isEmpty());
  EXPECT_EQ(server.seen()[0].body, "grant_type=refresh_token&refresh_token=a%2Bb%3Dc%26d");
  EXPECT_EQ(server.seen()[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(server.seen()[1].body, QByteArray("--xyz\r\n\x00\xff", 9));
  EXPECT_EQ(server.seen()[1].header("Content-Type"), "multipart/related; boundary=xyz");
  EXPECT_EQ(form.body, QByteArray("\x89PNG\r\n\x00\x01", 8));
  // With the bytes response type the body is left unparsed and data stays null.
  EXPECT_TRUE(form.data.is_null());
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->kind(), HttpFailureKind::badResponse);
}

struct StatusCase {
  std::string name;
  int status;
  QByteArray body;
  QByteArray contentType;
  bool allowNotFound;
  // None means the request must succeed; otherwise the kind of failure it must end in.
  std::optional<HttpFailureKind> expected;
  // An empty body reads as null, and a plain text body becomes a JSON string, so "down" is
  // expected with its quotes.
  std::string expectedData;  // the answer's data as JSON text
};

// May stay in the unnamed namespace because StatusCase lives there as well, so the lookup by
// argument reaches it.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class HttpStatusTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

// Each case runs one GET whose status either passes validateStatus and yields a response, or is
// refused and yields an exception that still carries the status, the raw body and the parsed data.
// Callers can thus read an error document from the failure itself.
TEST_P(HttpStatusTest, AStatusTheRequestRefusesIsABadResponseWithItsBody) {
  const StatusCase& c = GetParam();
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    Fields headers{{"Content-Type", c.contentType}};
    // A 302 gets a real target, so that it ends as a failure because following is switched off
    // below and not because there was nowhere to go.
    if (c.status == 302) headers.append(std::make_pair(QByteArray("Location"), QByteArray("/elsewhere")));
    TestServer::respond(responder, c.status, c.body, headers);
  });
  HttpClient client(optionsFor(server));
  HttpRequest request("GET", "/thing");
  request.withFollowRedirects(false);
  // Setting validateStatus replaces the default check, so the success range has to be repeated
  // here; with 404 alone a 200 would be refused.
  if (c.allowNotFound) request.validateStatus = [](int s) { return isSuccessStatus(s) || s == 404; };

  if (!c.expected) {
    const HttpResponse response = run(client.send(request));
    EXPECT_EQ(response.statusCode, c.status);
    EXPECT_EQ(dumpJson(response.data), c.expectedData);
    return;
  }
  const auto failure = failureOf(client.send(request));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), *c.expected);
  EXPECT_EQ(failure->statusCode(), c.status);
  ASSERT_TRUE(failure->response());
  EXPECT_EQ(failure->response()->body, c.body);
  EXPECT_EQ(dumpJson(failure->response()->data), c.expectedData);
  // The text that callers log names the kind and the status, never the URL.
  EXPECT_EQ(std::string(failure->what()), "HTTP badResponse (status " + std::to_string(c.status) + ")");
}

// Each case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores. NoContent declares JSON but has an empty body: that must read as null,
// not as an answer that failed to parse. The two 404 cases differ in allowNotFound, which alone
// turns the failure into a success.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusTest,
    ::testing::Values(
        StatusCase{"NotFound", 404, R"({"error":"nope"})", "application/json", false,
                   HttpFailureKind::badResponse, R"({"error":"nope"})"},
        StatusCase{"Unavailable", 503, "down", "text/plain", false, HttpFailureKind::badResponse,
                   R"("down")"},
        StatusCase{"Unauthorized", 401, R"({"message":"expired"})", "application/json", false,
                   HttpFailureKind::badResponse, R"({"message":"expired"})"},
        StatusCase{"BadRequest", 400, "{}", "application/json", false, HttpFailureKind::badResponse,
                   "{}"},
        StatusCase{"RedirectNotFollowed", 302, "", "text/plain", false, HttpFailureKind::badResponse,
                   "null"},
        StatusCase{"NoContent", 204, "", "application/json", false, std::nullopt, "null"},
        StatusCase{"NotFoundAllowed", 404, R"({"missing":true})", "application/json", true,
                   std::nullopt, R"({"missing":true})"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// An interceptor that writes what it sees and does what its script says.
class ScriptedInterceptor : public HttpInterceptor {
 public:
  // What a hook does once it has logged itself: pass on, answer with a response, return a failure,
  // or throw one. The last two differ in how the client receives the failure, not in what it
  // holds.
  enum class Act { next, resolve, reject, raise };

  // The log is kept by reference and shared by the interceptors of one test, so entries from
  // different interceptors stand in the order the hooks really ran.
  ScriptedInterceptor(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  Act onRequestAct = Act::next;
  Act onResponseAct = Act::next;
  Act onErrorAct = Act::next;

  QCoro::Task<HttpDecision> onRequest(HttpRequest& request) override {
    log_.push_back(name_ + ">req");
    // Proves both order and that a hook changes what is sent.
    const QByteArray chain = request.headers.value("X-Chain").value_or("");
    // Each hook appends its name to what the earlier ones left, so the field grows from "A" to
    // "AB" to "ABC". A different order, or a hook working on a copy of the request, would show up
    // at the server.
    request.headers.set("X-Chain", chain + QByteArray::fromStdString(name_));
    // Leaves a mark on the request that idOf looks for in the later hooks. It proves that the
    // request reached through a response or a failure still carries what was stored on the way
    // out.
    request.extra[name_ + ".id"] = name_ + "-1";
    co_return decide(onRequestAct, request);
  }

  QCoro::Task<HttpDecision> onResponse(HttpResponse& response) override {
    log_.push_back(name_ + "<res" + idOf(response.request));
    co_return decide(onResponseAct, response.request);
  }

  QCoro::Task<HttpDecision> onError(HttpException& failure) override {
    log_.push_back(name_ + "!err" + idOf(failure.request()));
    co_return decide(onErrorAct, failure.request());
  }

 private:
  // Gives "#A-1" when this interceptor's request hook ran for the request, and nothing when it did
  // not, as for C after B ended the request stage. The cast needs the stored value to be exactly a
  // std::string; any other type would throw std::bad_any_cast.
  std::string idOf(const HttpRequest& request) const {
    auto found = request.extra.find(name_ + ".id");
    return found == request.extra.end() ? "" : "#" + std::any_cast<std::string>(found->second);
  }

  HttpDecision decide(Act act, const HttpRequest& request) {
    switch (act) {
      case Act::next:
        break;
      case Act::resolve:
      {
        HttpResponse answer;
        // Copying the request into the made-up answer carries its extra entries along. Without
        // them the response hooks that follow would log no id.
        answer.request = request;
        // The handler in the chain test sends 200 or 500 in the listed cases, so 299 can come from
        // a hook alone.
        answer.statusCode = 299;
        return HttpDecision::resolve(answer);
      }
      case Act::reject:
        return HttpDecision::reject(
            HttpException(HttpFailureKind::unknown, request, std::nullopt, QString::fromStdString(name_)));
      case Act::raise:
        // Thrown inside the hook's coroutine, so the client meets it when it awaits the hook. The
        // cases expect the same log as for a returned rejection.
        throw HttpException(HttpFailureKind::unknown, request, std::nullopt, QString::fromStdString(name_));
    }
    return HttpDecision::next();
  }

  std::string name_;
  std::vector<std::string>& log_;
};

struct ChainCase {
  std::string name;
  int serverStatus;
  // What B does at each stage.
  ScriptedInterceptor::Act request;
  ScriptedInterceptor::Act response;
  ScriptedInterceptor::Act error;
  std::vector<std::string> expectedLog;
  // Requests that reached the server; 0 when B ended the request stage before anything was sent.
  std::size_t expectedHits;
  // 0: the request failed; otherwise the status of the answer the caller got.
  int expectedStatus;
};

void PrintTo(const ChainCase& c, std::ostream* out) { *out << c.name; }

class InterceptorChainTest : public HttpClientTest, public ::testing::WithParamInterface<ChainCase> {};

// Three interceptors are added and the middle one alone departs from next, so the log shows both
// that A ran before the decision and whether C still ran after it.
TEST_P(InterceptorChainTest, HooksRunInTheOrderTheInterceptorsWereAdded) {
  const ChainCase& c = GetParam();
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    TestServer::respond(responder, c.serverStatus, "{}");
  });
  HttpClient client(optionsFor(server));
  std::vector<std::string> log;
  auto a = std::make_shared<ScriptedInterceptor>("A", log);
  auto b = std::make_shared<ScriptedInterceptor>("B", log);
  auto d = std::make_shared<ScriptedInterceptor>("C", log);
  b->onRequestAct = c.request;
  b->onResponseAct = c.response;
  b->onErrorAct = c.error;
  client.addInterceptor(a);
  client.addInterceptor(b);
  client.addInterceptor(d);

  // 0 stands for a failed request, matching expectedStatus, so one comparison covers both
  // outcomes.
  int status = 0;
  try {
    status = run(client.send(HttpRequest("GET", "/chain"))).statusCode;
  } catch (const HttpException&) {
    status = 0;
  }

  EXPECT_EQ(log, c.expectedLog);
  EXPECT_EQ(server.seen().size(), c.expectedHits);
  EXPECT_EQ(status, c.expectedStatus);
  // The header can be checked only where a request was sent; in those cases all three request
  // hooks have run.
  if (c.expectedHits == 1) {
    EXPECT_EQ(server.seen()[0].header("X-Chain"), "ABC");
  }
}

using Act = ScriptedInterceptor::Act;
// A decision in the request stage skips the remaining request hooks but then enters the next chain
// from its start. In RequestResolvedWithoutTheNetwork, B answers, C's request hook is skipped, and
// all three response hooks run, C without an id because it never marked the request: 0 hits,
// status 299. A response resolved by B ends the chain before C, whereas one rejected by B starts
// the error chain at A. In the error chain B's resolve or reject is final, so C is absent from
// both logs.
INSTANTIATE_TEST_SUITE_P(
    Decisions, InterceptorChainTest,
    ::testing::Values(
        ChainCase{"AllPassAnAnswer", 200, Act::next, Act::next, Act::next,
                  {"A>req", "B>req", "C>req", "A<res#A-1", "B<res#B-1", "C<res#C-1"}, 1, 200},
        ChainCase{"AllPassAFailure", 500, Act::next, Act::next, Act::next,
                  {"A>req", "B>req", "C>req", "A!err#A-1", "B!err#B-1", "C!err#C-1"}, 1, 0},
        ChainCase{"RequestResolvedWithoutTheNetwork", 200, Act::resolve, Act::next, Act::next,
                  {"A>req", "B>req", "A<res#A-1", "B<res#B-1", "C<res"}, 0, 299},
        ChainCase{"RequestRejected", 200, Act::reject, Act::next, Act::next,
                  {"A>req", "B>req", "A!err#A-1", "B!err#B-1", "C!err"}, 0, 0},
        ChainCase{"RequestHookRaises", 200, Act::raise, Act::next, Act::next,
                  {"A>req", "B>req", "A!err#A-1", "B!err#B-1", "C!err"}, 0, 0},
        ChainCase{"ResponseResolvedEndsTheChain", 200, Act::next, Act::resolve, Act::next,
                  {"A>req", "B>req", "C>req", "A<res#A-1", "B<res#B-1"}, 1, 299},
        ChainCase{"ResponseRejectedGoesThroughTheErrorChain", 200, Act::next, Act::reject, Act::next,
                  {"A>req", "B>req", "C>req", "A<res#A-1", "B<res#B-1", "A!err#A-1", "B!err#B-1",
                   "C!err#C-1"},
                  1, 0},
        ChainCase{"ErrorResolvedRecovers", 500, Act::next, Act::next, Act::resolve,
                  {"A>req", "B>req", "C>req", "A!err#A-1", "B!err#B-1"}, 1, 299},
        ChainCase{"ErrorRejectedEndsTheChain", 500, Act::next, Act::next, Act::reject,
                  {"A>req", "B>req", "C>req", "A!err#A-1", "B!err#B-1"}, 1, 0}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

TEST_F(HttpClientTest, CancellingATokenAbortsEveryRequestMadeWithItAndOnlyThose) {
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    server.hold(responder);
  });
  FakeClock clock;  // never advanced: no time-out can be what ends these requests
  HttpClient client(optionsFor(server), clock);
  HttpCancelToken scope;
  HttpCancelToken other;

  // The tasks start running when send is called, without being awaited, so all three are in flight
  // at once.
  auto first = client.send(HttpRequest("GET", "/a").withCancelToken(scope));
  auto second = client.send(HttpRequest("GET", "/b").withCancelToken(scope));
  auto third = client.send(HttpRequest("GET", "/c").withCancelToken(other));
  // Waits until the server holds all three, so that the cancel below hits requests already under
  // way and not ones still waiting to be sent.
  ASSERT_TRUE(testing::spinUntil([&] { return server.heldCount() == 3; }));

  scope.cancel();
  // Pointers are used because a task can be moved but not copied, and a braced list of the tasks
  // themselves would need copies.
  for (auto* task : {&first, &second}) {
    const auto failure = failureOf(std::move(*task));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::cancel);
    EXPECT_FALSE(failure->isTimeout());
    EXPECT_FALSE(failure->response());
  }
  // The request under the other token must still be pending after both cancelled ones have ended.
  EXPECT_FALSE(third.isReady());

  // A request started with a cancelled token never reaches the server.
  const auto late = failureOf(client.send(HttpRequest("GET", "/d").withCancelToken(scope)));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind(), HttpFailureKind::cancel);
  EXPECT_EQ(server.seen().size(), 3u);

  // Closing the client cancels what is left, and everything after.
  client.close();
  const auto closed = failureOf(std::move(third));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind(), HttpFailureKind::cancel);
  const auto afterClose = failureOf(client.send(HttpRequest("GET", "/e")));
  ASSERT_TRUE(afterClose);
  EXPECT_EQ(afterClose->kind(), HttpFailureKind::cancel);
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsWhatIsInFlight) {
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    server.hold(responder);
  });
  // Held by pointer so that the test can destroy the client while the task it returned lives on.
  // The task must then end with a cancel instead of waiting for an answer.
  auto client = std::make_unique<HttpClient>(optionsFor(server));
  auto pending = client->send(HttpRequest("GET", "/a"));
  ASSERT_TRUE(testing::spinUntil([&] { return server.heldCount() == 1; }));
  client.reset();
  const auto failure = failureOf(std::move(pending));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::cancel);
}

// Real sockets, fake time: the server never answers (or stops halfway), and the test moves the
// clock in steps of the receive limit while the sockets do their part. The other limits are an
// hour, so nothing but the receive time-out can end these requests.
TEST_F(HttpClientTest, AnAnswerThatNeverComesIsAReceiveTimeOutNotACancel) {
  server.onRequest([&](const QHttpServerRequest& request, QHttpServerResponder& responder) {
    // Matched by ending because the recorded path starts with the "/v2" of the base URL.
    if (request.url().path().endsWith(QLatin1String("/fast"))) {
      TestServer::respond(responder, 200, "{}");
    } else if (request.url().path().endsWith(QLatin1String("/partial"))) {
      responder.writeStatusLine(QHttpServerResponder::StatusCode::Ok);
      // Announces 100 bytes but sends 10, so the client must go on waiting for the rest and cannot
      // take the body as complete.
      responder.writeHeader("Content-Length", "100");
      responder.writeBody("0123456789");
      server.hold(responder);
    } else {
      server.hold(responder);
    }
  });
  FakeClock clock;
  HttpClientOptions options = optionsFor(server);
  options.connectTimeout = 1h;
  options.sendTimeout = 1h;
  options.receiveTimeout = 2s;

  for (const bool warm : {false, true}) {
    // A new client in each pass, so the cold pass has no connection left over to reuse and the
    // warm pass has just the one opened by "/fast".
    HttpClient client(options, clock);
    // A kept-alive connection carries the second request: its receive deadline must still start
    // when the request goes out, with no new connection to report.
    if (warm) run(client.send(HttpRequest("GET", "/fast")));
    auto pending = client.send(HttpRequest("GET", "/slow"));
    // The test cannot see when the request has gone out and its receive deadline starts, so a
    // single advance might come too early and expire nothing. Each turn therefore moves the clock
    // by a whole limit. The one-hour connect limit leaves room for 1800 such turns.
    ASSERT_TRUE(testing::spinUntil([&] {
      clock.advance(2s);
      return pending.isReady();
    })) << (warm ? "warm" : "cold");
    const auto failure = failureOf(std::move(pending));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::receiveTimeout) << (warm ? "warm" : "cold");
    EXPECT_TRUE(failure->isTimeout());
  }

  // The answer stops halfway: the head and the first bytes arrive, then nothing.
  HttpClient client(options, clock);
  // With a streamed response the task completes once the head is in, so run returns although the
  // body will never be whole.
  HttpResponse response = run(
      client.send(HttpRequest("GET", "/partial").withResponseType(HttpResponseType::stream)));
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.statusCode, 200);
  QByteArray received;
  // Ten bytes may come in one chunk or several, so they are collected until all are there; one
  // more read at that point would block.
  while (received.size() < 10) {
    auto chunk = testing::waitFor(response.stream->next());
    ASSERT_TRUE(chunk);
    received += *chunk;
  }
  EXPECT_EQ(received, "0123456789");
  // The read is started before the clock moves, so that it is already waiting when the limit
  // passes. The clock has stood still since this request was sent: 1999 ms is one short of the 2 s
  // limit, and 1 ms more reaches it.
  auto more = response.stream->next();
  clock.advance(1999ms);
  EXPECT_FALSE(more.isReady());
  clock.advance(1ms);
  std::optional<HttpException> failure;
  try {
    testing::waitFor(std::move(more));
  } catch (const HttpException& error) {
    failure = error;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::receiveTimeout);
  // The head had arrived before the stall, so the failure still knows the status.
  EXPECT_EQ(failure->statusCode(), 200);
}

TEST_F(HttpClientTest, AConnectionThatNeverComesUpIsAConnectTimeOut) {
  testing::UnansweredListener listener;
  ASSERT_TRUE(listener.isReady());
  FakeClock clock;
  HttpClientOptions options;
  options.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(listener.port());
  // The receive limit is set far beyond the connect limit, so it cannot be what ends the request.
  options.connectTimeout = 5s;
  options.receiveTimeout = 1h;
  HttpClient client(options, clock);

  auto pending = client.send(HttpRequest("GET", "/x"));
  // A single advance is enough here, unlike in the receive test: the connect deadline has to be
  // running by the time send returns. 4999 ms must leave the request pending, and 1 ms more must
  // end it.
  clock.advance(4999ms);
  EXPECT_FALSE(pending.isReady());
  clock.advance(1ms);
  const auto failure = failureOf(std::move(pending));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::connectionTimeout);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAConnectionError) {
  quint16 port = 0;
  {
    // Listening on port 0 makes the system choose a free port. The listener closes at the end of
    // this block, so the connection made afterwards finds nobody there and is refused.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  HttpClientOptions options;
  options.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
  HttpClient client(options);
  const auto failure = failureOf(client.send(HttpRequest("GET", "/x")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::connectionError);
  EXPECT_EQ(failure->detail(), "ConnectionRefusedError");
}

// The default overall time-out: the three time-outs and the body and the largest answer at the
// slowest pace; none without a receive time-out; a request or the client may set their own.
TEST(HttpExchangeDeadline, FollowsTheLimitsUnlessSet) {
  using namespace std::chrono_literals;
  // The three limits add up to 15 + 15 + 25 = 55 s. 8 MiB at 16 KiB per second takes 8388608 /
  // 16384 = 512 s more.
  EXPECT_EQ(exchangeDeadline(15s, 15s, 25s, 8 << 20), Micros(55s + 512s));
  // An absent limit and a zero one add nothing. What remains is 1 s to receive plus 16 KiB + 32
  // KiB at 16 KiB per second, 3 s, so 4 s in all.
  EXPECT_EQ(exchangeDeadline(std::nullopt, Micros(0), 1s, 16 * 1024, 32 * 1024), Micros(4s));
  EXPECT_EQ(exchangeDeadline(15s, 15s, std::nullopt, 8 << 20), std::nullopt);
  // A negative receive time-out counts as none, and so there is no overall deadline either.
  EXPECT_EQ(exchangeDeadline(15s, 15s, Micros(-1), 8 << 20), std::nullopt);
  // A JSON exchange: its receive time-out and a small margin, never more than 30 s in all.
  EXPECT_EQ(jsonDeadline(10s), Micros(15s));
  // The margin is 5 s: 25 + 5 gives exactly the cap of 30, and 60 + 5 is cut down to it. A
  // negative receive time-out counts as zero here and leaves the margin alone, unlike in
  // exchangeDeadline, where it removes the deadline.
  EXPECT_EQ(jsonDeadline(25s), Micros(30s));
  EXPECT_EQ(jsonDeadline(60s), Micros(30s));
  EXPECT_EQ(jsonDeadline(Micros(-1)), Micros(5s));

  HttpClientOptions options;
  options.overallTimeout = 30s;
  HttpClient client(options);
  // compose merges the client's options into a request without sending it, so these checks need no
  // server. A value set on the request wins over the client's.
  EXPECT_EQ(client.compose(HttpRequest("GET", "/x")).overallTimeout, Micros(30s));
  EXPECT_EQ(client.compose(HttpRequest("GET", "/x").withOverallTimeout(5s)).overallTimeout,
            Micros(5s));
  EXPECT_FALSE(client.compose(HttpRequest("GET", "/x")).lowSpeedLimit);

  options.lowSpeedLimit = HttpLowSpeedLimit{1024, 10s};
  HttpClient paced(options);
  const auto pace = paced.compose(HttpRequest("GET", "/x")).lowSpeedLimit;
  ASSERT_TRUE(pace);
  EXPECT_EQ(pace->bytesPerSecond, 1024);
  EXPECT_EQ(pace->window, Micros(10s));
  EXPECT_EQ(paced.compose(HttpRequest("GET", "/x").withLowSpeedLimit({1, 1s})).lowSpeedLimit->window,
            Micros(1s));
}

TEST_F(HttpClientTest, OutsideInputNeverSplitsAHeaderOrLeavesHttp) {
  HttpClient client(optionsFor(server));
  // Each row tries to get out of its place: a line break in a value would start a second header
  // field, a space is not allowed in a field name, and the third method carries a whole request
  // line. The last two get their base URLs below.
  std::vector<HttpRequest> refused{
      HttpRequest("GET", "/x").withHeader("X-Auth-Token", "t\r\nX-Evil: 1"),
      HttpRequest("GET", "/x").withHeader("Bad Name", "1"),
      HttpRequest("GET /y HTTP/1.1\r\n", "/x"),
      HttpRequest("GET", "/x"),
      HttpRequest("GET", "/passwd"),
  };
  refused[3].baseUrl = "file:///etc";
  refused[4].baseUrl = "qrc:";
  for (const HttpRequest& request : refused) {
    const auto failure = failureOf(client.send(request));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), HttpFailureKind::unknown);
  }
  // The refusal has to come before sending: a failure reported after the bytes had left would be
  // too late.
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(HttpClientTest, AStreamedBodyArrivesWholeAndStopsWhenTheReaderCancels) {
  QByteArray big;
  // 307200 bytes, more than one small read is likely to bring, in a pattern that repeats every 26
  // bytes, so chunks that were swapped or lost would show in the comparison.
  for (int i = 0; i < 300 * 1024; ++i) big.append(static_cast<char>('a' + i % 26));
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    TestServer::respond(responder, 200, big, {{"Content-Type", "application/octet-stream"}});
  });
  HttpClient client(optionsFor(server));

  const auto streamed = HttpRequest("GET", "/photo").withResponseType(HttpResponseType::stream);
  HttpResponse whole = run(client.send(streamed));
  QByteArray received;
  while (auto chunk = testing::waitFor(whole.stream->next())) received += *chunk;
  EXPECT_EQ(received, big);

  HttpResponse partial = run(client.send(streamed));
  auto first = testing::waitFor(partial.stream->next());
  ASSERT_TRUE(first);
  // After cancel the next read must report the end of the stream, as after a complete body, and
  // not throw.
  partial.stream->cancel();
  EXPECT_FALSE(testing::waitFor(partial.stream->next()));
}

TEST_F(HttpClientTest, VerifiesTheServerCertificateAndTrustsOnlyTheCasItIsGiven) {
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.isValid());
  TestServer tlsServer(std::make_pair(certificate.certificate, certificate.key));

  HttpClientOptions trusting = optionsFor(tlsServer);
  // The server's own certificate is given as the extra CA, which is what lets the handshake
  // succeed for this client alone.
  trusting.extraCaCertificates = {certificate.certificate};
  HttpClient trusted(trusting);
  EXPECT_EQ(run(trusted.send(HttpRequest("GET", "/secure"))).data, Json::parse(R"({"ok":true})"));

  HttpClient untrusted(optionsFor(tlsServer));
  const auto failure = failureOf(untrusted.send(HttpRequest("GET", "/secure")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::badCertificate);
  // Just the first client's request was recorded: the second failed in the handshake, before its
  // request was sent.
  EXPECT_EQ(tlsServer.seen().size(), 1u);
}

// A CA source is asked before each new connection: a CA that arrives later (a file put right)
// is trusted from the next connection on, by the same client.
TEST_F(HttpClientTest, AsksTheCaSourceAgainBeforeEachNewConnection) {
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  testing::ThrowawayCertificate certificate;
  ASSERT_TRUE(certificate.isValid());
  TestServer tlsServer(std::make_pair(certificate.certificate, certificate.key));
  // Shared between the test and the source lambda, so that the assignment after the first failure
  // changes what the client is given next, without touching its options.
  auto anchors = std::make_shared<QList<QSslCertificate>>();
  int asked = 0;
  HttpClientOptions options = optionsFor(tlsServer);
  options.extraCaCertificatesSource = [anchors, &asked] {
    ++asked;
    return *anchors;
  };
  HttpClient client(options);
  const auto failure = failureOf(client.send(HttpRequest("GET", "/secure")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::badCertificate);
  *anchors = {certificate.certificate};
  // The failed handshake left no connection to reuse, so this request opens a new one and the
  // source is asked a second time, which the count below confirms.
  EXPECT_EQ(run(client.send(HttpRequest("GET", "/secure"))).data, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace quillmarsh
