// The voice service's transfers: blind transfer of the active call by REFER, and the warm
// transfer, which holds the caller, dials a consult call, lets the user switch between the two
// legs or cancel, and completes by REFER with Replaces for the consult dialog.
//
// Every operation advances the transfer generation when it starts and takes a ticket with it;
// every awaited step asks that ticket afterwards: a cancel, a hang-up, a finished call or another
// transfer in between turns the late step into nothing.

#include <utility>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "features/voice/data/sip_refer_adapter.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

using voice_service_detail::fromStd;

namespace {

bool connected(const VoiceCall& call) {
  return call.phase == VoiceCallPhase::active || call.phase == VoiceCallPhase::held;
}

}  // namespace

void SipUaVoiceService::setTransferFailure(const QString& text) {
  publish({.transferPhase = VoiceTransferPhase::failed, .transferError = text});
}

QString SipUaVoiceService::targetFor(const QString& normalized) const {
  if (normalized.contains(u'@') || !credentials_) return normalized;
  return normalized + u'@' + credentials_->realm;
}

void SipUaVoiceService::detachTransferWork(QCoro::Task<> work, const char* operation) {
  detach(std::move(work), [this, wanted = lifetime_.ticket(), operation](std::exception_ptr error) {
    if (wanted) log_.error(LogSource::sip, QString::fromUtf8(operation), error);
  });
}

// ---------------------------------------------------------------- blind transfer

QCoro::Task<bool> SipUaVoiceService::blindTransfer(QString destination) {
  if (conferenceMode_) co_return false;
  if (!activeCall_ || !credentials_ || consultCall_ || holdChangesInFlight_ > 0) {
    setTransferFailure(QStringLiteral("The active call is not ready to transfer."));
    co_return false;
  }
  const QString normalized = normalizeDestination(destination);
  if (normalized.isEmpty()) {
    setTransferFailure(QStringLiteral("Enter an extension or phone number."));
    co_return false;
  }
  ++transferGeneration_;
  const Lifetime::Ticket wanted = lifetime_.ticket(transferGeneration_);
  const CallPtr call = activeCall_;
  publish({.transferPhase = VoiceTransferPhase::completing, .clearTransferError = true});
  const ThreeWayTransferResult result = co_await SipReferAdapter::send(call, targetFor(normalized));
  // explicit: also asks that the transferred call is still the active one
  if (!wanted || activeCall_ != call) co_return false;
  if (result.success) {
    // Its end is recorded as an ordinary finished call.
    hangupCall(call, QStringLiteral("The transferred call could not be released"));
    co_return true;
  }
  setTransferFailure(result.message.value_or(QStringLiteral("Blind transfer failed.")));
  co_return false;
}

// ---------------------------------------------------------------- warm transfer

QCoro::Task<bool> SipUaVoiceService::startConsultTransfer(QString destination,
                                                          std::optional<QString> displayName) {
  const CallPtr primary = primaryCall_ ? primaryCall_ : activeCall_;
  const std::optional<VoiceCall> snapshot =
      state_.primaryCall ? state_.primaryCall : state_.currentCall;
  if (!credentials_ || !primary || !snapshot || !connected(*snapshot)) {
    setTransferFailure(
        QStringLiteral("The primary call must be connected before starting a warm transfer."));
    co_return false;
  }
  if (consultCall_ || consultPending_ || holdChangesInFlight_ > 0) {
    setTransferFailure(QStringLiteral("A consult call is already active."));
    co_return false;
  }
  const QString normalized = normalizeDestination(destination);
  if (normalized.isEmpty()) {
    setTransferFailure(QStringLiteral("Enter a consult extension or phone number."));
    co_return false;
  }
  ++transferGeneration_;
  const Lifetime::Ticket wanted = lifetime_.ticket(transferGeneration_);
  primaryCall_ = primary;
  activeCall_ = primary;
  consultPending_ = true;
  consultName_ =
      displayName && !displayName->trimmed().isEmpty() ? displayName->trimmed() : normalized;
  consultNumber_ = normalized;
  publish({.primaryCall = *snapshot,
           .transferPhase = VoiceTransferPhase::holdingPrimary,
           .activeTransferLeg = VoiceTransferLeg::primary,
           .clearTransferError = true});

  const bool held = co_await changeHold(primary, true);
  // explicit: also asks that the service runs and the primary call is the same
  if (!wanted || stopped_ || primaryCall_ != primary) co_return false;
  if (!held) {
    forgetConsultRequest();
    setTransferFailure(QStringLiteral("Hold was not confirmed; the consult call was not placed."));
    co_return false;
  }
  // Made before the co_await: g++ 12 mishandles some temporaries of its operand.
  QCoro::Task<bool> dialing = dialConsult(normalized, wanted);
  co_return co_await std::move(dialing);
}

