// The host rules of the SIP grammar: host names, IPv4 and IPv6 addresses, host tokens and
// host-port pairs. Written by hand from the rule tables, in the shape described at the top of
// grammar_parser.h. The rules that end a host record it in ParsedData (host, host_type, port);
// their value, the host map, is built only where values are (tested in line: most runs build
// none).
#include "grammar_classes.h"

#include <corvane/grammar_parser.h>
#include <corvane/utils.h>

namespace corvane {

using namespace grammar;

namespace {

constexpr const char* kExpLBracket[] = {"["};
constexpr const char* kExpIPv6[] = {"::", "h16"};
constexpr const char* kExpH16[] = {"h16"};

// The bytes that can begin a host: the token characters without "." and "[".
bool isHostStart(int c) { return c == '[' || is(c, kTokenNodot); }

// The bytes that can follow a label's first byte: "-", alphanum and "_".
constexpr bool isLabelTail(int c) { return c == '-' || c == '_' || is(c, kAlnum); }

// Host name bytes for the scan of a name: the label bytes, and among them the upper-case
// letters (which the recorded name has in lower case).
constexpr std::uint8_t kLabelTailByte = 1;
constexpr std::uint8_t kUpperByte = 2;
constexpr std::array<std::uint8_t, 256> kHostNameBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (isLabelTail(b)) table[static_cast<std::size_t>(b)] |= kLabelTailByte;
    if (b >= 'A' && b <= 'Z') table[static_cast<std::size_t>(b)] |= kUpperByte;
  }
  return table;
}();

// Whether the host name bytes (alphanum, "-", "_", ".") from `from` are digits and dots only:
// then every label hostname could take is all digits, so its toplabel (which begins with
// ALPHA) cannot match wherever its labels end, and hostname fails.
bool digitsAndDotsOnly(std::string_view input, std::size_t from) {
  for (std::size_t i = from; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c == '.' || is(c, kDigit)) continue;
    return !isLabelTail(c);
  }
  return true;
}

// Where dec_octet ends when it starts at `p`, or -1 where it does not match: its alternatives in
// their order ("25" %x30-35, "2" %x30-34 DIGIT, "1" DIGIT DIGIT, %x31-39 DIGIT, DIGIT), the first
// that matches taken.
int decOctetEnd(std::string_view input, int p) {
  auto at = [&](int i) -> int {
    const auto index = static_cast<std::size_t>(i);
    return index < input.size() ? static_cast<unsigned char>(input[index]) : -1;
  };
  auto digit = [&](int i) { return is(at(i), kDigit); };
  const int c = at(p);
  if (!is(c, kDigit)) return -1;
  if (c == '2') {
    if (at(p + 1) == '5' && at(p + 2) >= '0' && at(p + 2) <= '5') return p + 3;
    if (at(p + 1) >= '0' && at(p + 1) <= '4' && digit(p + 2)) return p + 3;
  }
  if (c == '1' && digit(p + 1) && digit(p + 2)) return p + 3;
  if (c >= '1' && c <= '9' && digit(p + 1)) return p + 2;
  return p + 1;
}

// One way of writing an IPv6 address: an optional leading h16 with up to `optionalGroups`
// optional (":" h16) groups, then "::" (when `doubleColon`), `pairs` times (h16 ":"), and the
// tail.
enum class Tail { ls32, h16, none };
struct IPv6Form {
  bool leadingH16;
  int optionalGroups;
  bool doubleColon;
  int pairs;
  Tail tail;
};

constexpr IPv6Form kIPv6Forms[15] = {
    {false, 0, false, 6, Tail::ls32},  // 1: 6( h16 ":" ) ls32
    {false, 0, true, 5, Tail::ls32},   // 2: "::" 5( h16 ":" ) ls32
    {false, 0, true, 4, Tail::ls32},   // 3
    {false, 0, true, 3, Tail::ls32},   // 4
    {false, 0, true, 2, Tail::ls32},   // 5
    {false, 0, true, 1, Tail::ls32},   // 6: "::" h16 ":" ls32
    {false, 0, true, 0, Tail::ls32},   // 7: "::" ls32
    {false, 0, true, 0, Tail::h16},    // 8: "::" h16
    {true, 0, true, 4, Tail::ls32},    // 9: h16 "::" 4( h16 ":" ) ls32
    {true, 1, true, 3, Tail::ls32},    // 10
    {true, 2, true, 2, Tail::ls32},    // 11
    {true, 3, true, 1, Tail::ls32},    // 12
    {true, 4, true, 0, Tail::ls32},    // 13: h16 4( ( ":" h16 )? ) "::" ls32
    {true, 5, true, 0, Tail::h16},     // 14
    {true, 6, true, 0, Tail::none},    // 15: h16 6( ( ":" h16 )? ) "::"
};

}  // namespace

