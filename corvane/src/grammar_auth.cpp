// The authentication challenge rules of the SIP grammar: the WWW-Authenticate and
// Proxy-Authenticate values (Digest and other schemes), their named digest parameters and the
// generic auth-param. Written by hand from the rule tables, in the shape described at the top of
// grammar_parser.h. The named parameters fill the challenge slots of ParsedData; everything else
// lands in `auth_params` under its name as written.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpChallenge[] = {"!", "%", "'", "*", "+", "-", ".", "Digest", "_", "`",
                                         "alphanum", "~"};
constexpr const char* kExpDigestCln[] = {"!",         "%",      "'",     "*",      "+",
                                         "-",         ".",      "_",     "`",      "algorithm",
                                         "alphanum",  "domain", "nonce", "opaque", "qop",
                                         "realm",     "stale",  "~"};
constexpr const char* kExpRealm[] = {"realm"};
constexpr const char* kExpDomain[] = {"domain"};
constexpr const char* kExpNonce[] = {"nonce"};
constexpr const char* kExpAuthOpaque[] = {"opaque"};
constexpr const char* kExpStale[] = {"stale"};
constexpr const char* kExpAlgorithm[] = {"algorithm"};
constexpr const char* kExpAlgorithmValue[] = {"!", "%", "'", "*", "+", "-", ".", "DQUOTE",
                                              "MD5", "MD5-sess", "_", "`", "alphanum", "~"};
constexpr const char* kExpQop[] = {"qop"};
constexpr const char* kExpQopValue[] = {"!", "%", "'", "*", "+", "-", ".", "_", "`", "alphanum",
                                        "auth", "auth-int", "~"};
constexpr const char* kExpAuthDQUOTE[] = {"DQUOTE"};
constexpr const char* kExpURI[] = {"/", "ALPHA"};
constexpr const char* kExpTokenOrQuoted[] = {"!", "%", "'", "*", "+", "-", ".", "DQUOTE", "_",
                                             "`", "alphanum", "~"};

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

// ---- challenges ----------------------------------------------------------------------------------

// challenge. Proxy-Authenticate is the same rule under a second name in the start-rule table.
GrammarValue GrammarParser::parse_WWW_Authenticate() {
  return rule<kNoMemo, kNoToken>(kExpChallenge, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    parse_challenge();
    if (!success_) return GrammarValue();
    return GrammarValue(data_);
  });
}

// ( i"Digest" LWS digest_cln ( COMMA digest_cln )* ) / other_challenge; the Digest branch is
// tried for a "D" in either case.
GrammarValue GrammarParser::parse_challenge() {
  return rule<kMemoChallenge, kNoToken>(kExpChallenge, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    if (lower(ch_) == 'd') {
      const int start = cursor_;
      bool matched = eatString("Digest", true);
      if (matched) {
        parse_LWS();
        matched = success_;
      }
      if (matched) {
        parse_digest_cln();
        matched = success_;
      }
      if (matched) {
        pairsOf<&GrammarParser::parse_COMMA, &GrammarParser::parse_digest_cln>();
        return GrammarValue(data_);
      }
      seek(start);
    }
    return parse_other_challenge();
  });
}

// auth_param_name LWS auth_param ( COMMA auth_param )*; the scheme name is dropped.
GrammarValue GrammarParser::parse_other_challenge() {
  return rule<kNoMemo, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    parse_auth_param_name();
    if (!success_) return fail(start);
    parse_LWS();
    if (!success_) return fail(start);
    parse_auth_param();
    if (!success_) return fail(start);
    skipPairs(&GrammarParser::parse_COMMA, &GrammarParser::parse_auth_param);
    return GrammarValue(data_);
  });
}

