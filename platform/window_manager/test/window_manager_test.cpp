/*
 * Exercises the window control against a real QWindow that the fixture shows at 640x480 before
 * asking for its control. Commands are awaited with QCoro::waitFor, and their effect is then read
 * both from the window and from signal spies, which have to exist before the change they count.
 * The cases cover ownership and replacement of the control, state events, refused closing and the
 * order of the ready callback.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QWindow>

#include <QCoro/QCoroTask>

#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {
namespace {

// A window whose owner refuses to close it and hides it instead, as the main window does.
class HideOnClose : public QObject {
 protected:
  // Ignoring the event is what makes the close a refusal, and returning true keeps it from
  // reaching the window's own handler. The cast holds because the filter is installed on a QWindow
  // only.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    event->ignore();
    static_cast<QWindow*>(watched)->hide();
    return true;
  }
};

class QWindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(640, 480);
    window.show();
    manager = WindowManager::of(window);
  }

  QWindow window;
  WindowManager* manager = nullptr;
};

TEST_F(QWindowManagerTest, OneLayerPerWindowOwnedByTheWindow) {
  EXPECT_EQ(WindowManager::of(window), manager);
  EXPECT_EQ(manager->parent(), &window);
  EXPECT_NE(qobject_cast<QWindowManager*>(manager), nullptr);
}

TEST_F(QWindowManagerTest, ClosingHidesUntilTheHostSaysOtherwiseAndEachChangeIsAnnounced) {
  QSignalSpy changed(manager, &WindowManager::closeHidesChanged);
  EXPECT_TRUE(manager->closeHides());
  // True is already the initial value, so the setter returns before emitting and the count stays
  // 0.
  manager->setCloseHides(true);
  EXPECT_EQ(changed.count(), 0);
  manager->setCloseHides(false);
  EXPECT_FALSE(manager->closeHides());
  EXPECT_EQ(changed.count(), 1);
  manager->setCloseHides(true);
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(QWindowManagerTest, MaximiseAndRestoreChangeTheWindowAndReportEvents) {
  QSignalSpy maximized(manager, &WindowManager::maximized);
  QSignalSpy unmaximized(manager, &WindowManager::unmaximized);
  EXPECT_FALSE(QCoro::waitFor(manager->isMaximized()));

  QCoro::waitFor(manager->maximize());
  EXPECT_TRUE(window.windowStates().testFlag(Qt::WindowMaximized));
  EXPECT_TRUE(QCoro::waitFor(manager->isMaximized()));
  EXPECT_EQ(maximized.count(), 1);

  QCoro::waitFor(manager->unmaximize());
  EXPECT_FALSE(QCoro::waitFor(manager->isMaximized()));
  EXPECT_EQ(unmaximized.count(), 1);
  EXPECT_EQ(maximized.count(), 1);
}

TEST_F(QWindowManagerTest, MaximisingByOtherMeansIsReportedToo) {
  QSignalSpy maximized(manager, &WindowManager::maximized);
  QSignalSpy unmaximized(manager, &WindowManager::unmaximized);
  window.setWindowStates(Qt::WindowMaximized);
  // The repeated state must not count twice: the control compares the flag with the one it stored
  // and stays silent.
  window.setWindowStates(Qt::WindowMaximized);
  EXPECT_EQ(maximized.count(), 1);
  window.setWindowStates(Qt::WindowNoState);
  EXPECT_EQ(unmaximized.count(), 1);
}

TEST_F(QWindowManagerTest, MinimiseMinimisesTheWindow) {
  QCoro::waitFor(manager->minimize());
  EXPECT_TRUE(window.windowStates().testFlag(Qt::WindowMinimized));
}

TEST_F(QWindowManagerTest, CloseIsARequestTheOwnerMayTurnIntoHiding) {
  HideOnClose owner;
  // The filter is a local and dies before the fixture's window; Qt drops a destroyed filter object
  // by itself.
  window.installEventFilter(&owner);
  QCoro::waitFor(manager->close());
  EXPECT_FALSE(window.isVisible());
  // Refused: the window and its layer are still there, ready to be shown again.
  EXPECT_EQ(WindowManager::of(window), manager);
  window.show();
  EXPECT_TRUE(window.isVisible());
}

TEST_F(QWindowManagerTest, AttachedLayerReplacesTheOneBefore) {
  auto* replacement = new QWindowManager(window);
  // Tracks the old control, which is only scheduled for deletion by attach and so can still be
  // inspected below.
  QPointer<WindowManager> before = manager;
  WindowManager::attach(window, replacement);
  EXPECT_EQ(WindowManager::of(window), replacement);
  EXPECT_EQ(before->parent(), nullptr);
  // Deleted by hand because no event loop turn follows in this test to carry out the deferred
  // deletion.
  delete before.data();
}

TEST_F(QWindowManagerTest, ReadyToShowLeavesMaximisedAppliesTheOptionsThenCallsBack) {
  // Starts maximised so that the return to the normal state is tested along with the options.
  window.showMaximized();
  window.setScreen(QGuiApplication::primaryScreen());
  int readyCalls = 0;
  QCoro::waitFor(manager->waitUntilReadyToShow(
      WindowOptions{.titleBarHidden = true,
                    .size = QSize(1280, 910),
                    .center = true,
                    .minimumSize = QSize(980, 680),
                    .backgroundColor = QColor(11, 20, 24),
                    .title = QStringLiteral("Quillmarsh")},
      [&] { ++readyCalls; }));
  // The callback comes on a later turn, after the options.
  EXPECT_EQ(readyCalls, 0);
  EXPECT_FALSE(window.windowStates().testFlag(Qt::WindowMaximized));
  EXPECT_EQ(window.size(), QSize(1280, 910));
  EXPECT_EQ(window.minimumSize(), QSize(980, 680));
  EXPECT_EQ(window.title(), QStringLiteral("Quillmarsh"));
  EXPECT_TRUE(window.flags().testFlag(Qt::FramelessWindowHint));
  const QRect available = window.screen()->availableGeometry();
  // Integer halving absorbs some rounding in the centre: 958 and 959 both give 479.
  EXPECT_EQ(window.geometry().center().x() / 2, available.center().x() / 2);
  // Delivers the queued callback, which captured readyCalls by reference and so must run while
  // this function is active.
  QCoreApplication::processEvents();
  EXPECT_EQ(readyCalls, 1);
}

}  // namespace
}  // namespace quillmarsh
