// The call overlays of the signed-in window on the offscreen platform, over the real shell,
// SessionController and CallController: the call card of a call dialled away from home, the
// incoming-call card, and the error banner.

#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "features/softphone/presentation/softphone_desktop_state.h"
#include "qml_fixture.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::ShellWorld;

// Starts each test from an open shell window of 1280 by 860 and reads its items by name. A missing
// item gives false or an empty text, so a test can also ask about cards that are not there.
class DesktopCallOverlaysTest : public testing::ShellWindowTest {
 protected:
  void SetUp() override {
    world.openShell(shell, {1280, 860});
    // An ASSERT inside a called function returns from that function alone, so a fatal failure in
    // openShell has to be looked for here, before the shell is used.
    if (::testing::Test::HasFatalFailure()) return;
    settle();
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
  }
  // Runs after every test here, so a makeCall held by a test that stopped at a failed ASSERT is
  // still let go.
  void TearDown() override { world.voice.release(QStringLiteral("makeCall")); }

  // Walks from the item up through its visual parents; one hidden ancestor makes the answer false.
  // Opacity and position play no part.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    if (!found) return false;
    for (QQuickItem* at = found; at; at = at->parentItem()) {
      if (!at->isVisible()) return false;
    }
    return true;
  }
  QString text(const char* name) {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  // Turns "mute" into "background-call-action-mute-button" and reads that button's own flag. A
  // missing button also gives false, so only a true answer shows that the button exists.
  bool actionable(const char* key) {
    QQuickItem* found = shell->item(QStringLiteral("background-call-action-") + QLatin1String(key) +
                                    QStringLiteral("-button"));
    return found && found->property("enabledAction").toBool();
  }
  // Evaluates the colour in the shell's own context, so the expected value comes from the theme in
  // force and not from a number copied into the test.
  QColor palette(const char* role) {
    return shell->evaluate(item("shell"), QStringLiteral("SpTheme.colors.") + QLatin1String(role))
        .value<QColor>();
  }
};

TEST_F(DesktopCallOverlaysTest, ACallDialledFromContactsThenAnsweredThenHeld) {
  click("sidebar-contacts");
  // With makeCall held the service gives no answer, which keeps the call dialling while the checks
  // below run.
  world.voice.hold(QStringLiteral("makeCall"));
  state->startBackgroundCall(QStringLiteral("Grace Hopper"), QStringLiteral("2025550142"),
                             QStringLiteral("GH"));
  settle();
  ASSERT_TRUE(shown("desktop-background-call-overlay"));
  ASSERT_TRUE(shown("background-call-card"));
  EXPECT_EQ(text("background-call-status"), QString::fromUtf8("CALLING\u2026"));
  EXPECT_EQ(item("background-call-dot")->property("color").value<QColor>(),
            palette("onWarningSoft"));
  EXPECT_FALSE(shown("background-call-elapsed"));
  // Mute, hold and transfer need a connected call and stay off while it dials; the keypad is
  // already on.
  for (const char* key : {"mute", "hold", "transfer"}) EXPECT_FALSE(actionable(key)) << key;
  EXPECT_TRUE(actionable("keypad"));
  EXPECT_FALSE(shown("desktop-incoming-call-overlay"));
  // The card sits 24 from the body's corner and stays within its height less 92.
  QQuickItem* overlay = item("desktop-background-call-overlay");
  QQuickItem* body = item("desktop-body");
  // Maps the overlay's bottom right corner into the body's coordinates, so the differences below
  // are margins: in a body 1000 wide the corner has to be at x 976.
  const QPointF corner = overlay->mapToItem(body, QPointF(overlay->width(), overlay->height()));
  EXPECT_EQ(body->width() - corner.x(), 24);
  EXPECT_EQ(body->height() - corner.y(), 24);
  EXPECT_LE(overlay->height(), body->height() - 92);
  EXPECT_EQ(overlay->width(), 360);

  // Answered: connected, with the time, the controls enabled.
  world.voice.release(QStringLiteral("makeCall"));
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  // Waits for the status text and not for a fixed time, since the reported call has to travel
  // through the controller to the card first.
  ASSERT_TRUE(ShellWorld::spin([&] { return text("background-call-status") == "CONNECTED"; }));
  settle();
  EXPECT_TRUE(shown("background-call-elapsed"));
  // Compared with the controller's own label, so the check does not depend on how much time has
  // passed.
  EXPECT_EQ(text("background-call-elapsed"), state->callController()->elapsedLabel());
  EXPECT_EQ(item("background-call-dot")->property("color").value<QColor>(), palette("success"));
  for (const char* key : {"mute", "hold", "transfer"}) EXPECT_TRUE(actionable(key)) << key;

  // Held.
  VoiceCall held = *world.voice.state().currentCall;
  // Changes a copy of the current call, so its id and number stay those of the call on show. The
  // phase and the flag are set together to describe one held call.
  held.phase = VoiceCallPhase::held;
  held.isHeld = true;
  world.voice.publish({.currentCall = held});
  settle();
  EXPECT_EQ(text("background-call-status"), QStringLiteral("ON HOLD"));

  // End call ends it.
  click("background-call-end");
  EXPECT_EQ(world.voice.count("hangup"), 1);
}

