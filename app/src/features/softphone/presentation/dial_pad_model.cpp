/*
 * Derives what the dial pad shows from call, conference and transfer state, and carries out its
 * in-call buttons. The free functions are pure rules from plain values to labels, buttons and
 * progress. The model gathers the inputs from its controller, feeds them to these rules and
 * converts the results to maps for QML. The controller's signals lead to publish(), which compares
 * each group with its last announced value, while the property getters compute afresh on every
 * read. trigger() goes through the same row rules, so a press is judged by current state.
 */
#include "features/softphone/presentation/dial_pad_model.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include <algorithm>
#include <cmath>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/shown_value.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {
namespace {

// An empty target counts as missing, so the status value falls back to the elapsed time.
QString targetOr(const std::optional<QString>& target, const QString& elapsed) {
  return target && !target->isEmpty() ? *target : elapsed;
}

}  // namespace

// A conference that is not idle decides the status alone; the transfer phase counts only without
// one. The hold flag matters just in the connected conference and in the plain call at the end, so
// a held call with a transfer under way shows the transfer's label.
ActiveCallStatus activeCallStatus(std::optional<ThreeWayPhase> conference, bool held,
                                  VoiceTransferPhase transfer, std::optional<VoiceTransferLeg> leg,
                                  const std::optional<QString>& target, const QString& elapsed) {
  const QString accent = QStringLiteral("accentStrong");
  const QString success = QStringLiteral("success");
  if (conference && *conference != ThreeWayPhase::idle) {
    switch (*conference) {
      case ThreeWayPhase::connected:
        return {held ? QStringLiteral("ON HOLD") : QStringLiteral("IN CONFERENCE"), elapsed,
                success};
      case ThreeWayPhase::consulting:
        return {QStringLiteral("PRIVATE CALL"), elapsed, accent};
      case ThreeWayPhase::dialing:
        return {QStringLiteral("CALLING"), elapsed, accent};
      case ThreeWayPhase::merging:
        return {QStringLiteral("CONNECTING"), elapsed, accent};
      case ThreeWayPhase::ending:
        return {QStringLiteral("ENDING"), elapsed, accent};
      // Idle is listed with the early phases although the check above keeps it out of the switch.
      case ThreeWayPhase::preparing:
      case ThreeWayPhase::selecting:
      case ThreeWayPhase::idle:
        return {QStringLiteral("CALLER HELD"), elapsed, accent};
    }
  }
  // The transfer phases by their position in the declaration order.
  const int position = int(transfer);
  // The tests run from the latest phase down, each meaning "past this phase", so both their order
  // and the enum's declaration order matter. For example, completing fails this test but is past
  // consultConnected, which gives TRANSFERRING; a phase declared after completing counts as an
  // issue.
  if (position > int(VoiceTransferPhase::completing))
    return {QStringLiteral("TRANSFER ISSUE"), elapsed, QStringLiteral("onDangerSoft")};
  if (position > int(VoiceTransferPhase::consultConnected))
    return {QStringLiteral("TRANSFERRING"), targetOr(target, elapsed), accent};
  if (position > int(VoiceTransferPhase::consultRinging)) {
    // With no leg given, the label is WITH CONSULT, since only the primary leg selects the other
    // one.
    return {leg == VoiceTransferLeg::primary ? QStringLiteral("WITH CALLER")
                                             : QStringLiteral("WITH CONSULT"),
            elapsed, success};
  }
  if (position > int(VoiceTransferPhase::dialingConsult))
    return {QStringLiteral("CONSULT RINGING"), targetOr(target, elapsed),
            QStringLiteral("onWarningSoft")};
  if (position > int(VoiceTransferPhase::holdingPrimary))
    return {QStringLiteral("CALLING CONSULT"), targetOr(target, elapsed), accent};
  if (position > int(VoiceTransferPhase::idle))
    return {QStringLiteral("HOLDING CALLER"), targetOr(target, elapsed),
            QStringLiteral("onWarningSoft")};
  return {held ? QStringLiteral("ON HOLD") : QStringLiteral("IN CALL"), elapsed, success};
}

