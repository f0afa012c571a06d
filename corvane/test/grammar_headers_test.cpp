// Call-ID, CSeq, numeric and list headers, any header line, Event, Session-Expires and Reason.
#include "grammar_header_support.h"

#include <string>

namespace corvane {
namespace {

// Runs one grammar rule at a time over tables of inputs and compares the printed result and the
// end of the match, or the error text and where it arose. RuleCase rows go through expectCase and
// look at the rule's own value, while SlotCase rows go through expectSlots and look at the
// ParsedData slots the rule filled. A match may stop before the end of the input, so the end
// position shows how much was taken. Error rows spell out the full list of expected items, so a
// new alternative in a rule changes these texts.
constexpr const char* kTokenItems = "!, %, ', *, +, -, ., _, `, alphanum, ~";
// The same list without the dot, for event types, where a dot may join two parts but not begin
// one.
constexpr const char* kTokenNodotItems = "!, %, ', *, +, -, _, `, alphanum, ~";

// The found text is passed with its own quotes, such as "'@'", because "end of file" is shown
// without them. Items are in byte order, which is why SIP stands between the dot and the
// underscore in the Reason errors.
std::string expected(const char* items, const char* found) {
  return std::string("Expected ") + items + " but found " + found;
}

// ---- Call-ID, CSeq and the numbers --------------------------------------------------------------

TEST(CallId, IsAWordOrTwoWordsJoinedByAnAtSign) {
  // The at sign is taken only together with a word after it: "abc@" ends at 3, before the sign. A
  // second at sign ends the match, so "abc@def@ghi" stops at 7.
  const std::vector<RuleCase> cases = {
      {"Call_ID", "a84b4c76e66710", true, "a84b4c76e66710", 14},
      {"Call_ID", "f81d4fae-7dec@foo.bar.com", true, "f81d4fae-7dec@foo.bar.com", 25},
      {"Call_ID", "(x)<y>:\"z\"/[]?{}\\", true, "(x)<y>:\"z\"/[]?{}\\", 17},
      {"Call_ID", "abc@", true, "abc", 3},
      {"Call_ID", "abc@def@ghi", true, "abc@def", 7},
      {"Call_ID", "abc def", true, "abc", 3},
      {"Call_ID", "", false,
       "Expected !, %, ', (, ), *, +, -, ., /, :, <, >, ?, DQUOTE, [, \\, ], _, `, alphanum, {, }, "
       "~ but found end of file",
       0},
      {"Call_ID", "@abc", false,
       "Expected !, %, ', (, ), *, +, -, ., /, :, <, >, ?, DQUOTE, [, \\, ], _, `, alphanum, {, }, "
       "~ but found '@'",
       0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(CSeq, GivesTheNumberAndTheMethod) {
  // The method is recognised without regard to case, while method_text keeps the spelling
  // received. An unknown method such as PUBLISH-X still matches and leaves method null. A number
  // too large for 64 bits becomes 0 with the match intact: 25 digits, a space and BYE end at 29.
  // White space may include a line fold, so "1 \r\n REGISTER" ends at 13.
  const std::vector<SlotCase> cases = {
      {"4711 INVITE", true, "cseq=4711 method_text=INVITE method=INVITE", 11},
      {"4711  INVITE", true, "cseq=4711 method_text=INVITE method=INVITE", 12},
      {"4711\tINVITE", true, "cseq=4711 method_text=INVITE method=INVITE", 11},
      {"1 \r\n REGISTER", true, "cseq=1 method_text=REGISTER method=REGISTER", 13},
      {"4711 invite", true, "cseq=4711 method_text=invite method=INVITE", 11},
      {"0004711 PUBLISH-X x", true, "cseq=4711 method_text=PUBLISH-X method=null", 17},
      {"1234567890123456789012345 BYE", true, "cseq=0 method_text=BYE method=BYE", 29},
      {"9223372036854775807 BYE", true, "cseq=9223372036854775807 method_text=BYE method=BYE", 23},
      {"4711INVITE", false, "Expected ' ', '\\t' but found 'I'", 4},
      {"4711 ", false,
       expected(
           "!, %, ', 'ACK', 'BYE', 'CANCEL', 'INVITE', 'NOTIFY', 'OPTIONS', 'REFER', 'REGISTER', "
           "'SUBSCRIBE', '\\r\\n', *, +, -, ., _, `, alphanum, ~",
           "end of file"),
       5},
      {"", false, "Expected DIGIT but found end of file", 0},
      {"INVITE 1", false, "Expected DIGIT but found 'I'", 0},
  };
  // The slot names must stand in the order used by the rows, since the slots are printed in that
  // order and compared as one string.
  for (const SlotCase& c : cases) expectSlots("CSeq", c, {"cseq", "method_text", "method"});
  // Run alone, this rule has no value of its own; its result is the cseq slot. The fallback of -1
  // keeps an unset slot apart from a parsed 0.
  const RunResult r = runRule("12 x", "CSeq_value");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.isAbsent());
  EXPECT_EQ(r.data->cseq.value_or(-1), 12);
}

TEST(Numbers, FollowParseInt) {
  // The rules take digits alone, so "-1" is refused although parseInt itself accepts a sign. On
  // overflow the value is 0 but the end position still counts all the digits: twenty nines give 0
  // and end at 20.
  const std::vector<RuleCase> cases = {
      {"Max_Forwards", "70", true, "70", 2},
      {"Max_Forwards", "007", true, "7", 3},
      {"Max_Forwards", "70 hops", true, "70", 2},
      {"Max_Forwards", "99999999999999999999", true, "0", 20},
      {"Max_Forwards", "", false, "Expected DIGIT but found end of file", 0},
      {"Max_Forwards", "-1", false, "Expected DIGIT but found '-'", 0},
      {"Expires", "3600", true, "3600", 4},
      {"Expires", "9223372036854775808", true, "0", 19},
      {"Expires", "x", false, "Expected DIGIT but found 'x'", 0},
      {"Min_Expires", "0", true, "0", 1},
      {"Min_Expires", " 60", false, "Expected DIGIT but found ' '", 0},
      {"delta_seconds", "0090;x", true, "90", 4},
      {"delta_seconds", "", false, "Expected DIGIT but found end of file", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

// ---- option tags, subject, event lists, any header ----------------------------------------------

TEST(OptionTags, SupportedMayBeEmptyRequireMayNot) {
  // A list prints as the first tag followed by pairs of separator and tag, so "[,, timer]" is a
  // comma and then timer. White space around a comma is consumed but not kept. A comma with no tag
  // after it is left unread, so "timer,,x" ends at 5. For Supported, ", timer" matches nothing and
  // succeeds at 0.
  const std::vector<RuleCase> cases = {
      {"Supported", "", true, "null", 0},
      {"Supported", "100rel, timer", true, "[100rel, [[,, timer]]]", 13},
      {"Supported", "path,gruu , outbound", true, "[path, [[,, gruu], [,, outbound]]]", 20},
      {"Supported", "timer,,x", true, "[timer, []]", 5},
      {"Supported", ", timer", true, "null", 0},
      {"Require", "100rel", true, "[100rel, []]", 6},
      {"Require", "", false, expected(kTokenItems, "end of file"), 0},
      {"Proxy_Require", "sec-agree, x", true, "[sec-agree, [[,, x]]]", 12},
      {"Proxy_Require", "@", false, expected(kTokenItems, "'@'"), 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(Subject, IsTheTextUpToItsLastVisibleCharacter) {
  // Positions count bytes: the accented letter takes two and the fold three, so the second row
  // ends at 15. Inner spacing and the fold are kept as received, and trailing blanks stay outside
  // the match. Blanks alone give null at 0.
  const std::vector<RuleCase> cases = {
      {"Subject", "Project  review \t ", true, "Project  review", 15},
      {"Subject", "Caf\xC3\xA9 at\r\n noon", true, "Caf\xC3\xA9 at\r\n noon", 15},
      {"Subject", "", true, "null", 0},
      {"Subject", "   ", true, "null", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(AllowEvents, GivesTheTypesLowerCased) {
  const std::vector<RuleCase> cases = {
      {"Allow_Events", "Presence, DIALOG , message-summary", true,
       "[presence, [[,, dialog], [,, message-summary]]]", 34},
      {"Allow_Events", "presence.winfo", true, "[presence.winfo, []]", 14},
      {"Allow_Events", "refer,", true, "[refer, []]", 5},
      {"Allow_Events", "", false, expected(kTokenNodotItems, "end of file"), 0},
      {"Allow_Events", ".x", false, expected(kTokenNodotItems, "'.'"), 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(ExtensionHeader, ReadsAnyHeaderLine) {
  // The value is the name, the colon and a list of single characters. A multi-byte UTF-8 character
  // becomes a nested list of its bytes, each printed as the character with that code, and a lone
  // continuation byte is accepted as one item. A CRLF with no blank after it starts another
  // header, so "X: a\r\nY: b" ends at 4. The value may be empty, so a control character ends it
  // without an error.
  const std::vector<RuleCase> cases = {
      {"extension_header", "X-Foo  : bar baz", true, "[X-Foo, :, [b, a, r,  , b, a, z]]", 16},
      {"extension_header", "User-Agent:x", true, "[User-Agent, :, [x]]", 12},
      {"extension_header", "X:", true, "[X, :, []]", 2},
      // A line fold is one space; a CR that begins no fold ends the value.
      {"extension_header", "X: a\r\n b", true, "[X, :, [a,  , b]]", 8},
      {"extension_header", "X: a\rb", true, "[X, :, [a]]", 4},
      {"extension_header", "X: a\r\nY: b", true, "[X, :, [a]]", 4},
      {"extension_header", "X: \xC3\xA9\x80", true, "[X, :, [[\xC3\x83, \xC2\xA9], \xC2\x80]]", 6},
      {"extension_header", "X-Foo bar", false, "Expected : but found ' '", 5},
      {"extension_header", "", false, expected(kTokenItems, "end of file"), 0},
      {"extension_header", ": x", false, expected(kTokenItems, "':'"), 0},
      {"header_value", "", true, "[]", 0},
      {"header_value", "\x01", true, "[]", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

// ---- Event --------------------------------------------------------------------------------------

TEST(Event, GivesTheTypeLowerCasedAndItsParameters) {
  // Parameter names are lower-cased, values keep their case and quotes, and a name with no value
  // maps to null. For a repeated name the last value wins: "id=1;id=2" leaves 2. A trailing dot,
  // semicolon or comma stays unread, so those rows end at 6.
  const std::vector<SlotCase> cases = {
      {"dialog", true, "event=dialog params={}", 6},
      {"Presence", true, "event=presence params={}", 8},
      {"Presence.WINFO", true, "event=presence.winfo params={}", 14},
      {"refer;id=93809824", true, "event=refer params={id: 93809824}", 17},
      {"dialog ; ID=\"a b\";Foo", true, "event=dialog params={id: \"a b\", foo: null}", 21},
      {"dialog;id=1;id=2", true, "event=dialog params={id: 2}", 16},
      {"dialog.", true, "event=dialog params={}", 6},
      {"dialog;", true, "event=dialog params={}", 6},
      {"dialog, presence", true, "event=dialog params={}", 6},
      {".dialog", false, expected(kTokenNodotItems, "'.'"), 0},
      {"", false, expected(kTokenNodotItems, "end of file"), 0},
      {" dialog", false, expected(kTokenNodotItems, "' '"), 0},
  };
  for (const SlotCase& c : cases) expectSlots("Event", c, {"event", "params"});
  expectCase({"event_type", "A.B.c", true, "a.b.c", 5});
  // A dot is taken only with a token right after it, so the double dot ends the match at 1.
  expectCase({"event_type", "a..b", true, "a", 1});
  expectCase({"event_type", "a.", true, "a", 1});
}

// ---- Session-Expires ----------------------------------------------------------------------------

TEST(SessionExpires, GivesTheIntervalAndTheRefresher) {
  // A recognised refresher fills its own slot and stays out of params, wherever it stands among
  // the parameters. In "90;x=1;refresher=uac;X=2" both spellings of x are one name, and the later
  // 2 replaces the 1.
  const std::vector<SlotCase> cases = {
      {"1800", true, "expires=1800 refresher=null params={}", 4},
      {"1800;refresher=uas", true, "expires=1800 refresher=uas params={}", 18},
      {"1800 ; refresher = UAS", true, "expires=1800 refresher=uas params={}", 22},
      {"1800;Refresher=uac", true, "expires=1800 refresher=uac params={}", 18},
      {"1800;REFRESHER=Uac", true, "expires=1800 refresher=uac params={}", 18},
      // Another value is a generic parameter.
      {"1800;refresher=foo", true, "expires=1800 refresher=null params={refresher: foo}", 18},
      {"1800;refresher", true, "expires=1800 refresher=null params={refresher: null}", 14},
      {"90;x=1;refresher=uac;X=2", true, "expires=90 refresher=uac params={x: 2}", 24},
      // A refresher that begins with uac is taken as uac; the rest is not read.
      {"1800;refresher=uacx;y", true, "expires=1800 refresher=uac params={}", 18},
      {"0090", true, "expires=90 refresher=null params={}", 4},
      {"99999999999999999999", true, "expires=0 refresher=null params={}", 20},
      {"1800abc", true, "expires=1800 refresher=null params={}", 4},
      {" 1800", false, "Expected DIGIT but found ' '", 0},
      {"a", false, "Expected DIGIT but found 'a'", 0},
      {";refresher=uac", false, "Expected DIGIT but found ';'", 0},
      {"", false, "Expected DIGIT but found end of file", 0},
  };
  for (const SlotCase& c : cases)
    expectSlots("Session_Expires", c, {"expires", "refresher", "params"});
  // Run alone, the parts that match give null, because their results go into slots. A literal that
  // does not match is reported at its own start, so "refreshe" fails at 0, while a bad value fails
  // at 10, just after "refresher=".
  const std::vector<RuleCase> rules = {
      {"s_e_expires", "60", true, "null", 2},
      {"s_e_refresher", "refresher=x", false, "Expected uac, uas but found 'x'", 10},
      {"s_e_refresher", "refresher=u", false, "Expected uac, uas but found 'u'", 10},
      {"s_e_refresher", "refreshe", false, "Expected refresher but found 'r'", 0},
      {"s_e_params", "@", false,
       expected("!, %, ', *, +, -, ., _, `, alphanum, refresher, ~", "'@'"), 0},
      {"s_e_params", "refresher=x", true, "null", 11},
  };
  for (const RuleCase& c : rules) expectCase(c);
  EXPECT_EQ(runRule("60", "s_e_expires").data->expires.value_or(-1), 60);
}

// ---- Reason -------------------------------------------------------------------------------------

TEST(Reason, GivesTheProtocolAndTheParameters) {
  // Digits after cause become a number, with 0 on overflow; anything else falls back to a generic
  // parameter, as "cause=abc" shows. Longer names must not be cut short: SIPX is a protocol of its
  // own and causes is a different parameter. A quoted text loses its quotes here, unlike a quoted
  // value in Event, and an empty one is present but blank.
  const std::vector<SlotCase> cases = {
      {"SIP;cause=200", true, "protocol=sip params={cause: 200}", 13},
      {"Q.850 ; Cause = 16", true, "protocol=q.850 params={cause: 16}", 18},
      {"SIPX", true, "protocol=sipx params={}", 4},
      {"SIP;cause=abc", true, "protocol=sip params={cause: abc}", 13},
      {"SIP;causes=1", true, "protocol=sip params={causes: 1}", 12},
      {"SIP;foo", true, "protocol=sip params={foo: null}", 7},
      {"SIP;cause=200;text=\"Call completed elsewhere\"", true,
       "protocol=sip params={cause: 200, text: Call completed elsewhere}", 45},
      {"SIP;text=Busy", true, "protocol=sip params={text: Busy}", 13},
      {"SIP;text=\"\"", true, "protocol=sip params={text: }", 11},
      // One reason value only: a comma ends the match.
      {"SIP;cause=200, Q.850;cause=16", true, "protocol=sip params={cause: 200}", 13},
      {"SIP;cause=99999999999999999999", true, "protocol=sip params={cause: 0}", 30},
      {"", false, expected("!, %, ', *, +, -, ., SIP, _, `, alphanum, ~", "end of file"), 0},
      {";cause=1", false, expected("!, %, ', *, +, -, ., SIP, _, `, alphanum, ~", "';'"), 0},
  };
  for (const SlotCase& c : cases) expectSlots("Reason", c, {"protocol", "params"});
  // On its own reason_cause insists on digits and fails at 6, just after "cause="; the fallback to
  // a generic parameter belongs to the rules above it.
  const std::vector<RuleCase> rules = {
      {"reason_cause", "cause=x", false, "Expected DIGIT but found 'x'", 6},
      {"reason_cause", "caus", false, "Expected cause but found 'c'", 0},
      {"reason_param", "@", false, expected("!, %, ', *, +, -, ., _, `, alphanum, cause, ~", "'@'"),
       0},
      {"reason_param", "cause=7", true, "null", 7},
  };
  for (const RuleCase& c : rules) expectCase(c);
  const RunResult r = runRule("SIP;cause=487", "Reason");
  // Text values print without quotes, so the tables above cannot tell the number 487 from the text
  // 487; the type is checked directly.
  EXPECT_TRUE(r.data->params->find("cause")->isInteger());
}

}  // namespace
}  // namespace corvane
