// libFuzzer target: arbitrary bytes as a peer's SDP description through SdpMessage::parse. An
// accepted description is written back, read as the media engine reads it (toMap, directions,
// payload types), and its written form must parse again and write the same text: rewriting
// touches only what it names. Any crash, sanitizer report or leak is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillmarsh/webrtc/sdp.h"

using quillmarsh::webrtc::SdpMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto parsed = SdpMessage::parse(text, &error);
  if (!parsed) return 0;
  const std::string written = parsed->toString();
  (void)parsed->toMap();
  for (auto& media : parsed->media) {
    (void)parsed->directionOf(media);
    (void)quillmarsh::webrtc::payloadTypeOf(media, "opus", 48000);
    (void)media.mediaLine();
  }
  const auto again = SdpMessage::parse(written, &error);
  if (!again || again->toString() != written) std::abort();
  return 0;
}
