#pragma once
// What the call-session tests share: a host candidate in the private network and a peer's audio
// description (Opus, one section with mid 0) in the direction the test needs.
#include <string>

namespace corvane::test {

inline constexpr const char* kCandidate = "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host";

inline std::string sdp(const std::string& direction = "sendrecv", const std::string& extra = "") {
  return "v=0\r\no=- 7 1 IN IP4 127.0.0.3\r\ns=-\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=" +
         direction + "\r\na=rtpmap:111 opus/48000/2\r\n" + extra;
}

}  // namespace corvane::test
