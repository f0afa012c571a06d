#pragma once
// The network client of the company profile photos. A user's photo is one PNG object of the
// cloud file storage ("avatars/<account>/<user>/avatar.png"); three documents point to it so that
// colleagues find it: the user's own document (the source of truth), the user's entry in the
// company's photo directory ("directoryAvatars") and, where it exists, the user's internal contact
// ("contacts/int_<user>").
//
//   auto photos = std::make_shared<FirebaseAvatarApi>(userClient);   // shared with the contacts
//   photos->setSession(session);
//   AvatarMetadata stored = co_await photos->upload(pngBytes);
//   AvatarDirectory directory = co_await photos->loadDirectory();
//   std::optional<QByteArray> bytes = co_await photos->loadImage(*directory.own.avatarPath);
//
// It keeps no state of its own: scope, tokens and HTTP client are the shared FirebaseUserClient's,
// whose scope every operation captures once. Every photo path read from a document or asked for
// passes isCompanyAvatarPath for the signed-in account, or it counts as no photo; the identity
// token goes only to the configured storage and document origins. Listings stop after
// kMaxDirectoryPages pages, so a server that keeps sending new page tokens or cursors cannot hold
// a read for ever, and a download is refused as soon as it passes kMaxPhotoBytes.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include "core/network/firebase_user_client.h"

namespace quillmarsh {

// Where a user's photo is and when it last changed. Both none: no photo known.
struct AvatarMetadata {
  // The storage object path; none: no photo.
  std::optional<QString> avatarPath{};
  // The update time as the document database wrote it (RFC 3339 text), kept as text.
  std::optional<QString> avatarUpdatedAt{};

  friend bool operator==(const AvatarMetadata&, const AvatarMetadata&) = default;
};

struct AvatarDirectory {
  // The signed-in user's photo, from the user's own document.
  AvatarMetadata own{};
  // Every user with a directory or contact entry, the signed-in user's being `own`.
  QMap<QString, AvatarMetadata> users{};
};

// A failure whose message is meant for the user.
class AvatarException : public std::runtime_error {
 public:
  explicit AvatarException(QString message)
      : std::runtime_error(message.toStdString()), message_(std::move(message)) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// "avatars/<accountId>/<a user id>/avatar.png" exactly (four segments, the user id neither empty
// nor "." nor ".."), and of `userId` when one is given.
bool isCompanyAvatarPath(const QString& path, const QString& accountId,
                         const std::optional<QString>& userId = std::nullopt);

// What the avatar controller needs of the network; FirebaseAvatarApi is the real one, tests
// script their own.
class AvatarApi {
 public:
  virtual ~AvatarApi() = default;
  virtual void setSession(std::optional<UserSession> session) = 0;
  virtual bool configured() const = 0;
  virtual QCoro::Task<AvatarMetadata> upload(QByteArray bytes) = 0;
  virtual QCoro::Task<AvatarMetadata> remove() = 0;
  virtual QCoro::Task<AvatarDirectory> loadDirectory() = 0;
  // None when the path is not a photo of the signed-in account or no such object exists.
  virtual QCoro::Task<std::optional<QByteArray>> loadImage(QString path) = 0;
};

class FirebaseAvatarApi : public AvatarApi, public std::enable_shared_from_this<FirebaseAvatarApi> {
 public:
  // The largest photo uploaded or downloaded (5 MiB).
  static constexpr qsizetype kMaxPhotoBytes = 5242880;
  // Documents per page of the photo directory and of the internal contacts.
  static constexpr int kPageSize = 200;
  // Pages read at most by one listing or one query (100 000 documents).
  static constexpr int kMaxDirectoryPages = 500;

  explicit FirebaseAvatarApi(std::shared_ptr<FirebaseUserClient> client);

  void setSession(std::optional<UserSession> session) override;
  // The cloud configuration is a real one and names a bucket.
  bool configured() const override;
  QCoro::Task<AvatarMetadata> upload(QByteArray bytes) override;
  QCoro::Task<AvatarMetadata> remove() override;
  QCoro::Task<AvatarDirectory> loadDirectory() override;
  QCoro::Task<std::optional<QByteArray>> loadImage(QString path) override;

  // The multipart boundary: "avatar_" and 18 random numbers of 0..255 in lower-case hex without
  // leading zeros.
  static QString makeBoundary();

 private:
  using Scope = std::shared_ptr<FirebaseUserScope>;

  // The storage endpoint's base, or one object's location.
  QString storageUrl(const std::optional<QString>& objectPath = std::nullopt) const;
  QString resourceName(const QString& documentPath) const;
  QCoro::Task<AvatarMetadata> publish(Scope scope, std::optional<QString> path);
  QCoro::Task<std::optional<Json>> canonical(Scope scope);
  Json write(const Scope& scope, const QString& documentPath, const AvatarMetadata& metadata,
             bool isCanonical, bool serverTimestamp) const;
  QCoro::Task<> mirror(Scope scope, AvatarMetadata own, bool directoryDiffers,
                       std::optional<QString> userUpdateTime);
  QCoro::Task<> readCanonicalAvatars(Scope scope, QMap<QString, AvatarMetadata>& users);
  QCoro::Task<Json> commit(Scope scope, Json writes);

  std::shared_ptr<FirebaseUserClient> client_;
};

}  // namespace quillmarsh
