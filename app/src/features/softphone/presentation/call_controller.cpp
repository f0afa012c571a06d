/*
 * Keeps one view of the current call and tells the views which parts of it changed. Signals from
 * the voice service and the conference lead to mapVoiceState, which rebuilds the call, transfer
 * and alert fields from the published state; notify then compares a snapshot with the previous one
 * and emits the signals of the groups that differ. User commands check the capabilities, ask the
 * services, and mostly leave the outcome to the next mapping. Replies that arrive late are dropped
 * through tickets tied to a lifetime and to the attempt counters. After dispose, commands and
 * notifications do nothing.
 */
#include "features/softphone/presentation/call_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/diagnostics/app_log.h"
#include "features/contacts/caller_identity_lookup.h"
#include "core/models/shown_value.h"
#include "features/voice/application/call_audio_feedback.h"
#include "features/voice/application/call_notification_service.h"
#include "features/voice/application/voice_service.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

QString sourceLabel(CallerIdentitySource source) {
  switch (source) {
    case CallerIdentitySource::local:
      return QStringLiteral("Company directory");
    case CallerIdentitySource::cloud:
      return QStringLiteral("Cloud contacts");
    case CallerIdentitySource::call:
      return QStringLiteral("Call information");
  }
  // Reached for a value outside the enumerators, which the switch does not cover.
  return QStringLiteral("Call information");
}

// Exactly one of the twelve keys of the keypad (the letters A to D are not on it).
bool isKeypadKey(const QString& key) {
  if (key.size() != 1) return false;
  const char16_t c = key.at(0).unicode();
  return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#';
}

// Copies what the voice service reports and leaves the contact fields empty. withIdentity fills
// them when the session is read, so an identity found later shows up without touching the stored
// session. The phase comes from the caller because it depends on the transfer and conference, not
// on this call alone.
CallSession sessionOf(const VoiceCall& call, CallPhase phase) {
  CallSession session;
  session.name = call.name;
  session.number = call.number;
  session.initials = call.initials;
  session.direction = call.direction == VoiceCallDirection::incoming ? CallDirection::incoming
                                                                     : CallDirection::outgoing;
  session.phase = phase;
  session.isMuted = call.isMuted;
  session.isHeld = call.isHeld;
  return session;
}

// A blank name counts as none, but a usable one is returned as given, with any outer spaces kept.
std::optional<QString> givenName(const std::optional<QString>& name) {
  if (!name || name->trimmed().isEmpty()) return std::nullopt;
  return name;
}

// The views pass a plain string, so an empty or blank one is how they say that there is no name.
std::optional<QString> nameFromView(const QString& name) {
  if (name.trimmed().isEmpty()) return std::nullopt;
  return name;
}

// Starts a request without waiting: a failure to start is logged under `runner`, a later failure
// under `source` and `operation`.
void runLogged(AppLog& log, const std::function<QCoro::Task<>()>& request, LogSource source,
               const QString& operation, const QString& runner) {
  // The callback holds the log and not the controller, so a failure that comes after the
  // controller is gone can still be logged.
  AppLog* logTo = &log;
  try {
    detach(request(), [logTo, source, operation](std::exception_ptr error) {
      logTo->error(source, operation, error);
    });
  } catch (...) {
    logTo->error(LogSource::app, runner, std::current_exception());
  }
}

// The views' transfer phase is the voice service's, position for position.
static_assert(int(CallController::TransferPhase::TransferIdle) == int(VoiceTransferPhase::idle));
static_assert(int(CallController::TransferPhase::HoldingPrimary) ==
              int(VoiceTransferPhase::holdingPrimary));
static_assert(int(CallController::TransferPhase::DialingConsult) ==
              int(VoiceTransferPhase::dialingConsult));
static_assert(int(CallController::TransferPhase::ConsultRinging) ==
              int(VoiceTransferPhase::consultRinging));
static_assert(int(CallController::TransferPhase::ConsultConnected) ==
              int(VoiceTransferPhase::consultConnected));
static_assert(int(CallController::TransferPhase::Completing) ==
              int(VoiceTransferPhase::completing));
static_assert(int(CallController::TransferPhase::TransferFailed) ==
              int(VoiceTransferPhase::failed));

// The completing phase is left out because a blind transfer passes through it too;
// isWarmTransferActive tells the two apart by the chosen mode.
bool isWarmStep(VoiceTransferPhase phase) {
  return phase == VoiceTransferPhase::holdingPrimary ||
         phase == VoiceTransferPhase::dialingConsult ||
         phase == VoiceTransferPhase::consultRinging ||
         phase == VoiceTransferPhase::consultConnected;
}

}  // namespace

// The groups' values as the views read them, compared to tell which groups to announce.
struct CallController::Shown {
  // A value a view shows must be a member here and be filled in shown(), otherwise a change to it
  // alone emits no signal. The defaulted comparisons cover new members by themselves.
  struct Session {
    bool has = false;
    QString name, number, initials, context, email, source;
    SessionPhase phase = SessionPhase::NoSession;
    SessionDirection direction = SessionDirection::NoDirection;
    bool muted = false;
    bool held = false;
    bool operator==(const Session&) const = default;
  };
  struct Keypad {
    bool open = false;
    QString digits;
    bool operator==(const Keypad&) const = default;
  };
  struct Transfer {
    bool pickerOpen = false;
    TransferMode mode = TransferMode::NoTransferMode;
    VoiceTransferPhase phase = VoiceTransferPhase::idle;
    TransferLeg leg = TransferLeg::NoTransferLeg;
    QString error, targetName;
    bool hasConsult = false;
    QString consultName, consultNumber, consultInitials;
    bool operator==(const Transfer&) const = default;
  };
  struct Capabilities {
    bool canStartCall = false, warmTransferActive = false, holdPending = false,
         transferBusy = false, canControlCall = false, canHold = false, canTransfer = false,
         canSwitchTransferLeg = false;
    bool operator==(const Capabilities&) const = default;
  };
  struct Conference {
    bool active = false, canAddCall = false, canRetry = false;
    bool operator==(const Conference&) const = default;
  };
  Session session;
  QString error;
  QString elapsed;
  Keypad keypad;
  Transfer transfer;
  // Kept apart from the Transfer group so that typing in the search field does not announce the
  // whole transfer state.
  QString transferQuery;
  Capabilities capabilities;
  Conference conference;
};

