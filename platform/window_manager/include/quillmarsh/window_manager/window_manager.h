#pragma once
// Desktop window control for one top-level window: the queries and commands the application's own
// title bar and window glue use (is it maximised, maximise, restore, minimise, close, move it with
// the pointer), and the maximise and restore events. Every operation is asynchronous, as on
// platforms where the window lives in another process; the Qt implementation completes at once.
//
//   WindowManager* manager = WindowManager::of(window);
//   connect(manager, &WindowManager::maximized, this, ...);
//   co_await manager->maximize();

#include <functional>
#include <optional>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWindow>

#include <QCoro/QCoroTask>

namespace quillmarsh {

// What the entry routine asks of the main window before it is first shown. A property whose
// option is absent (or off) is left as it is.
struct WindowOptions {
  // The application draws its own title bar: no system frame, no system caption buttons.
  bool titleBarHidden = false;
  std::optional<QSize> size{};
  bool center = false;
  std::optional<QSize> minimumSize{};
  std::optional<QColor> backgroundColor{};
  std::optional<QString> title{};
};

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

  // Prepares the window service; the Qt one needs nothing.
  virtual QCoro::Task<> ensureInitialized() { co_return; }
  // Waits until the window can be shown, leaves full-screen, maximised or minimised state,
  // applies `options`, then calls `ready` (which usually shows and focuses it). Completes once the
  // options are applied, without waiting for `ready`. The base applies nothing.
  virtual QCoro::Task<> waitUntilReadyToShow(WindowOptions options, std::function<void()> ready) {
    (void)options;
    if (ready) ready();
    co_return;
  }
  virtual QCoro::Task<> show() { co_return; }
  // Gives the window the keyboard focus.
  virtual QCoro::Task<> focus() { co_return; }

  // The window control of `window`: the one attached to it (a direct child of the window, as
  // `attach` leaves it), else a `QWindowManager` created for it now.
  static WindowManager* of(QWindow& window);
  // Makes `manager` the window control of `window` (hosts with a layer of their own, tests). The
  // window takes ownership.
  static void attach(QWindow& window, WindowManager* manager);

  // Whether closing the window hides it and the program goes on (true until the host says
  // otherwise): a host without a notification area, where nothing could bring a hidden window
  // back, ends the program on close instead and says so here, for the screens that tell the user.
  bool closeHides() const { return closeHides_; }
  void setCloseHides(bool hides);

 Q_SIGNALS:
  // The window became maximised, by any means (a button, a double click, a system shortcut).
  void maximized();
  // The window was restored from maximised.
  void unmaximized();
  void closeHidesChanged();

 private:
  bool closeHides_ = true;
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
  // The options through QWindow; centred on the window's screen. `ready` runs on a later turn of
  // the event loop.
  QCoro::Task<> waitUntilReadyToShow(WindowOptions options, std::function<void()> ready) override;
  QCoro::Task<> show() override;
  QCoro::Task<> focus() override;

 private:
  void stateChanged(Qt::WindowStates states);

  QPointer<QWindow> window_;
  bool maximized_ = false;
};

}  // namespace quillmarsh
