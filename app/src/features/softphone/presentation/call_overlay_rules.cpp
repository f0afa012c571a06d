/*
 * Derives what the card of a background call shows and offers from the state of the call, and
 * carries out the action chosen on it. The free functions map plain values to a status text, a dot
 * role and a list of actions, without touching a controller. DesktopBackgroundCallModel reads
 * those values from a CallController and its ThreeWayConference; a change signal from either leads
 * to refresh, which recomputes the card as a whole and replaces the action rows. In the other
 * direction, runAction takes an action's key and calls the controller.
 */
#include "features/softphone/presentation/call_overlay_rules.h"

#include <utility>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/shown_value.h"
#include "features/three_way/application/three_way_conference.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {
namespace {

// The roles of the card's actions, as its delegates read them.
QList<KeyedRowModel<LabeledActionSpec>::Role> labeledActionRoles() {
  using Action = LabeledActionSpec;
  return {{"key", [](const Action& action) { return QVariant(action.key); }},
          {"label", [](const Action& action) { return QVariant(action.label); }},
          {"icon", [](const Action& action) { return QVariant(action.icon); }},
          {"active", [](const Action& action) { return QVariant(action.active); }},
          {"enabled", [](const Action& action) { return QVariant(action.enabled); }},
          {"tooltip", [](const Action& action) { return QVariant(action.tooltip); }}};
}

}  // namespace

// The transfer phase takes precedence: sessionPhase and held count only while it is idle, and
// activeLeg only while the consult is connected. With no active leg the comparison with `primary`
// is false, so the text is WITH CONSULT.
QString backgroundCallStatus(VoiceTransferPhase transferPhase, CallPhase sessionPhase, bool held,
                             std::optional<VoiceTransferLeg> activeLeg) {
  switch (transferPhase) {
    case VoiceTransferPhase::idle:
      // Tested before held, so a call still dialing reads as calling even if it is marked held.
      if (sessionPhase == CallPhase::dialing) return QStringLiteral("CALLING\u2026");
      return held ? QStringLiteral("ON HOLD") : QStringLiteral("CONNECTED");
    case VoiceTransferPhase::holdingPrimary:
      return QStringLiteral("HOLDING CALLER");
    case VoiceTransferPhase::dialingConsult:
      return QStringLiteral("CALLING CONSULT");
    case VoiceTransferPhase::consultRinging:
      return QStringLiteral("CONSULT RINGING");
    case VoiceTransferPhase::consultConnected:
      return activeLeg == VoiceTransferLeg::primary ? QStringLiteral("WITH CALLER")
                                                    : QStringLiteral("WITH CONSULT");
    case VoiceTransferPhase::completing:
      return QStringLiteral("TRANSFERRING");
    case VoiceTransferPhase::failed:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumerators.
      break;
  }
  return QStringLiteral("TRANSFER ISSUE");
}

QString backgroundCallDotRole(bool canControlCall, bool held) {
  // The condition groups as (!canControlCall || held), so the dot is `success` just for a call
  // that can be controlled and is not on hold.
  return !canControlCall || held ? QStringLiteral("onWarningSoft") : QStringLiteral("success");
}

