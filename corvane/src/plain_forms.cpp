#include "plain_forms.h"

#include "grammar_classes.h"

#include <corvane/grammar_parser.h>
#include <corvane/name_addr_header.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::plain {

using namespace grammar;

namespace {

// The byte classes of the URI pieces, as the grammar's URI rules have them.
constexpr std::uint32_t kUserPiece = kUnreserved | kUserUnreserved;
constexpr std::uint32_t kPasswordPiece = kUnreserved | kPasswordExtra;
constexpr std::uint32_t kParamPiece = kUnreserved | kParamUnreserved;

constexpr bool isLabelTail(int c) { return c == '-' || c == '_' || is(c, kAlnum); }
constexpr int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// A quoted text's bytes in the plain form: printable ASCII and the space, neither the quote nor
// the backslash (an escape goes to the grammar, which keeps it as received).
constexpr bool isQuotedPlain(int c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// One value read from its start. Each step either takes its part and moves on, or answers false,
// which means "not plain": never "malformed", since the grammar may still read the value.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  std::size_t position() const { return pos_; }
  int current() const { return at(pos_); }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(from, to - from);
  }

  // A bare SIP address (From, To and Contact take one, Record-Route does not) or a name-addr.
  bool address(bool bareAllowed, std::optional<std::string>& display, std::shared_ptr<URI>& uri);
  // The ";" parameters after an address; each must end at a ";", at the end of the text, or,
  // in a header of several entries, at the "," before the next.
  bool headerParams(AddressHeader header, UriParams& params, std::optional<std::string>& tag);
  // A "," and the blanks after it.
  bool entrySeparator();
  // Method SP SIP-URI SP SIP-version, to the end of the line.
  bool requestLine(ParsedData& record);
  // SIP-version SP 3DIGIT SP reason-phrase, to the end of the line.
  bool statusLine(ParsedData& record);
  // sent-protocol LWS sent-by *( ";" via-params ), to the end of the value.
  bool viaParm(ParsedData& record);
  // "Digest" LWS digest-cln *( "," digest-cln ), to the end of the value.
  bool digestChallenge(ParsedData& record);

 private:
  int at(std::size_t i) const {
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1;
  }
  std::size_t runOf(std::size_t from, std::uint32_t classes) const {
    while (is(at(from), classes)) ++from;
    return from;
  }
  // Whether the text at `from` holds the lower-case letters in any case.
  bool folded(std::size_t from, std::string_view letters) const {
    for (std::size_t i = 0; i < letters.size(); ++i) {
      if (lower(at(from + i)) != letters[i]) return false;
    }
    return true;
  }
  std::string lowered(std::size_t from, std::size_t to) const {
    std::string text(slice(from, to));
    utils::makeLowerAscii(text);
    return text;
  }
  // The end of a quoted text opening at `from`, past its closing quote; 0 when it is not plain.
  std::size_t quotedEnd(std::size_t from) const {
    // Quoted texts are the longest runs of a challenge (nonces, opaques), so the run is read
    // through a byte table on the raw bytes, without a bounds test of its own per byte.
    static constexpr auto kPlain = [] {
      std::array<bool, 256> table{};
      for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = isQuotedPlain(c);
      return table;
    }();
    const char* const begin = text_.data();
    const char* const end = begin + text_.size();
    const char* p = begin + std::min(from + 1, text_.size());
#if defined(__SSE2__)
    // Sixteen bytes at a time while sixteen remain: plain bytes lie in 0x20..0x7E (signed, the
    // bytes from 0x80 on are negative), and are neither the quote nor the backslash.
    const __m128i low = _mm_set1_epi8(0x1F);
    const __m128i high = _mm_set1_epi8(0x7F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i inRange =
          _mm_and_si128(_mm_cmpgt_epi8(bytes, low), _mm_cmplt_epi8(bytes, high));
      const __m128i special =
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
      const int plain = _mm_movemask_epi8(_mm_andnot_si128(special, inRange));
      if (plain != 0xFFFF) {
        p += __builtin_ctz(static_cast<unsigned>(~plain));
        return *p == '"' ? static_cast<std::size_t>(p - begin) + 1 : 0;
      }
      p += 16;
    }
#endif
    while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
    return p != end && *p == '"' ? static_cast<std::size_t>(p - begin) + 1 : 0;
  }

