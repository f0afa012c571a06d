#include "core/widgets/app_mark_icon.h"

#include <algorithm>

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace quillmarsh {

namespace {

// The logo's quill (a feather and its shaft) in the logo's 40-unit box, as the vector logo draws
// it inside its round mark.
QPainterPath quillFeather() {
  QPainterPath feather;
  feather.moveTo(13, 27);
  feather.cubicTo(17, 19, 22, 14, 29, 11);
  feather.cubicTo(27, 18, 22, 23, 15, 26);
  feather.closeSubpath();
  return feather;
}

void paintAppMark(QPainter& painter, const QRectF& box) {
  const qreal side = std::min(box.width(), box.height());
  if (side <= 0) return;
  const QRectF square(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgba(kAppMarkColour));
  const qreal radius = side * 0.22;
  painter.drawRoundedRect(square, radius, radius);

  // The quill fills most of the square: the logo's drawing (x 12..29, y 11..29 of 40 units)
  // scaled about its middle so that it spans about 70 % of the side.
  painter.translate(square.center());
  const qreal scale = side / 40.0 * 1.55;
  painter.scale(scale, scale);
  painter.translate(-20.5, -20);
  painter.setBrush(Qt::white);
  painter.drawPath(quillFeather());
  // The shaft: at least 1.5 px wide at the smallest sizes.
  QPen shaft(Qt::white, std::max(2.2, 1.5 / scale), Qt::SolidLine, Qt::RoundCap);
  painter.setPen(shaft);
  painter.drawLine(QPointF(12, 29), QPointF(19, 22));
  painter.restore();
}

class AppMarkEngine final : public QIconEngine {
 public:
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    paintAppMark(*painter, rect);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    return QPixmap::fromImage(drawAppMark(std::max(1, std::min(size.width(), size.height()))));
  }
  QIconEngine* clone() const override { return new AppMarkEngine; }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (int side : {16, 20, 22, 24, 32, 40, 48, 64, 128, 256}) sizes.append(QSize(side, side));
    return sizes;
  }
  QString key() const override { return QStringLiteral("quillmarsh-mark"); }
};

}  // namespace

QImage drawAppMark(int size) {
  const int side = std::max(1, size);
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  paintAppMark(painter, QRectF(0, 0, side, side));
  painter.end();
  return image;
}

QIcon appMarkIcon() { return QIcon(new AppMarkEngine); }

}  // namespace quillmarsh