// Appends the same five keys in the same order whatever the inputs are; state changes a row's
// label, icon and flags, not its presence. runAction matches on these keys, so a renamed key has
// to change there too.
QList<LabeledActionSpec> backgroundCallActions(const BackgroundCallInputs& in) {
  QList<LabeledActionSpec> actions;
  const QString mute = in.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute");
  // The label names what a press will do, while the icon and the active flag show the present
  // state: a muted call reads "Unmute" with `mic-off`, active.
  actions.append({QStringLiteral("mute"), mute,
                  in.muted ? QStringLiteral("mic-off") : QStringLiteral("mic"), in.muted,
                  in.canControlCall, mute});

  QString hold;
  if (in.holdPending) {
    // While a change is pending, held is taken as the state being left: a held call is
    // "Resuming…", one not held is "Holding…". The icon follows held alone, and a pending change
    // does not disable the action by itself.
    hold = in.held ? QStringLiteral("Resuming\u2026") : QStringLiteral("Holding\u2026");
  } else {
    hold = in.held ? QStringLiteral("Resume") : QStringLiteral("Hold");
  }
  actions.append({QStringLiteral("hold"), hold,
                  in.held ? QStringLiteral("play") : QStringLiteral("pause"), in.held,
                  in.canControlCall && !in.transferBusy, hold});

  actions.append({QStringLiteral("keypad"), QStringLiteral("Keypad"), QStringLiteral("dial-pad"),
                  in.keypadOpen, true, QStringLiteral("Keypad")});

  // An active warm transfer keeps this enabled even when the call itself cannot be controlled, so
  // the picker stays within reach during the transfer.
  actions.append({QStringLiteral("transfer"), QStringLiteral("Transfer"), QStringLiteral("swap"),
                  in.transferPickerOpen, in.canControlCall || in.isWarmTransferActive,
                  QStringLiteral("Transfer")});

  LabeledActionSpec add;
  // Retry and add share one key, so the row keeps its identity when its meaning switches;
  // runAction asks canRetryConferenceSetup again to tell them apart.
  add.key = QStringLiteral("addCall");
  add.label = in.canRetryConferenceSetup ? QStringLiteral("Retry") : QStringLiteral("Add call");
  add.icon = in.canRetryConferenceSetup ? QStringLiteral("refresh") : QStringLiteral("user-plus");
  add.active = false;
  add.enabled = in.canRetryConferenceSetup || in.canAddCall;
  // Retry outranks the readiness message, and a missing or empty message falls back to the plain
  // label, so the tooltip is not blank.
  if (in.canRetryConferenceSetup) {
    add.tooltip = QStringLiteral("Retry three-way calling setup");
  } else if (in.readinessMessage && !in.readinessMessage->isEmpty()) {
    add.tooltip = *in.readinessMessage;
  } else {
    add.tooltip = QStringLiteral("Add call");
  }
  actions.append(add);
  return actions;
}

// ---- DesktopBackgroundCallModel

// The card's state as the view reads it, compared to tell whether to announce it.
struct DesktopBackgroundCallModel::Card {
  bool conference = false;
  QString status;
  QString dotRole;
  bool showElapsed = false;
  bool showDigits = false;
  QString transferError;
  // The defaulted comparison covers each field, so one added here takes part in change detection
  // once card() fills it.
  bool operator==(const Card&) const = default;
};

// card() already reads controller_ in the initializer list, so controller_ has to be declared
// before shown_ in the class.
DesktopBackgroundCallModel::DesktopBackgroundCallModel(QObject* parent)
    : QObject(parent),
      shown_(std::make_unique<Card>(card())),
      actions_(labeledActionRoles(), [](const LabeledActionSpec& action) { return action.key; }) {
  actions_.replace(actions());
}

// Defined in this file because Card is complete here, which the unique_ptr needs in order to
// delete it.
DesktopBackgroundCallModel::~DesktopBackgroundCallModel() {
  release();
}

// Disconnecting a connection that was not made or is already gone does nothing, so this can run
// without a controller and more than once. It leaves controller_ as it is.
void DesktopBackgroundCallModel::release() {
  disconnect(controllerListening_);
  disconnect(conferenceListening_);
}

void DesktopBackgroundCallModel::setController(CallController* controller) {
  // Setting the same controller again must not connect twice, or each change would run refresh
  // twice.
  if (controller_ == controller) return;
  // The old connections go before the handles are overwritten; afterwards the previous
  // controller's signals could no longer be disconnected through them and would still refresh this
  // card.
  release();
  controller_ = controller;
  if (controller_) {
    controllerListening_ =
        connect(controller_, &CallController::changed, this, &DesktopBackgroundCallModel::refresh);
    conferenceListening_ = connect(&controller_->threeWay(), &ThreeWayConference::changed, this,
                                   &DesktopBackgroundCallModel::refresh);
  }
  // Announced before refresh, so a directly connected handler sees the new controller while shown_
  // still holds the card of the previous one.
  Q_EMIT controllerChanged();
  refresh();
}

DesktopBackgroundCallModel::Card DesktopBackgroundCallModel::card() const {
  return {.conference = conference(),
          .status = status(),
          .dotRole = dotRole(),
          .showElapsed = showElapsed(),
          .showDigits = showDigits(),
          .transferError = transferError()};
}

