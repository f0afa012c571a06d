#include <corvane/errors.h>
#include <corvane/facade/call_options.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/audio_only_sdp.h>
#include <corvane/rtc_session/media_policy.h>

#include <exception>
#include <utility>

namespace corvane::rtc_session {

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::Json;

namespace {

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool given(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = options.find(key);
  return value && !value->isAbsent();
}

void stopTracks(const webrtc::MediaStreamPtr& stream) {
  if (!stream) return;
  for (const webrtc::MediaStreamTrackPtr& track : stream->getTracks()) track->stop();
}

}  // namespace

webrtc::RTCSessionDescription applyMediaPolicy(bool audioOnly,
                                               webrtc::RTCSessionDescription description) {
  if (!audioOnly || description.sdp.empty()) return description;
  logger().info(std::string("Media policy: audioOnly=true, nativeDescriptionVideo=") +
                (hasActiveVideo(description.sdp) ? "true" : "false") +
                ", acceptedVideo=false, type=" + std::string(webrtc::toString(description.type)));
  description.sdp = rejectVideoMedia(description.sdp);
  return description;
}

Json toEngineJson(const GrammarValue& value) {
  if (value.isAbsent()) return nullptr;
  if (value.isBool()) return value.boolean();
  if (value.isInteger()) return value.integer();
  if (value.isReal()) return value.real();
  if (value.isText()) return value.text();
  if (value.isList()) {
    Json list = Json::array();
    for (const GrammarValue& item : value.items()) list.push_back(toEngineJson(item));
    return list;
  }
  if (value.isMap()) return toEngineJson(value.map());
  throw TypeError("A media engine map cannot hold " + value.toDebugString());
}

Json toEngineJson(const GrammarMap& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = toEngineJson(value);
  return object;
}

Json cameraConstraints() {
  Json video = Json::object();
  video["mandatory"] = Json{{"minWidth", "640"}, {"minHeight", "480"}, {"minFrameRate", "30"}};
  video["facingMode"] = "user";
  Json constraints = Json::object();
  constraints["audio"] = true;
  constraints["video"] = std::move(video);
  return constraints;
}

QCoro::Task<bool> addCameraForVideoOffer(webrtc::MediaEngine& engine,
                                         webrtc::RTCPeerConnectionPtr connection,
                                         webrtc::MediaStreamPtr localStream,
                                         std::function<bool()> stillOpen) {
  bool camera = false;
  std::exception_ptr failure;
  try {
    const std::vector<webrtc::MediaDeviceInfo> devices = co_await engine.enumerateDevices();
    for (const webrtc::MediaDeviceInfo& device : devices)
      camera = camera || device.kind == "videoinput";
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) logger().warning("Failed to enumerate devices: " + errorText(failure));
  if (!stillOpen()) co_return false;
  if (!camera) {
    logger().warning("Remote wants to upgrade to video but no camera available to send");
    co_return false;
  }

  webrtc::MediaStreamPtr captured;
  try {
    captured = co_await engine.getUserMedia(cameraConstraints());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !captured) {
    logger().warning("Remote wants to upgrade to video but failed to get local video: " +
                     (failure ? errorText(failure) : std::string("no stream")));
    co_return false;
  }
  // Only the camera is wanted: the call's microphone is captured already.
  for (const webrtc::MediaStreamTrackPtr& track : captured->getAudioTracks()) {
    track->stop();
    captured->removeTrack(track);
  }
  if (!stillOpen()) {
    stopTracks(captured);
    co_return false;
  }
  const std::vector<webrtc::MediaStreamTrackPtr> video = captured->getVideoTracks();
  if (video.empty()) {
    logger().warning("Remote wants to upgrade to video but failed to get local video");
  }
  for (const webrtc::MediaStreamTrackPtr& track : video) {
    try {
      co_await connection->addTrack(track, captured);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The engine sends no video (or the connection closed): answer without local video.
      logger().warning("Remote wants to upgrade to video but failed to get local video: " +
                       errorText(failure));
      stopTracks(captured);
      co_return false;
    }
    if (!stillOpen()) {
      stopTracks(captured);
      co_return false;
    }
    if (localStream) localStream->addTrack(track);
  }
  co_return true;
}

VideoUpgradeOptions VideoUpgradeOptions::read(const GrammarMap& options,
                                              const GrammarMap& sessionOfferConstraints) {
  // The keys the call options share are read the way a call reads them.
  const CallOptions call = CallOptions::read(options, CallOptionsUse::connect);
  VideoUpgradeOptions read;
  read.extraHeaders = call.extraHeaders;
  read.eventHandlers = call.eventHandlers;
  read.rtcOfferConstraints = given(options, call_option::rtcOfferConstraints)
                                 ? *call.rtcOfferConstraints
                                 : sessionOfferConstraints;
  read.mediaConstraints =
      given(options, call_option::mediaConstraints) ? call.mediaConstraints : GrammarMap{};
  read.mediaConstraints.set("audio", GrammarValue(false));
  if (given(options, "sdpSemantics")) {
    const GrammarValue* semantics = options.find("sdpSemantics");
    if (!semantics->isText()) throw TypeError("Call option \"sdpSemantics\" must be a text");
    read.sdpSemantics = semantics->text();
  }
  return read;
}

QCoro::Task<webrtc::MediaStreamPtr> captureVideoUpgrade(webrtc::MediaEngine& engine,
                                                        webrtc::RTCPeerConnectionPtr connection,
                                                        webrtc::MediaStreamPtr localStream,
                                                        VideoUpgradeOptions options) {
  logger().debug("sendVideoUpgradeReinvite()");
  const bool unifiedPlan = options.sdpSemantics == "unified-plan";
  if (!unifiedPlan && options.sdpSemantics != "plan-b") {
    logger().error("Unkown sdp semantics " + options.sdpSemantics);
    throw NotSupportedError("Unkown sdp semantics " + options.sdpSemantics);
  }
  webrtc::MediaStreamPtr captured =
      co_await engine.getUserMedia(toEngineJson(options.mediaConstraints));
  std::exception_ptr failure;
  try {
    if (unifiedPlan) {
      for (const webrtc::MediaStreamTrackPtr& track : captured->getTracks()) {
        if (track->kind() != "video") continue;
        co_await connection->addTrack(track, captured);
        if (localStream) localStream->addTrack(track);
      }
    } else {
      co_await connection->addStream(captured);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    stopTracks(captured);
    std::rethrow_exception(failure);
  }
  co_return captured;
}

}  // namespace corvane::rtc_session