// host ( ":" port )?
GrammarValue GrammarParser::parse_hostport() {
  return rule<kMemoHostport, kNoToken>(kExpectAbsent, [&] {
    if (ch_ != -1 && !isHostStart(ch_)) return noMatch();
    const int start = cursor_;
    GrammarValue host = parse_host();
    if (!success_) return fail(start);
    GrammarValue portPart = opt([&] {
      if (!eat(':')) return GrammarValue();
      GrammarValue port = parse_port();
      return seq(":", std::move(port));
    });
    return seq(std::move(host), std::move(portPart));
  });
}

// hostname / IPv4address / IPv6reference / hosttoken, by the first byte.
GrammarValue GrammarParser::parse_host() {
  return rule<kMemoHost, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (c == -1) {
      GrammarValue v = parse_hostname();
      if (success_) return v;
      return parse_IPv6reference();
    }
    if (c == '[') return parse_IPv6reference();
    if (is(c, kDigit)) {
      // An IPv4 address goes straight to its rule when no failure is recorded: hostname cannot
      // match it, and its failure only adds expected items (which a recording run still gets).
      GrammarValue v;
      if (recording_ || !digitsAndDotsOnly(input_, static_cast<std::size_t>(cursor_))) {
        v = parse_hostname();
        if (success_) return v;
      }
      v = parse_IPv4address();
      if (success_) return v;
      return parse_hosttoken();
    }
    if (is(c, kAlpha)) {
      GrammarValue v = parse_hostname();
      if (success_) return v;
      return parse_hosttoken();
    }
    if (is(c, kTokenNodot)) return parse_hosttoken();
    return noMatch();
  });
}

// ( domainlabel "." )* toplabel, recorded lower-cased.
GrammarValue GrammarParser::parse_hostname() {
  return rule<kMemoHostname, kNoToken>(kExpectALPHA, [&] {
    if (ch_ != -1 && !is(ch_, kAlnum)) return noMatch();
    const int start = cursor_;
    // The domain labels record no failure and their values are not kept (the action replaces
    // the sequence's value), so they are stepped over by their bytes; a label without its "."
    // is left to toplabel.
    const unsigned char* bytes = terminatedInput();
    std::uint8_t seen = 0;
    auto labelEnd = [&](int from) {
      for (; (kHostNameBytes[bytes[from]] & kLabelTailByte) != 0; ++from) {
        seen |= kHostNameBytes[bytes[from]];
      }
      return from;
    };
    int labelStart = start;
    int lastEnd = start;  // the end of the label without its ".", where toplabel would end
    for (;;) {
      if (!is(bytes[labelStart], kAlnum)) break;
      lastEnd = labelEnd(labelStart);
      if (bytes[lastEnd] != '.') break;
      labelStart = lastEnd + 1;
    }
    seek(labelStart);
    if (recording_) {
      parse_toplabel();
    } else if (is(ch_, kAlpha)) {
      // Without failure records toplabel is its bytes too: the last label, already scanned.
      seek(lastEnd);
      success_ = true;
    } else {
      success_ = false;
    }
    if (!success_) return fail(start);
    // Host name bytes are ASCII: no UTF-8 check is needed. The scan has seen every byte (its
    // last label is the one toplabel takes), so a name without capitals is kept as it is.
    std::string& host = data_->host.emplace(matched(start));
    if ((seen & kUpperByte) != 0) {
      for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    }
    data_->host_type.emplace("domain", 6);
    return values_ ? hostValue() : GrammarValue();
  });
}

// first ( "-" / alphanum / "_" )*: [first, [following...]]
GrammarValue GrammarParser::label(int first) {
  GrammarValue head = first == kAlpha ? parse_ALPHA() : parse_alphanum();
  if (!success_) return GrammarValue();
  auto tail = values_ ? std::make_shared<GrammarList>() : nullptr;
  while (isLabelTail(ch_)) {
    if (tail) tail->push_back(charValue(ch_));
    advance(1);
  }
  success_ = true;
  return seq(std::move(head), GrammarValue(std::move(tail)));
}

GrammarValue GrammarParser::parse_domainlabel() {
  return rule<kNoMemo, kNoToken>(kExpectAlphanum, [&] {
    if (ch_ != -1 && !is(ch_, kAlnum)) return noMatch();
    return label(kAlnum);
  });
}

