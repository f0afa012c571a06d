/*
 * Converts WebRTC enums to their standard text, with reverse lookups for SDP types and directions,
 * and turns loosely typed JSON maps into configurations, offer options and capture requests. The
 * direction helpers treat a direction as a pair of answers, does it send and does it receive, and
 * build new directions from that. The JSON readers start from a default object and overwrite just
 * what the map supplies. Constraint maps run through forEachConstraint, whose visitors read most
 * values with flag and compare most names with keyMatches. A top-level value of the wrong shape
 * raises a TypeError, except in offer constraints, where it is ignored.
 */
#include "quillmarsh/webrtc/media_types.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace quillmarsh::webrtc {

std::string_view toString(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::offer:
      return "offer";
    case RTCSdpType::pranswer:
      return "pranswer";
    case RTCSdpType::answer:
      return "answer";
    case RTCSdpType::rollback:
      return "rollback";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast; without it
  // control would run off the end of a function that must return a value.
  return "offer";
}

// Searches through toString, so the two directions cannot disagree on a spelling. The match is
// exact: "offer" is found, "Offer" gives nullopt. A new enumerator has to be added to this list as
// well, or its text will not be recognised.
std::optional<RTCSdpType> sdpTypeFromString(std::string_view text) {
  for (auto type :
       {RTCSdpType::offer, RTCSdpType::pranswer, RTCSdpType::answer, RTCSdpType::rollback}) {
    if (toString(type) == text) return type;
  }
  return std::nullopt;
}

std::string_view toString(RTCIceConnectionState state) {
  switch (state) {
    case RTCIceConnectionState::newState:
      return "new";
    case RTCIceConnectionState::checking:
      return "checking";
    case RTCIceConnectionState::connected:
      return "connected";
    case RTCIceConnectionState::completed:
      return "completed";
    case RTCIceConnectionState::failed:
      return "failed";
    case RTCIceConnectionState::disconnected:
      return "disconnected";
    case RTCIceConnectionState::closed:
      return "closed";
  }
  return "new";
}

std::string_view toString(RTCIceGatheringState state) {
  switch (state) {
    case RTCIceGatheringState::newState:
      return "new";
    case RTCIceGatheringState::gathering:
      return "gathering";
    case RTCIceGatheringState::complete:
      return "complete";
  }
  return "new";
}

std::string_view toString(RTCPeerConnectionState state) {
  switch (state) {
    case RTCPeerConnectionState::newState:
      return "new";
    case RTCPeerConnectionState::connecting:
      return "connecting";
    case RTCPeerConnectionState::connected:
      return "connected";
    case RTCPeerConnectionState::disconnected:
      return "disconnected";
    case RTCPeerConnectionState::failed:
      return "failed";
    case RTCPeerConnectionState::closed:
      return "closed";
  }
  return "new";
}

std::string_view toString(RTCSignalingState state) {
  switch (state) {
    case RTCSignalingState::stable:
      return "stable";
    case RTCSignalingState::haveLocalOffer:
      return "have-local-offer";
    case RTCSignalingState::haveRemoteOffer:
      return "have-remote-offer";
    case RTCSignalingState::haveLocalPranswer:
      return "have-local-pranswer";
    case RTCSignalingState::haveRemotePranswer:
      return "have-remote-pranswer";
    case RTCSignalingState::closed:
      return "closed";
  }
  return "stable";
}

std::string_view toString(RTCRtpTransceiverDirection direction) {
  switch (direction) {
    case RTCRtpTransceiverDirection::sendrecv:
      return "sendrecv";
    case RTCRtpTransceiverDirection::sendonly:
      return "sendonly";
    case RTCRtpTransceiverDirection::recvonly:
      return "recvonly";
    case RTCRtpTransceiverDirection::inactive:
      return "inactive";
    case RTCRtpTransceiverDirection::stopped:
      return "stopped";
  }
  // The fallback is "inactive" rather than the first enumerator, so an out-of-range value does not
  // claim that media flows.
  return "inactive";
}

// Exact and case-sensitive like sdpTypeFromString, and likewise tied to its own list of
// enumerators. Callers must handle nullopt for unknown text.
std::optional<RTCRtpTransceiverDirection> directionFromString(std::string_view text) {
  for (auto direction : {RTCRtpTransceiverDirection::sendrecv, RTCRtpTransceiverDirection::sendonly,
                         RTCRtpTransceiverDirection::recvonly, RTCRtpTransceiverDirection::inactive,
                         RTCRtpTransceiverDirection::stopped}) {
    if (toString(direction) == text) return direction;
  }
  return std::nullopt;
}

// Inactive and stopped both count as not sending; receives treats them the same way, so the
// helpers built on these two cannot tell them apart.
bool sends(RTCRtpTransceiverDirection direction) {
  return direction == RTCRtpTransceiverDirection::sendrecv ||
         direction == RTCRtpTransceiverDirection::sendonly;
}

bool receives(RTCRtpTransceiverDirection direction) {
  return direction == RTCRtpTransceiverDirection::sendrecv ||
         direction == RTCRtpTransceiverDirection::recvonly;
}

