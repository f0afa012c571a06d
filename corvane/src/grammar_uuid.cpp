// The UUID rules of the SIP grammar: the 8-4-4-4-12 text form of a UUID and its "uuid:" URN.
// Written by hand from the rule tables, in the shape described at the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpUuidUri[] = {"uuid:"};
constexpr const char* kExpUuid[] = {"uuid"};

}  // namespace

// "uuid:" uuid, the prefix in lower case only.
GrammarValue GrammarParser::parse_uuid_URI() {
  return rule<kNoMemo, kNoToken>(kExpUuidUri, [&] {
    const int start = cursor_;
    if (ch_ != 'u' || !eatString("uuid:", false)) return noMatch();
    parse_uuid();
    if (!success_) return fail(start);
    return seq("uuid:", GrammarValue());
  });
}

// hex8 "-" hex4 "-" hex4 "-" hex4 "-" hex12, recorded as written. A token: every failure inside
// it, a missing hyphen included, is reported as "uuid" where it happened.
GrammarValue GrammarParser::parse_uuid() {
  return rule<kNoMemo, kTokUuid>(kExpUuid, [&] {
    if (!is(ch_, kHex)) return noMatch();
    const int start = cursor_;
    parse_hex8();
    for (int group = 0; success_ && group < 4; ++group) {
      if (!eat('-')) {
        record(kExpUuid);
        break;
      }
      if (group < 3) {
        parse_hex4();
      } else {
        parse_hex12();
      }
    }
    if (!success_) return fail(start);
    data_->uuid = text(start);
    return GrammarValue();
  });
}

// `count` hex4 groups: the list of their values.
GrammarValue GrammarParser::hexGroups(int count) {
  if (!is(ch_, kHex)) return noMatch();
  const int start = cursor_;
  GrammarList groups;
  for (int i = 0; i < count; ++i) {
    GrammarValue group = parse_hex4();
    if (!success_) return fail(start);
    if (values_) groups.push_back(std::move(group));
  }
  return values_ ? GrammarValue::list(std::move(groups)) : GrammarValue();
}

// HEXDIG HEXDIG HEXDIG HEXDIG: the list of the four one-character texts.
GrammarValue GrammarParser::parse_hex4() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    if (!is(ch_, kHex)) return noMatch();
    const int start = cursor_;
    GrammarList digits;
    for (int i = 0; i < 4; ++i) {
      GrammarValue digit = parse_HEXDIG();
      if (!success_) return fail(start);
      if (values_) digits.push_back(std::move(digit));
    }
    return values_ ? GrammarValue::list(std::move(digits)) : GrammarValue();
  });
}

GrammarValue GrammarParser::parse_hex8() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] { return hexGroups(2); });
}

GrammarValue GrammarParser::parse_hex12() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] { return hexGroups(3); });
}

}  // namespace corvane
