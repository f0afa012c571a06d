/*
 * Finds or creates the control object of a QWindow and carries out its commands through the
 * window's own calls. A control is registered simply by being a direct QObject child of its
 * window, which also settles ownership. State changes come back through windowStateChanged into
 * stateChanged, which reports only crossings of the maximised flag. The QPointer turns commands on
 * a destroyed window into no-ops.
 */
#include "quillmarsh/window_manager/window_manager.h"

#include <QMetaObject>
#include <QScreen>
#include <QVariant>

namespace quillmarsh {

WindowManager* WindowManager::of(QWindow& window) {
  // Looks at direct children only, so the control of a nested child window is not taken for this
  // window's.
  if (auto* attached = window.findChild<WindowManager*>(QString(), Qt::FindDirectChildrenOnly))
    return attached;
  auto* manager = new QWindowManager(window);
  attach(window, manager);
  return manager;
}

void WindowManager::attach(QWindow& window, WindowManager* manager) {
  // One layer per window: a newly attached one replaces the one before.
  for (auto* previous :
       window.findChildren<WindowManager*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (previous == manager) continue;
    // Unparenting hides the old control from `of` at once; deleteLater keeps it alive until the
    // event loop runs, in case one of its signals is still being delivered.
    previous->setParent(nullptr);
    previous->deleteLater();
  }
  manager->setParent(&window);
}

void WindowManager::setCloseHides(bool hides) {
  if (hides == closeHides_) return;
  closeHides_ = hides;
  Q_EMIT closeHidesChanged();
}

QWindowManager::QWindowManager(QWindow& window)
    : window_(&window), maximized_(window.windowStates().testFlag(Qt::WindowMaximized)) {
  // The signal carries a single state, so the lambda reads windowStates() for the combined flags
  // that stateChanged tests.
  connect(&window, &QWindow::windowStateChanged, this,
          [this]() { stateChanged(window_ ? window_->windowStates() : Qt::WindowNoState); });
}

void QWindowManager::stateChanged(Qt::WindowStates states) {
  const bool now = states.testFlag(Qt::WindowMaximized);
  if (now == maximized_) return;
  // Stored before emitting, so a slot that changes the state again is compared with the current
  // value.
  maximized_ = now;
  if (now) {
    Q_EMIT maximized();
  } else {
    Q_EMIT unmaximized();
  }
}

QCoro::Task<bool> QWindowManager::isMaximized() {
  co_return window_ && window_->windowStates().testFlag(Qt::WindowMaximized);
}

QCoro::Task<> QWindowManager::maximize() {
  if (window_) window_->showMaximized();
  co_return;
}

QCoro::Task<> QWindowManager::unmaximize() {
  if (window_) window_->showNormal();
  co_return;
}

QCoro::Task<> QWindowManager::minimize() {
  if (window_) window_->showMinimized();
  co_return;
}

QCoro::Task<> QWindowManager::close() {
  if (window_) window_->close();
  co_return;
}

QCoro::Task<> QWindowManager::startDragging() {
  // Platforms without a system move (the offscreen one) leave the window where it is.
  if (window_) window_->startSystemMove();
  co_return;
}

QCoro::Task<> QWindowManager::waitUntilReadyToShow(WindowOptions options,
                                                   std::function<void()> ready) {
  if (!window_) co_return;
  QWindow& window = *window_;
  // Done first, so that the size and position below go to a window in its normal state.
  if (window.windowStates() & (Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized)) {
    window.setWindowStates(Qt::WindowNoState);
  }
  if (options.titleBarHidden) {
    window.setFlags((window.flags() & ~Qt::WindowTitleHint & ~Qt::WindowSystemMenuHint &
                     ~Qt::WindowMinMaxButtonsHint & ~Qt::WindowCloseButtonHint) |
                    Qt::Window | Qt::FramelessWindowHint);
  }
  if (options.minimumSize) window.setMinimumSize(*options.minimumSize);
  if (options.size) window.resize(*options.size);
  if (options.center) {
    // Relies on the resize above: 1280x910 centred in an available area of 1920x1080 at the origin
    // puts the top left at (320, 85).
    if (QScreen* screen = window.screen()) {
      const QRect available = screen->availableGeometry();
      QRect frame(QPoint(), window.size());
      frame.moveCenter(available.center());
      window.setPosition(frame.topLeft());
    }
  }
  if (options.backgroundColor) {
    // A Qt Quick window paints its own colour; other windows have none to set.
    window.setProperty("color", *options.backgroundColor);
  }
  if (options.title) window.setTitle(*options.title);
  // Queued on this object, so the call is discarded if the control is destroyed before it runs.
  if (ready) QMetaObject::invokeMethod(this, std::move(ready), Qt::QueuedConnection);
}

QCoro::Task<> QWindowManager::show() {
  if (window_) window_->show();
  co_return;
}

QCoro::Task<> QWindowManager::focus() {
  if (window_) window_->requestActivate();
  co_return;
}

}  // namespace quillmarsh
