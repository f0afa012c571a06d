#include "core/diagnostics/log_redactor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include <QRandomGenerator>

#include <fmt/format.h>

namespace quillmarsh {

namespace {

// The patterns are written for PCRE2 so that they match as the log's rules mean them on any
// text, hostile text included:
// - `\s` means every whitespace character of ECMAScript (PCRE2's own `\s` is ASCII only), so it
//   is spelled out as QM_SPACE.
// - A line ends at LF, CR, U+2028 or U+2029. PCRE2's `.`, `^` and `$` know only LF, which would
//   let `.*` swallow the CR of CRLF text; the two rules that work on whole lines (media lines and
//   SIP identity headers) are therefore a walk over the line starts (replaceLines below), which
//   also spares the many small matches a long run of such lines gives.
// - `\d`, `\w` and `\b` stay ASCII (no Unicode property option).
// - Runs that the next item cannot begin with are possessive, and repeated groups are possessive
//   where that changes nothing, so that a failing attempt never backtracks and a long run of
//   folded lines does not exhaust the JIT stack (PCRE2 then reports no match, silently).
#define QM_SPACE \
  R"(\t\n\x0B\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})"

using RE = QRegularExpression;

RE pattern(const char* text, bool caseInsensitive = false) {
  RE re(QString::fromUtf8(text), caseInsensitive ? RE::CaseInsensitiveOption : RE::NoPatternOption);
  re.optimize();
  return re;
}

struct Patterns {
  RE terminalEscape = pattern(R"(\x1B\[[0-9;]*+[a-zA-Z])");
  // A header may have blanks before its colon, and folds after CR, LF or CRLF. Inside a JSON
  // string the line ends are the escapes "\r" and "\n" (QM_LINE: the rest of a line, where an
  // escaped backslash is one character and not the start of an escaped line end).
#define QM_LINE R"([^\r\n\\]*+(?:\\(?:\\|(?![rn]))[^\r\n\\]*+)*+)"
  RE authHeader = pattern(
      R"((?:\b|(?<=\\[rn]))(?:authorization|proxy-authorization|www-authenticate|proxy-authenticate|cookie|set-cookie|x-auth-token)[ \t]*+:)" QM_LINE
      R"((?:(?:\r\n?|\n|\\r(?:\\n)?|\\n)(?:[ \t]|\\t))" QM_LINE R"()*+)",
      true);
#undef QM_LINE
  // The scheme word, then blanks, or a colon or an equals sign with blanks on either side
  // ("Bearer: x", as careless callers print it).
  RE schemeCredential = pattern(R"(\b(?:bearer|basic)(?:[)" QM_SPACE R"(]*+[:=][)" QM_SPACE
                                R"(]*+|[)" QM_SPACE R"(]++)[^)" QM_SPACE R"(,;]++)",
                                true);
  RE privateField = pattern(
      R"(["']?(?:password|passwd|secret|credentials|auth_hash|auth_token|access_token|refresh_token|id_token|token|api_key|apikey|username|authorizationUser|displayName|account_id|user_id|device_id|owner_id|pn-tok|pn-prid)["']?[)" QM_SPACE
      R"(]*+[:=][)" QM_SPACE R"(]*+(?:"[^"\n]*+"|'[^'\n]*+'|[^)" QM_SPACE R"(,;}]++))",
      true);
  RE endpoint = pattern(R"(\b(?:https?|wss?|turns?|stun):[^)" QM_SPACE R"(<>"']++)", true);
  RE sipAddress = pattern(R"(\bsips?:[^)" QM_SPACE R"(<>"']++)", true);
  RE ipv6 = pattern(
      R"((?<![A-Za-z0-9_])(?:[0-9a-fA-F]{0,4}:){2,}[0-9a-fA-F:.]*(?:%[A-Za-z0-9_.-]++)?(?![A-Za-z0-9_]))");
  RE ipv4 = pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  RE outputGuid = pattern(R"(\boutput:[ \t]*+guid[ \t]*+=[ \t]*+[^\r\n]*+)", true);
  RE uuid =
      pattern(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)");
  RE longHex = pattern(R"(\b[0-9a-fA-F]{24,}+\b)");
  RE userHome = pattern(
      R"((?<![A-Za-z0-9_])(?:/Users/|/home/|[a-z]:[\\/]Users[\\/])[^/\\)" QM_SPACE R"(]++)", true);
  RE utcTimestamp = pattern(
      R"((?<![A-Za-z0-9])\d{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\d|3[01])T(?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d(?:\.\d{1,6})?Z(?![A-Za-z0-9]))");
  RE number = pattern(R"(\+?\d[\d ()-]{5,}\d)");
  // The local part runs to the "@" in one go (it cannot contain one), so an attempt that finds no
  // "@" fails without retrying every shorter local part; a local part longer than 254 characters
  // keeps its first characters in the clear, as a bounded local part would.
  RE mailAddress = pattern(R"([\w.+-]++@[\w.-]{1,254})");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

#undef QM_SPACE

const QString kRedacted = QStringLiteral("[redacted]");

// Every text the patterns see is valid UTF-16: lone surrogates are replaced first, and nothing
// after that splits a surrogate pair (secrets are valid text too, and cuts keep pairs whole). So
// PCRE2 need not check the text again on every call.
constexpr auto kValidText = RE::DontCheckSubjectStringMatchOption;

// Replaces every non-overlapping match, left to right. `replace` appends the replacement of a
// match to `out`. Returns false (and leaves `text` alone) when nothing matched.
template <typename Replace>
bool replaceMatches(QString& text, const RE& re, Replace&& replace) {
  auto it = re.globalMatch(text, 0, RE::NormalMatch, kValidText);
  if (!it.hasNext()) return false;
  QString out;
  qsizetype last = 0;
  const QStringView whole(text);
  while (it.hasNext()) {
    const auto match = it.next();
    out += whole.mid(last, match.capturedStart() - last);
    replace(match, out);
    last = match.capturedEnd();
  }
  out += whole.mid(last);
  text = std::move(out);
  return true;
}

bool replaceAll(QString& text, const RE& re, const QString& with) {
  return replaceMatches(text, re,
                        [&](const QRegularExpressionMatch&, QString& out) { out += with; });
}

bool isAsciiAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}
bool isWordChar(QChar c) {
  return isAsciiAlnum(c) || c == u'_';
}
bool isDigit(QChar c) {
  return c.unicode() >= '0' && c.unicode() <= '9';
}
bool isUpper(QChar c) {
  return c.unicode() >= 'A' && c.unicode() <= 'Z';
}

// Whether any code unit is a surrogate: one pass without an early exit, which the compiler turns
// into a few vector compares per 16 bytes, so that the usual text without any is passed at once.
bool hasSurrogate(QStringView text) {
  const char16_t* p = text.utf16();
  const qsizetype n = text.size();
  unsigned found = 0;
  for (qsizetype i = 0; i < n; ++i) found |= (p[i] & 0xF800) == 0xD800;
  return found != 0;
}

// Lone surrogates make PCRE2 refuse the whole subject (it then reports no match), so they are
// replaced before any pattern runs.
void replaceLoneSurrogates(QString& text) {
  if (!hasSurrogate(text)) return;
  QChar* out = nullptr;  // the writable buffer, taken (and so detached) on the first repair
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (!c.isSurrogate()) continue;
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
      continue;
    }
    if (!out) out = text.data();
    out[i] = QChar(QChar::ReplacementCharacter);
  }
}

// Unicode format characters, invisible in a log viewer: the soft hyphen, the zero-width space,
// joiners and non-joiners, the bidirectional marks, embeddings, overrides and isolates, the
// invisible operators. Inside a secret they would hide it from the masking, and bidirectional
// ones can make a line read other than it is; they go with the controls. (U+FEFF stays: it is
// white space to the patterns.)
bool isFormatCharacter(char16_t u) {
  return u == 0x00AD || u == 0x061C || u == 0x180E || (u >= 0x200B && u <= 0x200F) ||
         (u >= 0x202A && u <= 0x202E) || (u >= 0x2060 && u <= 0x2064) ||
         (u >= 0x2066 && u <= 0x206F);
}

// Removes C0 controls other than tab, line feed and carriage return, and format characters.
bool isControl(QChar c) {
  const char16_t u = c.unicode();
  if (u < 0x20) return u != '\t' && u != '\n' && u != '\r';
  return u >= 0x00AD && isFormatCharacter(u);
}

// Whether a code unit may be a control or a format character: below a blank, or from U+00AD
// on. A pass without an early exit over these two compares alone, vectorised like hasSurrogate;
// only a text where it finds one is looked at character by character.
bool mayHoldControl(QStringView text) {
  const char16_t* p = text.utf16();
  const qsizetype n = text.size();
  unsigned found = 0;
  for (qsizetype i = 0; i < n; ++i) found |= (p[i] < 0x20) | (p[i] >= 0x00AD);
  return found != 0;
}

bool holdsControl(QStringView text) {
  return mayHoldControl(text) && std::any_of(text.begin(), text.end(), isControl);
}

void removeControls(QString& text) {
  if (!holdsControl(text)) return;
  text.removeIf(isControl);
}

char16_t lower(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'A' && u <= 'Z') ? char16_t(u + 32) : u;
}

bool startsWithAsciiCi(QStringView text, qsizetype at, std::string_view lowerNeedle) {
  if (at < 0 || at + qsizetype(lowerNeedle.size()) > text.size()) return false;
  for (std::size_t i = 0; i < lowerNeedle.size(); ++i) {
    if (lower(text[at + qsizetype(i)]) != char16_t(lowerNeedle[i])) return false;
  }
  return true;
}

bool parsesAsIpv6(QStringView candidate) {
  // The longest textual IPv6 address (with an IPv4 tail) has 45 characters.
  if (candidate.isEmpty() || candidate.size() > 45) return false;
  std::array<char, 64> ascii{};  // zero-filled, so always terminated
  for (std::size_t i = 0; i < std::size_t(candidate.size()) && i < 45; ++i) {
    ascii[i] = char(candidate[qsizetype(i)].unicode());
  }
  in6_addr address{};
  return inet_pton(AF_INET6, ascii.data(), &address) == 1;
}

bool isLineEnd(QChar c) {
  const char16_t u = c.unicode();
  return u == '\n' || u == '\r' || u == 0x2028 || u == 0x2029;
}

// Whether an escaped line end ("\\r" or "\\n", as a JSON string writes CR and LF) starts at `at`.
bool escapedLineEndAt(QStringView text, qsizetype at) {
  return at + 1 < text.size() && text[at] == u'\\' &&
         (text[at + 1] == u'n' || text[at + 1] == u'r');
}

