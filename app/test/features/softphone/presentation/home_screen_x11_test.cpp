// The home section as a real window under Xvfb with openbox: the call log walked by keyboard
// only, its layout measured, and the home section and the on-call workspace drawn wide and
// narrow in both themes (<build>/…/screenshots, or $QUILLMARSH_SCREENSHOT_DIR).

#include <gtest/gtest.h>

#include <functional>

#include <QQuickItem>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "features/softphone/presentation/softphone_desktop_state.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "softphone_desktop_test_support.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::OpenboxSession;
using testing::QmlFixture;
using testing::ShellWorld;

// What the window spends beside the home section: the 248-pixel sidebar and 32 on each side.
constexpr int kBesideHome = 248 + 64;

// Drives the home section in a managed X11 window, once per theme. The fixture starts a window
// manager, signs a scripted world in, loads the shell against it and keeps a pointer to the
// shell's softphone state. Each test feeds calls through the repository or the voice service, lets
// the event loop run, then reads QML items back by object name. Synthetic rows follow from their
// index alone, so an expected value can be worked out: row 25 is r25, Grace Hopper, 2025550135.
// Missed and rejected calls get no duration.
QList<RecentCall> history(int count) {
  const CallType types[] = {CallType::outgoing, CallType::incoming, CallType::missed,
                            CallType::rejected};
  const char* names[] = {"Grace Hopper", "Alan Turing", "Katherine Johnson", "Edsger Dijkstra",
                         "Barbara Liskov"};
  QList<RecentCall> calls;
  for (int i = 0; i < count; ++i) {
    RecentCall call;
    call.id = QStringLiteral("r%1").arg(i);
    call.type = types[i % 4];
    call.name = QString::fromLatin1(names[i % 5]);
    call.number = QStringLiteral("20255501%1").arg(10 + i);
    call.time =
        QStringLiteral("Today, %1:%2 AM").arg(9 + i % 3).arg(10 + i, 2, 10, QLatin1Char('0'));
    call.initials = call.name.left(1) + call.name.section(QLatin1Char(' '), 1).left(1);
    if (call.type == CallType::outgoing || call.type == CallType::incoming)
      call.duration = QStringLiteral("%1:%2").arg(1 + i % 7).arg(10 + i % 40);
    calls.append(call);
  }
  return calls;
}

class HomeScreenX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The window manager has to run before the window loads, because the activation wait below
    // depends on it.
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    world.signIn();
    // A fatal assertion inside a helper returns only from that helper, so SetUp has to check for
    // it and stop by itself.
    if (HasFatalFailure()) return;
    shell = std::make_unique<QmlFixture>(
        QStringLiteral("flags: Qt.Window | Qt.FramelessWindowHint\n") + ShellWorld::shellQml(),
        ShellWorld::shellImports());
    ASSERT_TRUE(shell->loaded()) << shell->errors().toStdString();
    // The theme is set before any size is measured or picture taken; the test parameter is true
    // for dark.
    if (SpTheme* theme = SpTheme::of(shell->engine())) theme->setDark(GetParam());
    shell->window()->requestActivate();
    // Synthetic keys and focus checks need an active window, so a window that never becomes active
    // ends the setup here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell->window()));
    resizeTo(1280);
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
  }

  // Only the width varies between tests; the height stays at 900. The callback lets the event loop
  // run for 150 ms so the layout can follow a resize.
  void resizeTo(int width) {
    ASSERT_TRUE(
        testing::resizeUntilWidthHolds(shell->window(), {width, 900}, [&] { settle(150); }));
  }

  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return shell->item(name, under);
  }
  // A missing item counts as not shown, so this can be polled before the QML has created it.
  bool shown(const QString& name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  QRectF scene(QQuickItem* at) { return testing::sceneRect(at); }
  // The condition never holds, so the event loop is spun for the time given instead of ending
  // early.
  void settle(int ms = 50) {
    ShellWorld::spin([] { return false; }, ms);
  }
  // Runs the event loop after each key, so focus and bindings have caught up before the caller's
  // next check.
  void key(Qt::Key which) {
    QTest::keyClick(shell->window(), which);
    settle(30);
  }
  // Tabs until `focused` holds; false after 80 tries.
  bool tabUntil(const std::function<bool()>& focused) {
    return testing::tabUntil(focused, 80, [&] { key(Qt::Key_Tab); });
  }
  // Looks the item up again on every check, since it may be missing or recreated while the focus
  // moves.
  bool tabTo(const QString& name) {
    return tabUntil([&] { return item(name) && item(name)->hasActiveFocus(); });
  }
  QString range() { return item("call-log-range")->property("text").toString(); }

  // Each picture is also a check: once it is saved, the same window is searched for cut text.
  // Names combine view and theme, as in home-wide-history-dark.png.
  void screenshot(const QString& name) {
    settle(150);
    ASSERT_TRUE(testing::saveWindow(
        shell->window(), testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)),
        QStringLiteral("home-%1-%2.png").arg(name, GetParam() ? "dark" : "light")));
    expectNothingCut();
  }

  // No visible text elided (measured with the product's font).
  void expectNothingCut() { testing::expectNoTextCut(shell->window()->contentItem()); }

  OpenboxSession openbox;
  ShellWorld world;
  // Declared after the world and the window manager, so it is destroyed before them and the QML
  // never outlives what it reads.
  std::unique_ptr<QmlFixture> shell;
  // Points into the shell's object tree and is not owned here; null until SetUp has found it.
  SoftphoneDesktopState* state = nullptr;
};

