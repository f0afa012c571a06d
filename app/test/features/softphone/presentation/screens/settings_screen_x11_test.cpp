// The settings screen in a real window under Xvfb with openbox, over the real session controller,
// log and journal: walked by the keyboard (Tab to the appearance segments, a picker header,
// "Copy diagnostics" and "Search logs"; Space picks "Dark" and copies the report onto the X
// clipboard; typed text filters the list), the Part's sizes measured in the shown window, and
// light and dark screenshots at 1400 and 799 px with the log list open, in screenshots/ beside
// this test (or $QUILLMARSH_SCREENSHOT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "openbox_session.h"
#include "settings_test_support.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::SettingsWorld;
using testing::ShellWorld;

// The predicate never turns true, so the spin runs to its limit of 40 instead of ending early;
// events already on their way are handled before the next check.
void settle() {
  ShellWorld::spin([] { return false; }, 40);
}

class SettingsScreenX11Test : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test measures a window without a
  // window manager. Zero transition time makes a theme change take effect at once for the sizes
  // and screenshots.
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    SpTheme::of(qml.engine())->setTransitionDuration(0);
    world.startLogs();
    world.signIn();
    // Entries 0, 4 and 8 are warnings and the other nine are info. None of the twelve contains
    // "token", so the search in the first test can match only the error written after them.
    for (int i = 0; i < 12; ++i) {
      world.log.write(
          i % 4 == 0 ? LogSeverity::warning : LogSeverity::info, LogSource::sip,
          QStringLiteral("Registration refresh %1").arg(i),
          {.operation = QStringLiteral("sip_ua_voice_service.register"), .essential = true});
    }
    world.log.write(LogSeverity::error, LogSource::auth, QStringLiteral("Token renewal refused"),
                    {.operation = QStringLiteral("kazoo_api._request")});
    world.clock.advance(200ms);
  }
  // The screen goes first and the events it leaves behind are handled while the controller, the
  // environment and the window still exist.
  void TearDown() override {
    screen.reset();
    settle();
  }

  // The screen filling a window of `size`.
  void show(QSize size) {
    screen.reset();
    QString errors;
    screen = world.buildScreen(qml, size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    // The window manager grants the size in its own time, so the test waits up to 5 s for it. The
    // screen is then sized again to match, and the window must be active before any key press can
    // reach an item.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->size() == size; }, 5000));
    screen->setSize(size);
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    settle();
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  QString focused() const { return testing::focusedName(qml.window()); }
  // Tabs forward until the named item has the focus; false after `limit` presses.
  bool tabTo(const QString& name, int limit = 120) {
    // The focus wraps around the window, so without a limit a name that never gets the focus would
    // keep the loop going for good. Each press settles before the name is read again.
    return testing::tabUntil([&] { return focused() == name; }, limit,
                             [&] {
                               QTest::keyClick(qml.window(), Qt::Key_Tab);
                               settle();
                             });
  }
  void key(Qt::Key key) {
    QTest::keyClick(qml.window(), key);
    settle();
  }
  void screenshot(const QString& name) {
    testing::saveWindowInBothThemes(
        qml.window(), SpTheme::of(qml.engine()), 300,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)), name);
  }
  // Gives the place in the window, so scrolling moves it. A missing item gives an empty rectangle:
  // a check of its size then fails with 0 instead of crashing on null.
  QRectF rectOf(const char* name) {
    QQuickItem* found = item(name);
    if (!found) return {};
    return QRectF(found->mapToScene(QPointF(0, 0)), found->size());
  }

  // Members are built in this order and destroyed in reverse: openbox runs before the window
  // exists and outlives it, and the screen goes before the engine and the controller it uses.
  testing::OpenboxSession openbox;
  SettingsWorld world;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  std::unique_ptr<QQuickItem> screen;
};