  bool nameAddr(std::optional<std::string>& display, std::shared_ptr<URI>& uri);
  bool displayName(std::optional<std::string>& display);
  // `close` is the byte that ends the URI where it has parameters (">" in brackets).
  bool sipUri(bool withParams, int close, std::shared_ptr<URI>& uri);
  // The same, with what the grammar's record keeps of a port taken for a password.
  bool sipUri(bool withParams, int close, std::shared_ptr<URI>& uri,
              std::optional<std::string>& password);
  // `password` receives the text after a colon that turned out to be no password (a port): the
  // grammar's password rule records it in its try of the userinfo.
  bool userinfo(std::size_t& i, std::optional<std::string>& user,
                std::optional<std::string>& password) const;
  bool host(std::size_t& i, std::string& host) const;
  // The same without the lower-cased copy: the cursor past a host, or false.
  bool hostEnd(std::size_t& i) const;
  // ":" and up to five digits, when a colon stands at `i`; none (the grammar's port 0) and a
  // sixth digit are left to the grammar.
  bool optionalPort(std::size_t& i, std::optional<int>& port) const;
  bool ipv4(std::size_t from, std::size_t end) const;
  bool uriParam(std::size_t& i, UriParams& params) const;
  bool keywordParam(std::size_t& i, std::size_t nameLength, const char* param,
                    std::initializer_list<std::string_view> keywords, UriParams& params) const;
  bool otherParam(std::size_t& i, UriParams& params) const;
  bool genericParam(std::size_t i, std::size_t nameEnd, UriParams& params);
  bool sipVersion();
  bool viaParam(ParsedData& record);
  bool digestParam(ParsedData& record);
  // A quoted text's content at the cursor, the cursor past its closing quote.
  bool quotedContent(std::string& content);

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool Scan::address(bool bareAllowed, std::optional<std::string>& display,
                   std::shared_ptr<URI>& uri) {
  const int c = current();
  // The grammar tries the bare address first for an "s": a scheme and its colon make it one
  // (a token cannot hold the colon, so "sip <...>" is a display name).
  if ((c == 's' || c == 'S') && at(runOf(pos_, kTokenChar)) == ':') {
    return bareAllowed && sipUri(false, -1, uri);
  }
  return nameAddr(display, uri);
}

bool Scan::nameAddr(std::optional<std::string>& display, std::shared_ptr<URI>& uri) {
  if (current() != '<' && !displayName(display)) return false;
  if (current() != '<') return false;
  ++pos_;
  if (!sipUri(true, '>', uri) || current() != '>') return false;
  ++pos_;
  // White space after the bracket is read by the grammar's own rule.
  const int next = current();
  return next != ' ' && next != '\t' && next != '\r';
}

// Token words joined by one space, or a quoted text without its quotes; the blanks after it.
bool Scan::displayName(std::optional<std::string>& display) {
  std::size_t i = pos_;
  if (at(i) == '"') {
    const std::size_t end = quotedEnd(i);
    if (end == 0) return false;
    display.emplace(slice(i + 1, end - 1));
    i = end;
  } else if (is(at(i), kTokenChar)) {
    std::size_t end = runOf(i, kTokenChar);
    std::string& name = display.emplace(slice(i, end));
    i = end;
    while (at(i) == ' ') {
      std::size_t word = i;
      while (at(word) == ' ') ++word;
      if (!is(at(word), kTokenChar)) break;
      end = runOf(word, kTokenChar);
      name += ' ';
      name.append(slice(word, end));
      i = end;
    }
  } else {
    return false;
  }
  while (at(i) == ' ') ++i;
  pos_ = i;
  return true;
}

// "sip" or "sips" ":" [userinfo "@"] host [":" port] *(";" uri-parameter), without URI headers.
bool Scan::sipUri(bool withParams, int close, std::shared_ptr<URI>& uri) {
  std::optional<std::string> password;
  return sipUri(withParams, close, uri, password);
}

bool Scan::sipUri(bool withParams, int close, std::shared_ptr<URI>& uri,
                  std::optional<std::string>& password) {
  std::size_t i = pos_;
  if (lower(at(i)) != 's' || lower(at(i + 1)) != 'i' || lower(at(i + 2)) != 'p') return false;
  const bool secure = lower(at(i + 3)) == 's';
  i += secure ? 4 : 3;
  if (at(i) != ':') return false;
  ++i;
  std::optional<std::string> user;
  std::string hostName;
  if (!userinfo(i, user, password) || !host(i, hostName)) return false;
  std::optional<int> port;
  if (!optionalPort(i, port)) return false;
  UriParams params;
  while (withParams && at(i) == ';') {
    ++i;
    if (!uriParam(i, params)) return false;
    if (at(i) != ';' && at(i) != close) return false;
  }
  if (at(i) == '?') return false;
  uri = std::make_shared<URI>(std::string(secure ? "sips" : "sip"), std::move(user),
                              std::move(hostName), port, std::move(params));
  pos_ = i;
  return true;
}

// "+"? user "@", taken only when the user's bytes run up to an "@": else there is none and the
// host starts where the user would have (as the grammar's optional userinfo does).
bool Scan::userinfo(std::size_t& i, std::optional<std::string>& user,
                    std::optional<std::string>& password) const {
  const int first = at(i);
  if (first != '%' && !is(first, kUserPiece)) return true;
  const std::size_t start = i;
  const std::size_t name = first == '+' ? start + 1 : start;
  const std::size_t end = runOf(name, kUserPiece);
  const int after = at(end);
  if (after == '%') return false;  // an escape, which the grammar decodes
  if (after == '@') {
    if (end == name) return false;
    user.emplace(slice(start, end));
    i = end + 1;
    return true;
  }
  if (after == ':') {
    // A password, or the port after a host: only the first is not plain.
    const std::size_t passwordEnd = runOf(end + 1, kPasswordPiece);
    if (at(passwordEnd) == '%' || at(passwordEnd) == '@') return false;
    password.emplace(slice(end + 1, passwordEnd));
  }
  return true;
}

// A host name of labels or an IPv4 address, recorded in lower case; an IPv6 reference, a name
// the grammar would read as a host token, and whatever else is left to the grammar.
bool Scan::host(std::size_t& i, std::string& host) const {
  const std::size_t start = i;
  if (!hostEnd(i)) return false;
  host = lowered(start, i);
  return true;
}

bool Scan::hostEnd(std::size_t& i) const {
  const std::size_t start = i;
  if (!is(at(start), kAlnum)) return false;
  // The run of host name bytes, and whether it holds only digits and dots.
  std::size_t end = start;
  bool digitsAndDots = true;
  for (int c = at(end); c == '.' || isLabelTail(c); c = at(++end)) {
    if (c != '.' && !is(c, kDigit)) digitsAndDots = false;
  }
  if (digitsAndDots) {
    if (!ipv4(start, end)) return false;
  } else {
    // Labels that begin with alphanum, one dot between two, the last beginning with a letter.
    std::size_t label = start;
    for (;;) {
      if (!is(at(label), kAlnum)) return false;
      std::size_t labelEnd = label + 1;
      while (isLabelTail(at(labelEnd))) ++labelEnd;
      if (at(labelEnd) != '.') break;
      label = labelEnd + 1;
    }
    if (!is(at(label), kAlpha)) return false;
  }
  i = end;
  return true;
}

bool Scan::optionalPort(std::size_t& i, std::optional<int>& port) const {
  if (at(i) != ':') return true;
  const std::size_t digits = i + 1;
  std::size_t end = digits;
  while (end - digits < 5 && is(at(end), kDigit)) ++end;
  if (end == digits || is(at(end), kDigit)) return false;
  port = static_cast<int>(GrammarParser::parseInt(slice(digits, end)));
  i = end;
  return true;
}

// Four octets written as the grammar reads each whole: "0", or 1 to 3 digits without a leading
// zero up to 255, and nothing else in the run.
bool Scan::ipv4(std::size_t from, std::size_t end) const {
  std::size_t k = from;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (at(k) != '.') return false;
      ++k;
    }
    const std::size_t digits = k;
    int value = 0;
    while (k < end && is(at(k), kDigit) && k - digits < 3) value = value * 10 + (at(k++) - '0');
    const std::size_t length = k - digits;
    if (length == 0 || (length > 1 && at(digits) == '0') || value > 255) return false;
  }
  return k == end;
}

