// Generic parameters, display names, name-addr values and the one-value name-addr header.
#include "grammar_test_support.h"

#include <corvane/name_addr_header.h>

namespace corvane {
namespace {

constexpr const char* kTokenItems = "!, %, ', *, +, -, ., _, `, alphanum, ~";

// ---- generic_param and gen_value ----------------------------------------------------------------

struct ParamCase {
  std::string input;
  std::string params;  // the recorded map, as debug text
  int end;
};

std::ostream& operator<<(std::ostream& os, const ParamCase& c) {
  return os << c.input;
}

class GenericParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(GenericParam, RecordsTheParameterUnderItsLowerCasedName) {
  const ParamCase& c = GetParam();
  const RunResult r = runRule(c.input, "generic_param");
  ASSERT_TRUE(r.ok) << c << ": " << r.error;
  EXPECT_TRUE(r.value.isAbsent()) << c;
  EXPECT_EQ(paramsOf(*r.data), c.params) << c;
  EXPECT_EQ(r.end, c.end) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Values, GenericParam,
    ::testing::Values(ParamCase{"Lr", "{lr: null}", 2}, ParamCase{"Foo=Bar", "{foo: Bar}", 7},
                      ParamCase{"x = y", "{x: y}", 5}, ParamCase{"x=\"a b\"", "{x: \"a b\"}", 7},
                      // An unquoted value is one token: the rest is not read.
                      ParamCase{"x=a b", "{x: a}", 3},
                      // "=" without a value: the option is undone and the parameter has no value.
                      ParamCase{"x=", "{x: null}", 1}, ParamCase{"x=;", "{x: null}", 1},
                      ParamCase{"maddr=10.0.0.1", "{maddr: 10.0.0.1}", 14},
                      ParamCase{"received=sip.Example.com", "{received: sip.Example.com}", 24},
                      ParamCase{"received=[2001:db8::1]",
                                "{received: {host_type: IPv6, host: [2001:db8::1]}}", 22}));

TEST(GenericParam, ABracketedValueIsAHostRecordAndSetsTheHostSlots) {
  const RunResult r = runRule("received=[::1]", "generic_param");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->host.value_or("-"), "[::1]");
  EXPECT_EQ(r.data->host_type.value_or("-"), "IPv6");
  // A host name written as a value is a token: the host rules do not run.
  const RunResult token = runRule("received=example.com", "generic_param");
  EXPECT_FALSE(token.data->host.has_value());
}

TEST(GenericParam, ABranchInAnyCaseAlsoGoesToTheBranchSlot) {
  RunResult r = runRule("BRANCH=z9hG4bK.Ab", "generic_param");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->branch.value_or("-"), "z9hG4bK.Ab");
  EXPECT_EQ(paramsOf(*r.data), "{branch: z9hG4bK.Ab}");
  // A bracketed branch value gives the branch slot the host text.
  r = runRule("branch=[::1]", "generic_param");
  EXPECT_EQ(r.data->branch.value_or("-"), "[::1]");
  r = runRule("branch", "generic_param");
  EXPECT_FALSE(r.data->branch.has_value());
}

TEST(GenericParam, Failures) {
  expectCase(
      {"generic_param", "@", false, std::string("Expected ") + kTokenItems + " but found '@'", 0});
  expectCase({"generic_param", "", false,
              std::string("Expected ") + kTokenItems + " but found end of file", 0});
  expectCase({"gen_value", "@", false, "Unexpected '@'", 0});
  expectCase({"gen_value", "", false, "Unexpected end of file", 0});
  expectCase({"gen_value", "\"open", false, "Expected DQUOTE but found end of file", 5});
  expectCase({"gen_value", "[::1", false, "Expected DIGIT but found end of file", 4});
  expectCase({"gen_value", "tok en", true, "tok", 3});
  expectCase({"gen_value", "\"q\\\"d\" x", true, "\"q\\\"d\"", 6});
}

// ---- display_name ------------------------------------------------------------------------------

TEST(DisplayName, WordsAreJoinedByOneSpaceAndQuotedNamesKeptAsWritten) {
  const std::vector<RuleCase> cases = {
      {"display_name", "Alice   Smith <", true, "Alice Smith", 14},
      {"display_name", "Alice\tSmith", true, "Alice Smith", 11},
      {"display_name", "Alice\r\n Smith", true, "Alice Smith", 13},
      {"display_name", "  Alice ", true, "Alice", 8},
      {"display_name", "\"Alice   Smith\"", true, "Alice   Smith", 15},
      {"display_name", "  \"Bob\"  <", true, "Bob", 9},
      // Backslash escapes stay as received.
      {"display_name", "\"a\\\"b\"", true, "a\\\"b", 6},
      {"display_name", "\"Zo\xC3\xAB\"", true, "Zo\xC3\xAB", 6},
      {"display_name", "\"\"", true, "", 2},
      // A byte that is neither a token byte nor white space ends an unquoted name.
      {"display_name", "Zo\xC3\xAB", true, "Zo", 2},
      {"display_name", "@", false,
       "Expected !, %, ', *, +, -, ., DQUOTE, _, `, alphanum, ~ but found '@'", 0},
      {"display_name", "", false,
       "Expected !, %, ', *, +, -, ., DQUOTE, _, `, alphanum, ~ but found end of file", 0},
      {"display_name", "\"open", false, "Expected DQUOTE but found end of file", 5},
  };
  for (const RuleCase& c : cases) expectCase(c);
  EXPECT_EQ(runRule("\"Bob\"", "display_name").data->display_name.value_or("-"), "Bob");
}

