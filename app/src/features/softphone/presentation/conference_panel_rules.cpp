/*
 * Turns the state of a three-way call into the texts, rows and buttons of the conference panel,
 * and starts the operations behind those buttons. The free functions map plain inputs to values
 * and keep no state; the model gathers those inputs from the call controller and its conference
 * and passes them through. A change in either leads to `refresh`, which compares the new values
 * with those last announced, while the elapsed tick reaches only the subtitle. Operations check
 * the current state again before they start a task, and `run` logs a failure.
 */
#include "features/softphone/presentation/conference_panel_rules.h"

#include <utility>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/shown_value.h"
#include "features/softphone/presentation/transfer_picker_rules.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {
namespace {

QString orEmpty(const std::optional<QString>& text) {
  return text.value_or(QString());
}

// The roles of a participant row and of a compact control, as the panel's delegates read them.
QList<KeyedRowModel<ConferenceRow>::Role> conferenceRowRoles() {
  // `participant` has no role here: the view names a row by its key, and `removeParticipant` finds
  // the participant from that key.
  return {{"key", [](const ConferenceRow& row) { return QVariant(row.key); }},
          {"name", [](const ConferenceRow& row) { return QVariant(row.name); }},
          {"detail", [](const ConferenceRow& row) { return QVariant(row.detail); }},
          {"status", [](const ConferenceRow& row) { return QVariant(row.status); }},
          {"icon", [](const ConferenceRow& row) { return QVariant(row.icon); }},
          {"removable", [](const ConferenceRow& row) { return QVariant(row.removable); }},
          {"removeEnabled", [](const ConferenceRow& row) { return QVariant(row.removeEnabled); }},
          {"removeTooltip", [](const ConferenceRow& row) { return QVariant(row.removeTooltip); }}};
}

QList<KeyedRowModel<ConferenceControlSpec>::Role> conferenceControlRoles() {
  using Control = ConferenceControlSpec;
  return {{"key", [](const Control& control) { return QVariant(control.key); }},
          {"label", [](const Control& control) { return QVariant(control.label); }},
          {"icon", [](const Control& control) { return QVariant(control.icon); }},
          {"active", [](const Control& control) { return QVariant(control.active); }},
          {"enabled", [](const Control& control) { return QVariant(control.enabled); }}};
}

}  // namespace

// Only the connected phase reads `participants` and `elapsed`, so a caller that wants just the
// title may pass 0 and an empty string.
ConferenceHeading conferenceHeading(ThreeWayPhase phase, int participants, const QString& elapsed) {
  switch (phase) {
    case ThreeWayPhase::idle:
      return {QStringLiteral("Call"), QString()};
    case ThreeWayPhase::preparing:
      return {QStringLiteral("Adding a caller"),
              QStringLiteral("Placing your caller on hold\u2026")};
    case ThreeWayPhase::selecting:
      return {QStringLiteral("Add a caller"), QStringLiteral("Your original caller is on hold.")};
    case ThreeWayPhase::dialing:
      return {QStringLiteral("Calling added participant"),
              QStringLiteral("Your original caller is waiting on hold.")};
    case ThreeWayPhase::consulting:
      return {QStringLiteral("Private consultation"),
              QStringLiteral("Speak privately, then merge when you\u2019re ready.")};
    case ThreeWayPhase::merging:
      return {QStringLiteral("Connecting conference"),
              QStringLiteral("Moving both callers into the conference\u2026")};
    case ThreeWayPhase::connected:
      return {QStringLiteral("Conference call"),
              QString::number(participants) + QStringLiteral(" participants \u00b7 ") + elapsed};
    case ThreeWayPhase::ending:
      return {QStringLiteral("Ending conference"), QStringLiteral("Releasing calls\u2026")};
  }
  // Reached only by a value outside the phases above, and treated like idle. The switch has no
  // default, so a compiler can warn when a new phase is not handled.
  return {QStringLiteral("Call"), QString()};
}

// Merging and ending show the bar by themselves, even while `busy` is false.
bool conferenceBusyBar(ThreeWayPhase phase, bool busy) {
  return busy || phase == ThreeWayPhase::merging || phase == ThreeWayPhase::ending;
}

