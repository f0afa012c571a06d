// The peer's offers inside an established call: a re-INVITE (with an offer, or without a body,
// when ours goes in the 200) and an UPDATE (with an offer or without a body). Every offer goes
// through one step, which follows the peer's hold and makes our answer.
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/media_policy.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <utility>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/sdp.h"
#include "rtc_session/offer_support.h"
#include "rtc_session/session_support.h"

namespace corvane {

using webrtc::RTCSdpType;
using webrtc::RTCSessionDescription;

namespace {

// What the peer's offer asks: video it brings, and whether it holds the call.
struct OfferIntent {
  // Set for a video section with a nonzero port, and left false in an audio-only session whatever
  // the peer offers.
  bool videoUpgrade = false;
  // Needs at least one counted section, and each counted one must be sendonly or inactive.
  bool hold = false;
};

// Reads the sections one by one. Audio sendonly with video sendrecv is no hold in an ordinary
// call, but in an audio-only session the video is not counted and the same offer is a hold. A null
// sdp asks for neither.
OfferIntent readOffer(const webrtc::SdpMessage* sdp, bool audioOnly) {
  OfferIntent out;
  if (!sdp) return out;
  bool offeredVideo = false;
  bool counted = false;
  bool allHeld = true;
  for (const webrtc::SdpMedia& media : sdp->media) {
    const bool audio = media.type() == "audio";
    const bool video = media.type() == "video";
    if (video && media.port() != 0) offeredVideo = true;
    // Port 0 marks a section as refused or switched off, so its direction says nothing about hold.
    if (media.port() == 0 || !(audio || (video && !audioOnly))) continue;
    counted = true;
    const std::string direction = sdp->directionOf(media);
    if (direction != "sendonly" && direction != "inactive") allHeld = false;
  }
  if (audioOnly) {
    logger().info(std::string("Remote media update: offeredVideo=") +
                  (offeredVideo ? "true" : "false") + ", acceptedVideo=false, audioOnly=true");
  } else {
    out.videoUpgrade = offeredVideo;
  }
  // allHeld starts true, so without counted an offer with no active section would pass for a hold.
  out.hold = counted && allHeld;
  return out;
}

}  // namespace

// The order matters: the camera is added before the answer is made so that the answer can carry
// its video, and the peer's description is applied before an answer to it is created. On failure
// this replies to the request itself where it can and then throws, so callers must not send a
// second reply. On success nothing has been sent, and the caller sends the returned answer.
QCoro::Task<RTCSessionDescription> WebRtcSession::processInDialogSdpOffer(
    std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  logger().debug("_processInDialogSdpOffer()");
  const OfferIntent intent = readOffer(session_support::sdpOf(*request), audioOnly_);
  if (intent.videoUpgrade && connection_) {
    std::weak_ptr<WebRtcSession> weak = keep;
    const std::function<bool()> stillOpen = [weak] { return openSession(weak) != nullptr; };
    auto adding =
        rtc_session::addCameraForVideoOffer(*engine_, connection_, localMediaStream_, stillOpen);
    // When no camera could be added the offer is still answered, just without new local video.
    if (co_await std::move(adding)) emitStream(Originator::local, localMediaStream_);
  }
  logger().debug("emit \"sdp\"");
  emit(EventSdp{});
  const std::optional<std::string> offer = sdpOfferToWebRTC(request->body);
  // The camera wait and the handlers of the event above can both end the session, and then the
  // offer must not be applied.
  throwIfTerminated();

  const std::string offerText = offer.value_or("");
  auto applying = applyRemoteDescription(offerText, RTCSdpType::offer);
  if (const std::optional<std::string> failure = co_await std::move(applying)) {
    // The session may have ended during the wait, so 488 goes out only while it is live.
    if (!terminated()) request->reply(488);
    remoteDescriptionFailed(*failure);
    throw ErrorImpl("peerconnection.setRemoteDescription() failed");
  }
  throwIfTerminated();

  // The hold events mark changes, not offers: a second offer that holds an already held call
  // matches neither branch. The flag changes before the callback, so code run from it sees the new
  // state.
  if (remoteHold_ && !intent.hold) {
    remoteHold_ = false;
    onunhold();
  } else if (!remoteHold_ && intent.hold) {
    remoteHold_ = true;
    onhold(Originator::remote);
  }
  throwIfTerminated();

  RTCSessionDescription answer;
  bool created = true;
  try {
    auto creating = createLocalDescription(SdpType::answer, rtcAnswerConstraints_);
    answer = co_await std::move(creating);
  } catch (...) {
    created = false;
  }
  if (!created) {
    // A session that ended meanwhile sends nothing more.
    throwIfTerminated();
    request->reply(500);
    throw ErrorImpl("_createLocalDescription() failed");
  }
  co_return answer;
}

// With a body, the answer is prepared first and the 200 waits until the application calls accept
// on the event. Without a body there is no event, and our offer is sent at once.
QCoro::Task<> WebRtcSession::receiveReinvite(std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  logger().debug("receiveReinvite()");
  // answerReinvite() reads this flag later, so a value left from an earlier request without a body
  // would get an ordinary answer mangled as an offer.
  lateSdp_ = false;
  // Recorded before the first wait, so that endPeerOffers() finds the request if the dialog ends
  // meanwhile.
  keepPeerOffer(request);

  if (!request->body || request->body->empty()) {
    // A request without an offer gets ours in the 200, and the peer's answer comes in the ACK.
    lateSdp_ = true;
    RTCSessionDescription offer;
    bool created = true;
    try {
      auto creating = createLocalDescription(SdpType::offer, rtcOfferConstraints_);
      offer = co_await std::move(creating);
    } catch (...) {
      created = false;
    }
    if (terminated()) co_return;
    if (!created) {
      request->reply(500);
      co_return;
    }
    answerReinvite(request, offer.sdp);
    co_return;
  }

  auto answering = answerInDialogOffer(request, "receiveReinvite() | offer not answered: ");
  const std::optional<RTCSessionDescription> answer = co_await std::move(answering);
  // No answer means the request was already handled as far as possible, so the application gets no
  // event.
  if (!answer) co_return;
  const session_support::OfferedMedia offered = session_support::scanOffer(*request);
  EventReInvite event;
  event.request = request;
  event.hasAudio = offered.audioLine;
  event.hasVideo = offered.videoLine;
  // The application may keep the event longer than the call lasts, so its callbacks must not keep
  // the session alive.
  std::weak_ptr<WebRtcSession> weak = keep;
  const std::string sdp = answer->sdp;
  event.accept = [weak, request, sdp] {
    const auto s = openSession(weak);
    if (!s) return;
    try {
      s->answerReinvite(request, sdp);
    } catch (const std::exception& e) {
      logger().error(std::string("Got anerror on re-INVITE: ") + e.what());
    }
  };
  // No open check is needed here, because rejectReinvite() tests the status itself.
  event.reject = [weak, request] {
    if (auto s = weak.lock()) s->rejectReinvite(request, {});
  };
  emit(event);
}

// Returns false and sends nothing unless the session is confirmed. A code outside 300 to 699
// throws before any reply, so the request stays unanswered; 200, for example, cannot be used to
// reject.
bool WebRtcSession::rejectReinvite(const std::shared_ptr<IncomingRequest>& request,
                                   const GrammarMap& options) {
  if (status_ != RtcSessionState::confirmed) return false;
  // The code stays 64 bits wide until the range test is done, so a huge value is refused instead
  // of being cut down to a valid int. Empty options, as the event's reject passes, give 403.
  const auto code =
      static_cast<std::int64_t>(session_support::number(options, "status_code").value_or(403));
  const std::optional<std::string> reasonPhrase = session_support::text(options, "reason_phrase");
  if (code < 300 || code > 699) {
    throw TypeError("Invalid status_code: " + std::to_string(code));
  }
  logger().info("Rejecting with status code: " + std::to_string(code) +
                ", reason: " + reasonPhrase.value_or(""));
  request->reply(static_cast<int>(code), reasonPhrase,
                 session_support::textList(options, "extraHeaders"));
  return true;
}

// Sends the 200 for both kinds of re-INVITE. The session timer step gets the header list before
// the reply, so whatever it adds goes out with the 200.
void WebRtcSession::answerReinvite(const std::shared_ptr<IncomingRequest>& request,
                                   std::string sdp) {
  std::vector<std::string> extraHeaders{"Contact: " + contact_};
  handleSessionTimersInIncomingRequest(*request, extraHeaders);
  // With lateSdp_ set the text is our own offer; otherwise it is the answer to the peer's and goes
  // out unchanged.
  if (lateSdp_) sdp = mangleOffer(sdp);
  std::weak_ptr<WebRtcSession> weak = self();
  // The wait for the ACK starts from the reply's callback, not from this call. The 2xx timer gets
  // the same headers and body, since a 2xx is repeated until its ACK arrives.
  request->reply(200, std::nullopt, extraHeaders, sdp, [weak, request, extraHeaders, sdp] {
    const auto s = openSession(weak);
    if (!s) return;
    s->status_ = RtcSessionState::waitingForAck;
    s->setInvite2xxTimer(request, extraHeaders, sdp);
    s->setACKTimer();
  });
}

// Unlike a re-INVITE, an UPDATE needs no decision from the application: the event only informs it,
// and the reply follows by itself.
QCoro::Task<> WebRtcSession::receiveUpdate(std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  logger().debug("receiveUpdate()");
  EventUpdate event;
  event.request = request;
  emit(event);

  std::vector<std::string> extraHeaders{"Contact: " + contact_};
  if (!request->body || request->body->empty()) {
    handleSessionTimersInIncomingRequest(*request, extraHeaders);
    request->reply(200, std::nullopt, extraHeaders);
    co_return;
  }
  // Kept only on this path, because a request without a body is answered above without any wait.
  keepPeerOffer(request);
  auto answering = answerInDialogOffer(request, "Got error on UPDATE: ");
  const std::optional<RTCSessionDescription> answer = co_await std::move(answering);
  if (!answer || terminated()) co_return;
  // Session timers are handled only after the offer succeeded, so a refused UPDATE does not touch
  // them.
  handleSessionTimersInIncomingRequest(*request, extraHeaders);
  request->reply(200, std::nullopt, extraHeaders, answer->sdp);
}

void WebRtcSession::keepPeerOffer(const std::shared_ptr<IncomingRequest>& request) {
  // Only the requests still open are kept, so a long call does not pile them up.
  std::erase_if(peerOffers_, [](const auto& kept) { return !session_support::unanswered(*kept); });
  peerOffers_.push_back(request);
}

// The list is emptied before the first reply, so a reply that led back here would find nothing to
// answer twice.
void WebRtcSession::endPeerOffers() {
  // RFC 3261 section 15.1.2: requests still pending when the dialog ends get a final response;
  // the answer made later finds the session terminated and sends nothing.
  for (const auto& request : std::exchange(peerOffers_, {})) {
    if (session_support::unanswered(*request)) request->reply(487);
  }
}

// Turns a failed offer into a logged error and an empty result, which tells the caller to send
// nothing more. A wrong content type is answered with 415 before the session is touched.
QCoro::Task<std::optional<RTCSessionDescription>> WebRtcSession::answerInDialogOffer(
    std::shared_ptr<IncomingRequest> request, std::string failureText) {
  auto keep = self();
  if (!offer_support::isSdpContentType(request->getHeader("content-type"))) {
    logger().debug("invalid Content-Type");
    request->reply(415);
    co_return std::nullopt;
  }
  try {
    auto processing = processInDialogSdpOffer(request);
    co_return co_await std::move(processing);
  } catch (const std::exception& e) {
    // The processing answered the request where it could.
    logger().error(failureText + e.what());
  }
  co_return std::nullopt;
}

}  // namespace corvane
