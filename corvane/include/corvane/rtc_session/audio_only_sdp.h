#pragma once
// The SDP rewrite of the audio-only policy: every video media section of a local description
// is rejected (RFC 3264 port 0, "inactive", no candidates, out of every BUNDLE group), so that
// the peer never sends video to a call of this system and never bundles it with the audio.
//
//   std::string sent = corvane::rtc_session::rejectVideoMedia(local.sdp);
//
// A description without a video section comes back byte for byte as it was given; a rewritten
// one is written with CR LF line ends, whatever ends the input used.
#include <string>
#include <string_view>

namespace corvane::rtc_session {

// The description with each "m=video" section rejected: port 0, direction "inactive", its
// "bundle-only", "candidate" and "end-of-candidates" attributes removed; each of their mid
// tags is dropped from every session-level "group:BUNDLE" line, and a BUNDLE group left without
// tags is removed. Other sections and other groups are untouched.
// Throws TypeError when the text is no SDP the platform's parser accepts: a description the
// policy cannot read must not be sent as if it had been made audio-only.
std::string rejectVideoMedia(std::string_view sdp);

// Whether the description has a video section with a port other than 0 (a line matching
// "^m=video [1-9]" in multi-line mode).
bool hasActiveVideo(std::string_view sdp);

}  // namespace corvane::rtc_session
