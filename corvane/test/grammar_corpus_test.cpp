// Real traffic: the start lines and header values of messages that Kamailio and SIPp exchanged
// (test/data/sip_header_corpus.txt, captured by test/capture/capture_corpus.cpp) parse by the
// start-line and header rules, each consumed whole, into the values the stack reads.
#include "grammar_header_support.h"

#include <corvane/data.h>
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/parser_error.h>
#include <corvane/utils.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#ifndef CORVANE_TEST_DATA
#error "CORVANE_TEST_DATA must name corvane/test/data"
#endif

namespace corvane {
namespace {

struct CapturedMessage {
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> headers;  // name and value, unfolded
};

std::vector<CapturedMessage> loadCorpus() {
  std::ifstream in(std::string(CORVANE_TEST_DATA) + "/sip_header_corpus.txt", std::ios::binary);
  EXPECT_TRUE(in) << "the corpus file is missing";
  std::vector<CapturedMessage> messages;
  std::optional<CapturedMessage> current;
  std::string line;
  auto finish = [&] {
    if (current) messages.push_back(std::move(*current));
    current.reset();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      finish();
    } else if (line[0] == '#') {
      continue;
    } else if (!current) {
      current.emplace();
      current->startLine = line;
    } else if (line[0] == ' ' || line[0] == '\t') {
      if (!current->headers.empty()) current->headers.back().second += " " + line;
    } else {
      const auto colon = line.find(':');
      EXPECT_NE(colon, std::string::npos) << line;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      current->headers.emplace_back(line.substr(0, colon), std::move(value));
    }
  }
  finish();
  return messages;
}

// The start rule of a header: its canonical name with "_" for "-".
std::string ruleOf(const std::string& name) {
  std::string rule = utils::headerize(name);
  for (char& c : rule) {
    if (c == '-') c = '_';
  }
  return rule;
}

const std::set<std::string> kHeaderRules = {
    "From",          "To",           "Contact",      "Record_Route", "Route",           "Call_ID",
    "CSeq",          "Max_Forwards", "Expires",      "Min_Expires",  "Supported",       "Require",
    "Proxy_Require", "Subject",      "Allow_Events", "Event",        "Session_Expires", "Reason"};

// Parses through the entry (no failure may be raised) and checks the match covered the text.
GrammarValue parseWhole(const std::string& text, const std::string& rule) {
  GrammarValue value;
  EXPECT_NO_THROW(value = Grammar::parse(text, rule)) << rule << ": " << text;
  const RunResult r = runRule(text, rule);
  EXPECT_EQ(r.end, static_cast<int>(text.size())) << rule << " stopped early in: " << text;
  return value;
}

TEST(Corpus, EveryStartLineAndHeaderValueParsesWhole) {
  const std::vector<CapturedMessage> messages = loadCorpus();
  std::set<std::string> kinds;
  int headersParsed = 0;
  for (const CapturedMessage& message : messages) {
    SCOPED_TRACE(message.startLine);
    const GrammarValue line = parseWhole(message.startLine, "Request_Response");
    ASSERT_TRUE(line.isParsedData());
    const ParsedData& start = *line.parsedData();
    const bool request = !start.status_code.has_value();
    if (request) {
      ASSERT_TRUE(start.method().has_value());
      ASSERT_NE(start.uri, nullptr);
      kinds.insert(*start.method_text);
    } else {
      EXPECT_GE(*start.status_code, 100);
      EXPECT_LE(*start.status_code, 699);
      kinds.insert(std::to_string(*start.status_code));
    }

    for (const auto& [name, value] : message.headers) {
      // Every header line is an extension header, whatever its name.
      parseWhole(name + ": " + value, "extension_header");
      const std::string rule = ruleOf(name);
      if (!kHeaderRules.count(rule)) continue;
      ++headersParsed;
      const GrammarValue parsed = parseWhole(value, rule);
      if (rule == "From" || rule == "To") {
        ASSERT_TRUE(parsed.isNameAddr()) << rule << ": " << value;
        EXPECT_EQ(parsed.nameAddr()->getParam("tag").has_value(),
                  value.find(";tag=") != std::string::npos)
            << value;
      } else if (rule == "Contact" || rule == "Record_Route") {
        ASSERT_TRUE(parsed.isList());
        ASSERT_EQ(parsed.items().size(), 1u) << value;
        const GrammarMap& entry = parsed.items()[0].map();
        EXPECT_EQ(entry.find("raw")->text(), value);
        ASSERT_TRUE(entry.find("parsed")->isNameAddr()) << value;
        if (rule == "Record_Route") {
          EXPECT_TRUE(entry.find("parsed")->nameAddr()->uri->hasParam("lr"));
        }
      } else if (rule == "CSeq") {
        const ParsedData& cseq = *parsed.parsedData();
        EXPECT_GT(cseq.cseq.value_or(0), 0);
        if (request) {
          EXPECT_EQ(cseq.method_text, start.method_text);
        }
      }
    }
  }
  // The exchanges the corpus was captured for are all there.
  for (const char* kind : {"REGISTER", "INVITE", "ACK", "BYE", "SUBSCRIBE", "NOTIFY", "100", "180",
                           "200", "401", "407"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind << " is missing from the corpus";
  }
  EXPECT_GT(headersParsed, 100);
}

TEST(Corpus, TheValuesTheStackReadsComeOutOfTheCapturedHeaders) {
  const std::vector<CapturedMessage> messages = loadCorpus();
  auto find = [&](const std::string& startLine, const std::string& header) -> std::string {
    for (const CapturedMessage& message : messages) {
      if (message.startLine.rfind(startLine, 0) != 0) continue;
      for (const auto& [name, value] : message.headers) {
        if (name == header) return value;
      }
    }
    ADD_FAILURE() << "no " << header << " in a message starting " << startLine;
    return {};
  };

  // The registrar's answer: the expires and GRUU parameters of the bound contact.
  const GrammarValue contact = Grammar::parse(find("SIP/2.0 200 OK", "Contact"), "Contact");
  const NameAddrHeader& bound = *contact.items()[0].map().find("parsed")->nameAddr();
  EXPECT_EQ(bound.getParam("expires").value_or("-"), "600");
  EXPECT_EQ(bound.uri->user.value_or("-"), "alice");
  EXPECT_EQ(bound.getParam("+sip.instance").value_or("-"),
            "\"<urn:uuid:0f4e3b2a-6c1d-4e5f-9a8b-7c6d5e4f3a2b>\"");
  EXPECT_EQ(bound.getParam("pub-gruu").value_or("-").front(), '"');

  const GrammarValue session = Grammar::parse(find("INVITE", "Session-Expires"), "Session_Expires");
  EXPECT_EQ(slots(*session.parsedData(), {"expires", "refresher"}), "expires=1800 refresher=uac");

  const GrammarValue event = Grammar::parse(find("NOTIFY", "Event"), "Event");
  EXPECT_EQ(event.parsedData()->event.value_or("-"), "dialog");

  const GrammarValue reason = Grammar::parse(find("BYE", "Reason"), "Reason");
  EXPECT_EQ(slots(*reason.parsedData(), {"protocol", "params"}),
            "protocol=sip params={cause: 200, text: Call completed}");

  // Kamailio's own wording of a provisional response.
  std::string trying;
  for (const CapturedMessage& message : messages) {
    if (message.startLine.rfind("SIP/2.0 100 ", 0) == 0) trying = message.startLine;
  }
  const GrammarValue line = Grammar::parse(trying, "Request_Response");
  EXPECT_EQ(slots(*line.parsedData(), {"status_code", "reason_phrase"}),
            "status_code=100 reason_phrase=" + trying.substr(12));
}

// A value as a caller sees it, with every slot of a record it is or holds.
std::string seen(const GrammarValue& value) {
  if (value.isNameAddr()) return "name-addr " + value.nameAddr()->toString();
  if (value.isUri()) return "uri " + value.uri()->toString();
  if (value.isList()) {
    std::string out = "[";
    for (const GrammarValue& item : value.items()) out += seen(item) + ", ";
    return out + "]";
  }
  if (value.isMap()) {
    std::string out = "{";
    for (const auto& [key, item] : value.map()) out += key + ": " + seen(item) + ", ";
    return out + "}";
  }
  if (!value.isParsedData()) {
    return value.toDebugString() + " #" + std::to_string(value.storage().index());
  }
  const ParsedData& data = *value.parsedData();
  std::string out = "record";
  for (const char* field :
       {"host", "port", "host_type", "cseq", "method", "method_text", "reason_phrase", "uri",
        "uri_headers", "uri_params", "scheme", "user", "status_code", "stale", "algorithm",
        "params", "multi_header", "display_name", "nonce", "from_tag", "opaque", "password",
        "qop", "protocol", "realm", "auth_params", "expires", "refresher", "reason", "branch",
        "tag", "to_tag", "state", "event", "uuid"}) {
    out += std::string(" ") + field + "=" + seen(data.field(field));
  }
  if (data.has_call_id()) out += " call_id=" + data.call_id();
  return out;
}

// The text, every one-byte deletion and truncation of it, and seeded edits: separators,
// quotes, escapes, white space, line breaks and bytes of UTF-8 put in or written over.
std::vector<std::string> mutationsOf(const std::string& text, std::uint32_t seed) {
  std::vector<std::string> out{text};
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text.substr(0, i) + text.substr(i + 1));
    out.push_back(text.substr(0, i));
  }
  static constexpr std::string_view kBytes = "<>;:,=\"@[]%\\ \t\r\n0aZ.-/?&*+\x80\xC3\xA9";
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int i = 0; i < 12 && !text.empty(); ++i) {
    std::string edited = text;
    const std::size_t at = next() % edited.size();
    const char byte = kBytes[next() % kBytes.size()];
    if (i % 3 == 0) {
      edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), byte);
    } else {
      edited[at] = byte;
    }
    out.push_back(std::move(edited));
  }
  return out;
}

