// Host names, IPv4 and IPv6 addresses, host tokens and host-port pairs: what they match and what
// they record in ParsedData.
#include "grammar_test_support.h"

namespace corvane {
namespace {

// Runs grammar rules on short inputs and compares the recorded host, kind and port, the matched
// length, the value's debug text or the error text. Rows of HostCase drive two parameterized
// tests, one through runRule and one through a GrammarParser with recording switched off, so each
// row has to hold both ways. Recorded data is compared for failing rows too, since a failed rule
// can leave writes behind. The plain tests after the table cover value shapes, bracketed addresses
// and exact error messages.
struct HostCase {
  std::string rule;
  std::string input;
  bool ok;
  std::string host;      // recorded host; "-" for absent
  std::string hostType;  // recorded kind; "-" for absent
  int port;              // recorded port; -1 for absent
  int end;               // end position on success
};

// The assertions stream the case into their message, so a failing row names itself, for example as
// host on "a..b".
std::ostream& operator<<(std::ostream& os, const HostCase& c) {
  return os << c.rule << " on \"" << c.input << "\"";
}

class HostRules : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostRules, RecordHostKindAndPort) {
  const HostCase& c = GetParam();
  const RunResult r = runRule(c.input, c.rule);
  // A wrong outcome ends the test for this row here, with the parser's error in the message,
  // before the recorded fields are compared.
  ASSERT_EQ(r.ok, c.ok) << c << ": " << r.error;
  // This comparison also runs when the rule fails: "[1::2" lacks its closing bracket, yet the row
  // expects host 1::2 and kind IPv6.
  EXPECT_EQ(r.data->host.value_or("-"), c.host) << c;
  EXPECT_EQ(r.data->host_type.value_or("-"), c.hostType) << c;
  // Absent has to differ from port 0, which "alpha.beta:" records because its colon has no digits
  // after it.
  EXPECT_EQ(r.data->port.value_or(-1), c.port) << c;
  if (c.ok) {
    // Failing rows carry 0 as a filler, so the end is compared only after a match.
    EXPECT_EQ(r.end, c.end) << c;
  }
}

// A run that records no failures reads host names and IPv4 addresses by their bytes: it must
// match and record exactly what the recording run does.
TEST_P(HostRules, RecordTheSameWithoutFailureRecords) {
  const HostCase& c = GetParam();
  GrammarParser parser;
  // Must come before parse, or this run would not use the path under test.
  parser.setRecording(false);
  parser.parse(c.input, c.rule);
  ASSERT_EQ(parser.success(), c.ok) << c;
  EXPECT_EQ(parser.data()->host.value_or("-"), c.host) << c;
  EXPECT_EQ(parser.data()->host_type.value_or("-"), c.hostType) << c;
  EXPECT_EQ(parser.data()->port.value_or(-1), c.port) << c;
  if (c.ok) {
    EXPECT_EQ(parser.end(), c.end) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostRules,
    ::testing::Values(
        HostCase{"host", "Alpha.Beta.COM", true, "alpha.beta.com", "domain", -1, 14},
        HostCase{"host", "alpha.beta.", true, "alpha", "domain", -1, 5},
        HostCase{"host", "a.1b", true, "a", "domain", -1, 1},
        HostCase{"host", "123ABC", true, "123ABC", "domain", -1, 6},
        HostCase{"host", "1.2.3.4", true, "1.2.3.4", "IPv4", -1, 7},
        HostCase{"host", "1.2.3.a", true, "1.2.3.a", "domain", -1, 7},
        HostCase{"host", "1.2.3.4a", true, "1.2.3.4", "IPv4", -1, 7},
        HostCase{"host", "my_host-1.example", true, "my_host-1.example", "domain", -1, 17},
        HostCase{"host", "[1:2::3]", true, "[1:2::3]", "IPv6", -1, 8},
        HostCase{"IPv6address", "1:2::3", true, "1:2::3", "IPv6", -1, 6},
        HostCase{"host", "[::1]", true, "[::1]", "IPv6", -1, 5},
        HostCase{"host", "[1:2:3:4:5:6:7:8]", true, "[1:2:3:4:5:6:7:8]", "IPv6", -1, 17},
        HostCase{"host", "[1::]", true, "[1::]", "IPv6", -1, 5},
        HostCase{"host", "[::ffff:10.0.0.1]", true, "[::ffff:10.0.0.1]", "IPv6", -1, 17},
        HostCase{"host", "[2001:DB8::a:b:c]", true, "[2001:DB8::a:b:c]", "IPv6", -1, 17},
        HostCase{"host", "[fe80::1:2:3:4:5]", true, "[fe80::1:2:3:4:5]", "IPv6", -1, 17},
        HostCase{"IPv6reference", "[::]", false, "-", "-", -1, 0},
        // RFC 3261's ABNF puts one colon more before an IPv4 tail after "::"; RFC 5118 4.10
        // asks that both forms be accepted, inside brackets.
        HostCase{"host", "[2001:db8:::192.0.2.1]", true, "[2001:db8:::192.0.2.1]", "IPv6", -1, 22},
        HostCase{"host", "[:::192.0.2.1]", true, "[:::192.0.2.1]", "IPv6", -1, 14},
        HostCase{"host", "[2001:db8::192.0.2.1]", true, "[2001:db8::192.0.2.1]", "IPv6", -1, 21},
        HostCase{"IPv6reference", "[2001:db8::::192.0.2.1]", false, "2001:db8::", "IPv6", -1, 0},
        HostCase{"IPv6reference", "[2001:db8:::1]", false, "2001:db8::", "IPv6", -1, 0},
        // The address's own writes stay when the closing bracket is missing.
        HostCase{"IPv6reference", "[1::2", false, "1::2", "IPv6", -1, 0},
        HostCase{"IPv4address", "1.2.3.256", true, "1.2.3.25", "IPv4", -1, 8},
        HostCase{"IPv4address", "1.02.3.4", false, "-", "-", -1, 0},
        HostCase{"IPv4address", "255.255.255.255", true, "255.255.255.255", "IPv4", -1, 15},
        HostCase{"IPv4address", "0.9.10.99", true, "0.9.10.99", "IPv4", -1, 9},
        HostCase{"IPv4address", "100.199.200.249", true, "100.199.200.249", "IPv4", -1, 15},
        HostCase{"IPv4address", "250.251.252.253", true, "250.251.252.253", "IPv4", -1, 15},
        HostCase{"IPv4address", "260.1.2.3", false, "-", "-", -1, 0},
        HostCase{"IPv4address", "1.2.3", false, "-", "-", -1, 0},
        HostCase{"IPv4address", "1.2.3.", false, "-", "-", -1, 0},
        HostCase{"host", "203.0.113.10:5060", true, "203.0.113.10", "IPv4", -1, 12},
        HostCase{"host", "1.2.3.4-x", true, "1.2.3.4", "IPv4", -1, 7},
        HostCase{"host", "a.b.c-d_e", true, "a.b.c-d_e", "domain", -1, 9},
        HostCase{"host", "a..b", true, "a", "domain", -1, 1},
        HostCase{"hostname", "1.2.3", false, "-", "-", -1, 0},
        HostCase{"hostname", "a.b.", false, "-", "-", -1, 0},
        HostCase{"hostname", "9a.b-", true, "9a.b-", "domain", -1, 5},
        HostCase{"hostport", "alpha.beta:5060", true, "alpha.beta", "domain", 5060, 15},
        HostCase{"hostport", "alpha.beta:", true, "alpha.beta", "domain", 0, 11},
        HostCase{"hostport", "alpha.beta:123456", true, "alpha.beta", "domain", 12345, 16},
        HostCase{"hostport", "alpha.beta:99999", true, "alpha.beta", "domain", 99999, 16},
        HostCase{"hostport", "alpha.beta", true, "alpha.beta", "domain", -1, 10},
        HostCase{"hostport", "[::1]:5061", true, "[::1]", "IPv6", 5061, 10},
        HostCase{"hostport", "10.0.0.1:5060", true, "10.0.0.1", "IPv4", 5060, 13}));

TEST(HostValues, AreTheMapOfKindAndHost) {
  EXPECT_EQ(runRule("Example.COM", "host").value.toDebugString(),
            "{host_type: domain, host: example.com}");
  // A colon without digits keeps its pair, with null for the port; with no colon, as in the next
  // check, the whole second element is null.
  EXPECT_EQ(runRule("h:5", "hostport").value.toDebugString(),
            "[{host_type: domain, host: h}, [:, null]]");
  EXPECT_EQ(runRule("h", "hostport").value.toDebugString(), "[{host_type: domain, host: h}, null]");
  EXPECT_EQ(runRule("ab-c", "domainlabel").value.toDebugString(), "[a, [b, -, c]]");
  EXPECT_EQ(runRule("a1_", "toplabel").value.toDebugString(), "[a, [1, _]]");
  // The list has a fixed four places, and digits that are not there show as null.
  EXPECT_EQ(runRule("aB", "h16").value.toDebugString(), "[a, B, null, null]");
  EXPECT_EQ(runRule("1:2", "ls32").value.toDebugString(), "[[1, null, null, null], :, [2, null, null, null]]");
  // 256 is above the octet range, so the match falls back to the two digits 2 and 5 and leaves the
  // 6; 250 and 249 below take three digits through different alternatives.
  EXPECT_EQ(runRule("256", "dec_octet").value.toDebugString(), "[2, 5]");
  EXPECT_EQ(runRule("250", "dec_octet").value.toDebugString(), "[25, 0]");
  EXPECT_EQ(runRule("249", "dec_octet").value.toDebugString(), "[2, 4, 9]");
  EXPECT_EQ(runRule("199", "dec_octet").value.toDebugString(), "[1, 9, 9]");
  EXPECT_EQ(runRule("01", "dec_octet").value.toDebugString(), "0");
  EXPECT_EQ(runRule("", "port").value.toDebugString(), "null");
}

TEST(HostWrites, OfABracketedAddressHappenInOrderAndAreNotRepeated) {
  // The IPv4 tail records itself first, then the address, then the reference with brackets.
  const RunResult r = runRule("[::ffff:10.0.0.1]", "IPv6reference");
  ASSERT_TRUE(r.ok);
  // Each write replaces the one before, so only the last, bracketed text is left to see.
  EXPECT_EQ(*r.data->host, "[::ffff:10.0.0.1]");
  // Started one rule lower, no reference adds brackets, and the address's own text remains instead
  // of the tail's 10.0.0.1.
  const RunResult tail = runRule("::ffff:10.0.0.1", "IPv6address");
  EXPECT_EQ(*tail.data->host, "::ffff:10.0.0.1");
}

// On failure the last two fields are the full message and the position it refers to, here mostly 0
// because the first character already fails.
TEST(HostErrors, NameWhatWasExpected) {
  expectCase({"host", "", false, "Unexpected end of file", 0});
  expectCase({"hostname", "-a", false, "Expected ALPHA but found '-'", 0});
  // Both alternatives fail at position 0, so the message lists them together.
  expectCase({"IPv6address", "x", false, "Expected ::, h16 but found 'x'", 0});
  expectCase({"IPv6reference", "x", false, "Expected [ but found 'x'", 0});
  expectCase({"h16", "x", false, "Expected h16 but found 'x'", 0});
  expectCase({"domainlabel", "-", false, "Expected alphanum but found '-'", 0});
  // The last octet could have gone on with a digit; the missing "." records nothing.
  expectCase({"IPv4address", "1.2.3", false, "Expected DIGIT but found end of file", 5});
}

}  // namespace
}  // namespace corvane
