// libFuzzer target: arbitrary bytes through every start rule of the grammar, by Grammar::parse,
// through every header of the header catalogue by its name and compact form (a value that parses
// must be of the kind the catalogue states), and through URI::parse and the printing of what it
// builds. Any crash, sanitizer report, leak, or an exception other than the grammar's
// FormatException is a finding.
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/header_catalogue.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include "fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::string_view>& builtRules() {
  static const auto rules = [] {
    std::vector<std::string_view> out;
    for (std::string_view name : corvane::GrammarParser::startRuleNames()) {
      if (corvane::GrammarParser::startRuleBuilt(name)) out.push_back(name);
    }
    return out;
  }();
  return rules;
}

void exerciseValue(const corvane::GrammarValue& value) {
  // Printing must never fail; its length keeps the optimiser from dropping it.
  volatile std::size_t n = value.toDebugString().size();
  (void)n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::silenceStackLogger();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& rules = builtRules();
  // Every start rule over the bytes, on one parser per rule (as Grammar::parse makes them).
  for (std::string_view rule : rules) {
    corvane::GrammarParser parser;
    try {
      exerciseValue(parser.parse(input, rule));
      if (!parser.success() && parser.errors().size() != 1) __builtin_trap();
    } catch (const corvane::FormatException&) {
      // Malformed UTF-8 inside a match, or a user part whose escapes are not UTF-8.
    }
  }
  // The entry with its error formatting, for one rule picked by the input.
  const std::string_view picked = rules[size ? data[0] % rules.size() : 0];
  try {
    exerciseValue(corvane::Grammar::parse(input, picked));
  } catch (const corvane::FormatException&) {
  }

  // Every header the stack reads, found by its name as a peer may write it, parsed by its rule.
  for (const corvane::HeaderRule& header : corvane::HeaderCatalogue::headers()) {
    const std::string name =
        header.compact ? std::string(1, header.compact) : corvane::utils::toUpperAscii(header.name);
    if (corvane::HeaderCatalogue::find(name) != &header) __builtin_trap();
    try {
      std::optional<corvane::GrammarValue> value = corvane::HeaderCatalogue::parse(name, input);
      if (!value || !corvane::HeaderCatalogue::isValueOf(header, *value)) __builtin_trap();
      exerciseValue(*value);
    } catch (const corvane::FormatException&) {
    }
  }

  if (std::shared_ptr<corvane::URI> uri = corvane::URI::parse(input)) {
    const std::string printed = uri->toString();
    if (printed.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    corvane::URI copy = uri->clone();
    corvane::NameAddrHeader header(uri, std::string(input.substr(0, 16)));
    volatile std::size_t n = header.toString().size() + copy.toAor().size();
    (void)n;
  }
  return 0;
}
