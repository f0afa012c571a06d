// The voice service's conference bridge legs: the original caller held, a bridge call from this
// device to the conference bridge, each caller referred into the bridge and its leg dropped, and
// the way back (restore the original caller, keep the survivor, or end everything). The
// three-way controller drives the public operations; the call listener, hang-up and disconnect
// reach the rest.
//
// A dropped leg is detached: its id joins the ignored call ids, so its later events are dropped
// and it leaves no history record. The conference writes one record of its own, for the
// original caller, when it ends or loses the original caller.

#include <utility>

#include <QUrl>

#include <corvane/rtc_session/web_rtc_session.h>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "features/voice/data/sip_refer_adapter.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

using voice_service_detail::fromStd;

namespace {

// Whether this device may call the bridge URI: a sip: URI naming a user at a host, with nothing
// that could end the request line or the header it is copied into.
bool usableBridgeUri(const QString& uri) {
  for (const QChar c : uri) {
    if (c == u'\r' || c == u'\n' || c == u'<' || c == u'>') return false;
  }
  // Checked on the text itself, because QUrl also accepts a sip: address without a user.
  if (!uri.contains(u'@')) return false;
  const QUrl parsed(uri, QUrl::StrictMode);
  // The scheme must be exactly sip, so sips: and tel: addresses are refused. QUrl lower-cases the
  // scheme, so "SIP:" passes.
  return parsed.isValid() && parsed.scheme() == QStringLiteral("sip");
}

}  // namespace

// Enters conference mode and puts the original caller on hold. It needs a primary call, no
// consultation yet and no hold change under way. The answer is true only if the hold succeeded and
// neither the mode nor the primary call changed during the wait.
QCoro::Task<bool> SipUaVoiceService::prepareConference() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (conferenceMode_ || !primaryCall_ || consultCall_ || holdChangesInFlight_ > 0) {
    co_return false;
  }
  conferenceMode_ = true;
  // Kept apart from the live state, because the bridge call borrows its name, number and start
  // time, and the history record is written from it after the leg itself may be gone.
  conferenceOriginal_ = state_.primaryCall ? state_.primaryCall : state_.currentCall;
  const CallPtr primary = primaryCall_;
  const bool held = co_await core::guarded(wanted, changeHold(primary, true)).orReturn(false);
  // Conference mode stays on when this answers false: the controller preserves the survivor.
  co_return held&& conferenceMode_&& primaryCall_ == primary;
}

// Calls the bridge and waits until it is confirmed. Both callers must be present and no bridge
// call may exist or be starting. Returns the Call-ID of the bridge call, or none when the join is
// refused, fails, is abandoned or runs out of time.
QCoro::Task<std::optional<QString>> SipUaVoiceService::joinConferenceBridge(QString bridgeUri) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (!conferenceMode_ || bridgeCall_ || pendingBridgeAttempt_ || !primaryCall_ || !consultCall_) {
    co_return std::nullopt;
  }
  if (!usableBridgeUri(bridgeUri)) co_return std::nullopt;
  auto confirmation = std::make_shared<Completer<std::optional<QString>>>();
  // Stored before the session starts, so an event that arrives during the start already finds
  // something to settle.
  bridgeConfirmation_ = confirmation;
  const int attempt = ++attemptCounter_;
  // Marks the attempt as the bridge's until bindBridgeCall takes over with the call itself;
  // abandoning in between releases its media by this number.
  pendingBridgeAttempt_ = attempt;
  std::optional<QString> answer;
  try {
    const auto failed = std::make_shared<bool>(false);
    AttemptFailure onFailure = firstFailureOf(attempt, failed);
    const bool started =
        co_await core::guarded(wanted,
                               startOutboundSession(bridgeUri, attempt, std::move(onFailure)))
            .orReturn(std::optional<QString>());
    if (!started) {
      abandonConferenceBridge();
    } else {
      // The bridge's CONFIRMED, FAILED or ENDED settles it, and so do abandoning and ending the
      // conference; after 20 s the join gives up and leaves the bridge to the caller.
      Timer limit(clock_);
      // The callback holds its own share of the completer, and the check makes a late expiry
      // harmless after the bridge has answered.
      limit.startSingleShot(kBridgeConfirmationLimit, [confirmation] {
        if (!confirmation->isCompleted()) confirmation->complete(std::nullopt);
      });
      answer = co_await confirmation->future();
      // explicit: the limit's timer is stopped before the caller resumes
      if (!wanted) co_return std::nullopt;
    }
  } catch (...) {
    // explicit: the failure path, which logs only for a join still wanted
    if (!wanted) co_return std::nullopt;
    warn(QStringLiteral("corvane_conference._joinConferenceBridge"), std::current_exception());
    answer.reset();
  }
  // Only this join's own completer is removed; another join may have stored a new one during the
  // wait.
  if (bridgeConfirmation_ == confirmation) bridgeConfirmation_.reset();
  co_return answer;
}

