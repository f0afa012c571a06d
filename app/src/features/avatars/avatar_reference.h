#pragma once
// How any view names a profile photo it wants to show: a user of the company directory (whose
// current photo is wanted), or a storage object path with the update time that goes with it. The
// avatar controller resolves it.

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace quillmarsh {

struct AvatarReference {
  Q_GADGET
  QML_VALUE_TYPE(avatarReference)
  // For QML: the empty text stands for none.
  Q_PROPERTY(QString userId READ userIdText)
  Q_PROPERTY(QString avatarPath READ avatarPathText)
  Q_PROPERTY(QString avatarUpdatedAt READ avatarUpdatedAtText)

 public:
  std::optional<QString> userId;
  std::optional<QString> avatarPath;
  std::optional<QString> avatarUpdatedAt;

  // A reference to a directory user's current photo.
  static AvatarReference forUser(const QString& userId) { return {userId, {}, {}}; }

  QString userIdText() const { return userId.value_or(QString()); }
  QString avatarPathText() const { return avatarPath.value_or(QString()); }
  QString avatarUpdatedAtText() const { return avatarUpdatedAt.value_or(QString()); }

  friend bool operator==(const AvatarReference&, const AvatarReference&) = default;
};

}  // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::AvatarReference)