// Comparing the optional directly makes "none" simply unequal to connected, so a conference still
// being set up keeps showing the caller from the session.
ActiveCallIdentity activeCallIdentity(std::optional<ThreeWayPhase> conference, int participantCount,
                                      const CallSession& session) {
  if (conference == ThreeWayPhase::connected) {
    return {QStringLiteral("3W"), QString(), QStringLiteral("Three-way call"),
            QString::number(participantCount) + QStringLiteral(" participants"), true};
  }
  return {session.initials, session.number, session.name, session.number, false};
}

// The tooltip names the first obstacle: missing registration comes before a missing number. With
// both an empty label and no registration it reads "Waiting for softphone registration". The
// button is enabled only when neither obstacle holds.
ActionButton idleCallButton(const QString& callLabel, bool canStartCall) {
  ActionButton button{
      QStringLiteral("call"), QStringLiteral("phone"), {}, false, false, std::nullopt};
  if (!canStartCall) {
    button.tooltip = QStringLiteral("Waiting for softphone registration");
  } else if (callLabel.isEmpty()) {
    button.tooltip = QStringLiteral("Enter a number");
  } else {
    button.tooltip = QStringLiteral("Call ") + callLabel;
  }
  button.enabled = canStartCall && !callLabel.isEmpty();
  return button;
}

// Deleting needs text to delete and no session, so the button is disabled during a call even if
// text remains.
ActionButton idleBackspaceButton(const QString& text, bool noSession) {
  return {QStringLiteral("backspace"),
          QStringLiteral("delete"),
          QStringLiteral("Backspace"),
          !text.isEmpty() && noSession,
          false,
          std::nullopt};
}

ActionButton dialingCancelButton() {
  return {QStringLiteral("cancel"),
          QStringLiteral("call-end"),
          QStringLiteral("Cancel call"),
          true,
          false,
          std::nullopt};
}

// Builds the row from the facts alone, and trigger() relies on its ids and enabled flags to decide
// whether a press counts. Changing an id here means changing it there too. The entrance delays
// step by 40 ms, from 0 for Mute to 120 for End; End keeps 120 even when Transfer and Add call are
// left out.
QList<ActionButton> activeCallActions(const ActiveCallFacts& facts) {
  const bool idle = facts.conference == ThreeWayPhase::idle;
  QList<ActionButton> row;
  row.append({.id = QStringLiteral("mute"),
              .icon = facts.muted ? QStringLiteral("mic-off") : QStringLiteral("mic"),
              .tooltip = facts.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"),
              .enabled = facts.canControlCall,
              .inverted = facts.muted,
              .delayMs = 0});
  QString hold;
  if (facts.holdPending) {
    // While a change is pending, held is read as the state being left: held gives "Resuming…", not
    // held gives "Holding…".
    hold = facts.held ? QStringLiteral("Resuming\u2026") : QStringLiteral("Holding\u2026");
  } else {
    hold = facts.held ? QStringLiteral("Resume") : QStringLiteral("Hold");
  }
  row.append({.id = QStringLiteral("hold"),
              .icon = facts.held ? QStringLiteral("play") : QStringLiteral("pause"),
              .tooltip = hold,
              .enabled = facts.canHold,
              .inverted = facts.held,
              .delayMs = 40});
  if (idle) {
    row.append({.id = QStringLiteral("transfer"),
                .icon = QStringLiteral("swap"),
                .tooltip = facts.transferPickerOpen ? QStringLiteral("Close transfer")
                                                    : QStringLiteral("Transfer"),
                .enabled = facts.canTransfer,
                .inverted = facts.transferPickerOpen,
                .delayMs = 80});
    QString add;
    // A possible retry outranks the readiness message, matching trigger(), which retries before it
    // would add a call. An empty message is treated like none.
    if (facts.canRetryConferenceSetup) {
      add = QStringLiteral("Retry three-way calling setup");
    } else if (facts.readinessMessage && !facts.readinessMessage->isEmpty()) {
      add = *facts.readinessMessage;
    } else {
      add = QStringLiteral("Add call");
    }
    // The round button has no caption: it keeps the Add call glyph while a failed set-up can be
    // retried from it (a bare refresh glyph said nothing of a call), and its tooltip and name say
    // what a press does.
    row.append(
        {.id = QStringLiteral("add"),
         .icon = QStringLiteral("plus"),
         .tooltip = add,
         .enabled = facts.canRetryConferenceSetup || facts.canAddCall,
         .inverted = false,
         .delayMs = std::nullopt});
  }
  // End does not depend on any fact, so it stays enabled while the other buttons are not.
  row.append({.id = QStringLiteral("end"),
              .icon = QStringLiteral("call-end"),
              .tooltip = idle ? QStringLiteral("End call") : QStringLiteral("End all calls"),
              .enabled = true,
              .inverted = false,
              .delayMs = 120});
  return row;
}

