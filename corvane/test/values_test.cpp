// URI, NameAddrHeader and ParsedData values, SIP methods and the text utilities.
#include <corvane/constants.h>
#include <corvane/data.h>
#include <corvane/errors.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(UriValue, PrintsItsPartsInOrder) {
  struct Case {
    URI uri;
    std::string printed;
    std::string aor;
  };
  // Built before the table because its headers go in through setHeader. A list of values prints as
  // one pair per value, so x-a with 1 and 2 becomes X-A=1&X-A=2, with the name in canonical form.
  URI withHeaders("sip", std::string("bob"), std::string("h"));
  withHeaders.setHeader("x-a", std::vector<std::string>{"1", "2"});
  withHeaders.setHeader("subject", "hi");
  // A missing scheme falls back to "sip", and a scheme given to the constructor keeps its case. In
  // the user, a space and an @ are percent-encoded because a raw @ would end the user part,
  // whereas %40x is already escaped and must not turn into %2540x.
  const std::vector<Case> cases = {
      {URI(std::nullopt, std::string("Alice"), std::string("Example.COM")), "sip:Alice@example.com",
       "sip:Alice@example.com"},
      {URI("SIPS", std::nullopt, std::string("h"), 5061), "SIPS:h:5061", "SIPS:h"},
      {URI("sip", std::string("a b:+?/@"), std::string("h")), "sip:a%20b:+?/%40@h",
       "sip:a%20b:+?/%40@h"},
      {URI("sip", std::string("%40x"), std::string("h")), "sip:%40x@h", "sip:%40x@h"},
      {URI("sip", std::nullopt, std::string("h"), std::nullopt,
           UriParams{{"Transport", std::string("WS")}, {"lr", std::nullopt}}),
       "sip:h;transport=WS;lr", "sip:h"},
      {withHeaders, "sip:bob@h?X-A=1&X-A=2&Subject=hi", "sip:bob@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.uri.toString(), c.printed);
    EXPECT_EQ(c.uri.toAor(), c.aor);
  }
}

// A raw line break in a printed URI would end the SIP header line that carries it and let the rest
// pass as a header of its own. The breaks are therefore put into each part in turn: user, host,
// parameter name and value, header value.
TEST(UriValue, NeverPrintsCarriageReturnOrLineFeedFromProgrammaticParts) {
  URI uri("sip", std::string("al\r\nice"), std::string("h\r\nVia: x"), 5060);
  uri.setParam("p\r\n", std::optional<std::string>("v\nw"));
  uri.setHeader("X", "1\r\n2");
  const std::string printed = uri.toString();
  EXPECT_EQ(printed.find_first_of("\r\n"), std::string::npos) << printed;
  // The user keeps its breaks as %0D%0A; the other parts drop them. The host "h\r\nVia: x" becomes
  // "hvia: x" after dropping and lower-casing, "v\nw" becomes vw and "1\r\n2" becomes 12.
  EXPECT_EQ(printed, "sip:al%0D%0Aice@hvia: x:5060;p=vw?X=12");
}

TEST(UriValue, ParametersAndHeadersIgnoreNameCase) {
  URI uri("sip", std::nullopt, std::string("h"));
  uri.setParam("Maddr", std::optional<std::string>("X"));
  EXPECT_EQ(uri.getParam("MADDR"), "X");
  EXPECT_TRUE(uri.hasParam("maddr"));
  // A parameter set to nullopt is present without a value. getParam gives nullopt for it, so
  // hasParam is the call that shows it is there.
  uri.setParam("lr", std::nullopt);
  EXPECT_TRUE(uri.hasParam("lr"));
  EXPECT_EQ(uri.getParam("lr"), std::nullopt);
  // Setting an existing parameter again replaces the value but keeps its place, which is why maddr
  // still prints before lr although it was set last.
  uri.setParam("maddr", std::optional<std::string>("Y"));
  EXPECT_EQ(uri.toString(), "sip:h;maddr=Y;lr");
  uri.setHeader("replaces", "abc");
  // getHeader returns a pointer to the list of values, so this assertion has to stop the test
  // before the next line dereferences null.
  ASSERT_NE(uri.getHeader("REPLACES"), nullptr);
  EXPECT_EQ(*uri.getHeader("Replaces"), std::vector<std::string>{"abc"});
  uri.clearParams();
  uri.clearHeaders();
  EXPECT_EQ(uri.toString(), "sip:h");
}

