/*
 * Turns an avatar's inputs into an image URL through one path: the setters and the signals of
 * scope, controller and resolver lead to `choose`, which gets a future from the controller, and
 * `await` passes its bytes to `show`. `awaited_` names the only future whose result may still be
 * shown, so late answers drop out. `heldKey_` is this object's one hold on the provider's store,
 * exchanged in `show` and given back in the destructor. Until `componentComplete` the setters only
 * store their values.
 */
#include "core/widgets/sp_avatar_photo.h"

#include <QQmlEngine>

#include "core/widgets/avatar_image_provider.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

// The first filled input decides, even if it leads to no photo: with a user id set, the phone
// number is not looked up.
std::optional<AvatarReference> chooseAvatarReference(
    const std::optional<AvatarReference>& reference, const QString& userId,
    const QString& phoneNumber, const CallerIdentityMatcher* resolver) {
  if (reference) return reference;
  if (!userId.isEmpty()) return AvatarReference::forUser(userId);
  if (!phoneNumber.isEmpty() && resolver) {
    if (const auto identity = resolver->match(phoneNumber)) return identity->avatar;
  }
  return std::nullopt;
}

SpAvatarPhoto::SpAvatarPhoto(QObject* parent) : QObject(parent) {}

SpAvatarPhoto::~SpAvatarPhoto() {
  // Only a provider that still exists needs the release (never install one while going away).
  if (!engine_ || heldKey_.isEmpty()) return;
  if (auto* provider =
          engine_->imageProvider(QString::fromLatin1(AvatarImageProvider::kProviderId)))
    static_cast<AvatarImageProvider*>(provider)->release(heldKey_);
}

void SpAvatarPhoto::setItem(QQuickItem* item) {
  if (item == item_) return;
  item_ = item;
  Q_EMIT itemChanged();
  if (complete_) findScope();
}

void SpAvatarPhoto::setAvatarReference(const QVariant& reference) {
  if (reference == avatarReference_) return;
  avatarReference_ = reference;
  Q_EMIT avatarReferenceChanged();
  if (complete_) choose();
}

void SpAvatarPhoto::setUserId(const QString& userId) {
  if (userId == userId_) return;
  userId_ = userId;
  Q_EMIT userIdChanged();
  if (complete_) choose();
}

void SpAvatarPhoto::setPhoneNumber(const QString& phoneNumber) {
  if (phoneNumber == phoneNumber_) return;
  phoneNumber_ = phoneNumber;
  Q_EMIT phoneNumberChanged();
  if (complete_) choose();
}

void SpAvatarPhoto::componentComplete() {
  complete_ = true;
  // Set before the search, because `show` can hold bytes only through the engine's provider.
  engine_ = qmlEngine(this);
  findScope();
}

void SpAvatarPhoto::watchAncestors() {
  for (const auto& connection : std::as_const(ancestorConnections_)) disconnect(connection);
  ancestorConnections_.clear();
  // A move of the avatar or of any item above it may bring it under another scope.
  for (QQuickItem* at = item_; at; at = at->parentItem())
    ancestorConnections_.append(
        connect(at, &QQuickItem::parentChanged, this, &SpAvatarPhoto::findScope));
}

void SpAvatarPhoto::findScope() {
  // Rebuilt even when the scope turns out the same, since a move changes which ancestors need
  // watching.
  watchAncestors();
  AvatarScope* scope = AvatarScope::maybeOf(item_);
  if (scope != scopeItem_.data()) {
    // Moving from one scope straight to another leaves `scoped` true, so only gaining or losing a
    // scope is signalled.
    const bool wasScoped = scoped();
    scopeItem_ = scope;
    connectScope();
    if (wasScoped != scoped()) Q_EMIT scopedChanged();
  }
  choose();
}

void SpAvatarPhoto::connectScope() {
  for (const auto& connection : std::as_const(scopeConnections_)) disconnect(connection);
  scopeConnections_.clear();
  AvatarScope* scope = this->scope();
  if (!scope) return;
  const auto servicesChanged = [this]() {
    connectScope();
    choose();
  };
  scopeConnections_.append(connect(scope, &AvatarScope::controllerChanged, this, servicesChanged));
  scopeConnections_.append(connect(scope, &AvatarScope::resolverChanged, this, servicesChanged));
  scopeConnections_.append(connect(scope, &QObject::destroyed, this, [this]() {
    // Queued, so that the search runs from the event loop and not in the middle of the scope's
    // destruction.
    QMetaObject::invokeMethod(this, &SpAvatarPhoto::findScope, Qt::QueuedConnection);
  }));
  if (auto* controller = scope->controller())
    scopeConnections_.append(
        connect(controller, &AvatarImageSource::changed, this, &SpAvatarPhoto::choose));
  if (auto* resolver = scope->resolver())
    scopeConnections_.append(
        connect(resolver, &CallerIdentityMatcher::changed, this, &SpAvatarPhoto::choose));
}

void SpAvatarPhoto::choose() {
  AvatarScope* scope = this->scope();
  AvatarImageSource* controller = scope ? scope->controller() : nullptr;
  if (!controller) {
    // Forgetting the future makes a wait still running end without showing its bytes.
    awaited_.reset();
    show(std::nullopt);
    return;
  }
  std::optional<AvatarReference> given;
  if (avatarReference_.canConvert<AvatarReference>())
    given = avatarReference_.value<AvatarReference>();
  const auto reference = chooseAvatarReference(given, userId_, phoneNumber_, scope->resolver());
  AvatarImageFuture future = controller->image(reference);
  if (!future) {
    awaited_.reset();
    show(std::nullopt);
    return;
  }
  // The same future again keeps the photo shown, or the wait already running.
  if (future == awaited_) return;
  awaited_ = future;
  // Clears the previous photo while the new one loads. This and `awaited_` come before the wait
  // starts, as a future already finished may deliver its bytes within that call.
  show(std::nullopt);
  detach(await(std::move(future)));
}

QCoro::Task<> SpAvatarPhoto::await(AvatarImageFuture future) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  std::optional<QByteArray> bytes;
  try {
    bytes = co_await future->future();
  } catch (...) {
    // A failed photo shows the initials, like a missing one.
    bytes.reset();
  }
  // explicit: a failed photo reaches here too, and a newer photo may have replaced this one
  if (!wanted || awaited_ != future) co_return;
  show(bytes);
}

void SpAvatarPhoto::show(const std::optional<QByteArray>& bytes) {
  QString key;
  AvatarImageProvider* provider = engine_ ? AvatarImageProvider::of(*engine_) : nullptr;
  // The new hold precedes the release: for identical bytes the count goes 1, 2, 1, whereas the
  // other order would reach 0 and drop the entry.
  if (provider && bytes && !bytes->isEmpty()) key = provider->hold(*bytes);
  if (provider && !heldKey_.isEmpty()) provider->release(heldKey_);
  heldKey_ = key;
  const QUrl source = key.isEmpty()
                          ? QUrl()
                          : QUrl(QStringLiteral("image://%1/%2")
                                     .arg(QLatin1String(AvatarImageProvider::kProviderId), key));
  if (source == source_) return;
  source_ = source;
  Q_EMIT sourceChanged();
}

}  // namespace quillmarsh