CallController::CallController(CallAudioFeedback& feedback, CallerIdentityLookup& callerIdentity,
                               CallNotificationService& notifications, ThreeWayConference& threeWay,
                               VoiceService& voice, Clock& clock, AppLog* log, QObject* parent)
    : QObject(parent),
      voice_(voice),
      threeWay_(threeWay),
      feedback_(feedback),
      notifications_(notifications),
      callerIdentity_(callerIdentity),
      clock_(clock),
      log_(log ? *log : AppLog::instance()),
      elapsedTimer_(clock),
      setupTimer_(clock),
      errorTimer_(clock),
      shown_(std::make_unique<Shown>()) {
  *shown_ = shown();
  // The baseline snapshot is taken before the first connection, so the starting values are not
  // announced as changes. The connection handles are kept because dispose must cut these links
  // while both ends still exist.
  voiceListening_ =
      connect(&voice_, &VoiceService::changed, this, &CallController::voiceStateChanged);
  threeWayListening_ =
      connect(&threeWay_, &ThreeWayConference::changed, this, &CallController::threeWayChanged);
  identityListening_ = connect(&callerIdentity_, &CallerIdentityMatcher::changed, this,
                               &CallController::identityChanged);
  notificationSubscription_ = connect(&notifications_, &CallNotificationService::actions, this,
                                      &CallController::handleNotificationAction);
  runNotification([this] { return notifications_.initialize(); });
  // Picks up a call that was already there before the connections were made.
  voiceStateChanged();
}

// Defined here, where Shown is complete, because unique_ptr needs the full type to delete it.
CallController::~CallController() = default;

// ---- the call's view

std::optional<CallSession> CallController::session() const {
  if (!session_) return std::nullopt;
  return withIdentity(*session_);
}

std::optional<QString> CallController::error() const {
  // The controller's own error goes first. The conference's message stands in for it when the
  // conference is idle, and is not reported here during a conference.
  if (error_) return error_;
  if (threeWay_.phase() == ThreeWayPhase::idle) return threeWay_.message();
  return std::nullopt;
}

bool CallController::canStartCall() const {
  return !session_ && voice_.state().isReady();
}

QString CallController::elapsedLabel() const {
  return minutesAndSeconds(elapsedSeconds_);
}

// ---- the transfer flow and the keypad

void CallController::setTransferQuery(const QString& query) {
  if (query == transferQuery_) return;
  transferQuery_ = query;
  notify();
}

std::optional<CallSession> CallController::consultTransferSession() const {
  if (!consultTransferSession_) return std::nullopt;
  return withIdentity(*consultTransferSession_);
}

QString CallController::dtmfDigits() const {
  const auto& call = voice_.state().currentCall;
  if (!call) return {};
  // Digits are stored by call id, so each leg of a transfer has its own history. A call without
  // key presses gives an empty string, and reading adds no entry.
  return dtmfHistory_.value(call->id);
}

// ---- capabilities

bool CallController::isConferenceActive() const {
  return threeWay_.phase() != ThreeWayPhase::idle;
}

bool CallController::isWarmTransferActive() const {
  // A conference also involves a second call, so it is ruled out before the consult session is
  // looked at. After that any one sign is enough: a consult session, a warm step, or completing in
  // warm mode. Completing in blind mode without a consult session gives false.
  if (threeWay_.phase() != ThreeWayPhase::idle) return false;
  return consultTransferSession_.has_value() || isWarmStep(transferPhase_) ||
         (transferPhase_ == VoiceTransferPhase::completing &&
          transferMode_ == CallTransferMode::warm);
}

bool CallController::holdPending() const {
  return voice_.state().holdPending;
}

bool CallController::transferBusy() const {
  // The consultConnected phase is absent: both legs are up then, and the user must be able to
  // hold, switch or complete. The idle and failed phases do not count as busy either.
  return holdPending() || transferPhase_ == VoiceTransferPhase::holdingPrimary ||
         transferPhase_ == VoiceTransferPhase::dialingConsult ||
         transferPhase_ == VoiceTransferPhase::consultRinging ||
         transferPhase_ == VoiceTransferPhase::completing;
}

bool CallController::canControlCall() const {
  if (!session_ || session_->phase != CallPhase::active) return false;
  if (threeWay_.busy()) return false;
  const ThreeWayPhase phase = threeWay_.phase();
  if (phase != ThreeWayPhase::idle && phase != ThreeWayPhase::consulting &&
      phase != ThreeWayPhase::connected) {
    return false;
  }
  // The session's phase is not enough, since sessionPhaseOf shows a connecting or ringing leg of a
  // warm transfer as active. Asking the voice call itself keeps the controls off until that leg is
  // really up. A true result also guarantees a current call, which pressDtmf relies on.
  const auto& call = voice_.state().currentCall;
  return call && (call->phase == VoiceCallPhase::active || call->phase == VoiceCallPhase::held);
}

bool CallController::canHold() const {
  const ThreeWayPhase phase = threeWay_.phase();
  // Narrower than canControlCall: mute and keypad work in the conference's consulting phase, hold
  // does not.
  return canControlCall() && !transferBusy() &&
         (phase == ThreeWayPhase::idle || phase == ThreeWayPhase::connected);
}

bool CallController::canTransfer() const {
  // Says nothing about whether there is a call; toggleTransferPicker checks the session itself.
  return threeWay_.phase() == ThreeWayPhase::idle &&
         transferPhase_ != VoiceTransferPhase::completing;
}

bool CallController::canAddCall() const {
  return threeWay_.canBegin();
}

bool CallController::canRetryConferenceSetup() const {
  const ThreeWayPhase phase = threeWay_.phase();
  return threeWay_.readiness() == ThreeWayReadiness::failed && !threeWay_.busy() &&
         phase != ThreeWayPhase::merging && phase != ThreeWayPhase::ending;
}