QList<ConferenceRow> conferenceRows(const ConferenceRowInputs& inputs) {
  QList<ConferenceRow> rows;
  // Every phase but connected returns from this branch. Its rows keep the defaults of not
  // removable and no participant, so `removeParticipant` does nothing for their keys.
  if (inputs.phase != ThreeWayPhase::connected) {
    ConferenceRow original;
    original.key = QStringLiteral("original");
    original.name =
        inputs.originalCall ? inputs.originalCall->name : QStringLiteral("Original caller");
    original.detail = inputs.originalCall ? inputs.originalCall->number : QString();
    original.status = QStringLiteral("On hold");
    original.icon = QStringLiteral("pause");
    rows.append(original);
    if (inputs.addedCall) {
      ConferenceRow added;
      added.key = QStringLiteral("added");
      added.name = inputs.addedCall->name;
      added.detail = inputs.addedCall->number;
      // Phases other than dialing and merging fall through to "Private", as consulting does.
      added.status = inputs.phase == ThreeWayPhase::dialing   ? QStringLiteral("Calling\u2026")
                     : inputs.phase == ThreeWayPhase::merging ? QStringLiteral("Connecting\u2026")
                                                              : QStringLiteral("Private");
      added.icon = QStringLiteral("person");
      rows.append(added);
    }
    return rows;
  }

  ConferenceRow you;
  you.key = QStringLiteral("you");
  you.name = QStringLiteral("You");
  you.detail = QStringLiteral("Conference host");
  you.status = inputs.muted ? QStringLiteral("Muted") : QStringLiteral("Connected");
  you.icon = inputs.muted ? QStringLiteral("mic-off") : QStringLiteral("headset");
  rows.append(you);
  // Without an operation there is no participant list, so "You" stays the only row.
  if (!inputs.operation) return rows;

  // One removal in flight disables the hang-up of every row, not just the one being removed.
  const bool removing = inputs.removingParticipantId.has_value();
  const QList<ThreeWayParticipant>& participants = inputs.operation->participants;
  for (qsizetype place = 0; place < participants.size(); ++place) {
    const ThreeWayParticipant& participant = participants[place];
    // The host is already shown as "You". Skipping it still uses up its place: host, original,
    // invited gives the keys "participant-1" and "participant-2".
    if (participant.role == QLatin1String("host")) continue;
    const bool invited = participant.role == QLatin1String("invited");
    // A role other than host and invited is paired with the original call. Both branches name
    // existing optionals, so the reference binds to one of them without a copy.
    const std::optional<VoiceCall>& call = invited ? inputs.addedCall : inputs.originalCall;
    ConferenceRow row;
    row.key = QStringLiteral("participant-") + QString::number(place);
    // The name falls back step by step: the call's name, then the caller ID name, then a label by
    // role. A call named "" with the caller ID name "Dana" shows "Dana".
    if (call && !call->name.isEmpty()) {
      row.name = call->name;
    } else if (participant.callerIdName && !participant.callerIdName->isEmpty()) {
      row.name = *participant.callerIdName;
    } else {
      row.name = invited ? QStringLiteral("Added caller") : QStringLiteral("Original caller");
    }
    // Chosen apart from the name, so a row may take its name from the call and its number from the
    // caller ID.
    if (call && !call->number.isEmpty()) {
      row.detail = call->number;
    } else {
      row.detail = orEmpty(participant.callerIdNumber);
    }
    // Two empty optionals compare equal. Without the `removing` test, a participant with no id
    // would read "Disconnecting…" while nothing is being removed.
    row.status = removing && participant.participantId == inputs.removingParticipantId
                     ? QStringLiteral("Disconnecting\u2026")
                     : QStringLiteral("Connected");
    row.icon = QStringLiteral("person");
    row.removable = true;
    // A participant without an id keeps its hang-up button, but disabled.
    row.removeEnabled = !removing && participant.participantId.has_value();
    row.removeTooltip = QStringLiteral("Disconnect ") + row.name;
    row.participant = participant;
    rows.append(row);
  }
  return rows;
}

// The hidden check comes first, or a blank query would list hidden contacts too. " AN " is trimmed
// and lower-cased to "an", which matches "Dana"; the extension is compared without changing case.
bool conferenceContactMatches(const Contact& contact, const QString& query) {
  if (contact.isHidden) return false;
  const QString q = query.trimmed();
  if (q.isEmpty()) return true;
  return contact.name.toLower().contains(q.toLower()) || contact.extension.contains(q);
}

