/*
 * Supplies the text helpers that the SIP code shares: ASCII case folding, header name spelling,
 * percent escapes, number and status code tests, random identifiers, and the step from a dialled
 * target to a URI. The helpers build on each other; normalizeTarget, for example, cleans the user
 * part, passes it through escapeUser, which decodes and encodes again, and leaves the final
 * verdict to the URI grammar. Tokens, tags and UUIDs draw on the random source, while the other
 * functions depend on their arguments and fixed tables.
 */
#include <corvane/constants.h>
#include <corvane/random.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace corvane {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters alone, whatever the locale, so the bytes of a UTF-8 sequence pass through
// unchanged.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

}  // namespace

namespace utils {

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  makeLowerAscii(out);
  return out;
}

void makeLowerAscii(std::string& text) {
  for (char& c : text) c = lowerAscii(c);
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

// The name is lowered before capitals are set, so any spelling ends in one form and a finished
// name comes back unchanged. For example, "call_id" becomes "Call-Id" and then, by the exceptions
// at the end, "Call-ID".
std::string headerize(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool partStart = true;
  for (char c : name) {
    c = lowerAscii(c);
    if (c == '_') c = '-';
    if (c == '-') {
      out.push_back('-');
      partStart = true;
      continue;
    }
    out.push_back(partStart ? upperAscii(c) : c);
    partStart = false;
  }
  if (out == "Call-Id") return "Call-ID";
  if (out == "Cseq") return "CSeq";
  if (out == "Www-Authenticate") return "WWW-Authenticate";
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong forms, and those from F5 up would exceed
    // U+10FFFF, so neither has a branch here.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC runs through 0x2 and 0x82 to 0x20AC.
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Refuses what the lead byte alone does not reveal: E0 80 80 gives 0, too small for three
    // bytes, and ED A0 80 gives 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Nullopt means a broken escape or decoded bytes that are not UTF-8. Text without a percent sign
// returns early and is not checked for UTF-8.
std::optional<std::string> tryDecodeURIComponent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist before they are read: in "%4" i + 2 equals the size, so the text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Tested over the whole result, because one character may span several escapes, as in "%C3%A9".
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string decodeURIComponent(std::string_view text) {
  auto decoded = tryDecodeURIComponent(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::string encodeURIComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '_' || b == '.' || b == '!' || b == '~' || b == '*' ||
                      b == '\'' || b == '(' || b == ')';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Decoding first keeps an escaped user from being escaped twice: "a%20b" goes through "a b" and
// returns as "a%20b". A user that does not decode, such as "50%", is taken literally and gives
// "50%25".
std::string escapeUser(std::string_view user) {
  const std::string encoded = encodeURIComponent(decodeURIComponent(user));
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      const char a = encoded[i + 1];
      const char b = upperAscii(encoded[i + 2]);
      char restored = 0;
      if (a == '3' && b == 'A') restored = ':';
      if (a == '2' && b == 'B') restored = '+';
      if (a == '3' && b == 'F') restored = '?';
      if (a == '2' && b == 'F') restored = '/';
      // Only these four characters go back to plain form, so "%2B49" ends as "+49"; other escapes
      // are copied as they stand.
      if (restored) {
        out.push_back(restored);
        i += 2;
        continue;
      }
    }
    out.push_back(encoded[i]);
  }
  return out;
}

std::string_view sipErrorCause(std::int64_t status_code) {
  // The first entry whose list holds the code wins, so the table's order matters if a code is
  // listed twice.
  for (const SipErrorCause& entry : SIP_ERROR_CAUSES()) {
    if (std::find(entry.codes.begin(), entry.codes.end(), status_code) != entry.codes.end()) {
      return entry.cause;
    }
  }
  return causes::SIP_FAILURE_CODE;
}

std::string createRandomToken(std::size_t length) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(length, '0');
  for (char& c : out) c = kAlphabet[randomBelow(static_cast<std::uint32_t>(kAlphabet.size()))];
  return out;
}

std::string calculateMD5(std::string_view text) {
  const QByteArray digest = QCryptographicHash::hash(
      QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Md5);
  return digest.toHex().toStdString();
}

std::string newTag() {
  return createRandomToken(10);
}

std::string newUUID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 16> bytes{};
  RandomSource& source = randomSource();
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // One 32-bit draw serves four bytes, lowest byte first, so the sixteen bytes take four draws.
    if (i % 4 == 0) word = source.generate();
    bytes[i] = static_cast<unsigned char>(word >> (8 * (i % 4)));
  }
  // The masks keep the random bits around the fixed ones: 0xAB here becomes 0x4B. Six bits are
  // fixed in all, which leaves 122 random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  // " \t\r\n\f\v", tested in place: the incoming parser trims every header name and value.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t first = 0;
  while (first < text.size() && space(text[first])) ++first;
  std::size_t end = text.size();
  while (end > first && space(text[end - 1])) --end;
  return text.substr(first, end - first);
}