// Calls `visit(start, end, inString)` for every line. A line ends at a line end or at an escaped
// one, since a SIP message or SDP serialised into a JSON string keeps its lines that way (an
// escaped backslash is one character there, never the start of a line end). `inString` tells
// that the line follows an escaped line end: it lies inside a JSON string.
template <typename Visit>
void forEachLine(QStringView text, Visit&& visit) {
  const qsizetype n = text.size();
  bool inString = false;
  for (qsizetype at = 0; at < n;) {
    qsizetype end = at;
    qsizetype next = n + 1;
    bool escaped = false;
    for (; end < n; ++end) {
      if (isLineEnd(text[end])) {
        next = end + 1;
        break;
      }
      if (text[end] != u'\\' || end + 1 >= n) continue;
      if (escapedLineEndAt(text, end)) {
        next = end + 2;
        escaped = true;
        break;
      }
      if (text[end + 1] == u'\\') ++end;
    }
    visit(at, end, inString);
    inString = escaped;
    at = next;
  }
}

// The first unescaped double quote in [from, end), which closes a JSON string; else `end`.
qsizetype stringEnd(QStringView text, qsizetype from, qsizetype end) {
  for (qsizetype i = from; i < end; ++i) {
    if (text[i] == u'"') return i;
    if (text[i] == u'\\') ++i;
  }
  return end;
}

// Replaces every line that `starts` accepts at its start, up to its line end (a line inside a
// JSON string also ends where the string does). With `within`, also every place inside a line
// where `within` accepts, up to the line end or the first double quote, which ends the quoted
// SDP line in a JSON string or a sentence (`within` may be null).
template <typename Starts, typename Within>
void replaceLines(QString& text, Starts&& starts, Within&& within, QStringView marker) {
  QString out;
  const QStringView whole(text);
  qsizetype copied = 0;
  bool changed = false;
  auto replace = [&](qsizetype from, qsizetype to) {
    out += whole.mid(copied, from - copied);
    out += marker;
    copied = to;
    changed = true;
  };
  forEachLine(whole, [&](qsizetype at, qsizetype end, bool inString) {
    if (starts(whole, at)) {
      replace(at, inString ? stringEnd(whole, at, end) : end);
      return;
    }
    if constexpr (!std::is_same_v<std::decay_t<Within>, std::nullptr_t>) {
      const QStringView line = whole.mid(at, end - at);
      for (qsizetype i = line.indexOf(u'='); i >= 0; i = line.indexOf(u'=', i + 1)) {
        if (i == 0 || !within(whole, at + i - 1)) continue;
        const qsizetype stop = stringEnd(whole, at + i - 1, end);
        replace(at + i - 1, stop);
        i = stop - at;
      }
    }
  });
  if (!changed) return;
  out += whole.mid(copied);
  text = std::move(out);
}

bool hasPrefix(QStringView text, qsizetype at, QStringView prefix) {
  return text.size() - at >= prefix.size() && text.mid(at, prefix.size()) == prefix;
}

bool containsSipVersion(QStringView text) {
  static const QStringMatcher kVersion(u"SIP/2.0");
  return kVersion.indexIn(text) >= 0;
}

// A media description line with ICE credentials, a candidate, a fingerprint, a key or stream
// ids ("a=ice-pwd:…"), or the connection, origin, version or session-name line ("c=…").
bool separatorAt(QStringView text, qsizetype i) {
  return i < text.size() && (text[i] == u':' || text[i] == u'=');
}

bool startsAttribute(QStringView text, qsizetype at, std::initializer_list<QStringView> names) {
  if (!hasPrefix(text, at, u"a=")) return false;
  for (const QStringView name : names) {
    if (hasPrefix(text, at + 2, name) && separatorAt(text, at + 2 + name.size())) return true;
  }
  return false;
}

bool startsMediaLine(QStringView text, qsizetype at) {
  if (text.size() - at >= 2 &&
      (text[at] == u'c' || text[at] == u'o' || text[at] == u'v' || text[at] == u's')) {
    if (separatorAt(text, at + 1)) return true;
  }
  return startsAttribute(
      text, at,
      {u"ice-ufrag", u"ice-pwd", u"candidate", u"fingerprint", u"crypto", u"ssrc", u"msid"});
}

// The attributes that carry ICE credentials or keys, which engine and signalling errors also
// quote in the middle of a sentence or an indented line.
bool startsCredentialAttribute(QStringView text, qsizetype at) {
  return text[at] == u'a' && startsAttribute(text, at, {u"ice-pwd", u"ice-ufrag", u"crypto"});
}

void replaceMediaLines(QString& text) {
  replaceLines(text, startsMediaLine, startsCredentialAttribute, u"[media detail redacted]");
}

// A SIP identity or routing header, in any case of its name ("From: …", "via: …").
bool startsIdentityHeader(QStringView text, qsizetype at) {
  for (const std::string_view name :
       {"from", "to", "contact", "remote-party-id", "p-asserted-identity", "p-preferred-identity",
        "call-id", "via", "route", "record-route"}) {
    const qsizetype colon = at + qsizetype(name.size());
    if (startsWithAsciiCi(text, at, name) && colon < text.size() && text[colon] == u':')
      return true;
  }
  return false;
}

// An IPv6 candidate becomes "[ip]" when the part before its zone parses. A candidate that does
// not parse may be an address followed by sentence punctuation ("fe80::1." or "::1:"): the
// trailing points and colons are then given back one by one until the rest parses.
void replaceIpv6(QString& text) {
  replaceMatches(text, patterns().ipv6, [](const QRegularExpressionMatch& match, QString& out) {
    const QStringView found = match.capturedView();
    const qsizetype zone = found.indexOf(u'%');
    const QStringView address = zone < 0 ? found : found.left(zone);
    if (parsesAsIpv6(address)) {
      out += QStringLiteral("[ip]");
      return;
    }
    if (zone < 0) {
      qsizetype end = address.size();
      while (end > 0 && (address[end - 1] == u'.' || address[end - 1] == u':')) {
        --end;
        if (parsesAsIpv6(address.left(end))) {
          out += QStringLiteral("[ip]");
          out += address.mid(end);
          return;
        }
      }
    }
    out += found;
  });
}