bool CallController::canSwitchTransferLeg() const {
  // Switching makes sense with two legs to switch between, so both sessions must be known as well
  // as the phase.
  return transferPhase_ == VoiceTransferPhase::consultConnected && !holdPending() &&
         primaryTransferSession_.has_value() && consultTransferSession_.has_value();
}

// ---- mapping the voice state to the view

void CallController::threeWayChanged() {
  // The picker belongs to the transfer flow, which a conference excludes. The mapping is then run
  // again because the shown phase and the capabilities depend on the conference phase.
  if (threeWay_.phase() != ThreeWayPhase::idle) transferPickerOpen_ = false;
  voiceStateChanged();
}

void CallController::voiceStateChanged() {
  if (disposed_) return;
  // A nested call happens when mapping or a listener makes the voice service publish again. It
  // leaves a flag and returns, and the outer loop runs once more with the newest state, so two
  // mappings never interleave.
  if (mappingVoiceState_) {
    voiceStateChangedAgain_ = true;
    return;
  }
  // A listener of our own notification may delete or dispose this controller.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  mappingVoiceState_ = true;
  do {
    voiceStateChangedAgain_ = false;
    mapVoiceState();
  } while (wanted && voiceStateChangedAgain_);
  if (wanted) mappingVoiceState_ = false;
}

void CallController::mapVoiceState() {
  // The state is copied: ending or showing below may make the voice service publish again.
  const VoiceState state = voice_.state();
  if (!state.currentCall) {
    mapNoCall(state);
    return;
  }
  const VoiceCall& call = *state.currentCall;
  mapCallError(state);
  // Must run before sessionPhaseOf and alertIncoming, because whether a ringing leg counts as an
  // incoming call depends on the transfer state set here.
  const bool warmTransfer = mapTransfer(state);

  // From here the call is known to the voice service. Its id takes over from outboundPending_, and
  // the setup time limit no longer applies.
  activeCallId_ = call.id;
  setupTimer_.stop();
  outboundPending_ = false;

  const CallPhase phase = sessionPhaseOf(call, warmTransfer);
  alertIncoming(call, phase);
  session_ = sessionOf(call, phase);
  resolveNumbers();

  if (phase == CallPhase::active) {
    // Held calls map to the active phase as well, so their time keeps running. A call that is
    // still dialing or incoming shows 0:00.
    startElapsedTimer(call.startedAt.value_or(clock_.now()));
  } else {
    elapsedTimer_.stop();
    elapsedSeconds_ = 0;
  }
  notify();
}

// Tells three situations apart: a reported call that has ended, a requested call that was refused,
// and no news. The last includes a request still under way, whose dialing session must stay on
// screen until a call, an error or the time limit comes.
void CallController::mapNoCall(const VoiceState& state) {
  if (activeCallId_) {
    // A reported call has gone.
    const std::optional<QString> error = state.error;
    activeCallId_.reset();
    outboundPending_ = false;
    // The service has already dropped the call, so the fields are cleared here without asking it
    // to hang up, and without the hang-up tone that endCall plays.
    resetTimers();
    resetTransientState();
    session_.reset();
    elapsedSeconds_ = 0;
    stopIncomingAlert();
    if (error) {
      showError(*error);
      // showError has already notified, with the cleared session in the same snapshot.
      return;
    }
  } else if (outboundPending_ && state.error) {
    // The voice service refused the call before it reported one.
    const QString error = *state.error;
    // This clears outboundPending_, so a further mapping with the same error takes the plain path
    // and does not end the call twice.
    endCall();
    showError(error);
    return;
  }
  notify();
}

void CallController::mapCallError(const VoiceState& state) {
  if (!state.error) {
    // A state without an error also removes a message still on display. The caller notifies later.
    clearError();
  } else if (state.error != error_) {
    showError(*state.error);
  }
}

// Replaces the values that the transfer commands set in advance with what the service reports.
// Both leg sessions are rebuilt each time and are marked active whatever the leg is doing, since
// the user is already in the call.
bool CallController::mapTransfer(const VoiceState& state) {
  transferPhase_ = state.transferPhase;
  activeTransferLeg_ = state.activeTransferLeg;
  transferError_ = state.transferError;
  primaryTransferSession_.reset();
  consultTransferSession_.reset();
  if (state.primaryCall) primaryTransferSession_ = sessionOf(*state.primaryCall, CallPhase::active);
  if (state.consultCall) consultTransferSession_ = sessionOf(*state.consultCall, CallPhase::active);

  const bool warmTransfer = isWarmTransferActive();
  // Remembered so that the completing phase is still recognised as warm when the consult call has
  // gone from the state.
  if (warmTransfer) transferMode_ = CallTransferMode::warm;

  if (transferPhase_ == VoiceTransferPhase::idle) {
    transferTargetName_.reset();
  } else if (transferPhase_ == VoiceTransferPhase::completing) {
    // The target's name comes from the consult call if it has one, then from what the command
    // stored, and last from a neutral word. A blind transfer started for Ann has no consult call
    // and so keeps Ann.
    if (consultTransferSession_ && !consultTransferSession_->name.isEmpty()) {
      transferTargetName_ = consultTransferSession_->name;
    } else if (!transferTargetName_) {
      transferTargetName_ = QStringLiteral("destination");
    }
  }
  return warmTransfer;
}

CallPhase CallController::sessionPhaseOf(const VoiceCall& call, bool warmTransfer) const {
  // A leg of a warm transfer or a conference that is still connecting, ringing or held is part
  // of a call the user is in.
  const bool countsAsActive =
      (warmTransfer || threeWay_.phase() != ThreeWayPhase::idle) &&
      (call.phase == VoiceCallPhase::connecting || call.phase == VoiceCallPhase::ringing ||
       call.phase == VoiceCallPhase::held);
  // Has to come before the tests below, or a consult leg that rings would turn the view back to
  // dialing. A call in the incoming phase is not covered, so a new caller still shows as incoming.
  if (countsAsActive) return CallPhase::active;
  if (call.phase == VoiceCallPhase::incoming) return CallPhase::incoming;
  if (call.phase == VoiceCallPhase::ringing && call.direction == VoiceCallDirection::incoming) {
    return CallPhase::incoming;
  }
  if (call.phase == VoiceCallPhase::connecting || call.phase == VoiceCallPhase::ringing) {
    return CallPhase::dialing;
  }
  // What remains is an established call; a held one outside a transfer also ends here.
  return CallPhase::active;
}

