#pragma once
// Quitting or signing out ends every call. While a call is in progress, either asks first, in the
// main window: "A call is in progress. End it and quit?" (or "… and sign out?"), with "Keep call"
// as the default answer. With no call the step runs at once, as before.
//
//   guard.setCalls({.inProgress = [] { ... }, .end = [] { return voice.disconnect(); }});
//   guard.request(LiveCallGuard::Ending::quit, [] { QCoreApplication::exit(0); });
//   // QML: guard.asking, guard.question, guard.endLabel; guard.keepCall(), guard.endCall()
//
// Every path that ends the program or the session asks the one guard of the run (`installed`):
// Ctrl+Q, the tray menu's "Quit Quillmarsh", the close button where it quits, and "Sign out".

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class LiveCallGuard : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool asking READ asking NOTIFY questionChanged)
  Q_PROPERTY(QString question READ question NOTIFY questionChanged)
  Q_PROPERTY(QString keepLabel READ keepLabel CONSTANT)
  Q_PROPERTY(QString endLabel READ endLabel NOTIFY questionChanged)

 public:
  enum class Ending { quit, signOut };

  struct Calls {
    // Whether a call is in progress (ringing, dialling, connected, held, or a consult call).
    std::function<bool()> inProgress;
    // Ends every call; awaited (for kEndTimeout at most) before the program quits.
    std::function<QCoro::Task<>()> end;
  };

  static constexpr auto kQuitQuestion = "A call is in progress. End it and quit?";
  static constexpr auto kSignOutQuestion = "A call is in progress. End it and sign out?";
  static constexpr auto kKeepLabel = "Keep call";
  static constexpr auto kQuitLabel = "End call and quit";
  static constexpr auto kSignOutLabel = "End call and sign out";
  // A call that does not end within this time does not hold the program back.
  static constexpr int kEndTimeoutMs = 3000;

  // `clock` times the wait for the calls to end; the system clock when null.
  explicit LiveCallGuard(Clock* clock = nullptr, QObject* parent = nullptr);
  ~LiveCallGuard() override;

  void setCalls(Calls calls);

  // Runs `proceed` now when no call is in progress; otherwise puts the question and runs it
  // only after "End call…". A request while a question stands replaces it.
  void request(Ending ending, std::function<void()> proceed);

  bool asking() const { return pending_.has_value(); }
  QString question() const;
  QString keepLabel() const { return QString::fromUtf8(kKeepLabel); }
  QString endLabel() const;

  // The answers: the call stays and nothing else happens; or every call ends, then the step.
  Q_INVOKABLE void keepCall();
  Q_INVOKABLE void endCall();

  // The guard of the run, which the sign-out actions ask; none in tests that build views alone.
  static LiveCallGuard* installed();
  static void install(LiveCallGuard* guard);

 Q_SIGNALS:
  void questionChanged();
  // A question was put: the window is to come up and take the keys.
  void asked();

 private:
  struct Pending {
    Ending ending;
    std::function<void()> proceed;
  };

  QCoro::Task<> endCallsThenQuit(std::function<void()> proceed);

  Calls calls_;
  Timer endTimeout_;
  std::optional<Pending> pending_;
};

}  // namespace quillmarsh
