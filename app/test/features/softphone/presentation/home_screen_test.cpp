// The home section on the offscreen platform, inside the real signed-in window: the call log
// over the session controller's history, the responsive call layout around the keypad dialer,
// and the switch to the on-call workspace, driven as a person would.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "features/softphone/presentation/softphone_desktop_state.h"
#include "qml_fixture.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::ShellWorld;

// Builds predictable rows whose values follow from the index, so tests can name a row and its
// texts directly. Index 1 gives id r1, an incoming call, "Caller 1", number 5101, initials C1 and
// no duration. Types repeat in fours, so with 8 calls the missed ones are r2 and r6. Changing this
// pattern changes the counts and labels expected in the tests below.
QList<RecentCall> someCalls(int count) {
  const CallType types[] = {CallType::outgoing, CallType::incoming, CallType::missed,
                            CallType::rejected};
  QList<RecentCall> calls;
  for (int i = 0; i < count; ++i) {
    RecentCall call;
    call.id = QStringLiteral("r%1").arg(i);
    call.type = types[i % 4];
    call.name = QStringLiteral("Caller %1").arg(i);
    call.number = QStringLiteral("5%1").arg(100 + i);
    // Adding 10 to a remainder below 50 keeps the minutes between 10 and 59, so they have two
    // digits and stay valid however many calls are asked for.
    call.time = QStringLiteral("Today 9:%1").arg(10 + i % 50);
    call.initials = QStringLiteral("C%1").arg(i % 10);
    // Even indexes get a duration and odd ones keep it unset, which gives the log both kinds of
    // row.
    if (i % 2 == 0) call.duration = QStringLiteral("1:%1").arg(10 + i % 50);
    calls.append(call);
  }
  return calls;
}

// Holds one signed-in window per test. The helpers change the world's fake history or call state,
// or the window, then let the interface settle, so a test can check the items straight after a
// helper returns.
class HomeScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.openShell(shell, {1400, 900});
    // A fatal assertion inside openShell returns from that function alone, so SetUp has to stop
    // here itself before it uses a shell that may not have opened.
    if (::testing::Test::HasFatalFailure()) return;
    settle();
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
  }

  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return shell->item(name, under);
  }
  // False both for an item that does not exist and for one that exists but is hidden. Tests that
  // need to tell these apart compare item() with nullptr instead.
  bool shown(const QString& name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // The condition is never true, so spin waits out the whole time. Tests that wait for something
  // slower call spin with a real condition.
  void settle(int ms = 30) {
    ShellWorld::spin([] { return false; }, ms);
  }
  // The assertion leaves this helper but not the calling test, which goes on to its next line
  // after the failure has been recorded. Passing `under` picks one item among several of the same
  // name, such as the call button of a particular row.
  void click(const QString& name, QQuickItem* under = nullptr) {
    QQuickItem* found = item(name, under);
    ASSERT_NE(found, nullptr) << name.toStdString();
    shell->click(found);
    settle();
  }
  void setHistory(const QList<RecentCall>& calls) {
    world.repository.calls.set(calls);
    settle();
  }
  // Like enabled(), this dereferences the item without a check, so the call log must be on screen
  // when it is called.
  QString range() { return item("call-log-range")->property("text").toString(); }
  bool enabled(const QString& name) { return item(name)->property("enabled").toBool(); }

  // Sizes the window so that the home section's layout gets exactly `available` pixels.
  void giveLayoutWidth(const QString& layoutName, int available) {
    // Whatever the window shows beside the layout is taken as a fixed width. If the window is 1400
    // wide and the layout 1100, the extra is 300, and asking for 880 resizes the window to 1180.
    // The closing assertion catches a case where that extra width changed with the resize.
    QQuickItem* layout = item(layoutName);
    ASSERT_NE(layout, nullptr);
    const int extra = shell->window()->width() - int(layout->width());
    shell->window()->resize(available + extra, shell->window()->height());
    settle();
    ASSERT_EQ(int(item(layoutName)->width()), available);
  }
  // Walks up the visual parents, starting with the item itself. If no item has the ancestor's
  // name, `container` is null and the loop ends without a match, so the answer is false. An
  // expectation of false therefore also passes when that container is gone.
  bool isInside(QQuickItem* what, const QString& ancestor) {
    QQuickItem* container = item(ancestor);
    for (QQuickItem* at = what; at; at = at->parentItem())
      if (at == container) return true;
    return false;
  }
  // Scene coordinates make positions comparable between items that have different parents.
  QPointF scenePos(QQuickItem* what) { return what->mapToScene(QPointF(0, 0)); }

  void reportCall(VoiceCallPhase phase, VoiceCallDirection direction) {
    world.reportCall(phase, direction);
    settle();
  }

  // Declared before the shell so that it is destroyed after it: the window goes first, while the
  // fakes it was opened on still exist.
  ShellWorld world;
  std::unique_ptr<QmlFixture> shell;
  // Owned by the window's object tree, not by the fixture, so it is valid only as long as the
  // shell is.
  SoftphoneDesktopState* state = nullptr;
};