// Whether a base64url segment decodes to a JSON object: the header of a JSON Web Token.
bool webTokenHeader(QStringView segment) {
  if (segment.size() < 2 || segment.size() > 4096) return false;
  // The first character encodes the top six bits of "{" ("e") or of a blank before it ("I" for
  // a space, "C" or "D" for a tab, line feed, vertical tab, form feed or carriage return).
  const char16_t first = segment[0].unicode();
  if (first != 'e' && first != 'I' && first != 'C' && first != 'D') return false;
  const auto decoded = QByteArray::fromBase64Encoding(
      segment.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  const QByteArray header = decoded.decoded.trimmed();
  if (!header.startsWith('{') || !header.endsWith('}')) return false;
  const Json parsed = parseJson(std::string_view(header.constData(), std::size_t(header.size())));
  return parsed.is_object();
}

bool isBase64UrlChar(QChar c) {
  static constexpr auto kTable = [] {
    std::array<bool, 128> table{};
    for (int u = 'a'; u <= 'z'; ++u) table[std::size_t(u)] = true;
    for (int u = 'A'; u <= 'Z'; ++u) table[std::size_t(u)] = true;
    for (int u = '0'; u <= '9'; ++u) table[std::size_t(u)] = true;
    table['-'] = table['_'] = true;
    return table;
  }();
  const char16_t u = c.unicode();
  return u < 128 && kTable[u];
}

// Where the token segment that begins at `p` ends: base64url characters and the markers of
// registered secrets an earlier step masked inside it.
qsizetype tokenSegmentEnd(QStringView text, qsizetype p) {
  const qsizetype n = text.size();
  while (p < n) {
    if (isBase64UrlChar(text[p])) {
      ++p;
    } else if (text[p] == u'[' && text.mid(p).startsWith(kRedacted)) {
      p += kRedacted.size();
    } else {
      break;
    }
  }
  return p;
}

bool startsWithSignedHeader(QStringView segment) {
  return segment.size() >= 3 && segment.left(3).compare(u"eyJ", Qt::CaseInsensitive) == 0;
}

// JSON Web Tokens: a header, a payload and a signature (which may be empty, or missing after a
// header that begins with "eyJ", the base64 of '{"'), joined by dots. The header begins with
// "eyJ" or decodes to a JSON object; glued to a word before it, it is taken from an "eyJ" inside
// that decodes so. Whatever stands around the token (a scheme word or none, quotes, a longer
// dotted name) and whatever an earlier step masked inside it (a registered secret in its
// payload), all three parts go.
void replaceWebTokens(QString& text) {
  const QStringView whole(text);
  const qsizetype n = whole.size();
  QString out;
  qsizetype copied = 0;
  std::vector<std::pair<qsizetype, qsizetype>> segments;
  qsizetype i = 0;
  while (i < n) {
    if (!isBase64UrlChar(whole[i]) && !(whole[i] == u'[' && whole.mid(i).startsWith(kRedacted))) {
      ++i;
      continue;
    }
    // One dotted run of segments; a segment after a dot may be empty.
    segments.clear();
    qsizetype p = i;
    qsizetype longest = 0;
    while (true) {
      const qsizetype end = tokenSegmentEnd(whole, p);
      segments.emplace_back(p, end);
      longest = std::max(longest, end - p);
      p = end;
      if (p < n && whole[p] == u'.') {
        ++p;
        continue;
      }
      break;
    }
    // No header of two characters or more: nothing here is a token (a run of dotted letters).
    if (longest < 2 || segments.size() < 2) {
      i = p;
      continue;
    }
    const auto segment = [&](std::size_t k) {
      return whole.mid(segments[k].first, segments[k].second - segments[k].first);
    };
    for (std::size_t k = 0; k + 1 < segments.size(); ++k) {
      const QStringView header = segment(k);
      if (header.size() < 2 || segment(k + 1).isEmpty()) continue;
      qsizetype from = segments[k].first;
      std::size_t last = k + 2;
      if (startsWithSignedHeader(header)) {
        if (last >= segments.size()) last = k + 1;
      } else if (last >= segments.size()) {
        continue;
      } else if (!webTokenHeader(header)) {
        const qsizetype glued = header.indexOf(u"eyJ");
        if (glued <= 0 || !webTokenHeader(header.mid(glued))) continue;
        from += glued;
      }
      out += whole.mid(copied, from - copied);
      out += QStringLiteral("[token]");
      copied = segments[last].second;
      k = last;
    }
    i = p;
  }
  if (copied == 0) return;
  out += whole.mid(copied);
  text = std::move(out);
}

// Numbers of 7 or more digits become "[number]", except inside UTC timestamps.
void replaceNumbers(QString& text) {
  if (std::count_if(text.cbegin(), text.cend(), isDigit) < 7) return;
  const auto& p = patterns();
  auto numbersIn = [&](QStringView piece, QString& out) {
    auto it = p.number.globalMatch(piece, 0, RE::NormalMatch, kValidText);
    qsizetype last = 0;
    while (it.hasNext()) {
      const auto match = it.next();
      const QStringView found = match.capturedView();
      out += piece.mid(last, match.capturedStart() - last);
      if (std::count_if(found.begin(), found.end(), isDigit) >= 7) {
        out += QStringLiteral("[number]");
      } else {
        out += found;
      }
      last = match.capturedEnd();
    }
    out += piece.mid(last);
  };
  QString out;
  const QStringView whole(text);
  qsizetype last = 0;
  auto it = p.utcTimestamp.globalMatch(text, 0, RE::NormalMatch, kValidText);
  while (it.hasNext()) {
    const auto stamp = it.next();
    numbersIn(whole.mid(last, stamp.capturedStart() - last), out);
    out += stamp.capturedView();
    last = stamp.capturedEnd();
  }
  numbersIn(whole.mid(last), out);
  text = std::move(out);
}

void replaceMailAddresses(QString& text) {
  if (!text.contains(u'@')) return;
  replaceMatches(text, patterns().mailAddress,
                 [](const QRegularExpressionMatch& match, QString& out) {
                   const QStringView found = match.capturedView();
                   const qsizetype at = found.indexOf(u'@');
                   if (at > 254) out += found.left(at - 254);
                   out += QStringLiteral("[address]");
                 });
}

// The start of the first SIP start line: a status line "SIP/2.0 " and three digits, or a request
// line: a word of 1 to 16 capitals (at a word boundary), a blank, at most 2048 characters of the
// same line, and " SIP/2.0". Found by one forward walk rather than by a pattern, which would scan
// up to 2048 characters again from every capital word of a long line.
qsizetype firstStartLine(QStringView text) {
  static constexpr QStringView kVersion = u"SIP/2.0";
  static constexpr QStringView kTrailer = u" SIP/2.0";
  const qsizetype n = text.size();

  qsizetype status = -1;
  for (qsizetype from = 0; (from = text.indexOf(kVersion, from)) >= 0; ++from) {
    const qsizetype d = from + kVersion.size();
    if (d + 4 <= n && text[d] == u' ' && isDigit(text[d + 1]) && isDigit(text[d + 2]) &&
        isDigit(text[d + 3])) {
      status = from;
      break;
    }
  }

  const qsizetype limit = status < 0 ? n : status;
  qsizetype trailer = -1;  // the first " SIP/2.0" at or after the cursor below
  qsizetype lineEnd = -1;  // the first line end (CR, LF or escaped) at or after the cursor below
  for (qsizetype s = 0; s < limit; ++s) {
    if (!isUpper(text[s]) || (s > 0 && isWordChar(text[s - 1]))) continue;
    qsizetype k = 1;
    while (s + k < n && k <= 16 && isUpper(text[s + k])) ++k;
    if (k > 16 || s + k >= n || text[s + k] != u' ') {
      s += k - 1;
      continue;
    }
    const qsizetype rest = s + k + 1;  // first character after the blank
    if (trailer < rest) {
      trailer = text.indexOf(kTrailer, rest);
      if (trailer < 0) break;  // no request line can follow
    }
    if (lineEnd < rest) {
      lineEnd = rest;
      while (lineEnd < n && text[lineEnd] != u'\r' && text[lineEnd] != u'\n' &&
             !escapedLineEndAt(text, lineEnd)) {
        ++lineEnd;
      }
    }
    if (trailer <= lineEnd && trailer - rest <= 2048) return s;
    s += k - 1;
  }
  return status;
}

// Where the first empty line at or after `from` starts (at its CR or LF), or -1. Inside a JSON
// string an empty line is escapes (backslash, "r", backslash, "n", twice).
qsizetype firstEmptyLine(QStringView text, qsizetype from) {
  qsizetype cut = -1;
  for (qsizetype i = text.indexOf(u'\n', from); i >= 0; i = text.indexOf(u'\n', i + 1)) {
    if (hasPrefix(text, i + 1, u"\n") || hasPrefix(text, i + 1, u"\r\n")) {
      cut = (i > from && text[i - 1] == u'\r') ? i - 1 : i;
      break;
    }
  }
  const QStringView before = text.left(cut < 0 ? text.size() : cut);
  for (qsizetype i = before.indexOf(u'\\', from); i >= 0; i = before.indexOf(u'\\', i + 1)) {
    if (!hasPrefix(text, i, u"\\n")) continue;
    if (hasPrefix(text, i + 2, u"\\n") || hasPrefix(text, i + 2, u"\\r\\n")) {
      return (i >= from + 2 && hasPrefix(text, i - 2, u"\\r")) ? i - 2 : i;
    }
  }
  return cut;
}

// Where a SIP message text is cut to omit its body: at its first empty line after its first
// start line; -1 when there is none.
qsizetype sipBodyCut(QStringView text) {
  if (!containsSipVersion(text) || firstEmptyLine(text, 0) < 0) return -1;
  const qsizetype start = firstStartLine(text);
  return start < 0 ? -1 : firstEmptyLine(text, start);
}

const QString kBodyOmitted = QStringLiteral("\n[body omitted]");

// Cuts a SIP message text before its first empty line and marks the body as omitted.
bool omitSipBody(QString& text) {
  const qsizetype cut = sipBodyCut(text);
  if (cut < 0) return false;
  text.truncate(cut);
  text += kBodyOmitted;
  return true;
}

// Cuts to at most `limit` code units without leaving half of a surrogate pair behind.
void cutTo(QString& text, qsizetype limit) {
  qsizetype end = limit;
  if (end > 0 && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate()) --end;
  text.truncate(end);
}

bool isSpace(QChar c) {
  switch (c.unicode()) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
  }
}

// A set of ASCII characters as a 128-bit mask, for tests in the per-character walk below.
struct AsciiSet {
  std::uint64_t low = 0, high = 0;
  constexpr explicit AsciiSet(std::string_view members) {
    for (const char c : members) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 64) {
        low |= std::uint64_t(1) << u;
      } else {
        high |= std::uint64_t(1) << (u - 64);
      }
    }
  }
  constexpr void add(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 64) {
      low |= std::uint64_t(1) << u;
    } else {
      high |= std::uint64_t(1) << (u - 64);
    }
  }
  constexpr bool contains(char16_t c) const {
    if (c >= 128) return false;
    return c < 64 ? (low >> c) & 1 : (high >> (c - 64)) & 1;
  }
};

bool oneOf(char16_t c, const AsciiSet& set) {
  return set.contains(c);
}

// A list of names (lower case) with the set of their last letters, so that a text whose letter
// before the place ends none of them is ruled out with one test.
template <std::size_t N>
struct NameSet {
  std::array<std::string_view, N> names;
  AsciiSet lastLetters;
  constexpr explicit NameSet(const std::array<std::string_view, N>& list)
      : names(list), lastLetters(lastOf(list)) {}

 private:
  static constexpr AsciiSet lastOf(const std::array<std::string_view, N>& list) {
    AsciiSet set("");
    for (const std::string_view name : list) set.add(name.back());
    return set;
  }
};
template <typename... Names>
constexpr auto nameSet(Names... names) {
  return NameSet<sizeof...(Names)>(std::array<std::string_view, sizeof...(Names)>{names...});
}

// Whether the text just before `end` is one of the names, in any ASCII case. Compares from the
// last character, where most names already differ.
template <std::size_t N>
bool endsWithOneOf(QStringView text, qsizetype end, const NameSet<N>& set) {
  if (end < 1 || !set.lastLetters.contains(lower(text[end - 1]))) return false;
  for (const auto name : set.names) {
    const qsizetype length = qsizetype(name.size());
    if (end < length) continue;
    qsizetype k = length - 1;
    while (k >= 0 && lower(text[end - length + k]) == char16_t(name[std::size_t(k)])) --k;
    if (k < 0) return true;
  }
  return false;
}

constexpr auto kAuthHeaderNames =
    nameSet("authorization", "authenticate", "cookie", "x-auth-token");
constexpr auto kUrlSchemes = nameSet("http", "https", "ws", "wss", "turn", "turns", "stun");
constexpr auto kSipSchemes = nameSet("sip", "sips");
constexpr auto kOutputName = nameSet("output");
constexpr auto kPrivateFieldNames =
    nameSet("password", "passwd", "secret", "credentials", "auth_hash", "token", "api_key",
            "apikey", "username", "authorizationuser", "displayname", "_id", "pn-tok", "pn-prid");
constexpr auto kAddressSchemes =
    nameSet("http", "https", "ws", "wss", "turn", "turns", "stun", "sip", "sips");

bool isHexDigit(char16_t lowered) {
  return (lowered >= '0' && lowered <= '9') || (lowered >= 'a' && lowered <= 'f');
}

// Which later steps can match at all, from one walk over the text. Each flag is a necessary
// condition of its pattern (a header or field name right before its separator, two colons at
// most four hexadecimal digits apart, seven digits in one run of number characters, and so on),
// so a step whose flag is false is skipped without changing the result; the patterns decide the
// rest. Replacements only take text away or put in markers that hold none of the characters
// looked at here, so what the text lacks now it lacks at every later step.
struct Profile {
  bool authHeader = false;
  bool schemeCredential = false;
  bool privateField = false;
  bool endpoint = false;
  bool sipAddress = false;
  bool mediaLine = false;
  bool sipIdentity = false;
  bool ipv6 = false;
  bool ipv4 = false;
  bool outputGuid = false;
  bool uuid = false;
  bool signedToken = false;
  bool longHex = false;
  bool userHome = false;
  bool number = false;
  bool mail = false;
  bool sipMessage = false;
  bool credentialField = false;
  bool webToken = false;
};

constexpr AsciiSet kIdentityInitials("ftcrpv");
constexpr AsciiSet kMediaInitials("covs");
constexpr AsciiSet kNumberPunctuation(" ()+-");

// A line's first character `u`, at `i`: sets can.mediaLine when the line may be a media line
// ("a=", or "c", "o", "v" or "s" before "=" or ":"). Returns whether the line may be one of the
// identity headers, whose names begin with one of kIdentityInitials.
bool lineBegins(QStringView text, qsizetype i, char16_t u, Profile& can) {
  if (i + 1 < text.size() &&
      ((u == 'a' && text[i + 1] == u'=') ||
       (oneOf(u, kMediaInitials) && (text[i + 1] == u'=' || text[i + 1] == u':')))) {
    can.mediaLine = true;
  }
  return oneOf(u, kIdentityInitials);
}

