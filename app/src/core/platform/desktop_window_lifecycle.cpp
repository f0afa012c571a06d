/*
 * Filters the main window's events so that a close request hides the window instead of destroying
 * it; nothing is intercepted until initialize has installed the filter.
 */
#include "core/platform/desktop_window_lifecycle.h"

#include <QCloseEvent>

#include "quillmarsh/core/detach.h"

namespace quillmarsh {

DesktopWindowLifecycle::DesktopWindowLifecycle(QWindow& window, QObject* parent)
    : QObject(parent), window_(&window) {}

DesktopWindowLifecycle::~DesktopWindowLifecycle() {
  if (window_ && installed_) window_->removeEventFilter(this);
}

QCoro::Task<> DesktopWindowLifecycle::initialize() {
  // The flag makes a second call do nothing, as does a window already destroyed, since the pointer
  // to it is weak.
  if (!installed_ && window_) {
    window_->installEventFilter(this);
    installed_ = true;
  }
  co_return;
}

QCoro::Task<> DesktopWindowLifecycle::onWindowClose() {
  if (window_) window_->hide();
  co_return;
}

bool DesktopWindowLifecycle::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close) {
    // The close is refused: the window stays, so neither its destruction nor "last window
    // closed" follows.
    event->ignore();
    detach(onWindowClose());
    return true;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quillmarsh
