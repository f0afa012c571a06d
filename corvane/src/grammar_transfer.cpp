// The transfer rules of the SIP grammar: the Refer-To target and the Replaces value with its
// call id, tags and early-only flag. Written by hand from the rule tables, in the shape described
// at the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpReferTo[] = {"<", "uri_scheme"};
constexpr const char* kExpReplacesParam[] = {"!", "%", "'", "'early-only'", "*", "+",
                                             "-", ".", "_", "`", "alphanum", "from-tag",
                                             "to-tag", "~"};
constexpr const char* kExpToTag[] = {"to-tag"};
constexpr const char* kExpFromTag[] = {"from-tag"};
constexpr const char* kExpEarlyFlag[] = {"'early-only'"};

}  // namespace

// ---- Refer-To ------------------------------------------------------------------------------------

// ( addr_spec / name_addr ) ( SEMI generic_param )*: the single-value build without a tag; -1
// when no header can be built.
GrammarValue GrammarParser::parse_Refer_To() {
  return rule<kNoMemo, kNoToken>(kExpReferTo, [&] {
    const int start = cursor_;
    addressOrNameAddr();
    if (!success_) return fail(start);
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_generic_param);
    return nameAddrValue(std::nullopt);
  });
}

// ---- Replaces ------------------------------------------------------------------------------------

// call_id ( SEMI replaces_param )*: the record. A first byte that cannot begin a word fails
// `word`, which records the word characters.
GrammarValue GrammarParser::parse_Replaces() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    parse_call_id();
    if (!success_) return GrammarValue();
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_replaces_param);
    return GrammarValue(data_);
  });
}

// word ( "@" word )?, recorded as written; an "@" without a word behind it is not matched.
GrammarValue GrammarParser::parse_call_id() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    GrammarValue first = parse_word();
    if (!success_) return GrammarValue();
    GrammarValue host = opt([&] {
      const int group = cursor_;
      if (!eat('@')) return GrammarValue();
      GrammarValue second = parse_word();
      if (!success_) return fail(group);
      return seq("@", std::move(second));
    });
    data_->set_call_id(text(start));
    return seq(std::move(first), std::move(host));
  });
}

// to_tag / from_tag / early_flag / generic_param: a named parameter is tried only for its own
// lower-case first letter; the flag only as a whole token.
GrammarValue GrammarParser::parse_replaces_param() {
  return rule<kNoMemo, kNoToken>(kExpReplacesParam, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    switch (ch_) {
      case 't':
        parse_to_tag();
        if (success_) return GrammarValue();
        break;
      case 'f':
        parse_from_tag();
        if (success_) return GrammarValue();
        break;
      case 'e': {
        GrammarValue flag = parse_early_flag();
        if (success_ && !is(ch_, kTokenChar)) return flag;
        seek(start);
        break;
      }
      default:
        break;
    }
    parse_generic_param();
    return GrammarValue();
  });
}

// "<name>" EQUAL token, the name in lower case only: the token goes to the slot.
GrammarValue GrammarParser::replacesTag(std::string_view name, std::optional<std::string>& slot) {
  const int start = cursor_;
  if (ch_ != name[0] || !eatString(name, false)) return noMatch();
  parse_EQUAL();
  if (!success_) return fail(start);
  GrammarValue tag = parse_token();
  if (!success_) return fail(start);
  slot = tag.takeText();
  return GrammarValue();
}

GrammarValue GrammarParser::parse_to_tag() {
  return rule<kNoMemo, kNoToken>(kExpToTag, [&] { return replacesTag("to-tag", data_->to_tag); });
}

GrammarValue GrammarParser::parse_from_tag() {
  return rule<kNoMemo, kNoToken>(kExpFromTag,
                                 [&] { return replacesTag("from-tag", data_->from_tag); });
}

// "early-only" in lower case only; matched and recorded nowhere.
GrammarValue GrammarParser::parse_early_flag() {
  return rule<kNoMemo, kTokEarlyFlag>(kExpEarlyFlag, [&] {
    if (ch_ != 'e' || !eatString("early-only", false)) return noMatch();
    return GrammarValue("early-only");
  });
}

}  // namespace corvane
