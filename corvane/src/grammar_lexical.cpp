// The lexical rules of the SIP grammar: characters, white space, separators, tokens, words,
// quoted strings, comments, UTF-8 text and the URI character classes. Written by hand from the
// rule tables, in the shape described at the top of grammar_parser.h.
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpCRLF[] = {"'\\r\\n'"};
constexpr const char* kExpOCTET[] = {"OCTET"};
constexpr const char* kExpDQUOTE[] = {"DQUOTE"};
constexpr const char* kExpSP[] = {"' '"};
constexpr const char* kExpHTAB[] = {"'\\t'"};
constexpr const char* kExpWSP[] = {"'\\t'", "' '"};
constexpr const char* kExpStar[] = {"*"};
constexpr const char* kExpSlash[] = {"/"};
constexpr const char* kExpEqual[] = {"="};
constexpr const char* kExpLParen[] = {"("};
constexpr const char* kExpRParen[] = {")"};
constexpr const char* kExpRAquot[] = {">"};
constexpr const char* kExpLAquot[] = {"<"};
constexpr const char* kExpComma[] = {","};
constexpr const char* kExpSemi[] = {";"};
constexpr const char* kExpColon[] = {":"};
constexpr const char* kExpSeparators[] = {"'\\t'", "' '", "(", ")", ",", "/", ":", ";", "<", "=",
                                          ">", "?", "@", "DQUOTE", "[", "\\", "]", "{", "}"};
constexpr const char* kExpWord[] = {"!", "%", "'", "(", ")", "*", "+", "-", ".", "/", ":", "<",
                                    ">", "?", "DQUOTE", "[", "\\", "]", "_", "`", "alphanum", "{",
                                    "}", "~"};
constexpr const char* kExpQuotedPair[] = {"'\\'"};
constexpr const char* kExpReserved[] = {"reserved"};
constexpr const char* kExpUnreserved[] = {"alphanum", "mark"};
constexpr const char* kExpMark[] = {"mark"};
constexpr const char* kExpEscaped[] = {"'%'"};
constexpr const char* kExpUTF8_CONT[] = {"UTF8_CONT"};

// The printable bytes of qdtext: %x21 / %x23-5B / %x5D-7E.
constexpr auto kQdtextPrintable = [] {
  std::array<bool, 256> t{};
  for (int b = 0x21; b <= 0x7E; ++b) t[static_cast<std::size_t>(b)] = b != 0x22 && b != 0x5C;
  return t;
}();
bool isQdtextPrintable(char c) { return kQdtextPrintable[static_cast<unsigned char>(c)]; }

// The first byte from `at` that is no printable qdtext byte (or `last`). Quoted values (nonces,
// GRUUs, instance ids) are long runs of such bytes: sixteen are tested at once while sixteen
// remain, then the rest one by one.
const char* skipQdtextPrintable(const char* at, const char* last) {
#if defined(__SSE2__)
  // Printable is above " " and below DEL as signed bytes (a byte above 0x7F is negative), and
  // neither the double quote nor the backslash.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8(0x22);
  const __m128i backslash = _mm_set1_epi8(0x5C);
  while (last - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i inRange = _mm_and_si128(_mm_cmpgt_epi8(bytes, space), _mm_cmpgt_epi8(del, bytes));
    const __m128i excluded =
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    const auto printable =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(excluded, inRange)));
    if (printable != 0xFFFF) return at + std::countr_one(printable);
    at += 16;
  }
#endif
  while (at != last && isQdtextPrintable(*at)) ++at;
  return at;
}

bool isQdtextStart(int c) {
  return c == 0x09 || c == 0x0D || c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || (c >= 0xC0 && c <= 0xFD) || c == -1;
}

bool isCtextStart(int c) {
  return c == 0x09 || c == 0x0D || (c >= 0x20 && c <= 0x27) || (c >= 0x2A && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || (c >= 0xC0 && c <= 0xFD) || c == -1;
}

}  // namespace

// ---- characters --------------------------------------------------------------------------------

// A byte of the class is taken at once, as the rule would take it: a match records nothing, has
// no action to replay, and ends a token the rule belongs to. Only a failure needs the rule, for
// its record.
template <int MemoId, int TokenId>
GrammarValue GrammarParser::classByte(Expected expected, bool matches) {
  if (matches) {
    if constexpr (TokenId >= 0) token_ = -1;
    return takeByte();
  }
  return oneByte<MemoId, TokenId>(expected, false);
}