// Checks both sides of the breakpoint one pixel apart: 879 must stack the two parts and 880 must
// set them side by side. The pointers taken at 879 are compared again at 880, which would fail if
// the layout built new items and so lost what they hold.
TEST_F(HomeScreenTest, TheDialerSitsAboveTheLogBelow880AndBesideItFrom880) {
  setHistory(someCalls(3));
  giveLayoutWidth("idle-call-workspace", 879);
  QQuickItem* dialer = item("desktop-keypad-dialer");
  QQuickItem* log = item("call-log");
  ASSERT_NE(dialer, nullptr);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(item("idle-call-workspace")->property("compact").toBool());
  EXPECT_TRUE(shown("compact-call-workspace"));
  EXPECT_TRUE(isInside(dialer, "compact-call-workspace"));
  EXPECT_TRUE(isInside(log, "compact-call-workspace"));
  // The dialer's bottom edge must not pass the log's top edge.
  EXPECT_LE(scenePos(dialer).y() + dialer->height(), scenePos(log).y());
  EXPECT_EQ(dialer->width(), 300);
  // Centred above the full-width log.
  EXPECT_NEAR(scenePos(dialer).x() + 150, scenePos(log).x() + log->width() / 2, 1);
  EXPECT_EQ(log->width(), 879);
  EXPECT_TRUE(log->property("compact").toBool());
  // Stacked, the rows do not scroll by themselves; beside the dialer, at 880, they do.
  EXPECT_FALSE(item("call-log-rows")->property("interactive").toBool());

  giveLayoutWidth("idle-call-workspace", 880);
  EXPECT_FALSE(item("idle-call-workspace")->property("compact").toBool());
  EXPECT_FALSE(shown("compact-call-workspace"));
  // The same two objects, moved.
  EXPECT_EQ(item("desktop-keypad-dialer"), dialer);
  EXPECT_EQ(item("call-log"), log);
  EXPECT_TRUE(isInside(dialer, "call-workspace-side-column"));
  EXPECT_FALSE(isInside(log, "compact-call-workspace"));
  EXPECT_EQ(dialer->width(), 300);
  EXPECT_GE(scenePos(dialer).x(), scenePos(log).x() + log->width());
  EXPECT_EQ(scenePos(dialer).y(), scenePos(log).y());
  EXPECT_EQ(log->height(), item("idle-call-workspace")->height());
  EXPECT_FALSE(log->property("compact").toBool());
  EXPECT_TRUE(item("call-log-rows")->property("interactive").toBool());
}

// Steps through the phases in which nobody has answered yet, and expects the on-call workspace not
// to exist at all, rather than to be hidden, until the call becomes active.
TEST_F(HomeScreenTest, DialingAndRingingKeepTheIdleWorkspaceAndAnsweringSwitches) {
  ASSERT_TRUE(shown("idle-call-workspace"));
  reportCall(VoiceCallPhase::connecting, VoiceCallDirection::outgoing);
  EXPECT_TRUE(shown("idle-call-workspace"));
  EXPECT_EQ(item("active-call-workspace"), nullptr);
  reportCall(VoiceCallPhase::ringing, VoiceCallDirection::outgoing);
  EXPECT_TRUE(shown("idle-call-workspace"));
  reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
  EXPECT_TRUE(shown("idle-call-workspace"));
  EXPECT_EQ(item("active-call-workspace"), nullptr);

  reportCall(VoiceCallPhase::active, VoiceCallDirection::incoming);
  EXPECT_EQ(state->callController()->session()->phase, CallPhase::active);
  EXPECT_TRUE(item("home")->property("callActive").toBool());
  EXPECT_EQ(item("idle-call-workspace"), nullptr);
  ASSERT_TRUE(shown("active-call-workspace"));
  EXPECT_TRUE(shown("on-call-contact-panel"));
  EXPECT_EQ(item("on-call-name")->property("text").toString(), QStringLiteral("Grace Hopper"));
  EXPECT_EQ(item("on-call-direction")->property("text").toString(),
            QStringLiteral("2025550142 \u00B7 Incoming call"));

  // The call ends: the idle workspace is made anew, at the first page of 10.
  world.voice.publish({.clearCurrentCall = true});
  settle();
  EXPECT_TRUE(shown("idle-call-workspace"));
  EXPECT_EQ(item("active-call-workspace"), nullptr);
}