// The service has still not answered makeCall when End call is clicked, so the session has to go
// without its help; TearDown lets the held request go afterwards.
TEST_F(DesktopCallOverlaysTest, EndCallCancelsACallStillDialling) {
  click("sidebar-voicemail");
  world.voice.hold(QStringLiteral("makeCall"));
  state->startBackgroundCall(QStringLiteral("Grace Hopper"), QStringLiteral("2025550142"),
                             QStringLiteral("GH"));
  settle();
  ASSERT_TRUE(shown("background-call-end"));
  click("background-call-end");
  // Read straight after the click, with no settle between: the controller has dropped its session
  // by then.
  EXPECT_FALSE(state->callController()->session().has_value());
  EXPECT_FALSE(shown("desktop-background-call-overlay"));
}

TEST_F(DesktopCallOverlaysTest, AnIncomingCallShowsItsCardAndNoCallCard) {
  click("sidebar-voicemail");
  world.reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
  ASSERT_TRUE(ShellWorld::spin([&] { return shown("incoming-call-card"); }));
  // A ringing call belongs to the incoming card alone; the call card must not come up beside it.
  EXPECT_FALSE(shown("desktop-background-call-overlay"));
  EXPECT_EQ(text("incoming-call-status"), QStringLiteral("INCOMING CALL"));
  EXPECT_EQ(text("incoming-call-name"), QStringLiteral("Grace Hopper"));
  EXPECT_EQ(text("incoming-call-number"), QStringLiteral("2025550142"));
  QQuickItem* overlay = item("desktop-incoming-call-overlay");
  QQuickItem* body = item("desktop-body");
  EXPECT_EQ(overlay->width(), 320);
  const QPointF corner = overlay->mapToItem(body, QPointF(overlay->width(), overlay->height()));
  EXPECT_EQ(body->width() - corner.x(), 24);
  EXPECT_EQ(body->height() - corner.y(), 24);
  // Two buttons of equal width, at least 36 high.
  QQuickItem* decline = item("incoming-call-decline");
  QQuickItem* answer = item("incoming-call-answer");
  EXPECT_EQ(decline->width(), answer->width());
  EXPECT_GE(answer->height(), 36);
  click("incoming-call-answer");
  EXPECT_EQ(world.voice.count("answer"), 1);
}

TEST_F(DesktopCallOverlaysTest, DeclineRejectsTheRingingCall) {
  world.reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
  ASSERT_TRUE(ShellWorld::spin([&] { return shown("incoming-call-decline"); }));
  // The buttons' row places them when the window polishes.
  ASSERT_TRUE(QQuickTest::qWaitForPolish(shell->window()));
  click("incoming-call-decline");
  EXPECT_EQ(world.voice.count("decline"), 1);
}

