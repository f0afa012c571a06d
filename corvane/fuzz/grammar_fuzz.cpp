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
#include "plain_forms.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The entries the grammar's rules read from the whole text, or none (one entry for From).
std::optional<std::vector<corvane::MultiHeaderEntry>> grammarEntries(std::string_view input,
                                                                     std::string_view rule,
                                                                     bool fromTo) {
  corvane::GrammarParser parser;
  parser.setRecording(false);
  parser.setEntriesInRecord(!fromTo);
  try {
    corvane::GrammarValue value = parser.parse(input, rule);
    if (!parser.success() || static_cast<std::size_t>(parser.end()) != input.size()) return {};
    if (!fromTo) return parser.data()->multi_header;
    if (!value.isNameAddr()) return {};
    return std::vector<corvane::MultiHeaderEntry>{{std::string(input), value.nameAddr()}};
  } catch (const corvane::FormatException&) {
    return {};
  }
}

// What the direct scan of a plain address takes must be what the grammar reads from it.
void compareWithPlainScan(std::string_view input) {
  namespace plain = corvane::plain;
  for (std::string_view rule : {"From", "Contact", "Record_Route"}) {
    const plain::AddressHeader kind = *plain::headerOfRule(rule);
    const bool fromTo = kind == plain::AddressHeader::fromTo;
    std::vector<corvane::MultiHeaderEntry> scanned;
    if (fromTo) {
      std::optional<corvane::GrammarValue> value = plain::fromTo(input);
      if (!value) continue;
      scanned.push_back({std::string(input), value->nameAddr()});
    } else if (!plain::entries(input, kind, scanned)) {
      continue;
    }
    const auto read = grammarEntries(input, rule, fromTo);
    if (!read || read->size() != scanned.size()) __builtin_trap();
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      const corvane::NameAddrHeader& mine = *scanned[i].parsed;
      const corvane::NameAddrHeader& theirs = *(*read)[i].parsed;
      if (scanned[i].raw != (*read)[i].raw || !(*mine.uri == *theirs.uri) ||
          mine.params != theirs.params || mine.display_name != theirs.display_name) {
        __builtin_trap();
      }
    }
  }
}

// The same for the records of the start line, a Via value and a challenge: the record the
// scan builds must hold what the rule's record holds in the fields `same` compares.
template <class Same>
void compareRecordWithPlainScan(std::string_view input, std::string_view rule,
                                std::shared_ptr<corvane::ParsedData> (*scan)(std::string_view),
                                Same same) {
  const std::shared_ptr<corvane::ParsedData> scanned = scan(input);
  if (!scanned) return;
  corvane::GrammarParser parser;
  parser.setRecording(false);
  try {
    corvane::GrammarValue value = parser.parse(input, rule);
    if (!parser.success() || static_cast<std::size_t>(parser.end()) != input.size() ||
        !value.isParsedData() || !same(*scanned, *value.parsedData())) {
      __builtin_trap();
    }
  } catch (const corvane::FormatException&) {
    __builtin_trap();
  }
}

void compareRecordsWithPlainScan(std::string_view input) {
  using corvane::ParsedData;
  compareRecordWithPlainScan(
      input, "Request_Response", &corvane::plain::startLine,
      [](const ParsedData& mine, const ParsedData& read) {
        return mine.method_text == read.method_text && mine.status_code == read.status_code &&
               mine.reason_phrase == read.reason_phrase && mine.password == read.password &&
               mine.uri_params.has_value() == read.uri_params.has_value() &&
               !mine.uri == !read.uri && (!read.uri || *mine.uri == *read.uri);
      });
  compareRecordWithPlainScan(input, "Via", &corvane::plain::via,
                             [](const ParsedData& mine, const ParsedData& read) {
                               return mine.protocol == read.protocol && mine.host == read.host &&
                                      mine.host_type == read.host_type &&
                                      mine.port == read.port && mine.branch == read.branch &&
                                      mine.params == read.params;
                             });
  compareRecordWithPlainScan(input, "WWW_Authenticate", &corvane::plain::challenge,
                             [](const ParsedData& mine, const ParsedData& read) {
                               return mine.realm == read.realm && mine.nonce == read.nonce &&
                                      mine.opaque == read.opaque && mine.stale == read.stale &&
                                      mine.algorithm == read.algorithm && mine.qop == read.qop &&
                                      mine.auth_params == read.auth_params;
                             });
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

  compareWithPlainScan(input);
  compareRecordsWithPlainScan(input);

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