// The same direction seen from the other end: what one side sends, the other receives. Sendrecv,
// inactive and stopped look alike from both ends and come back unchanged, so reversing twice gives
// the original.
RTCRtpTransceiverDirection reversed(RTCRtpTransceiverDirection direction) {
  switch (direction) {
    case RTCRtpTransceiverDirection::sendonly:
      return RTCRtpTransceiverDirection::recvonly;
    case RTCRtpTransceiverDirection::recvonly:
      return RTCRtpTransceiverDirection::sendonly;
    default:
      return direction;
  }
}

// Drops the sending half and keeps the receiving half: sendrecv becomes recvonly, sendonly becomes
// inactive. Stopped also becomes inactive, so a caller that must preserve it has to check first.
RTCRtpTransceiverDirection withoutSending(RTCRtpTransceiverDirection direction) {
  return receives(direction) ? RTCRtpTransceiverDirection::recvonly
                             : RTCRtpTransceiverDirection::inactive;
}

// Both arguments must be seen from the same end; a direction described by the peer has to go
// through reversed first. For example, sendrecv with recvonly gives recvonly, while sendonly with
// recvonly shares nothing and gives inactive. The result is never stopped.
RTCRtpTransceiverDirection intersect(RTCRtpTransceiverDirection a, RTCRtpTransceiverDirection b) {
  const bool send = sends(a) && sends(b);
  const bool receive = receives(a) && receives(b);
  return send && receive ? RTCRtpTransceiverDirection::sendrecv
         : send          ? RTCRtpTransceiverDirection::sendonly
         : receive       ? RTCRtpTransceiverDirection::recvonly
                         : RTCRtpTransceiverDirection::inactive;
}

namespace {

// Being noreturn, it lets the readers below carry on after a failed shape check without a return
// of their own.
[[noreturn]] void typeError(const std::string& message) {
  throw MediaEngineError("TypeError", message);
}

// Keys match when they differ at most in the case of their first letter ("IceRestart").
bool keyMatches(std::string_view key, std::string_view name) {
  // Equal sizes and a non-empty key make both [0] reads valid. The casts matter because tolower is
  // undefined for negative char values. The rest is compared exactly, so "icerestart" does not
  // match "iceRestart".
  return key.size() == name.size() && !key.empty() &&
         std::tolower(static_cast<unsigned char>(key[0])) ==
             std::tolower(static_cast<unsigned char>(name[0])) &&
         key.substr(1) == name.substr(1);
}

// Numbers count as flags, with 0 as false and anything else as true. Text, null, lists and maps
// give nullopt, which tells "not a flag" apart from "false"; the text "true" is therefore not a
// flag.
std::optional<bool> flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return std::nullopt;
}

// Calls visit(key, value) for every entry of the map, its "mandatory" map and the one-entry maps
// of its "optional" list, in that order; later ones win.
template <typename Visit>
void forEachConstraint(const Json& map, Visit&& visit) {
  // Null or any other non-map has no entries to visit, so the caller's defaults stand.
  if (!map.is_object()) return;
  for (const auto& [key, value] : map.items()) {
    // The two container keys are held back here because their contents are visited separately
    // below.
    if (key != "mandatory" && key != "optional") visit(key, value);
  }
  if (auto mandatory = map.find("mandatory"); mandatory != map.end() && mandatory->is_object()) {
    for (const auto& [key, value] : mandatory->items()) visit(key, value);
  }
  if (auto optional = map.find("optional"); optional != map.end() && optional->is_array()) {
    for (const Json& entry : *optional) {
      if (!entry.is_object()) continue;
      for (const auto& [key, value] : entry.items()) visit(key, value);
    }
  }
}

