/*
 * Checks what the desktop title bar asks of the window layer and what it shows in return, with no
 * real window manager involved. A recording double notes the commands by name, keeps a maximised
 * flag and emits the change signals, so a test can compare the order of calls with the button's
 * tooltip and icon. SetUp attaches the double first, then showBar activates the Loader and empties
 * the record. A starting state therefore has to be set before showBar, and recorded calls are
 * compared after it.
 */
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <stdexcept>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/desktop_window_controls.h"
#include "qml_fixture.h"
#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;

// Desktop window control that records the commands it is given and answers from its own state.
class RecordingWindowManager : public WindowManager {
 public:
  // The call is recorded before the throw, so a failed query still appears in the list. Because
  // this is a coroutine, the exception is kept in the task and reaches the caller when it awaits
  // the result.
  QCoro::Task<bool> isMaximized() override {
    calls.append(QStringLiteral("isMaximized"));
    if (failQueries) throw std::runtime_error("window query failed");
    co_return maximizedState;
  }
  // The flag changes and the signal goes out before the task finishes, so a caller that awaits
  // this already finds the new state in its next query.
  QCoro::Task<> maximize() override {
    calls.append(QStringLiteral("maximize"));
    setMaximizedState(true);
    co_return;
  }
  QCoro::Task<> unmaximize() override {
    calls.append(QStringLiteral("unmaximize"));
    setMaximizedState(false);
    co_return;
  }
  QCoro::Task<> minimize() override {
    calls.append(QStringLiteral("minimize"));
    co_return;
  }
  QCoro::Task<> close() override {
    calls.append(QStringLiteral("close"));
    co_return;
  }
  QCoro::Task<> startDragging() override {
    calls.append(QStringLiteral("startDragging"));
    co_return;
  }
  // A change of the window's state by any means (a system shortcut too).
  void setMaximizedState(bool maximized) {
    // Setting the state it already has emits nothing, so one signal stands for one real change.
    if (maximized == maximizedState) return;
    maximizedState = maximized;
    if (maximized) {
      // The parameter hides the signal of the same name; this-> reaches the signal.
      Q_EMIT this->maximized();
    } else {
      Q_EMIT unmaximized();
    }
  }

  QStringList calls;
  bool maximizedState = false;
  bool failQueries = false;
};

