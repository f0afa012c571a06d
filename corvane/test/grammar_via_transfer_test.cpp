// Via values, Refer-To and Replaces, and Subscription-State: the ParsedData slots each fills,
// where the match ends, and the failures.
#include "grammar_test_support.h"

namespace corvane {
namespace {

std::string viaSlots(const ParsedData& d) {
  return "protocol=" + d.protocol.value_or("-") + " host=" + d.host.value_or("-") +
         " host_type=" + d.host_type.value_or("-") +
         " port=" + (d.port ? std::to_string(*d.port) : "-") + " branch=" + d.branch.value_or("-") +
         " params=" + d.field("params").toDebugString();
}

struct SlotCase {
  std::string input;
  std::string slots;
  int end;  // -1: the whole input
};

std::ostream& operator<<(std::ostream& os, const SlotCase& c) { return os << c.input; }

int endOf(const SlotCase& c) { return c.end < 0 ? static_cast<int>(c.input.size()) : c.end; }

class Via : public ::testing::TestWithParam<SlotCase> {};

TEST_P(Via, FillsTheViaSlots) {
  const SlotCase& c = GetParam();
  const RunResult r = runRule(c.input, "Via");
  ASSERT_TRUE(r.ok) << c << ": " << r.error;
  ASSERT_TRUE(r.value.isParsedData());
  EXPECT_EQ(r.value.parsedData(), r.data);
  EXPECT_EQ(viaSlots(*r.data), c.slots) << c;
  EXPECT_EQ(r.end, endOf(c)) << c;
}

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

TEST(ViaRule, FailsAtTheStartOrWithoutTheSpaceBeforeTheHost) {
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

}  // namespace
}  // namespace corvane
