#pragma once
// The audio-only media policy of a call session, and the few camera paths kept for sessions
// without it. The session (`RTCSession`) calls these; they hold no state of their own, so a
// session's fields go in as arguments:
//
//   // createLocalDescription, after the description modifiers, before setLocalDescription:
//   description = rtc_session::applyMediaPolicy(audioOnly_, std::move(description));
//
//   // processInDialogSdpOffer, what the offer asks (video sections never count for hold in
//   // an audio-only session), then the camera step for a video upgrade:
//   const auto asked = rtc_session::readRemoteOffer(offerSdp, audioOnly_);
//   const std::function<bool()> stillOpen = [weak] { return openSession(weak) != nullptr; };
//   if (asked.videoUpgrade &&
//       co_await rtc_session::addCameraForVideoOffer(engine, connection, localMediaStream_,
//                                                    stillOpen))
//     emit(EventStream{... originator local, localMediaStream_ ...});
//
//   // A video-upgrade re-INVITE (never for an audio-only session):
//   auto upgrade = rtc_session::VideoUpgradeOptions::read(options, rtcOfferConstraints_);
//   try {
//     co_await rtc_session::captureVideoUpgrade(engine, connection, localMediaStream_, upgrade,
//                                               stillOpen);
//     ownsLocalMediaStream_ = true;
//   } catch (const InvalidStateError&) { throw; }  // the session ended meanwhile
//   catch (const std::exception& e) { ... fail the call: 480 "User Denied Media Access" ... }
//
// Everything runs on the event loop; the engine's objects are shared, so a coroutine keeps what
// it works on alive across its waits.
#include <corvane/event_manager/event_manager.h>
#include <corvane/grammar_json.h>
#include <corvane/grammar_value.h>

#include <quillmarsh/core/json.h>
#include <quillmarsh/webrtc/media_engine.h>
#include <quillmarsh/webrtc/media_stream.h>
#include <quillmarsh/webrtc/media_types.h>
#include <quillmarsh/webrtc/peer_connection.h>
#include <quillmarsh/webrtc/sdp.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::rtc_session {

// The policy step for every local offer and answer: with `audioOnly` set and SDP text present,
// the description with its video sections rejected (rejectVideoMedia), after the info line
// "Media policy: audioOnly=true, nativeDescriptionVideo=<the engine's description had a video
// port other than 0>, acceptedVideo=false, type=<offer|answer>". Otherwise the description as
// it came. Throws TypeError for SDP text the policy cannot read (see rejectVideoMedia).
quillmarsh::webrtc::RTCSessionDescription applyMediaPolicy(
    bool audioOnly, quillmarsh::webrtc::RTCSessionDescription description);

// What a peer's in-dialog offer asks of the media, as the session follows it.
struct RemoteOfferMedia {
  // A session without the policy must bring up video (a video section with a port other
  // than 0); never for an audio-only session.
  bool videoUpgrade = false;
  // The peer holds the call: of the sections that count (audio and video with a port other
  // than 0; audio alone for an audio-only session) there is one at least, and each is sendonly
  // or inactive (its own direction, else the session's, else sendrecv).
  bool hold = false;
};

// Reads an offer; none (no parsed SDP) asks for neither. For an audio-only session it logs at
// info level "Remote media update: offeredVideo=<a video port other than 0>, acceptedVideo=false,
// audioOnly=true".
RemoteOfferMedia readRemoteOffer(const quillmarsh::webrtc::SdpMessage* offer, bool audioOnly);

// A call options value as the media engine takes it (constraint and configuration maps): texts,
// numbers, truth values, lists and maps; absent becomes null. Throws TypeError for an object, a
// URI or a parsed header, which no engine map can hold.
inline quillmarsh::Json toEngineJson(const GrammarValue& value) {
  return jsonOf(value);
}
inline quillmarsh::Json toEngineJson(const GrammarMap& map) {
  return jsonOf(map);
}

// The capture constraints of the camera step: audio, and a 640 x 480 camera at 30 frames per
// second facing the user.
quillmarsh::Json cameraConstraints();

// The camera step, for a peer's offer that brings video to a session without the policy: when
// the machine lists a camera ("videoinput"), capture it and add each captured video track, in
// order, to the connection (with the captured stream) and to `localStream` when there is one.
// True when the session should now emit EventStream (originator local) with its local stream;
// false when the offer is answered without local video: no camera (warning "Remote wants to
// upgrade to video but no camera available to send"), the enumeration failed ("Failed to
// enumerate devices: ..."), the capture failed ("Remote wants to upgrade to video but failed to
// get local video: ..."), or `stillOpen` turned false during a wait. The captured audio tracks
// are never used and are stopped at once, so that the microphone is not held twice; after a
// failure or the session's end every captured track is stopped. Never throws.
QCoro::Task<bool> addCameraForVideoOffer(quillmarsh::webrtc::MediaEngine& engine,
                                         quillmarsh::webrtc::RTCPeerConnectionPtr connection,
                                         quillmarsh::webrtc::MediaStreamPtr localStream,
                                         std::function<bool()> stillOpen);

// The options of a video-upgrade re-INVITE, read from its options map: "extraHeaders" (copied,
// empty when absent), "eventHandlers" (a new empty bag when absent), "rtcOfferConstraints"
// (else the session's own), "mediaConstraints" (else {}) with "audio" set to false, and
// "sdpSemantics" ("unified-plan" when absent).
struct VideoUpgradeOptions {
  std::vector<std::string> extraHeaders;
  std::shared_ptr<EventManager> eventHandlers;
  GrammarMap rtcOfferConstraints;
  GrammarMap mediaConstraints;
  std::string sdpSemantics = "unified-plan";

  // Throws TypeError for a value of the wrong kind, naming its key.
  static VideoUpgradeOptions read(const GrammarMap& options,
                                  const GrammarMap& sessionOfferConstraints);
};

// A video upgrade's capture and its tracks, once its options are read: capture with the media
// constraints (video only), then with "unified-plan" add each captured video track, in order, to
// the connection (with the captured stream) and to `localStream` when there is one; with
// "plan-b" add the whole captured stream to the connection. Gives the captured stream; the
// session owns it from then on. Throws what the capture throws; for any other semantics it logs at
// error level "Unkown sdp semantics <value>" and throws NotSupportedError, which the session
// handles as a capture failure. When `stillOpen` turns false during a wait it throws
// InvalidStateError "Invalid status: terminated". A stream captured before a failure is stopped.
QCoro::Task<quillmarsh::webrtc::MediaStreamPtr> captureVideoUpgrade(
    quillmarsh::webrtc::MediaEngine& engine, quillmarsh::webrtc::RTCPeerConnectionPtr connection,
    quillmarsh::webrtc::MediaStreamPtr localStream, VideoUpgradeOptions options,
    std::function<bool()> stillOpen = {});

}  // namespace corvane::rtc_session