// realm / domain / nonce / opaque / stale / algorithm / qop_options / auth_param: a named
// parameter is tried only for its own first letter, in either case.
GrammarValue GrammarParser::parse_digest_cln() {
  return rule<kMemoDigestCln, kNoToken>(kExpDigestCln, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    RuleFn named = nullptr;
    switch (lower(ch_)) {
      case 'r': named = &GrammarParser::parse_realm; break;
      case 'd': named = &GrammarParser::parse_domain; break;
      case 'n': named = &GrammarParser::parse_nonce; break;
      case 'o': named = &GrammarParser::parse_opaque; break;
      case 's': named = &GrammarParser::parse_stale; break;
      case 'a': named = &GrammarParser::parse_algorithm; break;
      case 'q': named = &GrammarParser::parse_qop_options; break;
      default: break;
    }
    if (named) {
      GrammarValue v = (this->*named)();
      if (success_) return v;
    }
    return parse_auth_param();
  });
}

// i"<name>" EQUAL: a named parameter's name and its equals sign, or nothing consumed (the
// Via, tag, expires, refresher and cause parameters use it too).
bool GrammarParser::paramHead(std::string_view name) {
  const int start = cursor_;
  if (!eatString(name, true)) return false;
  // An "=" with neither white space nor the end of the input after it is EQUAL's usual form,
  // which matches without recording anything; its value is not wanted here.
  const int next = peek(1);
  if (ch_ == '=' && !isBlankStart(next) && next != -1) {
    advance(1);
    return success_ = true;
  }
  parse_EQUAL();
  if (success_) return true;
  seek(start);
  return success_ = false;
}

// ---- named digest parameters ---------------------------------------------------------------------

// The text of a parameter's value for its record slot. While values are not built, nobody reads
// the value of a digest parameter or a Via branch (their callers build no sequence and drop it),
// so the text moves into the slot; otherwise it is copied and the value stays whole.
std::string GrammarParser::slotText(GrammarValue& value) const {
  return values_ ? value.text() : value.takeText();
}

GrammarValue GrammarParser::parse_realm() {
  return rule<kNoMemo, kNoToken>(kExpRealm, [&] {
    const int start = cursor_;
    if (!paramHead("realm")) return noMatch();
    GrammarValue value = parse_realm_value();
    if (!success_) return fail(start);
    return seq("realm", "=", std::move(value));
  });
}

GrammarValue GrammarParser::parse_realm_value() {
  return rule<kNoMemo, kNoToken>(kExpAuthDQUOTE, [&] {
    GrammarValue value = parse_quoted_string_clean();
    if (!success_) return GrammarValue();
    data_->realm = slotText(value);
    return value;
  });
}

// i"domain" EQUAL LDQUOT URI ( SP+ URI )* RDQUOT: the URIs are checked and not kept.
GrammarValue GrammarParser::parse_domain() {
  return rule<kNoMemo, kNoToken>(kExpDomain, [&] {
    const int start = cursor_;
    if (!paramHead("domain")) return noMatch();
    GrammarValue open = parse_LDQUOT();
    if (!success_) return fail(start);
    GrammarValue first = parse_URI();
    if (!success_) return fail(start);
    GrammarValue more = star([&] {
      const int pass = cursor_;
      GrammarValue spaces = plus([&] { return parse_SP(); });
      if (!success_) return GrammarValue();
      GrammarValue uri = parse_URI();
      if (!success_) return fail(pass);
      return seq(std::move(spaces), std::move(uri));
    });
    GrammarValue close = parse_RDQUOT();
    if (!success_) return fail(start);
    return seq("domain", "=", std::move(open), std::move(first), std::move(more),
               std::move(close));
  });
}

// absoluteURI / abs_path, by the first byte.
GrammarValue GrammarParser::parse_URI() {
  return rule<kMemoURI, kNoToken>(kExpURI, [&] {
    if (ch_ == '/') return parse_abs_path();
    if (is(ch_, kAlpha)) return parse_absoluteURI();
    return noMatch();
  });
}

GrammarValue GrammarParser::parse_nonce() {
  return rule<kNoMemo, kNoToken>(kExpNonce, [&] {
    const int start = cursor_;
    if (!paramHead("nonce")) return noMatch();
    GrammarValue value = parse_nonce_value();
    if (!success_) return fail(start);
    return seq("nonce", "=", std::move(value));
  });
}

