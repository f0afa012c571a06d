#pragma once
// How a failed parse is described: the grammar's error (furthest failure position and what was
// expected there), the formatter's input and the formatter.
#include <string>
#include <vector>

namespace corvane {

struct GrammarParserError {
  // 1: the expected items are known (a message beginning "Expected ").
  static constexpr int kExpected = 1;
  // 4: unexpected input (a message beginning "Unexpected ").
  static constexpr int kUnexpected = 4;

  std::string message;
  int position = 0;
  int start = 0;
  int kind = kExpected;

  friend bool operator==(const GrammarParserError& a, const GrammarParserError& b) {
    return a.kind == b.kind && a.position == b.position && a.start == b.start &&
           a.message == b.message;
  }
};

class ParserErrorMessage {
 public:
  // Requires 0 <= start <= end; throws ArgumentError otherwise.
  ParserErrorMessage(std::string message, int start, int end);

  const std::string& message() const { return message_; }
  int start() const { return start_; }
  int end() const { return end_; }

 private:
  std::string message_;
  int start_;
  int end_;
};

struct ParserErrorFormatter {
  // One line per message: "Format exception: " + the message.
  static std::vector<std::string> format(const std::vector<ParserErrorMessage>& messages);
};

}  // namespace corvane
