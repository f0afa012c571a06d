// From, To, Contact, Route and Record-Route header values.
#include "grammar_header_support.h"

#include <corvane/name_addr_header.h>

#include <cstdio>

namespace corvane {
namespace {

// ---- From and To -------------------------------------------------------------------------------

TEST(FromTo, BuildOneHeaderWithItsTag) {
  const std::vector<RuleCase> cases = {
      // A bare address takes no URI parameters: what follows it are header parameters.
      {"From", "sip:alice@h;tag=1", true, "<sip:alice@h>;tag=1", 17},
      {"From", "sip:alice@h;transport=tcp", true, "<sip:alice@h>;transport=tcp", 25},
      {"From", "SIP:Alice@H;tag=1", true, "<sip:Alice@h>;tag=1", 17},
      {"From", "<sip:alice@h;transport=tcp>;tag=9", true, "<sip:alice@h;transport=tcp>;tag=9", 33},
      // A lower-case "s" that begins a display name: the bare address fails, the name-addr matches.
      {"From", "sales <sip:s@h>;tag=a", true, "\"sales\" <sip:s@h>;tag=a", 21},
      {"From", "\"Alice A.\" <sip:a@h> ;Tag=abc", true, "\"Alice A.\" <sip:a@h>;tag=abc", 29},
      {"From", "<sip:a@h>;TAG=abc;x", true, "<sip:a@h>;x;tag=abc", 19},
      {"From", "<sip:a@h>;tag=1;tag=2", true, "<sip:a@h>;tag=2", 21},
      {"From", "<sip:a@h>;tag", true, "<sip:a@h>;tag", 13},
      {"From", "<sip:a@h>;tag=\"q\"", true, "<sip:a@h>;tag=\"q\"", 17},
      // A quoted tag is a generic parameter; a later token tag replaces it in the header.
      {"From", "<sip:a@h>;tag=\"q\";tag=r", true, "<sip:a@h>;tag=r", 23},
      {"From", "<sip:a@h>;tagx=1", true, "<sip:a@h>;tagx=1", 16},
      // Parameters behind the first one that does not match are not read.
      {"From", "<sip:a@h>;tag=1;=x;y=2", true, "<sip:a@h>;tag=1", 15},
      {"To", "<sip:bob@h>", true, "<sip:bob@h>", 11},
      {"To", "Bob <sip:bob@h>;tag=8ab", true, "\"Bob\" <sip:bob@h>;tag=8ab", 23},
      // The address matched but cannot be built: -1.
      {"From", "<sip:h?-=1>;tag=1", true, "-1", 17},
      {"From", "", false, "Expected <, uri_scheme but found end of file", 0},
      {"From", "@", false, "Expected <, uri_scheme but found '@'", 0},
      {"From", "x", false, "Expected < but found end of file", 1},
      {"From", "sip:", false, "Unexpected end of file", 4},
      // A text that is neither a SIP address nor one of another scheme keeps the SIP forms' error.
      {"To", "tel", false, "Expected < but found end of file", 3},
      {"To", "<1tel:+1234>", false, "Expected uri_scheme but found '1'", 1},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(FromTo, TheTagIsTheHeadersParameterAndTheOtherParametersStayInParams) {
  RunResult r = runRule("\"Bob\" <sip:bob@h;lr>;tag=77;x=1", "From");
  ASSERT_TRUE(r.value.isNameAddr());
  const NameAddrHeader& header = *r.value.nameAddr();
  EXPECT_EQ(header.getParam("tag").value_or("-"), "77");
  EXPECT_EQ(header.display_name.value_or("-"), "Bob");
  EXPECT_TRUE(header.uri->hasParam("lr"));
  EXPECT_FALSE(header.hasParam("lr"));
  EXPECT_EQ(r.data->tag.value_or("-"), "77");
  EXPECT_EQ(paramsOf(*r.data), "{x: 1}");

  r = runRule("<sip:bob@h>", "To");
  EXPECT_FALSE(r.value.nameAddr()->display_name.has_value());
  EXPECT_FALSE(r.value.nameAddr()->getParam("tag").has_value());

  // Backslash escapes of a quoted display name stay as received.
  r = runRule("\"a\\\"b\" <sip:b@h>", "To");
  EXPECT_EQ(r.value.nameAddr()->display_name.value_or("-"), "a\\\"b");
}

TEST(FromTo, ParameterRules) {
  const std::vector<RuleCase> cases = {
      {"tag_param", "TaG = x1", true, "null", 8},
      {"tag_param", "tag", false, "Expected = but found end of file", 3},
      {"tag_param", "tag=\"q\"", false,
       "Expected !, %, ', *, +, -, ., _, `, alphanum, ~ but found '\"'", 4},
      {"tag_param", "x", false, "Expected tag but found 'x'", 0},
      {"from_param", "tag=1", true, "null", 5},
      {"from_param", "@", false,
       "Expected !, %, ', *, +, -, ., _, `, alphanum, tag, ~ but found '@'", 0},
      {"to_param", "", false,
       "Expected !, %, ', *, +, -, ., _, `, alphanum, tag, ~ but found end of file", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
  EXPECT_EQ(runRule("Tag=x1", "to_param").data->tag.value_or("-"), "x1");
  EXPECT_EQ(paramsOf(*runRule("tag", "to_param").data), "{tag: null}");
}

// ---- Contact ------------------------------------------------------------------------------------

TEST(Contact, GivesOneEntryPerValue) {
  const std::vector<RuleCase> cases = {
      {"Contact", "*", true, "[]", 1},
      {"Contact", " * ;x", true, "[]", 3},
      {"Contact", "\"A\" <sip:a@h>;q=0.5;x=1, B <sip:b@h>;expires=60", true,
       "[{raw: \"A\" <sip:a@h>;q=0.5;x=1, parsed: \"A\" <sip:a@h>;q=0.5;x=1}, "
       "{raw: B <sip:b@h>;expires=60, parsed: \"B\" <sip:b@h>;expires=60}]",
       47},
      // "raw" keeps the white space after ">"; the next one starts after the comma's.
      {"Contact", "<sip:a@h>  ,  <sip:b@h>", true,
       "[{raw: <sip:a@h>  , parsed: <sip:a@h>}, {raw: <sip:b@h>, parsed: <sip:b@h>}]", 23},
      {"Contact", "<sip:a@h> ", true, "[{raw: <sip:a@h> , parsed: <sip:a@h>}]", 10},
      // A bare address: every parameter is a header parameter.
      {"Contact", "sip:a@h;transport=tcp;ob", true,
       "[{raw: sip:a@h;transport=tcp;ob, parsed: <sip:a@h>;transport=tcp;ob}]", 24},
      {"Contact", "<sip:a@h>;q=0;Expires=3600", true,
       "[{raw: <sip:a@h>;q=0;Expires=3600, parsed: <sip:a@h>;q=0.0;expires=3600}]", 26},
      {"Contact", "<sip:a@h>;q=1", true, "[{raw: <sip:a@h>;q=1, parsed: <sip:a@h>;q=1}]", 13},
      {"Contact", "<sip:a@h>;q=1.0", true, "[{raw: <sip:a@h>;q=1.0, parsed: <sip:a@h>;q=1.0}]", 15},
      {"Contact", "<sip:a@h>;Q=0.50", true, "[{raw: <sip:a@h>;Q=0.50, parsed: <sip:a@h>;q=0.50}]",
       16},
      {"Contact", "<sip:a@h>;expires=abc", true,
       "[{raw: <sip:a@h>;expires=abc, parsed: <sip:a@h>;expires=abc}]", 21},
      {"Contact",
       "<sip:a@h>;reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"", true,
       "[{raw: "
       "<sip:a@h>;reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\", "
       "parsed: "
       "<sip:a@h>;reg-id=1;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"}]",
       82},
      // A value that does not match after a comma ends the list.
      {"Contact", "<sip:a@h>, junk", true, "[{raw: <sip:a@h>, parsed: <sip:a@h>}]", 9},
      {"Contact", "<sip:a@h>;q=0.1234", true,
       "[{raw: <sip:a@h>;q=0.123, parsed: <sip:a@h>;q=0.123}]", 17},
      {"Contact", "", false, "Expected *, <, uri_scheme but found end of file", 0},
      {"Contact", "@", false, "Expected *, <, uri_scheme but found '@'", 0},
      {"Contact", "<sip:a@h", false, "Expected > but found end of file", 8},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(Contact, AnEntryThatCannotBeBuiltIsKeptAndLeavesItsSlotsToTheNext) {
  // The URI header named "-" cannot be built; the URI rules keep it, so no later URI of the run
  // can be built either.
  const RunResult r = runRule("\"A\" <sip:h?-=1>;x=1, <sip:b@h>;y=2", "Contact");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.toDebugString(),
            "[{raw: \"A\" <sip:h?-=1>;x=1, parsed: null}, {raw: <sip:b@h>;y=2, parsed: null}]");
  // Unbuilt entries leave their display name and parameters: the second joins the first's.
  EXPECT_EQ(r.data->display_name.value_or("-"), "A");
  EXPECT_EQ(paramsOf(*r.data), "{x: 1, y: 2}");
}

TEST(Contact, ABuiltEntryClearsTheSlotsAndItsHeaderIsTheRecords) {
  const RunResult r = runRule("\"A\" <sip:a@h>;x=1", "Contact");
  ASSERT_EQ(r.data->multi_header.size(), 1u);
  EXPECT_EQ(r.data->uri, nullptr);
  EXPECT_FALSE(r.data->display_name.has_value());
  EXPECT_FALSE(r.data->params.has_value());
  EXPECT_EQ(r.value.items()[0].map().find("parsed")->nameAddr(), r.data->multi_header[0].parsed);
}

TEST(Contact, EntriesCarryOnlyTheirOwnDisplayNameAndParameters) {
  const RunResult r = runRule("\"A\" <sip:a@h>;x=1, <sip:b@h>", "Contact");
  ASSERT_EQ(r.data->multi_header.size(), 2u);
  const NameAddrHeader& second = *r.data->multi_header[1].parsed;
  EXPECT_FALSE(second.display_name.has_value());
  EXPECT_TRUE(second.params.empty());
}

TEST(Contact, TheRegistratorsOwnContactGivesItsHeaderAndUri) {
  const RunResult r = runRule(
      "<sip:k3f9q2@x8dh.invalid;transport=ws>;+sip.ice;reg-id=1;"
      "+sip.instance=\"<urn:uuid:9a3bc1f0-5e2d-4c7a-9f1e-0b6d2a4c8e10>\";expires=600",
      "Contact");
  ASSERT_TRUE(r.ok);
  const NameAddrHeader& header = *r.data->multi_header.at(0).parsed;
  EXPECT_EQ(header.uri->user.value_or("-"), "k3f9q2");
  EXPECT_EQ(header.uri->getParam("transport").value_or("-"), "ws");
  EXPECT_EQ(header.getParam("expires").value_or("-"), "600");
  EXPECT_EQ(header.getParam("+sip.instance").value_or("-"),
            "\"<urn:uuid:9a3bc1f0-5e2d-4c7a-9f1e-0b6d2a4c8e10>\"");
  EXPECT_TRUE(header.hasParam("+sip.ice"));
}

TEST(Contact, QAndExpiresAreNumbersWhileParsing) {
  RunResult r = runRule("q = 0.5", "c_p_q");
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.data->params->find("q")->isReal());
  EXPECT_EQ(r.data->params->find("q")->real(), 0.5);
  for (const char* input : {"expires=3600", "EXPIRES = 3600"}) {
    r = runRule(input, "c_p_expires");
    ASSERT_TRUE(r.ok) << input;
    EXPECT_EQ(paramsOf(*r.data), "{expires: 3600}") << input;
    EXPECT_TRUE(r.data->params->find("expires")->isInteger()) << input;
  }
  const std::vector<RuleCase> cases = {
      {"qvalue", "0", true, "0.0", 1},
      {"qvalue", "0.", true, "0.0", 2},
      {"qvalue", "0.05", true, "0.05", 4},
      {"qvalue", "0.1234", true, "0.123", 5},
      {"qvalue", "1", false, "Expected 0 but found '1'", 0},
      {"qvalue", "", false, "Expected 0 but found end of file", 0},
      {"c_p_q", "Q=0.5", false, "Expected q but found 'Q'", 0},
      {"c_p_q", "q=1", false, "Expected 0 but found '1'", 2},
      {"c_p_expires", "expires=x", false, "Expected DIGIT but found 'x'", 8},
      {"c_p_expires", "expire", false, "Expected expires but found 'e'", 0},
      {"contact_params", "@", false,
       "Expected !, %, ', *, +, -, ., _, `, alphanum, expires, q, ~ but found '@'", 0},
      {"contact_params", "qx=1", true, "null", 4},
      {"contact_param", "<sip:a@h>;lr", true,
       "[[null, <, [null, :, a, [{host_type: domain, host: h}, null], [], null], >], [[;, null]]]",
       12},
  };
  for (const RuleCase& c : cases) expectCase(c);
}

TEST(Contact, EveryQValueIsWrittenAsTheShortestDecimalWithAFractionDigit) {
  for (int digits = 1; digits <= 3; ++digits) {
    int limit = 1;
    for (int i = 0; i < digits; ++i) limit *= 10;
    for (int n = 0; n < limit; ++n) {
      char written[16];
      std::snprintf(written, sizeof written, "0.%0*d", digits, n);
      // The written decimal without trailing zeros, keeping one fraction digit.
      std::string expected = written;
      while (expected.size() > 3 && expected.back() == '0') expected.pop_back();
      const RunResult r = runRule(std::string("<sip:a@h>;q=") + written, "Contact");
      ASSERT_EQ(r.data->multi_header.size(), 1u) << written;
      EXPECT_EQ(r.data->multi_header[0].parsed->getParam("q").value_or("-"), expected) << written;
    }
  }
}

// ---- Route and Record-Route ---------------------------------------------------------------------

TEST(RecordRoute, GivesOneEntryPerRoute) {
  const std::vector<RuleCase> cases = {
      {"Record_Route", "<sip:p1@h;lr>, <sip:p2@h;lr>", true,
       "[{raw: <sip:p1@h;lr>, parsed: <sip:p1@h;lr>}, {raw: <sip:p2@h;lr>, parsed: <sip:p2@h;lr>}]",
       28},
      {"Record_Route", "<sip:p1@h> ,<sip:p2@h>", true,
       "[{raw: <sip:p1@h> , parsed: <sip:p1@h>}, {raw: <sip:p2@h>, parsed: <sip:p2@h>}]", 22},
      {"Record_Route", "<sip:p@h>;lr", true, "[{raw: <sip:p@h>;lr, parsed: <sip:p@h>;lr}]", 12},
      {"Record_Route", "\"P\" <sip:a@h>, <sip:b@h>", true,
       "[{raw: \"P\" <sip:a@h>, parsed: \"P\" <sip:a@h>}, {raw: <sip:b@h>, parsed: <sip:b@h>}]",
       24},
      {"Record_Route", "<sip:a@h>, sip:b@h", true, "[{raw: <sip:a@h>, parsed: <sip:a@h>}]", 9},
      {"Record_Route", "<sip:h?-=1>, <sip:b@h>", true,
       "[{raw: <sip:h?-=1>, parsed: null}, {raw: <sip:b@h>, parsed: null}]", 22},
      {"Record_Route", "sip:p@h", false, "Expected < but found ':'", 3},
      {"Record_Route", "", false, "Expected < but found end of file", 0},
  };
  for (const RuleCase& c : cases) expectCase(c);
  const RunResult r = runRule("\"P\" <sip:a@h>, <sip:b@h>", "Record_Route");
  EXPECT_FALSE(r.data->multi_header.at(1).parsed->display_name.has_value());
  EXPECT_TRUE(r.data->multi_header.at(0).parsed->uri->params().empty());
}

TEST(Route, MatchesWithoutBuildingAndLeavesTheSlotsOfItsEntries) {
  const RunResult r = runRule("<sip:a@h;lr>;x=1, <sip:b@h>", "Route");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.end, 27);
  EXPECT_EQ(r.value.toDebugString(),
            "[[[null, <, [null, :, a, [{host_type: domain, host: h}, null], [[;, [lr, null]]], "
            "null], >], [[;, null]]], [[,, [[null, <, [null, :, b, [{host_type: domain, host: h}, "
            "null], [], null], >], []]]]]");
  EXPECT_TRUE(r.data->multi_header.empty());
  ASSERT_NE(r.data->uri, nullptr);
  EXPECT_EQ(r.data->uri->toString(), "sip:b@h");
  EXPECT_EQ(paramsOf(*r.data), "{x: 1}");
  expectCase({"Route", "sip:a@h", false, "Expected < but found ':'", 3});
  expectCase(
      {"route_param", "<sip:a@h> ;x", true,
       "[[null, <, [null, :, a, [{host_type: domain, host: h}, null], [], null], >], [[;, null]]]",
       12});
}


// ---- addresses of another scheme -------------------------------------------------------------

// RFC 3261 addr-spec is SIP-URI / SIPS-URI / absoluteURI: a carrier gateway's tel: caller, a
// urn: or a mailto: address is kept opaque (its scheme and text), in angle brackets or bare.
struct OtherSchemeCase {
  std::string rule;
  std::string input;
  // Each address header as printed, joined by " | " (Contact, Record-Route: one per entry);
  // "fail: " and the error message when the rule fails.
  std::string printed;
  // The scheme of each address, joined by " | ", an opaque one marked "*".
  std::string schemes;
  int end;  // the match's end, or the error's position
};

std::ostream& operator<<(std::ostream& os, const OtherSchemeCase& c) {
  return os << c.rule << " on \"" << c.input << "\"";
}

void appendAddress(std::string& printed, std::string& schemes, const NameAddrHeader* header) {
  if (!printed.empty()) {
    printed += " | ";
    schemes += " | ";
  }
  if (!header) {
    printed += "null";
    return;
  }
  printed += header->toString();
  schemes += header->uri->scheme() + (header->uri->isOpaque() ? "*" : "");
}

class OtherScheme : public ::testing::TestWithParam<OtherSchemeCase> {};

TEST_P(OtherScheme, IsKeptOpaqueBesideTheSipAddresses) {
  const OtherSchemeCase& c = GetParam();
  const RunResult r = runRule(c.input, c.rule);
  if (c.printed.rfind("fail: ", 0) == 0) {
    EXPECT_FALSE(r.ok) << c;
    EXPECT_EQ(r.error, c.printed.substr(6)) << c;
    EXPECT_EQ(r.errorPos, c.end) << c;
    return;
  }
  ASSERT_TRUE(r.ok) << c << ": " << r.error;
  std::string printed;
  std::string schemes;
  if (r.value.isNameAddr()) {
    appendAddress(printed, schemes, r.value.nameAddr().get());
  } else if (c.rule == "Route") {
    // Route builds no header: the last address is the record's.
    ASSERT_TRUE(r.data->uri) << c;
    printed = r.data->uri->toString();
    schemes = r.data->uri->scheme() + (r.data->uri->isOpaque() ? "*" : "");
  } else {
    for (const MultiHeaderEntry& entry : r.data->multi_header) {
      appendAddress(printed, schemes, entry.parsed.get());
    }
  }
  EXPECT_EQ(printed, c.printed) << c;
  EXPECT_EQ(schemes, c.schemes) << c;
  EXPECT_EQ(r.end, c.end < 0 ? static_cast<int>(c.input.size()) : c.end) << c;
  // The slots the generic URI rules wrote are emptied with the build, as a SIP build's are.
  EXPECT_FALSE(r.data->scheme.has_value()) << c;
  EXPECT_FALSE(r.data->host.has_value()) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OtherScheme,
    ::testing::Values(
        // A carrier gateway's caller and callee.
        OtherSchemeCase{"From", "\"Carrier\" <tel:+15557654321>;tag=9fx2", 
                        "\"Carrier\" <tel:+15557654321>;tag=9fx2", "tel*", -1},
        OtherSchemeCase{"To", "<tel:+15551234567;phone-context=example.com>",
                        "<tel:+15551234567;phone-context=example.com>", "tel*", -1},
        // The scheme is compared in lower case; the text stays as written.
        OtherSchemeCase{"To", "<TEL:+1555>;tag=a", "<TEL:+1555>;tag=a", "tel*", -1},
        // Bare, the address ends before ";", "?" or ",": what follows is the header's.
        OtherSchemeCase{"From", "tel:+15557654321;tag=abc", "<tel:+15557654321>;tag=abc",
                        "tel*", -1},
        OtherSchemeCase{"From", "tel:+1555,x", "<tel:+1555>", "tel*", 9},
        OtherSchemeCase{"From", "Carrier Gateway <tel:5551234;phone-context=+1>;tag=1",
                        "\"Carrier Gateway\" <tel:5551234;phone-context=+1>;tag=1", "tel*", -1},
        OtherSchemeCase{"From", "<http://user@example.com:8080/a/b?c=d>;tag=1",
                        "<http://user@example.com:8080/a/b?c=d>;tag=1", "http*", -1},
        OtherSchemeCase{"Contact",
                        "<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>;expires=60, <sip:a@h>",
                        "<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>;expires=60 | <sip:a@h>",
                        "urn* | sip", -1},
        OtherSchemeCase{"Contact", "mailto:a@example.com;q=0.5",
                        "<mailto:a@example.com>;q=0.5", "mailto*", -1},
        OtherSchemeCase{"Record_Route", "<sip:p1.example.com;lr>, <tel:+1555>;x",
                        "<sip:p1.example.com;lr> | <tel:+1555>;x", "sip | tel*", -1},
        OtherSchemeCase{"Route", "<sip:p1.example.com;lr>,<im:bob@example.com>",
                        "im:bob@example.com", "im*", -1},
        OtherSchemeCase{"Refer_To", "<tel:+15557654321>", "<tel:+15557654321>", "tel*", -1},
        OtherSchemeCase{"Refer_To", "tel:+1555;method=INVITE", "<tel:+1555>;method=INVITE",
                        "tel*", -1},
        OtherSchemeCase{"Name_Addr_Header", "\"Desk\" <urn:service:sos>;x=1",
                        "\"Desk\" <urn:service:sos>;x=1", "urn*", -1},
        // A SIP scheme never takes the opaque form: a broken SIP URI fails as before.
        OtherSchemeCase{"From", "<sip:@>", "fail: Unexpected '@'", "", 5},
        OtherSchemeCase{"From", "<SIPS:>", "fail: Unexpected '>'", "", 6},
        OtherSchemeCase{"To", "sip:", "fail: Unexpected end of file", "", 4},
        // A scheme and a colon with nothing behind them is no address.
        OtherSchemeCase{"To", "<tel:>", "fail: Expected uri_scheme but found 't'", "", 1},
        OtherSchemeCase{"To", "tel:", "fail: Expected < but found ':'", "", 3},
        // Inside the brackets the address ends where its characters do.
        OtherSchemeCase{"To", "<tel:+1 5>", "fail: Expected > but found ' '", "", 7}));

}  // namespace
}  // namespace corvane
