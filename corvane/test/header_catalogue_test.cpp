// The header catalogue: every header the stack reads is found by its name in any case and by
// its compact form, its start rule is the one its canonical name names, and a typical value
// parses to the kind of value the catalogue states; headers outside it have no rule.
#include "grammar_test_support.h"

#include <corvane/errors.h>
#include <corvane/grammar_parser.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/utils.h>

#include <gtest/gtest.h>

#include <map>

namespace corvane {
namespace {

// A typical value of each catalogue header, as a peer writes it.
const std::map<std::string_view, std::string_view>& sampleValues() {
  // Built once and returned by reference, so that find() and end() from separate calls belong to
  // the same map and may be compared. The keys must be spelled as the catalogue's canonical names,
  // since the lookup is by exact text.
  static const std::map<std::string_view, std::string_view> values = {
      {"Via", "SIP/2.0/WSS 9bqqdjpe7q4e.invalid;branch=z9hG4bK5405829"},
      {"From", "\"Alice\" <sip:alice@quillmarsh.test>;tag=8rc4ac4a1u"},
      {"To", "<sip:bob@quillmarsh.test>"},
      {"Call-ID", "f81d4fae-7dec-11d0-a765@host.invalid"},
      {"CSeq", "4711 INVITE"},
      {"Contact", "<sip:alice@9bqqdjpe7q4e.invalid;transport=ws;ob>;expires=600, <sip:a2@h>"},
      {"Record-Route", "<sip:127.0.0.1:5065;transport=ws;lr>, <sip:127.0.0.1;lr>"},
      {"Route", "<sip:127.0.0.1:5065;transport=ws;lr>"},
      {"Max-Forwards", "70"},
      {"Expires", "600"},
      {"Min-Expires", "60"},
      {"Supported", "outbound, gruu"},
      {"Require", "timer"},
      {"Proxy-Require", "sec-agree"},
      {"Subject", "Lunch at noon"},
      {"Allow-Events", "talk, hold, refer"},
      {"Reason", "SIP;cause=200;text=\"Call completed elsewhere\""},
      {"Refer-To", "<sip:carol@quillmarsh.test?Replaces=a%40b%3Bto-tag%3D1%3Bfrom-tag%3D2>"},
      {"Replaces", "425928@bobster.example.org;to-tag=7743;from-tag=6472"},
      {"WWW-Authenticate", "Digest realm=\"quillmarsh.test\", nonce=\"ayDymmsg\", qop=\"auth\""},
      {"Proxy-Authenticate", "Digest realm=\"quillmarsh.test\", nonce=\"n2\", algorithm=MD5"},
      {"Content-Type", "application/sdp"},
      {"Content-Length", "349"},
      {"Content-Encoding", "gzip"},
      {"Content-Disposition", "session;handling=required"},
      {"Event", "dialog;id=1"},
      {"Subscription-State", "active;expires=3600"},
      {"Session-Expires", "1800;refresher=uac"},
  };
  return values;
}

std::string withCase(std::string_view name, bool upper) {
  return upper ? utils::toUpperAscii(name) : utils::toLowerAscii(name);
}

// Swallows the log events while a test runs bad input through the parser. The logger outlives the
// test, so TearDown has to take the sink away again.
class QuietGrammar : public ::testing::Test {
 protected:
  void SetUp() override { logger().setSink([](const LogEvent&) {}); }
  void TearDown() override { logger().setSink(nullptr); }
};

TEST_F(QuietGrammar, EveryHeaderIsFoundByItsNamesAndParsesToItsKind) {
  // Must be a reference: find() is compared with the address of this element further down, and a
  // copy would have another address.
  for (const HeaderRule& header : HeaderCatalogue::headers()) {
    SCOPED_TRACE(std::string(header.name));
    ASSERT_TRUE(GrammarParser::startRuleBuilt(header.startRule)) << header.startRule;
    std::string derived(header.name);
    // Content-Length becomes Content_Length, which has to be the start rule's name exactly.
    for (char& c : derived) c = c == '-' ? '_' : c;
    EXPECT_EQ(header.startRule, derived) << "the rule is the canonical name with _ for -";
    // Canonicalising a canonical name must change nothing.
    EXPECT_EQ(utils::headerize(header.name), header.name) << "the name is canonical";

    std::vector<std::string> names = {std::string(header.name), withCase(header.name, false),
                                      withCase(header.name, true)};
    // A zero here means that the header has no compact form.
    if (header.compact) {
      names.emplace_back(1, header.compact);
      // Subtracting 32 turns a lower-case ASCII letter into its capital, for example v (118) into
      // V (86). This relies on the catalogue storing the compact form in lower case.
      names.emplace_back(1, static_cast<char>(header.compact - 32));
    }
    for (const std::string& name : names) {
      // Demands the same entry and not merely an equal one, so a second entry that shadows this
      // one by name or compact letter would be noticed.
      EXPECT_EQ(HeaderCatalogue::find(name), &header) << name;
      EXPECT_EQ(HeaderCatalogue::canonicalName(name), header.name) << name;
    }

    const auto sample = sampleValues().find(header.name);
    // Has to stop the test, because the sample is dereferenced below. A header added to the
    // catalogue therefore needs a sample as well.
    ASSERT_NE(sample, sampleValues().end()) << "no sample value";
    // The same value goes through every spelling, as parse() does its own lookup by name.
    for (const std::string& name : names) {
      std::optional<GrammarValue> value = HeaderCatalogue::parse(name, sample->second);
      ASSERT_TRUE(value) << name;
      EXPECT_TRUE(HeaderCatalogue::isValueOf(header, *value)) << name << ": " << value->toDebugString();
    }
  }
  // The loop has shown that each header has a sample, so equal sizes mean that there is no sample
  // left over for a header the catalogue lacks.
  EXPECT_EQ(sampleValues().size(), HeaderCatalogue::headers().size());
}

// Checks the judge that the other tests rely on, with hand-made values instead of parsed ones, so
// that a wrong answer can't be hidden by the grammar.
TEST(HeaderValueKinds, TellTheKindsApart) {
  using K = HeaderValueKind;
  // Makes a throwaway rule in which only the kind and the flag for empty values vary.
  auto of = [](K kind, bool emptyGivesNoValue = false) {
    return HeaderRule{"X", 0, "X", HeaderParsing::onDemand, kind, emptyGivesNoValue};
  };
  // Builds one element of a header list as a map of the raw text and the parsed header, the shape
  // that the entries kind expects.
  auto entry = [](GrammarValue parsed) {
    auto map = std::make_shared<GrammarMap>();
    map->set("raw", GrammarValue("<sip:a@h>"));
    map->set("parsed", std::move(parsed));
    return GrammarValue(std::move(map));
  };
  const GrammarValue header(std::make_shared<NameAddrHeader>(
      std::make_shared<URI>("sip", std::nullopt, "h"), std::nullopt));
  // The value -1 stands for a name-addr that matched but could not be built, and it counts as a
  // valid result. Another integer, such as -2, does not.
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::nameAddr), GrammarValue(-1)));
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::nameAddr), GrammarValue(-2)));
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::nameAddr), header));
  // An entry whose parsed part is absent is still an entry, so the list passes. An empty list
  // passes too, while plain text or an entry holding the integer 1 spoils it.
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::entries), GrammarValue::list(entry(header), entry(GrammarValue()))));
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::entries), GrammarValue::list()));
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::entries), GrammarValue::list(GrammarValue("x"))));
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::entries), GrammarValue::list(entry(GrammarValue(1)))));
  // The second element must itself be a list, even when there is nothing more to hold, so a lone
  // value is written as "a" with an empty list.
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::firstAndRest), GrammarValue::list("a", GrammarValue::list())));
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::firstAndRest), GrammarValue::list("a", "b")));
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::integer), GrammarValue("5")));
  // An absent value is refused unless the rule has the flag set, as the next line does.
  EXPECT_FALSE(HeaderCatalogue::isValueOf(of(K::text), GrammarValue()));
  EXPECT_TRUE(HeaderCatalogue::isValueOf(of(K::text, true), GrammarValue()));
}

