#pragma once
// The floating call card's rules, apart from its QML so that they can be read and tested as
// tables: the status label by the transfer phase and the call, the status dot's colour, and the
// five in-call actions with their labels, icons, enabled states and tooltips.
// `DesktopBackgroundCallModel` gives QML the same rules over the call controller and runs the
// actions.
//
//   backgroundCallStatus(VoiceTransferPhase::idle, CallPhase::dialing, false, {}) == "CALLING…"

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "features/softphone/domain/softphone_models.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/keyed_row_model.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {


// By the transfer phase; while none runs, by the call: dialing, held, or connected.
QString backgroundCallStatus(VoiceTransferPhase transferPhase, CallPhase sessionPhase, bool held,
                             std::optional<VoiceTransferLeg> activeLeg);
// The theme role of the status dot: "onWarningSoft" when the call cannot be controlled or is
// held, else "success".
QString backgroundCallDotRole(bool canControlCall, bool held);

struct LabeledActionSpec {
  // "mute", "hold", "keypad", "transfer", "addCall".
  QString key;
  QString label;
  QString icon;
  bool active = false;
  bool enabled = false;
  QString tooltip;
  bool operator==(const LabeledActionSpec&) const = default;
};

struct BackgroundCallInputs {
  bool muted = false;
  bool held = false;
  bool holdPending = false;
  bool keypadOpen = false;
  bool transferPickerOpen = false;
  bool canControlCall = false;
  bool transferBusy = false;
  bool isWarmTransferActive = false;
  bool canRetryConferenceSetup = false;
  bool canAddCall = false;
  std::optional<QString> readinessMessage{};
};
// Mute, Hold, Keypad, Transfer and Add call, in that order.
QList<LabeledActionSpec> backgroundCallActions(const BackgroundCallInputs& inputs);

// The floating call card's view of the call controller for QML, and its actions. Every action is
// checked again here and by the controller, so a control pressed while it should be disabled
// does nothing.
class DesktopBackgroundCallModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quillmarsh::CallController* controller READ controller WRITE setController NOTIFY
                 controllerChanged)
  // The card's state, announced by `cardChanged` when any of it changes.
  // The three-way flow runs: the card shows the compact conference panel instead.
  Q_PROPERTY(bool conference READ conference NOTIFY cardChanged)
  Q_PROPERTY(QString status READ status NOTIFY cardChanged)
  Q_PROPERTY(QString dotRole READ dotRole NOTIFY cardChanged)
  // The elapsed time shows only while the call is active.
  Q_PROPERTY(bool showElapsed READ showElapsed NOTIFY cardChanged)
  Q_PROPERTY(bool showDigits READ showDigits NOTIFY cardChanged)
  // The transfer error below the actions: only while the picker, which shows it itself, is closed.
  Q_PROPERTY(QString transferError READ transferError NOTIFY cardChanged)
  // Roles key, label, icon, active, enabled, tooltip; an action is named by its key.
  Q_PROPERTY(QAbstractListModel* actions READ actionsModel CONSTANT)

 public:
  explicit DesktopBackgroundCallModel(QObject* parent = nullptr);
  ~DesktopBackgroundCallModel() override;

  CallController* controller() const { return controller_; }
  void setController(CallController* controller);

  bool conference() const;
  QString status() const;
  QString dotRole() const;
  bool showElapsed() const;
  // As the view shows them.
  QList<LabeledActionSpec> actions() const { return currentActions(); }
  KeyedRowModel<LabeledActionSpec>* actionsModel() { return &actions_; }
  bool showDigits() const;
  QString transferError() const;

  // One of the actions' keys, while that action is enabled.
  Q_INVOKABLE void runAction(const QString& key);

 Q_SIGNALS:
  void controllerChanged();
  void cardChanged();

 private:
  struct Card;
  Card card() const;
  // Brings what the view was told up to date, announcing only what differs.
  void refresh();
  QList<LabeledActionSpec> currentActions() const;
  void release();

  QPointer<CallController> controller_;
  QMetaObject::Connection controllerListening_;
  QMetaObject::Connection conferenceListening_;
  std::unique_ptr<Card> shown_;
  KeyedRowModel<LabeledActionSpec> actions_;
};

}  // namespace quillmarsh
