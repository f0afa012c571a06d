// The incoming message parser: what a received text becomes, and the texts it refuses with their
// log lines.
#include <corvane/grammar.h>
#include <corvane/parser.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace corvane {
namespace {

using test::crlf;

// Passes received SIP texts to the parser and checks the message that comes back, or the null
// result and the log line of a refusal. Parsing fills the typed fields, such as the tags, CSeq and
// the top Via's branch, at once; other headers keep their text until parseHeader is asked for
// them, which stores its result in the header's entry. A refused request can still be handed out
// through a RefusedRequest record passed by the caller. The captured log adds up within a test, so
// tests that compare it after several texts clear it between them.
class ParserTest : public test::MessageTest {};

// Mixes full and compact header names and puts two values on one line for Record-Route and
// Contact, so that one text covers name expansion and list splitting. The length of 5 counts "v=0"
// with its CR and LF, which crlf adds before the parser sees the text.
const std::string kInvite = crlf(
    "INVITE sip:alice@df7jal23ls0d.invalid;transport=ws SIP/2.0\n"
    "Record-Route: <sip:10.0.0.1;lr;transport=ws>,<sip:10.0.0.2;lr>\n"
    "Via: SIP/2.0/WSS 10.0.0.1;branch=z9hG4bK776asdhds\n"
    "v: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bKnashds8\n"
    "Max-Forwards: 69\n"
    "t: <sip:alice@pbx.example.com>\n"
    "f: \"Bob\" <sip:bob@pbx.example.com>;tag=1928301774\n"
    "i: a84b4c76e66710@pc33.example.com\n"
    "CSeq: 314159 INVITE\n"
    "m: <sip:bob@10.0.0.9:5060>;expires=30, \"Bob 2\" <sip:bob@10.0.0.10>\n"
    "Session-Expires: 1800;refresher=uac\n"
    "Subject: lunch\n"
    "c: application/sdp\n"
    "l: 5\n"
    "\n"
    "v=0\n");

TEST_F(ParserTest, RequestFields) {
  const auto request = parseRequest(kInvite);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->ua, &ua);
  EXPECT_EQ(request->method, SipMethod::INVITE);
  EXPECT_EQ(request->ruri->toString(), "sip:alice@df7jal23ls0d.invalid;transport=ws");
  // The branch is that of the topmost Via; the second one, written under the compact name, is only
  // counted among the headers.
  EXPECT_EQ(request->via_branch, "z9hG4bK776asdhds");
  EXPECT_EQ(request->getHeaders("via").size(), 2u);
  EXPECT_EQ(request->call_id, "a84b4c76e66710@pc33.example.com");
  EXPECT_EQ(request->cseq, 314159);
  EXPECT_EQ(request->from->toString(), "\"Bob\" <sip:bob@pbx.example.com>;tag=1928301774");
  EXPECT_EQ(request->from_tag, "1928301774");
  EXPECT_EQ(request->to_tag, std::nullopt);
  EXPECT_EQ(request->session_expires, 1800);
  EXPECT_EQ(request->session_expires_refresher, "uac");
  EXPECT_EQ(request->getHeaders("Record-Route"),
            (std::vector<std::string>{"<sip:10.0.0.1;lr;transport=ws>", "<sip:10.0.0.2;lr>"}));
  // One header line yields two entries, split at the comma. The index given to parseHeader below
  // counts these entries from zero, not the lines.
  ASSERT_EQ(request->headers.find("Contact")->size(), 2u);
  EXPECT_EQ(request->getHeaders("contact")[1], "\"Bob 2\" <sip:bob@10.0.0.10>");
  const auto second = request->parseHeader("Contact", 1);
  ASSERT_TRUE(second && second->isNameAddr());
  EXPECT_EQ(second->nameAddr()->display_name, "Bob 2");
  EXPECT_EQ(request->getHeader("Content-Type"), "application/sdp");
  EXPECT_EQ(request->getHeader("subject"), "lunch");
  EXPECT_EQ(request->body, "v=0\r\n");
  EXPECT_EQ(request->data, kInvite);
  // A well-formed message must leave no log line at any level, so whatever was captured is a
  // failure.
  for (const auto& line : lines) ADD_FAILURE() << line.message;
}

