// SIP and SIPS URIs, their parameters and headers, generic URIs and Request-URIs.
#include "grammar_test_support.h"

#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/uri.h>

namespace corvane {
namespace {

// Checks how SIP, SIPS and generic URIs, methods and ttl values are read, and what reading them
// leaves in ParsedData. The UriParse table goes through URI::parse, which answers null for bad
// text and logs the reason, so both fixtures replace the log sink while a test runs; this one
// stores the messages for comparison. The rule tests mostly use runRule or expectCase, which
// create a new parser for each call. Several of them look at fields that must be kept or cleared,
// since an alternative that was tried and given up can leave values behind.
class QuietLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().setSink([this](const LogEvent& event) { lines.emplace_back(event.message); });
  }
  // The installed sink holds a pointer to this fixture, so it has to be removed before lines is
  // destroyed; a later log call would otherwise write into a dead object.
  void TearDown() override { logger().setSink(nullptr); }
  std::vector<std::string> lines;
};

// ---- URI.parse ---------------------------------------------------------------------------------

struct UriCase {
  std::string text;
  std::string printed;  // toString of the parsed URI; "null" when URI.parse gives none
  std::string user;     // "-" for absent
  int port;             // -1 for absent
};

// GoogleTest finds this operator through the namespace of UriCase and prints the parameter with
// it, so a failing row shows its URI text instead of a dump of bytes.
std::ostream& operator<<(std::ostream& os, const UriCase& c) { return os << c.text; }

class UriParse : public ::testing::TestWithParam<UriCase> {
 protected:
  // Rows that give null also log their reason; the empty sink discards those lines.
  void SetUp() override { logger().setSink([](const LogEvent&) {}); }
  void TearDown() override { logger().setSink(nullptr); }
};

TEST_P(UriParse, BuildsTheUri) {
  const UriCase& c = GetParam();
  std::shared_ptr<URI> uri = URI::parse(c.text);
  // The user and port columns are not compared for these rows, so their empty user and -1 are only
  // fillers.
  if (c.printed == "null") {
    EXPECT_EQ(uri, nullptr) << c;
    return;
  }
  ASSERT_NE(uri, nullptr) << c;
  EXPECT_EQ(uri->toString(), c.printed) << c;
  // The user is stored decoded, while toString escapes again where needed: %61lice is alice in
  // both places, but %C3%A9 is two raw bytes here and returns to its escaped form when printed.
  EXPECT_EQ(uri->user.value_or("-"), c.user) << c;
  EXPECT_EQ(uri->port.value_or(-1), c.port) << c;
}