TEST_F(DesktopCallOverlaysTest, TheIncomingCardRisesIntoPlaceEachTimeACallRings) {
  // A duration of 220 gives the entrance a stretch of time in which the checks below can catch it
  // under way.
  shell->evaluate(item("shell"), QStringLiteral("SpTheme.transitionDuration = 220"));
  // The second round shows that the entrance plays again for a new call and not just for the first
  // card of the window.
  for (int round = 0; round < 2; ++round) {
    world.reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
    // Waits only until the card exists. Waiting for it to settle could let the entrance move on
    // before its starting values are read.
    ASSERT_TRUE(ShellWorld::spin([&] { return item("incoming-call-card") != nullptr; }));
    // value(0) gives a null pointer for an empty list, which the next line turns into a plain test
    // failure.
    QQuickItem* toast = item("desktop-incoming-call-overlay")->childItems().value(0);
    ASSERT_NE(toast, nullptr);
    // Just made: still below its place and faint; then in place.
    EXPECT_LT(toast->opacity(), 1.0) << round;
    EXPECT_EQ(shell->evaluate(toast, QStringLiteral("entrance.running")).toBool(), true);
    EXPECT_EQ(shell->evaluate(toast, QStringLiteral("rise")).toInt(), 16);
    ASSERT_TRUE(ShellWorld::spin([&] { return toast->opacity() == 1.0; }, 2000)) << round;
    // Ends the call and waits until the card is gone, so the next round has to make a new one.
    world.voice.publish({.clearCurrentCall = true});
    ASSERT_TRUE(ShellWorld::spin([&] { return item("incoming-call-card") == nullptr; }));
  }
}

TEST_F(DesktopCallOverlaysTest, ALongErrorEndsInAnEllipsisOnItsThirdLine) {
  QString message;
  // Twelve sentences of 39 characters make 468, or 467 once the last space is trimmed, far more
  // than three lines of a 360 wide banner can hold.
  for (int i = 0; i < 12; ++i) message += QStringLiteral("The conference service did not answer. ");
  world.threeWay.set({.message = message.trimmed()});
  settle();
  ASSERT_TRUE(shown("desktop-call-error-overlay"));
  QQuickItem* overlay = item("desktop-call-error-overlay");
  EXPECT_EQ(overlay->width(), 360);
  QQuickItem* body = item("desktop-body");
  // The top right corner this time: the banner hangs 58 below the body's top, with the same right
  // margin of 24 as the call cards.
  const QPointF topRight = overlay->mapToItem(body, QPointF(overlay->width(), 0));
  EXPECT_EQ(topRight.y(), 58);
  EXPECT_EQ(body->width() - topRight.x(), 24);
  QQuickItem* text = item("call-error-text");
  EXPECT_EQ(text->property("lineCount").toInt(), 3);
  // Three lines alone would also fit a text that ends there; the truncated flag shows that some of
  // it was left out.
  EXPECT_TRUE(text->property("truncated").toBool());
  // Passes an empty optional by name, so the update says that there is no message now, and the
  // banner goes.
  world.threeWay.set({.message = std::optional<QString>()});
  settle();
  EXPECT_FALSE(shown("desktop-call-error-overlay"));
}

TEST_F(DesktopCallOverlaysTest, ACallerNamedInHtmlShowsItsTags) {
  click("sidebar-voicemail");
  VoiceCall call;
  call.id = QStringLiteral("call-1");
  call.direction = VoiceCallDirection::incoming;
  call.phase = VoiceCallPhase::incoming;
  call.number = QStringLiteral("2025550142");
  call.name = QStringLiteral("<b>Grace</b> <img src=x>");
  world.voice.publish({.currentCall = call});
  ASSERT_TRUE(ShellWorld::spin([&] { return shown("incoming-call-name"); }));
  EXPECT_EQ(text("incoming-call-name"), QStringLiteral("<b>Grace</b> <img src=x>"));
  // The text property returns the string as it was set whatever the format is, so the format is
  // what shows that the tags are drawn as letters.
  EXPECT_EQ(item("incoming-call-name")->property("textFormat").toInt(), 0);  // Text.PlainText
  // The same call, with the same id, goes from ringing to active, which moves the name from the
  // incoming card to the call card; it has to stay plain text there too.
  call.phase = VoiceCallPhase::active;
  call.startedAt = world.clock.now();
  world.voice.publish({.currentCall = call});
  ASSERT_TRUE(ShellWorld::spin([&] { return shown("background-call-name"); }));
  EXPECT_EQ(text("background-call-name"), QStringLiteral("<b>Grace</b> <img src=x>"));
  EXPECT_EQ(item("background-call-name")->property("textFormat").toInt(), 0);
}

}  // namespace
}  // namespace quillmarsh
