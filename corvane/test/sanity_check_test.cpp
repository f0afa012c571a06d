/*
 * Feeds SIP texts straight to sanityCheck and verifies both its verdict and what, if anything,
 * goes out in reply. The builder makes a well-formed request whose parts the tests vary; the
 * fixture parses the text and runs the checks with its user agent and transport, and the transport
 * keeps the answers in `sent`. That record grows from check to check, so it is cleared before a
 * step whose answers are counted. The retransmission and merge rules depend on transactions the
 * user agent already knows, so their test creates those first.
 */
#include <corvane/sanity_check.h>
#include <corvane/transactions/transactions.h>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// The From tag and CSeq number are fixed, so two requests with the same method and Call-ID differ
// in their branch alone, which is what tells a retransmission from a merged request. The extra
// headers are pasted in as they are and must end in CRLF. No Content-Length is added, so a body
// length is announced just where a test passes one in `extra`.
std::string request(std::string_view method, std::string_view extra = "",
                    std::string_view body = "", std::string branch = "z9hG4bKsane1",
                    std::string call_id = "sane-call-1",
                    std::string to = "<sip:alice@pbx.example.com>") {
  std::string text = std::string(method) + " sip:alice@pbx.example.com SIP/2.0\r\n";
  text += "Via: SIP/2.0/WSS peer.invalid;branch=" + branch + "\r\n";
  text += "Max-Forwards: 70\r\n";
  text += "To: " + to + "\r\n";
  text += "From: <sip:bob@pbx.example.com>;tag=bobtag\r\n";
  text += "Call-ID: " + call_id + "\r\n";
  text += "CSeq: 3 " + std::string(method) + "\r\n";
  text += extra;
  text += "\r\n";
  text += body;
  return text;
}

class SanityCheckTest : public RecordedAnswersTest {
 protected:
  // An unparsable text also gives false, which a test expecting a refusal would accept, so the
  // parse is an expectation of its own and marks the test failed.
  bool check(const std::string& text) {
    auto message = parse(text);
    EXPECT_TRUE(message) << text;
    if (!message) return false;
    return sanity_check::sanityCheck(message, ua, transport);
  }
};

TEST_F(SanityCheckTest, RequestsThatFailAreAnsweredOrDroppedAsTheirCheckSays) {
  // The loop check recognises our own Call-IDs by the configured prefix; the 15 characters after
  // it are arbitrary.
  const std::string ours = *ua.configuration().call_id_prefix + "0123456789abcde";
  struct Case {
    std::string name;
    std::string text;
    bool passes;
    std::optional<std::string> answer;  // the status line sent, if any
  };
  // Each case has a branch of its own, so no two look like one transaction. The two cases with our
  // own Call-ID differ by the To tag, which makes the second an in-dialog request that passes. The
  // bodies are 10 bytes: announcing 20 is refused, announcing 5 is accepted.
  for (const Case& c : {
           Case{"plain", request("OPTIONS", "Content-Length: 0\r\n"), true, std::nullopt},
           // The Request-URI's scheme is checked, not the To header's (a carrier's tel: callee).
           Case{"Request-URI not sip",
                [] {
                  std::string text = request("OPTIONS", "", "", "z9hG4bKs2", "c2");
                  // "OPTIONS sip:" is 12 characters, so this swaps the scheme of the Request-URI
                  // and leaves the To header with sip:.
                  return text.replace(0, 12, "OPTIONS sips:");
                }(),
                false, "SIP/2.0 416 Unsupported URI Scheme"},
           Case{"To not sip",
                request("OPTIONS", "", "", "z9hG4bKs7", "c7", "<tel:+15551234567>"), true,
                std::nullopt},
           Case{"our own Call-ID", request("OPTIONS", "", "", "z9hG4bKs3", ours), false,
                "SIP/2.0 482 Loop Detected"},
           Case{"our own Call-ID in a dialog",
                request("OPTIONS", "", "", "z9hG4bKs4", ours, "<sip:alice@pbx.example.com>;tag=x"),
                true, std::nullopt},
           Case{"body shorter than announced",
                request("MESSAGE", "Content-Length: 20\r\n", "0123456789", "z9hG4bKs5"), false,
                "SIP/2.0 400 Bad Request"},
           Case{"body longer than announced",
                request("MESSAGE", "Content-Length: 5\r\n", "0123456789", "z9hG4bKs6"), true,
                std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    transport->sent.clear();
    EXPECT_EQ(check(c.text), c.passes);
    if (!c.answer) {
      EXPECT_TRUE(transport->sent.empty());
      continue;
    }
    // An assertion rather than an expectation, because sent[0] is read next.
    ASSERT_EQ(transport->sent.size(), 1u);
    const std::string& sent = transport->sent[0];
    EXPECT_EQ(statusLine(0), *c.answer);
    // The minimal answer: the dialog lines, a new To tag, and no Content-Length.
    EXPECT_NE(sent.find("\r\nVia: SIP/2.0/WSS peer.invalid;branch="), std::string::npos);
    EXPECT_NE(sent.find(";tag="), std::string::npos);
    EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << sent;
    // Ending in the CSeq method and a blank line shows that CSeq is the last header and that no
    // body follows.
    EXPECT_TRUE(sent.ends_with(" OPTIONS\r\n\r\n") || sent.ends_with(" MESSAGE\r\n\r\n")) << sent;
  }
}

// A request without a mandatory header is told which one (RFC 3261 21.4.1) when its answer can
// still be addressed (its Via lines and CSeq); without them it is dropped silently.
TEST_F(SanityCheckTest, ARequestWithoutAMandatoryHeaderIsToldWhichWhereItCanBeAnswered) {
  std::string text = request("OPTIONS");
  // The erased length is that of the default Call-ID line with its CRLF, so it has to change along
  // with the default call_id.
  text.erase(text.find("Call-ID: "), std::string("Call-ID: sane-call-1\r\n").size());
  EXPECT_FALSE(check(text));
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(statusLine(0), "SIP/2.0 400 Missing Call-ID header field");
  // The leading CRLF and the colon keep the search off the status line, which itself contains
  // "Call-ID".
  EXPECT_EQ(transport->sent[0].find("\r\nCall-ID:"), std::string::npos) << "nothing made up";
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "missing mandatory header field : call_id, dropping the response"),
            debug.end());

  transport->sent.clear();
  std::string noVia = request("OPTIONS");
  // The CRLF goes too (the + 2); left behind, it would form an empty line and end the headers
  // right after the request line.
  noVia.erase(noVia.find("Via: "), noVia.find("\r\n", noVia.find("Via: ")) + 2 - noVia.find("Via: "));
  EXPECT_FALSE(check(noVia));
  EXPECT_TRUE(transport->sent.empty()) << "no Via: nowhere to send an answer";
}

