#pragma once
// Photo bytes to images for QML: avatars hand their bytes to the engine's provider under a key
// made from the bytes (the same photo, the same key) and show "image://quillmarsh-avatar/<key>".
// The provider decodes them, covers the requested square and cuts it to a circle with smooth
// edges. Entries are counted per holder and dropped with the last one.
//
// Images are requested synchronously on the GUI thread (the avatars do not ask for asynchronous
// loading), so the store is used from that thread only.

#include <QByteArray>
#include <QHash>
#include <QQuickImageProvider>
#include <QString>

class QQmlEngine;

namespace quillmarsh {

class AvatarImageProvider : public QQuickImageProvider {
 public:
  static constexpr char kProviderId[] = "quillmarsh-avatar";

  AvatarImageProvider();

  // The engine's provider, installed on first use.
  static AvatarImageProvider* of(QQmlEngine& engine);

  // Keeps `bytes` for one more holder; returns its key.
  QString hold(const QByteArray& bytes);
  // Drops one holder of `key`; the bytes go with the last holder.
  void release(const QString& key);
  int entries() const { return int(store_.size()); }

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // Decoded `bytes` covering a square of `side` pixels, cut to a circle; a null image when the
  // bytes are no image.
  static QImage circleImage(const QByteArray& bytes, int side);

 private:
  struct Entry {
    QByteArray bytes;
    int holders = 0;
  };
  QHash<QString, Entry> store_;
};

}  // namespace quillmarsh
