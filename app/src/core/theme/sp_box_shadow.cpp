/*
 * Paints each shadow as a rounded box that is blurred as an alpha mask, filled with the shadow's
 * colour and drawn at its offset. `paint` insets the item by `padding` to find the box, then asks
 * `mask` for the blurred shape, which is computed once per geometry and kept in `masks_`. Colour
 * is applied afterwards, so it plays no part in the cache.
 */
#include "core/theme/sp_box_shadow.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmarsh {
namespace {

// Cached masks are few (one per card size and shadow); past this many the cache starts afresh.
constexpr int kMaskCacheLimit = 32;

// One pass of a box blur of radius r over the rows (or, with a transposed stride, the columns)
// of an 8-bit alpha image.
void boxBlurLine(uchar* data, int count, int stride, int r, std::vector<int>& scratch) {
  if (r <= 0 || count <= 0) return;
  // The line is overwritten in place, so the sums must read from a copy of the original values.
  scratch.assign(count, 0);
  for (int i = 0; i < count; ++i) scratch[i] = data[i * stride];
  const int window = 2 * r + 1;
  int sum = 0;
  // Positions beyond either end repeat the edge pixel, so the window always holds 2r + 1 values.
  for (int i = -r; i <= r; ++i) sum += scratch[std::clamp(i, 0, count - 1)];
  for (int i = 0; i < count; ++i) {
    data[i * stride] = uchar((sum + window / 2) / window);
    sum += scratch[std::min(i + r + 1, count - 1)] - scratch[std::max(i - r, 0)];
  }
}

void blurAlpha(QImage& image, qreal sigma) {
  // Three boxes of width w have a combined variance of (w * w - 1) / 4, hence w = sqrt(4 * sigma *
  // sigma + 1) and r = (w - 1) / 2. Sigma 5 gives w of about 10.05 and r = 5.
  if (sigma <= 0) return;
  // Three box passes approximate a Gaussian of this deviation.
  const int r = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
  std::vector<int> scratch;
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < image.height(); ++y)
      boxBlurLine(image.scanLine(y), image.width(), 1, r, scratch);
    // Columns step by `bytesPerLine`, not by the width, because QImage pads its rows.
    for (int x = 0; x < image.width(); ++x)
      boxBlurLine(image.bits() + x, image.height(), int(image.bytesPerLine()), r, scratch);
  }
}

}  // namespace

SpBoxShadow::SpBoxShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

qreal SpBoxShadow::sigmaOf(qreal blurRadius) {
  return blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0;
}

void SpBoxShadow::setRadius(qreal radius) {
  // qFuzzyCompare is relative and useless near zero; adding 1 to both sides makes a radius of 0
  // comparable.
  if (qFuzzyCompare(radius_ + 1, radius + 1)) return;
  radius_ = radius;
  Q_EMIT radiusChanged();
  update();
}

void SpBoxShadow::setShadows(const QList<SpShadow>& shadows) {
  if (shadows == shadows_) return;
  shadows_ = shadows;
  Q_EMIT shadowsChanged();
  update();
}

qreal SpBoxShadow::padding() const {
  qreal reach = 0;
  for (const SpShadow& shadow : shadows_) {
    // Blur 24 with offset (0, 8) and no spread gives 3 * 14.36 + 8, rounded up to 52. Starting
    // from 0 keeps a strongly negative spread from yielding a negative padding.
    reach = std::max(reach,
                     std::ceil(3 * sigmaOf(shadow.blurRadius) + shadow.spread +
                               std::max(std::abs(shadow.offset.x()), std::abs(shadow.offset.y()))));
  }
  return reach;
}

QImage SpBoxShadow::mask(QSize box, qreal radius, qreal sigma, int margin) {
  const QString key = QStringLiteral("%1x%2/%3/%4/%5")
                          .arg(box.width())
                          .arg(box.height())
                          .arg(radius)
                          .arg(sigma)
                          .arg(margin);
  if (auto found = masks_.constFind(key); found != masks_.constEnd()) return *found;
  QImage image(box + QSize(2 * margin, 2 * margin), QImage::Format_Alpha8);
  image.fill(0);
  {
    // The inner scope ends the painter before `blurAlpha` works on the pixels directly.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(QPointF(margin, margin), QSizeF(box)), radius, radius);
  }
  blurAlpha(image, sigma);
  if (masks_.size() >= kMaskCacheLimit) masks_.clear();
  masks_.insert(key, image);
  return image;
}

void SpBoxShadow::paint(QPainter* painter) {
  const qreal pad = padding();
  const QRectF box = boundingRect().adjusted(pad, pad, -pad, -pad);
  if (box.width() <= 0 || box.height() <= 0) return;
  for (const SpShadow& shadow : shadows_) {
    if (shadow.color.alpha() == 0) continue;
    const qreal sigma = sigmaOf(shadow.blurRadius);
    const int margin = int(std::ceil(3 * sigma)) + 1;
    const QRectF shape = box.adjusted(-shadow.spread, -shadow.spread, shadow.spread, shadow.spread)
                             .translated(shadow.offset);
    const QSize size(int(std::lround(shape.width())), int(std::lround(shape.height())));
    if (size.isEmpty()) continue;
    // The corner radius follows the spread but stops at 0: radius 12 with spread -16 gives square
    // corners.
    const QImage alpha = mask(size, std::max<qreal>(0, radius_ + shadow.spread), sigma, margin);
    QImage tinted(alpha.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(shadow.color);
    {
      QPainter tint(&tinted);
      // DestinationIn keeps the fill only in proportion to the mask's alpha, so the colour's own
      // opacity is scaled by the blur.
      tint.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      tint.drawImage(0, 0, alpha);
    }
    // The mask carries `margin` extra pixels on each side, so it starts that far up and left of
    // the shape.
    painter->drawImage(shape.topLeft() - QPointF(margin, margin), tinted);
  }
}

}  // namespace quillmarsh
