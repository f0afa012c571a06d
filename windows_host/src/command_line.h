#pragma once
// The program's command line: the conversion of the shell's UTF-16 text to UTF-8 and the one
// phone link a start may carry. Portable (UTF-16 as char16_t), so that the rules are tested on
// any system.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::host {

inline constexpr char kPhoneLinkSwitch[] = "--phone-link";
inline constexpr std::size_t kMaxPhoneLinkBytes = 2048;
// The longest command line Windows passes (in UTF-16 units).
inline constexpr std::size_t kMaxCommandLineUnits = 32767;

// UTF-8 of `text` up to its first NUL, reading at most 32767 units; empty for no text. Strict: an
// unpaired surrogate anywhere makes the whole result empty.
std::string ToUtf8(const char16_t* text);

// Reads the phone link from the whole command-line tail (never split into arguments). False when
// the link is malformed; true with an empty `link` for a normal start. `link` is cleared first.
bool ExtractPhoneLink(std::string_view commandLine, std::string& link);

}  // namespace quillmarsh::host
