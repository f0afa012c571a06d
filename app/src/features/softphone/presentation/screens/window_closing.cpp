/*
 * Follows one window at a time: the old manager's connection is dropped before the new one is
 * made, and both properties are announced after the switch.
 */
#include "features/softphone/presentation/screens/window_closing.h"

namespace quillmarsh {

void WindowClosing::setWindow(QWindow* window) {
  if (window == window_) return;
  disconnect(connection_);
  window_ = window;
  manager_ = window ? WindowManager::of(*window) : nullptr;
  if (manager_) {
    connection_ = connect(manager_, &WindowManager::closeHidesChanged, this,
                          &WindowClosing::closeHidesChanged);
  }
  Q_EMIT windowChanged();
  Q_EMIT closeHidesChanged();
}

}  // namespace quillmarsh