// One URI parameter after its ";": the keyword parameters the grammar reads by their first
// lower-case letter (lr, transport, user; method, maddr and ttl are left to it), else any
// other.
bool Scan::uriParam(std::size_t& i, UriParams& params) const {
  switch (at(i)) {
    case 'l':
      if (lower(at(i + 1)) == 'r') {
        // i"lr" ( "=" token )?: the value is read and dropped.
        std::size_t end = i + 2;
        if (at(end) == '=') {
          const std::size_t token = runOf(end + 1, kTokenChar);
          if (token == end + 1) return false;
          end = token;
        }
        params.set("lr", std::nullopt);
        i = end;
        return true;
      }
      break;
    case 'm': return false;
    case 't':
      if (folded(i, "transport") && at(i + 9) == '=') {
        return keywordParam(i, 9, "transport", {"sctp", "tcp", "tls", "udp"}, params);
      }
      if (folded(i, "ttl=")) return false;
      break;
    case 'u':
      if (folded(i, "user") && at(i + 4) == '=') {
        return keywordParam(i, 4, "user", {"ip", "phone"}, params);
      }
      break;
    default: break;
  }
  return otherParam(i, params);
}

// name "=" value, the value a keyword (its first letter as written in lower case, the rest in any
// case) or a token, recorded in lower case.
bool Scan::keywordParam(std::size_t& i, std::size_t nameLength, const char* param,
                        std::initializer_list<std::string_view> keywords,
                        UriParams& params) const {
  const std::size_t value = i + nameLength + 1;
  const int c = at(value);
  for (std::string_view keyword : keywords) {
    if (c == keyword[0] && folded(value, keyword)) {
      params.set(param, std::string(keyword));
      i = value + keyword.size();
      return true;
    }
  }
  if (!is(c, kTokenChar)) return false;
  const std::size_t end = runOf(value, kTokenChar);
  params.set(param, lowered(value, end));
  i = end;
  return true;
}