// A tone key is named by its symbol alone; its letters are left out even when present.
QString dialKeyAccessibleName(const QString& symbol, const QString& letters, bool dtmf) {
  if (dtmf) return QStringLiteral("Send ") + symbol;
  return letters.isEmpty() ? symbol : symbol + QStringLiteral(" ") + letters;
}

// With u = t - 1 the curve starts at 1 - 2.70158 + 1.70158 = 0 and ends at 1. In between it peaks
// at about 1.1 near t = 0.58.
double easeOutBack(double t) {
  constexpr double c1 = 1.70158;
  constexpr double c3 = c1 + 1;
  const double u = t - 1;
  return 1 + c3 * u * u * u + c1 * u * u;
}

// The curve is applied over delay plus 260 ms, and the delay's share is then taken out of the
// eased value. For a delay of 40 at 40 ms, 40 / 300 eases to about 0.52, and (0.52 * 300 - 40) /
// 260 gives about 0.45. A delay of zero or less uses the eased value directly.
double entranceProgress(int delayMs, double elapsedMs) {
  const double d = std::max(0, delayMs);
  const double total = d + kEntranceMs;
  const double t = easeOutBack(std::clamp(elapsedMs / total, 0.0, 1.0));
  const double v = delayMs <= 0 ? t : (t * total - d) / kEntranceMs;
  // The clamp removes the negative values of the delay's share and also the curve's overshoot, so
  // the result never passes 1.
  return std::clamp(v, 0.0, 1.0);
}

// QML gets a plain number for the delay, so a button without one carries -1, which stays distinct
// from Mute's real delay of 0.
QVariantMap actionButtonForQml(const ActionButton& button) {
  return {{QStringLiteral("id"), button.id},
          {QStringLiteral("icon"), button.icon},
          {QStringLiteral("tooltip"), button.tooltip},
          {QStringLiteral("enabled"), button.enabled},
          {QStringLiteral("inverted"), button.inverted},
          {QStringLiteral("delay"), button.delayMs.value_or(-1)}};
}

// ---- DesktopDialPadModel

DesktopDialPadModel::DesktopDialPadModel(QObject* parent, AppLog* log)
    : QObject(parent), log_(log ? *log : AppLog::instance()) {
  // The last announced values start as those of a model without a controller. The first publish()
  // therefore announces only what a controller really changes; the view starts as Idle in its
  // field.
  shownConference_ = {conferencePhaseIndex(), participantCount()};
  shownIdentity_ = identityForQml();
  shownStatus_ = statusForQml();
  shownActions_ = actionsForQml();
}

DesktopDialPadModel::~DesktopDialPadModel() {
  // Cut by hand because the QObject destructor, which also drops connections, runs only after this
  // class's members are gone.
  QObject::disconnect(callListening_);
  QObject::disconnect(conferenceListening_);
  QObject::disconnect(elapsedListening_);
}