// Keeps the order of `contacts`.
QList<Contact> matchingConferenceContacts(const QList<Contact>& contacts, const QString& query) {
  QList<Contact> matches;
  for (const Contact& contact : contacts) {
    if (conferenceContactMatches(contact, query)) matches.append(contact);
  }
  return matches;
}

// In consulting with `canCancel` true and `canMerge` false, both buttons show, Merge is disabled
// and the width is 374. With `canCancel` false, Merge stands alone at 180.
ConferenceActionRow conferenceActionRow(ThreeWayPhase phase, bool canCancel, bool canMerge) {
  const bool consulting = phase == ThreeWayPhase::consulting;
  ConferenceActionRow row;
  row.shown = canCancel || consulting;
  // The defaults describe a hidden row: no label, no merge and width 0.
  if (!row.shown) return row;
  if (canCancel) {
    row.cancelLabel = phase == ThreeWayPhase::selecting ? QStringLiteral("Cancel")
                                                        : QStringLiteral("Return to caller");
  }
  row.mergeShown = consulting;
  row.mergeEnabled = consulting && canMerge;
  row.maximumWidth =
      canCancel && consulting ? kConferenceActionRowWideWidth : kConferenceActionRowNarrowWidth;
  return row;
}

QList<ConferenceControlSpec> conferenceCompactControls(const ConferenceControlInputs& inputs) {
  if (inputs.phase == ThreeWayPhase::selecting) return {};
  QList<ConferenceControlSpec> controls;
  // The label names what a press will do, while the icon shows the present state: when muted,
  // "Unmute" beside "mic-off".
  controls.append({QStringLiteral("mute"),
                   inputs.muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"),
                   inputs.muted ? QStringLiteral("mic-off") : QStringLiteral("mic"), inputs.muted,
                   inputs.canControlCall});
  // The keypad is enabled whatever `canControlCall` says, because it only depends on the panel
  // being past selecting.
  controls.append({QStringLiteral("keypad"), QStringLiteral("Keypad"), QStringLiteral("dial-pad"),
                   inputs.keypadOpen, true});
  // In other phases the list has no "hold" entry, so `runControl` ignores that key.
  if (inputs.phase == ThreeWayPhase::connected) {
    controls.append({QStringLiteral("hold"),
                     inputs.held ? QStringLiteral("Resume") : QStringLiteral("Hold"),
                     inputs.held ? QStringLiteral("play") : QStringLiteral("pause"), inputs.held,
                     inputs.canHold});
  }
  return controls;
}

// ---- DesktopConferenceModel

// The panel's state as the view reads it, compared to tell whether to announce it.
struct DesktopConferenceModel::Panel {
  ThreeWayPhase phase = ThreeWayPhase::idle;
  QString title;
  bool busyBar = false;
  QString message;
  bool retryShown = false;
  ConferenceActionRow actionRow;
  bool endAllEnabled = false;
  // The defaulted comparison covers each field, so a new one takes part in change detection once
  // `panel` fills it. The subtitle is kept out so that the elapsed tick does not raise
  // `panelChanged`.
  bool operator==(const Panel&) const = default;
};

// `panel()` runs while members are still being initialized. This works because `controller_` is
// declared before `shown_` and is already null, which gives the idle panel; keep that order.
DesktopConferenceModel::DesktopConferenceModel(QObject* parent)
    : QObject(parent),
      shown_(std::make_unique<Panel>(panel())),
      rows_(conferenceRowRoles(), [](const ConferenceRow& row) { return row.key; }),
      compactControls_(conferenceControlRoles(),
                       [](const ConferenceControlSpec& control) { return control.key; }) {}

// Defined here because `Panel` is incomplete in the header and `unique_ptr` needs the full type to
// delete it. Disconnecting now stops the slots before the members they use are destroyed;
// `QObject` would do so only afterwards.
DesktopConferenceModel::~DesktopConferenceModel() {
  release();
}

// Disconnecting an empty or already broken connection has no effect, so this may run before a
// controller was ever set.
void DesktopConferenceModel::release() {
  disconnect(controllerListening_);
  disconnect(conferenceListening_);
  disconnect(elapsedListening_);
}

