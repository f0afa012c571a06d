// The gallery of shared components, drawn under a real X server in the dark and the light theme
// and saved as PNG files: gallery-dark.png and gallery-light.png in the test's output folder
// (<build>/app/test/core/widgets/screenshots, or $QUILLMARSH_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

#include "avatar_test_photos.h"
#include "core/theme/sp_box_shadow.h"
#include "core/theme/sp_theme.h"
#include "core/theme/theme_fonts.h"
#include "features/avatars/avatar_scope.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

// A made-up profile photo: a figure on a gradient.
QByteArray portrait() {
  QImage image(160, 160, QImage::Format_ARGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 160, 160);
  sky.setColorAt(0, QColor(0xF3, 0xB6, 0x7A));
  sky.setColorAt(1, QColor(0xC9, 0x5F, 0x7B));
  painter.fillRect(image.rect(), sky);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3B, 0x2A, 0x3F));
  painter.drawEllipse(QRectF(28, 104, 104, 96));
  painter.setBrush(QColor(0xF7, 0xDC, 0xC6));
  painter.drawEllipse(QRectF(52, 36, 56, 62));
  painter.end();
  return testing::pngBytesOf(image);
}

class GalleryPhotos : public AvatarImageSource {
 public:
  AvatarImageFuture image(const std::optional<AvatarReference>& reference) override {
    if (!reference || reference->userId != QStringLiteral("photo-user")) return nullptr;
    if (!photo_) photo_ = testing::arrivedPhoto(portrait());
    return photo_;
  }

 private:
  AvatarImageFuture photo_;
};

class WidgetGalleryTest : public ::testing::TestWithParam<bool> {};

TEST_P(WidgetGalleryTest, DrawsEveryComponentUnclippedInTheTheme) {
  const bool dark = GetParam();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent themeLoader(&engine);
  themeLoader.setData("import Quillmarsh.Theme\nimport QtQml\nQtObject {}", QUrl());
  std::unique_ptr<QObject> themeProbe(themeLoader.create());
  SpTheme* theme = SpTheme::of(engine);
  ASSERT_NE(theme, nullptr);
  theme->setTransitionDuration(0);
  theme->setDark(dark);

  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
  std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
  ASSERT_TRUE(window) << component.errorString().toStdString();
  GalleryPhotos photos;
  auto* scope = window->findChild<AvatarScope*>(QStringLiteral("galleryScope"));
  ASSERT_NE(scope, nullptr);
  scope->setController(&photos);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

  const QImage shot = window->grabWindow();
  ASSERT_FALSE(shot.isNull());
  const QString folder = testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = QDir(folder).filePath(dark ? QStringLiteral("gallery-dark.png")
                                                  : QStringLiteral("gallery-light.png"));
  ASSERT_TRUE(shot.save(file, "PNG")) << file.toStdString();

  const SpColors& colors = dark ? SpColors::dark() : SpColors::light();
  const qreal ratio = shot.devicePixelRatio();
  auto pixel = [&](int x, int y) {
    return shot.pixelColor(QPoint(int(x * ratio), int(y * ratio)));
  };
  EXPECT_EQ(pixel(4, window->height() - 4), colors.canvas);  // the page
  EXPECT_EQ(pixel(200, 10), colors.surface);                 // the title bar
  EXPECT_EQ(pixel(200, 43), colors.border);                  // its bottom rule

  // Nothing is cut: no text elided (measured with the product's font; a build without it draws
  // wider system letters), every item inside the window.
  const bool productFont = sansFontBundled();
  for (QQuickItem* item : testing::itemsUnder(window->contentItem())) {
    if (!item->isVisible()) continue;
    const QVariant truncated = item->property("truncated");
    if (productFont && truncated.isValid()) {
      EXPECT_FALSE(truncated.toBool())
          << "text cut: " << item->property("text").toString().toStdString();
    }
    // A shadow's item reaches past its card by the blur's extent, fading to nothing.
    if (qobject_cast<SpBoxShadow*>(item)) continue;
    const QRectF bounds = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    EXPECT_LE(bounds.right(), window->width() + 0.5) << item->metaObject()->className();
    EXPECT_LE(bounds.bottom(), window->height() + 0.5) << item->metaObject()->className();
  }
  std::printf("screenshot: %s\n", qPrintable(file));
}

INSTANTIATE_TEST_SUITE_P(Themes, WidgetGalleryTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "dark" : "light";
                         });

}  // namespace
}  // namespace quillmarsh
