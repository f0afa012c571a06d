#pragma once
// A thin handle over one call session, as the facade (`SIPUAHelper`) hands it to its listeners:
// the voice service answers, ends and reads calls through it. The facade keeps it from the
// session's announcement until its failed or ended notification, and sets `state` to every call
// state it notifies.
//
//   void callStateChanged(const std::shared_ptr<corvane::Call>& call,
//                         const corvane::CallState& state) override {
//     if (state.state == corvane::CallStateEnum::CALL_INITIATION &&
//         call->direction() == corvane::Direction::incoming) {
//       call->answer(helper.buildCallOptions(true));
//     }
//   }
//
// Also here: `IncomingRefer`, the peer's request to transfer a call, which the facade hands to
// its listeners (`SipUaHelperListener::onNewRefer`) and declines unless one of them accepts it.
#include <corvane/event_manager/call_events.h>
#include <corvane/facade/enums.h>
#include <corvane/grammar_value.h>
#include <corvane/rtc_session.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmarsh/webrtc/peer_connection.h"

namespace corvane {

class WebRtcSession;

class Call {
 public:
  Call(SessionKey id, std::shared_ptr<WebRtcSession> session,
       CallStateEnum state = CallStateEnum::CALL_INITIATION);

  // The session's id.
  const SessionKey id;
  const std::shared_ptr<WebRtcSession> session;
  // The last state notified.
  CallStateEnum state() const { return state_; }

  // Answers a ringing incoming call; the answer runs on, its failure is logged (and reported as
  // the call's FAILED state by the session).
  void answer(GrammarMap options);
  // Sends early media on a ringing incoming call: the session's early answer (its media set up,
  // our answer in a 183) while it rings on; a later answer() sends the same answer in the 200.
  // Runs on; its failure is logged (a call whose media cannot be set up fails, one whose INVITE
  // had no offer rings on without early media).
  void answerEarly(GrammarMap options);
  // Stops every local and remote track of the peer connection, then ends the call unless it
  // ended already (CANCEL, rejection or BYE, as the session's state asks). Throws the session's
  // InvalidStateError for a call that failed.
  void hangup(const std::optional<GrammarMap>& options = std::nullopt);
  // The session's hold and unhold: a re-offer with the held directions (options "useUpdate",
  // "extraHeaders"); false when it cannot go out now (the call is not established, or another
  // offer is in progress either way) or the call is already in that state.
  bool hold(const GrammarMap& options = {});
  bool unhold(const GrammarMap& options = {});
  // {"local": held by us, "remote": held by the peer}.
  GrammarMap isOnHold() const;
  // The session's microphone mute: the local audio tracks are switched off, nothing reaches the
  // peer. A mute survives hold; an unmute while held opens the microphone with the unhold.
  void mute();
  void unmute();
  bool muted() const;
  // The session's DTMF (options "duration" and "interToneGap", milliseconds).
  void sendDTMF(const std::string& tones, GrammarMap options = {});

  Direction direction() const;
  // The user part of the peer's URI (the whole text of a URI of another scheme, such as a
  // tel: caller); empty when there is none.
  std::string remoteIdentity() const;
  // The peer's display name; empty when there is none.
  std::string remoteDisplayName() const;
  // None before the peer connection exists and after it closed.
  quillmarsh::webrtc::RTCPeerConnectionPtr peerConnection() const;
  // Whether the initial INVITE's SDP (the received one for an incoming call, ours for an
  // outgoing one) has a video section; false without an INVITE or an SDP body.
  bool remoteHasVideo() const;

 private:
  // Set by the helper as it notifies each state.
  friend class SIPUAHelper;
  CallStateEnum state_;
};

// The peer's REFER on a call, accepted with 202 by the session and waiting for the application.
// `accept` dials the target (the facade's audio-only call options under the given ones), and
// its progress goes back to the peer in NOTIFYs; `decline` ends the peer's refer subscription
// with a final NOTIFY carrying "SIP/2.0 603 Decline". A REFER that nobody accepts is declined:
// at the latest when the last reference to it goes.
class IncomingRefer {
 public:
  using Accept = std::function<bool(const GrammarMap& options)>;
  using Decline = std::function<void()>;

  IncomingRefer(std::shared_ptr<URI> target, Accept accept, Decline decline);
  ~IncomingRefer();
  IncomingRefer(const IncomingRefer&) = delete;
  IncomingRefer& operator=(const IncomingRefer&) = delete;

  // The transfer target as an address of record (scheme, user and host).
  const std::shared_ptr<URI>& target() const { return target_; }
  // Starts the call to the target; `options` are laid over the facade's audio-only defaults.
  // False when the call can no longer be transferred, or when the REFER was decided already.
  bool accept(const GrammarMap& options = {});
  // Refuses the transfer; nothing when the REFER was decided already.
  void decline();
  bool decided() const { return decided_; }
  bool accepted() const { return accepted_; }

 private:
  std::shared_ptr<URI> target_;
  Accept accept_;
  Decline decline_;
  bool decided_ = false;
  bool accepted_ = false;
};

}  // namespace corvane
