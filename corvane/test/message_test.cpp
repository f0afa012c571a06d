// The wire texts of outgoing requests, byte for byte under a seeded random source, and the rules
// of header order, option tags, lengths and lookups; the user agent's Contact text.
#include <corvane/errors.h>
#include <corvane/sip_message.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "message_test_support.h"

namespace corvane {
namespace {

using test::crlf;

// Builds outgoing SIP requests on the fixture's user agent and compares their text, whole or line
// by line, with what is expected. Tag, Call-ID and sequence number come from the given parameters
// or, when left out, from the seeded random source, so a text showing drawn values also depends on
// the draws made before it. Constructor headers keep their place when setHeader replaces them; new
// ones follow, then the extra lines, then the block that starts with Allow. Two last tests leave
// requests aside: one checks which address a Contact writes, the other drives HeaderEntries and a
// vector through the same operations.
class OutgoingRequestTest : public test::MessageTest {
 protected:
  std::shared_ptr<URI> uri(std::string_view text) { return URI::parse(text); }
};

// To comes from to_uri, not from the request URI, which has no user part here. No Via was
// assigned, yet its empty line is written and holds the place for a value set later. The Call-ID
// is the configured five-character prefix, 215tl, followed by fifteen drawn characters.
TEST_F(OutgoingRequestTest, RegisterWireText) {
  OutgoingRequest request(SipMethod::REGISTER, uri("sip:pbx.example.com"), &ua,
                          {.to_uri = ua.configuration().uri});
  request.setHeader("contact", ua.contact().toString() + ";expires=600");
  request.setHeader("expires", "600");
  EXPECT_EQ(request.toString(),
            crlf("REGISTER sip:pbx.example.com SIP/2.0\n"
                 "Via: \n"
                 "Max-Forwards: 69\n"
                 "To: <sip:alice@pbx.example.com>\n"
                 "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=ek2qizqzg8\n"
                 "Call-ID: 215tlfkejc0hvv2j4r7n\n"
                 "CSeq: 6636 REGISTER\n"
                 "Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>;expires=600\n"
                 "Expires: 600\n"
                 "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
                 "Supported: path,gruu,outbound\n"
                 "User-Agent: corvane-stack v0.5.3\n"
                 "Content-Length: 0\n"
                 "\n"));
}

// CSeq 347 and the drawn tag hold only while a request's constructor takes the same random draws
// in the same order. A draw added or removed there changes this text, though nothing in this test
// did.
TEST_F(OutgoingRequestTest, InviteWireTextWithRouteSetAndBody) {
  // Advance the seeded source as the REGISTER above did, so that the golden text stays the one
  // of a second request of the run.
  OutgoingRequest(SipMethod::REGISTER, uri("sip:pbx.example.com"), &ua);
  InitialOutgoingInviteRequest request(
      uri("sip:bob@pbx.example.com"), &ua,
      {.route_set =
           std::vector<std::string>{"<sip:edge.example.com;lr>", "<sip:core.example.com;lr>"}},
      {"Content-Type: application/sdp"});
  // The flag has to be set before contact() is turned into text: the header receives a finished
  // string, and ";ob" is part of it only if the user agent was already marked outbound.
  ua.setContactOutbound(true);
  request.setHeader("contact", ua.contact().toString());
  // The length of 37 counts bytes, CR and LF included: 5 for the first line, 26 for the second and
  // 6 for the third, whose last letter takes two bytes.
  request.setBody("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=\xC3\xA9\r\n");
  EXPECT_EQ(request.toString(),
            crlf("INVITE sip:bob@pbx.example.com SIP/2.0\n"
                 "Route: <sip:edge.example.com;lr>\n"
                 "Route: <sip:core.example.com;lr>\n"
                 "Via: \n"
                 "Max-Forwards: 69\n"
                 "To: <sip:bob@pbx.example.com>\n"
                 "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
                 "Call-ID: 215tlh1qgkv39rcxllm6\n"
                 "CSeq: 347 INVITE\n"
                 "Contact: <sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws;ob>\n"
                 "Content-Type: application/sdp\n"
                 "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
                 "Supported: timer,ice,replaces,outbound\n"
                 "User-Agent: corvane-stack v0.5.3\n"
                 "Content-Length: 37\n"
                 "\n"
                 "v=0\n"
                 "o=- 1 1 IN IP4 127.0.0.1\n"
                 "s=\xC3\xA9\n"));
  EXPECT_EQ(at(LogLevel::debug).back().rfind("Outgoing Message: SipMethod.INVITE body: v=0", 0),
            0u);
}

TEST_F(OutgoingRequestTest, AckAndCancelWireTexts) {
  // All values that would otherwise be drawn are given, so the seed has no part in either text.
  // The ACK's To shows to_uri and to_tag while its request line keeps the address of the other
  // URI; the CANCEL below gives neither, and its To falls back to the request URI without a tag.
  OutgoingRequest ack(SipMethod::ACK, uri("sip:bob@10.0.0.9:5060"), &ua,
                      {.to_uri = uri("sip:bob@pbx.example.com"),
                       .to_tag = "as6151ad25",
                       .from_tag = "1iytppfta0",
                       .call_id = "215tlh1qgkv39rcxllm6",
                       .cseq = 347});
  EXPECT_EQ(ack.toString(),
            crlf("ACK sip:bob@10.0.0.9:5060 SIP/2.0\n"
                 "Via: \n"
                 "Max-Forwards: 69\n"
                 "To: <sip:bob@pbx.example.com>;tag=as6151ad25\n"
                 "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
                 "Call-ID: 215tlh1qgkv39rcxllm6\n"
                 "CSeq: 347 ACK\n"
                 "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
                 "Supported: outbound\n"
                 "User-Agent: corvane-stack v0.5.3\n"
                 "Content-Length: 0\n"
                 "\n"));
  OutgoingRequest cancel(
      SipMethod::CANCEL, uri("sip:bob@pbx.example.com"), &ua,
      {.from_tag = "1iytppfta0", .call_id = "215tlh1qgkv39rcxllm6", .cseq = 347});
  // Via was reserved by the constructor, so its value lands at the top. Reason is new to the
  // request and therefore goes behind CSeq, after the constructor's headers and before Allow.
  cancel.setHeader("via", "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921");
  cancel.setHeader("reason", "SIP;cause=487;text=\"Request Terminated\"");
  EXPECT_EQ(cancel.toString(),
            crlf("CANCEL sip:bob@pbx.example.com SIP/2.0\n"
                 "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921\n"
                 "Max-Forwards: 69\n"
                 "To: <sip:bob@pbx.example.com>\n"
                 "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
                 "Call-ID: 215tlh1qgkv39rcxllm6\n"
                 "CSeq: 347 CANCEL\n"
                 "Reason: SIP;cause=487;text=\"Request Terminated\"\n"
                 "Allow: INVITE,ACK,CANCEL,BYE,UPDATE,MESSAGE,OPTIONS,REFER,INFO,NOTIFY\n"
                 "Supported: outbound\n"
                 "User-Agent: corvane-stack v0.5.3\n"
                 "Content-Length: 0\n"
                 "\n"));
}

// The lines between the request line and Allow, as written.
std::vector<std::string> headerLines(const OutgoingRequest& request) {
  const std::string text = request.toString();
  std::vector<std::string> lines;
  std::size_t start = text.find("\r\n") + 2;
  // Allow ends the loop because it follows both the set headers and the extra lines, so the result
  // covers the two groups in written order. The request has to write an Allow line for the loop to
  // stop.
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind("Allow:", 0) == 0) break;
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// Header names match without regard to case, and an underscore counts as a dash: "call_id" finds
// the constructor's Call-ID and replaces "c" in its place instead of adding a second line. Names
// new to the request follow in the order they were set.
TEST_F(OutgoingRequestTest, NamesAreWrittenCanonically) {
  OutgoingRequest request(SipMethod::MESSAGE, uri("sip:bob@pbx.example.com"), &ua,
                          {.from_tag = "t", .call_id = "c", .cseq = 1});
  request.setHeader("x-uuid", "1");
  request.setHeader("call_id", "other");
  request.setHeader("cseq", "2 MESSAGE");
  request.setHeader("CONTENT_TYPE", "text/plain");
  EXPECT_EQ(headerLines(request),
            (std::vector<std::string>{"Via: ", "Max-Forwards: 69", "To: <sip:bob@pbx.example.com>",
                                      "From: \"Alice Liddell\" <sip:alice@pbx.example.com>;tag=t",
                                      "Call-ID: other", "CSeq: 2 MESSAGE", "X-Uuid: 1",
                                      "Content-Type: text/plain"}));
}

// An extra line is matched by the name before its colon, ignoring case and the blanks around it,
// so "  contact :" goes as well. The whole name has to match: Contact-Extra only begins the same
// way and stays.
TEST_F(OutgoingRequestTest, SettingAHeaderRemovesItsExtraLines) {
  OutgoingRequest request(
      SipMethod::INVITE, uri("sip:bob@pbx.example.com"), &ua,
      {.from_tag = "t", .call_id = "c", .cseq = 1},
      {"Contact: <sip:old@x>", "  contact :<sip:older@x>", "X-Keep: 1", "Contact-Extra: 2"});
  request.setHeader("contact", "<sip:new@x>");
  const auto lines = headerLines(request);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Contact: <sip:new@x>"), 1);
  EXPECT_EQ(request.extraHeaders, (std::vector<std::string>{"X-Keep: 1", "Contact-Extra: 2"}));
  EXPECT_EQ(lines.back(), "Contact-Extra: 2");
}

TEST_F(OutgoingRequestTest, ListValuesAndRouteOrder) {
  OutgoingRequest request(
      SipMethod::OPTIONS, uri("sip:bob@pbx.example.com"), &ua,
      {.route_set = std::vector<std::string>{}, .from_tag = "t", .call_id = "c", .cseq = 1});
  // An empty route set reserves Route's place and writes nothing.
  EXPECT_EQ(headerLines(request).front(), "Via: ");
  // Route is written first only because the constructor was given a route set, even an empty one,
  // and so put the name ahead of Via. A list value becomes one line per element, in list order.
  request.setHeader("route", std::vector<std::string>{"<sip:a;lr>", "<sip:b;lr>"});
  const auto lines = headerLines(request);
  EXPECT_EQ(lines[0], "Route: <sip:a;lr>");
  EXPECT_EQ(lines[1], "Route: <sip:b;lr>");
  EXPECT_EQ(lines[2], "Via: ");
}

// The gruu tag depends on more than the flag: REGISTER offers it without a public GRUU, INVITE
// only with one, and UPDATE and OPTIONS leave it out even then. Each case sets or clears the GRUU
// itself, since the user agent is shared and would carry the last value over.
TEST_F(OutgoingRequestTest, SupportedTagsByMethod) {
  struct Case {
    SipMethod method;
    bool gruu;
    const char* tags;
  };
  const Case cases[] = {
      {SipMethod::REGISTER, false, "path,gruu,outbound"},
      {SipMethod::INVITE, false, "timer,ice,replaces,outbound"},
      {SipMethod::INVITE, true, "timer,gruu,ice,replaces,outbound"},
      {SipMethod::UPDATE, true, "timer,ice,outbound"},
      {SipMethod::OPTIONS, true, "outbound"},
      {SipMethod::SUBSCRIBE, false, "outbound"},
  };
  for (const Case& c : cases) {
    ua.setContactPubGruu(c.gruu ? std::optional<std::string>("sip:alice@pbx.example.com;gr=x")
                                : std::nullopt);
    OutgoingRequest request(c.method, uri("sip:bob@pbx.example.com"), &ua);
    // The line ends on both sides make this a match of the whole tag list, so an extra tag at its
    // end fails too.
    EXPECT_NE(request.toString().find(std::string("\r\nSupported: ") + c.tags + "\r\n"),
              std::string::npos)
        << SipMethodHelper::getName(c.method) << " " << c.gruu;
  }
}

TEST_F(OutgoingRequestTest, ContentLengthCountsBytes) {
  OutgoingRequest request(SipMethod::MESSAGE, uri("sip:bob@pbx.example.com"), &ua);
  request.setBody("\xC3\xA9");
  EXPECT_NE(request.toString().find("Content-Length: 2\r\n\r\n\xC3\xA9"), std::string::npos);
  request.setBody("");
  EXPECT_TRUE(request.toString().ends_with("Content-Length: 0\r\n\r\n"));
}

TEST_F(OutgoingRequestTest, LookupsAcrossMapAndExtraLines) {
  OutgoingRequest request(SipMethod::MESSAGE, uri("sip:bob@pbx.example.com"), &ua, {},
                          {"Content-Type:   text/plain  ", "X-A: 1", "x-a: 2"});
  EXPECT_EQ(request.getHeader("content-type"), "text/plain");
  EXPECT_EQ(request.getHeaders("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(request.hasHeader("max_forwards"));
  EXPECT_TRUE(request.hasHeader("x-a"));
  EXPECT_FALSE(request.hasHeader("expires"));
  // A reserved Via counts as present with empty text, until a value is set.
  EXPECT_EQ(request.getHeader("via"), "");
  EXPECT_EQ(request.getHeader("max-forwards"), "69");
}

TEST_F(OutgoingRequestTest, FreshTagsCallIdsAndSequenceNumbers) {
  OutgoingRequest a(SipMethod::OPTIONS, uri("sip:bob@pbx.example.com"), &ua);
  OutgoingRequest b(SipMethod::OPTIONS, uri("sip:bob@pbx.example.com"), &ua);
  const auto tagA = a.from->getParam("tag");
  const auto tagB = b.from->getParam("tag");
  ASSERT_TRUE(tagA && tagB);
  EXPECT_EQ(tagA->size(), 10u);
  EXPECT_NE(*tagA, *tagB);
  EXPECT_EQ(a.call_id.size(), 20u);
  // Only the fifteen characters after the prefix differ between two requests of one user agent, so
  // the comparison below rests on them alone.
  EXPECT_EQ(a.call_id.substr(0, 5), *ua.configuration().call_id_prefix);
  EXPECT_EQ(b.call_id.substr(0, 5), *ua.configuration().call_id_prefix);
  EXPECT_NE(a.call_id, b.call_id);
  EXPECT_GE(a.cseq, 0);
  EXPECT_LT(a.cseq, 10000);
}

TEST_F(OutgoingRequestTest, MissingRequestUriIsATypeError) {
  try {
    OutgoingRequest request(SipMethod::INVITE, nullptr, &ua);
    FAIL() << "constructed";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "OutgoingRequest: ctor parameters invalid!");
  }
}

// Keeps one element per call, so comparing the whole list checks the number of cancels as well as
// their reasons.
struct RecordingCancel final : CancellableClientTransaction {
  void cancel(std::optional<std::string> reason) override { reasons.push_back(reason); }
  std::vector<std::optional<std::string>> reasons;
};

// A clone has its own headers: the CSeq text changed on the copy leaves "5 INVITE" on the
// original. The transaction pointer is shared instead, so a cancel on the copy reaches the object
// that was assigned to the original.
TEST_F(OutgoingRequestTest, CloneKeepsConstructorHeadersFirstAndSharesTheTransaction) {
  InitialOutgoingInviteRequest request(uri("sip:bob@pbx.example.com"), &ua, {.cseq = 5});
  request.setHeader("contact", "<sip:me@x>");
  request.setHeader("via", "SIP/2.0/WSS x;branch=z9hG4bK1");
  request.setBody("v=0\r\n");
  // With no transaction set, this cancel must be dropped and not kept for later; the single reason
  // expected at the end would otherwise be two.
  request.cancel("ignored: no transaction yet");
  auto transaction = std::make_shared<RecordingCancel>();
  request.transaction = transaction;

  const std::shared_ptr<OutgoingRequest> copy = request.clone();
  copy->cseq += 1;
  copy->setHeader("cseq", "6 INVITE");
  EXPECT_EQ(headerLines(*copy)[0], "Via: SIP/2.0/WSS x;branch=z9hG4bK1");
  EXPECT_EQ(headerLines(*copy).back(), "Contact: <sip:me@x>");
  EXPECT_EQ(copy->call_id, request.call_id);
  EXPECT_EQ(copy->body, request.body);
  EXPECT_EQ(request.getHeader("cseq"), "5 INVITE");

  // The clone is returned as the base type, and the cast proves that it kept the derived type on
  // which cancel is called here.
  auto* invite = dynamic_cast<InitialOutgoingInviteRequest*>(copy.get());
  ASSERT_NE(invite, nullptr);
  invite->cancel("Call completed elsewhere");
  EXPECT_EQ(transaction->reasons,
            (std::vector<std::optional<std::string>>{"Call completed elsewhere"}));
}

TEST(ContactTest, TextForms) {
  Contact contact;
  contact.uri = URI::parse("sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws");
  EXPECT_EQ(contact.toString(), "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>");
  contact.outbound = true;
  EXPECT_EQ(contact.toString(), "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws;ob>");
  // Without a temporary GRUU, anonymity replaces user and host but keeps the transport and ";ob".
  contact.anonymous = true;
  EXPECT_EQ(contact.toString(), "<sip:anonymous@anonymous.invalid;transport=ws;ob>");
  contact.temp_gruu = "sip:tgruu.7hs@pbx.example.com;gr";
  EXPECT_EQ(contact.toString(), "<sip:tgruu.7hs@pbx.example.com;gr>");
  // The temporary GRUU is still set but counts only while anonymous, so the public one is written.
  // Either GRUU replaces the whole address, and ";ob" is not added to it.
  contact.anonymous = false;
  contact.pub_gruu = "sip:alice@pbx.example.com;gr=urn:uuid:f81d4fae";
  EXPECT_EQ(contact.toString(), "<sip:alice@pbx.example.com;gr=urn:uuid:f81d4fae>");
}

// A header's entry list holds its first entry in place and moves to the heap at the second: every
// sequence of list operations must leave what a std::vector would, across that move, and copies
// and moved-to lists must own their entries (the asan build reads them after the source is gone).
TEST(HeaderEntriesTest, EveryOperationSequenceMatchesAVectorAndCopiesOwnTheirEntries) {
  // A failed ASSERT returns from this lambda, so a wrong size never leads to an index past the
  // list's end. For the parsed value only its presence is compared.
  const auto expectSame = [](const HeaderEntries& list, const std::vector<HeaderEntry>& model) {
    ASSERT_EQ(list.size(), model.size());
    EXPECT_EQ(list.empty(), model.empty());
    EXPECT_EQ(static_cast<std::size_t>(list.end() - list.begin()), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(list[i].raw, model[i].raw);
      EXPECT_EQ(list[i].parsed.has_value(), model[i].parsed.has_value());
    }
  };
  std::uint32_t seed = 12345;
  // A fixed seed repeats the same operations on every run, so a reported run and step can be
  // reached again. The result comes from the upper 16 bits, as the low bits of such a generator
  // repeat quickly. The first call turns 12345 into 3554416254, whose upper half is 54236, and
  // 54236 % 11 gives operation 6. The bound must not be zero.
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int run = 0; run < 300; ++run) {
    HeaderEntries list;
    std::vector<HeaderEntry> model;
    for (int step = 0; step < 12; ++step) {
      // Texts longer than a string's in-place buffer, so that a copy sharing memory would show.
      const std::string text = "value number " + std::to_string(run) + "." + std::to_string(step);
      const std::uint32_t op = next(11);
      SCOPED_TRACE(testing::Message() << "run " << run << " step " << step << " op " << op);
      // Operations 3, 5, 6 and 7 need an entry; on an empty list they fall through to the final
      // branch and move the list instead. The very first step does this, drawing 6 with nothing
      // stored.
      if (op <= 2) {
        list.push_back(HeaderEntry{text, std::nullopt});
        model.push_back(HeaderEntry{text, std::nullopt});
      } else if (op == 3 && !model.empty()) {
        // The new entry is a copy of one the list holds.
        list.push_back(list.front());
        model.push_back(model.front());
      } else if (op == 4) {
        list.emplace_back().raw = text;
        list.back().parsed = GrammarValue(text);
        model.emplace_back().raw = text;
        model.back().parsed = GrammarValue(text);
      } else if (op == 5 && !model.empty()) {
        const std::size_t at = next(static_cast<std::uint32_t>(model.size()));
        const auto left = list.erase(list.begin() + at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(static_cast<std::size_t>(left - list.begin()), at);
      } else if (op == 6 && !model.empty()) {
        const std::size_t from = next(static_cast<std::uint32_t>(model.size()));
        // The end may equal the start, so empty ranges are tried too. With 4 entries and a start
        // of 1, next(4) adds 0 to 3 and the end lies between 1 and 4.
        const std::size_t to = from + next(static_cast<std::uint32_t>(model.size() - from + 1));
        list.erase(list.begin() + from, list.begin() + to);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(from),
                    model.begin() + static_cast<std::ptrdiff_t>(to));
      } else if (op == 7 && !model.empty()) {
        list.pop_back();
        model.pop_back();
      } else if (op == 8) {
        if (next(4) == 0) {
          list.clear();
          model.clear();
        } else {
          // Reserving must not change the contents, so the model has nothing to mirror.
          list.reserve(next(4));
        }
      } else if (op == 9) {
        // A copy, copied back over the list, outlives the list it was made from.
        auto copy = std::make_unique<HeaderEntries>(list);
        expectSame(*copy, model);
        list = HeaderEntries();
        list = *copy;
        copy.reset();
      } else {
        // Moved out and back in, by construction and by assignment.
        HeaderEntries moved(std::move(list));
        expectSame(moved, model);
        // The moved-from list is assigned before anything reads it again.
        list = std::move(moved);
      }
      expectSame(list, model);
    }
    // A message's header map copied, then the original freed: the copy reads its own entries.
    auto headers = std::make_unique<IncomingHeaders>();
    headers->set("X-List", list);
    const IncomingHeaders copy = *headers;
    headers.reset();
    expectSame(*copy.find("X-List"), model);
  }
}

}  // namespace
}  // namespace corvane
