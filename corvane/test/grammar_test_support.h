#pragma once
// Runs one start rule the way Grammar::parse does and exposes what the engine left behind:
// success, value, end position, error, and the ParsedData.
#include <corvane/grammar_parser.h>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>
#include <string>
#include <string_view>

namespace corvane {

class GrammarEngineProbe {
 public:
  static int cursor(const GrammarParser& p) { return p.cursor_; }
  static void load(GrammarParser& p, std::string_view input) { p.load(input); }
  static void seek(GrammarParser& p, int pos) { p.seek(pos); }
  static GrammarValue run(GrammarParser& p, std::string_view rule) { return p.runStartRule(rule); }
  // Runs a start rule over the input building every sequence value, as any rule below another
  // start rule does.
  static GrammarValue runBuildingValues(GrammarParser& p, std::string_view input,
                                        std::string_view rule) {
    p.load(input);
    const GrammarParser::StartRule* start = GrammarParser::findStartRule(rule);
    p.startRule_ = rule;
    p.pristine_ = false;
    p.values_ = true;
    return (p.*(start->fn))();
  }
  static int failurePos(const GrammarParser& p) { return p.failurePos_; }
  static std::vector<std::string> expected(const GrammarParser& p) {
    std::vector<std::string> out;
    for (const char* item : p.expected_) out.push_back(item ? item : "<absent>");
    return out;
  }
};

struct RunResult {
  bool ok = false;
  GrammarValue value;
  int end = 0;
  std::string error;  // message of the error, when it failed
  int errorPos = -1;
  std::shared_ptr<ParsedData> data;
};

inline RunResult runRule(std::string_view input, std::string_view rule) {
  GrammarParser parser;
  RunResult r;
  r.value = parser.parse(input, rule);
  r.ok = parser.success();
  r.end = GrammarEngineProbe::cursor(parser);
  if (!r.ok) {
    auto errors = parser.errors();
    if (!errors.empty()) {
      r.error = errors[0].message;
      r.errorPos = errors[0].position;
    }
  }
  r.data = parser.data();
  return r;
}

// One row of a rule table: the rule, the input, and either the value with the end position or
// the error message with its position.
struct RuleCase {
  std::string rule;
  std::string input;
  bool ok;
  std::string valueOrError;  // toDebugString() of the value, or the error message
  int position;              // end position on success, error position on failure
};

inline std::ostream& operator<<(std::ostream& os, const RuleCase& c) {
  return os << c.rule << " on \"" << c.input << "\"";
}

inline void expectCase(const RuleCase& c) {
  const RunResult r = runRule(c.input, c.rule);
  EXPECT_EQ(r.ok, c.ok) << c << " error: " << r.error;
  if (c.ok) {
    EXPECT_EQ(r.value.toDebugString(), c.valueOrError) << c;
    EXPECT_EQ(r.end, c.position) << c;
  } else {
    EXPECT_EQ(r.error, c.valueOrError) << c;
    EXPECT_EQ(r.errorPos, c.position) << c;
    EXPECT_EQ(r.end, 0) << c << ": a failed rule leaves the cursor at its start";
    EXPECT_TRUE(r.value.isAbsent()) << c;
  }
}

// A ParsedData's parameters as debug text, "absent" when it has none.
inline std::string paramsOf(const ParsedData& data) {
  return data.params ? GrammarValue(std::make_shared<GrammarMap>(*data.params)).toDebugString()
                     : "absent";
}

}  // namespace corvane