void CallController::alertIncoming(const VoiceCall& call, CallPhase phase) {
  // The mapping runs for every published state of a ringing call. Comparing the id gives each call
  // one notification, and the name is kept so that identityChanged can tell when it needs
  // correcting.
  if (phase == CallPhase::incoming && call.direction == VoiceCallDirection::incoming &&
      notifiedCallId_ != call.id) {
    const QString callId = call.id;
    const QString callerName = callerIdentity_.display(call.number, call.name).name;
    const QString number = call.number;
    notifiedCallId_ = callId;
    notifiedCallerName_ = callerName;
    // The request gets its own copies, since the call belongs to a state that is gone after this
    // mapping.
    runNotification([this, callId, callerName, number] {
      return notifications_.showIncomingCall(callId, callerName, number);
    });
  }
  if (phase == CallPhase::incoming) {
    runFeedback([this] { return feedback_.startRingtone(); });
  } else {
    // Covers answering, ending by the other side and any other way out of the incoming phase.
    stopIncomingAlert();
  }
}

void CallController::startElapsedTimer(WallTime startedAt) {
  elapsedTimer_.stop();
  // Counts once right away, so the label is correct before the first tick. After 65 s of a call
  // that was already running it starts at 1:05.
  updateElapsed(startedAt);
  elapsedTimer_.startPeriodic(kElapsedTick, [this, startedAt, wanted = lifetime_.ticket()] {
    updateElapsed(startedAt);
    if (!wanted) return;
    // Only the elapsed time moves with the tick.
    if (takeIfChanged(shown_->elapsed, elapsedLabel())) Q_EMIT elapsedChanged();
  });
}

void CallController::updateElapsed(WallTime startedAt) {
  // Always from the start time, so that a late or missed tick never drifts the count; a start
  // time ahead of this machine's clock counts as now.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - startedAt).count();
  elapsedSeconds_ = std::max<std::int64_t>(0, seconds);
}

// The stored session is not changed. Number, direction, phase, mute and hold pass through, while
// the name, initials and contact fields come from the lookup, which is given the reported name
// too.
CallSession CallController::withIdentity(const CallSession& session) const {
  const CallerIdentity identity = callerIdentity_.display(session.number, session.name);
  return session.copyWith({.name = identity.name,
                           .initials = identity.initials(),
                           .contactContext = identity.context(),
                           .contactEmail = identity.email,
                           .contactSource = sourceLabel(identity.source)});
}

// Starts lookups without waiting; their results come back through identityChanged. It runs at each
// mapping and each identity change, so the same number is passed to resolve repeatedly.
void CallController::resolveNumbers() {
  if (session_) runResolve(session_->number);
  if (primaryTransferSession_) runResolve(primaryTransferSession_->number);
  if (consultTransferSession_) runResolve(consultTransferSession_->number);
}

void CallController::identityChanged() {
  if (disposed_) return;
  resolveNumbers();
  if (notifiedCallId_ && session_) {
    const CallSession shown = withIdentity(*session_);
    // A caller found after the ringing began gets the notification text replaced. When the name is
    // the one already shown, no request is made. The shown name is stored before the request, so
    // another identity change does not repeat it.
    if (shown.phase == CallPhase::incoming && shown.name != notifiedCallerName_) {
      const QString callId = *notifiedCallId_;
      const QString callerName = shown.name;
      const QString number = shown.number;
      notifiedCallerName_ = callerName;
      runNotification([this, callId, callerName, number] {
        return notifications_.updateIncomingCall(callId, callerName, number);
      });
    }
  }
  notify();
}

// ---- placing, answering and ending

void CallController::startOutbound(const QString& name, const QString& number,
                                   const QString& initials) {
  // These cases are ignored silently. Once they are past, canStartCall can fail just because the
  // voice service is not ready, which is why the message below speaks of registration.
  if (disposed_ || session_ || number.trimmed().isEmpty()) return;
  if (!canStartCall()) {
    showError(QStringLiteral("Softphone ") +
              registrationLabel(voice_.state().connectionPhase()).toLower() +
              QStringLiteral(". Wait for registration before calling."));
    return;
  }
  // A new number makes the ticket of an earlier attempt lapse. endCall and callSetupTimedOut raise
  // it as well, so a reply to an abandoned request cannot disturb the next call.
  ++callAttempt_;
  const Lifetime::Ticket attempt = lifetime_.ticket(callAttempt_);
  runResolve(number);
  // What the last call left behind goes first; doing this later would stop the new setup timer.
  resetTimers();
  resetTransientState();
  clearError();
  // True from the request until the voice service reports the call or the attempt ends. mapNoCall
  // uses it to see that an error without a call belongs to this request.
  outboundPending_ = true;
  CallSession dialing;
  dialing.name = name;
  dialing.number = number;
  dialing.initials = initials;
  dialing.direction = CallDirection::outgoing;
  dialing.phase = CallPhase::dialing;
  // The view shows the dialing call at once, before the service has answered. mapVoiceState
  // replaces it with the reported call.
  session_ = dialing;
  // Armed now as well, so that a request the voice service never answers still ends in time;
  // an accepted request arms it afresh.
  setupTimer_.startSingleShot(kCallSetupTimeout, [this] { callSetupTimedOut(); });
  notify();
  AppLog* log = &log_;
  detach(placeCall(name, number, attempt), [log](std::exception_ptr error) {
    log->error(LogSource::app, QStringLiteral("call_controller._placeCall"), error);
  });
}