GrammarValue GrammarParser::parse_toplabel() {
  return rule<kNoMemo, kNoToken>(kExpectALPHA, [&] {
    if (ch_ != -1 && !is(ch_, kAlpha)) return noMatch();
    return label(kAlpha);
  });
}

// token_nodot, recorded as written.
GrammarValue GrammarParser::parse_hosttoken() {
  return rule<kNoMemo, kNoToken>(kExpectTokenNodot, [&] {
    if (!is(ch_, kTokenNodot)) return noMatch();
    const int start = cursor_;
    parse_token_nodot();
    if (!success_) return fail(start);
    data_->host.emplace(matched(start));  // token bytes are ASCII: no UTF-8 check
    data_->host_type.emplace("domain", 6);
    return values_ ? hostValue() : GrammarValue();
  });
}

// "[" IPv6address "]", recorded with its brackets.
GrammarValue GrammarParser::parse_IPv6reference() {
  return rule<kMemoIPv6reference, kNoToken>(kExpLBracket, [&] {
    const int start = cursor_;
    if (!eat('[')) return GrammarValue();
    const int inner = cursor_;
    parse_IPv6address();
    bool closed = success_ && eat(']');
    if (!closed) {
      // "2001:db8::" of "[2001:db8:::192.0.2.1]" is itself an address; the bracket then fails.
      seek(inner);
      closed = ipv6ExtraColonForm() && eat(']');
    }
    if (!closed) return fail(start);
    data_->host = text(start);
    data_->host_type.emplace("IPv6", 4);
    return values_ ? hostValue() : GrammarValue();
  });
}

// RFC 3261's own ABNF (hexpart ":" IPv4address, where hexpart may end in "::") writes an
// address with an IPv4 tail after "::" with one colon more, "[2001:db8:::192.0.2.1]"; RFC 5118
// 4.10 asks that this form be accepted beside the correct one. Tried only inside brackets, and
// only once the correct forms failed.
bool GrammarParser::ipv6ExtraColonForm() {
  const int start = cursor_;
  const bool prefix = ch_ == ':' ? eatString("::", false) : is(ch_, kHex) && ipv6Alternative(15);
  if (!prefix || !eat(':')) {
    fail(start);
    return false;
  }
  parse_IPv4address();
  if (!success_) {
    fail(start);
    return false;
  }
  return true;
}

bool GrammarParser::ipv6Alternative(int alternative) {
  const IPv6Form& form = kIPv6Forms[alternative - 1];
  const int start = cursor_;
  auto failed = [&] {
    fail(start);
    return false;
  };
  if (form.leadingH16) {
    parse_h16();
    if (!success_) return failed();
    for (int i = 0; i < form.optionalGroups; ++i) {
      opt([&] {
        const int group = cursor_;
        if (!eat(':')) return GrammarValue();
        parse_h16();
        if (!success_) return fail(group);
        return GrammarValue();
      });
    }
  }
  if (form.doubleColon && !eatString("::", false)) return failed();
  for (int i = 0; i < form.pairs; ++i) {
    parse_h16();
    if (!success_) return failed();
    if (!eat(':')) return failed();
  }
  switch (form.tail) {
    case Tail::ls32: parse_ls32(); break;
    case Tail::h16: parse_h16(); break;
    case Tail::none: success_ = true; break;
  }
  if (!success_) return failed();
  return true;
}

// The fifteen forms; a hexadecimal digit tries 1 and 9 to 15, ":" tries 2 to 8, the end all.
GrammarValue GrammarParser::parse_IPv6address() {
  return rule<kMemoIPv6address, kNoToken>(kExpIPv6, [&] {
    const int start = cursor_;
    bool matched = false;
    if (ch_ == -1) {
      for (int a = 1; a <= 15 && !matched; ++a) matched = ipv6Alternative(a);
    } else if (is(ch_, kHex)) {
      matched = ipv6Alternative(1);
      for (int a = 9; a <= 15 && !matched; ++a) matched = ipv6Alternative(a);
    } else if (ch_ == ':') {
      for (int a = 2; a <= 8 && !matched; ++a) matched = ipv6Alternative(a);
    }
    if (!matched) return fail(start);
    success_ = true;
    data_->host = text(start);
    data_->host_type.emplace("IPv6", 4);
    return values_ ? hostValue() : GrammarValue();
  });
}