GrammarValue GrammarParser::parse_CRLF() {
  return rule<kNoMemo, kTokCRLF>(kExpCRLF, [&] {
    if (ch_ != 0x0D || peek(1) != 0x0A) return noMatch();
    advance(2);
    success_ = true;
    return GrammarValue("\r\n");
  });
}

GrammarValue GrammarParser::parse_DIGIT() {
  return classByte<kMemoDIGIT, kTokDIGIT>(kExpectDIGIT, is(ch_, kDigit));
}

GrammarValue GrammarParser::parse_ALPHA() {
  return classByte<kMemoALPHA, kTokALPHA>(kExpectALPHA, is(ch_, kAlpha));
}

GrammarValue GrammarParser::parse_HEXDIG() {
  return classByte<kNoMemo, kNoToken>(kExpectAbsent, is(ch_, kHex));
}

GrammarValue GrammarParser::parse_WSP() {
  return rule<kMemoWSP, kNoToken>(kExpWSP, [&] {
    if (ch_ == 0x20) return parse_SP();
    if (ch_ == 0x09) return parse_HTAB();
    return noMatch();
  });
}

GrammarValue GrammarParser::parse_OCTET() {
  return classByte<kNoMemo, kTokOCTET>(kExpOCTET, ch_ >= 0);
}

GrammarValue GrammarParser::parse_DQUOTE() {
  return classByte<kMemoDQUOTE, kTokDQUOTE>(kExpDQUOTE, ch_ == 0x22);
}

GrammarValue GrammarParser::parse_SP() {
  return classByte<kMemoSP, kTokSP>(kExpSP, ch_ == 0x20);
}

GrammarValue GrammarParser::parse_HTAB() {
  return classByte<kMemoHTAB, kTokHTAB>(kExpHTAB, ch_ == 0x09);
}

GrammarValue GrammarParser::parse_alphanum() {
  return classByte<kMemoAlphanum, kTokAlphanum>(kExpectAlphanum, is(ch_, kAlnum));
}

GrammarValue GrammarParser::parse_LHEX() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    if (is(ch_, kDigit)) return parse_DIGIT();
    if (ch_ >= 0x61 && ch_ <= 0x66) {
      return takeByte();
    }
    return noMatch();
  });
}

// ---- white space ---------------------------------------------------------------------------------

// No line break behind the blanks: the optional group of LWS fails where they end, recording the
// line break its CRLF expected there, and the blanks themselves are the WSP+. (The same outcome as
// running the rules, without entering WSP twice at every blank.)
void GrammarParser::blanksWithoutLineBreak(int end) {
  seek(end);
  token_ = kTokCRLF;
  failure(kExpCRLF);
  token_ = -1;
  success_ = true;
}

// (WSP* CRLF)? WSP+ ; the optional group is not retried empty once it consumed a line break.
GrammarValue GrammarParser::parse_LWS() {
  // Without a line break the outcome is decided by the bytes, so it is taken without a memo
  // entry (the rule has no action): no white space fails at once, recording what the rule
  // expected; blanks are the WSP+, after the optional group failed where they end.
  const int end = ch_ == 0x20 || ch_ == 0x09 ? blanksEnd(cursor_ + 1) : cursor_;
  if (!lineBreakAt(end)) {
    if (end == cursor_) {
      success_ = false;
      record(kExpWSP);
      return GrammarValue();
    }
    blanksWithoutLineBreak(end);
    return charValue(' ');
  }
  return lwsWithLineBreak();
}

// LWS where a line break follows the blanks: the rules, and the memo with them. Out of line, as
// `markAmidBlanks`.
[[gnu::noinline]] GrammarValue GrammarParser::lwsWithLineBreak() {
  return rule<kMemoLWS, kNoToken>(kExpWSP, [&] {
    const int start = cursor_;
    opt([&] {
      const int group = cursor_;
      skipStar([&] { return parse_WSP(); });
      parse_CRLF();
      if (!success_) return fail(group);
      return GrammarValue();
    });
    parse_WSP();
    if (!success_) return fail(start);
    skipStar([&] { return parse_WSP(); });
    return charValue(' ');
  });
}