void SipUaVoiceService::settleBridgeConfirmation(const std::optional<QString>& callId) {
  // Taken out of the member before it is completed, so code resumed by the completion finds no old
  // confirmation. A second call then does nothing.
  const auto confirmation = std::move(bridgeConfirmation_);
  bridgeConfirmation_.reset();
  if (confirmation && !confirmation->isCompleted()) confirmation->complete(callId);
}

// Adopts the outgoing call as the bridge leg and shows it under the original caller's name, number
// and start time, so the displayed call does not appear to change or start again. A blank name
// becomes "Conference".
void SipUaVoiceService::bindBridgeCall(const CallPtr& call, const QString& id) {
  bridgeCall_ = call;
  pendingBridgeAttempt_.reset();
  VoiceCall snapshot = snapshotFor(call, id, VoiceCallPhase::connecting);
  const QString name = conferenceOriginal_ ? conferenceOriginal_->name.trimmed() : QString();
  snapshot.name = name.isEmpty() ? QStringLiteral("Conference") : name;
  snapshot.initials = initials(snapshot.name);
  snapshot.number = conferenceOriginal_ ? conferenceOriginal_->number : QString();
  snapshot.startedAt = conferenceOriginal_ ? conferenceOriginal_->startedAt : std::nullopt;
  bridgeVoiceCall_ = snapshot;
  // A new leg does not inherit the mute, so it is applied here; otherwise a muted user would be
  // heard in the conference.
  if (state_.currentCall && state_.currentCall->isMuted) {
    tryCallAction(QStringLiteral("The microphone could not be muted"), [&] { call->mute(); });
  }
  // The state is the same as before; emitting it again tells listeners that the bridge call is
  // there.
  emitState(state_);
}

// Applies one event of the bridge leg to a copy of its snapshot and stores the copy through
// updateLegCall. Events that arrive once the snapshot is cleared are dropped.
void SipUaVoiceService::bridgeStateChanged(const CallPtr& call, const corvane::CallState& state) {
  using corvane::CallStateEnum;
  if (!bridgeVoiceCall_) return;
  VoiceCall next = *bridgeVoiceCall_;
  switch (state.state) {
    case CallStateEnum::STREAM:
    case CallStateEnum::UNMUTED:
    case CallStateEnum::MUTED:
      if (!applyMediaChange(call, state, next)) return;
      break;
    case CallStateEnum::CONFIRMED: {
      next.phase = VoiceCallPhase::active;
      std::optional<QString> callId;
      try {
        if (call->session) {
          // The Call-ID comes from the request this device sent. If it cannot be read, the join is
          // settled with none while the leg is still shown as active.
          if (const auto request = call->session->outgoingRequest()) {
            callId = fromStd(request->call_id);
          }
        }
      } catch (...) {
        warn(QStringLiteral("corvane_conference._bridgeStateChanged"), std::current_exception());
        callId.reset();
      }
      // Updated before the join is settled, so the code waiting for it resumes with the bridge
      // already shown as active.
      updateLegCall(call, next);
      settleBridgeConfirmation(callId);
      return;
    }
    case CallStateEnum::HOLD:
      next.isHeld = true;
      next.phase = VoiceCallPhase::held;
      break;
    case CallStateEnum::UNHOLD:
      next.isHeld = false;
      next.phase = VoiceCallPhase::active;
      break;
    case CallStateEnum::FAILED:
    case CallStateEnum::ENDED:
      // Cleared before the confirmation is settled, so a resumed join does not find a dead bridge
      // call.
      bridgeCall_.reset();
      bridgeVoiceCall_.reset();
      releaseOutboundMedia(attemptOf(call));
      callIds_.erase(call.get());
      settleBridgeConfirmation(std::nullopt);
      selectConferenceAudio();
      return;
    default:
      return;
  }
  updateLegCall(call, next);
}

