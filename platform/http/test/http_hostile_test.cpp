// The client against servers that misbehave on purpose (raw sockets, plain and TLS): every case
// must end within its short time-outs with the right failure kind, keep the process's memory
// bounded, and never let a credential or a body reach another origin.

#include <gtest/gtest.h>

#include <thread>

#include <QElapsedTimer>
#include <QSslSocket>

#include "hostile_server.h"
#include "quillmarsh/http/http_client.h"
#include "test_server.h"

namespace quillmarsh {

void PrintTo(HttpFailureKind kind, std::ostream* out);

namespace {

using namespace std::chrono_literals;
using testing::gzipOf;
using testing::HostilePeer;
using testing::HostileServer;

constexpr auto kReceive = 400ms;
constexpr auto kSend = 400ms;
// A guard against a hang, not a speed check: far above any time-out here, far below a hang.
// Under AddressSanitizer, on a loaded machine, reading the 8 MiB of an endless TLS body to its
// limit alone takes several seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kEndsWithinMs = 30000;
#else
constexpr qint64 kEndsWithinMs = 4000;
#endif
// The answers here are limited to 8 MiB; without a limit they grow by hundreds of MiB a second.
// AddressSanitizer keeps up to 256 MiB of freed buffers in quarantine, and they count too: its
// bound allows for a full quarantine and still catches a body that grows without end.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kMemoryBound = 384 << 20;
#else
constexpr qint64 kMemoryBound = 48 << 20;
#endif

QByteArray head(const QByteArray& statusLine, const QByteArray& fields = {}) {
  return "HTTP/1.1 " + statusLine + "\r\n" + fields + "\r\n";
}

QByteArray answer(const QByteArray& statusLine, const QByteArray& body,
                  const QByteArray& fields = "Content-Type: application/json\r\n") {
  return head(statusLine, fields + "Content-Length: " + QByteArray::number(body.size()) + "\r\n") +
         body;
}

const QByteArray& gzipBombBody();

// One script step for the table cases: read the request, then misbehave.
using Misbehaviour = std::function<void(HostilePeer&)>;

// Sends `bytes`, then keeps the connection open and silent.
Misbehaviour sendsThenHolds(QByteArray bytes) {
  return [bytes = std::move(bytes)](HostilePeer& peer) {
    peer.write(bytes);
    peer.holdUntilStopped();
  };
}

struct Outcome {
  std::optional<HttpFailureKind> kind;  // none: success
  std::optional<int> status{};
};

struct HostileCase {
  std::string name;
  Misbehaviour script;
  Outcome expected;
  HttpResponseType type = HttpResponseType::json;
  bool tls = false;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::testApplication();  // Qt's TLS backend loads only once the application exists
    certificate_ = new testing::ThrowawayCertificate();
    gzipBombBody();  // made once, before any server waits for it
  }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  QCoreApplication& application = testing::testApplication();

  static HostileServer::Options on(QString address, bool tls) {
    HostileServer::Options options;
    options.address = std::move(address);
    if (tls) options.tls = std::make_pair(certificate_->certificate, certificate_->key);
    return options;
  }

  static HttpClientOptions optionsFor(const QString& baseUrl) {
    HttpClientOptions options;
    options.baseUrl = baseUrl;
    options.connectTimeout = 2s;
    options.sendTimeout = kSend;
    options.receiveTimeout = kReceive;
    options.extraCaCertificates = {certificate_->certificate};
    return options;
  }

  // Runs the request and checks how it ended, how soon, and what it cost in memory.
  static std::optional<HttpResponse> expectOutcome(HttpClient& client, HttpRequest request,
                                                   const Outcome& expected) {
    testing::resetPeakResident();
    const qint64 before = testing::peakResidentBytes();
    QElapsedTimer clock;
    clock.start();
    std::optional<HttpResponse> response;
    std::optional<HttpException> failure;
    try {
      response = testing::waitFor(client.send(std::move(request)));
      // A stream is read to its end: its failure is the exchange's.
      if (response->stream) {
        while (testing::waitFor(response->stream->next())) {
        }
      }
    } catch (const HttpException& error) {
      failure = error;
    }
    EXPECT_LT(clock.elapsed(), kEndsWithinMs);
    EXPECT_LT(testing::peakResidentBytes() - before, kMemoryBound);
    if (expected.kind) {
      EXPECT_TRUE(failure) << "the request succeeded with status "
                           << (response ? response->statusCode : 0);
      if (failure) {
        EXPECT_EQ(failure->kind(), *expected.kind) << failure->what();
        if (expected.status) {
          EXPECT_EQ(failure->statusCode(), expected.status);
        }
      }
    } else {
      EXPECT_FALSE(failure) << (failure ? failure->what() : "");
      if (response && expected.status) {
        EXPECT_EQ(response->statusCode, *expected.status);
      }
    }
    return response;
  }

  static testing::ThrowawayCertificate* certificate_;
};

testing::ThrowawayCertificate* HostileTest::certificate_ = nullptr;

class HostileTableTest : public HostileTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTableTest, EndsInTimeWithTheRightKindAndBoundedMemory) {
  const HostileCase& c = GetParam();
  if (c.tls && !QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  HostileServer server(
      [&](HostilePeer& peer) {
        if (peer.readRequest()) c.script(peer);
      },
      on(QStringLiteral("127.0.0.1"), c.tls));
  ASSERT_TRUE(server.isListening());
  HttpClient client(optionsFor(server.baseUrl()));
  expectOutcome(client, HttpRequest("GET", "/x").withResponseType(c.type), c.expected);
}

const QByteArray kChunk(64 * 1024, 'x');

const Misbehaviour endlessBody = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Content-Length: 100000000000\r\n"));
  peer.flood(kChunk);
};
const Misbehaviour endlessChunks = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Transfer-Encoding: chunked\r\n"));
  peer.flood("10000\r\n" + kChunk + "\r\n");
};
const Misbehaviour endlessUntilClose = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Connection: close\r\n"));
  peer.flood(kChunk);
};
// 256 MiB of zeros in about 256 KiB.
const QByteArray& gzipBombBody() {
  static const QByteArray bomb = gzipOf(QByteArray(1 << 20, '\0'), 256);
  return bomb;
}
const Misbehaviour gzipBomb = [](HostilePeer& peer) {
  sendsThenHolds(answer("200 OK", gzipBombBody(), "Content-Encoding: gzip\r\n"))(peer);
};