// Text that does not fit after a complete URI is dropped, not refused. The keywords tcp and phone
// are matched in lower case before a general token is tried, so transport=tcp1 ends after tcp,
// whereas TCP1 is read as one token and lower-cased. A ttl takes at most three digits and becomes
// a number, so 1234 gives 123 and 005 gives 5; ttl=a fails as a ttl and is kept as an ordinary
// parameter. A repeated parameter keeps its last value, but a repeated header keeps both.
INSTANTIATE_TEST_SUITE_P(
    SipAndSipsUris, UriParse,
    ::testing::Values(
        UriCase{"sip:alice@example.com", "sip:alice@example.com", "alice", -1},
        UriCase{"SIPS:alice@Example.COM", "sips:alice@example.com", "alice", -1},
        UriCase{"sip:example.com:5060", "sip:example.com:5060", "-", 5060},
        UriCase{"sip:%61lice@h", "sip:alice@h", "alice", -1},
        UriCase{"sip:%C3%A9@h", "sip:%C3%A9@h", "\xC3\xA9", -1},
        UriCase{"sip:%FF@h", "null", "", -1},
        UriCase{"sip:+4930123@h", "sip:+4930123@h", "+4930123", -1},
        UriCase{"sip:+@h", "sip:+", "-", -1},
        UriCase{"sip:alice:secret@h", "sip:alice@h", "alice", -1},
        UriCase{"sip:a@h more text", "sip:a@h", "a", -1},
        UriCase{"sip:a b@h", "sip:a", "-", -1},
        UriCase{"sip:[2001:db8::1]:5061;transport=tls", "sip:[2001:db8::1]:5061;transport=tls", "-", 5061},
        UriCase{"sip:10.0.0.1", "sip:10.0.0.1", "-", -1},
        UriCase{"sip:h;transport=TCP", "sip:h;transport=tcp", "-", -1},
        UriCase{"sip:h;TRANSPORT=TCP", "sip:h;transport=tcp", "-", -1},
        UriCase{"sip:h;transport=tcp1", "sip:h;transport=tcp", "-", -1},
        UriCase{"sip:h;transport=TCP1", "sip:h;transport=tcp1", "-", -1},
        UriCase{"sip:h;transport=ws", "sip:h;transport=ws", "-", -1},
        UriCase{"sip:h;user=Phone", "sip:h;user=phone", "-", -1},
        UriCase{"sip:h;USER=Phone", "sip:h;user=Phone", "-", -1},
        UriCase{"sip:h;user=phonex", "sip:h;user=phone", "-", -1},
        UriCase{"sip:h;user=IP", "sip:h;user=ip", "-", -1},
        UriCase{"sip:h;ttl=005", "sip:h;ttl=5", "-", -1},
        UriCase{"sip:h;ttl=1234", "sip:h;ttl=123", "-", -1},
        UriCase{"sip:h;ttl=a", "sip:h;ttl=a", "-", -1},
        UriCase{"sip:h;maddr=Example.COM", "sip:h;maddr=example.com", "-", -1},
        UriCase{"sip:h;maddr=[::1]", "sip:h;maddr=[::1]", "-", -1},
        UriCase{"sip:h;method=INVITE", "sip:h;method=INVITE", "-", -1},
        UriCase{"sip:h;lr", "sip:h;lr", "-", -1},
        UriCase{"sip:h;lr=on", "sip:h;lr", "-", -1},
        UriCase{"sip:h;lrx", "sip:h;lr", "-", -1},
        UriCase{"sip:h;Foo", "sip:h;foo", "-", -1},
        UriCase{"sip:h;foo=1;FOO=2", "sip:h;foo=2", "-", -1},
        UriCase{"sip:h;transport", "sip:h;transport", "-", -1},
        UriCase{"sip:h;transport=", "sip:h;transport", "-", -1},
        UriCase{"sip:h;A%2Fb=X", "sip:h;a%2fb=X", "-", -1},
        UriCase{"sip:h;", "sip:h", "-", -1},
        UriCase{"sip:h?X-A=1&x-a=2", "sip:h?X-A=1&X-A=2", "-", -1},
        UriCase{"sip:h?subject=", "sip:h?Subject=", "-", -1},
        UriCase{"sip:h?=", "sip:h", "-", -1},
        UriCase{"sip:h?A%2F=1", "sip:h?A%2f=1", "-", -1},
        UriCase{"sip:h?-=1", "null", "", -1},
        UriCase{"sip:h?a--b=1", "null", "", -1},
        UriCase{"sIpS:h", "sips:h", "-", -1},
        UriCase{"Sip:203.0.113.255:5060", "sip:203.0.113.255:5060", "-", 5060},
        UriCase{"sipx:h", "null", "", -1},
        UriCase{"sip", "null", "", -1},
        UriCase{"sips", "null", "", -1},
        UriCase{"sip:alice@", "null", "", -1},
        UriCase{"tel:+1234", "null", "", -1},
        UriCase{"", "null", "", -1}));

