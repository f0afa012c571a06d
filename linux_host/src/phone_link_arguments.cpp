/*
 * Walks the arguments from left to right and stops at the first one that yields a link or a
 * malformed link. ReadLink judges each candidate: blanks outside the quotes go first, then one
 * enclosing pair of quotes, then the scheme check for bare words, and last the check of length and
 * characters. Each step sees only what the one before it left.
 */
#include "phone_link_arguments.h"

#include <string_view>

namespace quillmarsh::host {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string LowerScheme(std::string_view text) {
  std::string scheme(text.substr(0, text.find(':')));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

bool WellFormedLink(std::string_view text) {
  if (text.empty() || text.size() > kMaxPhoneLinkBytes) return false;
  return text.find_first_of("\" \t\r\n") == std::string_view::npos;
}

enum class Reading { malformed, none, link };

// One candidate: the value of the option (`switched`) or a bare argument.
Reading ReadLink(std::string_view text, bool switched, std::string& link) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '"') {
    // An unclosed quote is a malformed link behind the option and no link at all without it.
    if (text.size() == 1 || text.back() != '"')
      return switched ? Reading::malformed : Reading::none;
    // At least two characters are left here, so the subtraction cannot wrap. Blanks inside the
    // quotes stay: after the option, `" tel:12"` becomes ` tel:12`, which WellFormedLink refuses.
    text = text.substr(1, text.size() - 2);
  }
  if (!switched) {
    const std::string scheme = LowerScheme(text);
    // Checked before WellFormedLink, so a bare word of another scheme is passed over however it is
    // formed, while a bare `TEL:1 2` is malformed.
    if (scheme != "tel" && scheme != "callto") return Reading::none;
  }
  if (!WellFormedLink(text)) return Reading::malformed;
  link.assign(text);
  return Reading::link;
}

}  // namespace

bool ExtractPhoneLinkFromArguments(const std::vector<std::string>& arguments, std::string& link) {
  link.clear();
  const std::string_view option = kPhoneLinkOption;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    Reading reading = Reading::none;
    if (argument == option) {
      if (i + 1 == arguments.size()) return false;
      // Takes the next argument as the value whatever it starts with, and steps the loop past it.
      reading = ReadLink(arguments[++i], true, link);
    } else if (argument.starts_with(option) && argument.size() > option.size() &&
               argument[option.size()] == '=') {
      // `--phone-link=` leaves an empty value, which counts as malformed.
      reading = ReadLink(argument.substr(option.size() + 1), true, link);
    } else if (argument.starts_with("-")) {
      continue;  // the program's other options
    } else {
      reading = ReadLink(argument, false, link);
    }
    if (reading == Reading::malformed) {
      link.clear();
      return false;
    }
    if (reading == Reading::link) return true;
  }
  return true;
}

}  // namespace quillmarsh::host