TEST_F(SanityCheckTest, ARetransmissionIsDroppedAndAMergedRequestGetsOne482) {
  auto first = parseRequest(request("INVITE"));
  first->transport = transport;
  // The returned transaction is not kept here: the later checks find it through the user agent.
  InviteServerTransaction::create(&ua, transport, first);
  // A second transaction of the same request (a merge we already let through).
  auto second = parseRequest(request("INVITE", "", "", "z9hG4bKsane2"));
  second->transport = transport;
  InviteServerTransaction::create(&ua, transport, second);
  // Drops whatever creating the two transactions sent, so the counts below start from zero.
  transport->sent.clear();

  // Same branch as the first transaction, hence a retransmission.
  EXPECT_FALSE(check(request("INVITE")));
  EXPECT_TRUE(transport->sent.empty()) << "a retransmission gets nothing";

  // A third branch with the From tag, Call-ID and CSeq of both existing transactions, hence a
  // merge that matches two of them.
  EXPECT_FALSE(check(request("INVITE", "", "", "z9hG4bKsane3")));
  ASSERT_EQ(transport->sent.size(), 1u) << "one 482 however many transactions match";
  EXPECT_EQ(statusLine(0), "SIP/2.0 482 Loop Detected");

  // Another CSeq, or another method's transactions, is no merge.
  transport->sent.clear();
  std::string other = request("INVITE", "", "", "z9hG4bKsane4");
  other.replace(other.find("CSeq: 3"), 7, "CSeq: 4");
  EXPECT_TRUE(check(other));
  // This reuses the first INVITE's branch, Call-ID and CSeq number and still passes, since the
  // method differs.
  EXPECT_TRUE(check(request("OPTIONS", "", "", "z9hG4bKsane1")));
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(SanityCheckTest, ResponsesWithTwoViaLinesOrAShortBodyAreDropped) {
  // Has no closing blank line, so each case can append its own headers before ending them.
  const std::string head =
      "SIP/2.0 200 OK\r\n"
      "To: <sip:bob@pbx.example.com>;tag=b\r\n"
      "From: <sip:alice@pbx.example.com>;tag=a\r\n"
      "Call-ID: r1\r\n"
      "CSeq: 1 OPTIONS\r\n";
  EXPECT_FALSE(check(head + "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\r\n"
                            "Via: SIP/2.0/WSS b.invalid;branch=z9hG4bK2\r\n\r\n"));
  // Two Via values joined by a comma in one line pass: header lines are counted, not values.
  EXPECT_TRUE(check(head + "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1, SIP/2.0/WSS "
                           "b.invalid;branch=z9hG4bK2\r\n\r\n"));
  // "short" is 5 bytes against the 9 announced.
  EXPECT_FALSE(check(head + "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\r\n"
                            "Content-Length: 9\r\n\r\nshort"));
  EXPECT_TRUE(transport->sent.empty()) << "a response is never answered";
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "message body length is lower than the value in Content-Length header "
                      "field, dropping the response"),
            debug.end());
}

}  // namespace
}  // namespace corvane::test
