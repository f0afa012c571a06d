#pragma once
// The copy-data record in which a second start hands one phone link to the running instance:
// tag 'QMSH', the link's UTF-8 bytes and one NUL. The checks make no Win32 call, so that they are
// tested on any system; the main window applies them to every WM_COPYDATA it receives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::host {

// The four ASCII letters QMSH, the first in the most significant byte; higher bits 0.
inline constexpr std::uintptr_t kPhoneLinkCopyDataTag = 0x514D5348;
// The link's bytes and the NUL behind them: 1 to 2048 bytes of link.
inline constexpr std::size_t kMinPhoneLinkCopyDataBytes = 2;
inline constexpr std::size_t kMaxPhoneLinkCopyDataBytes = 2049;

// True when the bytes are well-formed UTF-8: no overlong form, no encoded surrogate, nothing
// above U+10FFFF, no stray continuation byte, no cut sequence. NUL bytes are UTF-8 here.
bool IsStrictUtf8(std::string_view bytes);

// The link a hand-over record carries: the tag, data present, 2 to 2049 bytes, the last one NUL,
// strict UTF-8 before it. Reads exactly `byteCount` bytes at `data`, and only once the tag and
// the count are right. Nothing when any check fails.
std::optional<std::string> PhoneLinkFromCopyData(std::uintptr_t tag, const void* data,
                                                 std::size_t byteCount);

}  // namespace quillmarsh::host