// A ':' or '=' at `i`: sets the flags of the header, scheme and field names that may end just
// before it, of an attribute line after "a=", and of an IPv6 address's next group after a colon.
void separatorAt(QStringView text, qsizetype i, char16_t u, bool lineStartsIdentity,
                 Profile& can) {
  const qsizetype n = text.size();
  if (u == ':') {
    if (lineStartsIdentity) can.sipIdentity = true;
    qsizetype name = i;  // blanks may stand before a header's colon
    while (name > 0 && (text[name - 1] == u' ' || text[name - 1] == u'\t')) --name;
    if (endsWithOneOf(text, name, kAuthHeaderNames)) can.authHeader = true;
    if (endsWithOneOf(text, i, kUrlSchemes)) can.endpoint = true;
    if (endsWithOneOf(text, i, kSipSchemes)) can.sipAddress = true;
    if (endsWithOneOf(text, i, kOutputName)) can.outputGuid = true;
    qsizetype k = i + 1;
    while (k < n && k <= i + 4 && isHexDigit(lower(text[k]))) ++k;
    if (k < n && text[k] == u':') can.ipv6 = true;
  } else if (i > 0 && text[i - 1] == u'a' && i + 1 < n &&
             (text[i + 1] == u'i' || text[i + 1] == u'c')) {
    can.mediaLine = true;  // "a=ice-pwd", "a=ice-ufrag" or "a=crypto" anywhere
  }
  // A field name, then at most one quote and any blanks, then the separator.
  qsizetype k = i;
  while (k > 0 && isSpace(text[k - 1])) --k;
  if (k > 0 && (text[k - 1] == u'"' || text[k - 1] == u'\'')) --k;
  if (endsWithOneOf(text, k, kPrivateFieldNames)) can.privateField = true;
}

// Whether one of the words that every name of a credential holds (credential_fields::
// mayNameCredential) begins at `i`, whose lowered letter is `u`. A word is compared only where
// the next letter is its own, which most letters of a text are not.
bool startsCredentialWord(QStringView text, qsizetype i, char16_t u) {
  const char16_t next = i + 1 < text.size() ? lower(text[i + 1]) : char16_t(0);
  switch (u) {
    case 'p':
      return (next == 'a' && startsWithAsciiCi(text, i, "pas")) || next == 'w' ||
             (next == 'i' && startsWithAsciiCi(text, i, "pin"));
    case 's':
      return (next == 'e' && startsWithAsciiCi(text, i, "secret")) ||
             (next == 'i' && startsWithAsciiCi(text, i, "sig"));
    case 't':
      return next == 'o' && startsWithAsciiCi(text, i, "token");
    case 'c':
      return (next == 'r' && startsWithAsciiCi(text, i, "cred")) ||
             (next == 'o' && startsWithAsciiCi(text, i, "cookie"));
    case 'h':
      return next == 'a' && startsWithAsciiCi(text, i, "ha1");
    case 'k':
      return next == 'e' && startsWithAsciiCi(text, i, "key");
    case 'a':
      return next == 'u' && startsWithAsciiCi(text, i, "auth");
    default:
      return false;
  }
}

// Whether "Bearer" or "Basic" begins at `i`, compared only where the next letter is its own.
bool startsAuthScheme(QStringView text, qsizetype i) {
  const char16_t next = i + 1 < text.size() ? lower(text[i + 1]) : char16_t(0);
  return (next == 'e' && startsWithAsciiCi(text, i, "bearer")) ||
         (next == 'a' && startsWithAsciiCi(text, i, "basic"));
}

// Which later steps can match at all in `text` (see Profile), from one walk over it.
Profile profile(QStringView text) {
  Profile can;
  int hyphens = 0, hexRun = 0, numberRunDigits = 0, dottedNumbers = 0, dots = 0;
  bool separators = false, credentialWord = false;
  const qsizetype n = text.size();
  bool lineStart = true;
  bool lineStartsIdentity = false;
  qsizetype escapedLineStart = -1;  // just after an escaped line end ("\n" in JSON text)
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text[i];
    const char16_t u = lower(c);
    if (lineStart || i == escapedLineStart) {
      lineStart = false;
      lineStartsIdentity = lineBegins(text, i, u, can);
    }
    hexRun = isHexDigit(u) ? hexRun + 1 : 0;
    if (hexRun >= 24) can.longHex = true;
    if (u >= '0' && u <= '9') {
      if (++numberRunDigits >= 7) can.number = true;
    } else if (!oneOf(u, kNumberPunctuation)) {
      numberRunDigits = 0;
    }
    switch (u) {
      case ':':
      case '=':
        separators = true;
        separatorAt(text, i, u, lineStartsIdentity, can);
        break;
      case ',':
      case '>':
        separators = true;
        break;
      case '.':
        ++dots;
        if (i > 0 && i + 1 < n && isDigit(text[i - 1]) && isDigit(text[i + 1])) ++dottedNumbers;
        break;
      case '-':
        ++hyphens;
        break;
      case '@':
        can.mail = true;
        break;
      case '\\':
        if (i + 1 < n && (text[i + 1] == u'n' || text[i + 1] == u'r')) escapedLineStart = i + 2;
        can.userHome = true;
        break;
      case '/':
        can.userHome = true;
        break;
      case 'b':
        if (startsAuthScheme(text, i)) can.schemeCredential = true;
        break;
      case 'e':
        // "eyJ" is compared only where the next letter is its own.
        if (i + 1 < n && lower(text[i + 1]) == 'y' && startsWithAsciiCi(text, i, "eyj")) {
          can.signedToken = true;
        }
        break;
      case 'a':
      case 'c':
      case 'h':
      case 'k':
      case 'p':
      case 's':
      case 't':
        if (!credentialWord) credentialWord = startsCredentialWord(text, i, u);
        break;
      default:
        break;
    }
    if (isLineEnd(c)) lineStart = true;
  }
  can.ipv4 = dottedNumbers >= 3;
  can.uuid = hyphens >= 4;
  can.webToken = dots >= 2;
  can.credentialField = separators && credentialWord;
  can.sipMessage = containsSipVersion(text);
  return can;
}