// Removes one caller's leg without ending the conference; the remaining legs go on. A call that is
// neither the primary nor the consultation only has its media and id released.
void SipUaVoiceService::conferenceLegEnded(const CallPtr& call) {
  if (call == primaryCall_) {
    primaryCall_.reset();
    if (activeCall_ == call) activeCall_.reset();
    publish({.clearPrimaryCall = true});
  } else if (call == consultCall_) {
    consultCall_.reset();
    if (activeCall_ == call) activeCall_.reset();
    publish({.clearConsultCall = true});
  }
  releaseOutboundMedia(attemptOf(call));
  callIds_.erase(call.get());
  selectConferenceAudio();
}

// Chooses the leg that is heard and shown: the bridge first, then the consultation, then the
// primary call. With both callers present and no bridge, the consultation is chosen. The callers
// of this method clear the legs that are gone beforehand, since it goes by what is still set.
void SipUaVoiceService::selectConferenceAudio() {
  if (bridgeCall_) {
    activeCall_ = bridgeCall_;
  } else if (consultCall_) {
    activeCall_ = consultCall_;
  } else {
    activeCall_ = primaryCall_;
  }
  std::optional<VoiceCall> chosen;
  if (bridgeCall_ && bridgeVoiceCall_) {
    chosen = bridgeVoiceCall_;
  } else if (state_.consultCall) {
    chosen = state_.consultCall;
  } else {
    chosen = state_.primaryCall;
  }
  if (chosen) {
    publish({.currentCall = *chosen});
  } else {
    publish({.clearCurrentCall = true});
  }
  if (chosen && chosen->remoteStream) attachRemoteStream(chosen->remoteStream);
}

// Asks one caller's phone to call the bridge. The bridge call must exist already; the leg itself
// is left in place, and dropping it is a separate step.
QCoro::Task<ThreeWayTransferResult> SipUaVoiceService::referConferenceLeg(ConferenceLeg leg,
                                                                          QString bridgeUri) {
  const CallPtr call = leg == ConferenceLeg::original ? primaryCall_ : consultCall_;
  if (!conferenceMode_ || !call || !bridgeCall_) {
    co_return ThreeWayTransferResult{.success = false,
                                     .unconfirmed = false,
                                     .statusCode = std::nullopt,
                                     .message = QStringLiteral("Call unavailable.")};
  }
  const ThreeWayTransferResult result = co_await SipReferAdapter::send(call, bridgeUri);
  co_return result;
}

void SipUaVoiceService::detachConferenceCall(const CallPtr& call) {
  if (!call) return;
  // Marked as ignored before the hang-up, so the events the hang-up causes are already dropped.
  ignoredCallIds_.insert(idFor(call));
  releaseOutboundMedia(attemptOf(call));
  hangupCall(call, QStringLiteral("The call could not be released"));
}

// Drops the consultation leg after it has moved to the bridge. The member and the published state
// are cleared before the hang-up, and the audio is chosen last, when only the remaining legs are
// left.
void SipUaVoiceService::releaseTransferredConsultation() {
  const CallPtr consult = consultCall_;
  consultCall_.reset();
  consultPending_ = false;
  publish({.transferPhase = VoiceTransferPhase::idle,
           .clearConsultCall = true,
           .clearActiveTransferLeg = true});
  detachConferenceCall(consult);
  selectConferenceAudio();
}

// Drops the original caller's leg as the last step of the merge. The consultation leg is not hung
// up here; releaseTransferredConsultation does that. Conference mode and the remembered original
// stay, so the history record can still be written when the conference ends.
void SipUaVoiceService::finishConferenceMerge() {
  const CallPtr primary = primaryCall_;
  primaryCall_.reset();
  publish({.transferPhase = VoiceTransferPhase::idle,
           .clearPrimaryCall = true,
           .clearConsultCall = true,
           .clearActiveTransferLeg = true,
           .clearTransferError = true,
           .clearError = true});
  detachConferenceCall(primary);
  selectConferenceAudio();
}

// Covers both stages of a bridge call: an attempt without a call yet, whose media is released by
// its number, and a bound call, which is detached. A join that is still waiting is answered with
// none.
void SipUaVoiceService::abandonConferenceBridge() {
  const CallPtr bridge = bridgeCall_;
  bridgeCall_.reset();
  bridgeVoiceCall_.reset();
  releaseOutboundMedia(pendingBridgeAttempt_);
  pendingBridgeAttempt_.reset();
  settleBridgeConfirmation(std::nullopt);
  detachConferenceCall(bridge);
  selectConferenceAudio();
}