TEST_P(HomeScreenX11Test, TheKeyboardChoosesAPageSizeTurnsThePageAndCallsBack) {
  // Thirty calls fill one page of 25 and leave five for a second, which the range texts below rely
  // on.
  world.repository.calls.set(history(30));
  settle();
  ASSERT_TRUE(tabTo("call-log-page-size"));
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("call-log-page-size-25"); }, 3000));
  // Opening the menu puts the focus on the 10 entry, so one Down is enough to reach 25.
  EXPECT_TRUE(item("call-log-page-size-10")->hasActiveFocus());
  key(Qt::Key_Down);
  EXPECT_TRUE(item("call-log-page-size-25")->hasActiveFocus());
  key(Qt::Key_Return);
  EXPECT_FALSE(shown("call-log-page-size-25"));
  EXPECT_EQ(range(), QStringLiteral("1\u201325 of 30 calls"));
  // Focus must return to the button that opened the menu, or a keyboard user would lose their
  // place in the tab order.
  EXPECT_TRUE(item("call-log-page-size")->hasActiveFocus());

  ASSERT_TRUE(tabTo("call-log-next-page"));
  key(Qt::Key_Space);
  EXPECT_EQ(range(), QStringLiteral("26\u201330 of 30 calls"));
  EXPECT_EQ(item("call-log-page-number-text")->property("text").toString(), QStringLiteral("2"));

  // On to the first row's call button, and a call on the voice service's double.
  ASSERT_TRUE(tabUntil([&] {
    // The face is searched for inside its row, because its name does not tell which row it belongs
    // to. Row r25 is the 26th call, the first on page two.
    QQuickItem* row = item("call-log-row-r25");
    QQuickItem* face = row ? item("roundIconButtonFace", row) : nullptr;
    return face && face->hasActiveFocus();
  }));
  key(Qt::Key_Return);
  // The session is dereferenced below, so the test has to stop here if no call starts.
  ASSERT_TRUE(ShellWorld::spin([&] { return state->callController()->session().has_value(); }));
  // Row 25 has the number ending 10 + 25 = 35, and 25 % 5 = 0 picks the first name.
  EXPECT_EQ(state->callController()->session()->number, QStringLiteral("2025550135"));
  EXPECT_EQ(state->callController()->session()->name, QStringLiteral("Grace Hopper"));
}

TEST_P(HomeScreenX11Test, TheLogAndTheLayoutMeasureAsDrawn) {
  world.repository.calls.set(history(14));
  settle();
  QQuickItem* row = item("call-log-row-r1");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(scene(row).height(), 61);
  EXPECT_EQ(scene(item("call-log-avatar", row)).height(), 36);
  EXPECT_EQ(scene(item("call-log-avatar", row)).width(), 36);
  EXPECT_EQ(scene(item("call-log-call", row)).width(), 34);
  EXPECT_EQ(scene(item("call-log-call", row)).height(), 34);
  EXPECT_EQ(scene(item("call-workspace-side-column")).width(), 300);
  EXPECT_EQ(scene(item("desktop-keypad-dialer")).width(), 300);
  screenshot("wide-history");

  // The switch: 879 pixels available stack the dialer above the log, 880 set them side by side.
  resizeTo(879 + kBesideHome);
  // Checks the workspace's own width first, so a change in the sidebar or margins shows up here
  // and not as a misplaced switch. The window is 879 + 312 = 1191 wide.
  EXPECT_EQ(item("idle-call-workspace")->width(), 879);
  EXPECT_TRUE(shown("compact-call-workspace"));
  const QRectF dialer = scene(item("desktop-keypad-dialer"));
  EXPECT_EQ(dialer.width(), 300);
  EXPECT_LE(dialer.bottom(), scene(item("call-log")).top());
  resizeTo(880 + kBesideHome);
  EXPECT_EQ(item("idle-call-workspace")->width(), 880);
  EXPECT_FALSE(shown("compact-call-workspace"));
  // Side by side, the dialer stands to the right of the log.
  EXPECT_GE(scene(item("desktop-keypad-dialer")).left(), scene(item("call-log")).right());

  // Leaves 1000 - 312 = 688 pixels for the workspace, well inside the stacked layout.
  resizeTo(1000);
  screenshot("narrow-history");
  world.repository.calls.set({});
  settle();
  EXPECT_EQ(scene(item("call-log-empty")).height(), 100);
  screenshot("narrow-empty");
  // Back to 1280 - 312 = 968 pixels, above the switch, so the empty log is drawn side by side too.
  resizeTo(1280);
  screenshot("wide-empty");
}

TEST_P(HomeScreenX11Test, TheOnCallWorkspaceWideAndNarrow) {
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  // The panel appears only after the reported call has reached the QML, so it is polled for up to
  // three seconds.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("on-call-contact-panel"); }, 3000));
  EXPECT_EQ(scene(item("call-workspace-side-column")).width(), 300);
  screenshot("on-call-wide");
  resizeTo(1000);
  // The same narrow width stacks the workspace during a call as well.
  EXPECT_TRUE(shown("compact-call-workspace"));
  screenshot("on-call-narrow");
}

INSTANTIATE_TEST_SUITE_P(Themes, HomeScreenX11Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the runs light and dark in the test output instead of by
                           // parameter index; the names must be unique and free of punctuation.
                           return info.param ? "dark" : "light";
                         });

}  // namespace
}  // namespace quillmarsh
