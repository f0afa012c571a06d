#pragma once
// The application's lifecycle as the screens and controllers read it: Qt's application state as
// one of the lifecycle states resumed (active, in the foreground), inactive (shown, without
// focus), hidden and paused (suspended by the system). A change notifier: `changed` follows
// every change of `state`, never a repeat; `foregroundChanged` only those that cross resumed.
//
//   AppLifecycleSource lifecycle;                 // follows qGuiApp
//   connect(&lifecycle, &AppLifecycleSource::changed, [&] {
//     if (lifecycle.state() == AppLifecycleState::resumed) sessionController.synchronize();
//   });

#include <QObject>
#include <QString>

namespace quillmarsh {

enum class AppLifecycleState { resumed, inactive, hidden, paused };

AppLifecycleState lifecycleStateFor(Qt::ApplicationState state);
QString lifecycleStateName(AppLifecycleState state);

class AppLifecycleSource : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool foreground READ foreground NOTIFY foregroundChanged)

 public:
  // Follows the GUI application's state changes when there is one (starting from its state now);
  // otherwise it starts resumed and changes only through `apply`.
  explicit AppLifecycleSource(QObject* parent = nullptr);

  AppLifecycleState state() const { return state_; }
  // True exactly while the state is resumed.
  bool foreground() const { return state_ == AppLifecycleState::resumed; }

  // Takes one application state as Qt reports it.
  void apply(Qt::ApplicationState state);

 Q_SIGNALS:
  void changed();
  void foregroundChanged();

 private:
  AppLifecycleState state_ = AppLifecycleState::resumed;
};

}  // namespace quillmarsh