QCoro::Task<bool> SipUaVoiceService::dialConsult(QString normalized, Lifetime::Ticket wanted) {
  const int attempt = ++attemptCounter_;
  pendingConsultAttempt_ = attempt;
  // Only the attempt's first failure counts; one reported while the facade is still placing the
  // call has already resumed the caller.
  const auto failed = std::make_shared<bool>(false);
  AttemptFailure onFailure = firstFailureOf(attempt, failed);
  bool started = false;
  std::exception_ptr failure;
  try {
    started = co_await startOutboundSession(targetFor(normalized), attempt, std::move(onFailure));
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: the failure path, which logs unless the service is gone
  if (wanted.objectGone()) co_return false;
  if (failure) {
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.startConsultTransfer"),
               failure);
  }
  // explicit: a failed start reaches it too, and the attempt's own failure report ends it
  if (!wanted || stopped_ || *failed) co_return false;
  if (!started) {
    // The caller is taken off hold with the reason the consult call was not placed.
    forgetConsultRequest();
    const QString reason = failure ? QStringLiteral("The consult call could not be started: ") +
                                         fromStd(describeException(failure))
                                   : QStringLiteral("The consult call could not be started.");
    detachTransferWork(resumePrimaryAfterConsult(reason),
                       "corvane_voice_service.startConsultTransfer");
    co_return false;
  }
  if (state_.transferPhase == VoiceTransferPhase::holdingPrimary) {
    publish({.transferPhase = VoiceTransferPhase::dialingConsult, .clearTransferError = true});
  }
  co_return true;
}

void SipUaVoiceService::forgetConsultRequest() {
  consultPending_ = false;
  consultName_.reset();
  consultNumber_.reset();
}

void SipUaVoiceService::bindConsultCall(const CallPtr& call, const QString& id) {
  consultPending_ = false;
  pendingConsultAttempt_.reset();
  consultCall_ = call;
  activeCall_ = call;
  const VoiceCall snapshot =
      snapshotFor(call, id, VoiceCallPhase::connecting, consultName_, consultNumber_);
  publish({.currentCall = snapshot,
           .consultCall = snapshot,
           .transferPhase = VoiceTransferPhase::dialingConsult,
           .activeTransferLeg = VoiceTransferLeg::consult,
           .clearTransferError = true,
           .clearError = true});
}

void SipUaVoiceService::activateTransferLeg(VoiceTransferLeg leg,
                                            std::optional<VoiceTransferPhase> phase) {
  const bool primary = leg == VoiceTransferLeg::primary;
  const CallPtr call = primary ? primaryCall_ : consultCall_;
  const std::optional<VoiceCall> snapshot = primary ? state_.primaryCall : state_.consultCall;
  if (!call || !snapshot) return;
  const VoiceCall live = snapshot->copyWith({.phase = VoiceCallPhase::active, .isHeld = false});
  std::optional<VoiceCall> other = primary ? state_.consultCall : state_.primaryCall;
  if (other) other = other->copyWith({.phase = VoiceCallPhase::held, .isHeld = true});
  activeCall_ = call;
  VoiceState::Changes changes{.currentCall = live, .activeTransferLeg = leg};
  (primary ? changes.primaryCall : changes.consultCall) = live;
  (primary ? changes.consultCall : changes.primaryCall) = other;
  if (phase) {
    changes.transferPhase = *phase;
    changes.clearTransferError = true;
  }
  publish(changes);
  if (live.remoteStream) attachRemoteStream(live.remoteStream);
}

void SipUaVoiceService::switchTransferLeg(VoiceTransferLeg leg) {
  if (state_.transferPhase != VoiceTransferPhase::consultConnected || !primaryCall_ ||
      !consultCall_ || holdChangesInFlight_ > 0 || state_.activeTransferLeg == leg) {
    return;
  }
  detachTransferWork(switchLeg(leg), "corvane_voice_service.switchTransferLeg");
}

QCoro::Task<> SipUaVoiceService::switchLeg(VoiceTransferLeg leg) {
  const Lifetime::Ticket wanted = lifetime_.ticket(transferGeneration_);
  const CallPtr first = activeCall_;
  const CallPtr next = leg == VoiceTransferLeg::primary ? primaryCall_ : consultCall_;
  // An unconfirmed hold ends the switch; the hold change shows its own error.
  const bool held = co_await changeHold(first, true);
  // explicit: an unconfirmed hold ends the switch as well
  if (!wanted || !held) co_return;
  if (!next || (next != primaryCall_ && next != consultCall_)) co_return;
  const bool resumed = co_await core::guarded(wanted, changeHold(next, false));
  if (resumed) {
    activateTransferLeg(leg);
  } else {
    // One leg stays live: the first comes back.
    co_await changeHold(first, false);
  }
}

