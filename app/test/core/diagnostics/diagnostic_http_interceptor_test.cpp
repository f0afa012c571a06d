/*
 * Runs real requests against a local test server and checks what the interceptor writes to the
 * log: a debug line at the start, then one line for the outcome, an error for time-outs and
 * refused statuses. Client, log and interceptor share one fake clock, so elapsed times are decided
 * by the tests. Debug lines appear only after captureDebug(), which is why the number of entries
 * expected differs between tests. The last test needs no server and checks only how a request's
 * address is reduced to an operation name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QCoro/QCoroTask>

#include "core/diagnostics/diagnostic_http_interceptor.h"
#include "qstring_printer.h"
#include "quillmarsh/http/http_client.h"
#include "test_server.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

using testing::failureOf;
// Keeps log order and leaves out entries from other sources, so tests can index and count the
// lines of their own requests.
QList<AppLogEntry> networkEntries(AppLog& log) {
  QList<AppLogEntry> found;
  for (const auto& entry : log.entries()) {
    if (entry.source() == LogSource::network) found << entry;
  }
  return found;
}

class DiagnosticHttpInterceptorTest : public ::testing::Test {
 protected:
  // Never advanced unless a test says so: no time-out ends a request by accident, and every
  // elapsed time is exact.
  FakeClock clock;
  AppLog log{AppLogOptions{&clock}};
  TestServer server;
  // One interceptor serves every client a test makes, and its request numbers start afresh with
  // each test: the first request is "kazoo-1".
  std::shared_ptr<DiagnosticHttpInterceptor> interceptor =
      std::make_shared<DiagnosticHttpInterceptor>("kazoo", log, clock);

  // The "/v2" of the base address is part of the path that gets logged, so expected operations
  // begin with it.
  HttpClientOptions options() const {
    HttpClientOptions options;
    options.baseUrl = server.baseUrl() + "/v2";
    options.connectTimeout = 1h;
    options.sendTimeout = 1h;
    options.receiveTimeout = 1h;
    return options;
  }
  // The client gets the same clock as the interceptor, so advancing it moves both the time-outs
  // and the logged elapsed time.
  std::unique_ptr<HttpClient> makeClient(HttpClientOptions clientOptions) {
    auto client = std::make_unique<HttpClient>(std::move(clientOptions), clock);
    client->addInterceptor(interceptor);
    return client;
  }
  // Must finish before a request is sent, or its "started" line is dropped.
  void captureDebug() {
    QCoro::waitFor(log.setCapture({.enabled = true, .level = LogSeverity::debug}));
  }
};

TEST_F(DiagnosticHttpInterceptorTest, RequestsAreLoggedByIdAndOperationWithoutUrlHeadersOrBody) {
  captureDebug();
  server.onRequest([](const QHttpServerRequest&, QHttpServerResponder& responder) {
    TestServer::respond(responder, 200,
                        R"({"data":{"id":"usr-77e1c0de","account_id":"acc-4f2a9c11","pin":"8812"}})");
  });
  auto client = makeClient(options());
  const QByteArray token = "tok-SECRET-5c1e2a";
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    HttpRequest request(method, "/accounts/acc-4f2a9c11/users/usr-77e1c0de");
    request.withHeader("X-Auth-Token", token).withQuery({{"filter_owner", "own-93b1"}});
    if (QByteArray(method) == "PUT") {
      request.withBody(Json{{"data", {{"password", "hunter2-body"}, {"username", "jdoe-body"}}}});
    }
    // The clock moves between requests, not during them, so each answer still reports elapsed=0ms.
    clock.advance(7ms);
    auto sending = client->send(std::move(request));
    const HttpResponse response = testing::waitFor(std::move(sending));
    EXPECT_EQ(response.data["data"]["pin"], "8812");  // passed on unchanged
  }

  const auto entries = networkEntries(log);
  ASSERT_EQ(entries.size(), 6);
  const char* messages[] = {"GET started",    "GET HTTP 200; elapsed=0ms",
                            "PUT started",    "PUT HTTP 200; elapsed=0ms",
                            "DELETE started", "DELETE HTTP 200; elapsed=0ms"};
  for (int i = 0; i < 6; ++i) {
    const AppLogEntry& entry = entries[i];
    EXPECT_EQ(entry.level(), LogSeverity::debug);
    EXPECT_EQ(entry.message(), messages[i]);
    EXPECT_EQ(entry.operation(), "kazoo /v2/accounts/:id/users/:id");
    // Each request writes two lines, so entries 0 and 1 belong to kazoo-1, 2 and 3 to kazoo-2, 4
    // and 5 to kazoo-3. The entry carries the redactor's form of that id; the raw "kazoo-" is
    // among the texts forbidden below.
    EXPECT_EQ(entry.correlation(), log.redactor().correlation(QStringLiteral("kazoo-%1").arg(i / 2 + 1)));
  }
  // Looks through the whole log, not just the network entries, for pieces of the path, query,
  // header, both bodies and the server address.
  for (const auto& entry : log.entries()) {
    for (const char* secret : {"acc-4f2a9c11", "usr-77e1c0de", "tok-SECRET", "own-93b1", "hunter2",
                               "jdoe", "8812", "kazoo-", "127.0.0.1", "X-Auth-Token"}) {
      EXPECT_EQ(entry.encoded().find(secret), std::string::npos) << secret << " in " << entry.encoded();
    }
  }
}

TEST_F(DiagnosticHttpInterceptorTest, TheElapsedTimeIsTheClientClocksFromRequestToAnswer) {
  captureDebug();
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    server.hold(responder);
  });
  auto client = makeClient(options());
  auto pending = client->send(HttpRequest("GET", "/accounts/a1"));
  // The request must have reached the server before the clock moves, so that all 1234 ms fall
  // between its start and its end.
  ASSERT_TRUE(testing::spinUntil([&] { return server.heldCount() == 1; }));
  clock.advance(1234ms);
  // Closing the client ends the held request as a cancel. No answer came, so the line says "HTTP
  // unavailable" in place of a status.
  client->close();
  ASSERT_TRUE(failureOf(std::move(pending)));
  EXPECT_EQ(networkEntries(log).back().message(), "GET cancel HTTP unavailable ; elapsed=1234ms");
}

TEST_F(DiagnosticHttpInterceptorTest, AReceiveTimeOutIsAnErrorAndACancelOnlyADebugLine) {
  server.onRequest([&](const QHttpServerRequest&, QHttpServerResponder& responder) {
    server.hold(responder);
  });
  HttpClientOptions withLimit = options();
  // Only this limit is shortened; connecting and sending keep their hour, so the steps below reach
  // the receive limit first.
  withLimit.receiveTimeout = 2s;
  auto client = makeClient(withLimit);

  // Capture off: the request lines are dropped, the time-out is written.
  auto timingOut = client->send(HttpRequest("GET", "/accounts/a1/vmboxes/b2/messages/m3"));
  // Each turn moves the clock by 500 ms, and some turns may pass before the limit starts to count.
  // The total is therefore not fixed, and the message is matched with a pattern instead of an
  // exact number.
  ASSERT_TRUE(testing::spinUntil([&] {
    clock.advance(500ms);
    return timingOut.isReady();
  }));
  const auto timeout = failureOf(std::move(timingOut));
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->kind(), HttpFailureKind::receiveTimeout);  // passed on unchanged
  auto entries = networkEntries(log);
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_TRUE(QRegularExpression("^GET receiveTimeout HTTP unavailable ; elapsed=(\\d+)ms$")
                  .match(entries[0].message())
                  .hasMatch())
      << entries[0].message().toStdString();
  EXPECT_EQ(entries[0].operation(), "kazoo /v2/accounts/:id/vmboxes/:id/messages/:id");
  EXPECT_EQ(entries[0].correlation(), log.redactor().correlation("kazoo-1"));

  // A cancel is a debug line: nothing with capture off, one line with capture on.
  HttpCancelToken scope;
  auto cancelled = client->send(HttpRequest("GET", "/accounts/a1").withCancelToken(scope));
  // The timed-out request still counts as held, so the second one brings the count to two. From
  // here the clock stands still and only the cancel can end the request.
  ASSERT_TRUE(testing::spinUntil([&] { return server.heldCount() >= 2; }));
  scope.cancel();
  ASSERT_EQ(failureOf(std::move(cancelled))->kind(), HttpFailureKind::cancel);
  EXPECT_EQ(networkEntries(log).size(), 1);

  captureDebug();
  HttpCancelToken second;
  auto again = client->send(HttpRequest("POST", "/accounts/a1").withCancelToken(second));
  ASSERT_TRUE(testing::spinUntil([&] { return server.heldCount() >= 3; }));
  second.cancel();
  ASSERT_TRUE(failureOf(std::move(again)));
  entries = networkEntries(log);
  // The time-out from before, then the start and the cancel of the POST.
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[1].message(), "POST started");
  EXPECT_EQ(entries[2].level(), LogSeverity::debug);
  EXPECT_EQ(entries[2].message(), "POST cancel HTTP unavailable ; elapsed=0ms");
  // The cancelled GET took number 2 although it wrote nothing, so the POST is number 3.
  EXPECT_EQ(entries[2].correlation(), log.redactor().correlation("kazoo-3"));
}

TEST_F(DiagnosticHttpInterceptorTest, ARefusedStatusIsAnErrorWithItsStatusAndNotItsBody) {
  server.onRequest([](const QHttpServerRequest&, QHttpServerResponder& responder) {
    TestServer::respond(responder, 404, R"({"error":"user usr-77e1c0de not found"})");
  });
  auto client = makeClient(options());
  const auto failure = failureOf(client->send(HttpRequest("GET", "/accounts/a1/users/usr-77e1c0de")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::badResponse);
  const auto entries = networkEntries(log);
  // Capture is off, so the "started" line is missing and the error stands alone.
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_EQ(entries[0].message(), "GET badResponse HTTP 404 ; elapsed=0ms");
  // The user id is in both the request path and the response body; neither may bring it into the
  // entry.
  EXPECT_EQ(entries[0].encoded().find("usr-77e1c0de"), std::string::npos);
}

TEST(DiagnosticHttpInterceptorOperation, KeepsKnownSegmentsAndHidesTheRest) {
  AppLog log;
  // The operation is the tag, a space and the path of base and path joined, without scheme, host
  // or port. In the long case "v2", ten numbers and "accounts" make 12 segments, so "users", the
  // 13th, is cut off.
  struct Case {
    const char* tag;
    const char* base;
    const char* path;
    const char* operation;
  } cases[] = {
      {"kazoo", "https://api.example:8443/v2", "/accounts/a1/users/u2",
       "kazoo /v2/accounts/:id/users/:id"},
      {"kazoo", "https://api.example:8443/v2", "/accounts/a1/vmboxes/b2/messages/m3/raw",
       "kazoo /v2/accounts/:id/vmboxes/:id/messages/:id/raw"},
      {"kazoo", "https://api.example:8443/v2", "/user_auth", "kazoo /v2/user_auth"},
      {"conference", "https://api.example", "/v1/three-way/c9/participants",
       "conference /v1/three-way/:id/participants"},
      // A path that would take the request to another host is refused before it is sent, and
      // names nothing of where it pointed.
      {"conference", "https://api.example", "https://other.example/v1/three-way/c9/participants",
       "conference /"},
      {"firebase", "https://fs.example/v1", "/projects/p/databases/(default)/documents/companies/x",
       "firebase /v1/projects/:id/databases/:id/documents/companies/:id"},
      // A known word hidden by percent-encoding is still the word; an encoded slash is one segment.
      {"kazoo", "https://h/v2", "/accounts/%75sers/a%2Fb", "kazoo /v2/accounts/users/:id"},
      // Only the first 12 segments.
      {"kazoo", "https://h", "/v2/1/2/3/4/5/6/7/8/9/10/accounts/users",
       "kazoo /v2/:id/:id/:id/:id/:id/:id/:id/:id/:id/:id/accounts"},
      {"kazoo", "https://h", "", "kazoo /"},
      {"kazoo", "https://h", "/", "kazoo /"},
  };
  for (const auto& c : cases) {
    const DiagnosticHttpInterceptor interceptor(c.tag, log);
    HttpRequest request("GET", c.path);
    // No client is involved here, so the base address is set on the request directly.
    request.baseUrl = c.base;
    EXPECT_EQ(interceptor.operationName(request), c.operation) << c.path;
  }
}

}  // namespace
}  // namespace quillmarsh
