#pragma once
// What an avatar on screen needs of the profile-photo services, and the scope that hands them
// down the tree of items.
//
// `AvatarImageSource` is the avatar controller's side that views read (`image`); the real
// controller and the caller identity resolver (`CallerIdentityMatcher`, `match`) implement these.
// `AvatarScope` is an item placed at the root of the signed-in window with both; every avatar
// below it finds the nearest scope (`AvatarScope::maybeOf`) and follows their notifications.
//
//   AvatarScope {
//       controller: avatarController
//       resolver: callerIdentityResolver
//       SoftphoneDesktop { ... SpAvatar { initials: "AB"; userId: contact.id } ... }
//   }

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QPointer>
#include <QQuickItem>

#include "features/avatars/avatar_reference.h"
#include "features/contacts/caller_identity.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {

// The bytes of one photo as they arrive; none when the photo cannot be had. One photo, one
// future: a source hands out the same future for the same photo until the photo changes, so an
// avatar waits again only when the future is another one.
using AvatarImageFuture = std::shared_ptr<Completer<std::optional<QByteArray>>>;

// Gives the photo for a reference; a change notifier.
class AvatarImageSource : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  using QObject::QObject;
  // None when no photo is known for the reference (or there is no reference).
  virtual AvatarImageFuture image(const std::optional<AvatarReference>& reference) = 0;

 Q_SIGNALS:
  // What `image` answers may have changed.
  void changed();
};

// Matches a phone number to a known caller without any request; a change notifier.
class CallerIdentityMatcher : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  using QObject::QObject;
  virtual std::optional<CallerIdentity> match(const QString& number) const = 0;

 Q_SIGNALS:
  void changed();
};

class AvatarScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(quillmarsh::AvatarImageSource* controller READ controller WRITE setController NOTIFY
                 controllerChanged)
  Q_PROPERTY(quillmarsh::CallerIdentityMatcher* resolver READ resolver WRITE setResolver NOTIFY
                 resolverChanged)

 public:
  explicit AvatarScope(QQuickItem* parent = nullptr);

  AvatarImageSource* controller() const { return controller_; }
  // Notifies only when it is another object than before.
  void setController(AvatarImageSource* controller);
  CallerIdentityMatcher* resolver() const { return resolver_; }
  void setResolver(CallerIdentityMatcher* resolver);

  // The nearest scope at or above `item` in the item tree, or null. Within a popup the search
  // goes on from the item the popup belongs to, not from the window's overlay.
  static AvatarScope* maybeOf(const QQuickItem* item);

 Q_SIGNALS:
  void controllerChanged();
  void resolverChanged();

 private:
  QPointer<AvatarImageSource> controller_;
  QPointer<CallerIdentityMatcher> resolver_;
};

}  // namespace quillmarsh