// pname ( "=" pvalue )?, the name in lower case, a transport's value too.
bool Scan::otherParam(std::size_t& i, UriParams& params) const {
  if (!is(at(i), kParamPiece)) return false;
  const std::size_t nameEnd = runOf(i, kParamPiece);
  if (at(nameEnd) == '%') return false;
  std::string name = lowered(i, nameEnd);
  if (at(nameEnd) != '=') {
    params.set(std::move(name), std::nullopt);
    i = nameEnd;
    return true;
  }
  const std::size_t valueEnd = runOf(nameEnd + 1, kParamPiece);
  if (valueEnd == nameEnd + 1 || at(valueEnd) == '%') return false;
  std::string value(slice(nameEnd + 1, valueEnd));
  if (name == "transport") utils::makeLowerAscii(value);
  params.set(std::move(name), std::move(value));
  i = valueEnd;
  return true;
}

bool Scan::headerParams(AddressHeader header, UriParams& params,
                        std::optional<std::string>& tag) {
  while (current() == ';') {
    const std::size_t i = pos_ + 1;
    const int c = at(i);
    if (!is(c, kTokenChar)) return false;
    const std::size_t nameEnd = runOf(i, kTokenChar);
    if (header == AddressHeader::fromTo && lower(c) == 't' && folded(i, "tag") &&
        at(i + 3) == '=') {
      // i"tag" EQUAL token; a tag of another form is a generic parameter, left to the grammar.
      const std::size_t end = runOf(i + 4, kTokenChar);
      if (end == i + 4) return false;
      tag.emplace(slice(i + 4, end));
      pos_ = end;
    } else if (header == AddressHeader::contact && c == 'q' && nameEnd == i + 1) {
      return false;  // a q-value, which its own rule reads as a number
    } else if (header == AddressHeader::contact && nameEnd == i + 7 && at(nameEnd) == '=' &&
               folded(i, "expires")) {
      // i"expires" EQUAL delta-seconds: the number's decimal text.
      const std::size_t digits = nameEnd + 1;
      const std::size_t end = runOf(digits, kDigit);
      if (end == digits) return false;
      params.set("expires", std::to_string(GrammarParser::parseInt(slice(digits, end))));
      pos_ = end;
    } else if (!genericParam(i, nameEnd, params)) {
      return false;
    }
    const int next = current();
    if (next != ';' && next != -1 && (header == AddressHeader::fromTo || next != ',')) {
      return false;
    }
  }
  return true;
}

