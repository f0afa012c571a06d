#pragma once
// The state behind the title bar's caption buttons: whether the window is maximised, kept in step
// with the window through desktop window control (its answer at creation, then its maximise and
// restore events, whatever caused them), and the commands the bar sends (minimise, maximise or
// restore, close, move with the pointer).
//
//   DesktopWindowControls { id: controls; window: bar.Window.window }
//   CaptionButton { onPressed: controls.toggleMaximized() }

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QWindow>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {

class DesktopWindowControls : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  Q_PROPERTY(bool isMaximized READ isMaximized NOTIFY isMaximizedChanged)

 public:
  explicit DesktopWindowControls(QObject* parent = nullptr);

  QWindow* window() const { return window_; }
  // Takes the window's window control (WindowManager::of), listens to it and asks whether the
  // window is maximised.
  void setWindow(QWindow* window);
  bool isMaximized() const { return isMaximized_; }

  // Each is started without waiting; its failure is not handled here.
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void close();
  Q_INVOKABLE void startDragging();
  // Restores a maximised window, maximises another, then asks again. A failure is logged and
  // the button keeps its state.
  Q_INVOKABLE void toggleMaximized();

  // The awaitable forms (tests).
  QCoro::Task<> syncMaximizedState();
  QCoro::Task<> toggleMaximizedNow();

 Q_SIGNALS:
  void windowChanged();
  void isMaximizedChanged();

 private:
  void setMaximized(bool maximized);

  QPointer<QWindow> window_;
  QPointer<WindowManager> manager_;
  QList<QMetaObject::Connection> connections_;
  bool isMaximized_ = false;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
