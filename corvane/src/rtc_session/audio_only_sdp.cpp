#include <corvane/errors.h>
#include <corvane/rtc_session/audio_only_sdp.h>

#include <quillmarsh/webrtc/sdp.h>

#include <algorithm>
#include <vector>

namespace corvane::rtc_session {

namespace {

using quillmarsh::webrtc::SdpLine;
using quillmarsh::webrtc::SdpMedia;
using quillmarsh::webrtc::SdpMessage;

constexpr std::string_view kBundleGroup = "group:BUNDLE";

// The tags of a group value after its semantics ("BUNDLE 0 1" → "0", "1"), in order.
std::vector<std::string_view> tagsOf(std::string_view tags) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= tags.size()) {
    const auto end = std::min(tags.find(' ', start), tags.size());
    if (end > start) out.push_back(tags.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Rewrites one session-level "a=group:BUNDLE ..." line without the rejected tags; false when
// no tag remains and the line should go.
bool dropTags(SdpLine& line, const std::vector<std::string>& rejected) {
  // "group:BUNDLE" alone or followed by a space: "group:BUNDLEX" is another semantics.
  std::string_view rest = std::string_view(line.value).substr(kBundleGroup.size());
  std::string kept;
  for (std::string_view tag : tagsOf(rest)) {
    if (std::find(rejected.begin(), rejected.end(), tag) != rejected.end()) continue;
    kept += ' ';
    kept += tag;
  }
  if (kept.empty()) return false;
  line.value = std::string(kBundleGroup) + kept;
  return true;
}

bool isBundleGroup(const SdpLine& line) {
  const std::string_view value = line.value;
  return line.type == 'a' && value.substr(0, kBundleGroup.size()) == kBundleGroup &&
         (value.size() == kBundleGroup.size() || value[kBundleGroup.size()] == ' ');
}

}  // namespace

std::string rejectVideoMedia(std::string_view sdp) {
  std::string error;
  std::optional<SdpMessage> message = SdpMessage::parse(sdp, &error);
  if (!message) throw TypeError("rejectVideoMedia: the description cannot be read: " + error);

  bool hadVideo = false;
  std::vector<std::string> rejectedTags;
  for (SdpMedia& section : message->media) {
    if (section.type() != "video") continue;
    hadVideo = true;
    if (std::optional<std::string> mid = section.mid()) rejectedTags.push_back(std::move(*mid));
    section.setPort(0);
    section.setDirection("inactive");
    section.removeAttributes("bundle-only");
    section.removeAttributes("candidate");
    section.removeAttributes("end-of-candidates");
  }
  if (!hadVideo) return std::string(sdp);

  std::vector<SdpLine> session;
  session.reserve(message->lines.size());
  for (SdpLine& line : message->lines) {
    if (isBundleGroup(line) && !dropTags(line, rejectedTags)) continue;
    session.push_back(std::move(line));
  }
  message->lines = std::move(session);
  return message->toString();
}

bool hasActiveVideo(std::string_view sdp) {
  constexpr std::string_view kVideoLine = "m=video ";
  for (std::size_t i = 0; i + kVideoLine.size() < sdp.size(); ++i) {
    // "^" of a multi-line match: the start of the text or just after a line terminator.
    if (i > 0 && sdp[i - 1] != '\n' && sdp[i - 1] != '\r') continue;
    const char port = sdp[i + kVideoLine.size()];
    if (sdp.substr(i, kVideoLine.size()) == kVideoLine && port >= '1' && port <= '9') return true;
  }
  return false;
}

}  // namespace corvane::rtc_session
