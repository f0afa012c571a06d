#pragma once
// Closing the main window only hides it: the program keeps running (calls, phone links, the
// tray) until it is ended on purpose. That end must be QCoreApplication::exit(): quit() asks
// every window to close first, and this window refuses.

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class DesktopWindowLifecycle : public QObject {
  Q_OBJECT

 public:
  // `window` is the root view's window.
  explicit DesktopWindowLifecycle(QWindow& window, QObject* parent = nullptr);
  ~DesktopWindowLifecycle() override;

  // From now on a close request of the window is refused and reported to onWindowClose.
  QCoro::Task<> initialize();

  // Handles one close request: hides the window.
  QCoro::Task<> onWindowClose();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  bool installed_ = false;
};

}  // namespace quillmarsh