TEST_F(HomeScreenTest, TheSwitchFadesTheNewWorkspaceInWhileTheOldOneFadesOut) {
  // A non-zero duration is set before the call is reported, so that the change runs as an
  // animation, which `animated` confirms below.
  shell->evaluate(item("home"), QStringLiteral("SpTheme.transitionDuration = 220"));
  // Long enough to be caught in the middle however slowly the new workspace is built (a
  // sanitizer build takes far longer than the 340 ms of the real change).
  item("home")->setProperty("switchDuration", 4000);
  reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  EXPECT_TRUE(item("home")->property("animated").toBool());
  EXPECT_TRUE(item("home")->property("callActive").toBool());
  // Both are there for the length of the change.
  ASSERT_NE(item("idle-call-workspace"), nullptr);
  ASSERT_NE(item("active-call-workspace"), nullptr);
  // reportCall settles for about 30 ms, a small part of the 4000 ms change, so the new workspace
  // is still partly transparent here.
  EXPECT_LT(item("home-active")->opacity(), 1.0);
  // The limit is five times the length of the change, and the wait ends as soon as the old
  // workspace is gone. The new one must by then be fully opaque and at its resting position, as
  // both are checked without further waiting.
  EXPECT_TRUE(ShellWorld::spin([&] { return item("idle-call-workspace") == nullptr; }, 20000));
  EXPECT_EQ(item("home-active")->opacity(), 1.0);
  EXPECT_EQ(item("home-active")->property("rise").toReal(), 0.0);
}

TEST_F(HomeScreenTest, TheFilterReturnsToAllAfterLeavingHomeAndComingBack) {
  setHistory(someCalls(8));
  click("segment-3", item("call-log-filter"));
  EXPECT_EQ(item("home")->property("filter").toInt(), 3);
  // The fourth segment leaves the missed calls: r2 and r6 of the eight.
  EXPECT_EQ(range(), QStringLiteral("1\u20132 of 2 calls"));
  EXPECT_NE(item("call-log-row-r2"), nullptr);
  EXPECT_EQ(item("call-log-row-r0"), nullptr);

  // A call and its end keep the filter while home stays shown.
  reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  world.voice.publish({.clearCurrentCall = true});
  settle();
  EXPECT_EQ(item("home")->property("filter").toInt(), 3);

  state->selectSection(int(DesktopSection::voicemail));
  settle();
  // Leaving the section destroys the home item and the filter it holds, which is why coming back
  // starts at 0, while the call above left both in place.
  EXPECT_EQ(item("home"), nullptr);
  state->selectSection(int(DesktopSection::home));
  settle();
  EXPECT_EQ(item("home")->property("filter").toInt(), 0);
  EXPECT_EQ(range(), QStringLiteral("1\u20138 of 8 calls"));
}

TEST_F(HomeScreenTest, NoHistoryShowsNoCallsAndDisabledPageButtons) {
  setHistory({});
  ASSERT_TRUE(shown("call-log-empty"));
  EXPECT_EQ(item("call-log-empty")->height(), 100);
  EXPECT_EQ(range(), QStringLiteral("0\u20130 of 0 calls"));
  // Even without calls the page number is 1, although the range starts at 0.
  EXPECT_EQ(item("call-log-page-number-text")->property("text").toString(), QStringLiteral("1"));
  EXPECT_FALSE(enabled("call-log-previous-page"));
  EXPECT_FALSE(enabled("call-log-next-page"));
  EXPECT_DOUBLE_EQ(item("pageButtonIcon", item("call-log-next-page"))->opacity(), 0.35);
}