// The constructors set the given parameters as setParam does one by one: names that differ only
// in case become one parameter, in the place of its first spelling, with the last value.
TEST(UriValue, ConstructorParametersAreSetOneByOneByLowerCasedName) {
  // The printed text covers the parameters alone, so that one case can be checked both on a URI
  // and on a NameAddrHeader.
  struct Case {
    UriParams given;
    std::string printed;
  };
  const Case cases[] = {
      {UriParams{{"transport", std::string("ws")}, {"lr", std::nullopt}}, ";transport=ws;lr"},
      {UriParams{{"Transport", std::string("TCP")}, {"lr", std::nullopt},
                 {"transport", std::string("udp")}},
       ";transport=udp;lr"},
      {UriParams{{"LR", std::nullopt}, {"lr", std::string("1")}}, ";lr=1"},
      {UriParams{{"X-Y", std::string("Z")}}, ";x-y=Z"},
      {UriParams{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URI("sip", std::nullopt, std::string("h"), std::nullopt, c.given).toString(),
              "sip:h" + c.printed);
    // This URI has no parameters of its own. Whatever was given must therefore appear after the
    // closing angle bracket, as parameters of the header.
    auto uri = std::make_shared<URI>("sip", std::nullopt, std::string("h"));
    EXPECT_EQ(NameAddrHeader(uri, std::nullopt, c.given).toString(), "<sip:h>" + c.printed);
  }
  // The overload for grammar values follows the same rule: TTL is set to 5 and then ttl to 7,
  // which leaves one ttl=7 in first place. Numbers become text, and an absent value leaves a bare
  // name.
  const URI fromRuleValues("sip", std::nullopt, std::string("h"), std::nullopt,
                           UriParamValues{{"TTL", GrammarValue(5)},
                                          {"maddr", GrammarValue("M")},
                                          {"ttl", GrammarValue(7)},
                                          {"x", GrammarValue()}},
                           {});
  EXPECT_EQ(fromRuleValues.toString(), "sip:h;ttl=7;maddr=M;x");
}

TEST(UriValue, SchemeSetterLowerCasesAndCloneIsIndependent) {
  URI uri("SIP", std::nullopt, std::string("h"));
  // The constructor stores the scheme as given; the setter is what lower-cases it.
  EXPECT_EQ(uri.scheme(), "SIP");
  uri.setScheme("SIPS");
  EXPECT_EQ(uri.scheme(), "sips");
  uri.setParam("a", std::optional<std::string>("1"));
  // The copy is changed after cloning. If the two shared their parameters or headers, the original
  // would show a=2 or the header x.
  URI copy = uri.clone();
  copy.setParam("a", std::optional<std::string>("2"));
  copy.setHeader("x", "y");
  EXPECT_EQ(uri.getParam("a"), "1");
  EXPECT_FALSE(uri.hasHeader("x"));
}

TEST(UriValue, RequiresAHost) {
  try {
    URI uri("sip", std::nullopt, std::nullopt);
    // Reached when the constructor did not throw; FAIL() ends the test here.
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "missing or invalid \"host\" parameter");
  }
}

// A URI of another scheme (tel:, urn:) is its scheme and its text: no user, host or port, and
// it prints and compares as it came.
TEST(UriValue, AnOpaqueUriKeepsItsSchemeAndText) {
  // The scheme is lower-cased for comparison by callers, but the text keeps its original TEL, and
  // that text is what gets printed.
  const URI tel(URI::Opaque{}, "TEL", "TEL:+15557654321;phone-context=example.com");
  EXPECT_TRUE(tel.isOpaque());
  EXPECT_EQ(tel.scheme(), "tel");
  EXPECT_EQ(tel.opaqueText(), "TEL:+15557654321;phone-context=example.com");
  EXPECT_EQ(tel.host(), "");
  EXPECT_FALSE(tel.user.has_value());
  EXPECT_FALSE(tel.port.has_value());
  EXPECT_EQ(tel.toString(), "TEL:+15557654321;phone-context=example.com");
  // There is no port or parameter to strip from an opaque URI, so toAor() returns the whole text,
  // including ;phone-context.
  EXPECT_EQ(tel.toAor(), tel.toString());
  EXPECT_EQ(tel.clone(), tel);
  EXPECT_FALSE(tel == URI(URI::Opaque{}, "tel", "tel:+15557654321"));
  // A URI built from parts is none, even of that scheme and with that text as its host.
  const URI parts("tel", std::nullopt, std::string("tel:+1555"));
  EXPECT_FALSE(parts.isOpaque());
  EXPECT_EQ(parts.opaqueText(), "");
  EXPECT_FALSE(parts == URI(URI::Opaque{}, "tel", "tel:+1555"));

  // The angle brackets keep the two sets of parameters apart: phone-context stays inside as part
  // of the URI text, and tag follows as a parameter of the header.
  NameAddrHeader from(std::make_shared<URI>(tel), std::string("Carrier"));
  from.setParam("tag", std::optional<std::string>("9fx2"));
  EXPECT_EQ(from.toString(),
            "\"Carrier\" <TEL:+15557654321;phone-context=example.com>;tag=9fx2");
  // Scheme and text are both required, and leaving either one empty throws.
  EXPECT_THROW(URI(URI::Opaque{}, "", "x"), AssertionError);
  EXPECT_THROW(URI(URI::Opaque{}, "tel", ""), AssertionError);
}

