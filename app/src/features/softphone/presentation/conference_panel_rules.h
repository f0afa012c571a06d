#pragma once
// The conference panel's rules, apart from its QML so that they can be read and tested as tables:
// the title and subtitle by the three-way phase, the participant rows before and once the
// conference is connected, which directory contacts a typed query matches, the row of Cancel /
// Return to caller and Merge calls, and the compact panel's own call controls.
// `DesktopConferenceModel` gives QML the same rules over the call controller and its three-way
// conference, and runs the panel's operations.
//
//   conferenceHeading(ThreeWayPhase::connected, 3, "1:05").subtitle == "3 participants · 1:05"
//   conferenceContactMatches(dana, "4")   // "4" inside the lower-cased name or the extension

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "features/softphone/domain/softphone_models.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/keyed_row_model.h"
#include "features/three_way/application/three_way_conference.h"
#include "features/three_way/domain/three_way_models.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {


struct ConferenceHeading {
  QString title;
  QString subtitle;
  bool operator==(const ConferenceHeading&) const = default;
};
// `participants`: the current operation's participant count (0 without an operation); `elapsed`
// the call's elapsed label. Both are read only in the connected phase.
ConferenceHeading conferenceHeading(ThreeWayPhase phase, int participants, const QString& elapsed);

// The thin progress bar shows while a request is in flight and while merging or ending.
bool conferenceBusyBar(ThreeWayPhase phase, bool busy);

struct ConferenceRow {
  // "original", "added", "you", or "participant-" and the participant's place in the operation.
  QString key;
  QString name;
  // Usually a number; "" for none.
  QString detail;
  QString status;
  QString icon;
  bool removable = false;
  // The hang-up button can be pressed.
  bool removeEnabled = false;
  // The hang-up button's tooltip, "" for a row without one.
  QString removeTooltip;
  // The participant the hang-up removes.
  std::optional<ThreeWayParticipant> participant{};
  bool operator==(const ConferenceRow&) const = default;
};

struct ConferenceRowInputs {
  ThreeWayPhase phase = ThreeWayPhase::idle;
  std::optional<VoiceCall> originalCall{};
  std::optional<VoiceCall> addedCall{};
  std::optional<ThreeWayOperation> operation{};
  std::optional<QString> removingParticipantId{};
  // The current session is muted.
  bool muted = false;
};
// Before the conference is connected: the original caller on hold, and the added caller when
// there is one. Once connected: "You", then every participant that is not the host, in the
// operation's order.
QList<ConferenceRow> conferenceRows(const ConferenceRowInputs& inputs);

// Hidden contacts never match; an empty trimmed query matches every other one; otherwise the
// lower-cased name holds the lower-cased trimmed query, or the extension holds it as typed.
bool conferenceContactMatches(const Contact& contact, const QString& query);
QList<Contact> matchingConferenceContacts(const QList<Contact>& contacts, const QString& query);

inline constexpr int kConferenceActionRowWideWidth = 374;
inline constexpr int kConferenceActionRowNarrowWidth = 180;
inline constexpr int kConferenceRecipientListHeight = 250;
inline constexpr int kConferenceRecipientListCompactHeight = 150;

struct ConferenceActionRow {
  bool shown = false;
  // "Cancel" in selecting, "Return to caller" otherwise; "" when not offered.
  QString cancelLabel;
  bool mergeShown = false;
  bool mergeEnabled = false;
  // 374 with both buttons, else 180; 0 when the row is not shown.
  int maximumWidth = 0;
  bool operator==(const ConferenceActionRow&) const = default;
};
ConferenceActionRow conferenceActionRow(ThreeWayPhase phase, bool canCancel, bool canMerge);

struct ConferenceControlSpec {
  // "mute", "keypad", "hold".
  QString key;
  QString label;
  QString icon;
  bool active = false;
  bool enabled = false;
  bool operator==(const ConferenceControlSpec&) const = default;
};
struct ConferenceControlInputs {
  ThreeWayPhase phase = ThreeWayPhase::idle;
  bool muted = false;
  bool held = false;
  bool keypadOpen = false;
  bool canControlCall = false;
  bool canHold = false;
};
// The compact panel's controls: none while selecting; Mute and Keypad, and Hold once connected.
QList<ConferenceControlSpec> conferenceCompactControls(const ConferenceControlInputs& inputs);

