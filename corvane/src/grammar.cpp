#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/logger.h>

#include "plain_forms.h"

#include <optional>
#include <string>

namespace corvane {

namespace {

// One parser per thread, kept between parses so that its memo table and buffers are not built
// and freed for every header; each parse still gets a record of its own. A parse started while
// the kept parser runs (from a rule action or a log sink) gets a fresh parser.
class KeptParser {
 public:
  KeptParser() {
    if (busy_) {
      own_.emplace();
      parser_ = &*own_;
      return;
    }
    busy_ = true;
    thread_local GrammarParser kept;
    parser_ = &kept;
  }
  ~KeptParser() {
    if (own_) return;
    parser_->recycle();
    busy_ = false;
  }
  KeptParser(const KeptParser&) = delete;
  KeptParser& operator=(const KeptParser&) = delete;

  GrammarParser& operator*() { return *parser_; }

 private:
  static thread_local bool busy_;
  GrammarParser* parser_ = nullptr;
  std::optional<GrammarParser> own_;
};

thread_local bool KeptParser::busy_ = false;

void logInput(const Logger& log, std::string_view input, std::string_view rule) {
  std::string head = "input => ";
  head.append(input);
  head += ", rule => ";
  head.append(rule);
  log.debug(head);
}

// The start rule's value by the given parser; on failure (and, with `whole`, when text is left
// over) the error goes to the debug log and FormatException is thrown.
GrammarValue run(GrammarParser& parser, std::string_view input, std::string_view rule,
                 bool whole = false) {
  // Most texts match, and the error of one that does not is only read from the debug log: the
  // first run records no expected items.
  parser.setRecording(false);
  GrammarValue value = parser.parse(input, rule);
  if (parser.success()) {
    const auto end = static_cast<std::size_t>(parser.end());
    if (!whole || end == input.size()) return value;
    const Logger& log = logger();
    if (log.enabled(LogLevel::debug)) {
      logInput(log, input, rule);
      log.debug("text left over at position " + std::to_string(end));
    }
    throw FormatException("");
  }
  if (const Logger& log = logger(); log.enabled(LogLevel::debug)) {
    // The same text again, recording what each failing rule expected, gives the error.
    parser.recycle();
    parser.setRecording(true);
    parser.parse(input, rule);
    std::vector<ParserErrorMessage> messages;
    for (const auto& error : parser.errors()) {
      messages.emplace_back(error.message, error.start, error.position);
    }
    std::string lines;
    for (const auto& line : ParserErrorFormatter::format(messages)) {
      if (!lines.empty()) lines += "\n";
      lines += line;
    }
    logInput(log, input, rule);
    log.debug(lines);
  }
  throw FormatException("");
}

}  // namespace

GrammarValue Grammar::parse(std::string_view input, std::string_view rule) {
  // The address headers' plain forms by their direct scan; the grammar reads the rest.
  if (const std::optional<plain::AddressHeader> header = plain::headerOfRule(rule)) {
    if (*header == plain::AddressHeader::fromTo) {
      if (std::optional<GrammarValue> value = plain::fromTo(input)) return std::move(*value);
    } else if (std::vector<MultiHeaderEntry> found; plain::entries(input, *header, found)) {
      return ParsedData::multiHeaderList(found);
    }
  } else if (plain::isViaRule(rule)) {
    if (std::shared_ptr<ParsedData> record = plain::via(input)) return GrammarValue(record);
  } else if (plain::isChallengeRule(rule)) {
    if (std::shared_ptr<ParsedData> record = plain::challenge(input)) return GrammarValue(record);
  } else if (plain::isStartLineRule(rule)) {
    if (std::shared_ptr<ParsedData> record = plain::startLine(input)) return GrammarValue(record);
  }
  KeptParser kept;
  return run(*kept, input, rule);
}

GrammarValue Grammar::parseWhole(std::string_view input, std::string_view rule) {
  KeptParser kept;
  return run(*kept, input, rule, true);
}

std::vector<MultiHeaderEntry> Grammar::parseEntries(std::string_view input, std::string_view rule) {
  if (const std::optional<plain::AddressHeader> header = plain::headerOfRule(rule);
      header && *header != plain::AddressHeader::fromTo) {
    if (std::vector<MultiHeaderEntry> found; plain::entries(input, *header, found)) return found;
  }
  KeptParser kept;
  GrammarParser& parser = *kept;
  parser.setEntriesInRecord(true);
  run(parser, input, rule);
  return std::move(parser.data()->multi_header);
}

}  // namespace corvane