TEST(NameAddrHeaderValue, PrintsDisplayNameUriAndParameters) {
  auto uri = std::make_shared<URI>("sip", std::string("alice"), std::string("h"));
  struct Case {
    std::optional<std::string> display;
    std::string printed;
  };
  // An empty display name prints like a missing one, without a pair of quotes. Inside the quotes,
  // a quote or backslash gets a backslash in front, since a bare quote would end the name early,
  // and line breaks are dropped.
  const std::vector<Case> cases = {
      {std::nullopt, "<sip:alice@h>;tag=x;lr"},
      {std::string(""), "<sip:alice@h>;tag=x;lr"},
      {std::string("Alice"), "\"Alice\" <sip:alice@h>;tag=x;lr"},
      {std::string("say \"hi\""), "\"say \\\"hi\\\"\" <sip:alice@h>;tag=x;lr"},
      {std::string("back\\slash"), "\"back\\\\slash\" <sip:alice@h>;tag=x;lr"},
      {std::string("Evil\r\nVia: x"), "\"EvilVia: x\" <sip:alice@h>;tag=x;lr"},
  };
  for (const auto& c : cases) {
    NameAddrHeader header(uri, c.display, UriParams{{"TAG", std::string("x")}, {"lr", std::nullopt}});
    EXPECT_EQ(header.toString(), c.printed);
    EXPECT_TRUE(header.hasParam("Lr"));
    EXPECT_EQ(header.getParam("tag"), "x");
  }
}

TEST(NameAddrHeaderValue, RequiresAUri) {
  try {
    NameAddrHeader header(nullptr, std::nullopt);
    FAIL();
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "missing or invalid \"uri\" = null parameter");
  }
}

TEST(NameAddrHeaderValue, StoresRuleValuesAsText) {
  auto uri = std::make_shared<URI>("sip", std::nullopt, std::string("h"));
  // An integer prints without a point, while a double keeps one even when it is whole: 3600 stays
  // 3600 but 1.0 prints as 1.0. An absent value prints the name alone.
  NameAddrHeader header(uri, std::nullopt,
                        UriParamValues{{"q", GrammarValue(0.5)}, {"expires", GrammarValue(3600)},
                                       {"one", GrammarValue(1.0)}, {"x", GrammarValue()}});
  EXPECT_EQ(header.toString(), "<sip:h>;q=0.5;expires=3600;one=1.0;x");
}

// Copies, moves and assignments between every pair of kinds keep the value (and the sanitizer
// builds see that nothing is leaked, freed twice or read after its end).
TEST(GrammarValueKinds, CopyMoveAndAssignKeepEveryKind) {
  // One value per kind. The text is long enough to need heap storage, so that copying and freeing
  // it involve real ownership.
  const std::vector<GrammarValue> kinds = {
      GrammarValue(),
      GrammarValue(true),
      GrammarValue(42),
      GrammarValue(0.5),
      GrammarValue(std::string("a text longer than the short-string buffer")),
      GrammarValue::list(GrammarValue(1), GrammarValue("x")),
      GrammarValue(std::make_shared<GrammarMap>(GrammarMap{{"k", GrammarValue("v")}})),
      GrammarValue(std::make_shared<URI>("sip", std::nullopt, std::string("h"))),
      GrammarValue(std::make_shared<ParsedData>()),
      GrammarValue::object(std::make_shared<int>(7)),
  };
  for (const GrammarValue& a : kinds) {
    GrammarValue copy(a);
    EXPECT_EQ(copy, a);
    GrammarValue moved(std::move(copy));
    EXPECT_EQ(moved, a);
    for (const GrammarValue& b : kinds) {
      // The target already holds a value of a's kind, so the assignment has to release that before
      // it takes on b's. Ten kinds on both sides make 100 pairs, including pairs of the same kind.
      GrammarValue target(a);
      target = b;
      EXPECT_EQ(target, b) << a.toDebugString() << " <- " << b.toDebugString();
      GrammarValue source(b);
      GrammarValue other(a);
      other = std::move(source);
      EXPECT_EQ(other, b);
      // Assigning through this reference makes a self-assignment, which must not release the value
      // before reading it.
      const GrammarValue& same = other;
      other = same;
      EXPECT_EQ(other, b);
    }
  }
}

