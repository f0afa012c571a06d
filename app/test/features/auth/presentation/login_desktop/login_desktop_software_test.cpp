// The sign-in screen drawn by Qt Quick's software renderer (the renderer of a machine without a
// GPU), which draws no shader effects: the sign-in overlay blurs a still picture of the screen
// instead. Its own executable, as the renderer is chosen once per process, before any window.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QTest>

#include "features/auth/presentation/login_desktop/blurred_snapshot.h"
#include "login_desktop_test_support.h"
#include "qml_fixture.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::RecordingLoginOperations;

// Before the application object and its first window.
const bool kSoftwareRenderer = [] {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return true;
}();

TEST(BlurredSnapshotTest, BoxPassesSpreadAPointEvenlyAndKeepFlatAreasAsTheyAre) {
  struct Case {
    const char* name;
    QColor background;
    bool dot;
    int radius;
  };
  for (const Case& c : {Case{"flat colour", QColor(11, 20, 24), false, 5},
                        Case{"flat, no reach", QColor(200, 10, 90), false, 0},
                        Case{"a white dot on black", Qt::black, true, 3}}) {
    SCOPED_TRACE(c.name);
    QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
    image.fill(c.background);
    if (c.dot) image.setPixelColor(20, 20, Qt::white);
    const QImage blurred = BlurredSnapshot::boxBlurred(image, c.radius);
    ASSERT_EQ(blurred.size(), image.size());
    if (!c.dot) {
      for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
          EXPECT_EQ(blurred.pixelColor(x, y), c.background) << x << "," << y;
        }
      }
      continue;
    }
    // The dot is spread: dimmer at its place, the same at equal distances each way, and
    // nothing beyond three passes' reach.
    const int centre = qRed(blurred.pixel(20, 20));
    EXPECT_GT(centre, 0);
    EXPECT_LT(centre, 255);
    for (int d : {1, 4, 8}) {
      const int right = qRed(blurred.pixel(20 + d, 20));
      EXPECT_EQ(qRed(blurred.pixel(20 - d, 20)), right) << d;
      EXPECT_EQ(qRed(blurred.pixel(20, 20 + d)), right) << d;
      EXPECT_LE(right, centre) << d;
    }
    EXPECT_EQ(qRed(blurred.pixel(20 + 3 * c.radius + 1, 20)), 0);
  }
}

TEST(LoginDesktopSoftwareTest, TheOverlayBlursAStillPictureOfTheScreen) {
  ASSERT_TRUE(kSoftwareRenderer);
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  RecordingLoginOperations fakes;
  QmlFixture qml{QString::fromLatin1(testing::kLoginDesktopLoaderQml),
                 QStringLiteral("import Quillmarsh.LoginDesktop")};
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  ASSERT_EQ(qml.window()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
  qml.window()->resize(1280, 910);
  QQuickItem* loader = qml.item(QStringLiteral("loader"));
  loader->setProperty("ops", QVariant::fromValue(fakes.operations(std::nullopt)));
  loader->setProperty("active", true);
  QTest::qWait(30);
  auto item = [&](const char* name) { return qml.item(QString::fromLatin1(name)); };
  auto typeInto = [&](const char* field, const QString& value) {
    QQuickItem* input = qml.item(QString::fromLatin1(field) + QStringLiteral("-input"));
    input->forceActiveFocus();
    input->setProperty("text", QString());
    qml.type(value);
  };
  typeInto("login-username", QStringLiteral("ada"));
  typeInto("login-password", QStringLiteral("lovelace-demo"));
  typeInto("login-account-name", QStringLiteral("Quillmarsh Demo"));
  EXPECT_FALSE(item("login-overlay-snapshot")->isVisible());
  qml.click(item("login-primary"));
  ASSERT_EQ(fakes.signIns().size(), 1);

  ASSERT_TRUE(item("login-overlay")->isVisible());
  EXPECT_FALSE(item("login-overlay-blur")->isVisible());
  QQuickItem* snapshot = item("login-overlay-snapshot");
  EXPECT_TRUE(snapshot->isVisible());
  EXPECT_EQ(snapshot->mapRectToScene(snapshot->boundingRect()),
            QRectF(QPointF(0, 0), QSizeF(qml.window()->size())));
  EXPECT_TRUE(QTest::qWaitFor([&] { return snapshot->property("ready").toBool(); }, 5000));
  const QImage taken = snapshot->property("image").value<QImage>();
  EXPECT_EQ(taken.size(), qml.window()->size() * qml.window()->devicePixelRatio());

  // A failed sign-in takes the overlay away; the picture goes with the next one.
  fakes.signIns()[0].done->completeError(std::runtime_error("refused"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !item("login-overlay")->isVisible(); }, 5000));
  loader->setProperty("active", false);
}

}  // namespace
}  // namespace quillmarsh