// Parsing the empty text can end in two ways, and both are held against the flag. If it throws,
// the flag must be off. If it returns, the value must be absent for a flagged header and of the
// stated kind for the others.
TEST_F(QuietGrammar, AnEmptyValueGivesNoValueOnlyWhereTheCatalogueSaysSo) {
  for (const HeaderRule& header : HeaderCatalogue::headers()) {
    SCOPED_TRACE(std::string(header.name));
    std::optional<GrammarValue> value;
    try {
      value = HeaderCatalogue::parse(header.name, "");
    } catch (const FormatException&) {
      // A header that claims to accept an empty value must not get here.
      EXPECT_FALSE(header.emptyGivesNoValue);
      continue;
    }
    ASSERT_TRUE(value);
    EXPECT_TRUE(header.emptyGivesNoValue ? value->isAbsent() : HeaderCatalogue::isValueOf(header, *value))
        << value->toDebugString();
  }
}

TEST_F(QuietGrammar, WhatIsParsedOnArrivalIsWhatTheMessageParserNeedsAtOnce) {
  // Collected in catalogue order and compared as a vector, so reordering the catalogue's entries
  // fails this test as much as changing when one is parsed.
  std::vector<std::string_view> onArrival;
  for (const HeaderRule& header : HeaderCatalogue::headers()) {
    if (header.parsing == HeaderParsing::onArrival) onArrival.push_back(header.name);
  }
  EXPECT_EQ(onArrival, (std::vector<std::string_view>{
                           "Via", "From", "To", "Call-ID", "CSeq", "Contact", "Record-Route",
                           "Max-Forwards", "Refer-To", "Replaces", "WWW-Authenticate",
                           "Proxy-Authenticate", "Content-Type", "Content-Length", "Event",
                           "Session-Expires"}));
  // The start line has an entry of its own outside headers(), which is why looking up
  // "Request-Response" by name finds nothing in the next test.
  EXPECT_EQ(HeaderCatalogue::startLine().startRule, "Request_Response");
  EXPECT_EQ(HeaderCatalogue::startLine().parsing, HeaderParsing::onArrival);
}