// token ( "=" ( token / quoted-string ) )?, the name in lower case, a quoted value with its
// quotes; an address value in brackets and white space around "=" are left to the grammar.
bool Scan::genericParam(std::size_t i, std::size_t nameEnd, UriParams& params) {
  std::optional<std::string> value;
  std::size_t end = nameEnd;
  if (at(nameEnd) == '=') {
    const std::size_t start = nameEnd + 1;
    if (is(at(start), kTokenChar)) {
      end = runOf(start, kTokenChar);
    } else if (at(start) == '"') {
      end = quotedEnd(start);
      if (end == 0) return false;
    } else {
      return false;
    }
    value.emplace(slice(start, end));
  }
  params.getOrInsert(lowered(i, nameEnd)) = std::move(value);
  pos_ = end;
  return true;
}

bool Scan::entrySeparator() {
  if (current() != ',') return false;
  ++pos_;
  while (current() == ' ') ++pos_;
  return true;
}

bool Scan::requestLine(ParsedData& record) {
  const std::size_t end = runOf(0, kTokenChar);
  if (end == 0 || at(end) != ' ') return false;
  pos_ = end + 1;
  std::shared_ptr<URI> uri;
  std::optional<std::string> password;
  if (!sipUri(true, ' ', uri, password) || current() != ' ') return false;
  ++pos_;
  if (!sipVersion() || !atEnd()) return false;
  record.method_text.emplace(slice(0, end));
  record.uri = std::move(uri);
  record.password = std::move(password);
  // The URI rules leave the record's parameter slot released once they built the URI.
  record.uri_params.reset();
  return true;
}

bool Scan::statusLine(ParsedData& record) {
  if (!sipVersion() || current() != ' ') return false;
  const std::size_t code = pos_ + 1;
  if (!is(at(code), kDigit) || !is(at(code + 1), kDigit) || !is(at(code + 2), kDigit) ||
      at(code + 3) != ' ') {
    return false;
  }
  // The reason phrase's single bytes; an escape and UTF-8 text are left to the grammar.
  const std::size_t reason = code + 4;
  std::size_t end = reason;
  for (int c = at(end); is(c, kReserved | kUnreserved) || c == ' ' || c == '\t'; c = at(++end)) {
  }
  if (end != text_.size()) return false;
  record.status_code = GrammarParser::parseInt(slice(code, code + 3));
  record.reason_phrase.emplace(slice(reason, end));
  pos_ = end;
  return true;
}