// Credentials under names nobody registered: a field, parameter, element or (name, value) pair
// whose name says it holds a credential, in whatever notation a caller printed it. The name is
// split into words (at "-", "_", "." and where the letter case turns, as in "apiKey"); it names
// a credential when one of its words is such a name (or ends with a long one, as "userpassword"
// does), unless its last word says it only describes one ("token_type", "pin_length").
namespace credential_fields {

constexpr qsizetype kNameLimit = 64;  // longer names are not looked at
constexpr qsizetype kBlankLimit = 16;

bool isNameChar(QChar c) {
  return isWordChar(c) || c == u'-' || c == u'.';
}
bool isLowerAscii(char16_t u) {
  return u >= 'a' && u <= 'z';
}
bool isUpperAscii(char16_t u) {
  return u >= 'A' && u <= 'Z';
}
bool isBlank(QChar c) {
  return c == u' ' || c == u'\t';
}

// Words that name a credential on their own.
constexpr std::string_view kCredentialWords[] = {
    "password", "passwd",    "pwd",         "pass",        "pw",          "passcode",
    "passphrase", "secret",  "secrets",     "token",       "credential",  "credentials",
    "signature", "sig",      "pin",         "pins",        "ha1",         "ha1b",
    "apikey",   "authtoken", "accesstoken", "refreshtoken", "idtoken",    "clientsecret",
    "authorization", "authenticate", "cookie"};
// Endings that make a word glued from several a credential's name ("sessiontoken").
constexpr std::string_view kCredentialEndings[] = {"password", "passwd", "secret", "token",
                                                   "credential", "credentials", "signature",
                                                   "apikey"};
// "key" names a credential only after one of these ("api_key", "privateKey").
constexpr std::string_view kKeyKinds[] = {"api",     "private", "secret",     "session",
                                          "access",  "signing", "encryption", "vault",
                                          "master"};
// A last word that makes the name one of a property of a credential, not of the credential.
constexpr std::string_view kDescriptors[] = {
    "type",     "types",      "length",   "len",     "size",     "count",   "policy",
    "expires",  "expiry",     "expiration", "expired", "hint",   "label",   "kind",
    "format",   "ttl",        "scheme",   "alg",     "algorithm", "url",    "uri",
    "endpoint", "enabled",    "required", "changed", "status",   "version", "valid",
    "lifetime", "timeout"};

template <std::size_t N>
bool inList(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

struct NameClass {
  bool credential = false;
  bool header = false;  // an authentication header: its bare value runs to the line end
};

// Quickly rules out most names: every credential name holds one of these, in any case.
bool mayNameCredential(std::string_view lowered) {
  for (const std::string_view part :
       {"pas", "pw", "secret", "token", "cred", "sig", "pin", "ha1", "key", "auth", "cookie"}) {
    if (lowered.find(part) != std::string_view::npos) return true;
  }
  return false;
}

NameClass classify(QStringView name) {
  if (name.isEmpty() || name.size() > kNameLimit) return {};
  std::array<char, kNameLimit> lowered{};
  for (qsizetype i = 0; i < name.size(); ++i) lowered[std::size_t(i)] = char(lower(name[i]));
  const std::string_view all(lowered.data(), std::size_t(name.size()));
  if (!mayNameCredential(all)) return {};

  // The words, as views into `lowered`.
  std::array<std::string_view, kNameLimit> words;
  std::size_t count = 0;
  qsizetype start = -1;
  for (qsizetype i = 0; i <= name.size(); ++i) {
    const char16_t u = i < name.size() ? name[i].unicode() : u'.';
    const bool separator = !isAsciiAlnum(QChar(u));
    const bool turn = !separator && i > 0 && isUpperAscii(u) &&
                      (isLowerAscii(name[i - 1].unicode()) || isDigit(name[i - 1]) ||
                       (isUpperAscii(name[i - 1].unicode()) && i + 1 < name.size() &&
                        isLowerAscii(name[i + 1].unicode())));
    if ((separator || turn) && start >= 0) {
      words[count++] = all.substr(std::size_t(start), std::size_t(i - start));
      start = -1;
    }
    if (!separator && start < 0) start = i;
  }
  if (count == 0 || inList(words[count - 1], kDescriptors)) return {};
  NameClass found;
  for (std::size_t w = 0; w < count; ++w) {
    const std::string_view word = words[w];
    bool credential = inList(word, kCredentialWords) ||
                      (word == "key" && w > 0 && inList(words[w - 1], kKeyKinds));
    for (const std::string_view ending : kCredentialEndings) {
      if (!credential && word.size() > ending.size() && word.ends_with(ending)) credential = true;
    }
    if (!credential) continue;
    found.credential = true;
    if (word == "authorization" || word == "authenticate" || word == "cookie") found.header = true;
  }
  return found;
}

// Returns the length (1 or 2) of the quote at `at`, a double or single quote or a double quote
// escaped inside a JSON string, or 0 when there is none.
qsizetype quoteAt(QStringView text, qsizetype at) {
  if (at < 0 || at >= text.size()) return 0;
  if (text[at] == u'\'' || text[at] == u'"') return 1;
  if (text[at] == u'\\' && at + 1 < text.size() && text[at + 1] == u'"') return 2;
  return 0;
}
// Returns the length of the quote that ends at `end` (exclusive), or 0 when there is none.
qsizetype quoteBefore(QStringView text, qsizetype end) {
  if (end < 1) return 0;
  if (text[end - 1] == u'"') return end >= 2 && text[end - 2] == u'\\' ? 2 : 1;
  return text[end - 1] == u'\'' ? 1 : 0;
}

bool atLineEnd(QStringView text, qsizetype at) {
  return isLineEnd(text[at]) || escapedLineEndAt(text, at);
}

// Where a value that starts at `at` ends: a quoted string at its closing quote (or the line's
// end when it has none), a JSON object or array at its closing bracket (or the text's end), and
// anything else at a blank, a separator or a closing bracket, or with `toLineEnd` at the line's
// end.
qsizetype valueEnd(QStringView text, qsizetype at, bool toLineEnd, bool words = false) {
  const qsizetype n = text.size();
  if (at >= n) return at;
  if (const qsizetype q = quoteAt(text, at)) {
    if (q == 2) {
      // A string inside a JSON string: it closes at a quote after one escaping backslash (three
      // are a quote escaped inside it, five a backslash inside it and then the close, ...).
      for (qsizetype i = at + 2; i < n; ++i) {
        if (isLineEnd(text[i])) return i;
        if (text[i] != u'"') continue;
        qsizetype run = 0;
        while (i - run - 1 >= at + 2 && text[i - run - 1] == u'\\') ++run;
        if (run % 4 == 1) return i + 1;
      }
      return n;
    }
    const char16_t mark = text[at].unicode();
    for (qsizetype i = at + 1; i < n; ++i) {
      if (text[i] == u'\\') {
        ++i;
        continue;
      }
      if (text[i] == mark) return i + 1;
      if (isLineEnd(text[i])) return i;
    }
    return n;
  }
  if (text[at] == u'{' || text[at] == u'[') {
    int depth = 0;
    bool inString = false;
    for (qsizetype i = at; i < n; ++i) {
      const QChar c = text[i];
      if (inString) {
        if (c == u'\\') {
          ++i;
        } else if (c == u'"') {
          inString = false;
        }
      } else if (c == u'"') {
        inString = true;
      } else if (c == u'{' || c == u'[') {
        ++depth;
      } else if ((c == u'}' || c == u']') && --depth == 0) {
        return i + 1;
      }
    }
    return n;
  }
  qsizetype i = at;
  if (toLineEnd) {
    while (i < n && !atLineEnd(text, i)) ++i;
    return i;
  }
  static constexpr AsciiSet kStops(",;&<>\"'(){}[]");
  const auto wordEnd = [&](qsizetype from) {
    while (from < n && !isSpace(text[from]) && !kStops.contains(text[from].unicode()) &&
           !escapedLineEndAt(text, from)) {
      ++from;
    }
    return from;
  };
  i = wordEnd(i);
  if (!words) return i;
  // A credential's value may be several words ("correct horse battery staple"): it runs over
  // blanks to the end of the line, a quote, a field separator, or the name of the next field.
  for (;;) {
    qsizetype next = i;
    while (next < n && (text[next] == u' ' || text[next] == u'\t')) ++next;
    if (next == i || next >= n || !isAsciiAlnum(text[next]) || escapedLineEndAt(text, next)) {
      return i;
    }
    const qsizetype after = wordEnd(next);
    qsizetype name = next;
    while (name < after && isNameChar(text[name])) ++name;
    qsizetype sep = name;
    while (sep < n && (text[sep] == u' ' || text[sep] == u'\t')) ++sep;
    if (name > next && sep < n && (text[sep] == u':' || text[sep] == u'=')) return i;
    i = after;
  }
}

qsizetype skipBlanks(QStringView text, qsizetype at) {
  const qsizetype stop = std::min(text.size(), at + kBlankLimit);
  while (at < stop && isBlank(text[at])) ++at;
  return at;
}
qsizetype skipBlanksBack(QStringView text, qsizetype end) {
  const qsizetype stop = std::max<qsizetype>(0, end - kBlankLimit);
  while (end > stop && isBlank(text[end - 1])) --end;
  return end;
}

// A name that ends at `end`: where it starts (none when it is empty, too long, or part of a
// longer name). `colons` lets it hold a namespace prefix ("ns:password").
std::optional<qsizetype> nameStart(QStringView text, qsizetype end, bool colons = false) {
  qsizetype at = end;
  const qsizetype stop = std::max<qsizetype>(0, end - kNameLimit);
  while (at > stop && (isNameChar(text[at - 1]) || (colons && text[at - 1] == u':'))) --at;
  if (at == end || (at > 0 && isNameChar(text[at - 1]))) return std::nullopt;
  return at;
}

struct Place {
  qsizetype start, end;
};

// The field whose separator (":" or "=") is at `sep`: from its name, with its quotes, to the end
// of its value; none when the name names no credential or the value is empty.
std::optional<Place> fieldAt(QStringView text, qsizetype sep) {
  qsizetype keyEnd = skipBlanksBack(text, sep);
  const qsizetype closing = quoteBefore(text, keyEnd);
  keyEnd -= closing;
  const auto keyStart = nameStart(text, keyEnd);
  if (!keyStart) return std::nullopt;
  // A media attribute ("a=ice-pwd:…") is the media lines' rule.
  if (*keyStart >= 2 && text[*keyStart - 1] == u'=' && text[*keyStart - 2] == u'a') {
    return std::nullopt;
  }
  const NameClass name = classify(text.mid(*keyStart, keyEnd - *keyStart));
  if (!name.credential) return std::nullopt;
  qsizetype start = *keyStart;
  if (closing && quoteBefore(text, start) == closing) start -= closing;
  qsizetype v = sep + 1;
  if (text[sep] == u'=' && v < text.size() && text[v] == u'>') ++v;  // "password => x"
  v = skipBlanks(text, v);
  const qsizetype end = valueEnd(text, v, name.header, true);
  if (end == v) return std::nullopt;
  return Place{start, end};
}

// A (name, value) pair printed as a tuple or list, "('password', 'x')" or "[pin, 1234]", whose
// comma is at `comma`.
std::optional<Place> pairAt(QStringView text, qsizetype comma) {
  qsizetype keyEnd = skipBlanksBack(text, comma);
  const qsizetype closing = quoteBefore(text, keyEnd);
  keyEnd -= closing;
  const auto keyStart = nameStart(text, keyEnd);
  if (!keyStart) return std::nullopt;
  qsizetype start = *keyStart;
  if (closing) {
    if (quoteBefore(text, start) != closing) return std::nullopt;
    start -= closing;
  }
  const qsizetype open = skipBlanksBack(text, start);
  if (open == 0 || (text[open - 1] != u'(' && text[open - 1] != u'[')) return std::nullopt;
  const NameClass name = classify(text.mid(*keyStart, keyEnd - *keyStart));
  if (!name.credential) return std::nullopt;
  const qsizetype v = skipBlanks(text, comma + 1);
  const qsizetype end = valueEnd(text, v, name.header && !quoteAt(text, v));
  if (end == v) return std::nullopt;
  return Place{start, end};
}

// The content of an element "<password>x</password>" whose opening tag ends at `close`.
std::optional<Place> elementAt(QStringView text, qsizetype close) {
  if (close == 0 || text[close - 1] == u'/') return std::nullopt;
  const auto keyStart = nameStart(text, close, true);
  if (!keyStart || *keyStart == 0 || text[*keyStart - 1] != u'<') return std::nullopt;
  QStringView name = text.mid(*keyStart, close - *keyStart);
  if (const qsizetype colon = name.lastIndexOf(u':'); colon >= 0) name = name.mid(colon + 1);
  if (!classify(name).credential) return std::nullopt;
  qsizetype end = close + 1;
  while (end < text.size() && text[end] != u'<') ++end;
  if (QStringView(text).mid(close + 1, end - close - 1).trimmed().isEmpty()) return std::nullopt;
  return Place{close + 1, end};
}

// "name": "password", "value": "x" (as header lists and form descriptions print a field): the
// place of the value's field after a name field whose value, at [at, end), is a credential's
// name.
std::optional<Place> namedValueAfter(QStringView text, qsizetype nameField, qsizetype at,
                                     qsizetype end) {
  const qsizetype q = quoteAt(text, at);
  if (!q || end - at <= 2 * q) return std::nullopt;
  const auto keyEnd = nameField - quoteBefore(text, nameField);
  const auto keyStart = nameStart(text, keyEnd);
  if (!keyStart) return std::nullopt;
  const QStringView key = text.mid(*keyStart, keyEnd - *keyStart);
  if (key.compare(u"name", Qt::CaseInsensitive) != 0 &&
      key.compare(u"key", Qt::CaseInsensitive) != 0 &&
      key.compare(u"header", Qt::CaseInsensitive) != 0 &&
      key.compare(u"field", Qt::CaseInsensitive) != 0) {
    return std::nullopt;
  }
  const NameClass named = classify(text.mid(at + q, end - at - 2 * q));
  if (!named.credential) return std::nullopt;
  // Then ",", a field named "value", and its separator.
  qsizetype i = skipBlanks(text, end);
  bool apart = i > end;
  if (i < text.size() && (text[i] == u',' || text[i] == u';')) {
    apart = true;
    i = skipBlanks(text, i + 1);
  }
  if (!apart) return std::nullopt;
  const qsizetype open = quoteAt(text, i);
  i += open;
  if (!hasPrefix(text, i, u"value") && !hasPrefix(text, i, u"Value")) return std::nullopt;
  const qsizetype valueKeyStart = i - open;
  i += 5;
  if (open) {
    if (quoteAt(text, i) != open) return std::nullopt;
    i += open;
  }
  i = skipBlanks(text, i);
  if (i >= text.size() || (text[i] != u':' && text[i] != u'=')) return std::nullopt;
  const qsizetype v = skipBlanks(text, i + 1);
  const qsizetype valueStop = valueEnd(text, v, named.header && !quoteAt(text, v));
  if (valueStop == v) return std::nullopt;
  return Place{valueKeyStart, valueStop};
}

}  // namespace credential_fields

// Replaces every credential field, pair and element with "[private field redacted]"; one walk
// over the text, each name looked at from its separator.
void replaceCredentialFields(QString& text) {
  using namespace credential_fields;
  const QStringView whole(text);
  const qsizetype n = whole.size();
  QString out;
  qsizetype copied = 0;
  bool changed = false;
  auto replace = [&](const Place& place) {
    out += whole.mid(copied, place.start - copied);
    out += QStringLiteral("[private field redacted]");
    copied = place.end;
    changed = true;
  };
  static constexpr AsciiSet kUrlStops("<>\"'");
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t u = whole[i].unicode();
    std::optional<Place> found;
    if (u == ':' && endsWithOneOf(whole, i, kAddressSchemes)) {
      // A URL goes whole at the endpoint and SIP address rules, its query with it.
      qsizetype scheme = i;
      while (scheme > 0 && isAsciiAlnum(whole[scheme - 1])) --scheme;
      if (scheme == 0 || !isWordChar(whole[scheme - 1])) {
        while (i + 1 < n && !isSpace(whole[i + 1]) && !kUrlStops.contains(whole[i + 1].unicode()))
          ++i;
        continue;
      }
    }
    if (u == ':' || u == '=') {
      found = fieldAt(whole, i);
      if (!found) {
        const qsizetype v = skipBlanks(whole, i + 1);
        if (quoteAt(whole, v)) {
          const qsizetype end = valueEnd(whole, v, false);
          // The name field stays readable; only the value field goes.
          found = namedValueAfter(whole, skipBlanksBack(whole, i), v, end);
        }
      }
    } else if (u == ',') {
      found = pairAt(whole, i);
    } else if (u == '>') {
      found = elementAt(whole, i);
    }
    if (!found || found->start < copied) continue;
    replace(*found);
    i = found->end - 1;
  }
  if (!changed) return;
  out += whole.mid(copied);
  text = std::move(out);
}