GrammarValue GrammarParser::parse_nonce_value() {
  return rule<kNoMemo, kNoToken>(kExpAuthDQUOTE, [&] {
    GrammarValue value = parse_quoted_string_clean();
    if (!success_) return GrammarValue();
    data_->nonce = slotText(value);
    return value;
  });
}

GrammarValue GrammarParser::parse_opaque() {
  return rule<kNoMemo, kNoToken>(kExpAuthOpaque, [&] {
    const int start = cursor_;
    if (!paramHead("opaque")) return noMatch();
    GrammarValue value = parse_quoted_string_clean();
    if (!success_) return fail(start);
    data_->opaque = slotText(value);
    return value;
  });
}

// i"stale" EQUAL token: true only for "true" in any case.
GrammarValue GrammarParser::parse_stale() {
  return rule<kNoMemo, kNoToken>(kExpStale, [&] {
    const int start = cursor_;
    if (!paramHead("stale")) return noMatch();
    GrammarValue value = parse_token();
    if (!success_) return fail(start);
    data_->stale = utils::toLowerAscii(value.text()) == "true";
    return value;
  });
}

// i"algorithm" EQUAL ( token / quoted_string_clean ): recorded upper-cased; "MD5" and
// "MD5-sess" are tokens like any other.
GrammarValue GrammarParser::parse_algorithm() {
  return rule<kNoMemo, kNoToken>(kExpAlgorithm, [&] {
    const int start = cursor_;
    if (!paramHead("algorithm")) return noMatch();
    GrammarValue value =
        is(ch_, kTokenChar) ? parse_token() : parse_quoted_string_clean();
    if (!success_) {
      record(kExpAlgorithmValue);
      return fail(start);
    }
    data_->algorithm = utils::toUpperAscii(value.text());
    // Nobody reads the value while values are not built (as for `slotText`).
    return values_ ? GrammarValue(*data_->algorithm) : GrammarValue();
  });
}

// i"qop" EQUAL LDQUOT qop_value ( "," qop_value )* RDQUOT: no white space around the commas.
GrammarValue GrammarParser::parse_qop_options() {
  return rule<kNoMemo, kNoToken>(kExpQop, [&] {
    const int start = cursor_;
    if (!paramHead("qop")) return noMatch();
    GrammarValue open = parse_LDQUOT();
    if (!success_) return fail(start);
    GrammarValue first = parse_qop_value();
    if (!success_) return fail(start);
    GrammarValue more = star([&] {
      const int pass = cursor_;
      if (!eat(',')) return GrammarValue();
      GrammarValue value = parse_qop_value();
      if (!success_) return fail(pass);
      return seq(",", std::move(value));
    });
    GrammarValue close = parse_RDQUOT();
    if (!success_) return fail(start);
    return seq("qop", "=", std::move(open), std::move(first), std::move(more),
               std::move(close));
  });
}

// One whole token ("auth" and "auth-int" are named), appended lower-cased to `qop`.
GrammarValue GrammarParser::parse_qop_value() {
  return rule<kMemoQopValue, kNoToken>(kExpQopValue, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    GrammarValue value = parse_token();
    data_->qop.emplace_back(utils::toLowerAscii(value.text()));
    return values_ ? data_->field("qop") : GrammarValue();
  });
}

// auth_param_name EQUAL ( token / quoted_string_clean ): kept under the name as written.
GrammarValue GrammarParser::parse_auth_param() {
  return rule<kMemoAuthParam, kNoToken>(kExpectToken, [&] {
    if (!is(ch_, kTokenChar)) return noMatch();
    const int start = cursor_;
    GrammarValue name = parse_auth_param_name();
    if (!success_) return fail(start);
    parse_EQUAL();
    if (!success_) return fail(start);
    GrammarValue value =
        is(ch_, kTokenChar) ? parse_token() : parse_quoted_string_clean();
    if (!success_) {
      record(kExpTokenOrQuoted);
      return fail(start);
    }
    data_->auth_params.set(name.takeText(), std::move(value));
    return GrammarValue();
  });
}

}  // namespace corvane
