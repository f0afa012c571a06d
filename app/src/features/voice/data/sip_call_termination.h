#pragma once
// The end of a SIP call as the screens tell it: one sentence and whether it counts as a failure
// (shown as an error, logged at error level). The voice service asks for it when a call reaches
// ENDED or FAILED:
//
//   const SipCallTermination end = SipCallTermination::from(
//       state, /*declinedLocally=*/declined.contains(id), /*wasConnected=*/startedAt.has_value(),
//       /*wasRinging=*/phase == VoiceCallPhase::ringing);
//   if (end.isFailure) publishError(end.message);
//
// An end the user chose or expects (declined, cancelled, busy, no answer, a normal hang-up) is
// no failure; a technical cause or a failure status is, with a sentence that says what to do.

#include <QString>

#include <corvane/facade/sip_ua_helper_listener.h>

namespace quillmarsh {

struct SipCallTermination {
  QString message;
  bool isFailure = false;

  // `state` is the facade's ENDED or FAILED notification; `declinedLocally`: the user declined
  // this incoming call; `wasConnected`: it was answered (had a start time); `wasRinging`: its
  // screen phase was ringing when it ended.
  static SipCallTermination from(const corvane::CallState& state, bool declinedLocally,
                                 bool wasConnected, bool wasRinging);

  friend bool operator==(const SipCallTermination&, const SipCallTermination&) = default;
};

}  // namespace quillmarsh