// Nothing a parsed message holds points into the text it was parsed from: the text is freed
// (and its bytes overwritten first) before any value is read, which the sanitizer builds would
// report as a use after free, and the values are still the received ones.
TEST_F(ParserTest, ValuesOutliveTheReceivedText) {
  auto text = std::make_unique<std::string>(kInvite);
  auto via = std::make_unique<std::string>("SIP/2.0/WSS Df7jal23ls0d.invalid;branch=z9hG4bK1;x=Y");
  auto request = parseRequest(*text);
  const GrammarValue record = Grammar::parse(*via, "Via");
  // Overwriting before the release lets a leftover view show up as a run of x when the freed bytes
  // are still in place, even where no sanitizer watches.
  for (std::string* freed : {text.get(), via.get()}) std::fill(freed->begin(), freed->end(), 'x');
  text.reset();
  via.reset();
  ASSERT_TRUE(record.isParsedData());
  EXPECT_EQ(record.parsedData()->host, "Df7jal23ls0d.invalid");
  EXPECT_EQ(record.parsedData()->branch, "z9hG4bK1");
  EXPECT_EQ(record.parsedData()->params->find("x")->text(), "Y");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->ruri->toString(), "sip:alice@df7jal23ls0d.invalid;transport=ws");
  EXPECT_EQ(request->via_branch, "z9hG4bK776asdhds");
  EXPECT_EQ(request->call_id, "a84b4c76e66710@pc33.example.com");
  EXPECT_EQ(request->from->toString(), "\"Bob\" <sip:bob@pbx.example.com>;tag=1928301774");
  EXPECT_EQ(request->to->uri->host(), "pbx.example.com");
  EXPECT_EQ(request->getHeaders("contact")[0], "<sip:bob@10.0.0.9:5060>;expires=30");
  // This parse starts only after the received text is gone, so it has to work from the copy the
  // message keeps.
  const auto contact = request->parseHeader("Contact", 1);
  ASSERT_TRUE(contact && contact->isNameAddr());
  EXPECT_EQ(contact->nameAddr()->toString(), "\"Bob 2\" <sip:bob@10.0.0.10>");
  const auto route = request->parseHeader("Record-Route");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(request->getHeader("Subject"), "lunch");
  EXPECT_EQ(request->body, "v=0\r\n");
  EXPECT_EQ(request->data, kInvite);
}

TEST_F(ParserTest, ResponseTakesItsMethodFromCSeq) {
  const auto response =
      parse(crlf("SIP/2.0 180 Ringing\n"
                 "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK5810921\n"
                 "To: <sip:bob@pbx.example.com>;tag=first\n"
                 "To: <sip:bob@pbx.example.com>;tag=as6151ad25\n"
                 "From: <sip:alice@pbx.example.com>;tag=1iytppfta0\n"
                 "Call-ID: 215tlh1qgkv39rcxllm6\n"
                 "CSeq: 2 INVITE\n"
                 "\n"));
  ASSERT_NE(response, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IncomingResponse>(response), nullptr);
  EXPECT_EQ(response->status_code, 180);
  EXPECT_EQ(response->reason_phrase, "Ringing");
  // The status line names no method, so it is taken from "2 INVITE"; that lets a response be
  // matched to the kind of request it answers.
  EXPECT_EQ(response->method, SipMethod::INVITE);
  // The second To line takes the place of the first instead of joining it, which is why the tag is
  // the later one and a single entry remains.
  EXPECT_EQ(response->to_tag, "as6151ad25");
  EXPECT_EQ(response->getHeaders("To").size(), 1u);
  EXPECT_EQ(response->body, "");
}

TEST_F(ParserTest, FoldedHeaderKeepsItsInnerLineBreak) {
  const auto message =
      parse(crlf("SIP/2.0 200 OK\n"
                 "Via: SIP/2.0/WSS h.invalid;branch=z9hG4bK1\n"
                 "From: <sip:alice@pbx.example.com>;\n"
                 "\ttag=folded\n"
                 "To: <sip:bob@pbx.example.com>\n"
                 "Call-ID: x\n"
                 "CSeq: 1 OPTIONS\n"
                 "X-Note: one\n"
                 "  two\n"
                 "\n"));
  ASSERT_NE(message, nullptr);
  // The line break and tab sit between the semicolon and the parameter, and the address grammar
  // has to accept them as blank space. The raw text below is not unfolded, so a reader of
  // getHeader must expect CR LF inside a value.
  EXPECT_EQ(message->from_tag, "folded");
  EXPECT_EQ(message->getHeader("x-note"), "one\r\n  two");
}