// The arguments are taken by value because the coroutine outlives the call that started it. A
// request can throw, be refused or be accepted; in the first two cases the attempt is undone here
// unless the service has already reported a call.
QCoro::Task<> CallController::placeCall(QString name, QString number, Lifetime::Ticket attempt) {
  AppLog* log = &log_;
  bool started = false;
  std::exception_ptr failure;
  try {
    started = co_await core::guarded(attempt, voice_.makeCall(number, name, false));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log->error(LogSource::app, QStringLiteral("call_controller._placeCall"), failure);
    // explicit: a failure is thrown on whatever the ticket says; only the same attempt reports it
    if (!attempt) co_return;
    // With a reported call, its end arrives through the mapping, and ending it here would cut off
    // a call that exists.
    if (!activeCallId_) {
      endCall();
      showError(QStringLiteral("The call could not be started: ") +
                QString::fromStdString(describeException(failure)));
    }
    co_return;
  }
  if (!started && !activeCallId_) {
    // Read before endCall, because hanging up makes the service publish and the reason could be
    // gone afterwards.
    const QString error =
        voice_.state().error.value_or(QStringLiteral("The call could not be started."));
    endCall();
    showError(error);
    co_return;
  }
  // The limit counts from the acceptance, so time spent waiting for the reply does not shorten the
  // setup. If the call was reported or ended meanwhile, no timer is wanted.
  if (outboundPending_ && !activeCallId_) {
    setupTimer_.startSingleShot(kCallSetupTimeout, [this] { callSetupTimedOut(); });
  }
}

void CallController::callSetupTimedOut() {
  // The timer may fire just as the call is reported or ended, so each condition is checked again.
  if (!outboundPending_ || activeCallId_ || !session_ || session_->phase != CallPhase::dialing) {
    return;
  }
  // The attempt number and the pending flag change before the hang-up, so neither a late reply nor
  // a state published meanwhile finds a call to end.
  ++callAttempt_;
  outboundPending_ = false;
  voice_.hangup();
  resetTimers();
  resetTransientState();
  session_.reset();
  elapsedSeconds_ = 0;
  // This also announces the cleared session. Unlike endCall, this path plays no hang-up tone.
  showError(QStringLiteral("The call timed out before it could be established."));
}

void CallController::answer() {
  if (disposed_ || !session_ || session_->phase != CallPhase::incoming) return;
  // The ringing stops at once and does not wait for the service to connect the call.
  stopIncomingAlert();
  runVoice(voice_.answer(), QStringLiteral("call_controller.answer"));
}

void CallController::decline() {
  if (disposed_) return;
  const auto& call = voice_.state().currentCall;
  // An unanswered incoming call is rejected and not hung up; the session then disappears through
  // the mapping. Anything else, such as an outgoing call that is ringing, is ended in the usual
  // way.
  if (call && call->direction == VoiceCallDirection::incoming &&
      (call->phase == VoiceCallPhase::incoming || call->phase == VoiceCallPhase::ringing)) {
    stopIncomingAlert();
    voice_.decline();
    return;
  }
  endCall();
}

void CallController::endCall() {
  if (disposed_) return;
  // The conference ends its own calls. Nothing is cleared here, as its changes come back through
  // threeWayChanged.
  if (threeWay_.phase() != ThreeWayPhase::idle) {
    runVoice(threeWay_.endConference(), QStringLiteral("call_controller.endCall"));
    return;
  }
  ++callAttempt_;
  // Saved because the session is gone by the time the tone is decided.
  const std::optional<CallPhase> endedPhase =
      session_ ? std::optional<CallPhase>(session_->phase) : std::nullopt;
  // Settled before the voice service is asked: it publishes while hanging up, and a listener
  // that read a still pending call would end it again.
  const bool hangUp = activeCallId_ || outboundPending_;
  outboundPending_ = false;
  if (hangUp) voice_.hangup();
  resetTimers();
  resetTransientState();
  session_.reset();
  elapsedSeconds_ = 0;
  stopIncomingAlert();
  // An incoming call that was not answered ends without a tone. An empty phase differs from
  // incoming as well, so the tone also plays when there was no session.
  if (endedPhase != CallPhase::incoming) runFeedback([this] { return feedback_.playHangupTone(); });
  notify();
}

void CallController::handleNotificationAction(const CallNotificationAction& action) {
  // A button on the notification of an earlier call can be pressed late; its id no longer matches
  // and the current call is left alone.
  if (disposed_ || !notifiedCallId_ || action.callId != *notifiedCallId_) return;
  if (!session_ || session_->phase != CallPhase::incoming) return;
  if (action.type == CallNotificationActionType::answer) {
    answer();
  } else {
    // Any action type other than answer declines the call.
    decline();
  }
}

// ---- in-call controls

void CallController::toggleHold() {
  if (disposed_ || !canHold()) return;
  // The held flag is not changed here. It follows when the service publishes the call, so the view
  // shows the real state; mute works in the same way.
  voice_.toggleHold();
}

void CallController::toggleMute() {
  if (disposed_ || !canControlCall()) return;
  voice_.toggleMute();
}

void CallController::toggleKeypad() {
  if (disposed_) return;
  keypadOpen_ = !keypadOpen_;
  notify();
}

void CallController::pressDtmf(const QString& key) {
  if (disposed_ || !canControlCall() || !isKeypadKey(key)) return;
  // canControlCall has just confirmed that there is a current call, so this access needs no
  // further test.
  const QString callId = voice_.state().currentCall->id;
  dtmfHistory_[callId] += key;
  voice_.sendDtmf(key);
  runFeedback([this, key] { return feedback_.playDtmfTone(key); });
  notify();
}

void CallController::playDialTone(const QString& key) {
  // For keys pressed while composing a number: the tone is heard but nothing is sent or recorded.
  // With a session, pressDtmf is the one to use.
  if (disposed_ || session_ || !isKeypadKey(key)) return;
  runFeedback([this, key] { return feedback_.playDtmfTone(key); });
}

// ---- transfers and the conference

void CallController::showTransferModes() {
  if (disposed_ || isWarmTransferActive() || transferBusy()) return;
  // An empty mode is what brings the choice between blind and warm back to the view. The error
  // goes with it, since it belonged to the previous try.
  transferMode_.reset();
  transferError_.reset();
  notify();
}

void CallController::selectTransferMode(CallTransferMode mode) {
  if (disposed_ || !session_ || isWarmTransferActive() || transferBusy()) return;
  transferMode_ = mode;
  transferError_.reset();
  notify();
}

