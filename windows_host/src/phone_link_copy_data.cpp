#include "phone_link_copy_data.h"

namespace quillmarsh::host {

bool IsStrictUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in (RFC 3629, section 4):
    // these ranges refuse overlong forms (C0, C1, E0 80-9F, F0 80-8F), surrogates (ED A0-BF) and
    // values above U+10FFFF (F4 90-BF, F5 and above).
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;  // a continuation byte where a sequence should start, or C0, C1, F5-FF
    }
    if (bytes.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> PhoneLinkFromCopyData(std::uintptr_t tag, const void* data,
                                                 std::size_t byteCount) {
  if (tag != kPhoneLinkCopyDataTag) return std::nullopt;
  if (data == nullptr) return std::nullopt;
  if (byteCount < kMinPhoneLinkCopyDataBytes || byteCount > kMaxPhoneLinkCopyDataBytes) {
    return std::nullopt;
  }
  const std::string_view record(static_cast<const char*>(data), byteCount);
  if (record.back() != '\0') return std::nullopt;
  const std::string_view link = record.substr(0, byteCount - 1);
  if (!IsStrictUtf8(link)) return std::nullopt;
  return std::string(link);
}

}  // namespace quillmarsh::host
