#pragma once
// The part of `SpAvatar` that reaches into the profile-photo services. It finds the nearest
// `AvatarScope` above its avatar item, chooses the photo reference (the given reference, else the
// directory user's, else the one of the caller the resolver matches for the phone number), asks
// the scope's controller for the photo and, once bytes arrive, offers them to QML as `source`
// (an image-provider URL). Without a scope, a photo or bytes, `source` is empty and the avatar
// shows its initials. It follows the scope's controller and resolver: each notification chooses
// again, and a future other than the one awaited starts a new wait.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QUrl>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
// The shared avatar finds its photos through the avatars feature's scope: one of the few places
// core/ reads features/ (scripts/check-dependencies lists them).
#include "features/avatars/avatar_scope.h"

namespace quillmarsh {

class AvatarImageProvider;

// The photo reference an avatar asks for: `reference`, else one for `userId`, else the match's
// reference for `phoneNumber` (none without a match or when the match has none), else none.
std::optional<AvatarReference> chooseAvatarReference(
    const std::optional<AvatarReference>& reference, const QString& userId,
    const QString& phoneNumber, const CallerIdentityMatcher* resolver);

class SpAvatarPhoto : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QQuickItem* item READ item WRITE setItem NOTIFY itemChanged)
  Q_PROPERTY(QVariant avatarReference READ avatarReference WRITE setAvatarReference NOTIFY
                 avatarReferenceChanged)
  Q_PROPERTY(QString userId READ userId WRITE setUserId NOTIFY userIdChanged)
  Q_PROPERTY(QString phoneNumber READ phoneNumber WRITE setPhoneNumber NOTIFY phoneNumberChanged)
  Q_PROPERTY(QUrl source READ source NOTIFY sourceChanged)
  Q_PROPERTY(bool scoped READ scoped NOTIFY scopedChanged)

 public:
  explicit SpAvatarPhoto(QObject* parent = nullptr);
  ~SpAvatarPhoto() override;

  QQuickItem* item() const { return item_; }
  void setItem(QQuickItem* item);
  QVariant avatarReference() const { return avatarReference_; }
  void setAvatarReference(const QVariant& reference);
  QString userId() const { return userId_; }
  void setUserId(const QString& userId);
  QString phoneNumber() const { return phoneNumber_; }
  void setPhoneNumber(const QString& phoneNumber);
  QUrl source() const { return source_; }
  bool scoped() const { return !scopeItem_.isNull(); }

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void itemChanged();
  void avatarReferenceChanged();
  void userIdChanged();
  void phoneNumberChanged();
  void sourceChanged();
  void scopedChanged();

 private:
  void findScope();
  void connectScope();
  void watchAncestors();
  void choose();
  // The scope while it is one: none once its destruction has begun (its items then still report
  // their parents' changes, and it is only an item).
  AvatarScope* scope() const { return qobject_cast<AvatarScope*>(scopeItem_.data()); }
  void show(const std::optional<QByteArray>& bytes);
  // Shows the future's bytes when they arrive, unless a newer future is awaited by then.
  QCoro::Task<> await(AvatarImageFuture future);

  bool complete_ = false;
  QPointer<QQuickItem> item_;
  QVariant avatarReference_;
  QString userId_;
  QString phoneNumber_;
  // Held as the item it is to the end: a pointer to the scope type would be cast down to an object
  // that is no longer one while the scope's item part is being destroyed.
  QPointer<QQuickItem> scopeItem_;
  QList<QMetaObject::Connection> ancestorConnections_;
  QList<QMetaObject::Connection> scopeConnections_;
  AvatarImageFuture awaited_;
  QUrl source_;
  QString heldKey_;
  QPointer<QQmlEngine> engine_;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