// LWS?: where no LWS can begin, the option fails at its own start, which records nothing, so the
// rule is not entered at all (most separators have no white space around them).
GrammarValue GrammarParser::parse_SWS() {
  if (ch_ != 0x09 && ch_ != 0x0D && ch_ != 0x20) {
    success_ = true;
    return GrammarValue();
  }
  return opt([&] { return parse_LWS(); });
}

GrammarValue GrammarParser::parse_HCOLON() {
  return rule<kNoMemo, kNoToken>(kExpColon, [&] {
    const int start = cursor_;
    skipStar([&] {
      if (ch_ == 0x09) return parse_HTAB();
      if (ch_ == 0x20) return parse_SP();
      return noMatch();
    });
    if (!eat(':')) return fail(start);
    parse_SWS();
    return charValue(':');
  });
}

// ---- separators ----------------------------------------------------------------------------------

// SWS c SWS: the mark alone is the value.
template <int MemoId>
GrammarValue GrammarParser::mark(char c, Expected expected) {
  // The common forms are decided by their bytes, taken here without a memo entry (the rule has no
  // action, so a replay and a new run are the same): no white space before the mark, and after it
  // none or blanks without a line break ("; ", ", "); and the end of the input, where no mark can
  // follow. Only white space before the mark or a line break goes through the rules.
  auto blank = [](int b) { return b == 0x20 || b == 0x09 || b == 0x0D || b == -1; };
  if (!blank(ch_)) {
    if (ch_ != c) {
      success_ = false;
      record(expected);
      return GrammarValue();
    }
    const int next = peek(1);
    if (!blank(next)) {
      advance(1);
      success_ = true;
      return charValue(c);
    }
    // One space after the mark and no more white space (", ", "; "): the blanks that end before
    // no line break, as `markAmidBlanks` takes them.
    if (next == 0x20 && !isBlankStart(peek(2))) {
      blanksWithoutLineBreak(cursor_ + 2);
      return charValue(c);
    }
  } else if (ch_ == -1) {
    success_ = false;
    record(expected);
    return GrammarValue();
  }
  return markAmidBlanks<MemoId>(c, expected);
}

// The mark with white space before or after it. Out of line, so that the usual cases in `mark`
// do not pay for the registers and frame the rules here need.
template <int MemoId>
[[gnu::noinline]] GrammarValue GrammarParser::markAmidBlanks(char c, Expected expected) {
  if (ch_ == c && (peek(1) == 0x20 || peek(1) == 0x09)) {
    const int end = blanksEnd(cursor_ + 1);
    if (!lineBreakAt(end)) {
      blanksWithoutLineBreak(end);
      return charValue(c);
    }
  }
  return rule<MemoId, kNoToken>(expected, [&] {
    const int start = cursor_;
    parse_SWS();
    if (!eat(c)) return fail(start);
    parse_SWS();
    return charValue(c);
  });
}

GrammarValue GrammarParser::parse_STAR() { return mark<kNoMemo>('*', kExpStar); }
GrammarValue GrammarParser::parse_SLASH() { return mark<kMemoSLASH>('/', kExpSlash); }
GrammarValue GrammarParser::parse_EQUAL() { return mark<kMemoEQUAL>('=', kExpEqual); }
GrammarValue GrammarParser::parse_LPAREN() { return mark<kNoMemo>('(', kExpLParen); }
GrammarValue GrammarParser::parse_RPAREN() { return mark<kNoMemo>(')', kExpRParen); }
GrammarValue GrammarParser::parse_COMMA() { return mark<kMemoCOMMA>(',', kExpComma); }
GrammarValue GrammarParser::parse_SEMI() { return mark<kMemoSEMI>(';', kExpSemi); }
GrammarValue GrammarParser::parse_COLON() { return mark<kNoMemo>(':', kExpColon); }

// The quotes and angle brackets with white space on their open side only: as the marks, the
// usual forms without white space are matched at once (a match records nothing and has no
// action); a failure and blanks go through the rules.
GrammarValue GrammarParser::parse_RAQUOT() {
  if (ch_ == '>' && !isBlankStart(peek(1))) {
    advance(1);
    success_ = true;
    return charValue('>');
  }
  return rule<kMemoRAQUOT, kNoToken>(kExpRAquot, [&] {
    if (!eat('>')) return GrammarValue();
    parse_SWS();
    return charValue('>');
  });
}

