#pragma once
// Helpers of the start-line and header rule tests: the ParsedData slots a rule left, as text.
#include "grammar_test_support.h"

#include <initializer_list>
#include <string>

namespace corvane {

// "name=value" for each named slot, separated by spaces; an absent slot shows as null.
inline std::string slots(const ParsedData& data, std::initializer_list<const char*> names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += data.field(name).toDebugString();
  }
  return out;
}

// One row of a table whose rule fills ParsedData: the input, the slots it leaves and where the
// match ends, or the error message and its position.
struct SlotCase {
  std::string input;
  bool ok;
  std::string slotsOrError;
  int position;
};

inline std::ostream& operator<<(std::ostream& os, const SlotCase& c) {
  return os << "\"" << c.input << "\"";
}

inline void expectSlots(std::string_view rule, const SlotCase& c,
                        std::initializer_list<const char*> names) {
  const RunResult r = runRule(c.input, rule);
  EXPECT_EQ(r.ok, c.ok) << rule << " on " << c << " error: " << r.error;
  if (c.ok) {
    EXPECT_TRUE(r.value.isParsedData() && r.value.parsedData() == r.data)
        << rule << " on " << c << " gives the parser's record";
    EXPECT_EQ(slots(*r.data, names), c.slotsOrError) << rule << " on " << c;
    EXPECT_EQ(r.end, c.position) << rule << " on " << c;
  } else {
    EXPECT_EQ(r.error, c.slotsOrError) << rule << " on " << c;
    EXPECT_EQ(r.errorPos, c.position) << rule << " on " << c;
  }
}

}  // namespace corvane