void DesktopDialPadModel::setController(CallController* controller) {
  if (controller_ == controller) return;
  // The old controller's connections go first, or its signals would keep running publish() against
  // the new one.
  QObject::disconnect(callListening_);
  QObject::disconnect(conferenceListening_);
  QObject::disconnect(elapsedListening_);
  controller_ = controller;
  if (controller_) {
    callListening_ =
        connect(controller_, &CallController::changed, this, &DesktopDialPadModel::publish);
    conferenceListening_ = connect(&controller_->threeWay(), &ThreeWayConference::changed, this,
                                   &DesktopDialPadModel::publish);
    // The status shows the elapsed time: follow the signal that announces it, where that is not
    // the controller's own change signal.
    const QMetaObject* meta = controller_->metaObject();
    // The notify signal is looked up by property name at run time. An absent property, or one
    // without a notify signal, yields an invalid method and no connection here.
    const QMetaMethod elapsed =
        meta->property(meta->indexOfProperty("elapsedLabel")).notifySignal();
    // If the time is announced by changed itself, a second connection would run publish() twice
    // for each change.
    if (elapsed.isValid() && elapsed != QMetaMethod::fromSignal(&CallController::changed)) {
      // Connecting a signal held as a QMetaMethod needs the receiver as one too, found by its
      // signature. publish() must therefore stay a declared slot under that name, or the lookup
      // finds nothing to connect.
      elapsedListening_ = connect(controller_, elapsed, this,
                                  metaObject()->method(metaObject()->indexOfSlot("publish()")));
    }
  }
  Q_EMIT controllerChanged();
  publish();
}

// Each group is compared on its own, so an elapsed-time change touches the status and leaves the
// action row's delegates alone. A new value for QML has to be part of one of these groups, or a
// change in it goes unannounced.
void DesktopDialPadModel::publish() {
  announceGroup(this, shownView_, viewKind(), &DesktopDialPadModel::viewChanged);
  // Phase and count share one signal, so they are compared as a pair: a third participant joining
  // announces the group even if the phase stays.
  announceGroup(this, shownConference_, QVariantList{conferencePhaseIndex(), participantCount()},
                &DesktopDialPadModel::conferenceChanged);
  announceGroup(this, shownIdentity_, identityForQml(), &DesktopDialPadModel::identityChanged);
  announceGroup(this, shownStatus_, statusForQml(), &DesktopDialPadModel::statusChanged);
  announceGroup(this, shownActions_, actionsForQml(), &DesktopDialPadModel::actionsChanged);
}

// Any phase other than dialing or active, like a missing controller or session, gives the idle
// view.
DesktopDialPadModel::View DesktopDialPadModel::viewKind() const {
  const std::optional<CallSession> session = controller_ ? controller_->session() : std::nullopt;
  if (session && session->phase == CallPhase::dialing) return View::Dialing;
  if (session && session->phase == CallPhase::active) return View::Active;
  return View::Idle;
}

QString DesktopDialPadModel::view() const {
  switch (viewKind()) {
    case View::Dialing:
      return QStringLiteral("dialing");
    case View::Active:
      return QStringLiteral("active");
    case View::Idle:
      break;
  }
  return QStringLiteral("idle");
}

// Idle becomes "none" here, the form the header rules take. facts() passes the raw phase instead,
// because the action row tests for idle itself.
std::optional<ThreeWayPhase> DesktopDialPadModel::conferencePhase() const {
  if (!controller_) return std::nullopt;
  const ThreeWayPhase phase = controller_->threeWay().phase();
  if (phase == ThreeWayPhase::idle) return std::nullopt;
  return phase;
}

int DesktopDialPadModel::conferencePhaseIndex() const {
  return int(conferencePhase().value_or(ThreeWayPhase::idle));
}

// Counts the participants of the current operation; without an operation the count is 0.
int DesktopDialPadModel::participantCount() const {
  if (!controller_) return 0;
  const auto& operation = controller_->threeWay().operation();
  return operation ? int(operation->participants.size()) : 0;
}