void CallController::chooseTransferMode(TransferMode mode) {
  // The value for no mode matches neither branch and changes nothing; showTransferModes is the way
  // to empty the choice.
  if (mode == TransferMode::Blind) {
    selectTransferMode(CallTransferMode::blind);
  } else if (mode == TransferMode::Warm) {
    selectTransferMode(CallTransferMode::warm);
  }
}

void CallController::toggleTransferPicker() {
  if (disposed_ || !canTransfer() || !session_) return;
  const bool warmTransfer = isWarmTransferActive();
  // During a warm transfer the picker may be opened whatever the session's phase, because it then
  // shows the running transfer and not a new one.
  if (session_->phase != CallPhase::active && !warmTransfer) return;
  transferPickerOpen_ = !transferPickerOpen_;
  if (transferPickerOpen_ && warmTransfer) transferMode_ = CallTransferMode::warm;
  notify();
}

QCoro::Task<> CallController::blindTransferTo(QString number, std::optional<QString> name) {
  // The same conditions as the buttons are checked again, since the state can change between a
  // press and this call.
  if (disposed_ || threeWay_.phase() != ThreeWayPhase::idle ||
      transferPhase_ == VoiceTransferPhase::completing || !canControlCall() || transferBusy() ||
      isWarmTransferActive()) {
    co_return;
  }
  const QString destination = number.trimmed();
  if (destination.isEmpty()) co_return;
  // Shows the name if there is one, else the number as it was entered; the trimmed form goes to
  // the service.
  transferTargetName_ = givenName(name).value_or(number);
  transferError_.reset();
  // Set before the request is sent. It makes transferBusy true at once, so a second press is
  // refused while the first is waiting.
  transferPhase_ = VoiceTransferPhase::completing;
  notify();

  std::function<QCoro::Task<bool>()> request = [this, destination] {
    return voice_.blindTransfer(destination);
  };
  QCoro::Task<std::optional<bool>> requesting =
      requestTransfer(std::move(request), QStringLiteral("call_controller.blindTransferTo"));
  const std::optional<bool> transferred = co_await std::move(requesting);
  // No value means the flow was cancelled, replaced or disposed in the meantime. The controller
  // may be gone, so no member may be touched.
  if (!transferred) co_return;
  if (*transferred) {
    // Success leaves the phase alone: the service reports how the transfer goes on. A refusal is
    // written here so that the view does not stay at completing.
    transferPickerOpen_ = false;
  } else {
    transferTargetName_.reset();
    transferPhase_ = VoiceTransferPhase::failed;
    transferError_ =
        voice_.state().transferError.value_or(QStringLiteral("Blind transfer failed."));
  }
  notify();
}

QCoro::Task<> CallController::startWarmTransfer(QString number, std::optional<QString> name) {
  if (disposed_ || threeWay_.phase() != ThreeWayPhase::idle ||
      transferPhase_ == VoiceTransferPhase::completing || transferBusy() ||
      isWarmTransferActive()) {
    co_return;
  }
  // Unlike the cases above, this one is shown to the user as a failed transfer, because the press
  // was reasonable but came too early.
  if (!session_ || session_->phase != CallPhase::active) {
    transferPhase_ = VoiceTransferPhase::failed;
    transferError_ =
        QStringLiteral("The caller must be connected before starting a warm transfer.");
    notify();
    co_return;
  }
  const QString destination = number.trimmed();
  if (destination.isEmpty()) co_return;
  const std::optional<QString> displayName = givenName(name);
  transferMode_ = CallTransferMode::warm;
  transferError_.reset();
  transferTargetName_ = displayName.value_or(destination);
  // A provisional primary leg, so the view can show both sides while the service is still putting
  // the caller on hold. mapTransfer replaces it with the reported one.
  primaryTransferSession_ = session_;
  transferPhase_ = VoiceTransferPhase::holdingPrimary;
  activeTransferLeg_ = VoiceTransferLeg::primary;
  notify();

  std::function<QCoro::Task<bool>()> request = [this, destination, displayName] {
    return voice_.startConsultTransfer(destination, displayName);
  };
  QCoro::Task<std::optional<bool>> requesting =
      requestTransfer(std::move(request), QStringLiteral("call_controller.startWarmTransfer"));
  const std::optional<bool> started = co_await std::move(requesting);
  // When started, the dialing, ringing and connected steps come from the published state, so there
  // is nothing more to set.
  if (!started || *started) co_return;
  transferPhase_ = VoiceTransferPhase::failed;
  transferError_ = voice_.state().transferError.value_or(
      QStringLiteral("The consult call could not be started."));
  transferTargetName_.reset();
  notify();
}

QCoro::Task<> CallController::completeWarmTransfer() {
  if (disposed_ || transferPhase_ != VoiceTransferPhase::consultConnected || holdPending()) {
    co_return;
  }
  transferPhase_ = VoiceTransferPhase::completing;
  // Taken now because the consult call may leave the state while the transfer completes.
  if (consultTransferSession_ && !consultTransferSession_->name.isEmpty()) {
    transferTargetName_ = consultTransferSession_->name;
  }
  notify();

  std::function<QCoro::Task<bool>()> request = [this] {
    return voice_.completeAttendedTransfer();
  };
  QCoro::Task<std::optional<bool>> requesting =
      requestTransfer(std::move(request), QStringLiteral("call_controller.completeWarmTransfer"));
  const std::optional<bool> transferred = co_await std::move(requesting);
  if (!transferred || *transferred) co_return;
  transferPhase_ = VoiceTransferPhase::failed;
  transferError_ = voice_.state().transferError.value_or(QStringLiteral("Warm transfer failed."));
  transferTargetName_.reset();
  notify();
}

// Runs one transfer request and says whether its answer still matters: true or false is the
// result, and no value means the caller must stop. Each new request raises the generation and so
// outdates the one before; clearTransferFlow does the same, which covers cancelling and ending the
// call. The request is held by value so that it lives as long as this coroutine.
QCoro::Task<std::optional<bool>> CallController::requestTransfer(
    std::function<QCoro::Task<bool>()> request, QString operation) {
  ++transferGeneration_;
  const Lifetime::Ticket wanted = lifetime_.ticket(transferGeneration_);
  // Taken before the wait, because the controller may not exist when the coroutine resumes.
  AppLog* log = &log_;
  bool answer = false;
  try {
    answer = co_await request();
  } catch (...) {
    // The answer stays false, so the callers treat an exception like a refusal and show their own
    // message.
    log->error(LogSource::app, operation, std::current_exception());
  }
  // explicit: a failed request, logged above, is dropped too once no longer wanted
  if (!wanted) co_return std::nullopt;
  co_return answer;
}