// One screen serves all the stages, and the focus carries over from each to the next. Tab only
// moves forward, so the stages follow the tab order and moving one changes how many presses the
// next needs.
TEST_F(SettingsScreenX11Test, TheScreenIsWalkedByKeysInTheShownWindow) {
  show({1400, 900});

  // The columns and the card across, measured in the window.
  EXPECT_DOUBLE_EQ(rectOf("settings-content").width(), 1100);
  // The 1100 px content is centred: (1400 - 1100) / 2 = 150. Two columns with a gap of 16 share
  // it: (1100 - 16) / 2 = 542, so the right one starts at 708 and ends at 1250, the content's own
  // right edge.
  EXPECT_DOUBLE_EQ(rectOf("settings-content").x(), 150);
  EXPECT_DOUBLE_EQ(rectOf("settings-left-column").width(), 542);
  EXPECT_DOUBLE_EQ(rectOf("settings-right-column").x(), 150 + 542 + 16);

  // Tab to the appearance segments; Space picks "Dark".
  ASSERT_TRUE(tabTo(QStringLiteral("appearance-auto"))) << focused().toStdString();
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), "appearance-light");
  key(Qt::Key_Tab);
  ASSERT_EQ(focused(), "appearance-dark");
  key(Qt::Key_Space);
  ASSERT_TRUE(
      ShellWorld::spin([&] { return world.controller->appearance() == AppAppearance::dark; }));

  // "Copy diagnostics" by Space puts the report on the X clipboard.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  ASSERT_TRUE(tabTo(QStringLiteral("copy-diagnostics"))) << focused().toStdString();
  key(Qt::Key_Space);
  // The report is built over several turns of the event loop, so the status text is awaited first.
  // Read too early, the clipboard could still hold "before", which is no JSON object.
  ASSERT_TRUE(ShellWorld::spin(
      [&] { return item("troubleshooting-status")->property("text") == "Diagnostics copied"; }));
  const QByteArray copied = QGuiApplication::clipboard()->text().toUtf8();
  const Json report = parseJson(std::string_view(copied.constData(), std::size_t(copied.size())));
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["connection"]["status"], "registered");

  // Open the timeline, Tab to "Search logs" and type: the list follows.
  ASSERT_TRUE(tabTo(QStringLiteral("recent-logs-header"))) << focused().toStdString();
  key(Qt::Key_Space);
  ASSERT_TRUE(item("recent-logs")->isVisible());
  // The count is read from the log rather than written as 13, because the log may hold more than
  // the fixture's own entries.
  EXPECT_EQ(item("recent-logs-title")->property("text").toString(),
            QStringLiteral("Recent logs (%1)").arg(world.log.entries().size()));
  ASSERT_TRUE(tabTo(QStringLiteral("log-search"))) << focused().toStdString();
  qml.type(QStringLiteral("token"));
  settle();
  EXPECT_EQ(item("log-showing")->property("text").toString(),
            "Showing 1 of 1 matching entries · newest first");
  EXPECT_TRUE(item("log-list")->isVisible());
  EXPECT_DOUBLE_EQ(rectOf("log-search").width(), 260);
  EXPECT_DOUBLE_EQ(rectOf("log-box").height(), 300);
  EXPECT_DOUBLE_EQ(rectOf("log-box").width(), rectOf("settings-card-troubleshooting").width() - 32);
  // Five presses erase the five letters of "token", which lifts the filter. Shown and matching are
  // then the same number, which holds only up to the 200 entries a selection shows.
  for (int i = 0; i < 5; ++i) key(Qt::Key_Backspace);
  const qsizetype all = world.log.entries().size();
  EXPECT_EQ(item("log-showing")->property("text").toString(),
            QStringLiteral("Showing %1 of %1 matching entries · newest first").arg(all));

  screenshot(QStringLiteral("settings-1400"));
}