bool isDecimal(double value) {
  return !std::isnan(value);
}

bool isDecimal(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string_view t = trim(*text);
  // from_chars accepts no leading plus, so one is removed by hand; a second plus or a space after
  // it fails the next test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+' || t.front() == ' ') return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The number must use up the whole text: "1.5" passes, "12px" stops early and fails, and a value
  // out of range sets ec.
  if (ec != std::errc() || end != t.data() + t.size()) return false;
  // "nan" reads as a number for from_chars, not as a decimal.
  return !std::isnan(value);
}

namespace {

bool isTelephoneSeparator(char c) {
  return c == '-' || c == '.' || c == '(' || c == ')';
}

// Optional separators, an optional "+", then one or more digits or separators to the end.
bool looksLikeTelephoneNumber(std::string_view user) {
  std::size_t i = 0;
  while (i < user.size() && isTelephoneSeparator(user[i])) ++i;
  if (i < user.size() && user[i] == '+') ++i;
  // An empty user, or one of separators alone such as "--", ends here; otherwise normalizeTarget
  // would strip it to nothing.
  if (i == user.size()) return false;
  for (; i < user.size(); ++i) {
    const char c = user[i];
    if (!(c >= '0' && c <= '9') && !isTelephoneSeparator(c)) return false;
  }
  return true;
}

// The prefix must already be in lower case, since only the text is folded.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && toLowerAscii(text.substr(0, prefix.size())) == prefix;
}

bool isThreeDigits(std::string_view text, char first) {
  return text.size() == 3 && text[0] == first && text[1] >= '0' && text[1] <= '9' &&
         text[2] >= '0' && text[2] <= '9';
}

}  // namespace

// Splits at the last '@', so an earlier one stays in the user and is escaped: "a@b@pbx" gives
// "sip:a%40b@pbx". Without any '@' the default host is needed, and nullptr is returned if there is
// none. The host is passed on as typed for the grammar to judge.
std::shared_ptr<URI> normalizeTarget(std::string_view target,
                                     std::optional<std::string_view> defaultHost) {
  std::string user;
  std::string host;
  const std::size_t lastAt = target.rfind('@');
  if (lastAt == std::string_view::npos) {
    if (!defaultHost) return nullptr;
    user = std::string(target);
    host = std::string(*defaultHost);
  } else {
    user = std::string(target.substr(0, lastAt));
    host = std::string(target.substr(lastAt + 1));
  }
  for (std::string_view scheme : {"sips:", "sip:", "tel:"}) {
    if (startsWithIgnoringCase(user, scheme)) {
      user.erase(0, scheme.size());
      break;
    }
  }
  // Separators go only when the whole user reads as a number: "+49-30-123" becomes "+4930123",
  // while "anna-b" keeps its hyphen. The scheme prefix has to be gone by now, as its letters would
  // fail the test.
  if (looksLikeTelephoneNumber(user)) {
    std::erase_if(user, isTelephoneSeparator);
  }
  // Text the URI does not take ends the target: "carol@pbx\r\nX-Evil: 1" is refused rather
  // than dialled as sip:carol@pbx.
  return URI::parseWhole("sip:" + escapeUser(user) + "@" + host);
}

bool test100(std::string_view statusCode) {
  return statusCode == "100";
}
bool test1XX(std::string_view statusCode) {
  return isThreeDigits(statusCode, '1');
}
bool test2XX(std::string_view statusCode) {
  return isThreeDigits(statusCode, '2');
}

}  // namespace utils
}  // namespace corvane
