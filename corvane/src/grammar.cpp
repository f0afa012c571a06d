#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/grammar_parser.h>
#include <corvane/logger.h>

namespace corvane {

GrammarValue Grammar::parse(std::string_view input, std::string_view rule) {
  GrammarParser parser;
  GrammarValue value = parser.parse(input, rule);
  if (parser.success()) return value;
  // The failure record of this run is the one a second run over the same input would build, so
  // the errors are taken from it directly; they are only formatted when someone will read them.
  const Logger& log = logger();
  if (log.enabled(LogLevel::debug)) {
    std::vector<ParserErrorMessage> messages;
    for (const auto& error : parser.errors()) {
      messages.emplace_back(error.message, error.start, error.position);
    }
    std::string lines;
    for (const auto& line : ParserErrorFormatter::format(messages)) {
      if (!lines.empty()) lines += "\n";
      lines += line;
    }
    std::string head = "input => ";
    head.append(input);
    head += ", rule => ";
    head.append(rule);
    log.debug(head);
    log.debug(lines);
  }
  throw FormatException("");
}

}  // namespace corvane