// The bar is loaded only once the double is attached to the window, as a host attaches its own.
class DesktopTitleBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    manager = new RecordingWindowManager;
    WindowManager::attach(*qml.window(), manager);
  }
  // Call this after preparing the double and before touching the bar, which is null until then.
  // Calls the bar makes while loading are dropped, so a test's list starts with its own actions.
  void showBar() {
    qml.item(QStringLiteral("loader"))->setProperty("active", true);
    bar = qml.item(QStringLiteral("titleBar"));
    ASSERT_NE(bar, nullptr);
    manager->calls.clear();
  }
  QString maximizeTooltip() {
    return qml.item(QStringLiteral("captionMaximize"))->property("tooltip").toString();
  }
  QString maximizeIcon() {
    return qml.item(QStringLiteral("captionMaximize"))->property("icon").toString();
  }
  // The centre is mapped to scene coordinates because QTest sends mouse events to the window, not
  // to an item.
  void doubleClick(QQuickItem* item) {
    const QPoint centre =
        item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseDClick(qml.window(), Qt::LeftButton, Qt::NoModifier, centre);
  }

  QmlFixture qml{R"(
    Loader {
      objectName: "loader"
      width: parent.width
      active: false
      sourceComponent: DesktopTitleBar { objectName: "titleBar"; width: 640 }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
  RecordingWindowManager* manager = nullptr;
  QQuickItem* bar = nullptr;
};

TEST_F(DesktopTitleBarTest, FortyFourHighWithTheNameCentredAndThreeCaptionButtonsAtTheRight) {
  showBar();
  EXPECT_EQ(bar->height(), 44);
  QQuickItem* title = qml.item(QStringLiteral("titleBarTitle"));
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Quillmarsh"));
  // Both centres are compared with a tolerance of one pixel, and against the bar's own width
  // rather than a fixed number, so the check holds for whatever width the Loader gives it.
  EXPECT_NEAR(title->x() + title->width() / 2, bar->width() / 2, 1);
  QQuickItem* buttons = qml.item(QStringLiteral("windowControlButtons"));
  EXPECT_EQ(buttons->x() + buttons->width(), bar->width());
  QList<QString> tooltips;
  for (const char* name : {"captionMinimize", "captionMaximize", "captionClose"}) {
    QQuickItem* button = qml.item(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->width(), 46) << name;
    EXPECT_EQ(button->height(), 44) << name;
    tooltips.append(button->property("tooltip").toString());
  }
  EXPECT_EQ(tooltips, QList<QString>({"Minimize", "Maximize", "Close"}));
  // Both left edges are mapped to the scene, so the order is compared in one coordinate system.
  EXPECT_LT(qml.item(QStringLiteral("captionMinimize"))->mapToScene({}).x(),
            qml.item(QStringLiteral("captionClose"))->mapToScene({}).x());
}

TEST_F(DesktopTitleBarTest, CaptionButtonsDriveTheWindowLayer) {
  showBar();
  qml.click(qml.item(QStringLiteral("captionMinimize")));
  qml.click(qml.item(QStringLiteral("captionClose")));
  EXPECT_EQ(manager->calls, QStringList({"minimize", "close"}));

  manager->calls.clear();
  qml.click(qml.item(QStringLiteral("captionMaximize")));
  // The first query picks the command, here maximize because the window is not maximised, and a
  // second query follows the command. The next click finds the flag set and so picks unmaximize.
  EXPECT_EQ(manager->calls, QStringList({"isMaximized", "maximize", "isMaximized"}));
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Restore"));
  EXPECT_EQ(maximizeIcon(), QStringLiteral("caption-restore"));

  manager->calls.clear();
  qml.click(qml.item(QStringLiteral("captionMaximize")));
  EXPECT_EQ(manager->calls, QStringList({"isMaximized", "unmaximize", "isMaximized"}));
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Maximize"));
  EXPECT_EQ(maximizeIcon(), QStringLiteral("caption-maximize"));
}

TEST_F(DesktopTitleBarTest, AWindowThatStartsMaximisedShowsRestore) {
  // The field is written directly, so no signal goes out: the bar has to find out the state by
  // itself when it loads.
  manager->maximizedState = true;
  showBar();
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Restore"));
}

TEST_F(DesktopTitleBarTest, MaximisingByASystemShortcutTurnsTheButtonIntoRestore) {
  showBar();
  manager->setMaximizedState(true);
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Restore"));
  manager->setMaximizedState(false);
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Maximize"));
  // The button followed the two signals alone, without a query or a command.
  EXPECT_TRUE(manager->calls.isEmpty());
}

TEST_F(DesktopTitleBarTest, DoubleClickingTheTitleOrTheEmptyBarTogglesMaximised) {
  showBar();
  doubleClick(qml.item(QStringLiteral("titleBarTitle")));
  EXPECT_TRUE(manager->maximizedState);
  QQuickItem* dragArea = qml.item(QStringLiteral("titleBarDragArea"));
  // A point near the left end, away from the centred title. The first double click maximised the
  // window, so this one has to restore it.
  const QPoint empty = dragArea->mapToScene(QPointF(40, 22)).toPoint();
  QTest::mouseDClick(qml.window(), Qt::LeftButton, Qt::NoModifier, empty);
  EXPECT_FALSE(manager->maximizedState);
  EXPECT_FALSE(manager->calls.contains(QStringLiteral("startDragging")));
}

TEST_F(DesktopTitleBarTest, PressingAndMovingOnTheBarStartsADragOnce) {
  showBar();
  const QPoint start = bar->mapToScene(QPointF(100, 20)).toPoint();
  QTest::mousePress(qml.window(), Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseMove(qml.window(), start + QPoint(1, 0));
  // One pixel of movement is still a click, not a drag. The later moves, 8 and then 20 pixels
  // across, must produce a single startDragging between them.
  EXPECT_TRUE(manager->calls.isEmpty());
  QTest::mouseMove(qml.window(), start + QPoint(8, 2));
  QTest::mouseMove(qml.window(), start + QPoint(20, 4));
  QTest::mouseRelease(qml.window(), Qt::LeftButton, Qt::NoModifier, start + QPoint(20, 4));
  EXPECT_EQ(manager->calls, QStringList({"startDragging"}));
}

TEST_F(DesktopTitleBarTest, AFailedQueryIsLoggedAndTheButtonKeepsItsState) {
  showBar();
  // Set after showBar, so the bar loads with working queries and only the click meets the failure.
  manager->failQueries = true;
  qml.click(qml.item(QStringLiteral("captionMaximize")));
  EXPECT_EQ(maximizeTooltip(), QStringLiteral("Maximize"));
  const auto entries = AppLog::instance().entries();
  // The log is shared by the whole process and may hold other entries, so the test looks for a
  // matching one instead of counting.
  const bool logged = std::any_of(entries.begin(), entries.end(), [](const AppLogEntry& entry) {
    return entry.operation() == QStringLiteral("desktop_title_bar._toggleMaximized") &&
           entry.message().startsWith(QStringLiteral("Operation failed"));
  });
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quillmarsh
