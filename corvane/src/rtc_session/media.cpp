// The media half of the call session: the peer connection and its handlers, ICE supervision
// (the 20 s disconnect grace, then an ICE restart), local descriptions handed out once ICE
// gathering has produced candidates, and the cleaning of remote offers.
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/media_policy.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/sdp.h"
#include "rtc_session/session_support.h"

namespace corvane {

using namespace std::chrono_literals;
using webrtc::RTCIceConnectionState;
using webrtc::RTCIceGatheringState;
using webrtc::RTCSessionDescription;

namespace {

// How long a disconnected connection may recover by itself before a restart is tried.
constexpr std::chrono::milliseconds kIceDisconnectGrace = 20000ms;
// Without trickling, a description waits this long after its first candidate for the others.
constexpr std::chrono::milliseconds kCandidateWait = 500ms;

Json emptyConstraints() {
  return Json{{"mandatory", Json::object()}, {"optional", Json::array()}};
}

}  // namespace

// The remote stream handlers are set before the event is emitted, so they are in place when its
// listeners run. They hold the session weakly: the session owns the connection, and a strong
// pointer back would keep both alive.
QCoro::Task<> WebRtcSession::createRTCConnection(Json pcConfig, Json rtcConstraints) {
  auto keep = self();
  logger().debug("createRTCConnection()");
  auto creating = engine_->createPeerConnection(pcConfig, rtcConstraints);
  webrtc::RTCPeerConnectionPtr connection = co_await std::move(creating);
  if (closed_) {
    // The session ended while the engine made the connection, and nobody else will release it.
    co_await connection->close();
    co_await connection->dispose();
    co_return;
  }
  connection_ = connection;
  std::weak_ptr<WebRtcSession> weak = keep;
  connection_->onIceConnectionState = [weak](RTCIceConnectionState state) {
    if (auto s = weak.lock()) s->onIceConnectionState(state);
  };
  const std::string semantics = session_support::sdpSemantics(pcConfig);
  // The semantics decide which engine callback reports remote media: tracks for unified-plan,
  // whole streams for plan-b. With any other value neither is set. A track that belongs to no
  // stream raises no event.
  if (semantics == "unified-plan") {
    connection_->onTrack = [weak](const webrtc::RTCTrackEvent& event) {
      auto s = weak.lock();
      if (s && !event.streams.empty()) s->emitStream(Originator::remote, event.streams.front());
    };
  } else if (semantics == "plan-b") {
    connection_->onAddStream = [weak](const webrtc::MediaStreamPtr& stream) {
      if (auto s = weak.lock()) s->emitStream(Originator::remote, stream);
    };
  }
  logger().debug("emit \"peerconnection\"");
  emit(EventPeerConnection{});
}

// The handle is reset as well as cleared, because the state handler takes a set handle to mean
// that the grace period is running.
void WebRtcSession::cancelIceTimer() {
  timers::clearTimeout(iceDisconnectTimer_);
  iceDisconnectTimer_ = {};
}

// Failed and closed end the session at once, while disconnected only starts the grace timer, since
// such a connection often recovers. The local shared pointer keeps the session alive while
// termination runs inside this call.
void WebRtcSession::onIceConnectionState(RTCIceConnectionState state) {
  auto keep = self();
  if (status_ == RtcSessionState::terminated || status_ == RtcSessionState::canceled) {
    logger().debug("ICE State change ignored, SIP session already terminated/canceled.");
    cancelIceTimer();
    return;
  }
  switch (state) {
    case RTCIceConnectionState::failed:
      logger().error("ICE Connection State Failed.");
      cancelIceTimer();
      terminateQuietly({{"cause", "RTP Timeout"},
                        {"status_code", 408},
                        {"reason_phrase", "ICE Connection Failed"}},
                       "onIceConnectionState()");
      break;
    case RTCIceConnectionState::disconnected:
      logger().warning("ICE Connection State Disconnected.");
      // A repeated report does not extend the grace: disconnected at 0 s and again at 15 s, with
      // no recovery between, still fires at 20 s.
      if (iceDisconnectTimer_ || iceRestarting_) {
        logger().debug("ICE disconnect timer not started (already running or attempting restart).");
      } else {
        logger().info("Starting ICE disconnect timer...");
        std::weak_ptr<WebRtcSession> weak = keep;
        iceDisconnectTimer_ = timers::setTimeout(
            [weak] {
              if (auto s = weak.lock()) s->onIceDisconnectTimer();
            },
            kIceDisconnectGrace);
      }
      break;
    case RTCIceConnectionState::connected:
    case RTCIceConnectionState::completed:
      // Recovery clears both the timer and the restart flag, so the next loss gets a full grace
      // period of its own.
      if (iceDisconnectTimer_ || iceRestarting_) {
        logger().info("ICE Connection State Connected/Completed. Canceling timer/resetting flag.");
        cancelIceTimer();
        iceRestarting_ = false;
      } else {
        logger().info("ICE Connection State Connected/Completed.");
      }
      break;
    case RTCIceConnectionState::closed:
      logger().info("ICE Connection State Closed.");
      logger().warning(
          "ICE closed but SIP session state was not terminal. Terminating SIP session now.");
      cancelIceTimer();
      terminateQuietly({{"cause", "WebRTC Error"},
                        {"status_code", 487},
                        {"reason_phrase", "ICE Connection Closed"}},
                       "onIceConnectionState()");
      break;
    case RTCIceConnectionState::checking:
      logger().debug("ICE Connection State Checking...");
      break;
    case RTCIceConnectionState::newState:
      logger().debug("ICE Connection State New.");
      break;
  }
}

// Asks the connection for its present state instead of relying on the one that started the timer.
// The handle is dropped first, since a fired timer must not block a later one.
void WebRtcSession::onIceDisconnectTimer() {
  auto keep = self();
  logger().warning("ICE disconnect timer fired!");
  iceDisconnectTimer_ = {};
  if (!connection_ || connection_->iceConnectionState() != RTCIceConnectionState::disconnected ||
      status_ == RtcSessionState::terminated || status_ == RtcSessionState::canceled ||
      iceRestarting_) {
    logger().info("ICE restart aborted (state changed during timer).");
    return;
  }
  logger().info("Attempting ICE restart after timeout...");
  // Set before the restart is asked for, so a disconnected report during it starts no second
  // timer. A connected or completed state clears it.
  iceRestarting_ = true;
  iceRestart();
}

void WebRtcSession::iceRestart() {
  // The restart flag goes into a copy: it asks this one offer for new credentials, not every
  // later offer of the session.
  Json constraints = rtcOfferConstraints_.value_or(emptyConstraints());
  // The constraints come from the application in any shape. Whatever is not an object is replaced,
  // so the flag has a place to go.
  if (!constraints.is_object()) constraints = emptyConstraints();
  if (!constraints.contains("mandatory") || !constraints["mandatory"].is_object()) {
    constraints["mandatory"] = Json::object();
  }
  constraints["mandatory"]["IceRestart"] = true;
  if (iceRestartOffer) {
    iceRestartOffer(constraints);
  } else {
    // Renegotiation by re-INVITE is not available here; the restart is refused and ICE
    // supervision waits for the connection to come back.
    logger().debug("renegotiate() | no re-offer available, ICE restart not sent");
  }
}

// Creates the description, watches for candidates, applies it, and then returns it at once if
// gathering is already complete or else waits for descriptionReady(). It throws when there is no
// connection, when the session closes during a wait, or when the engine refuses a step.
QCoro::Task<RTCSessionDescription> WebRtcSession::createLocalDescription(
    SdpType type, std::optional<Json> given) {
  auto keep = self();
  logger().debug("createLocalDescription()");
  // Set on the first call only. Later calls keep the state of the earlier negotiation, which the
  // shortcut further down depends on.
  if (!iceGatheringState_) iceGatheringState_ = RTCIceGatheringState::newState;
  Json constraints = given.value_or(emptyConstraints());
  if (!constraints.is_object()) constraints = emptyConstraints();
  // Description modifiers are functions, which the options map cannot carry; the entry is
  // taken out before the engine reads the constraints.
  constraints.erase("offerModifiers");
  if (!connection_) throw NotReadyError("createLocalDescription() | no peer connection");
  // A local pointer keeps all steps on the same connection, even if the member changes during a
  // wait.
  const webrtc::RTCPeerConnectionPtr connection = connection_;

  // Stays false while a description is in progress; success and engine failures both set it back
  // to true.
  rtcReady_ = false;
  auto creating = createDescription(connection, type, constraints);
  const RTCSessionDescription description = co_await std::move(creating);
  if (closed_) throw InvalidStateError("Invalid status: terminated");

  // The handlers must be in place before the description is set, because setting it starts the
  // gathering and early candidates would be missed.
  const std::shared_ptr<DescriptionRun> run = watchCandidates(connection);
  auto setting = setLocalDescription(connection, description, run);
  co_await std::move(setting);
  if (closed_) throw InvalidStateError("Invalid status: terminated");

  // If the handlers finished the run during the wait above, readyDone is set and the result
  // already holds the description, so this branch must not announce it again.
  if (iceGatheringState_ == RTCIceGatheringState::complete && !run->readyDone) {
    // In a re-offer after the first negotiation the candidates are there already.
    run->readyDone = true;
    if (pendingDescription_ == run) pendingDescription_.reset();
    rtcReady_ = true;
    auto local = connection->localDescription();
    logger().debug("emit \"sdp\"");
    emit(EventSdp{});
    co_return local.value_or(description);
  }
  // Completed by descriptionReady(), through the candidate timer or the end of gathering,
  // whichever comes first.
  co_return co_await run->result;
}

// The media policy is applied within the same try, so a failure there is reported like a refusal
// by the engine. The exception is kept, the matching event emitted, and then it is thrown on to
// the caller.
QCoro::Task<RTCSessionDescription> WebRtcSession::createDescription(
    webrtc::RTCPeerConnectionPtr connection, SdpType type, Json constraints) {
  auto keep = self();
  RTCSessionDescription description;
  std::exception_ptr failure;
  try {
    auto creating = type == SdpType::offer ? connection->createOffer(constraints)
                                           : connection->createAnswer(constraints);
    description = co_await std::move(creating);
    description = rtc_session::applyMediaPolicy(audioOnly_, std::move(description));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed creation leaves no description half made, so later re-offers stay possible.
    rtcReady_ = true;
    const std::string text = quillmarsh::describeException(failure);
    if (type == SdpType::offer) {
      logger().error("emit \"peerconnection:createofferfailed\" [error:" + text + "]");
      emit(EventCreateOfferFailed{});
    } else {
      logger().error("emit \"peerconnection:createanswerfailed\" [error:" + text + "]");
      emit(EventCreateAnswerFialed{});
    }
    std::rethrow_exception(failure);
  }
  co_return description;
}

// Makes the new run the pending one and stops the timer of the run it replaces. The callbacks hold
// both session and run weakly, so a finished or abandoned run is simply not found.
std::shared_ptr<WebRtcSession::DescriptionRun> WebRtcSession::watchCandidates(
    const webrtc::RTCPeerConnectionPtr& connection) {
  auto run = std::make_shared<DescriptionRun>();
  if (pendingDescription_) timers::clearTimeout(pendingDescription_->timer);
  pendingDescription_ = run;
  std::weak_ptr<WebRtcSession> weak = self();
  std::weak_ptr<DescriptionRun> weakRun = run;
  connection->onIceCandidate = [weak, weakRun](const webrtc::RTCIceCandidate&) {
    auto s = weak.lock();
    auto r = weakRun.lock();
    if (!s || !r) return;
    s->emit(EventIceCandidate{});
    // Only the first candidate starts the timer. With candidates at 100 ms and 400 ms the
    // description is ready at 600 ms, unless gathering completes earlier.
    if (!r->timerStarted) {
      r->timerStarted = true;
      r->timer = timers::setTimeout(
          [weak, weakRun] {
            auto s2 = weak.lock();
            auto r2 = weakRun.lock();
            if (s2 && r2) s2->descriptionReady(r2);
          },
          kCandidateWait);
    }
  };
  connection->onIceGatheringState = [weak, weakRun](RTCIceGatheringState state) {
    auto s = weak.lock();
    if (!s) return;
    // Recorded even when the run is gone, so a later createLocalDescription() sees the real state.
    s->iceGatheringState_ = state;
    auto r = weakRun.lock();
    if (r && state == RTCIceGatheringState::complete) s->descriptionReady(r);
  };
  return run;
}

QCoro::Task<> WebRtcSession::setLocalDescription(webrtc::RTCPeerConnectionPtr connection,
                                                 RTCSessionDescription description,
                                                 std::shared_ptr<DescriptionRun> run) {
  auto keep = self();
  std::exception_ptr failure;
  try {
    auto setting = connection->setLocalDescription(description);
    co_await std::move(setting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rtcReady_ = true;
    // A newer run may have taken this place during the wait, and it must stay.
    if (pendingDescription_ == run) pendingDescription_.reset();
    logger().error("emit \"peerconnection:setlocaldescriptionfailed\" [error:" +
                   quillmarsh::describeException(failure) + "]");
    emit(EventSetLocalDescriptionFailed{});
    std::rethrow_exception(failure);
  }
}

// Both the candidate timer and the end of gathering lead here, and readyDone lets only the first
// of them finish the run.
void WebRtcSession::descriptionReady(const std::shared_ptr<DescriptionRun>& run) {
  if (run->readyDone || terminated()) return;
  run->readyDone = true;
  timers::clearTimeout(run->timer);
  run->timer = {};
  if (pendingDescription_ == run) pendingDescription_.reset();
  // Later candidates would belong to a description already handed out, so they raise no more
  // events.
  if (connection_) {
    connection_->onIceCandidate = nullptr;
    connection_->onIceGatheringState = nullptr;
  }
  // Set by hand because the timer may have ended the wait early and the state handler is now
  // removed. The next description then takes the shortcut instead of waiting for candidates.
  iceGatheringState_ = RTCIceGatheringState::complete;
  rtcReady_ = true;
  std::optional<RTCSessionDescription> local;
  // Read back from the connection, whose description includes the candidates gathered so far; the
  // one first created lacks them.
  if (connection_) local = connection_->localDescription();
  logger().debug("emit \"sdp\"");
  // Listeners run before the result is completed, and so before the waiting caller goes on to send
  // the description.
  emit(EventSdp{});
  if (local) {
    run->result.complete(*local);
  } else {
    run->result.completeError(NotReadyError("createLocalDescription() | no local description"));
  }
}

// Drops the text sections before the engine sees the offer: audio and text come out as audio
// alone. A missing body stays missing.
std::optional<std::string> WebRtcSession::sdpOfferToWebRTC(const std::optional<std::string>& sdp) {
  if (!sdp) return std::nullopt;
  auto parsed = webrtc::SdpMessage::parse(*sdp);
  // A text the parser refuses goes on as it is, and the engine refuses it.
  if (!parsed) return sdp;
  std::erase_if(parsed->media,
                [](const webrtc::SdpMedia& media) { return media.type() == "text"; });
  return parsed->toString();
}

}  // namespace corvane
