/*
 * Decides what media a call sends and accepts, and captures the camera when a call gains video.
 * Descriptions for an audio-only session get their video refused, and a remote offer is read for
 * added video and for hold. Two coroutines add a camera to a live connection: one serves a peer's
 * video offer and reports failure as false, the other serves our own upgrade and throws. Both ask
 * the caller's check after their waits whether the session is still open, and stop the captured
 * tracks if it is not.
 */
#include <corvane/errors.h>
#include <corvane/facade/call_options.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/audio_only_sdp.h>
#include <corvane/rtc_session/media_policy.h>

#include <quillmarsh/core/detach.h>

#include <exception>
#include <utility>

// Every wait below awaits a named task whose arguments were made before it: g++ 12 can destroy the
// temporaries of a co_await operand twice.
namespace corvane::rtc_session {

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::Json;

namespace {

// A key that is present but holds an absent value counts as not given, so the defaults apply.
bool given(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = options.find(key);
  return value && !value->isAbsent();
}

// Whether the session is still open; a session that gave no check counts as open.
bool open(const std::function<bool()>& stillOpen) {
  return !stillOpen || stillOpen();
}

// Stopping the tracks releases the capture device; a null stream is accepted.
void stopTracks(const webrtc::MediaStreamPtr& stream) {
  if (!stream) return;
  for (const webrtc::MediaStreamTrackPtr& track : stream->getTracks()) track->stop();
}

}  // namespace

// Offers and answers both pass through here before they are set locally, so the engine and the
// peer see the same refusal of video. Ordinary sessions and empty texts come back unchanged.
webrtc::RTCSessionDescription applyMediaPolicy(bool audioOnly,
                                               webrtc::RTCSessionDescription description) {
  if (!audioOnly || description.sdp.empty()) return description;
  logger().info(std::string("Media policy: audioOnly=true, nativeDescriptionVideo=") +
                (hasActiveVideo(description.sdp) ? "true" : "false") +
                ", acceptedVideo=false, type=" + std::string(webrtc::toString(description.type)));
  description.sdp = rejectVideoMedia(description.sdp);
  return description;
}

// Sections with port 0 and those that are neither audio nor video are passed over. Audio sendonly
// with video inactive gives a hold; audio sendonly with video sendrecv does not, unless the
// session is audio-only.
RemoteOfferMedia readRemoteOffer(const webrtc::SdpMessage* offer, bool audioOnly) {
  RemoteOfferMedia asked;
  if (!offer) return asked;
  bool offeredVideo = false;
  bool counted = false;
  bool allHeld = true;
  for (const webrtc::SdpMedia& section : offer->media) {
    const bool video = section.type() == "video";
    if (section.port() == 0 || (!video && section.type() != "audio")) continue;
    // Noted before the audio-only test, so the log can tell that video was offered although it is
    // refused.
    offeredVideo = offeredVideo || video;
    if (video && audioOnly) continue;
    counted = true;
    const std::string direction = offer->directionOf(section);
    allHeld = allHeld && (direction == "sendonly" || direction == "inactive");
  }
  if (audioOnly) {
    logger().info(std::string("Remote media update: offeredVideo=") +
                  (offeredVideo ? "true" : "false") + ", acceptedVideo=false, audioOnly=true");
  }
  asked.videoUpgrade = !audioOnly && offeredVideo;
  asked.hold = counted && allHeld;
  return asked;
}

// Asks for the microphone too; addCameraForVideoOffer() stops and removes that track afterwards.
Json cameraConstraints() {
  Json video = Json::object();
  video["mandatory"] = Json{{"minWidth", "640"}, {"minHeight", "480"}, {"minFrameRate", "30"}};
  video["facingMode"] = "user";
  Json constraints = Json::object();
  constraints["audio"] = true;
  constraints["video"] = std::move(video);
  return constraints;
}

// Engine failures are logged and give false, so the peer's offer can still be answered without a
// camera. The arguments are taken by value, except the engine, which must outlive the task.
QCoro::Task<bool> addCameraForVideoOffer(webrtc::MediaEngine& engine,
                                         webrtc::RTCPeerConnectionPtr connection,
                                         webrtc::MediaStreamPtr localStream,
                                         std::function<bool()> stillOpen) {
  bool camera = false;
  std::exception_ptr failure;
  try {
    auto listing = engine.enumerateDevices();
    const std::vector<webrtc::MediaDeviceInfo> devices = co_await std::move(listing);
    for (const webrtc::MediaDeviceInfo& device : devices)
      camera = camera || device.kind == "videoinput";
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    logger().warning("Failed to enumerate devices: " + quillmarsh::describeException(failure));
  if (!open(stillOpen)) co_return false;
  // A failed listing ends here as well, since camera is still false. The capture below can
  // therefore reuse failure, which is empty by then.
  if (!camera) {
    logger().warning("Remote wants to upgrade to video but no camera available to send");
    co_return false;
  }

  webrtc::MediaStreamPtr captured;
  try {
    auto capture = engine.getUserMedia(cameraConstraints());
    captured = co_await std::move(capture);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !captured) {
    logger().warning("Remote wants to upgrade to video but failed to get local video: " +
                     (failure ? quillmarsh::describeException(failure) : std::string("no stream")));
    co_return false;
  }
  // Only the camera is wanted: the call's microphone is captured already.
  for (const webrtc::MediaStreamTrackPtr& track : captured->getAudioTracks()) {
    track->stop();
    captured->removeTrack(track);
  }
  // The session may have ended while the user was being asked for the camera, and nobody else
  // would stop these tracks.
  if (!open(stillOpen)) {
    stopTracks(captured);
    co_return false;
  }
  const std::vector<webrtc::MediaStreamTrackPtr> video = captured->getVideoTracks();
  if (video.empty()) {
    logger().warning("Remote wants to upgrade to video but failed to get local video");
  }
  for (const webrtc::MediaStreamTrackPtr& track : video) {
    try {
      auto adding = connection->addTrack(track, captured);
      co_await std::move(adding);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // When the engine sends no video (or the connection closed), the answer has no local video.
      logger().warning("Remote wants to upgrade to video but failed to get local video: " +
                       quillmarsh::describeException(failure));
      stopTracks(captured);
      co_return false;
    }
    if (!open(stillOpen)) {
      stopTracks(captured);
      co_return false;
    }
    // Added only after the connection took the track, so the local stream does not show video that
    // is not sent.
    if (localStream) localStream->addTrack(track);
  }
  co_return true;
}

// An upgrade inherits the session's offer constraints only when it names none itself; the two maps
// are not merged.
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
  // Set last, so it overrides the caller: audio true with video true becomes audio false with
  // video true. The call already has its microphone.
  read.mediaConstraints.set("audio", GrammarValue(false));
  // Only the type is checked here; captureVideoUpgrade() refuses unknown values.
  if (given(options, "sdpSemantics")) {
    const GrammarValue* semantics = options.find("sdpSemantics");
    if (!semantics->isText()) throw TypeError("Call option \"sdpSemantics\" must be a text");
    read.sdpSemantics = semantics->text();
  }
  return read;
}

// On success the tracks are running and the caller has to stop them when the video ends. Any
// failure after the capture stops them here before the exception goes on.
QCoro::Task<webrtc::MediaStreamPtr> captureVideoUpgrade(webrtc::MediaEngine& engine,
                                                        webrtc::RTCPeerConnectionPtr connection,
                                                        webrtc::MediaStreamPtr localStream,
                                                        VideoUpgradeOptions options,
                                                        std::function<bool()> stillOpen) {
  logger().debug("sendVideoUpgradeReinvite()");
  // Checked before the capture, so a wrong value never switches the camera on.
  const bool unifiedPlan = options.sdpSemantics == "unified-plan";
  if (!unifiedPlan && options.sdpSemantics != "plan-b") {
    logger().error("Unkown sdp semantics " + options.sdpSemantics);
    throw NotSupportedError("Unkown sdp semantics " + options.sdpSemantics);
  }
  auto capture = engine.getUserMedia(toEngineJson(options.mediaConstraints));
  webrtc::MediaStreamPtr captured = co_await std::move(capture);
  const auto ended = [] { return InvalidStateError("Invalid status: terminated"); };
  std::exception_ptr failure;
  try {
    // Thrown inside the try, so an ended session goes through the same cleanup as an engine
    // failure.
    if (!open(stillOpen)) throw ended();
    if (unifiedPlan) {
      // With unified-plan each video track is added singly and also joins the local stream. With
      // plan-b the whole captured stream is added, and the local stream stays as it was.
      for (const webrtc::MediaStreamTrackPtr& track : captured->getTracks()) {
        if (track->kind() != "video") continue;
        auto adding = connection->addTrack(track, captured);
        co_await std::move(adding);
        if (!open(stillOpen)) throw ended();
        if (localStream) localStream->addTrack(track);
      }
    } else {
      auto adding = connection->addStream(captured);
      co_await std::move(adding);
      if (!open(stillOpen)) throw ended();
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
