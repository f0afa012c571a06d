#pragma once
// The call-queue agent's compact control: begin and end a queue session, switch between ready
// and away, with the live state of the queue connection and the session's running time.
//
// `queueSessionPillView` is the pure reading of a QueueState at a time (what the pill shows);
// `QueueSessionPillModel` is what the QML pill binds to: it follows a SessionController, ticks
// once a second on its Clock while a session is active, and runs the commands.
//
//   QueueSessionPillModel { id: pill; controller: session; snackBars: snackBarHost }
//   SpText { text: pill.elapsed }
//   Button { enabled: pill.beginEnabled; onClicked: pill.act("login") }

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/lifetime/still_current.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/auth/presentation/session_controller.h"
#include "features/queue/domain/queue_state.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;

// One availability button ("ready" or "away"). Colours are palette field names; an empty fill
// is none.
struct QueueButtonView {
  QString label;
  QString textRole;
  QString fillRole;
  bool enabled = false;
  bool selected = false;

  friend bool operator==(const QueueButtonView&, const QueueButtonView&) = default;
};

struct QueueSessionPillView {
  // Whether the pill shows: true unless isAgent is false.
  bool shown = false;
  // Whether isAgent is known to be true; otherwise only `checkingText` is shown.
  bool agentKnown = false;
  QString checkingText;
  bool active = false;
  bool onCall = false;
  bool busy = false;
  // "spinner", "error", "sync" or "dot", in `indicatorRole`.
  QString indicator;
  QString indicatorRole;
  QString message;
  // Whether the state carries an error, so that the indicator is announced.
  bool alert = false;
  QString elapsed = QStringLiteral("--:--:--");
  bool elapsedMuted = true;
  // Whether "On Call" stands before the switch: the agent is on a call and has no availability.
  bool onCallLabel = false;
  QueueButtonView ready;
  QueueButtonView away;
  bool beginEnabled = false;
  bool endEnabled = false;
};

QueueSessionPillView queueSessionPillView(const QueueState& state, WallTime now);

class QueueSessionPillModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
  Q_PROPERTY(quillmarsh::SpSnackBarHost* snackBars READ snackBars WRITE setSnackBars NOTIFY
                 snackBarsChanged)
  // Whether the pill shows, and the text it shows while the agent check runs.
  Q_PROPERTY(bool shown READ shown NOTIFY agentChanged)
  Q_PROPERTY(bool agentKnown READ agentKnown NOTIFY agentChanged)
  Q_PROPERTY(QString checkingText READ checkingText NOTIFY agentChanged)
  // The session's state: indicator, message, the availability switch and the commands.
  Q_PROPERTY(bool active READ active NOTIFY statusChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY statusChanged)
  Q_PROPERTY(Indicator indicator READ indicator NOTIFY statusChanged)
  Q_PROPERTY(QString indicatorRole READ indicatorRole NOTIFY statusChanged)
  Q_PROPERTY(QString message READ message NOTIFY statusChanged)
  Q_PROPERTY(bool alert READ alert NOTIFY statusChanged)
  Q_PROPERTY(bool elapsedMuted READ elapsedMuted NOTIFY statusChanged)
  Q_PROPERTY(bool onCallLabel READ onCallLabel NOTIFY statusChanged)
  Q_PROPERTY(QString readyLabel READ readyLabel NOTIFY statusChanged)
  Q_PROPERTY(QString readyTextRole READ readyTextRole NOTIFY statusChanged)
  Q_PROPERTY(QString readyFillRole READ readyFillRole NOTIFY statusChanged)
  Q_PROPERTY(bool readyEnabled READ readyEnabled NOTIFY statusChanged)
  Q_PROPERTY(bool readySelected READ readySelected NOTIFY statusChanged)
  Q_PROPERTY(QString awayLabel READ awayLabel NOTIFY statusChanged)
  Q_PROPERTY(QString awayTextRole READ awayTextRole NOTIFY statusChanged)
  Q_PROPERTY(QString awayFillRole READ awayFillRole NOTIFY statusChanged)
  Q_PROPERTY(bool awayEnabled READ awayEnabled NOTIFY statusChanged)
  Q_PROPERTY(bool awaySelected READ awaySelected NOTIFY statusChanged)
  Q_PROPERTY(bool beginEnabled READ beginEnabled NOTIFY statusChanged)
  Q_PROPERTY(bool endEnabled READ endEnabled NOTIFY statusChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY statusChanged)
  // The session's running time: the only thing the one-second tick changes.
  Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)

 public:
  // What `view().indicator` names.
  enum Indicator { NoIndicator, Spinner, Error, Sync, Dot };
  Q_ENUM(Indicator)

  static constexpr auto kFallbackError = "Queue change could not be confirmed.";
  static constexpr auto kTick = std::chrono::seconds(1);

  // Takes the clock and the log from the shell's environment (the system clock and
  // AppLog::instance() by default).
  explicit QueueSessionPillModel(QObject* parent = nullptr);
  ~QueueSessionPillModel() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  SpSnackBarHost* snackBars() const { return snackBars_; }
  void setSnackBars(SpSnackBarHost* host);

  const QueueSessionPillView& view() const { return view_; }
  bool ticking() const;

  // "login", "logout", "ready" or "away" (anything else does nothing); started without waiting.
  Q_INVOKABLE void act(const QString& command);
  // The awaitable form.
  QCoro::Task<> run(QueueCommand command);

 Q_SIGNALS:
  void controllerChanged();
  void snackBarsChanged();
  void agentChanged();
  void statusChanged();
  void elapsedChanged();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* controller);
  void controllerChangedState();
  void syncTimer();
  // Emits the groups whose values changed; the status group also when `tickingChanged`.
  void rebuild(bool tickingChanged = false);

  bool shown() const { return view_.shown; }
  bool agentKnown() const { return view_.agentKnown; }
  QString checkingText() const { return view_.checkingText; }
  bool active() const { return view_.active; }
  bool busy() const { return view_.busy; }
  Indicator indicator() const;
  QString indicatorRole() const { return view_.indicatorRole; }
  QString message() const { return view_.message; }
  bool alert() const { return view_.alert; }
  QString elapsed() const { return view_.elapsed; }
  bool elapsedMuted() const { return view_.elapsedMuted; }
  bool onCallLabel() const { return view_.onCallLabel; }
  QString readyLabel() const { return view_.ready.label; }
  QString readyTextRole() const { return view_.ready.textRole; }
  QString readyFillRole() const { return view_.ready.fillRole; }
  bool readyEnabled() const { return view_.ready.enabled; }
  bool readySelected() const { return view_.ready.selected; }
  QString awayLabel() const { return view_.away.label; }
  QString awayTextRole() const { return view_.away.textRole; }
  QString awayFillRole() const { return view_.away.fillRole; }
  bool awayEnabled() const { return view_.away.enabled; }
  bool awaySelected() const { return view_.away.selected; }
  bool beginEnabled() const { return view_.beginEnabled; }
  bool endEnabled() const { return view_.endEnabled; }

  Clock& clock_;
  AppLog& log_;
  QPointer<SessionController> controller_;
  QPointer<SpSnackBarHost> snackBars_;
  QMetaObject::Connection connection_;
  std::unique_ptr<Timer> ticker_;
  QueueSessionPillView view_;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