void DesktopBackgroundCallModel::refresh() {
  // Both change signals lead here, often without effect on the card, so cardChanged is emitted
  // just when a field differs from the card last taken. The rows are handed over each time.
  if (takeIfChanged(*shown_, card())) Q_EMIT cardChanged();
  actions_.replace(actions());
}

bool DesktopBackgroundCallModel::conference() const {
  return controller_ && controller_->threeWay().phase() != ThreeWayPhase::idle;
}

QString DesktopBackgroundCallModel::status() const {
  if (!controller_) return {};
  const auto session = controller_->session();
  // A controller without a session gives an empty status, the same as no controller.
  if (!session) return {};
  return backgroundCallStatus(controller_->transferPhase(), session->phase, session->isHeld,
                              controller_->activeTransferLeg());
}

QString DesktopBackgroundCallModel::dotRole() const {
  // Without a controller the call counts as not controllable, which gives the `onWarningSoft` dot.
  if (!controller_) return backgroundCallDotRole(false, false);
  const auto session = controller_->session();
  // The session is tested before it is read; with none, held is false and the dot depends on
  // canControlCall alone.
  return backgroundCallDotRole(controller_->canControlCall(), session && session->isHeld);
}

bool DesktopBackgroundCallModel::showElapsed() const {
  if (!controller_) return false;
  const auto session = controller_->session();
  return session && session->phase == CallPhase::active;
}

QList<LabeledActionSpec> DesktopBackgroundCallModel::currentActions() const {
  if (!controller_) return backgroundCallActions({});
  const auto session = controller_->session();
  return backgroundCallActions({.muted = session && session->isMuted,
                                .held = session && session->isHeld,
                                .holdPending = controller_->holdPending(),
                                .keypadOpen = controller_->keypadOpen(),
                                .transferPickerOpen = controller_->transferPickerOpen(),
                                .canControlCall = controller_->canControlCall(),
                                .transferBusy = controller_->transferBusy(),
                                .isWarmTransferActive = controller_->isWarmTransferActive(),
                                .canRetryConferenceSetup = controller_->canRetryConferenceSetup(),
                                .canAddCall = controller_->canAddCall(),
                                .readinessMessage = controller_->threeWay().readinessMessage()});
}

bool DesktopBackgroundCallModel::showDigits() const {
  // Digits already entered keep the line visible after the keypad is closed.
  return controller_ && (controller_->keypadOpen() || !controller_->dtmfDigits().isEmpty());
}

QString DesktopBackgroundCallModel::transferError() const {
  // The error is withheld while the transfer picker is open and appears on the card once the
  // picker closes, if the controller still has it.
  if (!controller_ || controller_->transferPickerOpen()) return {};
  return controller_->transferError().value_or(QString());
}

void DesktopBackgroundCallModel::runAction(const QString& key) {
  if (!controller_) return;
  // The actions are computed anew, so whether one is enabled is judged by the controller's state
  // at this moment, not by the row that was pressed. An unknown or disabled key runs through the
  // loop without effect. The loop walks its own list, which a toggle that triggers refresh does
  // not alter.
  for (const LabeledActionSpec& action : currentActions()) {
    if (action.key != key || !action.enabled) continue;
    if (key == QLatin1String("mute")) {
      controller_->toggleMute();
    } else if (key == QLatin1String("hold")) {
      controller_->toggleHold();
    } else if (key == QLatin1String("keypad")) {
      controller_->toggleKeypad();
    } else if (key == QLatin1String("transfer")) {
      controller_->toggleTransferPicker();
    } else if (key == QLatin1String("addCall")) {
      if (controller_->canRetryConferenceSetup()) {
        // The retry's result is not reported to the caller of runAction; a failure reaches the
        // handler below, which writes it to the log.
        detach(controller_->threeWay().retryProvisioning(), [](std::exception_ptr error) {
          AppLog::instance().error(LogSource::app,
                                   QStringLiteral("call_overlay_rules.retryProvisioning"), error);
        });
      } else {
        controller_->requestAddCall();
      }
    }
    return;
  }
}

}  // namespace quillmarsh