GrammarValue GrammarParser::parse_LAQUOT() {
  if (ch_ == '<') {
    advance(1);
    success_ = true;
    return charValue('<');
  }
  return rule<kMemoLAQUOT, kNoToken>(kExpLAquot, [&] {
    const int start = cursor_;
    parse_SWS();
    if (!eat('<')) return fail(start);
    return charValue('<');
  });
}

GrammarValue GrammarParser::parse_LDQUOT() {
  if (ch_ == 0x22) return parse_DQUOTE();
  return rule<kMemoLDQUOT, kNoToken>(kExpDQUOTE, [&] {
    const int start = cursor_;
    parse_SWS();
    GrammarValue quote = parse_DQUOTE();
    if (!success_) return fail(start);
    return quote;
  });
}

GrammarValue GrammarParser::parse_RDQUOT() {
  if (ch_ == 0x22 && !isBlankStart(peek(1))) return parse_DQUOTE();
  return rule<kMemoRDQUOT, kNoToken>(kExpDQUOTE, [&] {
    GrammarValue quote = parse_DQUOTE();
    if (!success_) return GrammarValue();
    parse_SWS();
    return quote;
  });
}

GrammarValue GrammarParser::parse_separators() {
  return rule<kNoMemo, kNoToken>(kExpSeparators, [&] {
    if (ch_ == 0x20) return parse_SP();
    if (ch_ == 0x09) return parse_HTAB();
    if (ch_ == 0x22) return parse_DQUOTE();
    if (is(ch_, kSeparator)) {
      return takeByte();
    }
    return noMatch();
  });
}

// ---- tokens and words ----------------------------------------------------------------------------

// Whether no byte outside ASCII belongs to any of the classes.
constexpr bool asciiOnlyClasses(std::uint32_t classes) {
  for (std::size_t b = 0x80; b < kClasses.size(); ++b) {
    if (kClasses[b] & classes) return false;
  }
  return true;
}
static_assert(asciiOnlyClasses(kTokenChar | kTokenNodot | kWordChar));

// The runs are of ASCII classes only (checked above), so their text needs no UTF-8 check.
template <int MemoId>
GrammarValue GrammarParser::charRun(Expected expected, std::uint32_t classes) {
  return rule<MemoId, kNoToken>(expected, [&] {
    const int start = cursor_;
    int end = cursor_;
    while (end < len_ && (kClasses[static_cast<unsigned char>(input_[end])] & classes)) ++end;
    if (end == start) return noMatch();
    seek(end);
    success_ = true;
    return GrammarValue(std::string(matched(start)));
  });
}

GrammarValue GrammarParser::parse_token() { return charRun<kMemoToken>(kExpectToken, kTokenChar); }

GrammarValue GrammarParser::parse_token_nodot() {
  return charRun<kMemoTokenNodot>(kExpectTokenNodot, kTokenNodot);
}

GrammarValue GrammarParser::parse_word() { return charRun<kMemoWord>(kExpWord, kWordChar); }

// ---- quoted strings --------------------------------------------------------------------------------