// What `run` gives, or its FormatException and the error lines it logged.
template <class Run>
std::string orLoggedFailure(Run run, std::vector<std::string>& logged) {
  logged.clear();
  try {
    return run();
  } catch (const FormatException& e) {
    std::string out = std::string("format ") + e.what();
    for (const std::string& line : logged) out += " | " + line;
    return out;
  }
}

// What Grammar::parse gives, run by the parser its thread keeps from one parse to the next:
// the value, or the failure and the error lines it logs.
std::string throughGrammar(const std::string& text, const std::string& rule,
                           std::vector<std::string>& logged) {
  return orLoggedFailure([&] { return "value " + seen(Grammar::parse(text, rule)); }, logged);
}

// The same run by a parser built for it alone, and the error lines its errors format to.
std::string throughFreshParser(const std::string& text, const std::string& rule) {
  GrammarParser parser;
  try {
    GrammarValue value = parser.parse(text, rule);
    if (parser.success()) return "value " + seen(value);
  } catch (const FormatException& e) {
    return std::string("format ") + e.what();
  }
  std::vector<ParserErrorMessage> messages;
  for (const auto& error : parser.errors()) {
    messages.emplace_back(error.message, error.start, error.position);
  }
  std::string lines;
  for (const std::string& line : ParserErrorFormatter::format(messages)) {
    if (!lines.empty()) lines += "\n";
    lines += line;
  }
  return "format  | input => " + text + ", rule => " + rule + " | " + lines;
}