// Accepts a bare id or a map, trying "exact" before "ideal". Any other shape, such as a list of
// ids, gives nullopt and the callers leave the device unchanged.
std::optional<std::string> deviceIdOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    for (const char* key : {"exact", "ideal"}) {
      if (auto found = value.find(key); found != value.end() && found->is_string()) {
        return found->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

bool isDefaultDevice(const std::string& id) {
  return id.empty() || id == "system" || id == "default";
}

}  // namespace

// Null gives the defaults and unknown keys are ignored. The result is built in a local, so a throw
// halfway leaves the caller with no partly filled configuration.
RTCConfiguration RTCConfiguration::fromJson(const Json& map) {
  RTCConfiguration configuration;
  if (map.is_null()) return configuration;
  if (!map.is_object()) typeError("the peer connection configuration is not a map");
  if (auto servers = map.find("iceServers"); servers != map.end() && !servers->is_null()) {
    if (!servers->is_array()) typeError("iceServers is not a list");
    for (const Json& entry : *servers) {
      if (!entry.is_object()) typeError("an ICE server is not a map");
      RTCIceServer server;
      // "urls" wins over the older single "url" whenever the key is present. The contains check
      // must come first, since operator[] on a const map requires the key to exist.
      const Json urls = entry.contains("urls") ? entry["urls"] : entry.value("url", Json());
      if (urls.is_string()) {
        server.urls.push_back(urls.get<std::string>());
      } else if (urls.is_array()) {
        for (const Json& url : urls) {
          if (!url.is_string()) typeError("an ICE server URL is not text");
          server.urls.push_back(url.get<std::string>());
        }
      } else {
        typeError("an ICE server has no urls");
      }
      // A username or credential that is not text is skipped rather than rejected, unlike a bad
      // URL.
      if (auto user = entry.find("username"); user != entry.end() && user->is_string()) {
        server.username = user->get<std::string>();
      }
      if (auto secret = entry.find("credential"); secret != entry.end() && secret->is_string()) {
        server.credential = secret->get<std::string>();
      }
      configuration.iceServers.push_back(std::move(server));
    }
  }
  // Shared reader for the enumerated text settings. A missing or null key leaves the target's
  // default, and the target is written after the check, with an exact match: "relay" passes,
  // "Relay" throws.
  auto text = [&map](const char* key, std::string& target,
                     std::initializer_list<std::string_view> allowed) {
    auto found = map.find(key);
    if (found == map.end() || found->is_null()) return;
    if (!found->is_string()) typeError(std::string(key) + " is not text");
    const std::string value = found->get<std::string>();
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      typeError(std::string(key) + " has an unknown value: " + value);
    }
    target = value;
  };
  text("iceTransportPolicy", configuration.iceTransportPolicy, {"all", "relay"});
  text("bundlePolicy", configuration.bundlePolicy, {"balanced", "max-compat", "max-bundle"});
  text("sdpSemantics", configuration.sdpSemantics, {"unified-plan", "plan-b"});
  return configuration;
}

// Options whose key is missing or whose value is not a flag keep their defaults. For example,
// {"mandatory": {"OfferToReceiveAudio": true}} sets offerToReceiveAudio, because the first
// letter's case is ignored.
RTCOfferOptions RTCOfferOptions::fromConstraints(const Json& constraints) {
  RTCOfferOptions options;
  forEachConstraint(constraints, [&options](const std::string& key, const Json& value) {
    auto set = flag(value);
    if (!set) return;
    if (keyMatches(key, "offerToReceiveAudio")) options.offerToReceiveAudio = *set;
    if (keyMatches(key, "offerToReceiveVideo")) options.offerToReceiveVideo = *set;
    if (keyMatches(key, "iceRestart")) options.iceRestart = *set;
    if (keyMatches(key, "voiceActivityDetection")) options.voiceActivityDetection = *set;
  });
  return options;
}

// Null returns the default request, a flag sets just wanted, and a map means the audio is wanted
// even when it is empty. The flag test has to precede the map check, which throws for everything
// else.
AudioCaptureRequest AudioCaptureRequest::fromConstraint(const Json& audio) {
  AudioCaptureRequest request;
  if (audio.is_null()) return request;
  if (auto wanted = flag(audio)) {
    request.wanted = *wanted;
    return request;
  }
  if (!audio.is_object()) typeError("the audio constraint is neither a flag nor a map");
  request.wanted = true;
  forEachConstraint(audio, [&request](const std::string& key, const Json& value) {
    // Device keys are handled before flag is tried, because an id is text or a map and would be
    // dropped as a non-flag.
    if (key == "deviceId" || key == "sourceId") {
      if (auto id = deviceIdOf(value)) {
        // A default id resets the field, so a later "default" overrides a specific device named
        // earlier.
        request.deviceId = isDefaultDevice(*id) ? std::nullopt : std::optional(*id);
        // Assigned with each id found, so a later bare id also clears the mark left by an earlier
        // map.
        request.deviceIdExact = value.is_object() && value.contains("exact");
      }
      return;
    }
    auto set = flag(value);
    if (!set) return;
    // The standard name and the older goog-prefixed one write the same field, so whichever is
    // visited last decides.
    if (keyMatches(key, "echoCancellation") || keyMatches(key, "googEchoCancellation")) {
      request.echoCancellation = *set;
    }
    if (keyMatches(key, "noiseSuppression") || keyMatches(key, "googNoiseSuppression")) {
      request.noiseSuppression = *set;
    }
    if (keyMatches(key, "autoGainControl") || keyMatches(key, "googAutoGainControl")) {
      request.autoGainControl = *set;
    }
  });
  return request;
}

// Follows the same null, flag and map steps as the audio request, but reads just the device and
// the facing mode; other keys, such as sizes, have no effect here.
VideoCaptureRequest VideoCaptureRequest::fromConstraint(const Json& video) {
  VideoCaptureRequest request;
  if (video.is_null()) return request;
  if (auto wanted = flag(video)) {
    request.wanted = *wanted;
    return request;
  }
  if (!video.is_object()) typeError("the video constraint is neither a flag nor a map");
  request.wanted = true;
  forEachConstraint(video, [&request](const std::string& key, const Json& value) {
    if (key == "deviceId" || key == "sourceId") {
      if (auto id = deviceIdOf(value)) {
        request.deviceId = isDefaultDevice(*id) ? std::nullopt : std::optional(*id);
      }
    } else if (key == "facingMode" && value.is_string()) {
      request.facingMode = value.get<std::string>();
    }
  });
  return request;
}

}  // namespace quillmarsh::webrtc
