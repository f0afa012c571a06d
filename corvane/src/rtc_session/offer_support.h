#pragma once
// What the re-offer and the in-dialog offer code share: reading a Content-Type.
#include <corvane/utils.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace corvane::offer_support {

// Whether a Content-Type value names SDP; its case and parameters do not matter.
inline bool isSdpContentType(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  std::string type(utils::trim(contentType->substr(0, contentType->find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/sdp";
}

}  // namespace corvane::offer_support
