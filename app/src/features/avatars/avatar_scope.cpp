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

AvatarScope* AvatarScope::maybeOf(const QQuickItem* item) {
  for (const QQuickItem* at = item; at; at = at->parentItem()) {
    if (auto* scope = qobject_cast<AvatarScope*>(const_cast<QQuickItem*>(at))) return scope;
  }
  return nullptr;
}

}  // namespace quillmarsh