TEST_F(ParserTest, ViaLinesAndCompactForms) {
  const auto message = parse(
      crlf("SIP/2.0 200 OK\n"
           "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bKfirst, SIP/2.0/UDP b;branch=z9hG4bKsecond\n"
           "VIA: SIP/2.0/UDP c;branch=z9hG4bKthird;=bad\n"
           "From: <sip:alice@pbx.example.com>;tag=1\n"
           "To: <sip:bob@pbx.example.com>\n"
           "Call-ID: x\n"
           "CSeq: 1 OPTIONS\n"
           "k: replaces\n"
           "l: 0\n"
           "\n"
           "ignored"));
  ASSERT_NE(message, nullptr);
  // The first line carries two values, and the branch is that of the first. The malformed end of
  // the second Via line does not refuse the message, whereas a first Via that fails to parse does.
  EXPECT_EQ(message->via_branch, "z9hG4bKfirst");
  EXPECT_EQ(message->getHeaders("Via").size(), 2u);
  EXPECT_EQ(message->getHeader("Content-Length"), "0");
  // Unlike l, which is found as Content-Length, k stays under its own letter: a lookup of
  // Supported does not see it.
  EXPECT_EQ(message->getHeader("K"), "replaces");
  EXPECT_FALSE(message->hasHeader("Supported"));
  EXPECT_EQ(message->body, "");
}

TEST_F(ParserTest, BodyRules) {
  const std::string head = crlf(
      "SIP/2.0 200 OK\n"
      "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
      "From: <sip:alice@pbx.example.com>;tag=1\n"
      "To: <sip:bob@pbx.example.com>\n"
      "Call-ID: x\n"
      "CSeq: 1 INVITE\n");
  // Without a Content-Length the body is all that follows the empty line, and with 0 it is empty
  // whatever follows. A length of 10 for 12 bytes keeps all 12 and logs a warning. The two-byte
  // letter fits a length of 2, since bytes are counted. The twenty-digit length exceeds 64 bits;
  // it gives an empty body without a warning and does not refuse the message.
  struct Case {
    std::string contentLength;
    std::string rest;
    std::string body;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"", "twelve bytes", "twelve bytes", {}},
      {"Content-Length: 0\r\n", "after", "", {}},
      {"Content-Length: 10\r\n",
       "twelve bytes",
       "twelve bytes",
       {"SipMethod.INVITE received with content-length: 10 but actual length is: 12"}},
      {"Content-Length: 2\r\n", "\xC3\xA9", "\xC3\xA9", {}},
      {"Content-Length: 99999999999999999999\r\n", "x", "", {}},
  };
  for (const Case& c : cases) {
    lines.clear();
    const auto message = parse(head + c.contentLength + "\r\n" + c.rest);
    ASSERT_NE(message, nullptr) << c.contentLength;
    EXPECT_EQ(message->body, c.body) << c.contentLength;
    EXPECT_EQ(at(LogLevel::warning), c.warnings) << c.contentLength;
  }
}

TEST_F(ParserTest, OnArrivalFieldsOfTransferAndEvents) {
  const auto request = parseRequest(
      crlf("REFER sip:alice@df7jal23ls0d.invalid SIP/2.0\n"
           "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
           "From: <sip:bob@pbx.example.com>;tag=1\n"
           "To: <sip:alice@pbx.example.com>;tag=2\n"
           "Call-ID: x\n"
           "CSeq: 3 REFER\n"
           "r: <sip:carol@pbx.example.com?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
           "Replaces: abc@h;to-tag=1;from-tag=2\n"
           "o: refer;id=3\n"
           "\n"));
  // These fields are filled while parsing, with no call to parseHeader. Refer-To and Event arrive
  // under their compact names r and o, and event holds only the package name, without the id
  // parameter.
  ASSERT_NE(request, nullptr);
  ASSERT_NE(request->refer_to, nullptr);
  EXPECT_EQ(request->refer_to->uri->user, "carol");
  ASSERT_NE(request->replaces, nullptr);
  EXPECT_EQ(request->replaces->call_id(), "abc@h");
  EXPECT_EQ(request->replaces->to_tag, "1");
  ASSERT_NE(request->event, nullptr);
  EXPECT_EQ(request->event->event, "refer");
}

