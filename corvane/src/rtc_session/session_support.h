#pragma once
// Helpers of the call session: reading terminate's options, the SDP reader that messages'
// parseSDP uses, what an offer holds, and whether a request still waits for its answer.
#include <corvane/grammar_value.h>
#include <corvane/sdp_reader.h>
#include <corvane/sip_message.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/core/json.h"
#include "quillmarsh/webrtc/sdp.h"

namespace corvane::session_support {

// A parsed body as messages cache it: the description's lines.
class WebRtcSdpDescription final : public SdpDescription {
 public:
  explicit WebRtcSdpDescription(quillmarsh::webrtc::SdpMessage message)
      : message(std::move(message)) {}
  quillmarsh::webrtc::SdpMessage message;
};

// Installs the reader over the SDP model once; a body that is no SDP reads as none.
void installSdpReader();
// The message's body as a description; none when it is no SDP.
const quillmarsh::webrtc::SdpMessage* sdpOf(IncomingMessage& message);

// Readers of terminate's options: an absent key, or a value of another kind, gives none.
std::optional<std::string> text(const GrammarMap& options, std::string_view key);
std::optional<double> number(const GrammarMap& options, std::string_view key);
// The texts of a list option (an empty list when absent).
std::vector<std::string> textList(const GrammarMap& options, std::string_view key);

// The "sdpSemantics" of a peer-connection configuration, "unified-plan" when absent.
std::string sdpSemantics(const quillmarsh::Json& pcConfig);
// Whether capture constraints ask for anything: an "audio" or "video" entry that is not false.
bool asksForMedia(const quillmarsh::Json& mediaConstraints);

// What an offer holds: an audio (video) line, and one that sends and receives (no direction, or
// sendrecv).
struct OfferedMedia {
  bool audioLine = false;
  bool fullAudio = false;
  bool videoLine = false;
  bool fullVideo = false;
};
OfferedMedia scanOffer(IncomingMessage& offer);

// Whether the request's server transaction still waits for a final response.
bool unanswered(const IncomingRequest& request);

}  // namespace corvane::session_support
