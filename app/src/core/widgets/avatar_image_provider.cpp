#include "core/widgets/avatar_image_provider.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QQmlEngine>

namespace quillmarsh {
namespace {

// A photo is decoded at most this large (in either direction): the controller sends thumbnails,
// and nothing larger is needed on screen.
constexpr int kLargestSide = 1024;
// Bytes that claim a larger picture are refused before decoding, whatever they hold.
constexpr int kLargestClaimedSide = 16384;

}  // namespace

AvatarImageProvider::AvatarImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

AvatarImageProvider* AvatarImageProvider::of(QQmlEngine& engine) {
  const QString id = QString::fromLatin1(kProviderId);
  if (auto* existing = engine.imageProvider(id)) return static_cast<AvatarImageProvider*>(existing);
  auto* provider = new AvatarImageProvider;
  engine.addImageProvider(id, provider);
  return provider;
}

QString AvatarImageProvider::hold(const QByteArray& bytes) {
  const QString key =
      QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  Entry& entry = store_[key];
  entry.bytes = bytes;
  ++entry.holders;
  return key;
}

void AvatarImageProvider::release(const QString& key) {
  auto found = store_.find(key);
  if (found == store_.end()) return;
  if (--found->holders <= 0) store_.erase(found);
}

QImage AvatarImageProvider::circleImage(const QByteArray& bytes, int side) {
  if (side <= 0) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  QImageReader reader(&buffer);
  const QSize natural = reader.size();
  if (!natural.isValid() || natural.isEmpty() || natural.width() > kLargestClaimedSide ||
      natural.height() > kLargestClaimedSide)
    return {};
  if (natural.width() > kLargestSide || natural.height() > kLargestSide)
    reader.setScaledSize(natural.scaled(kLargestSide, kLargestSide, Qt::KeepAspectRatio));
  const QImage photo = reader.read();
  if (photo.isNull()) return {};
  const QImage cover =
      photo.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  QImage circle(side, side, QImage::Format_ARGB32_Premultiplied);
  circle.fill(Qt::transparent);
  QPainter painter(&circle);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QBrush brush(cover);
  brush.setTransform(
      QTransform::fromTranslate(-(cover.width() - side) / 2.0, -(cover.height() - side) / 2.0));
  painter.setBrush(brush);
  painter.drawEllipse(QRectF(0, 0, side, side));
  // The painter lets go of the image before it is handed out: a copy taken while it still paints
  // shares the painter's engine, which is then never freed.
  painter.end();
  return circle;
}

QImage AvatarImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const auto found = store_.constFind(id);
  if (found == store_.constEnd()) return {};
  const int side = requestedSize.isValid() && !requestedSize.isEmpty()
                       ? qMax(requestedSize.width(), requestedSize.height())
                       : 256;
  QImage image = circleImage(found->bytes, side);
  if (size && !image.isNull()) *size = image.size();
  return image;
}

}  // namespace quillmarsh