// The panel's view of the call controller and its three-way conference for QML, and the panel's
// operations. Every operation is checked again here or by the conference itself, so a control
// pressed while it should be disabled does nothing; a failure is logged, the conference shows its
// own message.
class DesktopConferenceModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quillmarsh::CallController* controller READ controller WRITE setController NOTIFY
                 controllerChanged)
  // The panel's state, announced by `panelChanged` when any of it changes.
  // The ThreeWayPhase and its name.
  Q_PROPERTY(
      quillmarsh::three_way_phase_enum::ThreeWayPhase phase READ phase NOTIFY panelChanged)
  Q_PROPERTY(QString phaseName READ phaseName NOTIFY panelChanged)
  Q_PROPERTY(QString title READ title NOTIFY panelChanged)
  Q_PROPERTY(bool busyBar READ busyBar NOTIFY panelChanged)
  Q_PROPERTY(bool searching READ searching NOTIFY panelChanged)
  Q_PROPERTY(QString message READ message NOTIFY panelChanged)
  Q_PROPERTY(bool retryShown READ retryShown NOTIFY panelChanged)
  Q_PROPERTY(bool actionRowShown READ actionRowShown NOTIFY panelChanged)
  Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY panelChanged)
  Q_PROPERTY(bool mergeShown READ mergeShown NOTIFY panelChanged)
  Q_PROPERTY(bool mergeEnabled READ mergeEnabled NOTIFY panelChanged)
  Q_PROPERTY(int actionRowWidth READ actionRowWidth NOTIFY panelChanged)
  Q_PROPERTY(bool endAllEnabled READ endAllEnabled NOTIFY panelChanged)
  // Moves with the call's elapsed time once connected.
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY subtitleChanged)
  // Roles key, name, detail, status, icon, removable, removeEnabled, removeTooltip; a row is
  // named by its key.
  Q_PROPERTY(QAbstractListModel* rows READ rowsModel CONSTANT)
  // Roles key, label, icon, active, enabled.
  Q_PROPERTY(QAbstractListModel* compactControls READ compactControlsModel CONSTANT)

 public:
  explicit DesktopConferenceModel(QObject* parent = nullptr);
  ~DesktopConferenceModel() override;

  CallController* controller() const { return controller_; }
  void setController(CallController* controller);

  QString phaseName() const { return valueName(phase()); }
  QString title() const;
  QString subtitle() const;
  bool busyBar() const;
  // As the view shows them.
  QList<ConferenceRow> rows() const;
  bool searching() const { return phase() == ThreeWayPhase::selecting; }
  QString message() const;
  bool retryShown() const;
  bool actionRowShown() const { return actionRow().shown; }
  QString cancelLabel() const { return actionRow().cancelLabel; }
  bool mergeShown() const { return actionRow().mergeShown; }
  bool mergeEnabled() const { return actionRow().mergeEnabled; }
  int actionRowWidth() const { return actionRow().maximumWidth; }
  bool endAllEnabled() const;
  QList<ConferenceControlSpec> compactControls() const { return currentControls(); }
  KeyedRowModel<ConferenceRow>* rowsModel() { return &rows_; }
  KeyedRowModel<ConferenceControlSpec>* compactControlsModel() { return &compactControls_; }

  Q_INVOKABLE int recipientListHeight(bool compact) const {
    return compact ? kConferenceRecipientListCompactHeight : kConferenceRecipientListHeight;
  }

  // Asks the three-way conference to dial `number` (trimmed) as the added caller, started without
  // waiting; a blank number does nothing, and an empty name counts as none.
  Q_INVOKABLE void dial(const QString& number, const QString& name = {});
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void merge();
  Q_INVOKABLE void retry();
  // The participant of the row with this key, while its hang-up is enabled.
  Q_INVOKABLE void removeParticipant(const QString& rowKey);
  Q_INVOKABLE void endAll();
  // "mute", "keypad" or "hold", while that control is enabled.
  Q_INVOKABLE void runControl(const QString& key);

 Q_SIGNALS:
  void controllerChanged();
  void panelChanged();
  void subtitleChanged();

 private:
  struct Panel;
  Panel panel() const;
  // Brings what the view was told up to date, announcing only what differs.
  void refresh();
  void refreshSubtitle();
  QList<ConferenceControlSpec> currentControls() const;
  ThreeWayPhase phase() const;
  ThreeWayConference* conference() const;
  ConferenceRowInputs rowInputs() const;
  ConferenceActionRow actionRow() const;
  void run(QCoro::Task<> task, const QString& operation);
  void release();

  QPointer<CallController> controller_;
  QMetaObject::Connection controllerListening_;
  QMetaObject::Connection conferenceListening_;
  QMetaObject::Connection elapsedListening_;
  std::unique_ptr<Panel> shown_;
  QString shownSubtitle_;
  KeyedRowModel<ConferenceRow> rows_;
  KeyedRowModel<ConferenceControlSpec> compactControls_;
};

}  // namespace quillmarsh
