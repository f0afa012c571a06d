#pragma once
// The one door into the SIP grammar: parse a text by a named start rule.
#include <corvane/data.h>
#include <corvane/grammar_value.h>

#include <string_view>
#include <vector>

namespace corvane {

class Grammar {
 public:
  Grammar() = delete;

  // Runs the start rule over the text (with the parser this thread keeps, or a fresh one while
  // that one runs) and returns the rule's value (a match of a prefix of the text is a success).
  // Throws ArgumentError "Invalid rule name: X." for a name that is no start rule, and
  // FormatException with an empty message when the text does not match; the reason then goes
  // to the stack's logger at debug level, as the two lines "input => <text>, rule => <rule>"
  // and the formatted error lines. A FormatException raised while a rule runs (malformed UTF-8,
  // a user part whose escapes are not UTF-8) passes through.
  static GrammarValue parse(std::string_view input, std::string_view rule);
  // As `parse`, but the rule must match the whole text: text left over after the match (a line
  // break, trailing words) fails as a text that does not match does.
  static GrammarValue parseWhole(std::string_view input, std::string_view rule);

  // The entries of a Contact or Record-Route value (rule "Contact" or "Record_Route") as the
  // record holds them: the texts and name-addrs that `parse` gives as {"raw", "parsed"} maps,
  // without building the maps. Fails as `parse` does.
  static std::vector<MultiHeaderEntry> parseEntries(std::string_view input, std::string_view rule);
};

}  // namespace corvane
