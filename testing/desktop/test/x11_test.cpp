#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTest>

namespace quillmarsh {
namespace {

class SolidWindow : public QRasterWindow {
 public:
  explicit SolidWindow(QColor colour) : colour_(colour) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(0, 0), size()), colour_);
  }

 private:
  QColor colour_;
};

// A window painted through the xcb platform comes back from the X server's own framebuffer.
TEST(X11, QtDrawsOnARealXServerThroughXcb) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY"))
      << "no DISPLAY: run through ctest (label x11) or testing/desktop/run-under-xvfb";
  int argc = 1;
  char name[] = "testing_x11_test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  EXPECT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1280, 1024));
  EXPECT_EQ(QGuiApplication::primaryScreen()->depth(), 24);

  const QColor colour(0x12, 0x9a, 0x56);
  SolidWindow window(colour);
  window.setGeometry(40, 40, 200, 120);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QColor seen;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QImage grabbed = window.screen()->grabWindow(window.winId()).toImage();
        seen = grabbed.isNull() ? QColor() : grabbed.pixelColor(grabbed.rect().center());
        return seen == colour;
      },
      5000))
      << "the X server shows " << seen.name().toStdString();
}

}  // namespace
}  // namespace quillmarsh