// SWS DQUOTE (qdtext / quoted_pair)* DQUOTE
GrammarValue GrammarParser::quotedStringBody(bool clean) {
  const int start = cursor_;
  if (ch_ == 0x22) {
    // SWS matches nothing before a quote, and DQUOTE matches the quote without recording.
    advance(1);
  } else {
    parse_SWS();
    parse_DQUOTE();
    if (!success_) return fail(start);
  }
  const int open = cursor_;
  // (qdtext / quoted_pair)*. A printable byte is a whole qdtext that can neither fail nor record
  // anything, and nobody reads the items' values, so such bytes are stepped over in place; white
  // space, UTF-8 sequences and escapes go through their rules as one pass of the repetition.
  const char* const base = input_.data();
  seek(static_cast<int>(skipQdtextPrintable(base + cursor_, base + len_) - base));
  if (ch_ == 0x22) {
    // Only printable ASCII between the quotes (and white space before them): no UTF-8 to
    // check, and the clean text is cut out of the input directly.
    advance(1);
    success_ = true;
    const std::string_view quoted = matched(start);
    if (!clean) return GrammarValue(std::string(quoted));
    return GrammarValue(std::string(quoted.substr(static_cast<std::size_t>(open - start),
                                                  static_cast<std::size_t>(cursor_ - 1 - open))));
  }
  const int saved = testing_;
  for (;;) {
    const int c = ch_;
    testing_ = cursor_;
    const int before = cursor_;
    const int blanks = c == 0x20 || c == 0x09 ? blanksEnd(cursor_ + 1) : cursor_;
    if (c == 0x5C) {
      parse_quoted_pair();
    } else if (blanks != cursor_ && !lineBreakAt(blanks)) {
      // Blanks before no line break are a whole qdtext, its LWS, decided by the bytes as that
      // rule decides it; the usual white space inside a display name.
      blanksWithoutLineBreak(blanks);
    } else if (isQdtextStart(c)) {
      parse_qdtext();
    } else {
      break;
    }
    if (!success_ || cursor_ == before) break;
    seek(static_cast<int>(skipQdtextPrintable(base + cursor_, base + len_) - base));
  }
  testing_ = saved;
  success_ = true;
  parse_DQUOTE();
  if (!success_) return fail(start);
  std::string matched = text(start);
  if (!clean) return GrammarValue(std::move(matched));
  // Only the white space that SWS matched can lead; the last byte is the closing quote.
  std::size_t lead = 0;
  while (lead < matched.size() && (matched[lead] == ' ' || matched[lead] == '\t' ||
                                   matched[lead] == '\r' || matched[lead] == '\n')) {
    ++lead;
  }
  matched.pop_back();
  matched.erase(0, lead + 1);
  return GrammarValue(std::move(matched));
}

GrammarValue GrammarParser::parse_quoted_string() {
  return rule<kMemoQuotedString, kNoToken>(kExpDQUOTE, [&] { return quotedStringBody(false); });
}

GrammarValue GrammarParser::parse_quoted_string_clean() {
  return rule<kMemoQuotedStringClean, kNoToken>(kExpDQUOTE,
                                                [&] { return quotedStringBody(true); });
}

GrammarValue GrammarParser::parse_qdtext() {
  return rule<kMemoQdtext, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (c == 0x09 || c == 0x0D || c == 0x20 || c == -1) return parse_LWS();
    if (c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E)) {
      return takeByte();
    }
    if (c >= 0xC0 && c <= 0xFD) return parse_UTF8_NONASCII();
    return noMatch();
  });
}

// "\" followed by any byte up to 0x7F but LF and CR; a bad second byte is recorded after the
// backslash.
GrammarValue GrammarParser::parse_quoted_pair() {
  return rule<kMemoQuotedPair, kTokQuotedPair>(kExpQuotedPair, [&] {
    if (ch_ != 0x5C) return noMatch();
    const int start = cursor_;
    advance(1);
    const int c = ch_;
    if (c < 0 || c > 0x7F || c == 0x0A || c == 0x0D) {
      record(kExpQuotedPair);
      return fail(start);
    }
    GrammarValue escaped = charValue(c);
    advance(1);
    success_ = true;
    return seq("\\", std::move(escaped));
  });
}

// ---- comments ------------------------------------------------------------------------------------

// LPAREN (ctext / quoted_pair / comment)* RPAREN, nested at most kMaxCommentDepth deep.
GrammarValue GrammarParser::parse_comment() {
  return rule<kNoMemo, kNoToken>(kExpLParen, [&] {
    if (commentDepth_ >= kMaxCommentDepth) return noMatch();
    const int start = cursor_;
    ++commentDepth_;
    GrammarValue open = parse_LPAREN();
    if (!success_) {
      --commentDepth_;
      return fail(start);
    }
    GrammarValue items = star([&] {
      if (ch_ == 0x5C) {
        GrammarValue v = parse_quoted_pair();
        return success_ ? v : parse_comment();
      }
      if (isCtextStart(ch_)) {
        GrammarValue v = parse_ctext();
        return success_ ? v : parse_comment();
      }
      return parse_comment();
    });
    GrammarValue close = parse_RPAREN();
    --commentDepth_;
    if (!success_) return fail(start);
    return seq(std::move(open), std::move(items), std::move(close));
  });
}

