#pragma once
// What the call-session tests share: a host candidate in the private network, a peer's audio
// description (Opus, one section with mid 0) in the direction the test needs, and bob's requests
// in the dialog of an incoming call.
#include <corvane/rtc_session/web_rtc_session.h>

#include <string>
#include <vector>

#include "quillmarsh/webrtc/sdp.h"
#include "ua_test_support.h"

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

// A request of bob's in the dialog of the incoming call, with a body of the type when one is given.
inline PeerRequest inDialog(const WebRtcSession& session, const std::string& method, int cseq,
                            const std::string& branch, const std::string& body = {},
                            const std::string& type = "application/sdp") {
  PeerRequest request;
  request.method = method;
  request.cseq = cseq;
  request.branch = branch;
  request.call_id = session.id().call_id;
  request.to_tag = session.incomingRequest()->to_tag;
  request.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}};
  if (!body.empty()) request.headers.push_back({"Content-Type", type});
  request.body = body;
  return request;
}

}  // namespace corvane::test