TEST_F(ParserTest, HeadersParsedOnDemand) {
  const auto message =
      parse(crlf("SIP/2.0 423 Interval Too Brief\n"
                 "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
                 "From: <sip:alice@pbx.example.com>;tag=1\n"
                 "To: <sip:alice@pbx.example.com>;tag=2\n"
                 "Call-ID: x\n"
                 "CSeq: 3 REGISTER\n"
                 "Min-Expires: 3600\n"
                 "Expires: soon\n"
                 "User-Agent: Kamailio\n"
                 "\n"));
  ASSERT_NE(message, nullptr);
  const auto minExpires = message->parseHeader("min-expires");
  ASSERT_TRUE(minExpires && minExpires->isInteger());
  EXPECT_EQ(minExpires->integer(), 3600);
  // The parsed value is stored in the header's own entry, which later calls can then return.
  EXPECT_EQ(message->headers.find("Min-Expires")->front().parsed, minExpires);

  const auto to = message->s("to");
  ASSERT_TRUE(to && to->isNameAddr());
  EXPECT_EQ(message->s("To")->nameAddr(), to->nameAddr());  // the kept value, not a second run

  // Expires is not parsed on arrival, so its bad value does not refuse the message. The failure
  // shows on the first request for it, which also removes the header: the text lookup that follows
  // finds nothing.
  EXPECT_EQ(message->parseHeader("Expires"), std::nullopt);
  EXPECT_FALSE(message->getHeader("Expires"));
  EXPECT_EQ(message->parseHeader("Event"), std::nullopt);
  EXPECT_EQ(message->parseHeader("Min-Expires", 3), std::nullopt);
  // No value comes back here either, but this header's text stays, so an empty result alone does
  // not tell whether the header was removed.
  EXPECT_EQ(message->parseHeader("User-Agent"), std::nullopt);
  EXPECT_EQ(message->getHeader("User-Agent"), "Kamailio");
  // Taken after all the lookups, because it has to contain the lines they logged.
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "error parsing \"Expires\" header field with value \"soon\""),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "header \"Event\" not present"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "not so many \"Min-Expires\" headers present"),
            debug.end());
}

TEST_F(ParserTest, RefusedMessagesAndTheirLogLines) {
  // Holds the addressing headers except From, so in the cases that append a broken From nothing
  // else can be the cause.
  const std::string dialog = crlf(
      "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
      "To: <sip:alice@pbx.example.com>\n"
      "Call-ID: x\n"
      "CSeq: 1 OPTIONS\n");
  const std::string status = "SIP/2.0 200 OK\r\n";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // A failing header is reported under the name as it was received, "f" or "l" and not the long
  // form. Cases with only one broken header after the status line show that its error is reported
  // rather than the absence of the others. The escape %C3 starts a two-byte UTF-8 character that
  // never ends. Content-Length "many" is refused, while a number too large to hold is not.
  const Case cases[] = {
      {"no line end", "SIP/2.0 200 OK", "parseMessage() | no CRLF found, not a SIP message"},
      {"bad start line", "HELLO world\r\n\r\n",
       "parseMessage() | error parsing first line of SIP message: \"HELLO world\""},
      {"only a start line", status, "parseMessage() | malformed message"},
      {"no empty line", status + "Call-ID: x\r\n", "parseMessage() | malformed message"},
      {"line without colon", status + "Call-ID x\r\n\r\n", "parseMessage() | malformed message"},
      {"bad compact From", status + dialog + "f: nobody\r\n\r\n",
       "parseMessage() |error parsing header \"f\""},
      {"bad escape in From", status + dialog + "From: <sip:%C3@pbx.example.com>;tag=1\r\n\r\n",
       "parseMessage() |error parsing header \"From\""},
      {"bad UTF-8 in From", status + dialog + "From: \"\xFF\xFE\" <sip:a@b>;tag=1\r\n\r\n",
       "parseMessage() |error parsing header \"From\""},
      {"bad first Via", status + "Via: nothing\r\n\r\n",
       "parseMessage() |error parsing header \"Via\""},
      {"bad CSeq", status + "CSeq: x OPTIONS\r\n\r\n",
       "parseMessage() |error parsing header \"CSeq\""},
      {"bad Contact", status + "Contact: <sip:\r\n\r\n",
       "parseMessage() |error parsing header \"Contact\""},
      {"bad Content-Length", status + "l: many\r\n\r\n",
       "parseMessage() |error parsing header \"l\""},
      {"Refer-To of a scheme and nothing", status + "Refer-To: <tel:>\r\n\r\n",
       "parseMessage() |error parsing header \"Refer-To\""},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(parse(c.text), nullptr) << c.what;
    // Comparing the whole list also proves that one refusal logs exactly one error.
    EXPECT_EQ(at(LogLevel::error), (std::vector<std::string>{c.error})) << c.what;
  }
}