TEST_F(HomeScreenTest, PagesAndThePageSizeMenu) {
  setHistory(someCalls(60));
  EXPECT_EQ(range(), QStringLiteral("1\u201310 of 60 calls"));
  click("call-log-next-page");
  click("call-log-next-page");
  EXPECT_EQ(range(), QStringLiteral("21\u201330 of 60 calls"));
  EXPECT_EQ(item("call-log-page-number-text")->property("text").toString(), QStringLiteral("3"));
  // Rows count from 0 and the range from 1, so the third page, 21 to 30, starts with r20.
  EXPECT_NE(item("call-log-row-r20"), nullptr);

  click("call-log-page-size");
  QObject* menu = shell->object("call-log-page-size-menu");
  ASSERT_NE(menu, nullptr);
  // Opening the menu may outlast the settling in click, so the test waits for it before it picks
  // an entry.
  ASSERT_TRUE(ShellWorld::spin([&] { return menu->property("opened").toBool(); }));
  ASSERT_NE(item("call-log-page-size-10"), nullptr);
  // The menu marks the size in use.
  EXPECT_TRUE(shown("call-log-page-size-current"));
  EXPECT_TRUE(item("call-log-page-size-10")->property("current").toBool());
  click("call-log-page-size-25");
  // Choosing a size returns to the first page; the log was on page 3 before.
  EXPECT_EQ(range(), QStringLiteral("1\u201325 of 60 calls"));
  EXPECT_EQ(item("call-log-page-size-value")->property("text").toString(), QStringLiteral("25"));

  // A history shrinking under the last page shows the new last page.
  click("call-log-next-page");
  click("call-log-next-page");
  EXPECT_EQ(range(), QStringLiteral("51\u201360 of 60 calls"));
  EXPECT_FALSE(enabled("call-log-next-page"));
  setHistory(someCalls(30));
  // At 25 a page, 30 calls fill two pages, so page 3 no longer exists and the log moves to page 2,
  // which holds calls 26 to 30.
  EXPECT_EQ(range(), QStringLiteral("26\u201330 of 30 calls"));
}

