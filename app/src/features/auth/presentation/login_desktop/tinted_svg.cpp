/*
 * Draws an SVG file with a chosen colour written into its text in place of currentColor. A new
 * source or colour reads the file again and builds a new renderer; painting fits the picture into
 * the item, centred and in its own proportions. A file that cannot be read or parsed leaves
 * nothing to paint.
 */
#include "features/auth/presentation/login_desktop/tinted_svg.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace quillmarsh {

TintedSvg::TintedSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

TintedSvg::~TintedSvg() = default;

QByteArray TintedSvg::tinted(const QString& source, const QColor& color) {
  QFile file(source);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  // HexRgb leaves out the alpha, which paint() applies as opacity instead. Colours written out in
  // the file stay as they are.
  svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  return svg;
}

void TintedSvg::setSource(const QString& source) {
  if (source == source_) return;
  source_ = source;
  rebuild();
  Q_EMIT sourceChanged();
  Q_EMIT paintedRectChanged();
}

void TintedSvg::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  rebuild();
  Q_EMIT colorChanged();
}

bool TintedSvg::valid() const {
  return renderer_ && renderer_->isValid();
}

QSizeF TintedSvg::pictureSize() const {
  return valid() ? renderer_->viewBoxF().size() : QSizeF();
}

QRectF TintedSvg::paintedRect() const {
  const QSizeF picture = pictureSize();
  if (picture.isEmpty() || width() <= 0 || height() <= 0) return {};
  // A 24 by 24 picture in an item of 100 by 50 is drawn 50 by 50, starting at (25, 0).
  const QSizeF drawn = picture.scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
  return QRectF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2, drawn.width(),
                drawn.height());
}

void TintedSvg::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
  // The rectangle is in the item's own coordinates, so a mere move leaves it unchanged.
  if (newGeometry.size() != oldGeometry.size()) Q_EMIT paintedRectChanged();
}

void TintedSvg::rebuild() {
  const QByteArray svg = source_.isEmpty() ? QByteArray() : tinted(source_, color_);
  renderer_ = svg.isEmpty() ? nullptr : std::make_unique<QSvgRenderer>(svg);
  update();
}

void TintedSvg::paint(QPainter* painter) {
  if (!valid()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setOpacity(color_.alphaF());
  renderer_->render(painter, paintedRect());
}

}  // namespace quillmarsh