TEST_F(SettingsScreenX11Test, BelowEightHundredPixelsTheCardsFormOneColumn) {
  show({799, 900});
  // 799 is the last width with one column: both take the full width, and the right one moves to x
  // 0 below the left one.
  EXPECT_DOUBLE_EQ(rectOf("settings-left-column").width(), 799);
  EXPECT_DOUBLE_EQ(rectOf("settings-right-column").width(), 799);
  EXPECT_DOUBLE_EQ(rectOf("settings-right-column").x(), 0);
  EXPECT_GT(rectOf("settings-right-column").y(), rectOf("settings-left-column").bottom());
  item("troubleshooting")->setProperty("logsOpen", true);
  settle();
  // A control reached by Tab below the window's edge is scrolled into view.
  ASSERT_GT(rectOf("log-search").bottom(), 900);
  // The field has to start below the edge at 900, as just asserted, or finding it inside the
  // window afterwards would not show that the focus scrolled it there.
  ASSERT_TRUE(tabTo(QStringLiteral("log-search"))) << focused().toStdString();
  EXPECT_GT(item("settings-scroll")->property("contentY").toDouble(), 0);
  EXPECT_GE(rectOf("log-search").top(), 0);
  EXPECT_LE(rectOf("log-search").bottom(), 900);
  auto* scroll = item("settings-scroll");
  // Content height less the view's height is the furthest scroll position: content of 2000 in a
  // view of 900 ends at 1100. The screenshot thus shows the bottom of the page.
  scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
  settle();
  screenshot(QStringLiteral("settings-799"));
}

TEST_F(SettingsScreenX11Test, APickerOpensAndChoosesByKeys) {
  // The row only reports what the user does; the handlers in this text flip `expanded` and store
  // the chosen key on the Column. The fixture's own window stays without a screen here.
  testing::QmlFixture picker(
      "Column { width: 420; x: 20; y: 20; property string chosen: '';"
      " ExpandablePickerRow { id: p; objectName: 'speaker'; label: 'Speaker';"
      " emptyText: 'No speakers'; rowCap: 3; selectedKey: 'system';"
      " options: [{key: 'system', value: 'system', title: 'System default', subtitle: 'Follows"
      " Windows audio output'}, {key: 'desk', value: 'desk', title: 'Desk speakers', subtitle:"
      " 'Speaker', badge: 'new'}, {key: 'head', value: 'head', title: 'Headset', subtitle:"
      " 'Speaker'}, {key: 'hdmi', value: 'hdmi', title: 'Monitor', subtitle: 'Speaker'}];"
      " onToggle: expanded = !expanded; onSelect: (option) => { parent.chosen = option.key;"
      " expanded = false } } }",
      QStringLiteral("import Quillmarsh.Softphone.Screens"));
  ASSERT_TRUE(picker.loaded()) << picker.errors().toStdString();
  picker.window()->resize(480, 400);
  picker.window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(picker.window()));
  settle();
  // With no focused item the name is empty, so the loop below presses Tab again instead of reading
  // a null pointer.
  auto focusedIn = [&] {
    QQuickItem* item = picker.window()->activeFocusItem();
    return item ? item->objectName() : QString();
  };
  for (int i = 0; i < 5 && focusedIn() != "speaker-header"; ++i) {
    QTest::keyClick(picker.window(), Qt::Key_Tab);
    settle();
  }
  ASSERT_EQ(focusedIn(), "speaker-header");
  QTest::keyClick(picker.window(), Qt::Key_Space);
  // Real time has to pass so that the list has reached its full height when it is measured.
  QTest::qWait(250);
  settle();
  QQuickItem* list = picker.item(QStringLiteral("speaker-list"));
  ASSERT_TRUE(list && list->isVisible());
  // rowCap is 3 and there are four options. Four rows of 56 px alone would need 224, so 188 shows
  // that the list is capped and the rest has to be scrolled to.
  EXPECT_DOUBLE_EQ(list->height(), 188);
  EXPECT_DOUBLE_EQ(picker.item(QStringLiteral("speaker-option-desk"))->height(), 56);
  QTest::keyClick(picker.window(), Qt::Key_Tab);
  QTest::keyClick(picker.window(), Qt::Key_Tab);
  settle();
  ASSERT_EQ(focusedIn(), "speaker-option-desk");
  QTest::keyClick(picker.window(), Qt::Key_Space);
  settle();
  // The Column that carries `chosen` is expected to be the first child of the window's content
  // item; another item placed before it would break this lookup.
  EXPECT_EQ(picker.window()->contentItem()->childItems().first()->property("chosen"), "desk");
}

}  // namespace
}  // namespace quillmarsh
