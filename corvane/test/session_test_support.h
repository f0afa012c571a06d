#pragma once
// What the call-session tests share: a host candidate in the private network and a peer's audio
// description (Opus, one section with mid 0) in the direction the test needs.
#include <string>
#include <vector>

#include "quillmarsh/webrtc/sdp.h"

namespace corvane::test {

inline constexpr const char* kCandidate = "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host";

inline std::string sdp(const std::string& direction = "sendrecv", const std::string& extra = "") {
  return "v=0\r\no=- 7 1 IN IP4 127.0.0.3\r\ns=-\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=" +
         direction + "\r\na=rtpmap:111 opus/48000/2\r\n" + extra;
}

// The directions of the audio and video sections of a body, in order ("audio sendonly").
inline std::vector<std::string> directions(const std::string& body) {
  std::vector<std::string> out;
  const auto parsed = quillmarsh::webrtc::SdpMessage::parse(body);
  if (!parsed) return {"unreadable"};
  for (const auto& media : parsed->media) {
    if (media.type() == "audio" || media.type() == "video") {
      out.push_back(media.type() + " " + parsed->directionOf(media));
    }
  }
  return out;
}

}  // namespace corvane::test