QCoro::Task<bool> SipUaVoiceService::completeAttendedTransfer() {
  if (conferenceMode_) co_return false;
  if (!primaryCall_ || !consultCall_ || !credentials_ || !state_.consultCall ||
      holdChangesInFlight_ > 0 || state_.transferPhase != VoiceTransferPhase::consultConnected) {
    setTransferFailure(
        QStringLiteral("Both calls must be connected before completing a warm transfer."));
    co_return false;
  }
  ++transferGeneration_;
  const Lifetime::Ticket wanted = lifetime_.ticket(transferGeneration_);
  const CallPtr primary = primaryCall_;
  const CallPtr consult = consultCall_;
  transferCompleting_ = true;
  publish({.transferPhase = VoiceTransferPhase::completing, .clearTransferError = true});
  const QString target = targetFor(normalizeDestination(state_.consultCall->number));
  const ThreeWayTransferResult result = co_await SipReferAdapter::send(primary, target, consult);
  // explicit: also asks that both calls of the transfer are the same
  if (!wanted || primaryCall_ != primary || consultCall_ != consult) co_return false;
  if (result.success) {
    finishTransferredCall();
    hangupCall(consult, QStringLiteral("The consult call could not be released"));
    hangupCall(primary, QStringLiteral("The caller could not be released"));
    co_return true;
  }
  transferCompleting_ = false;
  // Its end is handled here, also when the hang-up reports it at once.
  ignoredCallIds_.insert(idFor(consult));
  hangupCall(consult, QStringLiteral("The consult call could not be ended"));
  releaseOutboundMedia(attemptOf(consult));
  if (consultCall_ == consult) consultCall_.reset();
  detachTransferWork(
      resumePrimaryAfterConsult(result.message.value_or(QStringLiteral("Warm transfer failed."))),
      "corvane_voice_service.completeAttendedTransfer");
  co_return false;
}

void SipUaVoiceService::finishTransferredCall() {
  invalidatePendingCalls();
  const std::optional<VoiceCall> snapshot =
      state_.primaryCall ? state_.primaryCall : state_.currentCall;
  if (snapshot) {
    emitCompleted(*snapshot, snapshot->direction == VoiceCallDirection::incoming
                                 ? VoiceCallDisposition::incoming
                                 : VoiceCallDisposition::outgoing);
  }
  // The two legs' later ends match no leg any more: no second record.
  forgetCallLegs();
  pendingOutboundAttempt_.reset();
  publishNoCalls();
}

void SipUaVoiceService::cancelConsultTransfer() {
  ++transferGeneration_;
  releaseOutboundMedia(pendingConsultAttempt_);
  releaseOutboundMedia(attemptOf(consultCall_));
  pendingConsultAttempt_.reset();
  consultCancelled_ = true;
  consultPending_ = false;
  if (const CallPtr consult = consultCall_) {
    // Its end is this cancel's to handle, also when the hang-up reports it at once.
    ignoredCallIds_.insert(idFor(consult));
    hangupCall(consult, QStringLiteral("The consult call could not be ended"));
  }
  consultCall_.reset();
  consultName_.reset();
  consultNumber_.reset();
  detachTransferWork(resumePrimaryAfterConsult(std::nullopt),
                     "corvane_voice_service.cancelConsultTransfer");
}

void SipUaVoiceService::finishConsultCall(const QString& sentence, bool failure) {
  releaseOutboundMedia(attemptOf(consultCall_));
  consultCall_.reset();
  consultName_.reset();
  consultNumber_.reset();
  if (transferCompleting_) return;
  const bool cancelled = consultCancelled_;
  consultCancelled_ = false;
  std::optional<QString> failureText;
  if (failure && !cancelled) failureText = sentence;
  detachTransferWork(resumePrimaryAfterConsult(failureText),
                     "corvane_voice_service._finishConsultCall");
}

QCoro::Task<> SipUaVoiceService::resumePrimaryAfterConsult(std::optional<QString> failure) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const CallPtr primary = primaryCall_;
  const std::optional<VoiceCall> snapshot = state_.primaryCall;
  consultCall_.reset();
  consultPending_ = false;
  pendingConsultAttempt_.reset();
  consultName_.reset();
  consultNumber_.reset();
  consultCancelled_ = false;
  transferCompleting_ = false;
  if (!primary || !snapshot) {
    setTransferFailure(
        failure.value_or(QStringLiteral("The primary call is no longer available.")));
    co_return;
  }
  activeCall_ = primary;
  publish({.currentCall = *snapshot, .clearConsultCall = true});
  const bool resumed = co_await changeHold(primary, false);
  // explicit: also asks that the primary call is the same and the service runs
  if (!wanted || primaryCall_ != primary || stopped_) co_return;
  std::optional<QString> text = failure;
  if (!text && !resumed) {
    text = QStringLiteral("The caller could not be resumed. Use Resume to try again.");
  }
  const VoiceCall latest = state_.primaryCall.value_or(*snapshot);
  VoiceState::Changes changes{.currentCall = latest,
                              .primaryCall = latest,
                              .activeTransferLeg = VoiceTransferLeg::primary,
                              .clearConsultCall = true};
  if (text) {
    changes.transferPhase = VoiceTransferPhase::failed;
    changes.transferError = *text;
  } else {
    changes.transferPhase = VoiceTransferPhase::idle;
    changes.clearTransferError = true;
  }
  publish(changes);
  if (latest.remoteStream) attachRemoteStream(latest.remoteStream);
}

}  // namespace quillmarsh
