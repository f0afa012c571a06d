#include "features/avatars/avatar_scope.h"

namespace quillmarsh {

AvatarScope::AvatarScope(QQuickItem* parent) : QQuickItem(parent) {}

void AvatarScope::setController(AvatarImageSource* controller) {
  if (controller == controller_) return;
  controller_ = controller;
  Q_EMIT controllerChanged();
}

void AvatarScope::setResolver(CallerIdentityMatcher* resolver) {
  if (resolver == resolver_) return;
  resolver_ = resolver;
  Q_EMIT resolverChanged();
}

namespace {

// A popup's items are drawn in the window's overlay, outside the tree of the item the popup
// belongs to (its `parent`, the item it opens from). For the popup's own item, that item.
const QQuickItem* popupOwner(const QQuickItem* item) {
  if (!item->inherits("QQuickPopupItem")) return nullptr;
  for (const QObject* at = item->parent(); at; at = at->parent()) {
    if (at->inherits("QQuickPopup")) {
      return qobject_cast<QQuickItem*>(at->property("parent").value<QObject*>());
    }
  }
  return nullptr;
}

}  // namespace

AvatarScope* AvatarScope::maybeOf(const QQuickItem* item) {
  for (const QQuickItem* at = item; at;) {
    if (auto* scope = qobject_cast<AvatarScope*>(const_cast<QQuickItem*>(at))) return scope;
    const QQuickItem* owner = popupOwner(at);
    at = owner ? owner : at->parentItem();
  }
  return nullptr;
}

}  // namespace quillmarsh