// Host tokens reach the URI as written; the URI lower-cases them, wherever a capital stands
// (the check reads eight bytes at a time) and whatever token bytes lie next to the letters.
TEST(UriParseHost, IsLowerCasedWhereverItsCapitalStandsAndOtherwiseKept) {
  const std::string tail = "z`y_x~w!v'u*t+sabcdefghijklmnopqr";
  // Lengths 1 to 24 give up to three full blocks of eight bytes and every shorter remainder, so a
  // capital is tried in each place a block or its rest can hold one.
  for (std::size_t length = 1; length <= 24; ++length) {
    const std::string host = "-" + tail.substr(0, length - 1);
    SCOPED_TRACE(host);
    auto plain = URI::parse("sip:" + host);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->host(), host);
    // Starts at 1 because the first byte is the fixed hyphen. A host of length 1 is therefore
    // checked only as written.
    for (std::size_t at = 1; at < length; ++at) {
      // Only letters have a capital 32 below them. Taking 32 from the backquote (96) would give @
      // (64), which would split the text into user and host instead of testing the lower-casing.
      if (host[at] < 'a' || host[at] > 'z') continue;
      std::string written = host;
      written[at] = static_cast<char>(written[at] - 32);
      auto uri = URI::parse("sip:" + written);
      ASSERT_NE(uri, nullptr) << written;
      EXPECT_EQ(uri->host(), host) << written;
    }
  }
}

// URI::parse turns the failure into null and two log lines, the first with the input and the rule,
// the second with the parser's message. The size is asserted first so that the indexing below
// stays in range.
TEST_F(QuietLogger, UriParseOfAnythingElseGivesNullAndLogsTheReason) {
  EXPECT_EQ(URI::parse("not a uri"), nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "input => not a uri, rule => SIP_URI");
  EXPECT_EQ(lines[1], "Format exception: Expected uri_scheme but found 'n'");
}

// %FF decodes to a byte that is not valid UTF-8. Called directly, the grammar throws and logs
// nothing; URI::parse gives null for the same text in the table above.
TEST_F(QuietLogger, ABadUserEscapeRaisesFromTheGrammarWithoutLogLines) {
  EXPECT_THROW(Grammar::parse("sip:%FF@h", "SIP_URI"), FormatException);
  EXPECT_TRUE(lines.empty());
}

// The text is first tried as userinfo, with example.com as user and 5060 as password. No @
// follows, so the parser goes back and reads the same bytes as host and port, but the password
// from the failed attempt stays recorded.
TEST(SipUriRule, KeepsThePasswordOfAFailedUserinfoAndReadsHostAndPort) {
  const RunResult r = runRule("sip:example.com:5060", "SIP_URI");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->password.value_or("-"), "5060");
  ASSERT_TRUE(r.value.isUri());
  EXPECT_EQ(r.value.uri()->host(), "example.com");
  EXPECT_EQ(r.value.uri()->port, 5060);
  // Compares pointers: the value and ParsedData share one URI object, not two equal ones.
  EXPECT_EQ(r.value.uri(), r.data->uri);
  // The fields the URI was built from are cleared.
  EXPECT_FALSE(r.data->host.has_value());
  EXPECT_FALSE(r.data->port.has_value());
  EXPECT_FALSE(r.data->scheme.has_value());
  EXPECT_FALSE(r.data->uri_params.has_value());
}

// SIP_URI returns the URI itself only when it is the start rule. Below Request_URI its value is
// the plain sequence of scheme, colon, user, host with port, parameters and headers, so a caller
// has to take the URI from ParsedData.
TEST(SipUriRule, UnderAnotherStartRuleYieldsTheSequenceAndLeavesTheUriInParsedData) {
  const RunResult r = runRule("SIP:a@h;lr", "Request_URI");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.toDebugString(),
            "[null, :, a, [{host_type: domain, host: h}, null], [[;, [lr, null]]], null]");
  ASSERT_NE(r.data->uri, nullptr);
  EXPECT_EQ(r.data->uri->toString(), "sip:a@h;lr");
}

// The rule still succeeds here, so success alone does not prove that a URI exists. The value -1
// and the null uri are the signs that the text matched but the object could not be built.
TEST(SipUriRule, AUriHeaderNamedHyphenCannotBeBuiltAndYieldsMinusOne) {
  const RunResult r = runRule("sip:h?-=1", "SIP_URI");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.toDebugString(), "-1");
  EXPECT_EQ(r.data->uri, nullptr);
  EXPECT_EQ(r.data->host.value_or("-"), "h");  // nothing is cleared
}