GrammarValue GrammarParser::parse_ctext() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (c == 0x09 || c == 0x0D || c == 0x20 || c == -1) return parse_LWS();
    if ((c >= 0x21 && c <= 0x27) || (c >= 0x2A && c <= 0x5B) || (c >= 0x5D && c <= 0x7E)) {
      return takeByte();
    }
    if (c >= 0xC0 && c <= 0xFD) return parse_UTF8_NONASCII();
    return noMatch();
  });
}

// ---- UTF-8 text ----------------------------------------------------------------------------------

GrammarValue GrammarParser::parse_UTF8_CONT() {
  return classByte<kMemoUTF8_CONT, kTokUTF8_CONT>(kExpUTF8_CONT, is(ch_, kUtf8Cont));
}

// A lead byte and the continuation bytes it announces; the bytes are not decoded.
GrammarValue GrammarParser::parse_UTF8_NONASCII() {
  return rule<kMemoUTF8_NONASCII, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    int continuations;
    if (c >= 0xC0 && c <= 0xDF) {
      continuations = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      continuations = 2;
    } else if (c >= 0xF0 && c <= 0xF7) {
      continuations = 3;
    } else if (c >= 0xF8 && c <= 0xFB) {
      continuations = 4;
    } else if (c >= 0xFC && c <= 0xFD) {
      continuations = 5;
    } else {
      return noMatch();
    }
    const int start = cursor_;
    GrammarList items;
    if (values_) {
      items.reserve(static_cast<std::size_t>(continuations) + 1);
      items.push_back(charValue(c));
    }
    advance(1);
    for (int i = 0; i < continuations; ++i) {
      GrammarValue v = parse_UTF8_CONT();
      if (!success_) return fail(start);
      if (values_) items.push_back(std::move(v));
    }
    return values_ ? GrammarValue::list(std::move(items)) : GrammarValue();
  });
}

GrammarValue GrammarParser::parse_TEXT_UTF8char() {
  return rule<kMemoTEXT_UTF8char, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (c >= 0x21 && c <= 0x7E) {
      return takeByte();
    }
    if (c >= 0xC0 && c <= 0xFD) return parse_UTF8_NONASCII();
    return noMatch();
  });
}

// TEXT_UTF8char+ (LWS* TEXT_UTF8char)*: white space after the last character stays unread.
GrammarValue GrammarParser::parse_TEXT_UTF8_TRIM() {
  return rule<kNoMemo, kNoToken>(kExpectAbsent, [&] {
    const int start = cursor_;
    parse_TEXT_UTF8char();
    if (!success_) return fail(start);
    skipStar([&] { return parse_TEXT_UTF8char(); });
    skipStar([&] {
      const int c = ch_;
      if (!(c == 0x09 || c == 0x0D || (c >= 0x20 && c <= 0x7E) || (c >= 0xC0 && c <= 0xFD) ||
            c == -1)) {
        return noMatch();
      }
      const int group = cursor_;
      skipStar([&] { return parse_LWS(); });
      parse_TEXT_UTF8char();
      if (!success_) return fail(group);
      return GrammarValue();
    });
    return GrammarValue(text(start));
  });
}

// ---- URI character classes -----------------------------------------------------------------------

GrammarValue GrammarParser::parse_reserved() {
  return classByte<kMemoReserved, kTokReserved>(kExpReserved, is(ch_, kReserved));
}

GrammarValue GrammarParser::parse_unreserved() {
  return classByte<kMemoUnreserved, kNoToken>(kExpUnreserved, is(ch_, kUnreserved));
}

GrammarValue GrammarParser::parse_mark() {
  return classByte<kNoMemo, kTokMark>(kExpMark, is(ch_, kMark));
}

// "%" HEXDIG HEXDIG, kept as written.
GrammarValue GrammarParser::parse_escaped() {
  return rule<kMemoEscaped, kTokEscaped>(kExpEscaped, [&] {
    if (ch_ != '%') return noMatch();
    const int start = cursor_;
    advance(1);
    parse_HEXDIG();
    if (!success_) return fail(start);
    parse_HEXDIG();
    if (!success_) return fail(start);
    return GrammarValue(text(start));
  });
}

}  // namespace corvane