void CallController::switchTransferLeg() {
  if (disposed_ || !canSwitchTransferLeg()) return;
  // With no active leg known, the primary one is chosen. activeTransferLeg_ itself changes when
  // the service reports the switch.
  voice_.switchTransferLeg(activeTransferLeg_ == VoiceTransferLeg::primary
                               ? VoiceTransferLeg::consult
                               : VoiceTransferLeg::primary);
}

void CallController::cancelWarmTransfer() {
  if (disposed_ || transferPhase_ == VoiceTransferPhase::completing) return;
  // A failed transfer may be cancelled too; this is how its error and phase are cleared.
  if (!isWarmTransferActive() && transferPhase_ != VoiceTransferPhase::failed) return;
  voice_.cancelConsultTransfer();
  // The picker and the search text stay, so the user can choose another target straight away.
  // Raising the generation in there drops the answer of the request just cancelled.
  clearTransferFlow(true);
  notify();
}

QCoro::Task<> CallController::addCall() {
  if (disposed_ || !canAddCall()) co_return;
  // Closed before waiting, so the picker does not cover the conference while it is being set up.
  transferPickerOpen_ = false;
  notify();
  co_await threeWay_.begin();
}

// The views cannot wait for a coroutine. This form and the three after it start the task and log a
// failure; the outcome reaches the view through the change signals.
void CallController::requestBlindTransfer(const QString& number, const QString& name) {
  runVoice(blindTransferTo(number, nameFromView(name)),
           QStringLiteral("call_controller.blindTransferTo"));
}

void CallController::requestWarmTransfer(const QString& number, const QString& name) {
  runVoice(startWarmTransfer(number, nameFromView(name)),
           QStringLiteral("call_controller.startWarmTransfer"));
}

void CallController::requestWarmTransferCompletion() {
  runVoice(completeWarmTransfer(), QStringLiteral("call_controller.completeWarmTransfer"));
}

void CallController::requestAddCall() {
  runVoice(addCall(), QStringLiteral("call_controller.addCall"));
}

// ---- lifecycle

void CallController::dispose() {
  if (disposed_) return;
  // The links are cut first, so nothing that the steps below set off can call back into the
  // controller.
  disconnect(threeWayListening_);
  disconnect(voiceListening_);
  disconnect(identityListening_);
  disconnect(notificationSubscription_);
  // Must come before the notification service is disposed, which has to be alive to remove a
  // notification still on screen.
  dismissIncomingNotification();
  runFeedback([this] { return feedback_.dispose(); });
  runNotification([this] { return notifications_.dispose(); });
  // Stopped separately because resetTimers leaves it running.
  errorTimer_.stop();
  resetTimers();
  disposed_ = true;
  // Makes outstanding tickets lapse, so coroutines that resume later stop without touching the
  // controller.
  lifetime_.end();
}

// ---- shared steps

void CallController::showError(const QString& error) {
  // An older message's timer would otherwise remove the new message too early.
  errorTimer_.stop();
  error_ = error;
  notify();
  errorTimer_.startSingleShot(kErrorDisplay, [this] {
    error_.reset();
    notify();
  });
}

void CallController::clearError() {
  // Does not notify; its callers do so once their other changes are made, which gives the views
  // one update.
  errorTimer_.stop();
  error_.reset();
}

void CallController::stopIncomingAlert() {
  dismissIncomingNotification();
  runFeedback([this] { return feedback_.stopRingtone(); });
}

void CallController::dismissIncomingNotification() {
  // Without an announced call there is nothing to dismiss, which makes it cheap to call at each
  // mapping outside the incoming phase.
  if (!notifiedCallId_) return;
  notifiedCallId_.reset();
  notifiedCallerName_.reset();
  runNotification([this] { return notifications_.dismissIncomingCall(); });
}

void CallController::resetTimers() {
  // errorTimer_ is left out on purpose: a message about why a call ended must outlast the call's
  // own timers.
  elapsedTimer_.stop();
  setupTimer_.stop();
}

void CallController::resetTransientState() {
  clearTransferFlow();
  // Drops the digits of every call, since none of them outlives the end of the call flow.
  dtmfHistory_.clear();
  keypadOpen_ = false;
}

void CallController::clearTransferFlow(bool keepPickerOpen) {
  // A request still waiting for its answer is outdated by this, so it cannot write a failure into
  // the cleared flow.
  ++transferGeneration_;
  transferPickerOpen_ = keepPickerOpen;
  transferMode_.reset();
  activeTransferLeg_.reset();
  primaryTransferSession_.reset();
  consultTransferSession_.reset();
  transferError_.reset();
  transferTargetName_.reset();
  transferPhase_ = VoiceTransferPhase::idle;
  if (!keepPickerOpen) transferQuery_.clear();
}

void CallController::runFeedback(const std::function<QCoro::Task<>()>& request) {
  runLogged(log_, request, LogSource::audio, QStringLiteral("callFeedback"),
            QStringLiteral("call_controller._runFeedback"));
}

void CallController::runNotification(const std::function<QCoro::Task<>()>& request) {
  runLogged(log_, request, LogSource::notifications, QStringLiteral("callNotification"),
            QStringLiteral("call_controller._runNotification"));
}

void CallController::runResolve(const QString& number) {
  AppLog* log = &log_;
  detach(callerIdentity_.resolve(number), [log](std::exception_ptr error) {
    log->error(LogSource::contacts, QStringLiteral("call_controller._resolve"), error);
  });
}

void CallController::runVoice(QCoro::Task<> task, const QString& operation) {
  AppLog* log = &log_;
  detach(std::move(task), [log, operation](std::exception_ptr error) {
    log->error(LogSource::app, operation, error);
  });
}