TEST(SipUriRule, EachUriOfARunGetsOnlyItsOwnHeadersAndParameters) {
  GrammarParser parser;
  const std::string text = "sip:a@h;p=1?X=1 sip:b@h";
  GrammarEngineProbe::load(parser, text);
  GrammarValue first = GrammarEngineProbe::run(parser, "SIP_URI");
  ASSERT_TRUE(parser.success());
  // The first URI ends at 15: 7 bytes for sip:a@h, 4 for ;p=1 and 4 for ?X=1. The space there
  // belongs to neither URI, so the second run starts at 16. If p or X were left over from the
  // first run, they would show up in the second URI's text.
  GrammarEngineProbe::seek(parser, 16);
  GrammarValue second = GrammarEngineProbe::run(parser, "SIP_URI");
  ASSERT_TRUE(parser.success());
  EXPECT_EQ(first.uri()->toString(), "sip:a@h;p=1?X=1");
  EXPECT_EQ(second.uri()->toString(), "sip:b@h");
}

// The value has four elements where the full rule has six, since parameters and headers are not
// part of this form. The match ends at 7, just before the semicolon.
TEST(SipUriRule, NoparamsStopsBeforeTheParameters) {
  const RunResult r = runRule("sip:a@h;transport=tcp", "SIP_URI_noparams");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.end, 7);
  EXPECT_EQ(r.value.toDebugString(), "[null, :, a, [{host_type: domain, host: h}, null]]");
  ASSERT_NE(r.data->uri, nullptr);
  EXPECT_EQ(r.data->uri->toString(), "sip:a@h");
  // uri_params is neither read nor cleared by the short form.
  EXPECT_TRUE(r.data->uri_params.has_value());
}

TEST(SipUriRule, MethodParameterKeepsTheMessageMethod) {
  const RunResult r = runRule("sip:h;method=REFER", "SIP_URI");
  ASSERT_TRUE(r.ok);
  // The Method rule records the message's own method in method_text, so a method parameter inside
  // a URI must leave nothing there. REFER is found only among the URI's parameters, and the name
  // is looked up in any case.
  EXPECT_FALSE(r.data->method_text.has_value());
  EXPECT_EQ(r.value.uri()->getParam("METHOD").value_or("-"), "REFER");
}

// An error is reported where reading got stuck, not where the rule began: userinfo on +@ fails at
// 1, and user=; fails at 5. A rule can also succeed on a prefix, as uri_scheme does with the first
// three bytes of sipx, and lr=; ends at 2 because an equals sign with no value is given back.
// Ordinary parameters and headers appear as null in the sequence value.
TEST(SipUriRule, FailuresNameWhatWasExpected) {
  expectCase({"SIP_URI", "", false, "Expected uri_scheme but found end of file", 0});
  expectCase({"SIP_URI", "x", false, "Expected uri_scheme but found 'x'", 0});
  expectCase({"SIP_URI", "sip:alice@", false, "Unexpected end of file", 10});
  expectCase({"uri_scheme", "sipx", true, "null", 3});
  expectCase({"userinfo", "+@", false, "Expected '%', alphanum, mark, user_unreserved but found '@'", 1});
  expectCase({"user_unreserved", "a", false, "Expected user_unreserved but found 'a'", 0});
  expectCase({"password", "p%41ss@", true, "p%41ss", 6});
  expectCase({"uri_parameter", "", false,
              "Expected '%', alphanum, lr, maddr=, mark, method=, param_unreserved, transport=, "
              "ttl=, user= but found end of file",
              0});
  expectCase({"transport_param", "transport=", false,
              "Expected !, %, ', *, +, -, ., _, `, alphanum, sctp, tcp, tls, udp, ~ but found end "
              "of file",
              10});
  expectCase({"user_param", "user=;", false,
              "Expected !, %, ', *, +, -, ., _, `, alphanum, ip, phone, ~ but found ';'", 5});
  expectCase({"ttl_param", "ttl=x", false, "Expected DIGIT but found 'x'", 4});
  expectCase({"lr_param", "lr=;", true, "[lr, null]", 2});
  expectCase({"lr_param", "lr=on", true, "[lr, [=, on]]", 5});
  expectCase({"headers", "?=", false, "Expected '%', alphanum, hnv_unreserved, mark but found '='", 1});
  expectCase({"hnv_unreserved", "a", false, "Expected hnv_unreserved but found 'a'", 0});
  expectCase({"param_unreserved", "]", true, "]", 1});
  expectCase({"hvalue", "", true, "[]", 0});
  expectCase({"hname", "a%20b", true, "[a, %20, b]", 5});
  expectCase({"pname", "a%20b", true, "a%20b", 5});
  expectCase({"paramchar", "%2a", true, "%2a", 3});
  expectCase({"uri_parameters", ";lr;x=1", true, "[[;, [lr, null]], [;, null]]", 7});
  expectCase({"headers", "?a=1&b=2", true, "[?, null, [[&, null]]]", 8});
}

