// The start-line rules of the SIP grammar: request and status lines, the SIP version, status
// codes and reason phrases. Written by hand from the rule tables, in the shape described at the
// top of grammar_parser.h. The method rules sit with the URI rules, whose method parameter uses
// them.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpRequestResponse[] = {
    "!",        "%",         "'",       "'ACK'",      "'BYE'",       "'CANCEL'", "'INVITE'",
    "'NOTIFY'", "'OPTIONS'", "'REFER'", "'REGISTER'", "'SUBSCRIBE'", "*",        "+",
    "-",        ".",         "SIP",     "_",          "`",           "alphanum", "~"};
constexpr const char* kExpRequestLine[] = {
    "!",        "%",         "'",       "'ACK'",      "'BYE'",       "'CANCEL'", "'INVITE'",
    "'NOTIFY'", "'OPTIONS'", "'REFER'", "'REGISTER'", "'SUBSCRIBE'", "*",        "+",
    "-",        ".",         "_",       "`",          "alphanum",    "~"};
constexpr const char* kExpSIP[] = {"SIP"};

}  // namespace

// Status_Line / Request_Line: a status line can only begin with an "S" in either case.
GrammarValue GrammarParser::parse_Request_Response() {
  return rule<kNoMemo, kNoToken>(kExpRequestResponse, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    if (ch_ == 'S' || ch_ == 's') {
      GrammarValue status = parse_Status_Line();
      if (success_) return status;
    }
    return parse_Request_Line();
  });
}

// Method SP Request_URI SP SIP_Version
GrammarValue GrammarParser::parse_Request_Line() {
  return rule<kNoMemo, kNoToken>(kExpRequestLine, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    for (RuleFn part :
         {&GrammarParser::parse_Method, &GrammarParser::parse_SP, &GrammarParser::parse_Request_URI,
          &GrammarParser::parse_SP, &GrammarParser::parse_SIP_Version}) {
      (this->*part)();
      if (!success_) return fail(start);
    }
    return GrammarValue(data_);
  });
}

// i"SIP" "/" DIGIT+ "." DIGIT+; nothing is kept.
GrammarValue GrammarParser::parse_SIP_Version() {
  return rule<kMemoSIP_Version, kNoToken>(kExpSIP, [&] {
    if (ch_ != 'S' && ch_ != 's') return noMatch();
    const int start = cursor_;
    if (!eatString("SIP", true) || !eat('/')) return fail(start);
    GrammarValue major = versionNumber();
    if (!success_) return fail(start);
    if (!eat('.')) return fail(start);
    GrammarValue minor = versionNumber();
    if (!success_) return fail(start);
    return seq("SIP", "/", std::move(major), ".", std::move(minor));
  });
}

// DIGIT+ of the version. Digits are taken in place (DIGIT matches each as one byte, and the
// repetition records nothing where it ends); only a first byte that is no digit goes through the
// rule, for the failure it records.
GrammarValue GrammarParser::versionNumber() {
  if (!is(ch_, kDigit)) return parse_DIGIT();
  GrammarList digits;
  while (is(ch_, kDigit)) {
    if (values_) digits.push_back(byteText(ch_));
    advance(1);
  }
  success_ = true;
  return values_ ? GrammarValue::list(std::move(digits)) : GrammarValue();
}

// SIP_Version SP Status_Code SP Reason_Phrase
GrammarValue GrammarParser::parse_Status_Line() {
  return rule<kNoMemo, kNoToken>(kExpSIP, [&] {
    if (ch_ != 'S' && ch_ != 's') return noMatch();
    const int start = cursor_;
    for (RuleFn part : {&GrammarParser::parse_SIP_Version, &GrammarParser::parse_SP,
                        &GrammarParser::parse_Status_Code, &GrammarParser::parse_SP,
                        &GrammarParser::parse_Reason_Phrase}) {
      (this->*part)();
      if (!success_) return fail(start);
    }
    return GrammarValue(data_);
  });
}

// extension_code: any three digits, read as a number (099 gives 99).
GrammarValue GrammarParser::parse_Status_Code() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    const int start = cursor_;
    parse_extension_code();
    if (!success_) return fail(start);
    const std::int64_t code = parseInt(matched(start));
    data_->status_code = code;
    return GrammarValue(code);
  });
}

// DIGIT DIGIT DIGIT
GrammarValue GrammarParser::parse_extension_code() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    const int start = cursor_;
    GrammarList digits;
    for (int i = 0; i < 3; ++i) {
      // A digit is taken in place (DIGIT matches it as one byte); only a byte that is none goes
      // through the rule, for the failure it records.
      if (!is(ch_, kDigit)) {
        parse_DIGIT();
        return fail(start);
      }
      if (values_) digits.push_back(byteText(ch_));
      advance(1);
    }
    success_ = true;
    return values_ ? GrammarValue::list(std::move(digits)) : GrammarValue();
  });
}

// ( reserved / unreserved / escaped / UTF8_NONASCII / UTF8_CONT / SP / HTAB )*, kept as written
// (escapes undecoded). Never fails.
GrammarValue GrammarParser::parse_Reason_Phrase() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    skipStar([&] {
      // Reserved, unreserved, SP and HTAB are single bytes that record nothing where they
      // match, and nobody reads the items: a run of them is stepped over in place.
      int end = cursor_;
      while (end < len_) {
        const auto b = static_cast<unsigned char>(input_[static_cast<std::size_t>(end)]);
        if (!is(b, kReserved | kUnreserved) && b != 0x09 && b != 0x20) break;
        ++end;
      }
      if (end != cursor_) {
        seek(end);
        success_ = true;
        return GrammarValue();
      }
      const int c = ch_;
      if (c == '%') return parse_escaped();
      if (is(c, kUtf8Cont)) return parse_UTF8_CONT();
      if (is(c, kUtf8Lead)) return parse_UTF8_NONASCII();
      return noMatch();
    });
    std::string phrase = text(start);
    data_->reason_phrase = phrase;
    return GrammarValue(std::move(phrase));
  });
}

}  // namespace corvane
