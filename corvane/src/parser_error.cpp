/*
 * Validates a parser message's start and end as it is built, and renders messages as text lines in
 * order.
 */
#include <corvane/errors.h>
#include <corvane/parser_error.h>

namespace corvane {

ParserErrorMessage::ParserErrorMessage(std::string message, int start, int end)
    : message_(std::move(message)), start_(start), end_(end) {
  if (end < 0) throw ArgumentError("Invalid argument (end): " + std::to_string(end));
  // Equal values pass: 5 and 5 is accepted, 6 and 5 throws.
  if (start < 0 || start > end) {
    throw ArgumentError("Invalid argument (start): " + std::to_string(start));
  }
}

std::vector<std::string> ParserErrorFormatter::format(
    const std::vector<ParserErrorMessage>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  // The start and end positions are left out of the line.
  for (const auto& message : messages) lines.push_back("Format exception: " + message.message());
  return lines;
}

}  // namespace corvane
