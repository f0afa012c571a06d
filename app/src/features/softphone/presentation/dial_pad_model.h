#pragma once
// The dial pad's rules, apart from its QML so that they can be read and tested as tables: the
// active call's header (who, and the status label, value and colour by the conference and
// transfer phases), the idle and in-call action rows' tooltips and enabled states, a key's
// accessible label, and the action buttons' entrance. `DesktopDialPadModel` reads them off one
// CallController (and its three-way conference) for QML and runs the row's actions.
//
//   activeCallStatus({}, false, VoiceTransferPhase::completing, {}, "Lee", "1:05")
//       == ActiveCallStatus{"TRANSFERRING", "Lee", "accentStrong"}
//   entranceProgress(40, 40)   // the 40 ms button has just started to grow

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "features/softphone/domain/softphone_models.h"
#include "features/three_way/application/three_way_conference.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

class AppLog;
class CallController;

// ---- the active call's header

struct ActiveCallStatus {
  QString label;
  QString value;
  // A field of SpColors.
  QString color;
  bool operator==(const ActiveCallStatus&) const = default;
};
// `conference` none while the three-way phase is idle.
ActiveCallStatus activeCallStatus(std::optional<ThreeWayPhase> conference, bool held,
                                  VoiceTransferPhase transfer, std::optional<VoiceTransferLeg> leg,
                                  const std::optional<QString>& target, const QString& elapsed);

struct ActiveCallIdentity {
  QString initials;
  // The avatar's number (none for a conference).
  QString number;
  QString title;
  QString subtitle;
  bool conference = false;
  bool operator==(const ActiveCallIdentity&) const = default;
};
// The conference look only once the conference is connected.
ActiveCallIdentity activeCallIdentity(std::optional<ThreeWayPhase> conference, int participantCount,
                                      const CallSession& session);

// ---- the action rows

struct ActionButton {
  // "call", "backspace", "cancel", "mute", "hold", "transfer", "add", "end".
  QString id;
  QString icon;
  QString tooltip;
  bool enabled = false;
  // Drawn filled with textPrimary, canvas icon (a toggle that is on).
  bool inverted = false;
  // The entrance delay in milliseconds; none when the button shows at once.
  std::optional<int> delayMs;
  bool operator==(const ActionButton&) const = default;
};

ActionButton idleCallButton(const QString& callLabel, bool canStartCall);
ActionButton idleBackspaceButton(const QString& text, bool noSession);
ActionButton dialingCancelButton();

struct ActiveCallFacts {
  bool muted = false;
  bool held = false;
  bool holdPending = false;
  bool transferPickerOpen = false;
  bool canControlCall = false;
  bool canHold = false;
  bool canTransfer = false;
  bool canAddCall = false;
  bool canRetryConferenceSetup = false;
  ThreeWayPhase conference = ThreeWayPhase::idle;
  std::optional<QString> readinessMessage;
};
// Mute, Hold, (Transfer and Add call only while the conference is idle), End: in this order.
QList<ActionButton> activeCallActions(const ActiveCallFacts& facts);

// ---- keys and entrance

// "Send 5" for a key that sends a tone; else "2 ABC", or "1" without letters.
QString dialKeyAccessibleName(const QString& symbol, const QString& letters, bool dtmf);

inline constexpr int kEntranceMs = 260;
// The ease-out-back curve (overshoots 1 before it settles).
double easeOutBack(double t);
// The progress (0 to 1) of a button with `delayMs` after `elapsedMs` of its entrance.
double entranceProgress(int delayMs, double elapsedMs);

// ---- for QML

class DesktopDialPadModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  enum class View { Idle, Dialing, Active };
  Q_ENUM(View)

 private:
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
  // Dialing, Active or Idle (no session, or an incoming one).
  Q_PROPERTY(View view READ viewKind NOTIFY viewChanged)
  // The ThreeWayPhase; idle without a conference.
  Q_PROPERTY(quillmarsh::three_way_phase_enum::ThreeWayPhase conferencePhase READ
                 shownConferencePhase NOTIFY conferenceChanged)
  Q_PROPERTY(int participantCount READ participantCount NOTIFY conferenceChanged)
  Q_PROPERTY(QVariantMap identity READ identityForQml NOTIFY identityChanged)
  // Carries the elapsed time: the call's one-second tick announces this group alone.
  Q_PROPERTY(QVariantMap status READ statusForQml NOTIFY statusChanged)
  // The in-call row's buttons: {id, icon, tooltip, enabled, inverted, delay (-1: none)}.
  Q_PROPERTY(QVariantList actions READ actionsForQml NOTIFY actionsChanged)

 public:
  // A null log means AppLog::instance().
  explicit DesktopDialPadModel(QObject* parent = nullptr, AppLog* log = nullptr);
  ~DesktopDialPadModel() override;

  CallController* controller() const { return controller_; }
  void setController(CallController* controller);

  // "idle", "dialing" or "active".
  QString view() const;
  View viewKind() const;
  std::optional<ThreeWayPhase> conferencePhase() const;
  int participantCount() const;
  ActiveCallFacts facts() const;

  // Runs an in-call button by its id; a disabled one does nothing.
  Q_INVOKABLE void trigger(const QString& id);
  Q_INVOKABLE QVariantMap idleCall(const QString& callLabel, bool canStartCall) const;
  Q_INVOKABLE QVariantMap idleBackspace(const QString& text, bool noSession) const;
  Q_INVOKABLE QString keyName(const QString& symbol, const QString& letters, bool dtmf) const {
    return dialKeyAccessibleName(symbol, letters, dtmf);
  }
  Q_INVOKABLE double progress(int delayMs, double elapsedMs) const {
    return entranceProgress(delayMs, elapsedMs);
  }

 Q_SIGNALS:
  void controllerChanged();
  void viewChanged();
  void conferenceChanged();
  void identityChanged();
  void statusChanged();
  void actionsChanged();

 private Q_SLOTS:
  // Announces the groups whose values differ from the last announced ones.
  void publish();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* controller);
  int conferencePhaseIndex() const;
  ThreeWayPhase shownConferencePhase() const { return ThreeWayPhase(conferencePhaseIndex()); }
  QVariantMap identityForQml() const;
  QVariantMap statusForQml() const;
  QVariantList actionsForQml() const;

  QPointer<CallController> controller_;
  AppLog& log_;
  QMetaObject::Connection callListening_;
  QMetaObject::Connection conferenceListening_;
  QMetaObject::Connection elapsedListening_;
  View shownView_ = View::Idle;
  QVariantList shownConference_;
  QVariantMap shownIdentity_;
  QVariantMap shownStatus_;
  QVariantList shownActions_;
};

QVariantMap actionButtonForQml(const ActionButton& button);

}  // namespace quillmarsh
