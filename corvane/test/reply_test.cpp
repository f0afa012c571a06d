// Responses to received requests: the full response through the server transaction and the
// stateless one on the transport, byte for byte, and the rules of their lines.
#include <corvane/errors.h>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace corvane {
namespace {

using test::crlf;

// There are two Record-Route and two Via lines so that the tests can check that their order
// survives. To has no tag, which leaves the choice of one to the reply. The Content-Length of 5
// holds after crlf() has run: "v=0" is three bytes and the line end two.
const std::string kReplyInvite = crlf(
    "INVITE sip:alice@df7jal23ls0d.invalid;transport=ws SIP/2.0\n"
    "Record-Route: <sip:10.0.0.1;lr;transport=ws>\n"
    "Record-Route: <sip:10.0.0.2;lr>\n"
    "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8;received=10.0.0.9\n"
    "Max-Forwards: 69\n"
    "To: <sip:alice@pbx.example.com>\n"
    "From: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc33.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:bob@10.0.0.9:5060>\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 5\n"
    "\n"
    "v=0\n");

// A request of another method on the same dialog lines as the INVITE above.
std::string requestOf(std::string_view method, std::string_view toTag = "") {
  // An empty toTag gives a request outside a dialog, with no tag parameter at all.
  std::string to = "<sip:alice@pbx.example.com>";
  if (!toTag.empty()) to += ";tag=" + std::string(toTag);
  // The method goes into both the start line and the CSeq line, which have to agree.
  return crlf(std::string(method) +
              " sip:alice@df7jal23ls0d.invalid SIP/2.0\n"
              "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
              "To: " +
              to +
              "\n"
              "From: <sip:bob@pbx.example.com>;tag=1928301774\n"
              "Call-ID: c1\n"
              "CSeq: 7 " +
              std::string(method) +
              "\n"
              "\n");
}

class ReplyTest : public test::MessageTest {
 protected:
  // Attaches both recorders, because the two kinds of reply leave by different ways: reply()
  // through the server transaction and replyStateless() on the transport. A request parsed without
  // this step has neither.
  std::shared_ptr<IncomingRequest> received(const std::string& text) {
    auto request = parseRequest(text);
    EXPECT_NE(request, nullptr);
    request->server_transaction = transaction;
    request->transport = transport;
    return request;
  }
  // The one response the transaction was handed.
  std::string sent() {
    // Expects exactly one text and then empties the list, so a test calls this after each reply.
    // Two replies in a row without it would fail here.
    EXPECT_EQ(transaction->texts.size(), 1u);
    // The expectation above does not stop the test, so the empty case is handled before back() is
    // called.
    const std::string text = transaction->texts.empty() ? "" : transaction->texts.back();
    transaction->texts.clear();
    return text;
  }

