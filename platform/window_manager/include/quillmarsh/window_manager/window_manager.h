#pragma once
// Desktop window control for one top-level window: the queries and commands the application's own
// title bar and window glue use (is it maximised, maximise, restore, minimise, close, move it with
// the pointer), and the maximise and restore events. Every operation is asynchronous, as on
// platforms where the window lives in another process; the Qt implementation completes at once.
//
//   WindowManager* manager = WindowManager::of(window);
//   connect(manager, &WindowManager::maximized, this, ...);
//   co_await manager->maximize();

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class WindowManager : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual QCoro::Task<bool> isMaximized() = 0;
  virtual QCoro::Task<> maximize() = 0;
  // Restores the window from maximised.
  virtual QCoro::Task<> unmaximize() = 0;
  virtual QCoro::Task<> minimize() = 0;
  // Asks the window to close: a close request that the window's owner may refuse (the main
  // window refuses and hides, so the program keeps running).
  virtual QCoro::Task<> close() = 0;
  // Starts moving the window with the pointer; call it while a pointer button is pressed.
  virtual QCoro::Task<> startDragging() = 0;

  // The window control of `window`: the one attached to it (a direct child of the window, as
  // `attach` leaves it), else a `QWindowManager` created for it now.
  static WindowManager* of(QWindow& window);
  // Makes `manager` the window control of `window` (hosts with a layer of their own, tests). The
  // window takes ownership.
  static void attach(QWindow& window, WindowManager* manager);

 Q_SIGNALS:
  // The window became maximised, by any means (a button, a double click, a system shortcut).
  void maximized();
  // The window was restored from maximised.
  void unmaximized();
};

// Window control over QWindow: states through QWindow's own, the drag through the platform's
// system move.
class QWindowManager : public WindowManager {
  Q_OBJECT

 public:
  explicit QWindowManager(QWindow& window);

  QCoro::Task<bool> isMaximized() override;
  QCoro::Task<> maximize() override;
  QCoro::Task<> unmaximize() override;
  QCoro::Task<> minimize() override;
  QCoro::Task<> close() override;
  QCoro::Task<> startDragging() override;

 private:
  void stateChanged(Qt::WindowStates states);

  QPointer<QWindow> window_;
  bool maximized_ = false;
};

}  // namespace quillmarsh
