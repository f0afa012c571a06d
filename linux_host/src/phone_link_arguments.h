#pragma once
// The one phone link a start may carry, read from the program's arguments: "--phone-link LINK"
// (any scheme; the desktop file's command) or a bare tel: or callto: argument. The link follows
// the Windows program's rules: 1 to 2048 bytes without double quote, blank, tab, carriage return
// or line feed, a pair of enclosing double quotes removed.

#include <cstddef>
#include <string>
#include <vector>

namespace quillmarsh::host {

inline constexpr char kPhoneLinkOption[] = "--phone-link";
inline constexpr std::size_t kMaxPhoneLinkBytes = 2048;

// Reads the first link from `arguments` (without the program's path). False when the link is
// malformed (also "--phone-link" without a value); true with an empty `link` for a normal start.
// Other arguments, and words of other schemes, are left to the rest of the program.
bool ExtractPhoneLinkFromArguments(const std::vector<std::string>& arguments, std::string& link);

}  // namespace quillmarsh::host
