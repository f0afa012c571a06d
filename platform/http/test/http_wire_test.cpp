/*
 * Feeds literal HTTP answers to a ResponseParser and checks the status and body, or the failure
 * kind, that come out, then checks how a request head is built and how origins compare. Each
 * WireCase holds raw bytes and the expected outcome. parseInSteps pushes those bytes through a
 * fresh parser, and the parameterised test repeats this with several piece sizes, so a result that
 * depends on where the data is split shows up. No socket is involved.
 */
#include <gtest/gtest.h>

#include "hostile_server.h"
#include "http_wire.h"

namespace quillmarsh {

// googletest finds PrintTo by argument-dependent lookup, so a mismatch between failure kinds is
// printed through this overload rather than by its generic fallback.
void PrintTo(HttpFailureKind kind, std::ostream* out);

namespace detail {
namespace {

struct WireCase {
  std::string name;
  QByteArray method;
  QByteArray wire;
  // The connection ends after the wire bytes.
  bool closes;
  // Success: the status and the decoded body; failure: the kind.
  int status;
  QByteArray body;
  // Left empty, the case expects success; when set, status and body are not compared at all.
  std::optional<HttpFailureKind> failure = std::nullopt;
  ResponseParser::BodyLimit limit = {};
};

// Keeps the messages of a failed case to its name instead of a dump of the structure.
void PrintTo(const WireCase& c, std::ostream* out) {
  *out << c.name;
}

// Feeds the answer in pieces of `step` bytes, as a socket may deliver it.
struct Result {
  // Also empty when the parser still waits for bytes at the end; status then stays 0, which no
  // successful case expects, so a stalled parse cannot pass for a success.
  std::optional<HttpFailureKind> failure;
  int status = 0;
  QByteArray body;
};

// The step must be positive unless the wire is empty: a step of 0 would never advance, but with no
// bytes the loop is not entered at all.
Result parseInSteps(const WireCase& c, qsizetype step) {
  ResponseParser parser;
  // The parser needs the request method because the same head frames differently: after HEAD, a
  // Content-Length of 100 is followed by no body.
  parser.reset(c.method);
  Result result;
  // Handles events until the parser runs out of input (false) or the answer has ended in success
  // or failure (true).
  auto drive = [&](ResponseParser::Event event) {
    for (;;) {
      switch (event) {
        case ResponseParser::Event::needMore:
          return false;
        case ResponseParser::Event::head:
          // The parser pauses after the head, so the limit is in place before parsing resumes with
          // the body.
          parser.setBodyLimit(c.limit);
          event = parser.parse();
          continue;
        case ResponseParser::Event::done:
          result.status = parser.status();
          return true;
        case ResponseParser::Event::failed:
          result.failure = parser.failureKind();
          return true;
      }
    }
  };
  bool ended = false;
  // Stops at the first final event, so later pieces are not fed to a parser that has finished or
  // failed.
  for (qsizetype at = 0; at < c.wire.size() && !ended; at += step) {
    const QByteArray piece = c.wire.mid(at, step);
    parser.append(piece.constData(), piece.size());
    ended = drive(parser.parse());
    // Draining after each piece appends the body bit by bit; takeBody must hand out each byte
    // once, or the joined body would hold duplicates.
    result.body += parser.takeBody();
  }
  // The end of the connection is an input of its own: it completes a body that has no declared
  // length, and turns a body cut at 5 of 10 bytes into a connectionError.
  if (!ended && c.closes) drive(parser.closed());
  // Collects whatever the close released after the last take in the loop.
  result.body += parser.takeBody();
  return result;
}

class ResponseParserTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(ResponseParserTest, TakesWholeAnswersAndRefusesEveryOtherFraming) {
  const WireCase& c = GetParam();
  // The Length case has 43 bytes, so steps of 7 make seven pieces, and the sixth starts with the
  // line feed whose carriage return ended the fifth. Steps of 1 split every such pair.
  for (const qsizetype step : {c.wire.size(), qsizetype(1), qsizetype(7)}) {
    const Result result = parseInSteps(c, step);
    EXPECT_EQ(result.failure, c.failure) << "in steps of " << step;
    // A failing case may have given out part of its body before the error, so only its failure
    // kind is compared.
    if (!c.failure) {
      EXPECT_EQ(result.status, c.status) << "in steps of " << step;
      EXPECT_EQ(result.body, c.body) << "in steps of " << step;
    }
  }
}

using Kind = HttpFailureKind;
const QByteArray kGzipped = testing::gzipOf("hello, hello, hello");
// A run of one letter compresses well, so the limit of 100 is there to be met by the 1000 inflated
// bytes, not by the length on the wire.
const QByteArray kGzippedThousand = testing::gzipOf(QByteArray(1000, 'a'));

// The lambda at the end makes each name part of the test's name, so names must be unique and free
// of blanks and punctuation. In the chunked case, size 4 yields "Wiki", size 5 yields "pedia", and
// size 0 ends the body before the trailers. The second member of the limit decides what an
// overlong body does: with {4, true} ten bytes are cut to "0123" and the answer still succeeds,
// with {4, false} it fails as responseTooLarge.
INSTANTIATE_TEST_SUITE_P(
    Framings, ResponseParserTest,
    ::testing::Values(
        WireCase{"Length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200,
                 "hello"},
        WireCase{"LengthRepeatedAlike", "GET",
                 "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello", false,
                 200, "hello"},
        WireCase{"ChunkedWithExtensionsAndTrailers", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "4;name=value\r\nWiki\r\n5 \r\npedia\r\n0\r\nX-Trailer: 1\r\n\r\n",
                 false, 200, "Wikipedia"},
        WireCase{"BareLineFeeds", "GET", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 0, "",
                 Kind::badResponse},
        WireCase{"BareLineFeedAfterAChunkSize", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n",
                 false, 0, "", Kind::badResponse},
        WireCase{"BareLineFeedAfterAChunk", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\n0\r\n\r\n",
                 false, 0, "", Kind::badResponse},
        WireCase{"BareLineFeedInTheTrailers", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\n\r\n",
                 false, 0, "", Kind::badResponse},
        WireCase{"ValueKeepsInnerBlanksAndObsText", "GET",
                 "HTTP/1.1 200 OK\r\nX-Note: \t a \t b\xe9 \t\r\nContent-Length: 2\r\n\r\nok",
                 false, 200, "ok"},
        WireCase{"UntilClose", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true, 200,
                 "until the end"},
        WireCase{"HeadHasNoBody", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
                 200, ""},
        WireCase{"NoContent", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
        WireCase{"ContinueThenFinal", "POST",
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}",
                 false, 201, "{}"},
        WireCase{"Gzip", "GET",
                 "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     QByteArray::number(kGzipped.size()) + "\r\n\r\n" + kGzipped,
                 false, 200, "hello, hello, hello"},
        WireCase{"RefusedBodyKeptToItsBound",
                 "GET",
                 "HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\n0123456789",
                 false,
                 500,
                 "0123",
                 std::nullopt,
                 {4, true}},
        WireCase{"PastTheLimit",
                 "GET",
                 "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
                 false,
                 0,
                 "",
                 Kind::responseTooLarge,
                 {4, false}},
        WireCase{"InflatedPastTheLimit",
                 "GET",
                 "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                     QByteArray::number(kGzippedThousand.size()) + "\r\n\r\n" + kGzippedThousand,
                 false,
                 0,
                 "",
                 Kind::responseTooLarge,
                 {100, false}},
        WireCase{"MalformedStatus", "GET", "HTTP/1.1 2OO OK\r\n\r\n", false, 0, "",
                 Kind::badResponse},
        WireCase{"NotHttp", "GET", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", Kind::badResponse},
        WireCase{"FoldedField", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", false, 0, "",
                 Kind::badResponse},
        WireCase{"NegativeChunk", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false, 0, "",
                 Kind::badResponse},
        WireCase{"ChunkWithoutItsEnd", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX\r\n0\r\n\r\n",
                 false, 0, "", Kind::badResponse},
        WireCase{"LengthNotANumber", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", false,
                 0, "", Kind::badResponse},
        WireCase{"UnknownCoding", "GET",
                 "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 1\r\n\r\nx", false, 0,
                 "", Kind::badResponse},
        WireCase{"CutByTheClose", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", true,
                 0, "", Kind::connectionError},
        WireCase{"LastChunkMissing", "GET",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", true, 0, "",
                 Kind::connectionError},
        WireCase{"NothingBeforeTheClose", "GET", "", true, 0, "", Kind::connectionError}),
    [](const auto& info) { return info.param.name; });

// The caller's Host, Content-Length and Connection must give way to the layer's own values, here
// 12 instead of 999, while Accept passes through.
TEST(RequestHead, TheLayerOwnsHostFramingAndTheConnection) {
  HttpHeaders headers{{"Accept", "application/json"},
                      {"Host", "evil.example"},
                      {"Content-Length", "999"},
                      {"Connection", "keep-alive"}};
  const QByteArray head =
      requestHead("PUT", QUrl("https://h.example:8443/v2/a%2Fb?x=1%202"), headers, 12);
  // Comparing the whole head also fixes the field order and the escapes: decoding %2F would add a
  // path separator, and decoding %20 would put a blank inside the request line.
  EXPECT_EQ(head,
            "PUT /v2/a%2Fb?x=1%202 HTTP/1.1\r\nHost: h.example:8443\r\nAccept: application/json\r\n"
            "Content-Length: 12\r\nAccept-Encoding: gzip, deflate\r\nConnection: close\r\n\r\n");
  // An IPv6 host keeps its brackets, and a URL without a port adds none to Host.
  EXPECT_TRUE(requestHead("GET", QUrl("http://[::1]/"), {}, 0).contains("\r\nHost: [::1]\r\n"));
  // Host case is ignored and an explicit 443 equals the https default; a different scheme or port
  // makes a different origin.
  EXPECT_TRUE(sameOrigin(QUrl("https://H.example/a"), QUrl("https://h.example:443/b")));
  EXPECT_FALSE(sameOrigin(QUrl("https://h.example/a"), QUrl("http://h.example/a")));
  EXPECT_FALSE(sameOrigin(QUrl("http://h.example/a"), QUrl("http://h.example:8080/a")));
}

}  // namespace
}  // namespace detail
}  // namespace quillmarsh