  std::shared_ptr<test::RecordingServerTransaction> transaction =
      std::make_shared<test::RecordingServerTransaction>();
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>();
};

TEST_F(ReplyTest, InviteResponsesWireTexts) {
  const auto request = received(kReplyInvite);
  request->reply(100);
  // A 100 carries neither the Record-Route lines nor a To tag, unlike the 180 and 200 below.
  EXPECT_EQ(sent(), crlf("SIP/2.0 100 Trying\n"
                         "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
                         "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8;received=10.0.0.9\n"
                         "To: <sip:alice@pbx.example.com>\n"
                         "From: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
                         "Call-ID: a84b4c76e66710@pc33.example.com\n"
                         "CSeq: 314159 INVITE\n"
                         "Supported: timer,ice,replaces,outbound\n"
                         "Content-Length: 0\n"
                         "\n"));
  // Setting the tag makes the replies after it share it, so the 180 and the 200 belong to the same
  // dialog.
  request->to_tag = "k3l9s0a1b2";
  request->reply(180);
  EXPECT_EQ(sent(), crlf("SIP/2.0 180 Ringing\n"
                         "Record-Route: <sip:10.0.0.1;lr;transport=ws>\n"
                         "Record-Route: <sip:10.0.0.2;lr>\n"
                         "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
                         "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8;received=10.0.0.9\n"
                         "To: <sip:alice@pbx.example.com>;tag=k3l9s0a1b2\n"
                         "From: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
                         "Call-ID: a84b4c76e66710@pc33.example.com\n"
                         "CSeq: 314159 INVITE\n"
                         "Supported: timer,ice,replaces,outbound\n"
                         "Content-Length: 0\n"
                         "\n"));
  bool succeeded = false;
  // The spaces after the Contact are there on purpose: the expected text has the line without
  // them. The body is given without a type and is labelled application/sdp.
  request->reply(200, std::nullopt, {"Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>  "},
                 "v=0\r\n", [&] { succeeded = true; });
  EXPECT_EQ(sent(), crlf("SIP/2.0 200 OK\n"
                         "Record-Route: <sip:10.0.0.1;lr;transport=ws>\n"
                         "Record-Route: <sip:10.0.0.2;lr>\n"
                         "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
                         "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8;received=10.0.0.9\n"
                         "To: <sip:alice@pbx.example.com>;tag=k3l9s0a1b2\n"
                         "From: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
                         "Call-ID: a84b4c76e66710@pc33.example.com\n"
                         "CSeq: 314159 INVITE\n"
                         "Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>\n"
                         "Supported: timer,ice,replaces,outbound\n"
                         "Content-Type: application/sdp\n"
                         "Content-Length: 5\n"
                         "\n"
                         "v=0\n"));
  // The success callback has run by the time reply() returns.
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(transaction->codes, (std::vector<int>{100, 180, 200}));
}

TEST_F(ReplyTest, StatelessResponseGoesOnTheTransport) {
  const auto request = received(kReplyInvite);
  // The stateless form is leaner: no Record-Route and no Supported line. It still adds a To tag,
  // since the request had none. The generated tag is predictable in this fixture, so the text can
  // be compared as a whole.
  request->replyStateless(404);
  EXPECT_TRUE(transaction->texts.empty());
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0],
            crlf("SIP/2.0 404 Not Found\n"
                 "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
                 "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8;received=10.0.0.9\n"
                 "To: <sip:alice@pbx.example.com>;tag=ek2qizqzg8\n"
                 "From: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
                 "Call-ID: a84b4c76e66710@pc33.example.com\n"
                 "CSeq: 314159 INVITE\n"
                 "Content-Length: 0\n"
                 "\n"));
}

TEST_F(ReplyTest, AllowAndAcceptLines) {
  const std::string allow =
      "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\r\n";
  const std::string accept = "Accept: application/sdp, application/dtmf-relay\r\n";
  // A successful answer to OPTIONS describes what the user agent can do, so it has both lines,
  // directly one after the other and ahead of Supported.
  received(requestOf("OPTIONS"))->reply(200);
  EXPECT_NE(sent().find(allow + accept + "Supported: outbound\r\n"), std::string::npos);
  struct Case {
    int code;
    bool allow;
    bool accept;
  };
  // Each refusal names only what the sender needs in order to correct the request: 405 lists the
  // methods, 415 the body types, and 404 neither.
  for (const Case& c : {Case{405, true, false}, Case{415, false, true}, Case{404, false, false}}) {
    received(requestOf("SUBSCRIBE"))->reply(c.code);
    const std::string text = sent();
    EXPECT_EQ(text.find(allow) != std::string::npos, c.allow) << c.code;
    EXPECT_EQ(text.find(accept) != std::string::npos, c.accept) << c.code;
  }
}

TEST_F(ReplyTest, RecordRouteOnlyForInviteResponsesAbove100UpTo200) {
  // The codes sit around both ends of the range: 100 is outside, 200 is the last one inside, and
  // 202 is outside again although it is also a success.
  for (const auto& [code, copied] :
       {std::pair{180, true}, {200, true}, {100, false}, {202, false}}) {
    received(kReplyInvite)->reply(code);
    EXPECT_EQ(sent().find("Record-Route:") != std::string::npos, copied) << code;
  }
  received(requestOf("BYE"))->reply(200);
  EXPECT_EQ(sent().find("Record-Route:"), std::string::npos);
}