// A request the parser refuses is still read to its end for its answer (RFC 3261 8.2): every
// field that parsed is set, the reason names the first part that did not, and the headers that
// did not are listed. A response is never read that way.
TEST_F(ParserTest, ARefusedRequestIsReadToItsEndForItsAnswer) {
  // Max-Forwards and Contact are both broken, with good headers between and after them, so reading
  // has to go on past each failure. The tel addresses parse and are kept as opaque text.
  const std::string head = crlf(
      "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
      "Max-Forwards: lots\n"
      "To: <tel:+15551234567>\n"
      "From: \"Carrier\" <tel:+15557654321>;tag=gw1\n"
      "Contact: <sip:gw@\n"
      "Call-ID: refused-1\n"
      "CSeq: 7 INVITE\n"
      "\n");
  parser::RefusedRequest refused;
  EXPECT_EQ(parser::parseMessage("INVITE sip:alice@pbx.example.com SIP/2.0\r\n" + head, &ua,
                                 &refused),
            nullptr);
  ASSERT_TRUE(refused.request);
  EXPECT_EQ(refused.reason, "Malformed Max-Forwards header");
  // The list follows the order of the lines, and the reason above comes from its first element.
  EXPECT_EQ(refused.unparsed, (std::vector<std::string_view>{"Max-Forwards", "Contact"}));
  const IncomingRequest& request = *refused.request;
  EXPECT_EQ(request.method, SipMethod::INVITE);
  EXPECT_EQ(request.call_id, "refused-1");
  EXPECT_EQ(request.cseq, 7);
  EXPECT_EQ(request.from_tag, "gw1");
  ASSERT_TRUE(request.from);
  EXPECT_EQ(request.from->uri->opaqueText(), "tel:+15557654321");
  EXPECT_EQ(request.via_branch, "z9hG4bK1");

  // The record is emptied before each use, so that what is checked comes from the latest call
  // alone.
  refused = {};
  EXPECT_EQ(parser::parseMessage("INVITE <sip:alice@pbx.example.com> SIP/2.0\r\n" + head, &ua,
                                 &refused),
            nullptr);
  ASSERT_TRUE(refused.request);
  EXPECT_EQ(refused.reason, "Malformed Request-Line");
  // The method stays unset when the request line fails, even though CSeq names INVITE, and the
  // request line is reported ahead of the broken headers.
  EXPECT_FALSE(refused.request->method);
  EXPECT_EQ(refused.request->call_id, "refused-1");

  // Without the record, or for a response, nothing is handed out.
  refused = {};
  EXPECT_EQ(parser::parseMessage("SIP/2.0 200 OK\r\n" + head, &ua, &refused), nullptr);
  EXPECT_FALSE(refused.request);
  EXPECT_EQ(parser::parseMessage("INVITE sip:alice@pbx.example.com SIP/2.0\r\n" + head, &ua),
            nullptr);
  // A request that parses is not refused.
  refused = {};
  EXPECT_NE(parser::parseMessage(kInvite, &ua, &refused), nullptr);
  EXPECT_FALSE(refused.request);
}

