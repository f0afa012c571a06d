#pragma once
// Photos for the avatar tests: PNG bytes of a picture, and a photo future that has already
// arrived.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <memory>
#include <optional>

#include "features/avatars/avatar_scope.h"

namespace quillmarsh::testing {

inline QByteArray pngBytesOf(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

inline AvatarImageFuture pendingPhoto() {
  return std::make_shared<Completer<std::optional<QByteArray>>>();
}

inline AvatarImageFuture arrivedPhoto(const std::optional<QByteArray>& bytes) {
  auto future = pendingPhoto();
  future->complete(bytes);
  return future;
}

}  // namespace quillmarsh::testing
