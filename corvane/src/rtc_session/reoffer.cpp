// Re-offers inside an established call (re-INVITE, UPDATE, renegotiation), hold told to the peer
// by the offer's directions, and the microphone's mute, which never reaches the peer.
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/random.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/sdp.h"
#include "rtc_session/offer_support.h"
#include "rtc_session/session_support.h"

namespace corvane {

using namespace std::chrono_literals;
using webrtc::RTCSdpType;
using webrtc::RTCSessionDescription;

namespace {

// The wait before a re-offer that met a 491 goes out again: 2.1 to 4 s, in steps of 10 ms
// (RFC 3261 section 14.1, for the owner of the Call-ID; either side takes the longer range, so
// that our retry does not race the peer's own).
std::chrono::milliseconds glareRetryDelay() {
  // The cast drops the fraction before the multiplication, which gives the 10 ms steps: a random
  // value of 0.5 makes 95 steps, so 2100 + 950 = 3050 ms.
  return std::chrono::milliseconds(2100 + static_cast<int>(Math::randomDouble() * 190) * 10);
}

// Keeps the direction rewriting in mangleOffer() away from other sections, such as a data
// channel's "application".
bool isAudioOrVideo(const webrtc::SdpMedia& media) {
  return media.type() == "audio" || media.type() == "video";
}

}  // namespace

// ---- readiness and the requests

bool WebRtcSession::canReOffer() const {
  if (!rtcReady_) {
    logger().debug("_isReadyToReOffer() | internal WebRTC status not ready");
    return false;
  }
  if (!dialog_) {
    logger().debug("_isReadyToReOffer() | session not established yet");
    return false;
  }
  // Between a 491 and the retry no reply is pending in the dialog, yet an offer of ours is still
  // due. The flag covers that gap, so that no second offer is started in it.
  if (dialog_->uacPendingReply() || dialog_->uasPendingReply() || glareRetryPending_) {
    logger().debug("_isReadyToReOffer() | there is another INVITE/UPDATE transaction in progress");
    return false;
  }
  return true;
}

// Returns without waiting for the answer; the outcome arrives through options.eventHandlers. An
// empty manager is put in when the caller gave none, because reOfferFailed() and reOfferAnswered()
// emit on it without a null check. The error callback covers what goes wrong before the request is
// out, such as an offer that cannot be created.
void WebRtcSession::sendReinvite(ReOfferOptions options) {
  logger().debug("sendReinvite()");
  if (!options.eventHandlers) options.eventHandlers = std::make_shared<EventManager>();
  std::weak_ptr<WebRtcSession> weak = self();
  quillmarsh::detach(runReOffer(SipMethod::INVITE, options), [weak, options](std::exception_ptr e) {
    logger().error("sendReinvite() failed", quillmarsh::describeException(e));
    if (auto s = weak.lock()) s->reOfferFailed(options);
  });
}

void WebRtcSession::sendUpdate(ReOfferOptions options) {
  logger().debug("sendUpdate()");
  if (!options.eventHandlers) options.eventHandlers = std::make_shared<EventManager>();
  // When neither the caller nor the session has constraints, an UPDATE with an offer passes an
  // empty object to createLocalDescription(), where a re-INVITE passes none.
  if (options.sdpOffer && !options.rtcOfferConstraints && !rtcOfferConstraints_) {
    options.rtcOfferConstraints = Json::object();
  }
  std::weak_ptr<WebRtcSession> weak = self();
  quillmarsh::detach(runReOffer(SipMethod::UPDATE, options), [weak, options](std::exception_ptr) {
    if (auto s = weak.lock()) s->reOfferFailed(options);
  });
}

// Tells only the handlers of this one re-offer, not the session's listeners. Whether the call
// survives is up to them: those set by renegotiate() and changeHold() end it.
void WebRtcSession::reOfferFailed(const ReOfferOptions& options) {
  EventCallFailed event;
  event.session = shared_from_this();
  options.eventHandlers->emit(event);
}

QCoro::Task<> WebRtcSession::runReOffer(SipMethod method, ReOfferOptions options) {
  // Holds the session alive while the coroutine is suspended; the detached task may otherwise be
  // its last user.
  auto keep = self();
  const bool invite = method == SipMethod::INVITE;
  // A re-INVITE carries an offer in every case, an UPDATE only on request. Without one it has no
  // body and no Content-Type, and still carries the session timer header.
  const bool withOffer = invite || options.sdpOffer;
  std::vector<std::string> extraHeaders = options.extraHeaders;
  extraHeaders.push_back("Contact: " + contact_);
  if (invite) extraHeaders.push_back("Content-Type: application/sdp");
  // The refresher is named from the view of this request, in which we are the UAC: with an
  // interval of 90 and ourselves as refresher the header reads "Session-Expires:
  // 90;refresher=uac".
  if (sessionTimers_.running) {
    extraHeaders.push_back("Session-Expires: " + std::to_string(sessionTimers_.currentExpires) +
                           ";refresher=" + (sessionTimers_.refresher ? "uac" : "uas"));
  }
  if (!invite && withOffer) extraHeaders.push_back("Content-Type: application/sdp");

  std::optional<std::string> body;
  if (withOffer) {
    const std::optional<Json> constraints =
        options.rtcOfferConstraints ? options.rtcOfferConstraints : rtcOfferConstraints_;
    auto creating = createLocalDescription(SdpType::offer, constraints);
    const RTCSessionDescription offer = co_await std::move(creating);
    // The hold flags are read after the wait for the offer, so a hold that changed in the meantime
    // is already in the directions sent.
    body = mangleOffer(offer.sdp);
    logger().debug("emit \"sdp\"");
    emit(EventSdp{});
  }
  // The call may have ended while the offer was being made. Then nothing is sent, and the
  // re-offer's handlers hear neither success nor failure.
  if (terminated()) co_return;

  std::weak_ptr<WebRtcSession> weak = keep;
  // Shared by every run of the success handler, so that a repeated 2xx is recognised even while
  // the first one is still being applied.
  auto answered = std::make_shared<bool>(false);
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnSuccessResponse>(
      [weak, method, options, answered](const EventOnSuccessResponse& event) {
        auto s = weak.lock();
        if (!s) return;
        quillmarsh::detach(s->reOfferAnswered(method, options, event.response, answered),
                           [](std::exception_ptr e) {
                             logger().error("re-offer answer", quillmarsh::describeException(e));
                           });
      });
  handlers->on<EventOnErrorResponse>([weak, method, options](const EventOnErrorResponse& event) {
    const auto s = openSession(weak);
    if (!s) return;
    if (options.retryAfterGlare && event.response && event.response->status_code == 491) {
      // The peer's offer crossed ours, so ours goes out once more after the back-off, with the
      // state of that moment.
      ReOfferOptions again = options;
      // One retry at most: a second 491 finds the flag off and goes to reOfferFailed(). Until the
      // retry has its outcome, the caller's handlers are told nothing about the first 491.
      again.retryAfterGlare = false;
      s->glareRetryPending_ = true;
      s->glareRetryTimer_ = timers::setTimeout(
          [weak, method, again] {
            auto s2 = weak.lock();
            if (!s2) return;
            s2->glareRetryPending_ = false;
            s2->glareRetryTimer_ = {};
            if (s2->terminated()) return;
            if (method == SipMethod::INVITE) {
              s2->sendReinvite(again);
            } else {
              s2->sendUpdate(again);
            }
          },
          glareRetryDelay());
      return;
    }
    s->reOfferFailed(options);
  });
  // A timeout, a transport error and a dialog error concern the whole call, so they go to the
  // session's own handling and not to reOfferFailed().
  handlers->on<EventOnRequestTimeout>([weak](const EventOnRequestTimeout&) {
    if (auto s = weak.lock()) s->onRequestTimeout();
  });
  handlers->on<EventOnTransportError>([weak](const EventOnTransportError&) {
    if (auto s = weak.lock()) s->onTransportError();
  });
  handlers->on<EventOnDialogError>([weak](const EventOnDialogError&) {
    if (auto s = weak.lock()) s->onDialogError();
  });
  sendRequest(method, {.extraHeaders = std::move(extraHeaders),
                       .eventHandlers = std::move(handlers),
                       .body = std::move(body)});
}

QCoro::Task<> WebRtcSession::reOfferAnswered(SipMethod method, ReOfferOptions options,
                                             std::shared_ptr<IncomingResponse> response,
                                             std::shared_ptr<bool> answered) {
  auto keep = self();
  if (terminated() || !response) co_return;
  const bool invite = method == SipMethod::INVITE;
  // Every copy of a 2xx to a re-INVITE is acknowledged; only the first one is read.
  if (invite) sendRequest(SipMethod::ACK);
  if (!invite) handleSessionTimersInIncomingResponse(*response);
  if (*answered) co_return;
  *answered = true;
  // Placed after the duplicate check, so the timer headers of a re-INVITE's 2xx are read once,
  // however often it is repeated.
  if (invite) handleSessionTimersInIncomingResponse(*response);

  // An UPDATE sent without an offer has no answer to apply, so any 2xx is already its success.
  if (!invite && !options.sdpOffer) {
    EventSucceeded succeeded;
    succeeded.response = response;
    options.eventHandlers->emit(succeeded);
    co_return;
  }
  const bool hasBody =
      response->body && (invite ? !response->body->empty() : !utils::trim(*response->body).empty());
  // A 2xx without a usable answer leaves our offer open, so it counts as a failure.
  // "Application/SDP; charset=utf-8" passes the check, a missing Content-Type does not.
  if (!hasBody || !offer_support::isSdpContentType(response->getHeader("content-type"))) {
    reOfferFailed(options);
    co_return;
  }
  logger().debug("emit \"sdp\"");
  emit(EventSdp{});
  const std::string body = *response->body;
  auto applying = applyRemoteDescription(body, RTCSdpType::answer);
  // The result is the error text, or none when the answer was applied. On an error the re-offer's
  // own handlers are told first, then the session.
  const std::optional<std::string> failure = co_await std::move(applying);
  if (failure) {
    reOfferFailed(options);
    remoteDescriptionFailed(*failure);
    co_return;
  }
  EventSucceeded succeeded;
  succeeded.response = response;
  options.eventHandlers->emit(succeeded);
}

// Rewrites only the directions in the text to be sent. With only our own hold on, sendrecv becomes
// sendonly and recvonly becomes inactive, while sendonly and inactive stay as they are. With no
// hold on either side the text is returned untouched, without a round trip through the parser.
std::string WebRtcSession::mangleOffer(const std::string& sdp) const {
  if (!localHold_ && !remoteHold_) return sdp;
  auto parsed = webrtc::SdpMessage::parse(sdp);
  // The engine's own offer always parses; anything else goes out as it is.
  if (!parsed) return sdp;
  if (localHold_ && remoteHold_) {
    logger().debug("mangleOffer() | both on hold, mangling offer");
  } else if (localHold_) {
    logger().debug("mangleOffer() | me on hold, mangling offer");
  } else {
    logger().debug("mangleOffer() | remote on hold, mangling offer");
  }
  for (webrtc::SdpMedia& media : parsed->media) {
    if (!isAudioOrVideo(media)) continue;
    // A section without a direction counts as sendrecv, the SDP default, so hold reaches it too.
    const std::string direction = media.direction().value_or("sendrecv");
    if (localHold_ && remoteHold_) {
      media.setDirection("inactive");
    } else if (direction == "sendrecv") {
      media.setDirection(localHold_ ? "sendonly" : "recvonly");
    } else if (direction == "recvonly") {
      media.setDirection("inactive");
    }
  }
  return parsed->toString();
}

// True means that the offer was set going, not that the peer took it; the result comes through the
// handlers. False means that nothing was sent and neither handlers nor tracks were touched.
bool WebRtcSession::renegotiate(RenegotiateOptions options) {
  logger().debug("renegotiate()");
  auto handlers = options.eventHandlers ? options.eventHandlers : std::make_shared<EventManager>();
  const std::optional<Json> offerConstraints =
      options.rtcOfferConstraints ? options.rtcOfferConstraints : rtcOfferConstraints_;
  const Json mediaConstraints = options.mediaConstraints.value_or(Json::object());
  if (status_ != RtcSessionState::waitingForAck && status_ != RtcSessionState::confirmed) {
    return false;
  }
  bool upgradeToVideo = false;
  try {
    // Video counts as asked for unless it is expressly false: {} asks for it, {"video": false}
    // does not, except when "mandatory" has a video entry.
    const bool asksVideo =
        !mediaConstraints.is_object() || !mediaConstraints.contains("video") ||
        mediaConstraints.at("video") != false ||
        (mediaConstraints.contains("mandatory") && mediaConstraints.at("mandatory").is_object() &&
         mediaConstraints.at("mandatory").contains("video"));
    const bool receivesVideoAsked = offerConstraints && offerConstraints->is_object() &&
                                    offerConstraints->contains("offerToReceiveVideo");
    upgradeToVideo = asksVideo && !receivesVideoAsked;
  } catch (const std::exception& e) {
    logger().warning(std::string("Failed to determine upgrade to video: ") + e.what());
  }
  // Must come before the listener below is added. That listener goes on the caller's own event
  // manager, and a refused call would otherwise leave it there, able to end the session on a later
  // failure.
  if (!canReOffer()) return false;

  std::weak_ptr<WebRtcSession> weak = self();
  // A failed renegotiation ends the call with a 500 instead of going on with the earlier media.
  handlers->on<EventCallFailed>([weak](const EventCallFailed&) {
    const auto s = openSession(weak);
    if (!s) return;
    s->terminateQuietly({{"cause", "WebRTC Error"},
                         {"status_code", 500},
                         {"reason_phrase", "Media Renegotiation Failed"}},
                        "renegotiate()");
  });
  setLocalMediaStatus();
  ReOfferOptions reOffer{.extraHeaders = options.extraHeaders,
                         .eventHandlers = handlers,
                         .rtcOfferConstraints = offerConstraints};
  if (options.useUpdate) {
    reOffer.sdpOffer = true;
    sendUpdate(std::move(reOffer));
  } else {
    if (!audioOnly_ && upgradeToVideo) {
      // Sessions here are audio-only; a session without the policy offers with what it has.
      logger().debug("renegotiate() | video upgrade offered with the current media");
    }
    sendReinvite(std::move(reOffer));
  }
  return true;
}

// ---- hold

bool WebRtcSession::hold(const GrammarMap& options, HoldDone done) {
  logger().debug("hold()");
  return changeHold(true, options, std::move(done));
}

bool WebRtcSession::unhold(const GrammarMap& options, HoldDone done) {
  logger().debug("unhold()");
  return changeHold(false, options, std::move(done));
}

bool WebRtcSession::changeHold(bool hold, const GrammarMap& options, HoldDone done) {
  if (status_ != RtcSessionState::waitingForAck && status_ != RtcSessionState::confirmed) {
    return false;
  }
  // Asking for the state already in force returns false and sends nothing. A refusal by
  // canReOffer() also comes before the flag changes, so the flag never tells of a hold that was
  // not started.
  if (localHold_ == hold || !canReOffer()) return false;
  // Set before anything else, because setLocalMediaStatus() takes the track state from it and
  // mangleOffer() the directions of the offer.
  localHold_ = hold;
  // The tracks are switched and the event is emitted at once, before the peer has answered the
  // offer.
  if (hold) {
    onhold(Originator::local);
  } else {
    onunhold();
  }

  auto handlers = std::make_shared<EventManager>();
  // The callback runs on success only; a failure ends the call through the other listener without
  // calling it.
  handlers->on<EventSucceeded>([done](const EventSucceeded& event) {
    if (done) done(event.response);
  });
  std::weak_ptr<WebRtcSession> weak = self();
  handlers->on<EventCallFailed>([weak, hold](const EventCallFailed&) {
    const auto s = openSession(weak);
    if (!s) return;
    s->terminateQuietly({{"cause", "WebRTC Error"},
                         {"status_code", 500},
                         {"reason_phrase", hold ? "Hold Failed" : "Unhold Failed"}},
                        hold ? "hold()" : "unhold()");
  });
  // With the retry on, a hold that crosses an offer of the peer is sent again once instead of
  // ending the call at the first 491.
  ReOfferOptions reOffer{.extraHeaders = session_support::textList(options, "extraHeaders"),
                         .eventHandlers = handlers,
                         .retryAfterGlare = true};
  if (options.find("useUpdate")) {
    // Hold is told to the peer by the directions in the offer, so an UPDATE without one would not
    // carry it.
    reOffer.sdpOffer = true;
    sendUpdate(std::move(reOffer));
  } else {
    sendReinvite(std::move(reOffer));
  }
  return true;
}

GrammarMap WebRtcSession::isOnHold() const {
  return {{"local", localHold_}, {"remote", remoteHold_}};
}

// Changes no flag itself: the caller must have set the hold flag first, or the tracks would be set
// for the old state.
void WebRtcSession::onhold(Originator originator) {
  logger().debug("session onhold");
  setLocalMediaStatus();
  EventCallHold event;
  event.session = shared_from_this();
  event.originator = originator;
  logger().debug("emit \"hold\"");
  emit(event);
}

// The end of one hold does not have to open the tracks: if the other side still holds, or the
// microphone is muted, setLocalMediaStatus() keeps the microphone off.
void WebRtcSession::onunhold() {
  logger().debug("session onunhold");
  setLocalMediaStatus();
  EventCallUnhold event;
  event.session = shared_from_this();
  logger().debug("emit \"unhold\"");
  emit(event);
}

// ---- the local tracks and mute

void WebRtcSession::setLocalMediaStatus() {
  // The microphone is on only when neither side holds and the user has not muted; video follows
  // the holds alone. Both are worked out afresh from the flags, so the order in which hold and
  // mute came does not matter.
  const bool flows = !localHold_ && !remoteHold_;
  toggleMuteAudio(!(flows && !audioMuted_));
  toggleMuteVideo(!flows);
}

void WebRtcSession::toggleMuteAudio(bool mute) {
  if (!localMediaStream_) {
    logger().warning("Went to mute audio but local stream is null");
    return;
  }
  // A disabled track stays in the stream, so muting takes effect without a new offer to the peer.
  for (const auto& track : localMediaStream_->getAudioTracks()) track->setEnabled(!mute);
}

void WebRtcSession::toggleMuteVideo(bool mute) {
  if (!localMediaStream_) {
    logger().warning("Went to mute video but local stream is null");
    return;
  }
  // An audio-only call has no video track, so there is nothing to do and nothing worth a warning.
  for (const auto& track : localMediaStream_->getVideoTracks()) track->setEnabled(!mute);
}

void WebRtcSession::mute() {
  logger().debug("mute()");
  // A second mute emits no second event. A mute during a hold is only recorded, as the microphone
  // is already off, and it then keeps the microphone off after the unhold.
  if (audioMuted_) return;
  audioMuted_ = true;
  logger().debug("session onmute");
  setLocalMediaStatus();
  EventCallMuted event;
  event.session = shared_from_this();
  event.audio = true;
  logger().debug("emit \"muted\"");
  emit(event);
}

void WebRtcSession::unmute() {
  logger().debug("unmute()");
  if (!audioMuted_) return;
  audioMuted_ = false;
  // While we hold the call the microphone stays off (unhold opens it), but the unmute is told at
  // once: the screens must not show "muted" once audio flows again.
  if (!localHold_) toggleMuteAudio(false);
  logger().debug("session onunmute");
  // Settles both tracks from all the flags, so while the peer holds the call the microphone ends
  // up off although audioMuted_ is now false.
  setLocalMediaStatus();
  EventCallUnmuted event;
  event.session = shared_from_this();
  event.audio = true;
  logger().debug("emit \"unmuted\"");
  emit(event);
}

}  // namespace corvane
