#pragma once
// The values the WebRTC media engine speaks in: descriptions, candidates, states, devices,
// statistics reports, errors, and the browser-style configuration and constraint maps that the
// call sessions pass (translated here once for every engine).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmarsh/core/json.h"

namespace quillmarsh::webrtc {

// A failure of the engine, with the DOMException name a browser would give ("InvalidStateError",
// "InvalidCharacterError", "NotFoundError", "OverconstrainedError", "OperationError",
// "NotSupportedError", "InvalidAccessError", "TypeError").
class MediaEngineError : public std::runtime_error {
 public:
  MediaEngineError(std::string name, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

enum class RTCSdpType { offer, pranswer, answer, rollback };
std::string_view toString(RTCSdpType type);
std::optional<RTCSdpType> sdpTypeFromString(std::string_view text);

struct RTCSessionDescription {
  std::string sdp;
  RTCSdpType type = RTCSdpType::offer;
};

struct RTCIceCandidate {
  std::string candidate;  // "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host"
  std::string sdpMid;
  int sdpMLineIndex = 0;
};

enum class RTCIceConnectionState {
  newState,
  checking,
  connected,
  completed,
  failed,
  disconnected,
  closed
};
enum class RTCIceGatheringState { newState, gathering, complete };
enum class RTCPeerConnectionState { newState, connecting, connected, disconnected, failed, closed };
enum class RTCSignalingState {
  stable,
  haveLocalOffer,
  haveRemoteOffer,
  haveLocalPranswer,
  haveRemotePranswer,
  closed
};
std::string_view toString(RTCIceConnectionState state);
std::string_view toString(RTCIceGatheringState state);
std::string_view toString(RTCPeerConnectionState state);
std::string_view toString(RTCSignalingState state);

enum class RTCRtpTransceiverDirection { sendrecv, sendonly, recvonly, inactive, stopped };
std::string_view toString(RTCRtpTransceiverDirection direction);
std::optional<RTCRtpTransceiverDirection> directionFromString(std::string_view text);
bool sends(RTCRtpTransceiverDirection direction);
bool receives(RTCRtpTransceiverDirection direction);
// What this side does, given the direction of the other side's section (sendonly -> recvonly).
RTCRtpTransceiverDirection reversed(RTCRtpTransceiverDirection direction);
// The direction once nothing is sent any more (removeTrack): sendrecv -> recvonly, sendonly ->
// inactive.
RTCRtpTransceiverDirection withoutSending(RTCRtpTransceiverDirection direction);
// What two directions allow together (an answer's direction from the offer's, reversed, and the
// transceiver's).
RTCRtpTransceiverDirection intersect(RTCRtpTransceiverDirection a, RTCRtpTransceiverDirection b);

// "audioinput", "audiooutput", "videoinput".
struct MediaDeviceInfo {
  std::string deviceId;
  std::string groupId;
  std::string kind;
  std::string label;
  bool operator==(const MediaDeviceInfo&) const = default;
};

// One W3C statistics report: "values" holds the report's members other than id, type and
// timestamp, with their W3C names ("packetsSent", "audioLevel", "selectedCandidatePairId", ...).
struct RTCStatsReport {
  std::string id;
  std::string type;
  double timestamp = 0;  // milliseconds
  Json values = Json::object();
};

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a secret: never logged
};

struct RTCConfiguration {
  std::vector<RTCIceServer> iceServers;
  std::string iceTransportPolicy = "all";   // "all", "relay"
  std::string bundlePolicy = "max-bundle";  // "balanced", "max-compat", "max-bundle"
  std::string sdpSemantics = "unified-plan";
  // The "pcConfig" map of the call options: {"iceServers": [{"urls": ..., "username": ...,
  // "credential": ...}], "iceTransportPolicy", "bundlePolicy", "sdpSemantics"}. Unknown keys are
  // ignored; a malformed known one raises a TypeError MediaEngineError.
  static RTCConfiguration fromJson(const Json& map);
};

// The offer and answer constraint maps, in any of the shapes the call options use: flat
// ({"offerToReceiveAudio": true, "iceRestart": true}), legacy ({"mandatory":
// {"OfferToReceiveAudio": true, "IceRestart": true}, "optional": [{"DtlsSrtpKeyAgreement":
// true}]}), or both. Keys ignore the case of their first letter; numbers count as flags (non-zero
// is true).
struct RTCOfferOptions {
  std::optional<bool> offerToReceiveAudio;
  std::optional<bool> offerToReceiveVideo;
  bool iceRestart = false;
  bool voiceActivityDetection = true;
  static RTCOfferOptions fromConstraints(const Json& constraints);
};

// The audio part of a capture request (the "audio" entry of getUserMedia's constraints): true,
// false, or a map with "deviceId" (text, {"exact": id} or {"ideal": id}), "sourceId", the legacy
// "optional": [{"sourceId": id}] and "mandatory": {"sourceId": id}, and the processing switches
// "echoCancellation", "noiseSuppression", "autoGainControl" (also the "goog" names), each on when
// not given. A device of "system" or "default" is the default device.
struct AudioCaptureRequest {
  bool wanted = false;
  // None means the selected input, or the system default when none is selected.
  std::optional<std::string> deviceId;
  bool deviceIdExact = false;
  bool echoCancellation = true;
  bool noiseSuppression = true;
  bool autoGainControl = true;
  static AudioCaptureRequest fromConstraint(const Json& audio);
};

struct VideoCaptureRequest {
  bool wanted = false;
  std::optional<std::string> deviceId;
  std::string facingMode;  // "user", "environment" or ""
  static VideoCaptureRequest fromConstraint(const Json& video);
};

}  // namespace quillmarsh::webrtc
