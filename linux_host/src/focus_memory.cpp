/*
 * Remembers the last Tab stop or text input that held a window's focus and focuses it again on
 * request.
 */
#include "focus_memory.h"

#include <QQuickWindow>

namespace quillmarsh::host {

FocusMemory::FocusMemory(QQuickWindow& window) : QObject(&window), window_(&window) {
  connect(&window, &QQuickWindow::activeFocusItemChanged, this, &FocusMemory::focusMoved);
  focusMoved();
}

bool FocusMemory::isControl(const QQuickItem& item) {
  return item.activeFocusOnTab() || item.flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
}

void FocusMemory::focusMoved() {
  QQuickItem* item = window_->activeFocusItem();
  // Focus moving to nothing, or to an item that is no control, leaves the earlier one remembered.
  if (item && isControl(*item)) control_ = item;
}

void FocusMemory::restore() {
  // The QPointer reads as null once the item is destroyed.
  QQuickItem* control = control_.data();
  if (!control || control->window() != window_ || !control->isVisible() || !control->isEnabled()) {
    return;
  }
  if (control->hasActiveFocus()) return;
  control->forceActiveFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace quillmarsh::host