// Drops the consultation and the bridge, then takes the original caller off hold. Returns whether
// that caller is back; if the primary leg is already gone, the whole conference ends instead.
QCoro::Task<bool> SipUaVoiceService::restoreConferenceOriginal() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  ++transferGeneration_;
  consultPending_ = false;
  releaseOutboundMedia(pendingConsultAttempt_);
  pendingConsultAttempt_.reset();
  const CallPtr consult = consultCall_;
  consultCall_.reset();
  publish({.clearConsultCall = true});
  detachConferenceCall(consult);
  abandonConferenceBridge();
  if (!primaryCall_) {
    endConference();
    co_return false;
  }
  const CallPtr primary = primaryCall_;
  activeCall_ = primary;
  const bool resumed = co_await changeHold(primary, false);
  // explicit: also asks that the primary call is the same, and answers false
  if (!wanted || primaryCall_ != primary) co_return false;
  // The conference is over even if the resume failed; the caller learns that from the result.
  conferenceMode_ = false;
  conferenceOriginal_.reset();
  VoiceState::Changes changes{.transferPhase = VoiceTransferPhase::idle,
                              .clearActiveTransferLeg = true,
                              .clearTransferError = true};
  if (state_.primaryCall) changes.currentCall = state_.primaryCall;
  publish(changes);
  co_return resumed;
}

// Leaves conference mode with whichever caller remains, as an ordinary primary call. If the
// original caller hung up, the consultation moves into the primary place; with neither left, the
// published calls are cleared.
void SipUaVoiceService::preserveConferenceSurvivor() {
  ++transferGeneration_;
  releaseOutboundMedia(pendingConsultAttempt_);
  abandonConferenceBridge();
  const CallPtr survivor = primaryCall_ ? primaryCall_ : consultCall_;
  // Read before the publish below, which clears the consultation from the state.
  const std::optional<VoiceCall> snapshot =
      primaryCall_ ? state_.primaryCall : (consultCall_ ? state_.consultCall : std::nullopt);
  // Written only when the original caller is gone. If that caller survives, the call continues and
  // gets no record here.
  if (!primaryCall_ && conferenceOriginal_) recordConferenceHistory();
  primaryCall_ = survivor;
  activeCall_ = survivor;
  consultCall_.reset();
  consultPending_ = false;
  pendingConsultAttempt_.reset();
  conferenceMode_ = false;
  conferenceOriginal_.reset();
  VoiceState::Changes changes{.transferPhase = VoiceTransferPhase::idle,
                              .clearConsultCall = true,
                              .clearActiveTransferLeg = true,
                              .clearTransferError = true};
  if (survivor && snapshot) {
    changes.currentCall = *snapshot;
    changes.primaryCall = *snapshot;
  } else {
    changes.clearCurrentCall = true;
    changes.clearPrimaryCall = true;
  }
  publish(changes);
}

// Writes the history record and drops every leg. The legs are collected first and the members
// cleared before any hang-up, so code reached from a hang-up no longer finds the conference.
void SipUaVoiceService::endConference() {
  recordConferenceHistory();
  QList<CallPtr> legs;
  for (const CallPtr& call : {primaryCall_, consultCall_, bridgeCall_}) {
    // A call held in two places is hung up once.
    if (call && !legs.contains(call)) legs.append(call);
  }
  activeCall_.reset();
  bridgeCall_.reset();
  consultCall_.reset();
  primaryCall_.reset();
  bridgeVoiceCall_.reset();
  conferenceMode_ = false;
  invalidatePendingCalls();
  releaseOutboundMedia(pendingBridgeAttempt_);
  pendingBridgeAttempt_.reset();
  settleBridgeConfirmation(std::nullopt);
  for (const CallPtr& call : legs) {
    ignoredCallIds_.insert(idFor(call));
    releaseOutboundMedia(attemptOf(call));
    hangupCall(call, QStringLiteral("The call could not be released"));
  }
  publishNoCalls();
}

void SipUaVoiceService::recordConferenceHistory() {
  // Moving the original out makes the record a single one: a second call finds nothing and
  // returns.
  const std::optional<VoiceCall> original = std::move(conferenceOriginal_);
  conferenceOriginal_.reset();
  if (!original) return;
  emitCompleted(*original, original->direction == VoiceCallDirection::incoming
                               ? VoiceCallDisposition::incoming
                               : VoiceCallDisposition::outgoing);
}

}  // namespace quillmarsh
