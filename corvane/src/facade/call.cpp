/*
 * Wraps one call session for the application and holds a transfer request until somebody decides
 * it. Call passes most requests straight to the shared session and keeps just an id and a state of
 * its own; that state is updated from sip_ua_helper.cpp as events arrive. IncomingRefer carries
 * two callbacks and a decided flag, so that the request gets a single decision, and falls back to
 * a decline when the object dies undecided.
 */
#include <corvane/facade/call.h>
#include <corvane/logger.h>
#include <corvane/name_addr_header.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/uri.h>

#include <algorithm>

#include "quillmarsh/core/detach.h"
#include "rtc_session/session_support.h"

namespace corvane {

namespace {

void stopTrack(const quillmarsh::webrtc::MediaStreamTrackPtr& track) {
  if (track && (track->kind() == "audio" || track->kind() == "video")) track->stop();
}

// The cast gives null for a null description or one of another class, and both count as having no
// video.
bool hasVideoSection(const SdpDescription* description) {
  const auto* sdp = dynamic_cast<const session_support::WebRtcSdpDescription*>(description);
  if (!sdp) return false;
  return std::any_of(sdp->message.media.begin(), sdp->message.media.end(),
                     [](const auto& media) { return media.type() == "video"; });
}

}  // namespace

Call::Call(SessionKey id, std::shared_ptr<WebRtcSession> session, CallStateEnum state)
    : id(std::move(id)), session(std::move(session)), state_(state) {}

void Call::answer(GrammarMap options) {
  // A failure inside the asynchronous answer ends up in the log, so the caller learns nothing of
  // it from the return.
  quillmarsh::detach(session->answer(std::move(options)), [](std::exception_ptr error) {
    logger().error("Call.answer() | the answer failed", quillmarsh::describeException(error));
  });
}

void Call::answerEarly(GrammarMap options) {
  quillmarsh::detach(session->answerEarly(std::move(options)), [](std::exception_ptr error) {
    logger().error("Call.answerEarly() | the early answer failed",
                   quillmarsh::describeException(error));
  });
}

// The tracks are taken from the connection before terminate() runs, since ending the session may
// drop the connection. They are stopped even in the ENDED state, where just terminate() is
// skipped.
void Call::hangup(const std::optional<GrammarMap>& options) {
  if (const auto& connection = session->connection()) {
    for (const auto& sender : connection->getSenders()) {
      if (sender) stopTrack(sender->track());
    }
    for (const auto& receiver : connection->getReceivers()) {
      if (receiver) stopTrack(receiver->track());
    }
  } else {
    logger().debug("peerConnection is null, can't stop tracks.");
  }
  if (state_ != CallStateEnum::ENDED) session->terminate(options);
}

bool Call::hold(const GrammarMap& options) {
  return session->hold(options);
}

bool Call::unhold(const GrammarMap& options) {
  return session->unhold(options);
}

GrammarMap Call::isOnHold() const {
  return session->isOnHold();
}

void Call::mute() {
  session->mute();
}

void Call::unmute() {
  session->unmute();
}

bool Call::muted() const {
  return session->audioMuted();
}

void Call::sendDTMF(const std::string& tones, GrammarMap options) {
  session->sendDTMF(tones, std::move(options));
}

Direction Call::direction() const {
  return session->direction();
}

std::string Call::remoteIdentity() const {
  const auto& identity = session->remoteIdentity();
  if (!identity || !identity->uri) return std::string();
  // A caller of another scheme (a carrier's tel: number) has no SIP user, so it is shown by its
  // whole text.
  if (identity->uri->isOpaque()) return identity->uri->opaqueText();
  return identity->uri->user.value_or("");
}

std::string Call::remoteDisplayName() const {
  const auto& identity = session->remoteIdentity();
  return identity ? identity->display_name.value_or("") : std::string();
}

quillmarsh::webrtc::RTCPeerConnectionPtr Call::peerConnection() const {
  return session->connection();
}

bool Call::remoteHasVideo() const {
  if (session->direction() == Direction::incoming) {
    const auto request = session->incomingRequest();
    return request && hasVideoSection(request->parseSDP().get());
  }
  const auto request = session->outgoingRequest();
  return request && hasVideoSection(request->parseSDP().get());
}

// ---- the peer's REFER

IncomingRefer::IncomingRefer(std::shared_ptr<URI> target, Accept accept, Decline decline)
    : target_(std::move(target)), accept_(std::move(accept)), decline_(std::move(decline)) {}

IncomingRefer::~IncomingRefer() {
  if (decided_) return;
  // A destructor must not let an exception out, as that would end the program, so a failing
  // decline callback is logged here.
  try {
    decline();
  } catch (...) {
    logger().error("IncomingRefer | the REFER could not be declined",
                   quillmarsh::describeException(std::current_exception()));
  }
}

bool IncomingRefer::accept(const GrammarMap& options) {
  if (decided_) return false;
  // The flag is set before the callback runs, so a decline() made from inside it, or a second
  // accept(), does nothing. The result is false too when no callback was given.
  decided_ = true;
  accepted_ = accept_ && accept_(options);
  return accepted_;
}

void IncomingRefer::decline() {
  if (decided_) return;
  // Set first, so that a throwing callback is not called a second time by the destructor.
  decided_ = true;
  if (decline_) decline_();
}

}  // namespace corvane
