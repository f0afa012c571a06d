/*
 * Turns UTF-16 text into UTF-8 and picks at most one phone link out of a command line. ToUtf8
 * measures its input first, then encodes it through AppendUtf8. ExtractPhoneLink narrows a view
 * step by step: trim, take off the switch, take off one pair of quotes, check the scheme, then the
 * length and the characters. Its result and link are read together, since true alone does not mean
 * that a link was found.
 */
#include "command_line.h"

namespace quillmarsh::host {
namespace {

bool IsBlankOrTab(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanksAndTabs(std::string_view text) {
  while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
  return text;
}

std::string AsciiLower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The first byte marks the length and each following byte carries six bits: U+00E9 takes the
// second branch and becomes 0xC3 0xA9. Surrogates are not checked for here; ToUtf8 keeps them out.
void AppendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  std::size_t length = 0;
  while (length < kMaxCommandLineUnits && text[length] != u'\0') ++length;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs its low half inside the units read.
      if (i + 1 >= length) return {};
      const char16_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return {};
      // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
      // increment below skips the low half.
      AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return {};
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

bool ExtractPhoneLink(std::string_view commandLine, std::string& link) {
  link.clear();
  std::string_view text = TrimBlanksAndTabs(commandLine);
  if (text.empty()) return true;

  const std::string_view switchText = kPhoneLinkSwitch;
  // The switch must end at a blank, a tab or the end of the text, so --phone-linkx does not count
  // as the switch.
  const bool withSwitch =
      text.substr(0, switchText.size()) == switchText &&
      (text.size() == switchText.size() || IsBlankOrTab(text[switchText.size()]));
  if (withSwitch) {
    text.remove_prefix(switchText.size());
    while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
    if (text.empty()) return false;
  }

  if (text.front() == '"') {
    // An unclosed quote is a malformed link only when the switch asked for one.
    if (text.size() == 1 || text.back() != '"') return !withSwitch;
    text = text.substr(1, text.size() - 2);
  }

  const std::string scheme = AsciiLower(text.substr(0, text.find(':')));
  // Without the switch, text with another scheme is an ordinary start, not an error; with it, the
  // scheme is not restricted here.
  if (!withSwitch && scheme != "tel" && scheme != "callto") return true;

  if (text.empty() || text.size() > kMaxPhoneLinkBytes) return false;
  if (text.find_first_of("\" \t\r\n") != std::string_view::npos) return false;
  link.assign(text);
  return true;
}

}  // namespace quillmarsh::host
