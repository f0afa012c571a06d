#include "core/diagnostics/log_redactor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <QCryptographicHash>

#include <fmt/format.h>

namespace quillmarsh {

namespace {

// The patterns are written for PCRE2 so that they match as the log's rules mean them on any
// text, hostile text included:
// - `\s` means every whitespace character of ECMAScript (PCRE2's own `\s` is ASCII only), so it
//   is spelled out as kSpace.
// - A line ends at LF, CR, U+2028 or U+2029. PCRE2's `.`, `^` and `$` know only LF, which would
//   let `.*` swallow the CR of CRLF text; so line starts are a look-behind and the rest of a line
//   is an explicit class.
// - `\d`, `\w` and `\b` stay ASCII (no Unicode property option).
// - Runs that the next item cannot begin with are possessive, and repeated groups are possessive
//   where that changes nothing, so that a failing attempt never backtracks and a long run of
//   folded lines does not exhaust the JIT stack (PCRE2 then reports no match, silently).
#define QM_SPACE R"(\t\n\x0B\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})"
#define QM_LINE_END R"(\n\r\x{2028}\x{2029})"
#define QM_LINE_START "(?<![^" QM_LINE_END "])"

using RE = QRegularExpression;

RE pattern(const char* text, bool caseInsensitive = false) {
  RE re(QString::fromUtf8(text),
        caseInsensitive ? RE::CaseInsensitiveOption : RE::NoPatternOption);
  re.optimize();
  return re;
}

struct Patterns {
  RE terminalEscape = pattern(R"(\x1B\[[0-9;]*+[a-zA-Z])");
  RE authHeader = pattern(
      R"(\b(?:authorization|proxy-authorization|www-authenticate|proxy-authenticate|cookie|set-cookie|x-auth-token):[^\r\n]*+(?:\r?\n[ \t]++[^\r\n]*+)*+)",
      true);
  RE schemeCredential =
      pattern(R"(\b(?:bearer|basic)[)" QM_SPACE R"(]++[^)" QM_SPACE R"(,;]++)", true);
  RE privateField = pattern(
      R"(["']?(?:password|passwd|secret|credentials|auth_hash|auth_token|access_token|refresh_token|id_token|token|api_key|apikey|username|authorizationUser|displayName|account_id|user_id|device_id|owner_id|pn-tok|pn-prid)["']?[)" QM_SPACE
      R"(]*+[:=][)" QM_SPACE R"(]*+(?:"[^"\n]*+"|'[^'\n]*+'|[^)" QM_SPACE R"(,;}]++))",
      true);
  RE endpoint =
      pattern(R"(\b(?:https?|wss?|turns?|stun):[^)" QM_SPACE R"(<>"']++)", true);
  RE sipAddress = pattern(R"(\bsips?:[^)" QM_SPACE R"(<>"']++)", true);
  RE mediaLine = pattern(
      QM_LINE_START
      R"((?:a=(?:ice-ufrag|ice-pwd|candidate|fingerprint|crypto|ssrc|msid)|[covs])[:=][^)" QM_LINE_END
      R"(]*+)");
  RE sipIdentity = pattern(
      QM_LINE_START
      R"((?:from|to|contact|remote-party-id|p-asserted-identity|p-preferred-identity|call-id|via|route|record-route):[^)" QM_LINE_END
      R"(]*+)",
      true);
  RE ipv6 = pattern(
      R"((?<![A-Za-z0-9_])(?:[0-9a-fA-F]{0,4}:){2,}[0-9a-fA-F:.]*(?:%[A-Za-z0-9_.-]++)?(?![A-Za-z0-9_]))");
  RE ipv4 = pattern(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  RE outputGuid = pattern(R"(\boutput:[ \t]*+guid[ \t]*+=[ \t]*+[^\r\n]*+)", true);
  RE uuid = pattern(
      R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)");
  RE signedToken =
      pattern(R"(\beyJ[A-Za-z0-9_-]++\.[A-Za-z0-9_-]++(?:\.[A-Za-z0-9_-]++)?)", true);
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
#undef QM_LINE_END
#undef QM_LINE_START

const QString kRedacted = QStringLiteral("[redacted]");

// Replaces every non-overlapping match, left to right. `replace` appends the replacement of a
// match to `out`. Returns false (and leaves `text` alone) when nothing matched.
template <typename Replace>
bool replaceMatches(QString& text, const RE& re, Replace&& replace) {
  auto it = re.globalMatch(text);
  if (!it.hasNext()) return false;
  QString out;
  out.reserve(text.size());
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
  return replaceMatches(text, re, [&](const QRegularExpressionMatch&, QString& out) { out += with; });
}

bool isAsciiAlnum(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}
bool isWordChar(QChar c) { return isAsciiAlnum(c) || c == u'_'; }
bool isDigit(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }
bool isUpper(QChar c) { return c.unicode() >= 'A' && c.unicode() <= 'Z'; }

// Lone surrogates make PCRE2 refuse the whole subject (it then reports no match), so they are
// replaced before any pattern runs.
void replaceLoneSurrogates(QString& text) {
  const qsizetype n = text.size();
  const QChar* data = text.constData();
  qsizetype i = 0;
  for (; i < n; ++i) {
    const QChar c = data[i];
    if (!c.isSurrogate()) continue;
    if (c.isHighSurrogate() && i + 1 < n && data[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    break;
  }
  if (i == n) return;
  QChar* out = text.data();
  for (; i < n; ++i) {
    const QChar c = out[i];
    if (!c.isSurrogate()) continue;
    if (c.isHighSurrogate() && i + 1 < n && out[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    out[i] = QChar(QChar::ReplacementCharacter);
  }
}

// Removes C0 controls other than tab, line feed and carriage return.
void removeControls(QString& text) {
  auto isControl = [](QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r';
  };
  if (std::none_of(text.cbegin(), text.cend(), isControl)) return;
  text.removeIf(isControl);
}

bool parsesAsIpv6(QStringView candidate) {
  // The longest textual IPv6 address (with an IPv4 tail) has 45 characters.
  if (candidate.isEmpty() || candidate.size() > 45) return false;
  const std::string ascii = candidate.toLatin1().toStdString();
  in6_addr address{};
  return inet_pton(AF_INET6, ascii.c_str(), &address) == 1;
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

// Numbers of 7 or more digits become "[number]", except inside UTC timestamps.
void replaceNumbers(QString& text) {
  if (std::count_if(text.cbegin(), text.cend(), isDigit) < 7) return;
  const auto& p = patterns();
  auto numbersIn = [&](QStringView piece, QString& out) {
    auto it = p.number.globalMatch(piece);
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
  out.reserve(text.size());
  const QStringView whole(text);
  qsizetype last = 0;
  auto it = p.utcTimestamp.globalMatch(text);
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
  qsizetype lineEnd = -1;  // the first CR or LF at or after the cursor below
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
      while (lineEnd < n && text[lineEnd] != u'\r' && text[lineEnd] != u'\n') ++lineEnd;
    }
    if (trailer <= lineEnd && trailer - rest <= 2048) return s;
    s += k - 1;
  }
  return status;
}

// Cuts a SIP message text before its first empty line and marks the body as omitted.
void omitSipBody(QString& text) {
  if (!text.contains(u"SIP/2.0")) return;
  const qsizetype start = firstStartLine(text);
  if (start < 0) return;
  for (qsizetype i = text.indexOf(u'\n', start); i >= 0; i = text.indexOf(u'\n', i + 1)) {
    const bool blank = (i + 1 < text.size() && text[i + 1] == u'\n') ||
                       (i + 2 < text.size() && text[i + 1] == u'\r' && text[i + 2] == u'\n');
    if (!blank) continue;
    const qsizetype cut = (i > start && text[i - 1] == u'\r') ? i - 1 : i;
    text.truncate(cut);
    text += QStringLiteral("\n[body omitted]");
    return;
  }
}

bool hasHexRun(QStringView text, qsizetype length) {
  qsizetype run = 0;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    run = hex ? run + 1 : 0;
    if (run >= length) return true;
  }
  return false;
}

// Cuts to at most `limit` code units without leaving half of a surrogate pair behind.
void cutTo(QString& text, qsizetype limit) {
  qsizetype end = limit;
  if (end > 0 && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate()) --end;
  text.truncate(end);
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

LogRedactor::LogRedactor(QString sessionId) : sessionId_(std::move(sessionId)) {}

void LogRedactor::registerSecrets(const QStringList& values) noexcept {
  try {
    for (const QString& value : values) {
      if (value.isEmpty() || index_.contains(value)) continue;
      Secret secret{value, std::nullopt};
      if (value.size() <= 3) {
        secret.bounded = pattern(("(?<![A-Za-z0-9])" + RE::escape(value) + "(?![A-Za-z0-9])")
                                     .toUtf8()
                                     .constData());
      }
      secrets_.push_back(std::move(secret));
      index_.insert(value, true);
      byLengthStale_ = true;
      if (secrets_.size() > std::size_t(kMaxSecrets)) {
        index_.remove(secrets_.front().value);
        secrets_.erase(secrets_.begin());
      }
    }
  } catch (...) {
    // Keeps what was registered before the failure (an allocation failure).
    byLengthStale_ = true;
  }
}

const std::vector<const LogRedactor::Secret*>& LogRedactor::secretsLongestFirst() const {
  if (byLengthStale_) {
    byLength_.clear();
    for (const auto& secret : secrets_) byLength_.push_back(&secret);
    std::stable_sort(byLength_.begin(), byLength_.end(), [](const Secret* a, const Secret* b) {
      return a->value.size() > b->value.size();
    });
    byLengthStale_ = false;
  }
  return byLength_;
}

void LogRedactor::maskSecrets(QString& text) const {
  for (const Secret* secret : secretsLongestFirst()) {
    if (secret->bounded) {
      if (text.contains(secret->value)) replaceAll(text, *secret->bounded, kRedacted);
    } else {
      text.replace(secret->value, kRedacted);
    }
  }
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
  if (text.size() > kInputCap) cutTo(text, kInputCap);
  replaceLoneSurrogates(text);

  maskSecrets(text);
  if (text.contains(QChar(0x1B))) replaceAll(text, p.terminalEscape, QString());
  removeControls(text);

  const bool colon = text.contains(u':');
  if (colon) replaceAll(text, p.authHeader, QStringLiteral("[authentication header redacted]"));
  if (text.contains(u"bearer", Qt::CaseInsensitive) || text.contains(u"basic", Qt::CaseInsensitive)) {
    replaceAll(text, p.schemeCredential, QStringLiteral("[credential redacted]"));
  }
  if (text.contains(u':') || text.contains(u'=')) {
    replaceAll(text, p.privateField, QStringLiteral("[private field redacted]"));
  }
  if (text.contains(u':')) {
    replaceAll(text, p.endpoint, QStringLiteral("[endpoint]"));
    replaceAll(text, p.sipAddress, QStringLiteral("[sip address]"));
  }
  if (text.contains(u':') || text.contains(u'=')) {
    replaceAll(text, p.mediaLine, QStringLiteral("[media detail redacted]"));
  }
  if (text.contains(u':')) {
    replaceAll(text, p.sipIdentity, QStringLiteral("[SIP identity redacted]"));
    replaceIpv6(text);
  }
  if (text.contains(u'.')) replaceAll(text, p.ipv4, QStringLiteral("[ip]"));
  if (text.contains(u':')) {
    replaceAll(text, p.outputGuid, QStringLiteral("output: guid = [identifier]"));
  }
  if (text.contains(u'-')) replaceAll(text, p.uuid, QStringLiteral("[identifier]"));
  if (text.contains(u"eyj", Qt::CaseInsensitive)) {
    replaceAll(text, p.signedToken, QStringLiteral("[token]"));
  }
  if (hasHexRun(text, 24)) replaceAll(text, p.longHex, QStringLiteral("[identifier]"));
  if (text.contains(u'/') || text.contains(u'\\')) {
    replaceAll(text, p.userHome, QStringLiteral("[user-home]"));
  }
  replaceNumbers(text);
  replaceMailAddresses(text);
  omitSipBody(text);

  if (text.size() > limit) {
    cutTo(text, limit);
    text += QChar(0x2026);
  }
  return text;
}

QString LogRedactor::correlation(const LogValue& value) const {
  const QString text = sessionId_ + u':' + value.text().value_or(QString());
  const QByteArray digest =
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
  QString id = QStringLiteral("ref_");
  id.reserve(16);
  for (int i = 0; i < 6; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    id += QChar(char16_t('a' + (byte >> 4)));
    id += QChar(char16_t('a' + (byte & 0x0F)));
  }
  return id;
}

}  // namespace quillmarsh