// The old connections go first, so a replaced controller can no longer trigger a refresh. Null is
// allowed and takes the panel back to idle.
void DesktopConferenceModel::setController(CallController* controller) {
  if (controller_ == controller) return;
  release();
  controller_ = controller;
  if (controller_) {
    controllerListening_ =
        connect(controller_, &CallController::changed, this, &DesktopConferenceModel::refresh);
    // The panel mixes conference state with controller state such as mute, hold and retry, so both
    // signals lead to the same refresh.
    conferenceListening_ = connect(&controller_->threeWay(), &ThreeWayConference::changed, this,
                                   &DesktopConferenceModel::refresh);
    // The tick of the call moves the subtitle alone.
    elapsedListening_ = connect(controller_, &CallController::elapsedChanged, this,
                                &DesktopConferenceModel::refreshSubtitle);
  }
  // The getters read `controller_` directly, so a handler of this signal already gets the new
  // controller's values.
  Q_EMIT controllerChanged();
  refresh();
}

// Built from the same getters the QML properties use, so comparing two panels compares what the
// view would read.
DesktopConferenceModel::Panel DesktopConferenceModel::panel() const {
  return {.phase = phase(),
          .title = title(),
          .busyBar = busyBar(),
          .message = message(),
          .retryShown = retryShown(),
          .actionRow = actionRow(),
          .endAllEnabled = endAllEnabled()};
}

void DesktopConferenceModel::refresh() {
  // Emitted before the two row models are replaced, so a direct handler of `panelChanged` still
  // finds their previous rows.
  if (takeIfChanged(*shown_, panel())) Q_EMIT panelChanged();
  // The phase and the participant count also change the subtitle, so it cannot wait for the next
  // tick.
  refreshSubtitle();
  rows_.replace(rows());
  compactControls_.replace(compactControls());
}

void DesktopConferenceModel::refreshSubtitle() {
  if (takeIfChanged(shownSubtitle_, subtitle())) Q_EMIT subtitleChanged();
}

// Null exactly when there is no controller. Methods here rely on that: once this pointer is
// checked, they use `controller_` without another test.
ThreeWayConference* DesktopConferenceModel::conference() const {
  return controller_ ? &controller_->threeWay() : nullptr;
}

ThreeWayPhase DesktopConferenceModel::phase() const {
  const ThreeWayConference* threeWay = conference();
  return threeWay ? threeWay->phase() : ThreeWayPhase::idle;
}

QString DesktopConferenceModel::title() const {
  return conferenceHeading(phase(), 0, QString()).title;
}

// The count includes the host if the operation lists it: host, original and invited give "3
// participants", the same as "You" and two rows.
QString DesktopConferenceModel::subtitle() const {
  const ThreeWayConference* threeWay = conference();
  if (!threeWay) return {};
  const auto& operation = threeWay->operation();
  const int count = operation ? static_cast<int>(operation->participants.size()) : 0;
  return conferenceHeading(phase(), count, controller_->elapsedLabel()).subtitle;
}

bool DesktopConferenceModel::busyBar() const {
  const ThreeWayConference* threeWay = conference();
  return threeWay && conferenceBusyBar(threeWay->phase(), threeWay->busy());
}

// Collects one set of inputs for both `rows` and `removeParticipant`, so they apply the same
// rules. Mute comes from the controller's session, and no session counts as not muted.
ConferenceRowInputs DesktopConferenceModel::rowInputs() const {
  ConferenceRowInputs inputs;
  const ThreeWayConference* threeWay = conference();
  if (!threeWay) return inputs;
  inputs.phase = threeWay->phase();
  inputs.originalCall = threeWay->originalCall();
  inputs.addedCall = threeWay->addedCall();
  inputs.operation = threeWay->operation();
  inputs.removingParticipantId = threeWay->removingParticipantId();
  const auto session = controller_->session();
  inputs.muted = session && session->isMuted;
  return inputs;
}

QList<ConferenceRow> DesktopConferenceModel::rows() const {
  return conferenceRows(rowInputs());
}

QString DesktopConferenceModel::message() const {
  const ThreeWayConference* threeWay = conference();
  return threeWay ? orEmpty(threeWay->message()) : QString();
}

bool DesktopConferenceModel::retryShown() const {
  return controller_ && controller_->canRetryConferenceSetup();
}