bool isHexUnit(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Words that, near a long run of hexadecimal digits, say it is a digest of a credential (an HA1,
// a digest response, a password hash).
bool nearCredentialWord(QStringView text, qsizetype start, qsizetype end) {
  constexpr qsizetype kBefore = 48;
  constexpr qsizetype kAfter = 24;
  qsizetype from = start;
  while (from > 0 && start - from < kBefore && !isLineEnd(text[from - 1])) --from;
  qsizetype to = end;
  while (to < text.size() && to - end < kAfter && !isLineEnd(text[to])) ++to;
  // The digits themselves spell none of the words, so the whole stretch is looked at.
  const QString around = text.mid(from, to - from).toString().toLower();
  static constexpr QStringView kWords[] = {u"ha1",        u"response", u"digest", u"passw",
                                           u"pwd",        u"secret",   u"hash",   u"credential",
                                           u"md5",        u"auth",     u"token",  u"key"};
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](QStringView word) { return around.contains(word); });
}

// A digest of 32 or more hexadecimal digits next to a credential word, whatever glues it to its
// neighbours: a "0x" before it, letters or underscores on either side, or blanks splitting it
// into groups ("5f4dcc3b 5aa765d6 ..."). Colons do not join groups: a DTLS fingerprint, which is
// public, stays readable.
// Whether `text` has a stretch of hexadecimal digits, blanks and tabs only that holds at least
// `digits` digits: every digest the next step looks for lies in one, and most lines have none.
bool hasHexStretch(QStringView text, qsizetype digits) {
  qsizetype count = 0;
  for (const QChar c : text) {
    if (isHexUnit(c)) {
      if (++count >= digits) return true;
    } else if (c != u' ' && c != u'\t') {
      count = 0;
    }
  }
  return false;
}

void replaceCredentialHex(QString& text) {
  constexpr qsizetype kDigestDigits = 32;
  if (!hasHexStretch(text, kDigestDigits)) return;
  const QStringView whole(text);
  const qsizetype n = whole.size();
  QString out;
  qsizetype copied = 0;
  for (qsizetype i = 0; i < n;) {
    if (!isHexUnit(whole[i])) {
      ++i;
      continue;
    }
    qsizetype start = i;
    qsizetype end = i;
    while (end < n && isHexUnit(whole[end])) ++end;
    qsizetype digits = end - start;
    const bool gluedBefore = start > 0 && isWordChar(whole[start - 1]);
    // The short tail of a word ("ha1") starts no group.
    if (gluedBefore && digits < 8) {
      i = end;
      continue;
    }
    int groups = 1;
    // Groups of at least two digits, one or two blanks apart.
    for (;;) {
      qsizetype next = end;
      while (next < n && next - end < 2 && (whole[next] == u' ' || whole[next] == u'\t')) ++next;
      if (next == end) break;
      qsizetype groupEnd = next;
      while (groupEnd < n && isHexUnit(whole[groupEnd])) ++groupEnd;
      if (groupEnd - next < 2) break;
      digits += groupEnd - next;
      end = groupEnd;
      ++groups;
    }
    // One run with nothing glued to it is the long identifiers' rule.
    const bool plain = groups == 1 && !gluedBefore && !(end < n && isWordChar(whole[end]));
    if (!plain && digits >= kDigestDigits && nearCredentialWord(whole, start, end)) {
      if (start >= 2 && whole[start - 1].toLower() == u'x' && whole[start - 2] == u'0') start -= 2;
      if (start >= copied) {
        out += whole.mid(copied, start - copied);
        out += kRedacted;
        copied = end;
      }
    }
    i = end;
  }
  if (copied == 0) return;
  out += whole.mid(copied);
  text = std::move(out);
}

// Whether the match that starts at `at` lies inside a URL (its user info or query): the URL then
// goes whole at the endpoint or SIP address rule, and a marker inside it would break it.
bool insideUrl(QStringView text, qsizetype at) {
  static constexpr AsciiSet kUrlStops("<>\"'");
  qsizetype from = at;
  while (from > 0 && !isSpace(text[from - 1]) && !kUrlStops.contains(text[from - 1].unicode()) &&
         at - from < 4096) {
    --from;
  }
  const QStringView run = text.mid(from, at - from);
  static const RE scheme = pattern(R"(\b(?:https?|wss?|turns?|stun|sips?):)", true);
  return scheme.match(run, 0, RE::NormalMatch, kValidText).hasMatch();
}

}  // namespace

LogValue::LogValue(double value) : value_(QString::fromStdString(fmt::format("{}", value))) {}

LogValue::LogValue(const Json& value) : value_(QString::fromStdString(dumpJson(value))) {}

std::optional<QString> LogValue::text() const {
  if (const auto* text = std::get_if<QString>(&value_)) return *text;
  if (const auto* error = std::get_if<std::exception_ptr>(&value_)) {
    try {
      std::rethrow_exception(*error);
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    } catch (...) {
      return std::nullopt;
    }
  }
  return QString();
}