// Lookup has to go through the table and not just turn - into _, or "Request-Response" would reach
// the start line's rule. Neither k nor K finds anything, although Supported is a catalogue header.
TEST_F(QuietGrammar, HeadersOutsideTheCatalogueHaveNoRule) {
  for (std::string_view name : {"User-Agent", "Allow", "k", "K", "Accept", "X-Custom", "Method",
                                "Request-Response", "Name-Addr-Header", "", "-"}) {
    EXPECT_EQ(HeaderCatalogue::find(name), nullptr) << name;
    // An unknown name gives nullopt without an exception, so callers can tell it from a known
    // header with a malformed value, which throws.
    EXPECT_EQ(HeaderCatalogue::parse(name, "anything"), std::nullopt) << name;
  }
  // Canonical names are also given for names outside the catalogue.
  EXPECT_EQ(HeaderCatalogue::canonicalName("k"), "K");
  EXPECT_EQ(HeaderCatalogue::canonicalName("call-id"), "Call-ID");
}

TEST_F(QuietGrammar, TheSpecialValuesOfTheCatalogue) {
  // "*" is an empty list of contacts, not a failure.
  std::optional<GrammarValue> star = HeaderCatalogue::parse("m", "*");
  ASSERT_TRUE(star);
  ASSERT_TRUE(star->isList());
  // Emptiness alone would not show that the star was understood, so the checks above first make
  // sure that there is a value and that it is a list.
  EXPECT_TRUE(star->items().empty());
  // A name-addr that matches but cannot be built is -1, not a grammar failure.
  for (std::string_view name : {"From", "t", "Refer-To"}) {
    std::optional<GrammarValue> built = HeaderCatalogue::parse(name, "<sip:a@h?-=1>;tag=x");
    ASSERT_TRUE(built) << name;
    EXPECT_EQ(*built, GrammarValue(-1)) << name;
  }
  // What the rule rejects raises the grammar's error.
  EXPECT_THROW(HeaderCatalogue::parse("l", "-1"), FormatException);
  EXPECT_THROW(HeaderCatalogue::parse("Via", " SIP/2.0/UDP h"), FormatException);
  // The values themselves.
  EXPECT_EQ(HeaderCatalogue::parse("content-length", "0042")->integer(), 42);
  // The text comes back in the case it was written in, so code that compares media types has to
  // allow for that.
  EXPECT_EQ(HeaderCatalogue::parse("c", "Application/SDP")->text(), "Application/SDP");
  EXPECT_EQ(HeaderCatalogue::parse("V", "SIP/2.0/WS h;branch=z9hG4bK1")->parsedData()->branch,
            "z9hG4bK1");
  EXPECT_EQ(HeaderCatalogue::parse("proxy-authenticate", "Digest realm=\"r\"")->parsedData()->realm,
            "r");
}