CallController::Shown CallController::shown() const {
  Shown now;
  if (session_) {
    // Looked up once for all the fields, so the name, initials and contact data in a snapshot
    // belong to the same identity.
    const CallSession session = withIdentity(*session_);
    now.session = {.has = true,
                   .name = session.name,
                   .number = session.number,
                   .initials = session.initials,
                   .context = session.contactContext,
                   .email = session.contactEmail,
                   .source = session.contactSource,
                   .phase = sessionPhaseValue(),
                   .direction = sessionDirectionValue(),
                   .muted = session.isMuted,
                   .held = session.isHeld};
  }
  now.error = errorText();
  now.elapsed = elapsedLabel();
  now.keypad = {.open = keypadOpen_, .digits = dtmfDigits()};
  now.transfer.pickerOpen = transferPickerOpen_;
  now.transfer.mode = transferModeValue();
  now.transfer.phase = transferPhase_;
  now.transfer.leg = activeTransferLegValue();
  now.transfer.error = transferErrorText();
  now.transfer.targetName = transferTargetNameText();
  if (const auto consult = consultTransferSession()) {
    now.transfer.hasConsult = true;
    now.transfer.consultName = consult->name;
    now.transfer.consultNumber = consult->number;
    now.transfer.consultInitials = consult->initials;
  }
  now.transferQuery = transferQuery_;
  now.capabilities = {.canStartCall = canStartCall(),
                      .warmTransferActive = isWarmTransferActive(),
                      .holdPending = holdPending(),
                      .transferBusy = transferBusy(),
                      .canControlCall = canControlCall(),
                      .canHold = canHold(),
                      .canTransfer = canTransfer(),
                      .canSwitchTransferLeg = canSwitchTransferLeg()};
  now.conference = {.active = isConferenceActive(),
                    .canAddCall = canAddCall(),
                    .canRetry = canRetryConferenceSetup()};
  return now;
}

void CallController::notify() {
  if (disposed_) return;
  const Shown now = shown();
  // The new snapshot is stored before any signal goes out. If a listener causes another notify,
  // that one compares with the current values and does not announce the same change again.
  const Shown before = std::exchange(*shown_, now);
  // A listener may delete or dispose this controller.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  bool any = false;
  // The ticket is tested before each signal, because the previous one may have ended the
  // controller. The snapshots are local and stay valid in that case.
  const auto announce = [&](bool differs, void (CallController::*signal)()) {
    if (!differs || !wanted) return;
    // The elapsed time moves each second, so it is kept out of the general signal. A step from
    // 0:05 to 0:06 emits elapsedChanged alone.
    if (signal != &CallController::elapsedChanged) any = true;
    Q_EMIT(this->*signal)();
  };
  announce(now.session != before.session, &CallController::sessionChanged);
  announce(now.error != before.error, &CallController::errorChanged);
  announce(now.elapsed != before.elapsed, &CallController::elapsedChanged);
  announce(now.keypad != before.keypad, &CallController::keypadChanged);
  announce(now.transfer != before.transfer, &CallController::transferChanged);
  announce(now.transferQuery != before.transferQuery, &CallController::transferQueryChanged);
  announce(now.capabilities != before.capabilities, &CallController::capabilitiesChanged);
  announce(now.conference != before.conference, &CallController::conferenceChanged);
  if (any && wanted) Q_EMIT changed();
}

// ---- the QML properties' forms

QString CallController::sessionName() const {
  return session_ ? withIdentity(*session_).name : QString();
}

QString CallController::sessionNumber() const {
  // Read without a lookup, since withIdentity leaves the number as it is.
  return session_ ? session_->number : QString();
}

QString CallController::sessionInitials() const {
  return session_ ? withIdentity(*session_).initials : QString();
}

CallController::SessionPhase CallController::sessionPhaseValue() const {
  // QML cannot read an empty optional, so absence has an enumerator of its own; direction,
  // transfer mode and transfer leg do the same.
  if (!session_) return SessionPhase::NoSession;
  switch (session_->phase) {
    case CallPhase::incoming:
      return SessionPhase::Incoming;
    case CallPhase::dialing:
      return SessionPhase::Dialing;
    case CallPhase::active:
      return SessionPhase::Active;
  }
  return SessionPhase::NoSession;
}

CallController::SessionDirection CallController::sessionDirectionValue() const {
  if (!session_) return SessionDirection::NoDirection;
  return session_->direction == CallDirection::incoming ? SessionDirection::Inbound
                                                        : SessionDirection::Outbound;
}

QString CallController::sessionContext() const {
  return session_ ? withIdentity(*session_).contactContext : QString();
}

QString CallController::sessionEmail() const {
  return session_ ? withIdentity(*session_).contactEmail : QString();
}

QString CallController::sessionSource() const {
  return session_ ? withIdentity(*session_).contactSource : QString();
}

bool CallController::sessionMuted() const {
  return session_ && session_->isMuted;
}

bool CallController::sessionHeld() const {
  return session_ && session_->isHeld;
}

QObject* CallController::threeWayObject() const {
  // The controller refers to this object but does not own it, and the same holds for the caller
  // identity below.
  return &threeWay_;
}

QObject* CallController::callerIdentityObject() const {
  return &callerIdentity_;
}

CallController::TransferMode CallController::transferModeValue() const {
  if (!transferMode_) return TransferMode::NoTransferMode;
  return *transferMode_ == CallTransferMode::warm ? TransferMode::Warm : TransferMode::Blind;
}

CallController::TransferLeg CallController::activeTransferLegValue() const {
  if (!activeTransferLeg_) return TransferLeg::NoTransferLeg;
  return *activeTransferLeg_ == VoiceTransferLeg::consult ? TransferLeg::ConsultLeg
                                                          : TransferLeg::PrimaryLeg;
}

QString CallController::consultName() const {
  const auto consult = consultTransferSession();
  return consult ? consult->name : QString();
}

QString CallController::consultNumber() const {
  return consultTransferSession_ ? consultTransferSession_->number : QString();
}

QString CallController::consultInitials() const {
  const auto consult = consultTransferSession();
  return consult ? consult->initials : QString();
}

}  // namespace quillmarsh