// ---- name_addr ---------------------------------------------------------------------------------

TEST(NameAddr, LeavesTheAddressAndDisplayNameInTheirSlots) {
  RunResult r = runRule("\"Bob\" <sip:bob@h;lr> ;x", "name_addr");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, 21);  // the white space after ">" belongs to RAQUOT
  ASSERT_NE(r.data->uri, nullptr);
  EXPECT_EQ(r.data->uri->toString(), "sip:bob@h;lr");
  EXPECT_EQ(r.data->display_name.value_or("-"), "Bob");

  expectCase({"name_addr", "<sip:h>", true,
              "[null, <, [null, :, null, [{host_type: domain, host: h}, null], [], null], >]", 7});
}

TEST(NameAddr, Failures) {
  const std::vector<RuleCase> cases = {
      {"name_addr", "<1tel:+1234>", false, "Expected uri_scheme but found '1'", 1},
      {"name_addr", "Zo\xC3\xAB <sip:h>", false, "Expected < but found '\xC3\x83'", 2},
      {"name_addr", "<sip:h", false, "Expected > but found end of file", 6},
      {"name_addr", "", false, "Expected < but found end of file", 0},
      {"name_addr", "sip:h", false, "Expected < but found ':'", 3},
  };
  for (const RuleCase& c : cases) expectCase(c);
  // A display name that matched stays even though the name-addr failed.
  const RunResult r = runRule("\"Bob\" sip:h", "name_addr");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.data->display_name.value_or("-"), "Bob");
  // The same non-ASCII name in double quotes is accepted.
  EXPECT_TRUE(runRule("\"Zo\xC3\xAB\" <sip:h>", "name_addr").ok);
}

// ---- Name_Addr_Header ---------------------------------------------------------------------------

TEST(NameAddrHeaderRule, BuildsOneHeaderFromTheSlots) {
  const std::vector<RuleCase> cases = {
      {"Name_Addr_Header", "\"A\" \"B\" <sip:h>", true, "\"B\" <sip:h>", 15},
      {"Name_Addr_Header", "Alice Smith<sip:a@h>", true, "\"Alice Smith\" <sip:a@h>", 20},
      {"Name_Addr_Header", "<sip:a@h>;tag=x;expires=5", true, "<sip:a@h>;tag=x;expires=5", 25},
      {"Name_Addr_Header", "<sip:a@h> ; x=1;X=2", true, "<sip:a@h>;x=2", 19},
      {"Name_Addr_Header", "<sip:a@h;lr>;Lr", true, "<sip:a@h;lr>;lr", 15},
      {"Name_Addr_Header", "<sip:a@h>;received=[::1]", true, "<sip:a@h>;received=[::1]", 24},
      {"Name_Addr_Header", "<sip:a@h>;q=\"x y\"", true, "<sip:a@h>;q=\"x y\"", 17},
      // The rest after the last parameter is not read.
      {"Name_Addr_Header", "<sip:a@h>;x=1, <sip:b@h>", true, "<sip:a@h>;x=1", 13},
      {"Name_Addr_Header", "<sip:a@h>;", true, "<sip:a@h>", 9},
      // The address matched but cannot be built: -1, not a failure.
      {"Name_Addr_Header", "<sip:h?-=1>", true, "-1", 11},
      {"Name_Addr_Header", "sip:h", false, "Expected < but found ':'", 3},
      {"Name_Addr_Header", "", false, "Expected < but found end of file", 0},
      {"Name_Addr_Header", "<tel:>", false, "Expected uri_scheme but found 't'", 1},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(NameAddrHeaderRule, ParametersAreTextsAndTheDisplayNameIsAbsentWithoutOne) {
  const RunResult r = runRule("<sip:a@h>;tag=x;expires=5;lr", "Name_Addr_Header");
  ASSERT_TRUE(r.value.isNameAddr());
  const NameAddrHeader& header = *r.value.nameAddr();
  EXPECT_FALSE(header.display_name.has_value());
  EXPECT_EQ(header.getParam("TAG").value_or("-"), "x");
  EXPECT_EQ(header.getParam("expires").value_or("-"), "5");
  EXPECT_TRUE(header.hasParam("lr"));
  EXPECT_FALSE(header.getParam("lr").has_value());
  EXPECT_TRUE(header.uri->params().empty());
  // The single-value build leaves the slots as they are.
  EXPECT_EQ(header.uri, r.data->uri);
  EXPECT_EQ(paramsOf(*r.data), "{tag: x, expires: 5, lr: null}");
}

}  // namespace
}  // namespace corvane