// What a caller can see of a parse: outcome, end, error, the value and every slot of the record.
std::string visible(const GrammarParser& parser, const GrammarValue& value) {
  // Headers and URIs print as their own text. A record prints as a fixed word, because its slots
  // are listed one by one further down.
  auto print = [](const GrammarValue& v) -> std::string {
    if (v.isNameAddr()) return v.nameAddr()->toString();
    if (v.isUri()) return v.uri()->toString();
    if (v.isParsedData()) return "record";
    return v.toDebugString();
  };
  std::string out = parser.success() ? "ok" : "fail";
  // The cursor is read through the test probe, so two runs that give equal values but stop at
  // different places still count as different.
  out += " end=" + std::to_string(GrammarEngineProbe::cursor(parser));
  for (const auto& error : parser.errors()) out += " error=" + error.message;
  out += " value=" + print(value);
  // A slot missing from this list goes uncompared, so a new slot of the record belongs here too.
  for (const char* field : {"host", "port", "host_type", "cseq", "method_text", "reason_phrase",
                            "uri", "scheme", "user", "status_code", "stale", "algorithm",
                            "params", "display_name", "nonce", "from_tag", "opaque", "qop",
                            "protocol", "realm", "auth_params", "expires", "refresher", "reason",
                            "branch", "tag", "to_tag", "state", "event", "uuid"}) {
    out += std::string(" ") + field + "=" + print(parser.data()->field(field));
  }
  // The entries of a multi-value header are read straight from the record. One that has no built
  // header prints null and still shows its raw text.
  for (const MultiHeaderEntry& entry : parser.data()->multi_header) {
    out += " entry=" + entry.raw + "|" + (entry.parsed ? entry.parsed->toString() : "null");
  }
  if (parser.data()->has_call_id()) out += " call_id=" + parser.data()->call_id();
  return out;
}

// The header rules skip building the sequence values nobody sees; what they give must be what
// they would give with them.
TEST_F(QuietGrammar, HeaderRulesGiveTheSameWithoutSequenceValues) {
  // A vector and not a map, because the added cases repeat names such as Via and Contact. They
  // bring in bracketed IPv6 parameters, quoted strings, a header that can't be built and values
  // that fail, where a rule might depend on a sequence value.
  std::vector<std::pair<std::string_view, std::string_view>> cases(sampleValues().begin(),
                                                                   sampleValues().end());
  for (auto [name, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"Via", "SIP/2.0/TCP h;received=[::1];x=[2001:db8::1], SIP/2.0/TCP [::2]:9;maddr=M.Example"},
           {"Contact", "\"A\" <sip:a@h;lr>;x=[::1];q=0.5, <sip:b@[::2]>;expires=5"},
           {"From", "sip:a@h;tag=[::1]"},
           {"WWW-Authenticate", "Digest domain=\"sip:a.example.com /p\", qop=\"auth, auth-int\""},
           {"Refer-To", "<sip:a@h?-=1>"},
           {"Replaces", "a@b;to-tag=[::1];early-onlyx"},
           {"Subscription-State", "terminated;reason=\"x\";retry-after=[::1]"},
           {"Content-Type", "text/plain;a=\"b\""},
           {"Via", " SIP/2.0/TCP h"},
           {"Contact", "<sip:a@h>;x=\"unterminated"},
       }) {
    cases.emplace_back(name, value);
  }
  for (const auto& [name, value] : cases) {
    const HeaderRule* header = HeaderCatalogue::find(name);
    ASSERT_NE(header, nullptr) << name;
    // Two new parsers, so nothing left by one run can colour the other.
    GrammarParser usual;
    GrammarParser building;
    std::string seen;
    std::string seenBuilding;
    try {
      GrammarValue v = usual.parse(value, header->startRule);
      seen = visible(usual, v);
    } catch (const FormatException&) {
      // The visible text begins with ok or fail, so this word can match only when the other run
      // threw as well. The message of the exception is not compared.
      seen = "format";
    }
    try {
      // The same rule and text, but run through the probe, which has the engine build the sequence
      // values that parse() skips for header rules.
      GrammarValue v = GrammarEngineProbe::runBuildingValues(building, value, header->startRule);
      seenBuilding = visible(building, v);
    } catch (const FormatException&) {
      seenBuilding = "format";
    }
    EXPECT_EQ(seen, seenBuilding) << name << ": " << value;
  }
}

}  // namespace
}  // namespace corvane
