// The program's square mark as the desktop's notification area and window list show it.
#include <gtest/gtest.h>

#include <cmath>

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "core/widgets/app_mark_icon.h"

namespace quillmarsh {
namespace {

double luminance(const QColor& colour) {
  const auto channel = [](double value) {
    value /= 255.0;
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
         0.0722 * channel(colour.blue());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What the picture holds: the share of its pixels that are opaque, its commonest opaque colour
// (the square's), and the share of pixels that stand apart from that colour (the quill).
struct Reading {
  double opaque = 0;
  QColor square;
  double apartFromSquare = 0;
};

Reading read(const QImage& picture) {
  const QImage pixels = picture.convertToFormat(QImage::Format_ARGB32);
  QHash<QRgb, int> counts;
  int opaque = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const QRgb pixel = pixels.pixel(x, y);
      if (qAlpha(pixel) < 200) continue;
      ++opaque;
      ++counts[pixel | 0xFF000000u];
    }
  }
  Reading reading;
  const double all = pixels.width() * pixels.height();
  reading.opaque = opaque / all;
  QRgb commonest = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > counts.value(commonest)) commonest = it.key();
  }
  reading.square = QColor::fromRgb(commonest);
  int apart = 0;
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      const QRgb pixel = pixels.pixel(x, y);
      if (qAlpha(pixel) >= 200 && contrast(QColor::fromRgb(pixel), reading.square) >= 3) ++apart;
    }
  }
  reading.apartFromSquare = apart / all;
  return reading;
}

// The wide logo-and-name picture squeezed into a square slot was a line two pixels high: the
// mark fills its square at every size the notification area asks for, its square stands apart
// from a light and a dark panel alike, and its quill from the square.
TEST(AppMarkIconTest, TheTrayPictureFillsItsSquareAndReadsOnLightAndDarkPanels) {
  const QIcon icon = appMarkIcon();
  for (const int size : {16, 22, 48, 256}) {
    const QImage picture = icon.pixmap(QSize(size, size)).toImage();
    ASSERT_EQ(picture.size(), QSize(size, size)) << size;
    const Reading reading = read(picture);
    EXPECT_GE(reading.opaque, 0.8) << size;
    for (const QColor& panel : {QColor(0xF2, 0xF2, 0xF2), QColor(0x20, 0x20, 0x20)}) {
      EXPECT_GE(contrast(reading.square, panel), 3) << size << " px on " << panel.name().toStdString();
    }
    // The quill: a visible part of the square, neither lost nor filling it.
    EXPECT_GE(reading.apartFromSquare, 0.08) << size;
    EXPECT_LE(reading.apartFromSquare, 0.6) << size;
  }
}

TEST(AppMarkIconTest, EverySizeTheProgramNamesIsSquare) {
  const QIcon icon = appMarkIcon();
  for (const int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
    const QImage picture = drawAppMark(size);
    EXPECT_EQ(picture.size(), QSize(size, size));
    // The middle is the mark's, never the panel's.
    EXPECT_EQ(qAlpha(picture.pixel(size / 2, size / 2)), 255) << size;
  }
}

}  // namespace
}  // namespace quillmarsh
