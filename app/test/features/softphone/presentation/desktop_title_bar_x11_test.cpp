// The title bar over the real window layer, under a real X server (Xvfb) with a real window
// manager (Debian's openbox) that carries out maximise, restore and minimise.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include "core/platform/desktop_window_lifecycle.h"
#include "qml_fixture.h"
#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::QmlFixture;

// openbox for the test's display, with its configuration and cache in a folder of its own; stopped
// when the test ends.
class OpenboxSession {
 public:
  OpenboxSession() {
    const QString ready = folder_.filePath(QStringLiteral("ready"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), folder_.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder_.filePath(QStringLiteral("cache")));
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // openbox runs the start-up command once it manages the screen.
    process_.start(QStringLiteral("openbox"),
                   {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                    QStringLiteral("touch ") + ready});
    running_ = process_.waitForStarted(5000) &&
               QTest::qWaitFor([&] { return QFileInfo::exists(ready); }, 10000);
  }
  ~OpenboxSession() {
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(1000);
  }
  bool running() const { return running_; }

 private:
  QTemporaryDir folder_;
  QProcess process_;
  bool running_ = false;
};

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
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window->windowStates().testFlag(Qt::WindowMinimized); }, 5000));
}

}  // namespace
}  // namespace quillmarsh
