/*
 * Blurs a still picture once on the CPU and draws the result stretched over the item. Setting a
 * picture or a different radius runs the same rebuild, which shrinks the picture, puts it through
 * three box blurs and keeps the outcome, so painting is a single scaled draw. An empty picture
 * leaves nothing to draw.
 */
#include "blurred_snapshot.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QPainter>

namespace quillmarsh {

namespace {

constexpr int kScale = 4;

// One box pass along a line of `count` pixels, read `inStride` apart and written `outStride`
// apart, clamped at both ends.
void boxLine(const QRgb* in, int inStride, QRgb* out, int outStride, int count, int radius) {
  // The window slides: each step drops the pixel leaving at one end and adds the one entering at
  // the other, so the cost per pixel does not grow with the radius.
  const int window = 2 * radius + 1;
  int sums[4] = {0, 0, 0, 0};
  auto add = [&](QRgb pixel, int sign) {
    sums[0] += sign * qAlpha(pixel);
    sums[1] += sign * qRed(pixel);
    sums[2] += sign * qGreen(pixel);
    sums[3] += sign * qBlue(pixel);
  };
  auto at = [&](int index) { return in[std::clamp(index, 0, count - 1) * inStride]; };
  // At index 0 with radius 2 the window holds pixel 0 three times, then pixels 1 and 2.
  for (int i = -radius; i <= radius; ++i) add(at(i), 1);
  for (int i = 0; i < count; ++i) {
    out[i * outStride] = qRgba(sums[1] / window, sums[2] / window, sums[3] / window,
                            sums[0] / window);
    add(at(i - radius), -1);
    add(at(i + radius + 1), 1);
  }
}

}  // namespace

BlurredSnapshot::BlurredSnapshot(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void BlurredSnapshot::setImage(const QImage& image) {
  image_ = image;
  rebuild();
  Q_EMIT imageChanged();
}

void BlurredSnapshot::setRadius(qreal radius) {
  if (qFuzzyCompare(radius, radius_)) return;
  radius_ = radius;
  rebuild();
  Q_EMIT radiusChanged();
}

QImage BlurredSnapshot::boxBlurred(const QImage& image, int boxRadius) {
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (result.isNull() || boxRadius <= 0) return result;
  const int width = result.width();
  const int height = result.height();
  // Rows go into the scratch buffer and columns come back, so neither direction overwrites pixels
  // it still has to read.
  std::vector<QRgb> scratch(std::size_t(width) * std::size_t(height));
  auto* pixels = reinterpret_cast<QRgb*>(result.bits());
  const int stride = int(result.bytesPerLine() / 4);
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < height; ++y) {
      boxLine(pixels + std::size_t(y) * stride, 1, scratch.data() + std::size_t(y) * width, 1,
              width, boxRadius);
    }
    for (int x = 0; x < width; ++x) {
      boxLine(scratch.data() + x, width, pixels + x, stride, height, boxRadius);
    }
  }
  return result;
}

void BlurredSnapshot::rebuild() {
  blurred_ = QImage();
  if (!image_.isNull()) {
    // Each side keeps at least one pixel, however small the picture. A radius of 40 gives 40 / 4 /
    // 1.7 = 5.9, so a box of 6.
    const QSize small(std::max(1, image_.width() / kScale), std::max(1, image_.height() / kScale));
    const QImage reduced = image_.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Three box passes of r reach about 1.7 r in all: FastBlur's radius, at a quarter scale.
    const int box = std::max(1, int(std::lround(radius_ / kScale / 1.7)));
    blurred_ = boxBlurred(reduced, box);
  }
  update();
}

void BlurredSnapshot::paint(QPainter* painter) {
  if (blurred_.isNull()) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(boundingRect(), blurred_);
}

}  // namespace quillmarsh