// The entries of a Contact or Record-Route value taken from the record, written as the rule's
// value writes its maps ([{raw: ..., parsed: ...}, ...]), or the failure as throughGrammar.
std::string entriesThroughGrammar(const std::string& text, const std::string& rule,
                                  std::vector<std::string>& logged) {
  return orLoggedFailure(
      [&] {
        std::string out = "value [";
        for (const MultiHeaderEntry& entry : Grammar::parseEntries(text, rule)) {
          if (out.size() > 7) out += ", ";
          out += "{raw: " + entry.raw +
                 ", parsed: " + (entry.parsed ? entry.parsed->toString() : std::string("null")) +
                 "}";
        }
        return out + "]";
      },
      logged);
}

// The rule's value of a fresh parser as text, or its failure as throughFreshParser.
std::string valueThroughFreshParser(const std::string& text, const std::string& rule) {
  GrammarParser parser;
  try {
    GrammarValue value = parser.parse(text, rule);
    if (parser.success()) return "value " + value.toDebugString();
  } catch (const FormatException&) {
  }
  return throughFreshParser(text, rule);
}

// The kept parser gives every start rule's value, record, failure and error exactly as a fresh
// parser does, whatever the texts parsed before: over the captured traffic, values that reach
// the rarer rules, and their deletions, truncations and edits, parsed one after another. The
// Contact and Record-Route entries the incoming parser takes from the record match the value.
TEST(Corpus, TheKeptParserGivesWhatAFreshParserGives) {
  std::vector<std::string> logged;
  logger().setSink(
      [&logged](const LogEvent& event) { logged.emplace_back(event.message); });
  logger().setLevel(LogLevel::debug);
  std::vector<std::pair<std::string, std::string>> cases;
  for (const CapturedMessage& message : loadCorpus()) {
    cases.emplace_back("Request_Response", message.startLine);
    for (const auto& [name, value] : message.headers) {
      if (const HeaderRule* header = HeaderCatalogue::find(name)) {
        cases.emplace_back(std::string(header->startRule), value);
      }
    }
  }
  for (const auto& [rule, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Via", "SIP/2.0/TCP h;received=[::1];x=[2001:db8::1], SIP/2.0/TCP [::2]:9;ttl=3"},
           {"Contact", "\"A\" <sip:a@h;lr>;x=[::1];q=0.5, <sip:b@[::2]>;expires=5, *"},
           {"From", "A B <sips:%41+b:pw@h.example:5060;user=phone;method=INVITE;maddr=1.2.3.4"
                    ";ttl=5;Transport=TCP;x;y=Z?Subject=a&h=b>;TAG=x"},
           {"To", "sip:a@h;tag=[::1]"},
           {"Refer_To", "<sip:carol@h?Replaces=a%40b%3Bto-tag%3D1&-=1>"},
           {"Replaces", "425928@bobster.example.org;to-tag=7743;from-tag=6472;early-only"},
           {"WWW_Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth, auth-int\", "
                                "opaque=\"o\", stale=TRUE, algorithm=MD5, domain=\"sip:a /p\""},
           {"Subscription_State", "terminated;reason=timeout;retry-after=30;expires=5"},
           {"Content_Type", "multipart/mixed;boundary=\"b\""},
           {"Content_Disposition", "session;handling=optional"},
           {"Session_Expires", "1800;refresher=uas"},
           {"Reason", "SIP;cause=200;text=\"Call completed elsewhere\""},
           {"Event", "dialog;id=1"},
           {"SIP_URI", "sip:user:pw@[2001:db8::1]:5060;lr;maddr=h?a=b"},
           {"Name_Addr_Header", "\"A\" <sip:a@h>;p=1"},
       }) {
    cases.emplace_back(rule, value);
  }
  std::uint32_t seed = 0;
  int compared = 0;
  for (const auto& [rule, value] : cases) {
    for (const std::string& text : mutationsOf(value, ++seed)) {
      const std::string fresh = throughFreshParser(text, rule);
      ASSERT_EQ(throughGrammar(text, rule, logged), fresh) << rule << ": " << text;
      if (rule == "Contact" || rule == "Record_Route") {
        // The incoming parser's way in: the same entries, without the maps.
        ASSERT_EQ(entriesThroughGrammar(text, rule, logged), valueThroughFreshParser(text, rule))
            << rule << ": " << text;
      }
      ++compared;
    }
  }
  logger().setSink(nullptr);
  EXPECT_GT(compared, 5000);
}

}  // namespace
}  // namespace corvane