// i"SIP" "/" 1*DIGIT "." 1*DIGIT
bool Scan::sipVersion() {
  if (!folded(pos_, "sip") || at(pos_ + 3) != '/') return false;
  std::size_t i = runOf(pos_ + 4, kDigit);
  if (i == pos_ + 4 || at(i) != '.') return false;
  const std::size_t minor = i + 1;
  i = runOf(minor, kDigit);
  if (i == minor) return false;
  pos_ = i;
  return true;
}

bool Scan::viaParm(ParsedData& record) {
  // protocol-name "/" version "/" transport, three tokens; "SIP" in any case is kept as "SIP".
  const std::size_t name = runOf(0, kTokenChar);
  if (name == 0 || at(name) != '/') return false;
  const std::size_t version = runOf(name + 1, kTokenChar);
  if (version == name + 1 || at(version) != '/') return false;
  const std::size_t transport = runOf(version + 1, kTokenChar);
  if (transport == version + 1 || at(transport) != ' ') return false;
  std::size_t i = transport;
  while (at(i) == ' ') ++i;
  // The sent-by host as written: an IPv4 address (the grammar tries one first for a digit) or a
  // host name.
  const std::size_t host = i;
  const bool address = is(at(host), kDigit);
  if (!hostEnd(i)) return false;
  const std::size_t hostStop = i;
  // After a digit the grammar takes the longest IPv4 address it finds, even where a host name
  // goes on ("10.0.0.1.example.com"): only an address alone is plain.
  const bool onlyAddress =
      slice(host, hostStop).find_first_not_of("0123456789.") == std::string_view::npos;
  if (address && !onlyAddress) return false;
  std::optional<int> port;
  if (!optionalPort(i, port)) return false;
  std::string& protocol = record.protocol.emplace(slice(0, name));
  if (name == 3 && folded(0, "sip")) protocol = "SIP";
  record.host.emplace(slice(host, hostStop));
  record.host_type.emplace(address ? "IPv4" : "domain");
  record.port = port;
  pos_ = i;
  while (current() == ';') {
    ++pos_;
    if (!viaParam(record)) return false;
    if (current() != ';' && !atEnd()) return false;
  }
  return atEnd();
}

// One via-params after its ";": branch, received (an IPv4 address, which the grammar records as
// the record's host) and rport (whose number is dropped) by their names, anything else as a
// generic parameter; ttl and maddr are left to the grammar.
bool Scan::viaParam(ParsedData& record) {
  const std::size_t i = pos_;
  const int c = lower(at(i));
  if (!is(at(i), kTokenChar)) return false;
  const std::size_t nameEnd = runOf(i, kTokenChar);
  const bool valued = at(nameEnd) == '=';
  if (c == 't' && folded(i, "ttl") && (at(i + 3) == '=' || at(i + 3) == ' ')) return false;
  if (c == 'm' && folded(i, "maddr") && (at(i + 5) == '=' || at(i + 5) == ' ')) return false;
  if (c == 'b' && nameEnd == i + 6 && valued && folded(i, "branch")) {
    const std::size_t end = runOf(nameEnd + 1, kTokenChar);
    if (end == nameEnd + 1) return false;
    record.branch.emplace(slice(nameEnd + 1, end));
    pos_ = end;
    return true;
  }
  if (c == 'r' && nameEnd == i + 8 && valued && folded(i, "received")) {
    const std::size_t start = nameEnd + 1;
    std::size_t end = start;
    while (at(end) == '.' || is(at(end), kDigit)) ++end;
    if (isLabelTail(at(end)) || at(end) == ':' || !ipv4(start, end)) return false;
    record.host.emplace(slice(start, end));
    record.host_type.emplace("IPv4");
    pos_ = end;
    return true;
  }
  if (c == 'r' && nameEnd == i + 5 && valued && folded(i, "rport")) {
    const std::size_t digits = nameEnd + 1;
    std::size_t end = digits;
    while (end - digits < 5 && is(at(end), kDigit)) ++end;
    if (is(at(end), kDigit)) return false;
    pos_ = end;
    return true;
  }
  if (!record.params) record.params.emplace();
  UriParams generic;
  if (!genericParam(i, nameEnd, generic)) return false;
  // A generic parameter's value: its text as a rule value, absent without one. A branch of
  // this form (no value) still sets the record's branch, as every parameter of that name does.
  for (auto& [key, value] : generic) {
    if (key == "branch") record.branch = value;
    record.params->getOrInsert(key) = value ? GrammarValue(std::move(*value)) : GrammarValue();
  }
  return true;
}

