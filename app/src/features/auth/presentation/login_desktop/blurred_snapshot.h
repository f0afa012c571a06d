#pragma once
// A still picture of part of the screen drawn blurred over the item, for the renderer that has
// no shader effects: Qt Quick's software renderer (a machine without a GPU) draws nothing for
// FastBlur. The picture is a grab of the item to blur (QQuickItem::grabToImage), given as
// `image`; it is blurred once, when it is set, at a quarter of its size (as a blur of this
// strength needs no more detail) and drawn scaled up, smoothly.
//
//   BlurredSnapshot { anchors.fill: parent; radius: 40 }
//   content.grabToImage(result => snapshot.image = result.image)

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>

namespace quillmarsh {

class BlurredSnapshot : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
  // The blur's reach in the picture's pixels, as FastBlur's radius.
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  // True once a picture is blurred and drawn.
  Q_PROPERTY(bool ready READ ready NOTIFY imageChanged)

 public:
  explicit BlurredSnapshot(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void setImage(const QImage& image);
  qreal radius() const { return radius_; }
  void setRadius(qreal radius);
  bool ready() const { return !blurred_.isNull(); }
  // Lets go of the picture (nothing is drawn until the next one).
  Q_INVOKABLE void clear() { setImage(QImage()); }

  void paint(QPainter* painter) override;

  // `image` blurred with three box passes of `boxRadius` pixels each way (a close match of a
  // Gaussian), in premultiplied ARGB.
  static QImage boxBlurred(const QImage& image, int boxRadius);

 Q_SIGNALS:
  void imageChanged();
  void radiusChanged();

 private:
  void rebuild();

  QImage image_;
  QImage blurred_;
  qreal radius_ = 40;
};

}  // namespace quillmarsh
