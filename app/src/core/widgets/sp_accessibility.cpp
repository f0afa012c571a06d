/*
 * Sends a stack-built focus event to QAccessible, leaving at once for a null item or inactive
 * accessibility.
 */
#include "sp_accessibility.h"

#include <QAccessible>
#include <QQuickItem>

namespace quillmarsh {

void SpAccessibility::announceFocus(QQuickItem* item) const {
  if (item == nullptr || !QAccessible::isActive()) return;
  QAccessibleEvent focused(item, QAccessible::Focus);
  QAccessible::updateAccessibility(&focused);
}

}  // namespace quillmarsh