TEST_F(ReplyTest, ToTagRules) {
  const auto request = received(kReplyInvite);
  request->reply(100);
  EXPECT_NE(sent().find("\r\nTo: <sip:alice@pbx.example.com>\r\n"), std::string::npos);
  request->reply(200);
  // No to_tag was set, so the reply had to generate a tag. Only the 100 may go out without one.
  const std::string first = sent();
  const std::size_t tag = first.find("To: <sip:alice@pbx.example.com>;tag=");
  ASSERT_NE(tag, std::string::npos);
  // The text searched for is 36 characters long, so this reads what follows it: a tag of ten
  // characters and the line end.
  EXPECT_EQ(first.substr(tag + 36, 12), "ek2qizqzg8\r\n");
  // A generated tag is not kept on the request, so each such reply gets another one. Code that
  // sends several responses for one dialog has to set to_tag before the first.
  request->reply(486);
  EXPECT_EQ(sent().find("ek2qizqzg8"), std::string::npos) << "a fresh tag without to_tag";
  // A request that came with its tag keeps it, once.
  received(requestOf("BYE", "as6151ad25"))->reply(200);
  const std::string bye = sent();
  // The line end directly after the tag shows that no second tag was appended.
  EXPECT_NE(bye.find("To: <sip:alice@pbx.example.com>;tag=as6151ad25\r\n"), std::string::npos)
      << bye;
}

TEST_F(ReplyTest, StatusLines) {
  const auto request = received(requestOf("SUBSCRIBE"));
  request->reply(489);
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // text begins with the status line.
  EXPECT_EQ(sent().rfind("SIP/2.0 489 Bad Event\r\n", 0), 0u);
  // A reason given by the caller replaces the standard phrase for the code.
  request->reply(500, "Missing Contact header field");
  EXPECT_EQ(sent().rfind("SIP/2.0 500 Missing Contact header field\r\n", 0), 0u);
  request->reply(299);
  // A code without a known phrase leaves the reason empty, but the space before it stays, as the
  // SIP status line requires it.
  EXPECT_EQ(sent().rfind("SIP/2.0 299 \r\n", 0), 0u);
  // One code lies just below the SIP range of 100 to 699 and one just above it.
  for (int code : {99, 700}) {
    try {
      request->reply(code);
      // Reached only if reply() accepted the code without throwing.
      ADD_FAILURE() << code;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid status_code: " + std::to_string(code));
    }
    EXPECT_THROW(request->replyStateless(code), TypeError);
  }
  // The code is checked before anything is written, so a rejected call leaves no partial response
  // on either way out.
  EXPECT_TRUE(transaction->texts.empty());
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(ReplyTest, BodiesAndUpdateTags) {
  // Content-Length counts bytes, not characters: 100 letters and one accented letter that takes
  // two bytes in UTF-8 make 102, where a count of characters would give 101.
  received(requestOf("MESSAGE"))->reply(200, std::nullopt, {}, std::string(100, 'a') + "\xC3\xA9");
  EXPECT_NE(sent().find("Content-Type: application/sdp\r\nContent-Length: 102\r\n\r\n"),
            std::string::npos);
  const auto update = received(requestOf("UPDATE", "as6151ad25"));
  update->reply(200);
  // For an UPDATE, ice is listed only if the reply has a body, as the pair of replies shows.
  EXPECT_NE(sent().find("Supported: timer,replaces,outbound\r\n"), std::string::npos);
  update->reply(200, std::nullopt, {}, "v=0\r\n");
  EXPECT_NE(sent().find("Supported: timer,ice,replaces,outbound\r\n"), std::string::npos);
  // The tag comes from the user agent's contact, not from the request, so gruu appears in replies
  // made after this call.
  ua.setContactTempGruu("sip:t@pbx.example.com;gr");
  received(kReplyInvite)->reply(180);
  EXPECT_NE(sent().find("Supported: timer,gruu,ice,replaces,outbound\r\n"), std::string::npos);
}

TEST_F(ReplyTest, ExtensionMethodRepeatsItsCSeqMethod) {
  const auto request = received(requestOf("PUBLISH"));
  // A method without a value of its own still parses, but method stays empty. The reply therefore
  // has to take the name for its CSeq line from what was received.
  EXPECT_EQ(request->method, std::nullopt);
  request->replyStateless(405);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_NE(transport->sent[0].find("\r\nCSeq: 7 PUBLISH\r\n"), std::string::npos);
}

TEST_F(ReplyTest, WithoutTransactionNothingIsSent) {
  // Parsed directly and not through received(), so no transaction or transport is attached. Both
  // kinds of reply must then return quietly and not throw.
  const auto request = parseRequest(requestOf("ACK", "as6151ad25"));
  ASSERT_NE(request, nullptr);
  request->reply(200);
  request->replyStateless(200);
  EXPECT_TRUE(transaction->texts.empty());
  EXPECT_TRUE(transport->sent.empty());
}

}  // namespace
}  // namespace corvane