// Without a controller the defaults give a full five-button row in which only End is enabled;
// trigger() returns early in that case.
ActiveCallFacts DesktopDialPadModel::facts() const {
  if (!controller_) return {};
  const std::optional<CallSession> session = controller_->session();
  return {.muted = session && session->isMuted,
          .held = session && session->isHeld,
          .holdPending = controller_->holdPending(),
          .transferPickerOpen = controller_->transferPickerOpen(),
          .canControlCall = controller_->canControlCall(),
          .canHold = controller_->canHold(),
          .canTransfer = controller_->canTransfer(),
          .canAddCall = controller_->canAddCall(),
          .canRetryConferenceSetup = controller_->canRetryConferenceSetup(),
          .conference = controller_->threeWay().phase(),
          .readinessMessage = controller_->threeWay().readinessMessage()};
}

void DesktopDialPadModel::trigger(const QString& id) {
  if (!controller_) return;
  // The row is rebuilt at the press, so a button that QML still draws as enabled does nothing once
  // the state has moved on. An id not in the row, such as "transfer" during a conference, ends the
  // same way.
  const QList<ActionButton> row = activeCallActions(facts());
  const auto button =
      std::find_if(row.cbegin(), row.cend(), [&](const ActionButton& b) { return b.id == id; });
  if (button == row.cend() || !button->enabled) return;
  if (id == QLatin1String("mute")) {
    controller_->toggleMute();
  } else if (id == QLatin1String("hold")) {
    controller_->toggleHold();
  } else if (id == QLatin1String("transfer")) {
    controller_->toggleTransferPicker();
  } else if (id == QLatin1String("add")) {
    if (controller_->canRetryConferenceSetup()) {
      // The failure handler captures the log's pointer and not this, so it does not need the model
      // when the retry ends late. The log itself must outlive the task.
      AppLog* log = &log_;
      detach(controller_->threeWay().retryProvisioning(), [log](std::exception_ptr error) {
        log->error(LogSource::app, QStringLiteral("dial_pad_model.retryProvisioning"), error);
      });
    } else {
      controller_->requestAddCall();
    }
  } else if (id == QLatin1String("end")) {
    controller_->endCall();
  }
}

QVariantMap DesktopDialPadModel::idleCall(const QString& callLabel, bool canStartCall) const {
  return actionButtonForQml(idleCallButton(callLabel, canStartCall));
}

QVariantMap DesktopDialPadModel::idleBackspace(const QString& text, bool noSession) const {
  return actionButtonForQml(idleBackspaceButton(text, noSession));
}

QObject* DesktopDialPadModel::controllerObject() const {
  return controller_;
}
void DesktopDialPadModel::setControllerObject(QObject* controller) {
  // A null object or one of another type casts to null, which clears the controller.
  setController(qobject_cast<CallController*>(controller));
}

QVariantMap DesktopDialPadModel::identityForQml() const {
  const std::optional<CallSession> session = controller_ ? controller_->session() : std::nullopt;
  // Without a session a default one stands in; a connected conference does not read it at all.
  const ActiveCallIdentity identity =
      activeCallIdentity(conferencePhase(), participantCount(), session.value_or(CallSession{}));
  return {{QStringLiteral("initials"), identity.initials},
          {QStringLiteral("number"), identity.number},
          {QStringLiteral("title"), identity.title},
          {QStringLiteral("subtitle"), identity.subtitle},
          {QStringLiteral("conference"), identity.conference}};
}

QVariantMap DesktopDialPadModel::statusForQml() const {
  // Without a controller the map is empty, so its label, value and color are undefined in QML.
  if (!controller_) return {};
  const std::optional<CallSession> session = controller_->session();
  const ActiveCallStatus status =
      activeCallStatus(conferencePhase(), session && session->isHeld, controller_->transferPhase(),
                       controller_->activeTransferLeg(), controller_->transferTargetName(),
                       controller_->elapsedLabel());
  return {{QStringLiteral("label"), status.label},
          {QStringLiteral("value"), status.value},
          {QStringLiteral("color"), status.color}};
}

QVariantList DesktopDialPadModel::actionsForQml() const {
  QVariantList out;
  for (const ActionButton& button : activeCallActions(facts()))
    out.append(actionButtonForQml(button));
  return out;
}

}  // namespace quillmarsh
