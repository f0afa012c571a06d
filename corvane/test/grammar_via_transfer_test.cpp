// Via values, Refer-To and Replaces, and Subscription-State: the ParsedData slots each fills,
// where the match ends, and the failures.
#include "grammar_test_support.h"

namespace corvane {
namespace {

// An unset slot prints as "-", which keeps it apart from one that was set to zero: "SIP/2.0/TCP h"
// gives port=-, while "SIP/2.0/TCP h:" gives port=0. The map of leftover parameters comes last, so
// a parameter that filled a slot but was also kept in the map shows up twice.
std::string viaSlots(const ParsedData& d) {
  return "protocol=" + d.protocol.value_or("-") + " host=" + d.host.value_or("-") +
         " host_type=" + d.host_type.value_or("-") +
         " port=" + (d.port ? std::to_string(*d.port) : "-") + " branch=" + d.branch.value_or("-") +
         " params=" + d.field("params").toDebugString();
}

// Shared by the Via, Replaces and Subscription-State suites. The slots text must be spelled
// exactly as that suite's printing function writes it, spaces and order included, because the two
// are compared as whole strings.
struct SlotCase {
  std::string input;
  std::string slots;
  int end;  // -1: the whole input
};

// Lets both the failure messages below and GoogleTest's own parameter listing show the input text.
std::ostream& operator<<(std::ostream& os, const SlotCase& c) { return os << c.input; }

// The end counts the characters the rule consumed. A value below the input's length means that the
// rule still succeeded and left the rest unread, which is how trailing junk shows itself in these
// cases.
int endOf(const SlotCase& c) { return c.end < 0 ? static_cast<int>(c.input.size()) : c.end; }

// The rule matches and gives the parser's own record, whose slots read as the case says.
void expectRecord(std::string_view rule, const SlotCase& c, std::string (*slots)(const ParsedData&)) {
  // Takes the printing function as a pointer, so the three suites share these checks and differ
  // just in the rule and the slots they print.
  const RunResult r = runRule(c.input, rule);
  // A failed ASSERT leaves this helper alone and not the calling test. That is enough here, as the
  // callers do nothing after the call.
  ASSERT_TRUE(r.ok) << c << ": " << r.error;
  ASSERT_TRUE(r.value.isParsedData()) << c;
  // Compares the pointers: the value must be the very record the parser filled, and a copy with
  // equal slots would not pass.
  EXPECT_EQ(r.value.parsedData(), r.data) << c;
  EXPECT_EQ(slots(*r.data), c.slots) << c;
  EXPECT_EQ(r.end, endOf(c)) << c;
}

// Optional parts match as far as they can and the rest is left over. In "SIP/2.0/TCP
// h:123456;branch=x" the first 12 characters lead up to the host, then come "h", ":" and at most
// five digits, so the match ends at 12 + 1 + 1 + 5 = 19 with port 12345 and no branch. An
// unbracketed fe80::1 reads as host fe80, a colon and an empty port, giving port 0 and end 17.
class Via : public ::testing::TestWithParam<SlotCase> {};

// The record starts fresh for each case, so a "-" in the expected text also proves that nothing
// else in the value wrote that slot.
TEST_P(Via, FillsTheViaSlots) { expectRecord("Via", GetParam(), viaSlots); }

// A received that is an IP address replaces the host, and so does maddr, which is lower-cased as
// well. A received name such as Other.Example leaves the host alone and stays in params, while the
// bracketed [::1] does both. Values joined by commas write to one record: after "a:5, SIP/2.0/TCP
// c" the host is c but the port is still 5, because the second value set none. A second value that
// breaks off must leave the first untouched, so the host stays a and the end is 23.
INSTANTIATE_TEST_SUITE_P(
    ViaParms, Via,
    ::testing::Values(
        SlotCase{"SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bKnashds7",
                 "protocol=SIP host=df7jal23ls0d.invalid host_type=domain port=- branch=z9hG4bKnashds7 params={}", -1},
        SlotCase{"sip/2.0/tcp Pc33.Atlanta.COM:5060 ;BRANCH=z9hG4bK776asdhds ; rport",
                 "protocol=SIP host=Pc33.Atlanta.COM host_type=domain port=5060 branch=z9hG4bK776asdhds params={rport: null}", -1},
        SlotCase{"SIPX/2.0/UDP h", "protocol=SIPX host=h host_type=domain port=- branch=- params={}", -1},
        SlotCase{"SIP / 2.0 / Made-Up\t\th", "protocol=SIP host=h host_type=domain port=- branch=- params={}", -1},
        SlotCase{"SIP/2.0/TLS [2001:db8::9:1]:5061;branch=z",
                 "protocol=SIP host=[2001:db8::9:1] host_type=IPv6 port=5061 branch=z params={}", -1},
        SlotCase{"SIP/2.0/TCP 192.0.2.4;received=192.0.2.99",
                 "protocol=SIP host=192.0.2.99 host_type=IPv4 port=- branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP h;received=2001:db8::1",
                 "protocol=SIP host=2001:db8::1 host_type=IPv6 port=- branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP h;received=Other.Example",
                 "protocol=SIP host=h host_type=domain port=- branch=- params={received: Other.Example}", -1},
        SlotCase{"SIP/2.0/TCP h;received=[::1]",
                 "protocol=SIP host=[::1] host_type=IPv6 port=- branch=- params={received: {host_type: IPv6, host: [::1]}}", -1},
        SlotCase{"SIP/2.0/TCP h;maddr=Relay.Example.COM",
                 "protocol=SIP host=relay.example.com host_type=domain port=- branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP fe80::1;branch=x",
                 "protocol=SIP host=fe80 host_type=domain port=0 branch=- params={}", 17},
        SlotCase{"SIP/2.0/TCP h:", "protocol=SIP host=h host_type=domain port=0 branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP h:123456;branch=x", "protocol=SIP host=h host_type=domain port=12345 branch=- params={}", 19},
        SlotCase{"SIP/2.0/TCP h;rport=", "protocol=SIP host=h host_type=domain port=- branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP h;rport=5060;x", "protocol=SIP host=h host_type=domain port=- branch=- params={x: null}", -1},
        SlotCase{"SIP/2.0/TCP h;ttl=255;ttlx=1", "protocol=SIP host=h host_type=domain port=- branch=- params={ttlx: 1}", -1},
        SlotCase{"SIP/2.0/TCP h;ttl=1234", "protocol=SIP host=h host_type=domain port=- branch=- params={}", 21},
        SlotCase{"SIP/2.0/TCP h;branch=\"q\"", "protocol=SIP host=h host_type=domain port=- branch=\"q\" params={branch: \"q\"}", -1},
        SlotCase{"SIP/2.0/TCP a;branch=b1, SIP/2.0/TCP c:7",
                 "protocol=SIP host=c host_type=domain port=7 branch=b1 params={}", -1},
        SlotCase{"SIP/2.0/TCP a:5, SIP/2.0/TCP c", "protocol=SIP host=c host_type=domain port=5 branch=- params={}", -1},
        SlotCase{"SIP/2.0/TCP a;branch=b1, SIP/2.0/TCP", "protocol=SIP host=a host_type=domain port=- branch=b1 params={}", 23},
        SlotCase{"SIP/2.0/TCP a;branch=b1 junk", "protocol=SIP host=a host_type=domain port=- branch=b1 params={}", 23}));

// In "SIP/2.0/UDPh" the transport token swallows the h, so the missing space is noticed at
// position 12, the end of the input. The host 2001:db8::1 is refused at its first digit, unlike
// fe80::1 above, which can at least begin as a domain name.
TEST(ViaRule, FailsAtTheStartOrWithoutTheSpaceBeforeTheHost) {
  // Each case gives the rule, the input, whether it should match, the printed value or else the
  // error message, and the position reached.
  for (const RuleCase& c : {
           RuleCase{"Via", "", false,
                    "Expected !, %, ', *, +, -, ., SIP, _, `, alphanum, ~ but found end of file", 0},
           RuleCase{"Via", " SIP/2.0/UDP h", false,
                    "Expected !, %, ', *, +, -, ., SIP, _, `, alphanum, ~ but found ' '", 0},
           RuleCase{"Via", "SIP/2.0/UDPh", false, "Expected ' ', '\\t' but found end of file", 12},
           RuleCase{"Via", "SIP/2.0/UDP 2001:db8::1", false, "Unexpected '2'", 12},
           RuleCase{"Via", "SIP/2.0", false, "Expected / but found end of file", 7},
       }) {
    expectCase(c);
  }
}

// These values explain results of the whole rule. An empty via_port is a match worth 0, hence
// port=0 for "h:". A bare rport fails response_port for want of "=", so in a full Via it lands in
// params as rport: null. The ttl takes up to three digits: "2550" gives 255 and leaves the last 0
// unread, and "064" is decimal 64.
TEST(ViaRule, TheSubRulesYieldTheirOwnValues) {
  for (const RuleCase& c : {
           RuleCase{"ttl", "5", true, "5", 1},
           RuleCase{"ttl", "064", true, "64", 3},
           RuleCase{"ttl", "2550", true, "255", 3},
           RuleCase{"via_port", "", true, "0", 0},
           RuleCase{"via_branch", "Branch = z9", true, "z9", 11},
           RuleCase{"response_port", "rport", false, "Expected = but found end of file", 5},
           RuleCase{"protocol_name", "sIp", true, "SIP", 3},
           RuleCase{"transport", "ws", true, "null", 2},
       }) {
    expectCase(c);
  }
}

// ---- Refer-To --------------------------------------------------------------------------------------

struct ReferCase {
  std::string input;
  std::string header;  // toString of the NameAddrHeader, "-1", or "fail: <message>"
  int end;             // -1: the whole input
};

std::ostream& operator<<(std::ostream& os, const ReferCase& c) { return os << c.input; }

class ReferTo : public ::testing::TestWithParam<ReferCase> {};

// Compares the header through its toString, so the expected text is the normalised form and may
// differ from the input, as with the angle brackets added around a bare URI.
TEST_P(ReferTo, BuildsTheTargetHeader) {
  const ReferCase& c = GetParam();
  const RunResult r = runRule(c.input, "Refer_To");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test. The prefix "fail: " has six characters, hence the substr(6) that cuts out the
  // message.
  if (c.header.rfind("fail: ", 0) == 0) {
    EXPECT_FALSE(r.ok) << c;
    EXPECT_EQ(r.error, c.header.substr(6)) << c;
    return;
  }
  ASSERT_TRUE(r.ok) << c << ": " << r.error;
  // Here the rule did match, to the end of the input, but no header could be built from
  // "<sip:u@h?-=1>". That is a success with the value -1, distinct from a grammar failure.
  if (c.header == "-1") {
    EXPECT_EQ(r.value, GrammarValue(-1)) << c;
  } else {
    // Must stop the test on any other kind of value, since the next line dereferences the header.
    ASSERT_TRUE(r.value.isNameAddr()) << c << ": " << r.value.toDebugString();
    EXPECT_EQ(r.value.nameAddr()->toString(), c.header) << c;
  }
  EXPECT_EQ(r.end, c.end < 0 ? static_cast<int>(c.input.size()) : c.end) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ReferTo,
    ::testing::Values(
        ReferCase{"\"Bob\" <sip:bob@b.example;transport=tcp?Replaces=abc%40h%3Bto-tag%3D1>;x=1",
                  "\"Bob\" <sip:bob@b.example;transport=tcp?Replaces=abc%40h%3Bto-tag%3D1>;x=1", -1},
        ReferCase{"sip:bob@b.example;method=INVITE", "<sip:bob@b.example>;method=INVITE", -1},
        ReferCase{"sip:bob@b.example?Replaces=x", "<sip:bob@b.example>", 17},
        ReferCase{"SIP:Bob@B.Example", "<sip:Bob@b.example>", -1},
        ReferCase{"<sip:carol@c.example>;Tag=9", "<sip:carol@c.example>;tag=9", -1},
        ReferCase{"<sip:u@h?-=1>", "-1", -1},
        // A target of another scheme is kept opaque; the call layer refuses it (416).
        ReferCase{"<tel:+1234>", "<tel:+1234>", -1},
        ReferCase{"tel:+1234", "<tel:+1234>", -1},
        ReferCase{"<tel:>", "fail: Expected uri_scheme but found 't'", 0},
        ReferCase{"", "fail: Expected <, uri_scheme but found end of file", 0}));

// ---- Replaces --------------------------------------------------------------------------------------

std::string replacesSlots(const ParsedData& d) {
  return "call_id=" + (d.has_call_id() ? d.call_id() : std::string("-")) +
         " to_tag=" + d.to_tag.value_or("-") + " from_tag=" + d.from_tag.value_or("-") +
         " params=" + d.field("params").toDebugString();
}

// The names to-tag and from-tag match in lower case only. "To-Tag=a" falls through to the general
// parameter rule, which lower-cases the name and stores it in params, leaving the to_tag slot
// empty. A quoted tag takes the same way.
class Replaces : public ::testing::TestWithParam<SlotCase> {};

TEST_P(Replaces, FillsTheDialogSlots) { expectRecord("Replaces", GetParam(), replacesSlots); }

// A repeated tag overwrites the earlier one, so to-tag=1 followed by to-tag=2 gives 2. The flag
// early-only is consumed without a trace in these slots, whereas early-onlyx is an ordinary
// parameter. "abc@;to-tag=a" ends at 3, because an @ without a word after it is not taken and the
// parameters are then out of reach.
INSTANTIATE_TEST_SUITE_P(
    CallIdsAndTags, Replaces,
    ::testing::Values(
        SlotCase{"98732@sip.example.com;to-tag=a;from-tag=b",
                 "call_id=98732@sip.example.com to_tag=a from_tag=b params={}", -1},
        SlotCase{"abc ; from-tag = b ;to-tag=a", "call_id=abc to_tag=a from_tag=b params={}", -1},
        SlotCase{"abc", "call_id=abc to_tag=- from_tag=- params={}", -1},
        SlotCase{"abc@;to-tag=a", "call_id=abc to_tag=- from_tag=- params={}", 3},
        SlotCase{"abc;To-Tag=a;FROM-TAG=b", "call_id=abc to_tag=- from_tag=- params={to-tag: a, from-tag: b}", -1},
        SlotCase{"abc;to-tag=\"a\"", "call_id=abc to_tag=- from_tag=- params={to-tag: \"a\"}", -1},
        SlotCase{"abc;to-tag=1;to-tag=2", "call_id=abc to_tag=2 from_tag=- params={}", -1},
        SlotCase{"abc;early-only;to-tag=a", "call_id=abc to_tag=a from_tag=- params={}", -1},
        SlotCase{"abc;early-onlyx;to-tag=a", "call_id=abc to_tag=a from_tag=- params={early-onlyx: null}", -1},
        SlotCase{"abc;to-tag=a;,;from-tag=b", "call_id=abc to_tag=a from_tag=- params={}", 12}));

// A call_id is a pair whose second part is null when there is no @. The to-tag parameter yields
// null because its result is the slot it fills, not its value.
TEST(ReplacesRule, FailsWithoutAWordAndTheSubRulesGiveTheirValues) {
  for (const RuleCase& c : {
           RuleCase{"Replaces", "", false,
                    "Expected !, %, ', (, ), *, +, -, ., /, :, <, >, ?, DQUOTE, [, \\, ], _, `, alphanum, {, }, ~ but found end of file", 0},
           RuleCase{"Replaces", ";to-tag=a", false,
                    "Expected !, %, ', (, ), *, +, -, ., /, :, <, >, ?, DQUOTE, [, \\, ], _, `, alphanum, {, }, ~ but found ';'", 0},
           RuleCase{"call_id", "a@b", true, "[a, [@, b]]", 3},
           RuleCase{"call_id", "a", true, "[a, null]", 1},
           RuleCase{"replaces_param", "early-only", true, "early-only", 10},
           RuleCase{"replaces_param", "to-tag=x", true, "null", 8},
           RuleCase{"early_flag", "Early-only", false, "Expected 'early-only' but found 'E'", 0},
           RuleCase{"to_tag", "To-tag=x", false, "Expected to-tag but found 'T'", 0},
       }) {
    expectCase(c);
  }
}

// ---- Subscription-State ----------------------------------------------------------------------------

std::string subscriptionSlots(const ParsedData& d) {
  return "state=" + d.state.value_or("-") + " reason=" + d.reason.value_or("-") +
         " expires=" + (d.expires ? std::to_string(*d.expires) : "-") +
         " params=" + d.field("params").toDebugString();
}

// Parameter names match in any case here, unlike the tags of Replaces: "Reason" and "EXPIRES" both
// fill their slots. The state itself is kept as written, so "Active" stays "Active".
class SubscriptionState : public ::testing::TestWithParam<SlotCase> {};

TEST_P(SubscriptionState, FillsTheSubscriberSlots) {
  expectRecord("Subscription_State", GetParam(), subscriptionSlots);
}

// "active;expires=60s;x=1" reads 60 and stops at the s, 6 + 11 = 17 characters in, so x is never
// seen. A known state is no more than a token: activeish is taken whole and not cut after active.
// Of two expires the later wins.
INSTANTIATE_TEST_SUITE_P(
    StatesAndParameters, SubscriptionState,
    ::testing::Values(
        SlotCase{"active;expires=3600", "state=active reason=- expires=3600 params={}", -1},
        SlotCase{"terminated;reason=timeout", "state=terminated reason=timeout expires=- params={}", -1},
        SlotCase{"terminated;reason=went-away", "state=terminated reason=went-away expires=- params={}", -1},
        SlotCase{"terminated ; Reason = noresource ; EXPIRES=5", "state=terminated reason=noresource expires=5 params={}", -1},
        SlotCase{"terminated;reason=\"timeout\"", "state=terminated reason=- expires=- params={reason: \"timeout\"}", -1},
        SlotCase{"pending;retry-after=30", "state=pending reason=- expires=- params={retry-after: 30}", -1},
        SlotCase{"pending;retry_after=30", "state=pending reason=- expires=- params={}", -1},
        SlotCase{"Active", "state=Active reason=- expires=- params={}", -1},
        SlotCase{"activeish;x", "state=activeish reason=- expires=- params={x: null}", -1},
        SlotCase{"active;expires=soon", "state=active reason=- expires=- params={expires: soon}", -1},
        SlotCase{"active;expires=60s;x=1", "state=active reason=- expires=60 params={}", 17},
        SlotCase{"active;expires=1;expires=2", "state=active reason=- expires=2 params={}", -1}));

// The last case shows why a quoted reason leaves the reason slot empty: event_reason_value takes
// no quote, so the text goes to params through the general rule.
TEST(SubscriptionStateRule, FailsOnAnEmptyValueOrOneThatBeginsOtherwiseThanWithAToken) {
  const std::string expected =
      "Expected !, %, ', *, +, -, ., _, `, active, alphanum, pending, terminated, ~ but found ";
  for (const RuleCase& c : {
           RuleCase{"Subscription_State", "", false, expected + "end of file", 0},
           RuleCase{"Subscription_State", ";expires=1", false, expected + "';'", 0},
           RuleCase{"Subscription_State", " active", false, expected + "' '", 0},
           RuleCase{"event_reason_value", "\"x\"", false,
                    "Expected !, %, ', *, +, -, ., _, `, alphanum, deactivated, giveup, invariant, noresource, probation, rejected, timeout, ~ but found '\"'", 0},
       }) {
    expectCase(c);
  }
}

}  // namespace
}  // namespace corvane