// The expected text follows the order of the input, which is not alphabetical, so this also checks
// that the parameters are kept in the order they were read.
TEST(UriParametersRule, RecordsIntoParsedData) {
  const RunResult r = runRule(";transport=UDP;ttl=7;Maddr=X.Y;lr;other=Val", "uri_parameters");
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.data->uri_params.has_value());
  std::string recorded;
  for (const auto& [name, value] : *r.data->uri_params) {
    recorded += name + "=" + value.toDebugString() + " ";
  }
  // "Maddr" with a capital is an other-param: its name is lower-cased, its value kept.
  EXPECT_EQ(recorded, "transport=udp ttl=7 maddr=X.Y lr=null other=Val ");
  // Text and numbers look alike in debug output, so the type of the ttl has to be checked on its
  // own.
  EXPECT_TRUE((*r.data->uri_params->find("ttl")).isInteger());
}

// The keyword parameters are known by their names in any case after a lower-case first letter,
// and only with their "="; a name one letter off, or cut short, is an other-param (whose
// value is kept as written, but for transport's).
TEST(UriParametersRule, KnowsTheKeywordNamesInAnyCaseAndNothingNearThem) {
  // The value shows which path was taken: ;uSer=Phone is recognised and gives phone, but
  // ;User=Phone keeps its capital because it was read as an other-param. Transport values cannot
  // show this, as they are lower-cased either way. A name without an equals sign records null.
  const std::pair<std::string, std::string> cases[] = {
      {";tRaNsPoRt=TCP", "transport=tcp "},
      {";tRANSPORT=Ws", "transport=ws "},
      {";TRANSPORT=Ws", "transport=ws "},
      {";transporT=x", "transport=x "},
      {";transport", "transport=null "},
      {";transporx=UDP", "transporx=UDP "},
      {";xransport=UDP", "xransport=UDP "},
      {";tbansport=UDP", "tbansport=UDP "},
      {";transpOxt=UDP", "transpoxt=UDP "},
      {";trans=UDP", "trans=UDP "},
      {";transpor=UDP", "transpor=UDP "},
      {";transports=UDP", "transports=UDP "},
      {";uSer=Phone", "user=phone "},
      {";User=Phone", "user=Phone "},
      {";uSER=ip", "user=ip "},
      {";usex=ip", "usex=ip "},
      {";use=ip", "use=ip "},
      {";user", "user=null "},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const RunResult r = runRule(text, "uri_parameters");
    ASSERT_TRUE(r.ok);
    ASSERT_TRUE(r.data->uri_params.has_value());
    std::string recorded;
    for (const auto& [name, value] : *r.data->uri_params) {
      recorded += name + "=" + value.toDebugString() + " ";
    }
    EXPECT_EQ(recorded, expected);
  }
}

