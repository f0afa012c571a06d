// The header rules of the SIP grammar for values that are one identifier, number, list of
// tokens or free text (Call-ID, CSeq, Max-Forwards, Expires, Min-Expires, Supported, Require,
// Subject, Allow-Events, any extension header), and the Event, Session-Expires and Reason
// headers with their parameters. Written by hand from the rule tables, in the shape described at
// the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpSeParams[] = {"!", "%", "'", "*",        "+",         "-",
                                        ".", "_", "`", "alphanum", "refresher", "~"};
constexpr const char* kExpRefresher[] = {"refresher"};
constexpr const char* kExpRefresherValue[] = {"uac", "uas"};
constexpr const char* kExpReason[] = {"!", "%",   "'", "*", "+",        "-",
                                      ".", "SIP", "_", "`", "alphanum", "~"};
constexpr const char* kExpReasonParam[] = {"!", "%", "'", "*",        "+",     "-",
                                           ".", "_", "`", "alphanum", "cause", "~"};
constexpr const char* kExpCause[] = {"cause"};

bool isVisibleAscii(int c) {
  return c >= 0x21 && c <= 0x7E;
}

}  // namespace

// ---- shared pieces ------------------------------------------------------------------------------

// DIGIT+, the one-byte class tested in place: a digit matched records nothing, nor does the
// failure that ends the repetition at its own position. Only a first byte that is no digit goes
// through the rule, for its failure record.
GrammarValue GrammarParser::digits() {
  const int start = cursor_;
  if (!is(ch_, kDigit)) {
    parse_DIGIT();
    return GrammarValue();
  }
  int end = start + 1;
  while (is(byteAt(end), kDigit)) ++end;
  seek(end);
  success_ = true;
  return GrammarValue(parseInt(matched(start)));
}

GrammarValue GrammarParser::commaList(RuleFn item) {
  GrammarValue first = (this->*item)();
  if (!success_) return GrammarValue();
  return seq(std::move(first), pairs(&GrammarParser::parse_COMMA, item));
}

// ---- Call-ID and CSeq ---------------------------------------------------------------------------

// word ( "@" word )?: the text as written. A byte that cannot begin a word fails `word` at
// once, which records the word characters this rule expects.
GrammarValue GrammarParser::parse_Call_ID() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    GrammarValue word = parse_word();
    if (!success_) return GrammarValue();
    const int wordEnd = cursor_;
    opt([&] {
      const int group = cursor_;
      if (!eat('@')) return GrammarValue();
      parse_word();
      if (!success_) return fail(group);
      return GrammarValue();
    });
    // Without a host part the word's text is the whole text: not made a second time.
    if (cursor_ == wordEnd) return word;
    return GrammarValue(text(start));
  });
}

// CSeq_value LWS CSeq_method: the record with `cseq` and `method_text`.
GrammarValue GrammarParser::parse_CSeq() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    const int start = cursor_;
    parse_CSeq_value();
    if (!success_) return fail(start);
    parse_LWS();
    if (!success_) return fail(start);
    parse_CSeq_method();
    if (!success_) return fail(start);
    return GrammarValue(data_);
  });
}

GrammarValue GrammarParser::parse_CSeq_value() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    GrammarValue number = digits();
    if (!success_) return GrammarValue();
    data_->cseq = number.integer();
    return GrammarValue();
  });
}

// Method, whose failure at a byte that cannot begin a token records the same items this rule
// would.
GrammarValue GrammarParser::parse_CSeq_method() {
  return rule<kNoMemo, kNoToken>({}, [&] { return parse_Method(); });
}

// ---- numbers ------------------------------------------------------------------------------------

GrammarValue GrammarParser::parse_Max_Forwards() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] { return digits(); });
}

GrammarValue GrammarParser::parse_Expires() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] { return parse_delta_seconds(); });
}

GrammarValue GrammarParser::parse_Min_Expires() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] { return parse_delta_seconds(); });
}