// A request carries From, To, Call-ID, CSeq, Max-Forwards and Content-Length once (RFC 3261
// 7.3.1, RFC 4475 3.1.2.19): a second line refuses it, naming the header, and the first value
// stays for its answer. A response's second line still replaces the first.
TEST_F(ParserTest, ARepeatedSingleValueHeaderRefusesARequest) {
  // The repeated line uses the compact t, so repetition has to be judged by the header's full name
  // and not by its spelling in the text.
  const std::string head = crlf(
      "Via: SIP/2.0/WSS a.invalid;branch=z9hG4bK1\n"
      "Max-Forwards: 70\n"
      "To: <sip:alice@pbx.example.com>;tag=first\n"
      "From: <sip:bob@pbx.example.com>;tag=gw1\n"
      "Call-ID: repeated-1\n"
      "CSeq: 7 OPTIONS\n"
      "t: <sip:alice@pbx.example.com>;tag=second\n"
      "\n");
  parser::RefusedRequest refused;
  lines.clear();
  EXPECT_EQ(parser::parseMessage("OPTIONS sip:alice@pbx.example.com SIP/2.0\r\n" + head, &ua,
                                 &refused),
            nullptr);
  ASSERT_TRUE(refused.request);
  EXPECT_EQ(refused.reason, "Multiple To headers");
  // Both To values are well formed; the request is refused for their number, and so nothing is
  // listed as unparsed.
  EXPECT_TRUE(refused.unparsed.empty());
  EXPECT_EQ(refused.request->to_tag, "first");
  EXPECT_EQ(refused.request->getHeaders("To"),
            std::vector<std::string>{"<sip:alice@pbx.example.com>;tag=first"});
  EXPECT_EQ(at(LogLevel::error),
            std::vector<std::string>{"parseMessage() |more than one \"To\" header"});

  // The same headers behind a status line are accepted, so the rule depends on the kind of
  // message.
  const auto response = parse("SIP/2.0 200 OK\r\n" + head);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->to_tag, "second");
}

// A Via, From or To line that does not parse stays in a refused request as it came, for the
// answer that repeats it.
TEST_F(ParserTest, ARefusedRequestKeepsTheTextOfItsUnparsedAddressing) {
  parser::RefusedRequest refused;
  EXPECT_EQ(parser::parseMessage(crlf("OPTIONS sip:alice@pbx.example.com SIP/2.0\n"
                                      "Via: SIP/2.0/ a.invalid;branch=z9hG4bK1\n"
                                      "Via: SIP/2.0/WSS b.invalid;branch=z9hG4bK2\n"
                                      "To: <sip:alice@\n"
                                      "From: <sip:bob@pbx.example.com>;tag=gw1\n"
                                      "Call-ID: refused-2\n"
                                      "CSeq: 7 OPTIONS\n"
                                      "\n"),
                                 &ua, &refused),
            nullptr);
  ASSERT_TRUE(refused.request);
  EXPECT_EQ(refused.reason, "Malformed Via header");
  // Via appears once, for its first line, which lacks a transport after the version. The second
  // Via parses, and both stay in the order received, as an answer has to repeat them.
  EXPECT_EQ(refused.unparsed, (std::vector<std::string_view>{"Via", "To"}));
  EXPECT_EQ(refused.request->getHeaders("Via"),
            (std::vector<std::string>{"SIP/2.0/ a.invalid;branch=z9hG4bK1",
                                      "SIP/2.0/WSS b.invalid;branch=z9hG4bK2"}));
  EXPECT_EQ(refused.request->getHeaders("To"), std::vector<std::string>{"<sip:alice@"});
}

TEST_F(ParserTest, GetHeaderPositions) {
  const std::string text = "A: 1\r\n b\r\nC: 2\r\n\r\n";
  // The result is the position of the CR LF that ends the header. The break at 4 is passed over
  // because a blank follows it, so the folded header ends at 8. Two characters further, at 10, the
  // next header starts and ends at 14; from 16 the empty line is met at once, which gives -2.
  EXPECT_EQ(parser::getHeader(text, 0), 8);
  EXPECT_EQ(parser::getHeader(text, 10), 14);
  EXPECT_EQ(parser::getHeader(text, 16), -2);
  // With no line end at all the result is -1, distinct from the -2 that marks the end of the
  // headers. A line end as the very last characters still counts, as the next check shows.
  EXPECT_EQ(parser::getHeader("A: 1", 0), -1);
  EXPECT_EQ(parser::getHeader("A: 1\r\n", 0), 4);
}

}  // namespace
}  // namespace corvane