LogRedactor::LogRedactor(QString sessionId) : sessionId_(std::move(sessionId)) {
  // A random key of the run; only the hash states after its inner and outer HMAC pads are kept.
  std::array<quint32, 16> key{};
  QRandomGenerator::system()->fillRange(key.data(), 8);
  std::array<std::uint8_t, 64> inner{};
  std::array<std::uint8_t, 64> outer{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  for (int i = 0; i < 64; ++i) {
    inner[i] = std::uint8_t(bytes[i] ^ 0x36);
    outer[i] = std::uint8_t(bytes[i] ^ 0x5c);
  }
  correlationInner_.add(inner.data(), inner.size());
  // The session id never changes, so the text before the value is absorbed here too.
  const QByteArray session = sessionId_.toUtf8();
  correlationInner_.add(session.constData(), std::size_t(session.size()));
  correlationInner_.add(":", 1);
  correlationOuter_.add(outer.data(), outer.size());
  key.fill(0);
  inner.fill(0);
  outer.fill(0);
}

namespace {

// Removes terminal escape sequences, then the C0 controls other than tab, line feed and carriage
// return. Returns whether anything went.
bool removeEscapesAndControls(QString& text) {
  // The escape character is a control character too: one look finds texts without either.
  if (!holdsControl(text)) return false;
  const qsizetype before = text.size();
  if (text.contains(QChar(0x1B))) replaceAll(text, patterns().terminalEscape, QString());
  removeControls(text);
  return text.size() != before;
}

// A value's text inside a JSON string, as compact JSON writes it: only quotes, backslashes and
// controls escaped, or with every non-ASCII character escaped too.
QString jsonEscaped(const QString& value, bool asciiOnly) {
  const std::string quoted =
      Json(value.toStdString()).dump(-1, ' ', asciiOnly, Json::error_handler_t::replace);
  return QString::fromStdString(quoted.substr(1, quoted.size() - 2));
}

// A text as case-insensitive matching compares it: every character simply case-folded, each
// folded character as long as the original, so that places in the folded text are places in
// the original.
QString caseFolded(QStringView text) {
  QString out(text.size(), Qt::Uninitialized);
  char16_t* o = reinterpret_cast<char16_t*>(out.data());
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t u = text[i].unicode();
    if (u < 0x80) {
      o[i] = (u >= 'A' && u <= 'Z') ? char16_t(u + 32) : u;
    } else if (QChar::isHighSurrogate(u) && i + 1 < n && text[i + 1].isLowSurrogate()) {
      const char32_t pair = QChar::surrogateToUcs4(u, text[i + 1].unicode());
      const char32_t fold = QChar::toCaseFolded(pair);
      const bool keepsLength = QChar::requiresSurrogates(fold);
      o[i] = keepsLength ? QChar::highSurrogate(fold) : u;
      o[i + 1] = keepsLength ? QChar::lowSurrogate(fold) : text[i + 1].unicode();
      ++i;
    } else {
      o[i] = QChar::toCaseFolded(u);
    }
  }
  return out;
}

// A code unit as the filter below sees it: case-folded as caseFolded does, and every surrogate
// as one unit (a folded pair may differ from the pair, but it stays a pair).
char16_t filterUnit(char16_t u) {
  if (u < 0x80) return (u >= 'A' && u <= 'Z') ? char16_t(u + 32) : u;
  if (QChar::isSurrogate(u)) return 0xD800;
  return QChar::toCaseFolded(u);
}

// The slot of two adjacent characters of a folded text in the filter below (16 bits); a single
// character takes the slot of the character and kNoUnit.
constexpr char16_t kNoUnit = 0xFFFF;
std::uint16_t pairSlot(char16_t first, char16_t second) {
  return std::uint16_t(((std::uint32_t(first) << 16 | second) * 0x9E3779B1u) >> 16);
}

// Which pairs of adjacent characters a text may hold, folded (a Bloom filter), so that most
// registered secrets are ruled out without searching the text for each of them; the single
// characters too when a form of one character is registered. The table grows with the text, so
// that it stays sparse; a short text's table is cheap to clear.
class CharacterPairs {
 public:
  CharacterPairs(QStringView text, bool singles)
      : mask_(text.size() <= 256    ? 511
              : text.size() <= 1024 ? 2047
              : text.size() <= 8192 ? 8191
                                    : 65535) {
    std::fill_n(words_.begin(), (mask_ + 1) / 64, 0);
    const char16_t* p = text.utf16();
    const qsizetype n = text.size();
    if (n == 0) return;
    char16_t previous = filterUnit(p[0]);
    if (singles) set(pairSlot(previous, kNoUnit));
    for (qsizetype i = 1; i < n; ++i) {
      const char16_t u = filterUnit(p[i]);
      if (singles) set(pairSlot(u, kNoUnit));
      set(pairSlot(previous, u));
      previous = u;
    }
  }
  // `slots`: a form's slots, from formSlots.
  bool mayContain(const std::vector<std::uint16_t>& slots) const {
    for (const std::uint16_t slot : slots) {
      const unsigned bit = slot & mask_;
      if (!((words_[bit >> 6] >> (bit & 63)) & 1)) return false;
    }
    return true;
  }

 private:
  void set(std::uint16_t slot) {
    const unsigned bit = slot & mask_;
    words_[bit >> 6] |= std::uint64_t(1) << (bit & 63);
  }
  unsigned mask_;
  std::array<std::uint64_t, 1024> words_;
};

std::vector<std::uint16_t> formSlots(QStringView folded) {
  auto unit = [&](qsizetype i) { return filterUnit(folded[i].unicode()); };
  if (folded.size() == 1) return {pairSlot(unit(0), kNoUnit)};
  std::vector<std::uint16_t> slots;
  for (qsizetype i = 1; i < folded.size(); ++i) {
    const std::uint16_t slot = pairSlot(unit(i - 1), unit(i));
    if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
  }
  return slots;
}

// The forms under which a registered value can reach a log text: as given and in NFD; with the
// escapes and controls that cleaning removes taken out; escaped for a JSON string; and
// percent-encoded as URI components and forms encode it. Case variants need no form of their
// own: every form is matched case-insensitively.
QStringList secretForms(const QString& value) {
  QStringList forms;
  auto add = [&](const QString& form) {
    if (!form.isEmpty() && !forms.contains(form, Qt::CaseInsensitive)) forms << form;
  };
  for (const QString& base : {value, value.normalized(QString::NormalizationForm_D)}) {
    add(base);
    QString visible = base;
    if (removeEscapesAndControls(visible)) add(visible);
    add(jsonEscaped(base, false));
    add(jsonEscaped(base, true));
    const QByteArray utf8 = base.toUtf8();
    // Every byte but the unreserved characters, and as encodeURIComponent leaves !'()* alone.
    for (const QByteArray& kept : {QByteArray(), QByteArrayLiteral("!'()*")}) {
      const QString encoded = QString::fromLatin1(utf8.toPercentEncoding(kept));
      add(encoded);
      if (base.contains(u' '))
        add(QString(encoded).replace(QStringLiteral("%20"), QStringLiteral("+")));
    }
  }
  return forms;
}

// Every marker that the steps after the first masking put into a text.
constexpr QStringView kStepMarkers[] = {
    u"[authentication header redacted]",
    u"[credential redacted]",
    u"[private field redacted]",
    u"[endpoint]",
    u"[sip address]",
    u"[media detail redacted]",
    u"[SIP identity redacted]",
    u"[ip]",
    u"output: guid = [identifier]",
    u"[identifier]",
    u"[token]",
    u"[user-home]",
    u"[number]",
    u"[address]",
    u"\n[body omitted]",
    u"[redacted]",
};

// Whether the steps that replace text can make `form` appear where it was not: every text they
// leave is either text the first masking saw, uncut, or a marker, so a new place of the form
// must overlap a marker. It then holds the marker, or lies inside it, or begins with an end of
// it, or ends with a start of it.
bool completableByMarkers(QStringView form) {
  for (const QStringView marker : kStepMarkers) {
    if (marker.contains(form, Qt::CaseInsensitive) || form.contains(marker, Qt::CaseInsensitive))
      return true;
    for (qsizetype k = 1; k <= std::min(form.size(), marker.size()); ++k) {
      if (form.endsWith(marker.left(k), Qt::CaseInsensitive) ||
          form.startsWith(marker.right(k), Qt::CaseInsensitive)) {
        return true;
      }
    }
  }
  return false;
}

QString registeredForm(QString value) {
  // Stored as the texts they are compared with: lone surrogates replaced.
  replaceLoneSurrogates(value);
  return value.trimmed().normalized(QString::NormalizationForm_C);
}

// The next place at or after `from` where `form` occurs in the text whose folded form is
// `folded`, and for a bounded form only where no ASCII letter or digit of `text` touches it;
// -1 when there is none.
template <typename Form>
qsizetype nextOccurrence(const Form& form, QStringView text, QStringView folded, qsizetype from) {
  const qsizetype length = form.folded.size();
  for (qsizetype at = form.matcher.indexIn(folded, from); at >= 0;
       at = form.matcher.indexIn(folded, at + 1)) {
    if (!form.bounded) return at;
    const bool before = at > 0 && isAsciiAlnum(text[at - 1]);
    const bool after = at + length < text.size() && isAsciiAlnum(text[at + length]);
    if (!before && !after) return at;
  }
  return -1;
}

}  // namespace

LogRedactor::SecretForm::SecretForm(const QString& text, bool shortValue)
    : folded(caseFolded(text)),
      matcher(folded, Qt::CaseSensitive),
      slots(formSlots(folded)),
      // A form that lost its controls may be shorter than its value.
      bounded(shortValue || text.size() <= 3),
      // A blank or a line feed is what joins the fields of an entry's text line.
      joinable(text.contains(u' ') || text.contains(u'\n')),
      completable(completableByMarkers(text)) {}

void LogRedactor::registerSecrets(const QStringList& values) noexcept {
  try {
    for (const QString& given : values) {
      const QString value = registeredForm(given);
      if (value.isEmpty() || index_.contains(value)) continue;
      Secret secret{value, {}};
      for (const QString& form : secretForms(value))
        secret.forms.emplace_back(form, value.size() <= 3);
      secrets_.push_back(std::move(secret));
      index_.insert(value, true);
      if (value.size() >= 4) encodedSecrets_.push_back(value.toUtf8());
      byLengthStale_ = true;
      if (secrets_.size() > std::size_t(kMaxSecrets)) {
        if (secrets_.front().value.size() >= 4) encodedSecrets_.erase(encodedSecrets_.begin());
        index_.remove(secrets_.front().value);
        secrets_.erase(secrets_.begin());
      }
    }
  } catch (...) {
    // Keeps what was registered before the failure (an allocation failure).
    byLengthStale_ = true;
  }
  encodedStarts_.fill(false);
  for (const QByteArray& secret : encodedSecrets_) {
    encodedStarts_[std::uint8_t(secret.front())] = true;
  }
}

bool LogRedactor::hasSecret(const QString& value) const {
  return index_.contains(registeredForm(value));
}

const LogRedactor::FormOrder& LogRedactor::formsLongestFirst() const {
  if (byLengthStale_) {
    byLength_ = {};
    for (const auto& secret : secrets_) {
      for (const auto& form : secret.forms) byLength_.all.push_back(&form);
    }
    std::stable_sort(byLength_.all.begin(), byLength_.all.end(),
                     [](const SecretForm* a, const SecretForm* b) {
                       return a->folded.size() > b->folded.size();
                     });
    for (const SecretForm* form : byLength_.all) {
      if (form->joinable) byLength_.joinable.push_back(form);
      if (form->completable) byLength_.completable.push_back(form);
    }
    byLengthStale_ = false;
  }
  return byLength_;
}

bool LogRedactor::maskSecrets(QString& text, const std::vector<const SecretForm*>& forms) const {
  if (forms.empty() || text.isEmpty()) return false;
  const bool singles = forms.back()->folded.size() == 1;  // the shortest form is last
  std::optional<CharacterPairs> present(std::in_place, text, singles);
  QString folded;  // made when a form first passes the filter
  bool masked = false;
  for (const SecretForm* form : forms) {
    if (!present->mayContain(form->slots)) continue;
    if (folded.isEmpty()) folded = caseFolded(text);
    qsizetype found = nextOccurrence(*form, text, folded, 0);
    if (found < 0) continue;
    // The text and its folded form are rebuilt side by side ("[redacted]" is its own fold).
    QString out, foldedOut;
    qsizetype last = 0;
    const qsizetype length = form->folded.size();
    while (found >= 0) {
      out += QStringView(text).mid(last, found - last);
      out += kRedacted;
      foldedOut += QStringView(folded).mid(last, found - last);
      foldedOut += kRedacted;
      last = found + length;
      found = nextOccurrence(*form, text, folded, last);
    }
    out += QStringView(text).mid(last);
    foldedOut += QStringView(folded).mid(last);
    text = std::move(out);
    folded = std::move(foldedOut);
    masked = true;
    // The markers bring new characters and pairs that shorter secrets may be part of.
    present.emplace(folded, singles);
  }
  return masked;
}

std::vector<std::pair<qsizetype, qsizetype>> LogRedactor::findJoinedSecrets(
    QStringView text) const {
  std::vector<std::pair<qsizetype, qsizetype>> found;
  const auto& forms = formsLongestFirst().joinable;
  if (forms.empty() || text.isEmpty()) return found;
  const CharacterPairs present(text, forms.back()->folded.size() == 1);
  QString folded;
  for (const SecretForm* form : forms) {
    if (!present.mayContain(form->slots)) continue;
    if (folded.isEmpty()) folded = caseFolded(text);
    const qsizetype length = form->folded.size();
    for (qsizetype at = nextOccurrence(*form, text, folded, 0); at >= 0;
         at = nextOccurrence(*form, text, folded, at + length)) {
      found.emplace_back(at, at + length);
    }
  }
  if (found.size() < 2) return found;
  std::sort(found.begin(), found.end());
  std::size_t kept = 0;
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].first <= found[kept].second) {
      found[kept].second = std::max(found[kept].second, found[i].second);
    } else {
      found[++kept] = found[i];
    }
  }
  found.resize(kept + 1);
  return found;
}