// Unlike parameters, repeated headers do not replace each other: both values of X-A are kept in
// input order under x-a. A header with nothing after its equals sign holds one empty string, not
// an empty list.
TEST(UriHeadersRule, CollectsValuesUnderLowerCasedNames) {
  const RunResult r = runRule("?X-A=1&x-a=2&b=", "headers");
  ASSERT_TRUE(r.ok);
  const auto* xa = r.data->uri_headers.find("x-a");
  ASSERT_NE(xa, nullptr);
  EXPECT_EQ(*xa, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*r.data->uri_headers.find("b"), (std::vector<std::string>{""}));
}

// ---- generic URIs ------------------------------------------------------------------------------

TEST(AbsoluteUri, GivesTheWebSocketTransportSchemeHostAndPort) {
  // As a start rule, absoluteURI returns the ParsedData itself and builds no URI object, so
  // callers read scheme, host and port from its fields. The scheme keeps its case, as WSS shows
  // below, while the host is lower-cased.
  RunResult r = runRule("wss://sip.example.com:5065", "absoluteURI");
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.value.isParsedData());
  EXPECT_EQ(r.value.parsedData(), r.data);
  EXPECT_EQ(*r.data->scheme, "wss");
  EXPECT_EQ(*r.data->host, "sip.example.com");
  EXPECT_EQ(*r.data->port, 5065);
  EXPECT_EQ(r.data->uri, nullptr);

  r = runRule("WSS://SIP.EXAMPLE.COM", "absoluteURI");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.data->scheme, "WSS");
  EXPECT_EQ(*r.data->host, "sip.example.com");
  EXPECT_FALSE(r.data->port.has_value());

  r = runRule("ws://u@h:5", "absoluteURI");
  EXPECT_EQ(r.data->user.value_or("-"), "u");
  EXPECT_EQ(*r.data->port, 5);
  // Here h:5 could begin as a user with a password, like example.com:5060 above. Without an @ it
  // must leave no user behind.
  r = runRule("ws://h:5", "absoluteURI");
  EXPECT_FALSE(r.data->user.has_value());
}

TEST(AbsoluteUri, Forms) {
  expectCase({"absoluteURI", "ws://h/a;p/x?q=1 more", true, "ParsedData", 16});
  expectCase({"absoluteURI", "ws://", true, "ParsedData", 5});
  expectCase({"absoluteURI", "ws://h,x", true, "ParsedData", 6});
  expectCase({"absoluteURI", "mailto:a@b", true, "ParsedData", 10});
  expectCase({"absoluteURI", "ws:", false,
              "Expected $, &, '%', +, ,, /, //, :, ;, =, ?, @, alphanum, mark but found end of file", 3});
  expectCase({"absoluteURI", "1ws://h", false, "Expected ALPHA but found '1'", 0});
  expectCase({"absoluteURI", "ws:/%zz", true, "ParsedData", 4});
  EXPECT_FALSE(runRule("mailto:a@b", "absoluteURI").data->host.has_value());
}