TEST(ParsedDataValue, StartsEmptyAndMapsItsMethod) {
  ParsedData data;
  EXPECT_TRUE(data.uri_headers.empty());
  ASSERT_TRUE(data.uri_params.has_value());
  EXPECT_TRUE(data.uri_params->empty());
  ASSERT_TRUE(data.params.has_value());
  EXPECT_TRUE(data.params->empty());
  EXPECT_TRUE(data.auth_params.empty());
  EXPECT_TRUE(data.multi_header.empty());
  EXPECT_TRUE(data.qop.empty());
  // These fields are looked up by name and start absent. The call_id field is not in the list
  // because reading it before it is set throws, as checked below.
  for (const char* field : {"host", "port", "host_type", "cseq", "method", "reason_phrase", "uri",
                            "scheme", "user", "status_code", "stale", "event", "uuid", "tag"}) {
    EXPECT_TRUE(data.field(field).isAbsent()) << field;
  }
  EXPECT_THROW(data.call_id(), std::logic_error);
  EXPECT_THROW(data.field("call_id"), std::logic_error);
  EXPECT_THROW(data.field("no_such_field"), ArgumentError);

  // The stored text stays free-form, and method() maps it to the enum in any case. PUBLISH has no
  // entry there, so it gives nullopt rather than an error.
  data.method_text = "invite";
  EXPECT_EQ(data.method(), SipMethod::INVITE);
  EXPECT_EQ(data.field("method").text(), "INVITE");
  data.method_text = "PUBLISH";
  EXPECT_EQ(data.method(), std::nullopt);
  data.set_call_id("abc");
  EXPECT_EQ(data.call_id(), "abc");
  data.status_code = 200;
  EXPECT_EQ(data.field("status_code").integer(), 200);
}

TEST(SipMethodValues, ByNameInAnyCase) {
  EXPECT_EQ(SipMethodHelper::fromString("invite"), SipMethod::INVITE);
  EXPECT_EQ(SipMethodHelper::fromString("Subscribe"), SipMethod::SUBSCRIBE);
  EXPECT_EQ(SipMethodHelper::fromString("PUBLISH"), std::nullopt);
  EXPECT_EQ(SipMethodHelper::fromString(std::nullopt), std::nullopt);
  EXPECT_EQ(SipMethodHelper::getName(SipMethod::UPDATE), "UPDATE");
  EXPECT_EQ(toString(SipMethod::GET), "SipMethod.GET");
}

TEST(Utils, HeaderizeGivesCanonicalNamesAndNeverFails) {
  // Underscores count as hyphens and each word gets a capital, apart from special names such as
  // Call-ID and CSeq. Empty words are kept, so a--b becomes A--B and a lone hyphen stays as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"call_id", "Call-ID"},         {"cseq", "CSeq"},
      {"www-authenticate", "WWW-Authenticate"}, {"proxy-authenticate", "Proxy-Authenticate"},
      {"CONTENT_TYPE", "Content-Type"}, {"x-uuid", "X-Uuid"},
      {"-", "-"},                       {"a--b", "A--B"},
      {"", ""},                         {"-x-", "-X-"}};
  for (const auto& [name, canonical] : cases) EXPECT_EQ(utils::headerize(name), canonical) << name;
}

TEST(Utils, EscapeUserEncodesOnceAndKeepsTheUserDelimiters) {
  EXPECT_EQ(utils::escapeUser("a b"), "a%20b");
  EXPECT_EQ(utils::escapeUser("%40x"), "%40x");
  EXPECT_EQ(utils::escapeUser("a@b"), "a%40b");
  EXPECT_EQ(utils::escapeUser("+1:2?3/4"), "+1:2?3/4");
  // The percent sign is encoded here because zz is not a pair of hex digits, in contrast to %40
  // above, which passes as an existing escape.
  EXPECT_EQ(utils::escapeUser("%zz"), "%25zz");
  EXPECT_EQ(utils::escapeUser("\xC3\xA9"), "%C3%A9");
  // Decoding %FF would give a byte that is not valid UTF-8, so the input comes back unchanged, as
  // it does for the cut-off escape below. A plus sign stays a plus and does not become a space.
  EXPECT_EQ(utils::decodeURIComponent("%FF"), "%FF");
  EXPECT_EQ(utils::decodeURIComponent("a%2"), "a%2");
  EXPECT_EQ(utils::decodeURIComponent("a+%41"), "a+A");
}

TEST(Utils, Utf8Validation) {
  // Covers sequences of one, two, three and four bytes.
  EXPECT_TRUE(utils::isValidUtf8("abc\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // An overlong form: two bytes that encode zero, which must be written as one.
  EXPECT_FALSE(utils::isValidUtf8("\xC0\x80"));
  EXPECT_FALSE(utils::isValidUtf8("\xED\xA0\x80"));  // a surrogate
  // This would be U+110000, one past the last Unicode code point.
  EXPECT_FALSE(utils::isValidUtf8("\xF4\x90\x80\x80"));
  // The first two bytes of a three-byte sequence, cut off before its end.
  EXPECT_FALSE(utils::isValidUtf8("\xE2\x82"));
}

}  // namespace
}  // namespace corvane
