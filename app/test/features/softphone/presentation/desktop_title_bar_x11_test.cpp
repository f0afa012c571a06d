// The title bar over the real window layer, under a real X server (Xvfb) with a real window
// manager (Debian's openbox) that carries out maximise, restore and minimise.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QScreen>
#include <QTest>

#include "core/platform/desktop_window_lifecycle.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {
namespace {

using testing::OpenboxSession;
using testing::QmlFixture;

TEST(DesktopTitleBarX11Test, CaptionButtonsDriveTheRealWindowThroughTheWindowManager) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  QmlFixture qml(R"(
    flags: Qt.Window | Qt.FramelessWindowHint
    DesktopTitleBar { objectName: "titleBar"; width: parent.width })",
                 QStringLiteral("import Quillmarsh.Softphone"));
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickWindow* window = qml.window();
  const QSize screen = window->screen()->size();
  auto tooltip = [&] {
    return qml.item(QStringLiteral("captionMaximize"))->property("tooltip").toString();
  };

  qml.click(qml.item(QStringLiteral("captionMaximize")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() == screen; }, 5000))
      << window->width() << "x" << window->height();
  EXPECT_TRUE(QTest::qWaitFor([&] { return tooltip() == QStringLiteral("Restore"); }, 5000));
  // The bar follows the window's width.
  EXPECT_EQ(qml.item(QStringLiteral("titleBar"))->width(), screen.width());

  qml.click(qml.item(QStringLiteral("captionMaximize")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->size() != screen; }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return tooltip() == QStringLiteral("Maximize"); }, 5000));

  // The application's window glue refuses the close and hides the window.
  DesktopWindowLifecycle lifecycle(*window);
  QCoro::waitFor(lifecycle.initialize());
  qml.click(qml.item(QStringLiteral("captionClose")));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000));
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));

  qml.click(qml.item(QStringLiteral("captionMinimize")));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return window->windowStates().testFlag(Qt::WindowMinimized); }, 5000));
}

}  // namespace
}  // namespace quillmarsh