// HEXDIG HEXDIG? HEXDIG? HEXDIG?
GrammarValue GrammarParser::parse_h16() {
  return rule<kMemoH16, kTokH16>(kExpH16, [&] {
    if (ch_ != -1 && !is(ch_, kHex)) return noMatch();
    GrammarValue first = parse_HEXDIG();
    if (!success_) return GrammarValue();
    GrammarValue second = opt([&] { return parse_HEXDIG(); });
    GrammarValue third = opt([&] { return parse_HEXDIG(); });
    GrammarValue fourth = opt([&] { return parse_HEXDIG(); });
    return seq(std::move(first), std::move(second), std::move(third),
                              std::move(fourth));
  });
}

// ( h16 ":" h16 ) / IPv4address
GrammarValue GrammarParser::parse_ls32() {
  return rule<kMemoLs32, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (c != -1 && !is(c, kHex)) return noMatch();
    const int start = cursor_;
    GrammarValue a = parse_h16();
    if (success_) {
      if (eat(':')) {
        GrammarValue b = parse_h16();
        if (success_) return seq(std::move(a), ":", std::move(b));
      }
      seek(start);
    }
    record(kExpH16);
    if (is(c, kDigit)) return parse_IPv4address();
    return noMatch();
  });
}

// dec_octet "." dec_octet "." dec_octet "." dec_octet
GrammarValue GrammarParser::parse_IPv4address() {
  return rule<kMemoIPv4address, kNoToken>(kExpectAbsent, [&] {
    if (!(ch_ >= 0 && ch_ <= 0x39)) return noMatch();
    const int start = cursor_;
    if (!recording_) {
      // Without failure records the four octets are read by their bytes (their values are not
      // kept: the host map replaces the sequence's value).
      int end = decOctetEnd(input_, start);
      for (int i = 0; i < 3 && end >= 0; ++i) {
        end = byteAt(end) == '.' ? decOctetEnd(input_, end + 1) : -1;
      }
      if (end < 0) return fail(start);
      seek(end);
    } else {
      parse_dec_octet();
      if (!success_) return fail(start);
      for (int i = 0; i < 3; ++i) {
        if (!eat('.')) return fail(start);
        parse_dec_octet();
        if (!success_) return fail(start);
      }
    }
    success_ = true;
    data_->host = std::string(matched(start));  // digits and dots: no UTF-8 check needed
    data_->host_type.emplace("IPv4", 4);
    return values_ ? hostValue() : GrammarValue();
  });
}

// "25" %x30-35 / "2" %x30-34 DIGIT / "1" DIGIT DIGIT / %x31-39 DIGIT / DIGIT, longest first.
GrammarValue GrammarParser::parse_dec_octet() {
  return rule<kMemoDecOctet, kNoToken>(kExpectAbsent, [&] {
    const int c = ch_;
    if (!is(c, kDigit)) return noMatch();
    const int start = cursor_;
    if (c == '2') {
      if (peek(1) == '5' && peek(2) >= '0' && peek(2) <= '5') {
        GrammarValue last = charValue(peek(2));
        advance(3);
        success_ = true;
        return seq("25", std::move(last));
      }
      if (peek(1) >= '0' && peek(1) <= '4') {
        GrammarValue second = charValue(peek(1));
        advance(2);
        GrammarValue third = octetDigit();
        if (success_) return seq("2", std::move(second), std::move(third));
        seek(start);
      }
    }
    if (c == '1') {
      advance(1);
      GrammarValue second = octetDigit();
      if (success_) {
        GrammarValue third = octetDigit();
        if (success_) return seq("1", std::move(second), std::move(third));
      }
      seek(start);
    }
    if (c >= '1' && c <= '9') {
      GrammarValue first = charValue(c);
      advance(1);
      GrammarValue second = octetDigit();
      if (success_) return seq(std::move(first), std::move(second));
      seek(start);
    }
    return octetDigit();
  });
}

// DIGIT, tested in place when no failure is recorded: the rule's memo and token bookkeeping
// only shape the expected items, and the byte's value is the same.
GrammarValue GrammarParser::octetDigit() {
  if (recording_) return parse_DIGIT();
  return is(ch_, kDigit) ? takeByte() : noMatch();
}

// DIGIT? DIGIT? DIGIT? DIGIT? DIGIT?: never fails; records the number (0 without digits).
GrammarValue GrammarParser::parse_port() {
  return rule<kNoMemo, kNoToken>({}, [&] {
    const int start = cursor_;
    int digits = 0;
    while (digits < 5 && is(ch_, kDigit)) {
      advance(1);
      ++digits;
    }
    data_->port = static_cast<int>(parseInt(matched(start)));
    success_ = true;
    return GrammarValue();
  });
}

}  // namespace corvane
