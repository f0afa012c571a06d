#include <corvane/constants.h>
#include <corvane/utils.h>

#include <array>

namespace corvane {

namespace {

constexpr std::array<std::string_view, 13> kMethodNames = {
    "ACK", "BYE", "CANCEL", "GET", "INFO", "INVITE", "MESSAGE",
    "NOTIFY", "OPTIONS", "REGISTER", "REFER", "UPDATE", "SUBSCRIBE"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string_view SipMethodHelper::getName(SipMethod method) {
  return kMethodNames[static_cast<std::size_t>(method)];
}

std::optional<SipMethod> SipMethodHelper::fromString(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string upper = utils::toUpperAscii(*text);
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == upper) return static_cast<SipMethod>(i);
  }
  return std::nullopt;
}

std::string toString(SipMethod method) {
  return "SipMethod." + std::string(SipMethodHelper::getName(method));
}

namespace utils {

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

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
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> tryDecodeURIComponent(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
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

}  // namespace utils
}  // namespace corvane