// DIGIT+ as a number: leading zeros allowed, 0 beyond the signed 64-bit range.
GrammarValue GrammarParser::parse_delta_seconds() {
  return rule<kMemoDeltaSeconds, kNoToken>(kExpectDIGIT, [&] {
    if (ch_ == -1 || ch_ > '9') return noMatch();
    return digits();
  });
}

// ---- option tags, subject, event lists ----------------------------------------------------------

// ( option_tag ( COMMA option_tag )* )?: never fails; no value without an option tag.
GrammarValue GrammarParser::parse_Supported() {
  return rule<kNoMemo, kNoToken>(
      {}, [&] { return opt([&] { return commaList(&GrammarParser::parse_option_tag); }); });
}

GrammarValue GrammarParser::parse_option_tag() {
  return rule<kMemoOptionTag, kNoToken>(kExpectToken, [&] { return parse_token(); });
}

// option_tag ( COMMA option_tag )*
GrammarValue GrammarParser::parse_Require() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    return commaList(&GrammarParser::parse_option_tag);
  });
}

// TEXT_UTF8_TRIM?: from the first visible character to the last.
GrammarValue GrammarParser::parse_Subject() {
  return rule<kNoMemo, kNoToken>({}, [&] { return opt([&] { return parse_TEXT_UTF8_TRIM(); }); });
}

// event_type ( COMMA event_type )*, the types lower-cased.
GrammarValue GrammarParser::parse_Allow_Events() {
  return rule<kNoMemo, kNoToken>(kExpectTokenNodot, [&] {
    if (!is(ch_, kTokenNodot)) return noMatch();
    return commaList(&GrammarParser::parse_event_type);
  });
}

// ---- any header ---------------------------------------------------------------------------------

// token HCOLON header_value: [name, ":", value items].
GrammarValue GrammarParser::parse_extension_header() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue name = parse_token();
    GrammarValue colon = parse_HCOLON();
    if (!success_) return fail(start);
    return seq(std::move(name), std::move(colon), parse_header_value());
  });
}

// ( TEXT_UTF8char / UTF8_CONT / LWS )*, by the first byte; anything else (a CR that begins no
// line fold among it) ends the value. Never fails.
GrammarValue GrammarParser::parse_header_value() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    return star([&] {
      const int c = ch_;
      if (c == 0x09 || c == 0x0D || c == 0x20) return parse_LWS();
      if (isVisibleAscii(c) || is(c, kUtf8Lead)) return parse_TEXT_UTF8char();
      if (is(c, kUtf8Cont)) return parse_UTF8_CONT();
      return noMatch();
    });
  });
}

// ---- Event --------------------------------------------------------------------------------------

// event_type ( SEMI contact_extension )*: the record with `event` lower-cased and the
// parameters in `params`.
GrammarValue GrammarParser::parse_Event() {
  return rule<kNoMemo, kNoToken>(kExpectTokenNodot, [&] {
    if (!is(ch_, kTokenNodot)) return noMatch();
    GrammarValue type = parse_event_type();
    if (!success_) return GrammarValue();
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_contact_extension);
    if (!data_->params) data_->params.emplace();
    data_->event = type.text();
    return GrammarValue(data_);
  });
}

// event_package ( "." event_package )*: the whole text lower-cased; a dot that no package follows
// ends the type before it.
GrammarValue GrammarParser::parse_event_type() {
  return rule<kMemoEventType, kNoToken>(kExpectTokenNodot, [&] {
    if (!is(ch_, kTokenNodot)) return noMatch();
    const int start = cursor_;
    GrammarValue package = parse_event_package();
    if (!success_) return GrammarValue();
    const int packageEnd = cursor_;
    skipStar([&] {
      const int group = cursor_;
      if (!eat('.')) return GrammarValue();
      parse_event_package();
      if (!success_) return fail(group);
      return GrammarValue();
    });
    // A single package's text is the whole text: lower-cased in place rather than made again.
    std::string type = cursor_ == packageEnd ? package.takeText() : text(start);
    utils::makeLowerAscii(type);
    return GrammarValue(std::move(type));
  });
}

GrammarValue GrammarParser::parse_event_package() {
  return rule<kNoMemo, kNoToken>(kExpectTokenNodot, [&] {
    if (!is(ch_, kTokenNodot)) return noMatch();
    return parse_token_nodot();
  });
}

