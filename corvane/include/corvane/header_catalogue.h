#pragma once
// The catalogue of the headers the SIP stack reads: for each, the grammar start rule that parses
// its value, whether the incoming-message parser parses it while it reads the message or only
// when a reader asks for it, and the kind of value the rule gives. A header is found by its name
// in any letter case or by its compact form ("l" is Content-Length); a header that is not here
// (User-Agent, Allow, the compact form "k") has no rule and is only ever read raw.
#include <corvane/grammar_value.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

enum class HeaderParsing {
  onArrival,  // parsed by the incoming-message parser as it reads the message
  onDemand,   // kept raw and parsed when a reader asks for it
};

enum class HeaderValueKind {
  record,        // the parser's ParsedData record
  nameAddr,      // a NameAddrHeader, or the integer -1 when the value matched but none can be built
  entries,       // a list of value entries, maps {"raw", "parsed"}; "*" gives an empty list
  sequence,      // the matched sequence, a list of the sub-rules' values
  integer,
  text,
  firstAndRest,  // [first item, [[",", item]...]]
};

struct HeaderRule {
  std::string_view name;       // canonical form, as utils::headerize writes it
  char compact;                // the compact form, or 0
  std::string_view startRule;  // the canonical name with every "-" made "_"
  HeaderParsing parsing;
  HeaderValueKind kind;
  // The rule also matches an empty value (Supported, Subject), which gives no value.
  bool emptyGivesNoValue = false;
};

class HeaderCatalogue {
 public:
  HeaderCatalogue() = delete;

  // Every header of the catalogue, in the order of the message's usual header section.
  static std::span<const HeaderRule> headers();
  // The start line (request or status line): parsed on arrival into the record.
  static const HeaderRule& startLine();

  // The canonical name of a header name as received: a compact form expanded, any other name
  // through utils::headerize ("call-id" gives "Call-ID", "k" gives "K").
  static std::string canonicalName(std::string_view name);
  // The catalogue entry of a header name in any case or compact form; null when it has none.
  static const HeaderRule* find(std::string_view name);
  // The header's value parsed with its start rule by Grammar::parse (which throws
  // FormatException when the grammar rejects it); no value for a header without a rule. A -1
  // from a name-addr header is handed back as it is: callers treat it as unparsable.
  static std::optional<GrammarValue> parse(std::string_view name, std::string_view value);
  // Whether a value is one the header's rule can give: of its kind (a -1 counts as a name-addr
  // value that could not be built), or no value where an empty value matches.
  static bool isValueOf(const HeaderRule& header, const GrammarValue& value);
};

}  // namespace corvane