ConferenceActionRow DesktopConferenceModel::actionRow() const {
  const ThreeWayConference* threeWay = conference();
  if (!threeWay) return {};
  return conferenceActionRow(threeWay->phase(), threeWay->canCancel(), threeWay->canMerge());
}

bool DesktopConferenceModel::endAllEnabled() const {
  return conference() && phase() != ThreeWayPhase::ending;
}

// Without a controller there are no controls at all; without a session, mute and hold read as off.
QList<ConferenceControlSpec> DesktopConferenceModel::currentControls() const {
  if (!controller_) return {};
  const auto session = controller_->session();
  return conferenceCompactControls({.phase = phase(),
                                    .muted = session && session->isMuted,
                                    .held = session && session->isHeld,
                                    .keypadOpen = controller_->keypadOpen(),
                                    .canControlCall = controller_->canControlCall(),
                                    .canHold = controller_->canHold()});
}

// The handler holds its own copy of `operation` and does not capture `this`, so it can log a
// failure that arrives after this call has returned or the model is gone.
void DesktopConferenceModel::run(QCoro::Task<> task, const QString& operation) {
  detach(std::move(task), [operation](std::exception_ptr error) {
    AppLog::instance().error(LogSource::app, operation, error);
  });
}

// `dial(" 204 ", " ")` passes on "204" and no name.
void DesktopConferenceModel::dial(const QString& number, const QString& name) {
  ThreeWayConference* threeWay = conference();
  const QString trimmed = number.trimmed();
  if (!threeWay || trimmed.isEmpty()) return;
  const QString shownName = name.trimmed();
  run(threeWay->dial(trimmed,
                     shownName.isEmpty() ? std::nullopt : std::optional<QString>(shownName)),
      QStringLiteral("conference_panel_rules.dial"));
}

void DesktopConferenceModel::cancel() {
  ThreeWayConference* threeWay = conference();
  if (!threeWay || !threeWay->canCancel()) return;
  run(threeWay->cancel(), QStringLiteral("conference_panel_rules.cancel"));
}

void DesktopConferenceModel::merge() {
  ThreeWayConference* threeWay = conference();
  // The same condition as `mergeEnabled` in the action row, read at the moment of the press.
  if (!threeWay || threeWay->phase() != ThreeWayPhase::consulting || !threeWay->canMerge()) return;
  run(threeWay->merge(), QStringLiteral("conference_panel_rules.merge"));
}

void DesktopConferenceModel::retry() {
  ThreeWayConference* threeWay = conference();
  if (!threeWay || !controller_->canRetryConferenceSetup()) return;
  run(threeWay->retryProvisioning(), QStringLiteral("conference_panel_rules.retry"));
}

// Rows are built afresh instead of read from `rows_`, so the check sees a removal that began after
// the view was last updated. An unknown key matches nothing.
void DesktopConferenceModel::removeParticipant(const QString& rowKey) {
  ThreeWayConference* threeWay = conference();
  if (!threeWay) return;
  for (const ConferenceRow& row : conferenceRows(rowInputs())) {
    if (row.key != rowKey) continue;
    // "you" and the rows before connection stop here, as does a participant without an id.
    if (!row.removeEnabled || !row.participant) return;
    run(threeWay->removeParticipant(*row.participant),
        QStringLiteral("conference_panel_rules.removeParticipant"));
    return;
  }
}

void DesktopConferenceModel::endAll() {
  ThreeWayConference* threeWay = conference();
  // Ending turns `endAllEnabled` off, so a second press in that phase starts nothing.
  if (!threeWay || !endAllEnabled()) return;
  run(threeWay->endConference(), QStringLiteral("conference_panel_rules.endAll"));
}

void DesktopConferenceModel::runControl(const QString& key) {
  if (!controller_) return;
  // The loop walks its own list, so a refresh set off by a toggle cannot change it midway. A
  // disabled control is passed over, and as keys are unique nothing else matches.
  for (const ConferenceControlSpec& control : currentControls()) {
    if (control.key != key || !control.enabled) continue;
    if (key == QLatin1String("mute")) controller_->toggleMute();
    if (key == QLatin1String("keypad")) controller_->toggleKeypad();
    if (key == QLatin1String("hold")) controller_->toggleHold();
    return;
  }
}

}  // namespace quillmarsh