TEST_F(HomeScreenTest, RowsShowTheirCallsAsPlainTextAndCallBack) {
  QList<RecentCall> calls = someCalls(2);
  // Markup in a caller's name must appear letter for letter, with the text item set to plain text
  // so that neither the bold tag nor the image is interpreted.
  calls[0].name = QStringLiteral("<b>Bold</b> <img src=\"http://x/y.png\">");
  calls[1].duration.reset();
  setHistory(calls);
  QQuickItem* first = item("call-log-row-r0");
  QQuickItem* second = item("call-log-row-r1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->height(), 61);
  QQuickItem* name = item("call-log-name", first);
  EXPECT_EQ(name->property("text").toString(), calls[0].name);
  EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_TRUE(item("call-log-duration", first)->isVisible());
  EXPECT_FALSE(item("call-log-no-duration", first)->isVisible());
  EXPECT_TRUE(item("call-log-no-duration", second)->isVisible());
  EXPECT_EQ(item("call-log-no-duration", second)->property("text").toString(),
            QStringLiteral("\u2014"));
  EXPECT_EQ(item("call-log-type", first)->property("label").toString(), QStringLiteral("Outgoing"));
  EXPECT_EQ(item("call-log-type", second)->property("label").toString(),
            QStringLiteral("Incoming"));
  EXPECT_EQ(item("call-log-avatar", second)->property("phoneNumber").toString(),
            QStringLiteral("5101"));
  EXPECT_EQ(item("call-log-call", second)->property("label").toString(),
            QStringLiteral("Call Caller 1"));

  // The row itself does nothing; its button calls the number with the name.
  shell->click(item("call-log-time", second));
  settle();
  EXPECT_FALSE(state->callController()->session().has_value());
  click("roundIconButtonFace", item("call-log-call", second));
  // The session appears some time after the click, so the test waits for it before dereferencing
  // the optional.
  ASSERT_TRUE(ShellWorld::spin([&] { return state->callController()->session().has_value(); }));
  const CallSession session = *state->callController()->session();
  EXPECT_EQ(session.name, QStringLiteral("Caller 1"));
  EXPECT_EQ(session.number, QStringLiteral("5101"));
  EXPECT_EQ(session.initials, QStringLiteral("C1"));
  // Searches the whole list of recorded operations, so others made before or after the dialing do
  // not matter.
  bool dialed = false;
  for (const auto& invocation : world.voice.invocations)
    if (invocation.operation == QStringLiteral("makeCall") &&
        invocation.arguments.value(0) == QStringLiteral("5101"))
      dialed = true;
  EXPECT_TRUE(dialed);
}

TEST_F(HomeScreenTest, ACardWithoutDetailsShowsOnlyTheHeadingAndCallInformation) {
  reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  ASSERT_TRUE(shown("on-call-contact-panel"));
  EXPECT_FALSE(shown("on-call-context"));
  EXPECT_FALSE(shown("on-call-email"));
  EXPECT_TRUE(shown("on-call-source"));
  EXPECT_EQ(item("on-call-source")->property("text").toString(),
            QStringLiteral("Call information"));
  EXPECT_EQ(item("on-call-direction")->property("text").toString(),
            QStringLiteral("2025550142 \u00B7 Outgoing call"));
  // The elapsed time depends on the clock, so the test asks for some text and not for a particular
  // one.
  EXPECT_FALSE(item("on-call-elapsed")->property("text").toString().isEmpty());
}

// Starts wide and narrows by one pixel, then compares pointers to show that both panes were moved
// and not rebuilt.
TEST_F(HomeScreenTest, TheOnCallWorkspaceKeepsItsPanesAcross880) {
  reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  giveLayoutWidth("active-call-workspace", 880);
  QQuickItem* main = item("on-call-main-pane");
  QQuickItem* pad = item("on-call-dial-pad");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(pad, nullptr);
  EXPECT_TRUE(main->property("interactive").toBool());
  EXPECT_TRUE(isInside(pad, "call-workspace-side-column"));
  giveLayoutWidth("active-call-workspace", 879);
  EXPECT_EQ(item("on-call-main-pane"), main);
  EXPECT_EQ(item("on-call-dial-pad"), pad);
  EXPECT_TRUE(isInside(main, "compact-call-workspace"));
  EXPECT_TRUE(isInside(pad, "compact-call-workspace"));
  EXPECT_LE(scenePos(pad).y() + pad->height(), scenePos(main).y());
  // Stacked, the outer view scrolls; the pane does not scroll by itself.
  EXPECT_FALSE(main->property("interactive").toBool());
}

TEST_F(HomeScreenTest, CrossingTheBreakpointDuringAConferenceKeepsTheSearchText) {
  reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  // Choosing a third party puts the conference card in the place of the contact panel, which no
  // longer exists.
  world.threeWay.set({.phase = ThreeWayPhase::selecting});
  settle();
  ASSERT_TRUE(shown("conference-card"));
  EXPECT_EQ(item("on-call-contact-panel"), nullptr);
  giveLayoutWidth("active-call-workspace", 900);
  QQuickItem* input = item("conference-recipient-input");
  ASSERT_NE(input, nullptr);
  input->forceActiveFocus();
  shell->type(QStringLiteral("Lee"));
  settle();
  ASSERT_EQ(input->property("text").toString(), QStringLiteral("Lee"));
  QQuickItem* main = item("on-call-main-pane");
  QQuickItem* pad = item("on-call-dial-pad");

  giveLayoutWidth("active-call-workspace", 879);
  EXPECT_TRUE(isInside(input, "compact-call-workspace"));
  // The same input item must survive the move, since typed text lives in it and a new item would
  // start empty. The way back to 880 is checked as well, because each crossing moves the panes
  // again.
  EXPECT_EQ(item("conference-recipient-input"), input);
  EXPECT_EQ(item("conference-recipient-input")->property("text").toString(), QStringLiteral("Lee"));
  EXPECT_EQ(item("on-call-main-pane"), main);
  EXPECT_EQ(item("on-call-dial-pad"), pad);

  giveLayoutWidth("active-call-workspace", 880);
  EXPECT_FALSE(isInside(input, "compact-call-workspace"));
  EXPECT_EQ(item("conference-recipient-input")->property("text").toString(), QStringLiteral("Lee"));
}

}  // namespace
}  // namespace quillmarsh
