// The voice service's in-call controls: answer, decline, hang up, confirmed hold and resume,
// mute and DTMF, all on the active call.

#include <utility>

#include <corvane/facade/call_options.h>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "features/voice/data/sip_hold_adapter.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

using voice_service_detail::fromStd;
using voice_service_detail::grammarOf;
using voice_service_detail::toStd;

// Works on a copy of the active call pointer and does nothing when there is no call or it is an
// outgoing one. A throw while building the options or answering ends here: it is logged and
// published as the error text, so the awaiting caller does not see it.
QCoro::Task<> SipUaVoiceService::answer() {
  const CallPtr call = activeCall_;
  if (!call || call->direction() != corvane::Direction::incoming) co_return;
  try {
    corvane::GrammarMap options = helper_->buildCallOptions(true);
    options.set(std::string(corvane::call_option::audioOnly), corvane::GrammarValue(true));
    auto constraints = std::make_shared<corvane::GrammarMap>();
    constraints->set("audio", grammarOf(audioConstraints()));
    // Video stays off even when the caller offers it; the log entry below records both the offer
    // and that refusal.
    constraints->set("video", corvane::GrammarValue(false));
    options.set(std::string(corvane::call_option::mediaConstraints),
                corvane::GrammarValue(std::move(constraints)));
    log_.write(LogSeverity::info, LogSource::sip,
               QStringLiteral("Answer media: offeredVideo=") +
                   (call->remoteHasVideo() ? QStringLiteral("true") : QStringLiteral("false")) +
                   QStringLiteral(", acceptedVideo=false"),
               {.operation = QStringLiteral("call.mediaPolicy")});
    call->answer(std::move(options));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.answer"), error);
    publish({.error = QStringLiteral("The call could not be answered: ") +
                      fromStd(describeException(error))});
  }
  co_return;
}

void SipUaVoiceService::decline() {
  const CallPtr call = activeCall_;
  if (!call || call->direction() != corvane::Direction::incoming) return;
  // Recorded before the hang-up, so an end reported while hangupCall is still running already
  // finds the id in the set.
  declinedCallIds_.insert(idFor(call));
  corvane::GrammarMap options;
  // 603 is SIP's Decline status, which turns the call down for the callee as a whole, not just for
  // this device.
  options.set("status_code", corvane::GrammarValue(603));
  hangupCall(call, QStringLiteral("The call could not be declined"), options);
}

void SipUaVoiceService::hangup() {
  if (conferenceMode_) {
    endConference();
    return;
  }
  // Runs ahead of the loop so that attempts still pending are invalidated before the existing legs
  // are ended.
  invalidatePendingCalls();
  for (const CallPtr& call : distinctLegs()) {
    hangupCall(call, QStringLiteral("The call could not be ended"));
  }
  emitState(state_);
}

// The wanted direction is the opposite of the published isHeld. While a change is in flight a
// further press is dropped, not queued, since isHeld may not yet show that change's outcome.
void SipUaVoiceService::toggleHold() {
  if (!activeCall_ || !state_.currentCall || holdChangesInFlight_ > 0) return;
  detach(changeHold(activeCall_, !state_.currentCall->isHeld), [this](std::exception_ptr error) {
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.toggleHold"), error);
  });
}

// Answers true only for a confirmed change. A call that is no longer a leg, a stopped service or
// an unconfirmed request gives false, while an exception from the chain is rethrown after the
// bookkeeping.
QCoro::Task<bool> SipUaVoiceService::changeHold(CallPtr call, bool hold) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // A count, not a flag, because changes can queue: with two waiting, the first to finish leaves 1
  // and holdPending stays true until the second brings it to 0. The transfer methods refuse to
  // start while it is above zero.
  ++holdChangesInFlight_;
  publish({.holdPending = true, .clearError = true});
  // The null test matters because an empty call would otherwise equal an empty leg slot.
  const auto isLeg = [this](const CallPtr& c) {
    return c && (c == consultCall_ || c == primaryCall_ || c == bridgeCall_);
  };
  auto change = [this, wanted, call, hold, isLeg]() -> QCoro::Task<bool> {
    // explicit: the start of a queued change, which also asks that the call is still a leg
    if (!wanted || !isLeg(call) || stopped_) co_return false;
    const bool confirmed =
        co_await core::guarded(wanted, SipHoldAdapter::setHeld(call, hold)).orReturn(false);
    // Asked again because the call may have ended during the wait; its result then changes no
    // published error.
    if (isLeg(call) && !stopped_) {
      if (confirmed) {
        publish({.clearError = true});
      } else {
        publish({.error = hold ? QStringLiteral("Hold was not confirmed. Please try again.")
                               : QStringLiteral("Resume was not confirmed. Please try again.")});
      }
    }
    co_return confirmed;
  };
  bool confirmed = false;
  std::exception_ptr failure;
  try {
    confirmed = co_await holdChain_.run(change);
  } catch (...) {
    // Kept instead of leaving at once, so the count still drops; otherwise one failure would block
    // later holds and transfers.
    failure = std::current_exception();
  }
  // explicit: a failed change reaches it too, and answers false (not a throw) once the service is
  // gone
  if (!wanted) co_return false;
  --holdChangesInFlight_;
  publish({.holdPending = holdChangesInFlight_ > 0});
  if (failure) std::rethrow_exception(failure);
  co_return confirmed;
}

void SipUaVoiceService::toggleMute() {
  const CallPtr call = activeCall_;
  if (!call || !state_.currentCall) return;
  // The choice follows the published state, not a query to the call.
  if (state_.currentCall->isMuted) {
    tryCallAction(QStringLiteral("The microphone could not be unmuted"), [&] { call->unmute(); });
  } else {
    tryCallAction(QStringLiteral("The microphone could not be muted"), [&] { call->mute(); });
  }
}

void SipUaVoiceService::sendDtmf(QString tones) {
  const CallPtr call = activeCall_;
  if (!call || !state_.currentCall) return;
  const VoiceCallPhase phase = state_.currentCall->phase;
  // Tones are accepted on a held call too; in any other phase they are dropped without an error.
  if (phase != VoiceCallPhase::active && phase != VoiceCallPhase::held) return;
  tryCallAction(QStringLiteral("The DTMF tone could not be sent"), [&] {
    corvane::GrammarMap options;
    options.set("duration", corvane::GrammarValue(100));
    options.set("interToneGap", corvane::GrammarValue(50));
    call->sendDTMF(toStd(tones), std::move(options));
  });
}

}  // namespace quillmarsh