bool Scan::digestChallenge(ParsedData& record) {
  // A longer token that begins with the scheme ("Digestive") is another scheme.
  if (!folded(0, "digest") || at(6) != ' ') return false;
  pos_ = 6;
  while (current() == ' ') ++pos_;
  for (;;) {
    if (!digestParam(record)) return false;
    if (atEnd()) return true;
    if (!entrySeparator()) return false;
  }
}

bool Scan::quotedContent(std::string& content) {
  if (current() != '"') return false;
  const std::size_t end = quotedEnd(pos_);
  if (end == 0) return false;
  content.assign(slice(pos_ + 1, end - 1));
  pos_ = end;
  return true;
}

// One digest-cln: realm, nonce and opaque (quoted), stale (a token), algorithm (a token or
// quoted, kept in upper case) and qop (quoted tokens, kept in lower case) by their names, any
// other as an auth-param under its name as written; domain is left to the grammar.
bool Scan::digestParam(ParsedData& record) {
  const std::size_t i = pos_;
  if (!is(at(i), kTokenChar)) return false;
  const std::size_t nameEnd = runOf(i, kTokenChar);
  // White space around "=" is read by the grammar's own rule.
  if (at(nameEnd) != '=') return false;
  const std::size_t value = nameEnd + 1;
  const std::size_t length = nameEnd - i;
  auto named = [&](std::string_view name) { return length == name.size() && folded(i, name); };
  pos_ = value;
  std::string text;
  if (named("realm") || named("nonce") || named("opaque")) {
    if (!quotedContent(text)) return false;
    (named("realm") ? record.realm : named("nonce") ? record.nonce : record.opaque) =
        std::move(text);
  } else if (named("stale")) {
    const std::size_t end = runOf(value, kTokenChar);
    if (end == value) return false;
    record.stale = lowered(value, end) == "true";
    pos_ = end;
  } else if (named("algorithm")) {
    if (is(at(value), kTokenChar)) {
      pos_ = runOf(value, kTokenChar);
      text.assign(slice(value, pos_));
    } else if (!quotedContent(text)) {
      return false;
    }
    record.algorithm = utils::toUpperAscii(text);
  } else if (named("qop")) {
    if (at(value) != '"') return false;
    std::size_t k = value + 1;
    for (;;) {
      const std::size_t end = runOf(k, kTokenChar);
      if (end == k) return false;
      record.qop.emplace_back(lowered(k, end));
      if (at(end) == '"') {
        pos_ = end + 1;
        break;
      }
      if (at(end) != ',') return false;
      k = end + 1;
    }
    // The closing quote takes the blanks after it; the grammar reads those.
    if (current() == ' ' || current() == '\t' || current() == '\r') return false;
  } else if (named("domain")) {
    return false;
  } else {
    if (is(at(value), kTokenChar)) {
      pos_ = runOf(value, kTokenChar);
      text.assign(slice(value, pos_));
    } else if (!quotedContent(text)) {
      return false;
    }
    record.auth_params.set(std::string(slice(i, nameEnd)), GrammarValue(std::move(text)));
  }
  return true;
}