// ---- Session-Expires ----------------------------------------------------------------------------

// s_e_expires ( SEMI s_e_params )*: the record with `expires` and `refresher`.
GrammarValue GrammarParser::parse_Session_Expires() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    if (ch_ == -1 || ch_ > '9') return noMatch();
    parse_s_e_expires();
    if (!success_) return GrammarValue();
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_s_e_params);
    return GrammarValue(data_);
  });
}

GrammarValue GrammarParser::parse_s_e_expires() {
  return rule<kNoMemo, kNoToken>(kExpectDIGIT, [&] {
    if (ch_ == -1 || ch_ > '9') return noMatch();
    GrammarValue seconds = parse_delta_seconds();
    if (!success_) return GrammarValue();
    data_->expires = seconds.integer();
    return GrammarValue();
  });
}

// s_e_refresher / contact_extension; the refresher is tried for an "r" in either case.
GrammarValue GrammarParser::parse_s_e_params() {
  return rule<kNoMemo, kNoToken>(kExpSeParams, [&] {
    if (ch_ == 'r' || ch_ == 'R') {
      parse_s_e_refresher();
      if (success_) return GrammarValue();
    }
    return parse_contact_extension();
  });
}

// i"refresher" EQUAL ( i"uac" / i"uas" ): `refresher` in lower case. Another value is left to
// the generic parameter.
GrammarValue GrammarParser::parse_s_e_refresher() {
  return rule<kNoMemo, kNoToken>(kExpRefresher, [&] {
    if (ch_ != 'r' && ch_ != 'R') return noMatch();
    const int start = cursor_;
    if (!paramHead("refresher")) return fail(start);
    if (ch_ == 'u' || ch_ == 'U') {
      for (std::string_view value : {"uac", "uas"}) {
        if (eatString(value, true)) {
          data_->refresher = std::string(value);
          return GrammarValue();
        }
      }
    }
    record(kExpRefresherValue);
    return fail(start);
  });
}

// ---- Reason -------------------------------------------------------------------------------------

// protocol ( SEMI reason_param )*: the record with `protocol` lower-cased and the parameters in
// `params`; a numeric cause is kept there as an integer, a quoted text without its quotes.
GrammarValue GrammarParser::parse_Reason() {
  return rule<kNoMemo, kNoToken>(kExpReason, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue protocol = parse_token();
    skipPairs(&GrammarParser::parse_SEMI, &GrammarParser::parse_reason_param);
    data_->protocol = utils::toLowerAscii(protocol.text());
    if (!data_->params) data_->params.emplace();
    if (GrammarValue* reasonText = data_->params->find("text")) {
      if (reasonText->isText() && reasonText->text().size() >= 2 &&
          reasonText->text().front() == '"') {
        const std::string& quoted = reasonText->text();
        *reasonText = GrammarValue(quoted.substr(1, quoted.size() - 2));
      }
    }
    return GrammarValue(data_);
  });
}

// reason_cause / generic_param; the cause is tried for a "c" in either case.
GrammarValue GrammarParser::parse_reason_param() {
  return rule<kNoMemo, kNoToken>(kExpReasonParam, [&] {
    const int c = ch_;
    if (c != -1 && !is(c, kTokenChar)) return noMatch();
    if (c == 'c' || c == 'C' || c == -1) {
      parse_reason_cause();
      if (success_) return GrammarValue();
    }
    return parse_generic_param();
  });
}

// i"cause" EQUAL DIGIT+
GrammarValue GrammarParser::parse_reason_cause() {
  return rule<kNoMemo, kNoToken>(kExpCause, [&] {
    if (ch_ != 'c' && ch_ != 'C') return noMatch();
    const int start = cursor_;
    if (!paramHead("cause")) return fail(start);
    GrammarValue cause = digits();
    if (!success_) return fail(start);
    if (!data_->params) data_->params.emplace();
    data_->params->set("cause", std::move(cause));
    return GrammarValue();
  });
}

}  // namespace corvane