// In the abs_path value each segment is a pair of its characters and its parameters. For /a;x/b
// the first pair holds a and the parameter x, and b follows its slash with an empty parameter
// list.
TEST(GenericUriRules, ValuesAndErrors) {
  expectCase({"scheme", "a+-.1:", true, "[a, [+, -, ., 1]]", 5});
  expectCase({"scheme", "1", false, "Expected ALPHA but found '1'", 0});
  expectCase({"reg_name", "a;b", true, "[a, ;, b]", 3});
  expectCase({"reg_name", "", false,
              "Expected $, &, '%', +, ,, :, ;, =, @, alphanum, mark but found end of file", 0});
  expectCase({"uric", " ", false, "Expected '%', alphanum, mark, reserved but found ' '", 0});
  expectCase({"uric_no_slash", "/", false,
              "Expected $, &, '%', +, ,, :, ;, =, ?, @, alphanum, mark but found '/'", 0});
  expectCase({"pchar", "/", false, "Expected $, &, '%', +, ,, :, =, @, alphanum, mark but found '/'", 0});
  expectCase({"abs_path", "x", false, "Expected / but found 'x'", 0});
  expectCase({"net_path", "/x", false, "Expected // but found '/'", 0});
  expectCase({"hier_part", "x", false, "Expected /, // but found 'x'", 0});
  expectCase({"opaque_part", "a/b", true, "[a, [/, b]]", 3});
  expectCase({"abs_path", "/a;x/b", true, "[/, [[[a], [[;, [x]]]], [[/, [[b], []]]]]]", 6});
  expectCase({"hier_part", "//h?q", true,
              "[[//, [null, [{host_type: domain, host: h}, null]], null], [?, [q]]]", 5});
  // These rules can match nothing, so empty input is a success that ends at 0. A caller cannot
  // take their success as a sign that any text was read.
  for (const char* rule : {"srvr", "authority", "query", "param", "segment", "path_segments"}) {
    const RunResult r = runRule("", rule);
    EXPECT_TRUE(r.ok) << rule;
    EXPECT_EQ(r.end, 0) << rule;
  }
  // srvr matches nothing when hostport fails behind userinfo, but keeps the user.
  const RunResult r = runRule("u@,", "srvr");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.end, 0);
  EXPECT_EQ(r.data->user.value_or("-"), "u");
}

// The order matters because sips:bob@h:5061 also has the shape of an absolute URI, and reading it
// that way would leave uri null. When both alternatives fail at the same place, their expected
// items are merged into one message, as in the last row.
TEST(RequestUri, TakesSipUrisFirstAndOtherSchemesAsAbsoluteUris) {
  RunResult r = runRule("tel:+1234", "Request_URI");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.isParsedData());
  EXPECT_EQ(*r.data->scheme, "tel");
  EXPECT_EQ(r.data->uri, nullptr);

  r = runRule("sips:bob@h:5061", "Request_URI");
  ASSERT_TRUE(r.ok);
  ASSERT_NE(r.data->uri, nullptr);
  EXPECT_EQ(r.data->uri->toString(), "sips:bob@h:5061");

  expectCase({"Request_URI", "1", false, "Expected ALPHA, uri_scheme but found '1'", 0});
}

// ---- methods and ttl ---------------------------------------------------------------------------

TEST(MethodRule, ReadsTheWholeTokenRun) {
  // The rule takes the longest run of token characters and only then looks the name up, without
  // regard to case. INVITEX is therefore an unknown method with its text kept, not INVITE followed
  // by a stray X.
  RunResult r = runRule("INVITE sip:x", "Method");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.text(), "INVITE");
  EXPECT_EQ(r.data->method(), SipMethod::INVITE);

  r = runRule("INVITEX", "Method");
  EXPECT_EQ(r.value.text(), "INVITEX");
  EXPECT_EQ(r.data->method_text.value_or("-"), "INVITEX");
  EXPECT_EQ(r.data->method(), std::nullopt);

  r = runRule("invite", "Method");
  EXPECT_EQ(r.data->method(), SipMethod::INVITE);

  expectCase({"Method", "@", false,
              "Expected !, %, ', 'ACK', 'BYE', 'CANCEL', 'INVITE', 'NOTIFY', 'OPTIONS', 'REFER', "
              "'REGISTER', 'SUBSCRIBE', *, +, -, ., _, `, alphanum, ~ but found '@'",
              0});
  expectCase({"INVITEm", "INVITE", true, "INVITE", 6});
  expectCase({"INVITEm", "invite", false, "Expected 'INVITE' but found 'i'", 0});
  // The rules for single methods match the whole word or nothing, so REFEX is reported at 0 with
  // its first letter, not at 4 where it differs.
  expectCase({"REFERm", "REFEX", false, "Expected 'REFER' but found 'R'", 0});
  expectCase({"ttl", "005", true, "5", 3});
  expectCase({"ttl", "1234", true, "123", 3});
  expectCase({"ttl", "a", false, "Expected DIGIT but found 'a'", 0});
}

}  // namespace
}  // namespace corvane