using Kind = HttpFailureKind;

INSTANTIATE_TEST_SUITE_P(
    Memory, HostileTableTest,
    ::testing::Values(
        HostileCase{"EndlessBodyJson", endlessBody, {Kind::responseTooLarge}},
        HostileCase{
            "EndlessBodyBytes", endlessBody, {Kind::responseTooLarge}, HttpResponseType::bytes},
        HostileCase{"EndlessChunks", endlessChunks, {Kind::responseTooLarge}},
        HostileCase{"EndlessUntilClose",
                    endlessUntilClose,
                    {Kind::responseTooLarge},
                    HttpResponseType::bytes},
        HostileCase{"EndlessBodyOverTls",
                    endlessBody,
                    {Kind::responseTooLarge},
                    HttpResponseType::bytes,
                    true},
        HostileCase{"GzipBomb", gzipBomb, {Kind::responseTooLarge}},
        HostileCase{"GzipBombBytes", gzipBomb, {Kind::responseTooLarge}, HttpResponseType::bytes}),
    [](const auto& info) { return info.param.name; });

const Misbehaviour oneByteThenSilence =
    sendsThenHolds(head("200 OK", "Content-Length: 100\r\n") + "{");
const Misbehaviour headThenSilence = sendsThenHolds(head("200 OK", "Content-Length: 100\r\n"));
const Misbehaviour oversizedHead =
    sendsThenHolds("HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(256 * 1024, 'a') + "\r\n\r\n{");
const Misbehaviour endlessHeaderLines = [](HostilePeer& peer) {
  peer.write("HTTP/1.1 200 OK\r\n");
  peer.flood("X-Flood: 1\r\n");
};
const Misbehaviour endlessInterimAnswers = [](HostilePeer& peer) {
  peer.flood(head("100 Continue"));
};
const Misbehaviour halfAStatusLine = sendsThenHolds("HTTP/1.1 20");

INSTANTIATE_TEST_SUITE_P(
    ReceiveTimeOut, HostileTableTest,
    ::testing::Values(HostileCase{"OneBodyByteJson", oneByteThenSilence, {Kind::receiveTimeout}},
                      HostileCase{"OneBodyByteBytes",
                                  oneByteThenSilence,
                                  {Kind::receiveTimeout},
                                  HttpResponseType::bytes},
                      HostileCase{"OneBodyByteStream",
                                  oneByteThenSilence,
                                  {Kind::receiveTimeout},
                                  HttpResponseType::stream},
                      HostileCase{"OneBodyByteOverTls",
                                  oneByteThenSilence,
                                  {Kind::receiveTimeout},
                                  HttpResponseType::json,
                                  true},
                      HostileCase{"HeadOnly", headThenSilence, {Kind::receiveTimeout}},
                      HostileCase{"HalfAStatusLine", halfAStatusLine, {Kind::receiveTimeout}}),
    [](const auto& info) { return info.param.name; });

const Misbehaviour refusedHugeBody = [](HostilePeer& peer) {
  peer.write(head("404 Not Found", "Content-Length: 4194304\r\n"));
  peer.flood(kChunk);
};
const Misbehaviour refusedEndlessBody = [](HostilePeer& peer) {
  peer.write(head("500 Internal Server Error", "Transfer-Encoding: chunked\r\n"));
  peer.flood("10000\r\n" + kChunk + "\r\n");
};

INSTANTIATE_TEST_SUITE_P(
    RefusedBody, HostileTableTest,
    ::testing::Values(
        HostileCase{
            "HugeStream", refusedHugeBody, {Kind::badResponse, 404}, HttpResponseType::stream},
        HostileCase{"HugeJson", refusedHugeBody, {Kind::badResponse, 404}},
        HostileCase{
            "EndlessBytes", refusedEndlessBody, {Kind::badResponse, 500}, HttpResponseType::bytes}),
    [](const auto& info) { return info.param.name; });

const Misbehaviour corruptGzip = [](HostilePeer& peer) {
  QByteArray body = gzipOf(R"({"ok":true,"padding":"0123456789abcdef"})");
  body[12] = static_cast<char>(body[12] ^ 0x55);
  body[13] = static_cast<char>(body[13] ^ 0x55);
  peer.write(answer("200 OK", body, "Content-Encoding: gzip\r\n"));
  peer.holdUntilStopped();
};
const Misbehaviour truncatedGzip = [](HostilePeer& peer) {
  const QByteArray body = gzipOf(QByteArray(4096, 'a'));
  peer.write(answer("200 OK", body.left(body.size() - 6), "Content-Encoding: gzip\r\n"));
  peer.holdUntilStopped();
};
const Misbehaviour shortBodyThenClose = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Content-Length: 50\r\n") + R"({"a":1})");
  peer.reset();
};
const Misbehaviour chunkSizeNotHex = sendsThenHolds(
    head("200 OK", "Transfer-Encoding: chunked\r\n") + "7\r\n{\"a\":1}\r\nzz\r\nmore\r\n0\r\n\r\n");
const Misbehaviour twoLengths =
    sendsThenHolds(head("200 OK", "Content-Length: 7\r\nContent-Length: 3\r\n") + R"({"a":1})");
const Misbehaviour lengthAndChunked =
    sendsThenHolds(head("200 OK", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
                   "7\r\n{\"a\":1}\r\n0\r\n\r\n");
const Misbehaviour processingFirst =
    sendsThenHolds(head("102 Processing") + head("103 Early Hints", "Link: </a>\r\n") +
                   answer("200 OK", R"({"final":true})"));
const Misbehaviour switchingUnasked =
    sendsThenHolds(head("101 Switching Protocols", "Upgrade: h2c\r\nConnection: Upgrade\r\n"));

// A body delimited by the close, cut by a close without TLS's close_notify (what anyone on the
// path can forge): OpenSSL 3 reports an unexpected end of file, which must not read as the
// body's end. With close_notify, and over plain TCP (which has none), the close ends the body.
const Misbehaviour closeDelimitedThenCut = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Connection: close\r\n") + R"({"a":1)");
  peer.closeWithoutNotify();
};
const Misbehaviour closeDelimitedThenNotify = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Connection: close\r\n") + R"({"a":1})");
  peer.closeGracefully();
};

INSTANTIATE_TEST_SUITE_P(
    CutWithoutCloseNotify, HostileTableTest,
    ::testing::Values(HostileCase{"Json",
                                  closeDelimitedThenCut,
                                  {Kind::connectionError},
                                  HttpResponseType::bytes,
                                  true},
                      HostileCase{"Stream",
                                  closeDelimitedThenCut,
                                  {Kind::connectionError},
                                  HttpResponseType::stream,
                                  true},
                      HostileCase{"ButClosedWithIt",
                                  closeDelimitedThenNotify,
                                  {std::nullopt, 200},
                                  HttpResponseType::bytes,
                                  true},
                      HostileCase{"PlainTcpHasNoneToSend",
                                  closeDelimitedThenCut,
                                  {std::nullopt, 200},
                                  HttpResponseType::bytes,
                                  false}),
    [](const auto& info) { return info.param.name; });

// Over plain TCP only a FIN ends a body delimited by the close: a reset (a crashed server, a
// middlebox) cuts it, and the cut answer must not read as whole.
const Misbehaviour closeDelimitedThenReset = [](HostilePeer& peer) {
  peer.write(head("200 OK", "Connection: close\r\n") + R"({"a":1)");
  std::this_thread::sleep_for(50ms);  // the part arrives on its own, before the reset
  peer.reset();
};

INSTANTIATE_TEST_SUITE_P(
    CutByAReset, HostileTableTest,
    ::testing::Values(
        HostileCase{"Bytes", closeDelimitedThenReset, {Kind::connectionError}, HttpResponseType::bytes},
        HostileCase{"Json", closeDelimitedThenReset, {Kind::connectionError}, HttpResponseType::json},
        HostileCase{
            "Stream", closeDelimitedThenReset, {Kind::connectionError}, HttpResponseType::stream},
        HostileCase{"OverTls",
                    closeDelimitedThenReset,
                    {Kind::connectionError},
                    HttpResponseType::bytes,
                    true}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NoFalseSuccess, HostileTableTest,
    ::testing::Values(
        HostileCase{"CorruptGzip", corruptGzip, {Kind::badResponse}},
        HostileCase{"TruncatedGzip", truncatedGzip, {Kind::badResponse}, HttpResponseType::bytes},
        HostileCase{"ShortBodyThenReset", shortBodyThenClose, {Kind::connectionError}},
        HostileCase{"TwoLengths", twoLengths, {Kind::badResponse}},
        HostileCase{"LengthAndChunked", lengthAndChunked, {Kind::badResponse}},
        HostileCase{"InterimAnswersSkipped", processingFirst, {std::nullopt, 200}},
        HostileCase{"UnaskedSwitch", switchingUnasked, {Kind::badResponse}},
        HostileCase{"ChunkSizeNotHex", chunkSizeNotHex, {Kind::badResponse}},
        HostileCase{"OversizedHead", oversizedHead, {Kind::badResponse}},
        HostileCase{"EndlessHeaderLines", endlessHeaderLines, {Kind::badResponse}},
        HostileCase{"EndlessInterimAnswers", endlessInterimAnswers, {Kind::badResponse}}),
    [](const auto& info) { return info.param.name; });

// Where JSON is expected, a body that is not JSON, or nests deeper than the parser takes, is a
// failure; so is a head whose lines end in a bare LF or whose values hold NUL, a bare CR or another
// control (RFC 9112 sections 2.2 and 5, RFC 9110 section 5.5).
QByteArray nested(int depth) {
  return QByteArray(depth, '[') + QByteArray(depth, ']');
}
const Misbehaviour htmlBody =
    sendsThenHolds(answer("200 OK", "<html>maintenance</html>", "Content-Type: text/html\r\n"));
const Misbehaviour cutJson = sendsThenHolds(answer("200 OK", R"({"data":{"id":)"));
const Misbehaviour jsonThenGarbage = sendsThenHolds(answer("200 OK", R"({"data":{}} trailing)"));
const Misbehaviour tooDeepJson = sendsThenHolds(answer("200 OK", nested(129)));
const Misbehaviour deepestJsonTaken = sendsThenHolds(answer("200 OK", nested(128)));
const Misbehaviour nulInValue =
    sendsThenHolds(answer("200 OK", "{}", QByteArray("X-Note: a\0b\r\n", 12)));
const Misbehaviour bareCrInValue = sendsThenHolds(answer("200 OK", "{}", "X-Note: a\rb\r\n"));
const Misbehaviour bareCrEndingAValue =
    sendsThenHolds(answer("200 OK", "{}", "X-Note: ab\r\r\n"));
const Misbehaviour escapeInValue = sendsThenHolds(answer("200 OK", "{}", "X-Note: a\x1b[2Jb\r\n"));
const Misbehaviour bareLfHead =
    sendsThenHolds("HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: 2\n\n{}");
const Misbehaviour oneBareLfField = sendsThenHolds(
    "HTTP/1.1 200 OK\r\nX-Note: a\nContent-Length: 2\r\n\r\n{}");
const Misbehaviour bareCrInReason = sendsThenHolds(
    "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\n{}");
const Misbehaviour tabInValue = sendsThenHolds(answer("200 OK", "{}", "X-Note: a\tb\r\n"));

INSTANTIATE_TEST_SUITE_P(
    MalformedAnswer, HostileTableTest,
    ::testing::Values(HostileCase{"NotJson", htmlBody, {Kind::badResponse}},
                      HostileCase{"NotJsonButBytesAsked",
                                  htmlBody,
                                  {std::nullopt, 200},
                                  HttpResponseType::bytes},
                      HostileCase{"CutJson", cutJson, {Kind::badResponse}},
                      HostileCase{"JsonThenGarbage", jsonThenGarbage, {Kind::badResponse}},
                      HostileCase{"NestedPastTheBound", tooDeepJson, {Kind::badResponse}},
                      HostileCase{"NestedToTheBound", deepestJsonTaken, {std::nullopt, 200}},
                      HostileCase{"NulInAValue", nulInValue, {Kind::badResponse}},
                      HostileCase{"BareCrInAValue", bareCrInValue, {Kind::badResponse}},
                      HostileCase{"BareCrEndingAValue", bareCrEndingAValue, {Kind::badResponse}},
                      HostileCase{"EscapeInAValue", escapeInValue, {Kind::badResponse}},
                      HostileCase{"BareLfLines", bareLfHead, {Kind::badResponse}},
                      HostileCase{"OneBareLfLine", oneBareLfField, {Kind::badResponse}},
                      HostileCase{"BareCrInTheReason", bareCrInReason, {Kind::badResponse}},
                      HostileCase{"TabInAValue", tabInValue, {std::nullopt, 200}}),
    [](const auto& info) { return info.param.name; });

// A path is joined to a base URL without a path of its own, as the REST clients' are: whatever
// the path holds, the request and its credentials go to the base's scheme, host and port, or
// nowhere. The server on 127.0.0.2 listens where a path that moved the request would land.
struct PathCase {
  std::string name;
  QString path;  // "%1": the other server's port
  bool reachesOrigin;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

class PathTest : public HostileTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, APathNeverMovesTheRequestToAnotherOrigin) {
  const PathCase& c = GetParam();
  auto answers = [](HostilePeer& peer) {
    if (peer.readRequest()) peer.write(answer("200 OK", R"({"ok":true})"));
  };
  HostileServer origin(answers, on(QStringLiteral("127.0.0.1"), false));
  HostileServer other(answers, on(QStringLiteral("127.0.0.2"), false));
  const QString otherPort = other.baseUrl().mid(other.baseUrl().lastIndexOf(':') + 1);
  HttpClient client(optionsFor(origin.baseUrl()));
  HttpRequest request("GET", c.path.contains("%1") ? c.path.arg(otherPort) : c.path);
  request.withHeader("Authorization", "Bearer secret-a").withHeader("X-Auth-Token", "secret-b");

  std::optional<HttpException> failure;
  try {
    testing::waitFor(client.send(request));
  } catch (const HttpException& error) {
    failure = error;
  }
  EXPECT_EQ(other.connections(), 0);
  if (c.reachesOrigin) {
    EXPECT_FALSE(failure) << (failure ? failure->what() : "");
    EXPECT_EQ(origin.seen().size(), 1u);
  } else {
    ASSERT_TRUE(failure) << "the request was sent";
    EXPECT_EQ(failure->kind(), Kind::unknown);
    // Refused with a sentence that names neither the URL nor the credentials.
    EXPECT_TRUE(failure->detail().startsWith(QStringLiteral("A request"))) << failure->what();
    EXPECT_FALSE(failure->detail().contains(QStringLiteral("127.0.0.2"))) << failure->what();
    EXPECT_EQ(origin.connections(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    ::testing::Values(PathCase{"UserInfoToAnotherHost", "@127.0.0.2:%1/x", false},
                      PathCase{"HostSuffix", ".127.0.0.2:%1/x", false},
                      PathCase{"AnotherPort", ":%1/x", false},
                      PathCase{"AbsoluteUrl", "http://127.0.0.2:%1/x", false},
                      PathCase{"AnotherScheme", "https://127.0.0.1/x", false},
                      PathCase{"Backslashes", "\\\\127.0.0.2:%1/x", false},
                      PathCase{"NoLeadingSlash", "x", false},
                      PathCase{"Empty", "", false},
                      PathCase{"Slash", "/x", true},
                      PathCase{"TwoSlashes", "//127.0.0.2:%1/x", true},
                      PathCase{"AtSignInThePath", "/x@127.0.0.2:%1/", true},
                      PathCase{"EncodedSlashes", "/%2F%2F127.0.0.2:%1/x", true}),
    [](const auto& info) { return info.param.name; });

// Redirects: the origin server on 127.0.0.1 sends the client elsewhere; the other servers record
// what reaches them. Credentials and the body may only ever reach the origin.
enum class Target { sameOrigin, otherPort, otherHost };
enum class Schemes { plain, tls, tlsToPlain };

struct RedirectCase {
  std::string name;
  QByteArray status;  // "302 Found"
  QByteArray method;
  Target target;
  bool allowOtherOrigins;
  Schemes schemes;
  Outcome expected;
  // What the target saw: none, or a request of this method (credentials and body checked).
  std::optional<QByteArray> targetSees;
};

void PrintTo(const RedirectCase& c, std::ostream* out) {
  *out << c.name;
}

class RedirectTest : public HostileTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, CredentialsAndBodiesReachOnlyTheOrigin) {
  const RedirectCase& c = GetParam();
  const bool tls = c.schemes != Schemes::plain;
  if (tls && !QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  // (The certificate names 127.0.0.1 only: no case here may connect to 127.0.0.2 over TLS.)
  const bool targetTls = c.schemes == Schemes::tls;
  auto final = [](HostilePeer& peer) {
    if (peer.readRequest()) peer.write(answer("200 OK", R"({"ok":true})"));
  };
  HostileServer otherHost(final, on(QStringLiteral("127.0.0.2"), targetTls));
  HostileServer otherPort(final, on(QStringLiteral("127.0.0.1"), targetTls));
  QString location;
  HostileServer origin(
      [&](HostilePeer& peer) {
        auto request = peer.readRequest();
        if (!request) return;
        if (request->head.contains(" /final ")) {
          peer.write(answer("200 OK", R"({"ok":true})"));
        } else {
          peer.write(answer(c.status, "", "Location: " + location.toLatin1() + "\r\n"));
        }
      },
      on(QStringLiteral("127.0.0.1"), tls));
  const HostileServer* target = c.target == Target::otherHost   ? &otherHost
                                : c.target == Target::otherPort ? &otherPort
                                                                : &origin;
  location = target->baseUrl() + "/final";

  HttpClientOptions options = optionsFor(origin.baseUrl());
  options.followRedirectsToOtherOrigins = c.allowOtherOrigins;
  HttpClient client(options);
  HttpRequest request(c.method, "/start");
  request.withHeader("Authorization", "Bearer secret-a")
      .withHeader("X-Auth-Token", "secret-b")
      .withHeader("Cookie", "session=secret-c");
  if (c.method == "POST") request.withBody(Json{{"password", "secret-d"}});

  testing::resetPeakResident();
  std::optional<HttpException> failure;
  try {
    const HttpResponse response = testing::waitFor(client.send(request));
    EXPECT_FALSE(c.expected.kind) << "the redirect was followed";
    EXPECT_EQ(response.statusCode, 200);
  } catch (const HttpException& error) {
    failure = error;
    ASSERT_TRUE(c.expected.kind) << error.what();
    EXPECT_EQ(error.kind(), *c.expected.kind) << error.what();
    // A refused redirect is the answer: its status and its target.
    ASSERT_TRUE(error.response());
    EXPECT_EQ(error.statusCode(), c.expected.status);
    EXPECT_EQ(error.response()->headers.value("Location"), location.toLatin1());
  }

  for (const HostileServer* other : {&otherHost, &otherPort}) {
    if (other == target && c.targetSees) continue;
    EXPECT_EQ(other->connections(), 0) << other->baseUrl().toStdString();
  }
  if (c.targetSees) {
    // The last request the target saw is the one redirected there.
    const auto seen = target->seen();
    ASSERT_FALSE(seen.empty());
    const testing::HostileRequest& arrived = seen.back();
    EXPECT_EQ(arrived.method(), *c.targetSees);
    if (target != &origin) {
      EXPECT_FALSE(arrived.head.contains("secret")) << arrived.head.toStdString();
      EXPECT_TRUE(arrived.body.isEmpty());
    } else if (c.method == "POST" && *c.targetSees == "POST") {
      EXPECT_EQ(arrived.header("Authorization"), "Bearer secret-a");
      EXPECT_EQ(arrived.body, R"({"password":"secret-d"})");
    }
  }
}

using S = Schemes;
const std::optional<QByteArray> kNothing = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectTest,
    ::testing::Values(
        RedirectCase{"FoundToAnotherHost", "302 Found", "GET", Target::otherHost, false, S::plain,
                     {Kind::badResponse, 302}, kNothing},
        RedirectCase{"TemporaryToAnotherPort", "307 Temporary Redirect", "POST", Target::otherPort,
                     false, S::plain, {Kind::badResponse, 307}, kNothing},
        RedirectCase{"PermanentTlsToAnotherHost", "308 Permanent Redirect", "POST",
                     Target::otherHost, false, S::tls, {Kind::badResponse, 308}, kNothing},
        RedirectCase{"TlsToPlainEvenWhenAllowed", "302 Found", "GET", Target::otherHost, true,
                     S::tlsToPlain, {Kind::badResponse, 302}, kNothing},
        RedirectCase{"AllowedWithoutCredentials", "302 Found", "GET", Target::otherHost, true,
                     S::plain, {std::nullopt, 200}, "GET"},
        RedirectCase{"AllowedSeeOtherDropsTheBody", "303 See Other", "POST", Target::otherHost,
                     true, S::plain, {std::nullopt, 200}, "GET"},
        RedirectCase{"AllowedButTheBodyWouldGo", "307 Temporary Redirect", "POST",
                     Target::otherHost, true, S::plain, {Kind::badResponse, 307}, kNothing},
        RedirectCase{"SameOriginKeepsMethodBodyAndCredentials", "307 Temporary Redirect", "POST",
                     Target::sameOrigin, false, S::tls, {std::nullopt, 200}, "POST"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostileTest, EveryRedirectCountsAgainstTheLimit) {
  HostileServer loop([](HostilePeer& peer) {
    auto request = peer.readRequest();
    if (!request) return;
    // "/hop/N" sends to "/hop/N+1"; "/hop/N" with N past the chain answers.
    const QByteArray path = request->head.split(' ')[1];
    const int hop = path.mid(path.lastIndexOf('/') + 1).toInt();
    if (hop >= 6) {
      peer.write(answer("200 OK", "{}"));
    } else {
      peer.write(answer("302 Found", "", "Location: /hop/" + QByteArray::number(hop + 1) + "\r\n"));
    }
  });
  HttpClient client(optionsFor(loop.baseUrl()));
  // Five redirects are followed; the sixth is one too many.
  expectOutcome(client, HttpRequest("GET", "/hop/1"), {std::nullopt, 200});
  expectOutcome(client, HttpRequest("GET", "/hop/0"), {Kind::unknown});
  EXPECT_EQ(loop.connections(), 6 + 6);
}

TEST_F(HostileTest, TheSendTimeOutCoversTheWholeBody) {
  HostileServer::Options options;
  options.receiveBuffer = 4096;
  HostileServer deaf([](HostilePeer& peer) { peer.ignoreUntilStopped(); }, options);
  HttpClientOptions clientOptions = optionsFor(deaf.baseUrl());
  clientOptions.receiveTimeout.reset();  // only the send time-out can end it
  HttpClient client(clientOptions);
  expectOutcome(client, HttpRequest("POST", "/upload").withBody(QByteArray(16 << 20, 'u')),
                {Kind::sendTimeout});
}

const QByteArray& deepJson() {
  static const QByteArray text = QByteArray(100000, '[') + QByteArray(100000, ']');
  return text;
}

TEST_F(HostileTest, DeeplyNestedJsonIsNeverParsedAndTheFailureIsCheapToCopy) {
  deepJson();
  HostileServer server([](HostilePeer& peer) {
    auto request = peer.readRequest();
    if (!request) return;
    peer.write(
        answer(request->head.contains(" /refused ") ? "400 Bad Request" : "200 OK", deepJson()));
  });
  HttpClient client(optionsFor(server.baseUrl()));
  testing::resetPeakResident();
  const qint64 before = testing::peakResidentBytes();
  const auto failure = testing::failureOf(client.send(HttpRequest("GET", "/refused")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), HttpFailureKind::badResponse);
  ASSERT_TRUE(failure->response());
  EXPECT_TRUE(failure->response()->data.is_string());
  EXPECT_EQ(failure->response()->body.size(), 64 * 1024);  // what a refused answer keeps
  std::vector<HttpException> copies(1000, *failure);
  EXPECT_EQ(copies.back().statusCode(), 400);

  // Accepted by its status, the answer is still not JSON the client takes: a failure.
  const auto accepted = testing::failureOf(client.send(HttpRequest("GET", "/accepted")));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->kind(), HttpFailureKind::badResponse);
  EXPECT_LT(testing::peakResidentBytes() - before, kMemoryBound);
}

// A request that is not idempotent goes out once, whatever the server does with the connection.
TEST_F(HostileTest, APostIsSentOnceWhenTheServerClosesWithoutAnAnswer) {
  for (const bool reset : {false, true}) {
    HostileServer server([&](HostilePeer& peer) {
      if (!peer.readRequest()) return;
      if (reset) {
        peer.reset();
      } else {
        peer.closeWithoutNotify();
      }
    });
    HttpClient client(optionsFor(server.baseUrl()));
    const HttpRequest login =
        HttpRequest("POST", "/user_auth").withBody(Json{{"password", "secret"}});
    expectOutcome(client, login, {Kind::connectionError});
    // A second attempt would have come before the failure was reported.
    EXPECT_EQ(server.connections(), 1) << (reset ? "reset" : "closed");
    EXPECT_EQ(server.seen().size(), 1u) << (reset ? "reset" : "closed");
  }
}

// A server that floods holds up nothing but its own exchange: the client's other requests go
// on, a cancel ends the flooded exchange at once, and the client goes away at once.
TEST_F(HostileTest, AFloodingServerDoesNotStallTheClientsOtherRequests) {
  HostileServer flooder([](HostilePeer& peer) {
    if (!peer.readRequest()) return;
    peer.write(head("200 OK", "Transfer-Encoding: chunked\r\n"));
    peer.flood("10000\r\n" + kChunk + "\r\n");
  });
  HostileServer healthy(
      [](HostilePeer& peer) {
        if (peer.readRequest()) peer.write(answer("200 OK", R"({"ok":true})"));
      },
      on(QStringLiteral("127.0.0.2"), false));
  testing::resetPeakResident();
  const qint64 before = testing::peakResidentBytes();
  auto client = std::make_unique<HttpClient>(optionsFor(flooder.baseUrl()));
  HttpCancelToken flood;
  HttpResponse flooded =
      testing::waitFor(client->send(HttpRequest("GET", "/download")
                                        .withResponseType(HttpResponseType::stream)
                                        .withCancelToken(flood)));
  // A reader that takes everything as fast as it comes.
  qint64 received = 0;
  std::optional<HttpFailureKind> ended;
  auto reader = [](std::shared_ptr<HttpBodyStream> stream, qint64& count,
                   std::optional<HttpFailureKind>& end) -> QCoro::Task<> {
    try {
      while (auto chunk = co_await stream->next()) count += chunk->size();
    } catch (const HttpException& failure) {
      end = failure.kind();
    }
  }(flooded.stream, received, ended);

  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < 5; ++i) {
    HttpRequest ok("GET", "/ok");
    ok.baseUrl = healthy.baseUrl();
    const HttpResponse answer = testing::waitFor(client->send(std::move(ok)));
    EXPECT_EQ(answer.statusCode, 200);
  }
  // Half the hang guard, not a speed check: under AddressSanitizer on a loaded machine the five
  // answers beside the flood take over two seconds.
  EXPECT_LT(clock.elapsed(), kEndsWithinMs / 2);
  EXPECT_GT(received, 0);

  flood.cancel();
  ASSERT_TRUE(testing::spinUntil([&] { return ended.has_value(); }, 1000));
  EXPECT_EQ(ended, HttpFailureKind::cancel);
  clock.restart();
  client.reset();
  EXPECT_LT(clock.elapsed(), 200);
  EXPECT_LT(testing::peakResidentBytes() - before, kMemoryBound);
}

// A stream's reader sets the pace: a slow reader gets every byte, also when the server sent the
// last of them and closed long before the reader came back.
TEST_F(HostileTest, ASlowStreamReaderGetsEveryByteOfABodyEndedByTheClose) {
  QByteArray body;
  for (int i = 0; i < (4 << 20); ++i) body.append(static_cast<char>('a' + i % 23));
  std::atomic<bool> closed = false;
  HostileServer server([&](HostilePeer& peer) {
    if (!peer.readRequest()) return;
    peer.write(head("200 OK", "Connection: close\r\n") + body);
    closed = true;
  });
  HttpClient client(optionsFor(server.baseUrl()));
  HttpResponse response = testing::waitFor(
      client.send(HttpRequest("GET", "/file").withResponseType(HttpResponseType::stream)));
  QByteArray received = testing::waitFor(response.stream->next()).value_or("");
  // The reader takes its time; the server keeps sending until the buffers are full.
  testing::spinUntil([&] { return closed.load(); }, 300);
  while (auto chunk = testing::waitFor(response.stream->next())) received += *chunk;
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

// Idempotent requests keep their connection for the next one to the same origin; a POST goes
// on a fresh connection of its own and says so.
TEST_F(HostileTest, IdempotentRequestsShareAKeptAliveConnectionAndAPostNever) {
  HostileServer server([](HostilePeer& peer) {
    while (peer.readRequest()) {
      if (!peer.write(answer("200 OK", R"({"ok":true})"))) return;
    }
  });
  HttpClient client(optionsFor(server.baseUrl()));
  for (const QByteArray method : {"GET", "PUT", "DELETE", "POST", "GET"}) {
    HttpRequest request(method, "/r");
    if (method == "PUT" || method == "POST") request.withBody(Json{{"password", "secret"}});
    expectOutcome(client, request, {std::nullopt, 200});
  }
  EXPECT_EQ(server.connections(), 2);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].method(), "POST");
  EXPECT_EQ(seen[3].header("Connection"), "close");
  EXPECT_FALSE(seen[4].header("Connection"));
}

// The server closes a kept-alive connection just as the next request goes out: an idempotent
// request goes once more on a fresh connection, and succeeds.
TEST_F(HostileTest, AKeptAliveConnectionClosedUnderARequestIsReplacedOnce) {
  std::atomic<int> served = 0;
  HostileServer server([&](HostilePeer& peer) {
    if (!peer.readRequest()) return;
    if (served++ == 0) {
      peer.write(answer("200 OK", R"({"first":true})"));
      // Takes the second request and closes without a word.
      if (peer.readRequest()) peer.closeWithoutNotify();
      return;
    }
    peer.write(answer("200 OK", R"({"second":true})"));
  });
  HttpClient client(optionsFor(server.baseUrl()));
  expectOutcome(client, HttpRequest("GET", "/one"), {std::nullopt, 200});
  const auto second = expectOutcome(client, HttpRequest("GET", "/two"), {std::nullopt, 200});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, Json::parse(R"({"second":true})"));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.seen().size(), 3u);
}

// A server that drips one byte inside every receive time-out resets that time-out for ever; the
// overall time-out ends the exchange anyway, as a receive time-out, whether it drips into the
// head, into the body, or into a stream the caller reads.
constexpr auto kDrip = 100ms;  // a quarter of the receive time-out

Misbehaviour drips(QByteArray lead, QByteArray repeated) {
  return [lead = std::move(lead), repeated = std::move(repeated)](HostilePeer& peer) {
    if (!peer.write(lead)) return;
    for (qsizetype i = 0; !peer.stopping(); ++i) {
      std::this_thread::sleep_for(kDrip);
      if (!peer.write(repeated.mid(i % repeated.size(), 1))) return;
    }
  };
}

struct DripCase {
  std::string name;
  Misbehaviour script;
  HttpResponseType type;
  // Set: the request's own overall time-out; else the default from its limits.
  std::optional<Micros> overall;
  qint64 maxResponseBytes = 8 << 20;
  // Set: the request's slowest pace.
  std::optional<HttpLowSpeedLimit> pace{};
  // Set: the deadline that ends it before the overall one (the head's, the pace's).
  std::optional<Micros> endsAt{};
};

// How late after its deadline a request may end on a loaded machine: a guard against a request
// that outlives its deadline, far below the next deadline any case has.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kLateByAtMostMs = 3000;
#else
constexpr qint64 kLateByAtMostMs = 1500;
#endif

void PrintTo(const DripCase& c, std::ostream* out) {
  *out << c.name;
}

class DripTest : public HostileTest, public ::testing::WithParamInterface<DripCase> {};

TEST_P(DripTest, EndsAtTheOverallTimeOutAsAReceiveTimeOut) {
  const DripCase& c = GetParam();
  HostileServer server([&](HostilePeer& peer) {
    if (peer.readRequest()) c.script(peer);
  });
  HttpClientOptions options = optionsFor(server.baseUrl());
  options.maxResponseBytes = c.maxResponseBytes;
  HttpClient client(options);
  HttpRequest request("GET", "/drip");
  request.withResponseType(c.type);
  if (c.overall) request.withOverallTimeout(*c.overall);
  if (c.pace) request.withLowSpeedLimit(*c.pace);
  const Micros deadline = c.endsAt.value_or(c.overall.value_or(
      *exchangeDeadline(options.connectTimeout, options.sendTimeout, options.receiveTimeout,
                        options.maxResponseBytes)));
  QElapsedTimer clock;
  clock.start();
  expectOutcome(client, std::move(request), {Kind::receiveTimeout});
  // Not before the deadline (the drips kept every receive time-out from firing), and soon after.
  const qint64 deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  EXPECT_GE(clock.elapsed(), deadlineMs);
  EXPECT_LT(clock.elapsed(), deadlineMs + kLateByAtMostMs);
}

const QByteArray kDrippedHead = "HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(4096, 'p');

INSTANTIATE_TEST_SUITE_P(
    Drip, DripTest,
    ::testing::Values(
        // The head must be whole within one receive time-out, whatever the overall deadline.
        DripCase{"IntoTheHead", drips("", kDrippedHead), HttpResponseType::json, 1200ms, 8 << 20,
                 std::nullopt, kReceive},
        DripCase{"IntoTheHeadWithTheDefaultDeadline", drips("", kDrippedHead),
                 HttpResponseType::json, std::nullopt, 8 << 20, std::nullopt, kReceive},
        DripCase{"IntoTheHeadOfAStream", drips("", kDrippedHead), HttpResponseType::stream,
                 std::nullopt, 8 << 20, std::nullopt, kReceive},
        DripCase{"IntoAJsonBody",
                 drips(head("200 OK", "Content-Type: application/json\r\nContent-Length: 100000\r\n"),
                       R"({"data":[)"),
                 HttpResponseType::json, 1200ms},
        DripCase{"IntoTheBody",
                 drips(head("200 OK", "Content-Length: 100000\r\n"), "{"),
                 HttpResponseType::bytes, 1200ms},
        DripCase{"IntoAChunkedStream",
                 drips(head("200 OK", "Transfer-Encoding: chunked\r\n") + "100000\r\n", "x"),
                 HttpResponseType::stream, 1200ms},
        // A stream has no length to bound it: its pace does. 10 bytes a second against 1 KiB.
        DripCase{"IntoAStreamBelowItsLowSpeedLimit",
                 drips(head("200 OK", "Transfer-Encoding: chunked\r\n") + "100000\r\n", "x"),
                 HttpResponseType::stream, std::nullopt, 8 << 20,
                 HttpLowSpeedLimit{1024, 600ms}, 600ms},
        DripCase{"IntoABodyBelowItsLowSpeedLimit",
                 drips(head("200 OK", "Content-Length: 100000\r\n"), "x"),
                 HttpResponseType::bytes, std::nullopt, 8 << 20, HttpLowSpeedLimit{1024, 600ms},
                 600ms},
        // connect 2 s + send 0.4 s + receive 0.4 s + 1 KiB at 16 KiB/s.
        DripCase{"ByTheDefaultDeadline",
                 drips(head("200 OK", "Content-Length: 100000\r\n"), "{"),
                 HttpResponseType::json, std::nullopt, 1024}),
    [](const auto& info) { return info.param.name; });

// A header value with a control character (other than a tab) never reaches the wire: CR, LF and
// NUL would split the head, the others are outside text a server reads its own way.
TEST_F(HostileTest, AControlCharacterInAHeaderValueIsRefusedWithNothingSent) {
  HostileServer server([](HostilePeer& peer) {
    if (peer.readRequest()) peer.write(answer("200 OK", "{}"));
  });
  HttpClient client(optionsFor(server.baseUrl()));
  for (const char control : {'\x01', '\x08', '\x0b', '\x0c', '\x1b', '\x1f', '\x7f', '\0', '\r',
                             '\n'}) {
    QByteArray value = "Bearer abc";
    value.insert(6, control);
    expectOutcome(client, HttpRequest("GET", "/x").withHeader("Authorization", value),
                  {Kind::unknown});
  }
  EXPECT_EQ(server.connections(), 0);
  // A tab is a blank a field value may hold.
  expectOutcome(client, HttpRequest("GET", "/x").withHeader("X-Note", "a\tb"), {std::nullopt, 200});
}

// The connect time-out covers the TLS handshake: a server that takes the connection and never
// answers the handshake, or answers it with plain HTTP, ends the request in time.
TEST_F(HostileTest, ATlsHandshakeThatNeverCompletesIsAConnectTimeOut) {
  if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "no TLS backend";
  HostileServer silent([](HostilePeer& peer) { peer.holdUntilStopped(); });
  HostileServer plain([](HostilePeer& peer) {
    peer.write(answer("400 Bad Request", "not TLS"));
    peer.holdUntilStopped();
  });
  for (auto [server, kind] : {std::pair{&silent, Kind::connectionTimeout},
                              std::pair{&plain, Kind::connectionError}}) {
    HttpClientOptions options = optionsFor(server->baseUrl().replace("http:", "https:"));
    options.connectTimeout = kReceive;
    HttpClient client(options);
    expectOutcome(client, HttpRequest("GET", "/x"), {kind});
  }
}

}  // namespace
}  // namespace quillmarsh