bool LogRedactor::hasJoinableSecrets() const {
  return !formsLongestFirst().joinable.empty();
}

qsizetype LogRedactor::cutBeforeSecrets(QStringView text, qsizetype cut) const {
  // A secret that the cut would split goes with the cut-off text, so that no part of it stays.
  for (bool moved = true; moved;) {
    moved = false;
    for (const SecretForm* form : formsLongestFirst().all) {
      const qsizetype length = form->folded.size();
      const qsizetype from = std::max<qsizetype>(0, cut - length + 1);
      const QStringView around = text.mid(from, 2 * (length - 1));
      const qsizetype at = nextOccurrence(*form, around, caseFolded(around), 0);
      if (at >= 0 && from + at < cut) {
        cut = from + at;
        moved = true;
      }
    }
  }
  return cut;
}

QString LogRedactor::clean(const LogValue& value, int limit) const noexcept {
  try {
    const auto text = value.text();
    if (!text) return QStringLiteral("[unprintable error]");
    return scrub(*text, std::max(limit, 0));
  } catch (...) {
    return QStringLiteral("[unprintable error]");
  }
}

QString LogRedactor::scrub(QString text, int limit) const {
  const auto& p = patterns();
  if (text.size() > kInputCap) {
    // The cut comes before the masking: a registered secret that it would split goes whole.
    cutTo(text, cutBeforeSecrets(text, kInputCap));
  }
  replaceLoneSurrogates(text);
  // A SIP message's body goes at the last step; it is cut here already, so that the steps
  // between do not spend their time on it. The last step cuts again where they made an empty
  // line of their own, and marks the body as omitted.
  bool bodyCut = false;
  if (const qsizetype cut = sipBodyCut(text); cut >= 0) {
    text.truncate(cutBeforeSecrets(text, cut));
    bodyCut = true;
  }

  // Secrets are masked as given, again once escapes and controls are gone (which may join a
  // secret that they split), and once more after the steps that replace text, whose markers
  // may complete one.
  const FormOrder& forms = formsLongestFirst();
  maskSecrets(text, forms.all);
  if (removeEscapesAndControls(text)) maskSecrets(text, forms.all);
  maskEncodedSecrets(text);

  const QString before = text;
  const Profile can = profile(text);
  if (can.authHeader)
    replaceAll(text, p.authHeader, QStringLiteral("[authentication header redacted]"));
  if (can.schemeCredential)
    replaceAll(text, p.schemeCredential, QStringLiteral("[credential redacted]"));
  // Before the private fields: a credential's value may be an object or a quoted string with
  // blanks, which that rule would cut short.
  if (can.credentialField) replaceCredentialFields(text);
  if (can.privateField) {
    const QString whole = text;
    replaceMatches(text, p.privateField, [&](const QRegularExpressionMatch& match, QString& out) {
      if (insideUrl(whole, match.capturedStart())) {
        out += match.capturedView();
      } else {
        out += QStringLiteral("[private field redacted]");
      }
    });
  }
  if (can.endpoint) replaceAll(text, p.endpoint, QStringLiteral("[endpoint]"));
  if (can.sipAddress) replaceAll(text, p.sipAddress, QStringLiteral("[sip address]"));
  if (can.mediaLine) replaceMediaLines(text);
  if (can.sipIdentity)
    replaceLines(text, startsIdentityHeader, nullptr, u"[SIP identity redacted]");
  if (can.ipv6) replaceIpv6(text);
  if (can.ipv4) replaceAll(text, p.ipv4, QStringLiteral("[ip]"));
  if (can.outputGuid) replaceAll(text, p.outputGuid, QStringLiteral("output: guid = [identifier]"));
  if (can.uuid) replaceAll(text, p.uuid, QStringLiteral("[identifier]"));
  // (Addresses and numbers may have taken the dots the profile saw.)
  if (can.signedToken || (can.webToken && text.count(u'.') >= 2)) replaceWebTokens(text);
  replaceCredentialHex(text);
  if (can.longHex) replaceAll(text, p.longHex, QStringLiteral("[identifier]"));
  if (can.userHome) replaceAll(text, p.userHome, QStringLiteral("[user-home]"));
  if (can.number) replaceNumbers(text);
  if (can.mail) replaceMailAddresses(text);
  if ((!can.sipMessage || !omitSipBody(text)) && bodyCut) text += kBodyOmitted;
  // Until a step changes the text, it shares its buffer with `before`.
  if (text.constData() != before.constData()) maskSecrets(text, forms.completable);

  if (text.size() > limit) {
    cutTo(text, limit);
    text += QChar(0x2026);
  }
  return text;
}

namespace {

// Decodes a run of base64 characters followed by `padding` "=" into `out` as
// QByteArray::fromBase64Encoding does with AbortOnBase64DecodingErrors: the URL alphabet when the
// run has "-" or "_", the standard one otherwise, and no result when a character of the other
// alphabet is in it or the padding does not make a multiple of four.
bool decodeBase64Run(QStringView run, qsizetype padding, char* out, std::size_t& size) {
  if (padding > 0 && (run.size() + padding) % 4 != 0) return false;
  bool url = false;
  bool standard = false;
  for (const QChar c : run) {
    url = url || c == u'-' || c == u'_';
    standard = standard || c == u'+' || c == u'/';
  }
  if (url && standard) return false;
  std::uint32_t bits = 0;
  int held = 0;
  size = 0;
  for (const QChar c : run) {
    const char16_t u = c.unicode();
    std::uint32_t d;
    if (u >= 'A' && u <= 'Z') {
      d = u - 'A';
    } else if (u >= 'a' && u <= 'z') {
      d = u - 'a' + 26;
    } else if (u >= '0' && u <= '9') {
      d = u - '0' + 52;
    } else if (u == '+' || u == '-') {
      d = 62;
    } else {
      d = 63;
    }
    bits = (bits << 6) | d;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[size++] = char(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  return true;
}

}  // namespace

bool LogRedactor::holdsEncodedSecret(std::string_view decoded) const {
  // Most decoded runs are noise: only a byte that starts some secret is looked at further.
  for (std::size_t at = 0; at < decoded.size(); ++at) {
    if (!encodedStarts_[std::uint8_t(decoded[at])]) continue;
    const std::string_view rest = decoded.substr(at);
    for (const QByteArray& secret : encodedSecrets_) {
      if (rest.starts_with(std::string_view(secret.constData(), std::size_t(secret.size())))) {
        return true;
      }
    }
  }
  return false;
}

// Registered secrets inside base64 text ("user:password" of a Basic credential, with or without
// its scheme word): every run of base64 characters of a plausible length that does not read as
// a plain word is decoded, and the run goes when a registered value of four or more characters
// is inside what it decodes to.
void LogRedactor::maskEncodedSecrets(QString& text) const {
  if (encodedSecrets_.empty()) return;
  constexpr qsizetype kShortest = 8;  // four bytes at least
  constexpr qsizetype kLongest = 4096;
  // Per ASCII character: 1 when it is of either base64 alphabet, 2 for an upper-case letter, 4
  // for a lower-case one.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 128> c{};
    for (int u = 'A'; u <= 'Z'; ++u) c[u] = 1 | 2;
    for (int u = 'a'; u <= 'z'; ++u) c[u] = 1 | 4;
    for (int u = '0'; u <= '9'; ++u) c[u] = 1;
    for (const char u : {'+', '/', '-', '_'}) c[std::size_t(u)] = 1;
    return c;
  }();
  const auto classOf = [](QChar c) -> std::uint8_t {
    const char16_t u = c.unicode();
    return u < 128 ? kClass[u] : 0;
  };
  const QStringView whole(text);
  const qsizetype n = whole.size();
  if (n < kShortest) return;
  std::array<char, kLongest / 4 * 3> decoded;
  QString out;
  qsizetype copied = 0;
  // A run long enough to be looked at that starts at `i` or within the next kShortest - 1
  // characters covers the character at `i + kShortest - 1`; when that one is of no base64
  // alphabet, the whole stretch is passed over at once.
  for (qsizetype i = 0; i + kShortest <= n;) {
    const qsizetype probe = i + kShortest - 1;
    if (!(classOf(whole[probe]) & 1)) {
      i = probe + 1;
      continue;
    }
    qsizetype start = probe;
    while (start > i && (classOf(whole[start - 1]) & 1)) --start;
    i = start + 1;
    // The cases seen after the run's first character.
    std::uint8_t cases = 0;
    for (std::uint8_t c; i < n && ((c = classOf(whole[i])) & 1); ++i) cases |= c;
    const bool upperAfterFirst = cases & 2;
    const bool lowerAfterFirst = cases & 4;
    qsizetype end = i;
    while (end < n && end - i < 2 && whole[end] == u'=') ++end;
    const qsizetype length = i - start;
    // Encoded text mixes the cases inside a run; a word ("Registered"), a snake_case name or a
    // number does not. No base64 text is one more than a multiple of four long.
    const bool plausible = upperAfterFirst && lowerAfterFirst && length % 4 != 1;
    if (length < kShortest || length > kLongest || !plausible) {
      i = end;
      continue;
    }
    std::size_t size = 0;
    const bool found = decodeBase64Run(whole.mid(start, length), end - i, decoded.data(), size) &&
                       holdsEncodedSecret(std::string_view(decoded.data(), size));
    if (found) {
      out += whole.mid(copied, start - copied);
      out += kRedacted;
      copied = end;
    }
    i = end;
  }
  if (copied == 0) return;
  out += whole.mid(copied);
  text = std::move(out);
}

QString LogRedactor::correlation(const LogValue& value) const {
  // The UTF-8 of the session id, ":" and the value, under a key of this run that is never
  // written anywhere: the session id is in every report, and a digest salted with it alone would
  // give a short value (a PIN, an extension, a small account number) back to a brute force.
  // HMAC-SHA-256, with the padded keys absorbed once.
  Sha256State inner = correlationInner_;
  const QByteArray text = value.text().value_or(QString()).toUtf8();
  inner.add(text.constData(), std::size_t(text.size()));
  Sha256State outer = correlationOuter_;
  const Sha256State::Digest innerDigest = inner.digest();
  outer.add(innerDigest.data(), innerDigest.size());
  const Sha256State::Digest digest = outer.digest();
  char16_t id[16] = {u'r', u'e', u'f', u'_'};
  for (int i = 0; i < 6; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    id[4 + 2 * i] = char16_t('a' + (byte >> 4));
    id[5 + 2 * i] = char16_t('a' + (byte & 0x0F));
  }
  return QString(reinterpret_cast<const QChar*>(id), 16);
}

}  // namespace quillmarsh