std::shared_ptr<NameAddrHeader> makeHeader(std::shared_ptr<URI> uri,
                                           std::optional<std::string> display,
                                           UriParams params) {
  auto header = std::make_shared<NameAddrHeader>(std::move(uri), std::move(display));
  if (!params.empty()) header->params = std::move(params);
  return header;
}

}  // namespace

std::optional<AddressHeader> headerOfRule(std::string_view rule) {
  switch (rule.size()) {
    case 2:
      if (rule == "To") return AddressHeader::fromTo;
      break;
    case 4:
      if (rule == "From") return AddressHeader::fromTo;
      break;
    case 7:
      if (rule == "Contact") return AddressHeader::contact;
      break;
    case 12:
      if (rule == "Record_Route") return AddressHeader::recordRoute;
      break;
    default: break;
  }
  return std::nullopt;
}

bool isStartLineRule(std::string_view rule) { return rule == "Request_Response"; }

bool isViaRule(std::string_view rule) { return rule == "Via"; }

bool isChallengeRule(std::string_view rule) {
  return rule == "WWW_Authenticate" || rule == "Proxy_Authenticate";
}

std::shared_ptr<ParsedData> challenge(std::string_view text) {
  Scan scan(text);
  auto record = std::make_shared<ParsedData>();
  if (!scan.digestChallenge(*record)) return nullptr;
  return record;
}

std::shared_ptr<ParsedData> via(std::string_view text) {
  Scan scan(text);
  auto record = std::make_shared<ParsedData>();
  if (!scan.viaParm(*record)) return nullptr;
  return record;
}

std::shared_ptr<ParsedData> startLine(std::string_view line) {
  Scan scan(line);
  auto record = std::make_shared<ParsedData>();
  // A status line begins with the version; a method token cannot hold its "/".
  const bool status = line.size() > 3 && lower(line[0]) == 's' && lower(line[1]) == 'i' &&
                      lower(line[2]) == 'p' && line[3] == '/';
  if (!(status ? scan.statusLine(*record) : scan.requestLine(*record))) return nullptr;
  return record;
}

std::optional<GrammarValue> fromTo(std::string_view text) {
  Scan scan(text);
  std::optional<std::string> display;
  std::shared_ptr<URI> uri;
  UriParams params;
  std::optional<std::string> tag;
  if (!scan.address(true, display, uri) ||
      !scan.headerParams(AddressHeader::fromTo, params, tag) || !scan.atEnd()) {
    return std::nullopt;
  }
  std::shared_ptr<NameAddrHeader> value =
      makeHeader(std::move(uri), std::move(display), std::move(params));
  // The tag goes where a parameter of its name stands, else last, as the grammar sets it.
  if (tag) value->params.getOrInsert("tag") = std::move(tag);
  return GrammarValue(std::move(value));
}

bool entries(std::string_view text, AddressHeader header, std::vector<MultiHeaderEntry>& out) {
  Scan scan(text);
  if (scan.current() == '*') return false;
  std::vector<MultiHeaderEntry> found;
  for (;;) {
    const std::size_t start = scan.position();
    std::optional<std::string> display;
    std::shared_ptr<URI> uri;
    UriParams params;
    std::optional<std::string> tag;
    if (!scan.address(header == AddressHeader::contact, display, uri) ||
        !scan.headerParams(header, params, tag)) {
      return false;
    }
    found.push_back(MultiHeaderEntry{std::string(scan.slice(start, scan.position())),
                                     makeHeader(std::move(uri), std::move(display),
                                                std::move(params))});
    if (scan.atEnd()) break;
    if (!scan.entrySeparator()) return false;
  }
  if (out.empty()) {
    out = std::move(found);
  } else {
    for (MultiHeaderEntry& entry : found) out.push_back(std::move(entry));
  }
  return true;
}

}  // namespace corvane::plain
