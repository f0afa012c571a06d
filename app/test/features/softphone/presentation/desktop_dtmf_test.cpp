// The call digits keypad and the digits line over the real call controller, driven through their
// window: clicks on the keys, typing into the focused line (with repeats, modifiers and letters),
// the line's texts and styles, and its scroll to the newest digits.
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QKeyEvent>
#include <QQuickItem>
#include <QTest>

#include "in_call_views_test_support.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::QmlFixture;

// Drives a digits line and a keypad in a real QML window against the call controller of a
// simulated call world. Taps and key events enter through the window, and results are read back
// from the recorded voice calls, from item properties and from parentSaw, which collects keys the
// line let through. Tests first put the world into a call state, then process events so that the
// bindings catch up before anything is read.
class DesktopDtmfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // Keyboard focus follows the window's activation: type only into an active window.
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    // Until this is set the Loader is inactive, so the history line does not exist and history()
    // has nothing to find.
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    QCoreApplication::processEvents();
  }
  // A press and a release at the item's centre (see pressAndRelease for why not QTest's clicks).
  void tap(QQuickItem* target) {
    // A failed ASSERT returns from tap only; the calling test runs on with its next statement.
    ASSERT_NE(target, nullptr);
    // Positioners place their items when the window polishes: click where the item is drawn.
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
    testing::pressAndRelease(qml.window(), target);
  }
  // Items are looked up afresh on every call and never cached, so the result follows the Loader as
  // it creates and drops the line.
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  QQuickItem* history() { return item("call-digits-history"); }
  // With no digits the same text item shows a hint, so an unused line reads as that hint and not
  // as an empty string.
  QString value() { return item("callDigitsValue")->property("text").toString(); }
  // Tones accumulate in call order over the whole test, so each expectation lists everything sent
  // since the start.
  QStringList sent() {
    QStringList tones;
    for (const auto& call : world.voice.invocations) {
      if (call.operation == QLatin1String("sendDtmf")) tones.append(call.arguments.front());
    }
    return tones;
  }
  QString parentSaw() { return qml.window()->property("parentSaw").toString(); }
  // QTest's key clicks cannot mark a press as an auto-repeat, so held keys are built by hand.
  // sendEvent delivers before it returns, which is why the event may live on the stack.
  void key(QEvent::Type type, Qt::Key key, const QString& text, bool repeat,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(type, key, modifiers, text, repeat);
    QCoreApplication::sendEvent(qml.window(), &event);
  }

  // Declared before qml so that it is destroyed after it: the window holds a plain pointer to this
  // world's controller.
  InCallWorld world;
  // The outer scope sees only keys that the focused child did not accept. Its length check skips
  // presses without text, such as Ctrl on its own.
  QmlFixture qml{R"(
    id: root
    property var calls: null
    property string parentSaw: ""
    FocusScope {
      objectName: "parentScope"
      anchors.fill: parent
      Keys.onPressed: (event) => { if (event.text.length > 0) root.parentSaw += "[" + event.text + "]" }
      Column {
        x: 20
        y: 20
        width: 280
        spacing: 12
        Loader {
          objectName: "historyLoader"
          width: parent.width
          active: root.calls !== null
          sourceComponent: DesktopDtmfHistory { controller: root.calls }
        }
        DesktopDtmfKeypad {
          objectName: "keypad"
          width: parent.width
          controller: root.calls
        }
      }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_F(DesktopDtmfTest, KeysAreDisabledAndTheLineWaitsUntilTheCallIsAnswered) {
  world.ringingCall();
  QCoreApplication::processEvents();
  EXPECT_EQ(value(), QStringLiteral("Wait for the call to connect"));
  for (const char* symbol : {"1", "5", "*", "0", "#"}) {
    QQuickItem* key = qml.item(QStringLiteral("dtmf-") + symbol);
    ASSERT_NE(key, nullptr) << symbol;
    EXPECT_FALSE(key->isEnabled()) << symbol;
    // The tap must have no effect; the empty sent() below covers these five keys as well as the
    // line.
    tap(key);
  }
  // A click on the line does not give it the keyboard; a digit is not sent.
  tap(history());
  EXPECT_FALSE(history()->hasActiveFocus());
  EXPECT_TRUE(sent().isEmpty());

  // The same window goes from ringing to active, so the hint and the keys must update in place.
  world.activeCall();
  QCoreApplication::processEvents();
  EXPECT_EQ(value(), QString::fromUtf8("Click and type 0\u20139, * or #"));
  EXPECT_TRUE(item("dtmf-5")->isEnabled());
}

TEST_F(DesktopDtmfTest, KeysSendOneToneEachAndAreAnnouncedAsSendButtons) {
  world.activeCall();
  QCoreApplication::processEvents();
  QStringList names;
  QStringList letters;
  for (const char* symbol : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"}) {
    QQuickItem* key = qml.item(QStringLiteral("dtmf-") + symbol);
    ASSERT_NE(key, nullptr) << symbol;
    names.append(qml.evaluate(key, "Accessible.name").toString());
    // Searched within the key, since every key has a child of this name.
    QQuickItem* under = qml.item(QStringLiteral("dtmfLetters"), key);
    // A hidden label counts as empty, which gives "" for 1, * and #.
    letters.append(under->isVisible() ? under->property("text").toString() : QString());
  }
  EXPECT_EQ(names.front(), QStringLiteral("Send 1"));
  EXPECT_EQ(names.back(), QStringLiteral("Send #"));
  EXPECT_EQ(letters, QStringList({"", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ", "",
                                  "+", ""}));

  tap(item("dtmf-1"));
  tap(item("dtmf-2"));
  tap(item("dtmf-#"));
  EXPECT_EQ(sent(), QStringList({"1", "2", "#"}));
  EXPECT_EQ(world.feedback.count(QStringLiteral("playDtmfTone 2")), 1);
  // The digits in the larger style.
  EXPECT_EQ(value(), QStringLiteral("12#"));
  QQuickItem* digits = item("callDigitsValue");
  EXPECT_EQ(digits->property("font").value<QFont>().pixelSize(), 15);
  // Compared with the theme's own value, so a change of theme font does not break the test.
  EXPECT_EQ(digits->property("font").value<QFont>().family(),
            qml.evaluate(digits, "SpTheme.monoFamily").toString());
  EXPECT_EQ(digits->property("color").value<QColor>(),
            qml.evaluate(digits, "SpTheme.colors.textPrimary").value<QColor>());

  // Keys 8 pixels apart across and down, three to a row.
  QQuickItem* one = item("dtmf-1");
  QQuickItem* two = item("dtmf-2");
  QQuickItem* four = item("dtmf-4");
  // The gap is the next key's left edge minus this key's right edge: a key at 0 that is 88 wide
  // needs its neighbour at 96.
  EXPECT_EQ(two->x() - (one->x() + one->width()), 8);
  EXPECT_EQ(four->y() - (one->y() + one->height()), 8);
  EXPECT_EQ(four->x(), one->x());
}

TEST_F(DesktopDtmfTest, TheHintIsSmallAndMuted) {
  world.activeCall();
  QCoreApplication::processEvents();
  QQuickItem* hint = item("callDigitsValue");
  // The tolerance accepts a size rounded to either 10 or 11, each 0.5 away from 10.5.
  EXPECT_NEAR(qml.evaluate(hint, "font.pixelSize").toDouble(), 10.5, 0.51);
  EXPECT_EQ(hint->property("color").value<QColor>(),
            qml.evaluate(hint, "SpTheme.colors.textMuted").value<QColor>());
  EXPECT_EQ(qml.evaluate(history(), "Accessible.name").toString(), QStringLiteral("Call digits"));
  EXPECT_EQ(qml.evaluate(history(), "Accessible.description").toString(),
            QString::fromUtf8("Click and type 0\u20139, * or # to send call digits"));
}

TEST_F(DesktopDtmfTest, TypingIntoTheFocusedLineSendsOneTonePerPress) {
  world.activeCall();
  QCoreApplication::processEvents();
  EXPECT_EQ(qml.evaluate(history(), "border.color").value<QColor>(),
            qml.evaluate(history(), "SpTheme.colors.border").value<QColor>());
  tap(history());
  ASSERT_TRUE(history()->hasActiveFocus());
  EXPECT_EQ(qml.evaluate(history(), "border.color").value<QColor>(),
            qml.evaluate(history(), "SpTheme.colors.accent").value<QColor>());

  QTest::keyClick(qml.window(), Qt::Key_5, Qt::NoModifier);
  EXPECT_EQ(sent(), QStringList{"5"});
  // Held down: the first press and its repeats, then the release.
  key(QEvent::KeyPress, Qt::Key_5, QStringLiteral("5"), false);
  key(QEvent::KeyPress, Qt::Key_5, QStringLiteral("5"), true);
  key(QEvent::KeyPress, Qt::Key_5, QStringLiteral("5"), true);
  key(QEvent::KeyRelease, Qt::Key_5, QStringLiteral("5"), false);
  // One 5 is from the click above and one from the held key's first press; its two repeats add
  // nothing.
  EXPECT_EQ(sent(), QStringList({"5", "5"}));
  // The repeats must still be accepted by the line, or the scope above would have recorded them.
  EXPECT_TRUE(parentSaw().isEmpty()) << parentSaw().toStdString();

  // Ctrl+5 and a letter go on to the handler above; nothing is sent.
  QTest::keyClick(qml.window(), Qt::Key_5, Qt::ControlModifier);
  QTest::keyClick(qml.window(), Qt::Key_A, Qt::NoModifier);
  EXPECT_EQ(sent(), QStringList({"5", "5"}));
  // The [5] comes from Ctrl+5, the [a] from the letter.
  EXPECT_EQ(parentSaw(), QStringLiteral("[5][a]"));
  QTest::keyClick(qml.window(), '*');
  QTest::keyClick(qml.window(), '#');
  EXPECT_EQ(sent(), QStringList({"5", "5", "*", "#"}));
  EXPECT_EQ(value(), QStringLiteral("55*#"));
}

TEST_F(DesktopDtmfTest, ADigitWhileTheCallCannotBeControlledIsSwallowed) {
  world.activeCall();
  QCoreApplication::processEvents();
  tap(history());
  ASSERT_TRUE(history()->hasActiveFocus());
  // A conference merge running: the call cannot be controlled and the line gives up the keyboard.
  world.threeWay.set({.phase = ThreeWayPhase::merging});
  QCoreApplication::processEvents();
  EXPECT_FALSE(world.calls->canControlCall());
  EXPECT_FALSE(history()->hasActiveFocus());
  // Had it kept the keyboard, a digit is handled without a tone.
  history()->forceActiveFocus();
  // Either outcome is allowed: if the line refuses focus there is nothing to type into, and the
  // final check still applies.
  if (history()->hasActiveFocus()) {
    QTest::keyClick(qml.window(), Qt::Key_7);
    EXPECT_TRUE(parentSaw().isEmpty());
  }
  EXPECT_TRUE(sent().isEmpty());
}

TEST_F(DesktopDtmfTest, ThirtyDigitsStayOnOneLineWithTheNewestVisible) {
  world.activeCall();
  QCoreApplication::processEvents();
  tap(history());
  // Two full runs of the twelve symbols plus six more make thirty.
  const QString digits = QStringLiteral("123456789*0#123456789*0#123456");
  for (const QChar digit : digits) QTest::keyClick(qml.window(), digit.toLatin1());
  QCoreApplication::processEvents();
  // The tones in the failure message tell a lost key press from a wrong display.
  EXPECT_EQ(value(), digits) << sent().join(",").toStdString();
  QQuickItem* scroller = item("callDigitsScroller");
  QQuickItem* text = item("callDigitsValue");
  const qreal contentX = scroller->property("contentX").toReal();
  EXPECT_GT(text->width(), scroller->width()) << "one line, wider than the box";
  EXPECT_EQ(text->property("lineCount").toInt(), 1);
  // The right end of the digits is at the right edge of the view.
  EXPECT_NEAR(contentX + scroller->width(), text->x() + text->width(), 1.0);
  EXPECT_GT(contentX, 0);
}

TEST_F(DesktopDtmfTest, TheTitleFollowsTheTransfersLegAndEachLegKeepsItsDigits) {
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::primary);
  QCoreApplication::processEvents();
  EXPECT_EQ(item("callDigitsTitle")->property("text").toString(), QStringLiteral("Caller digits"));
  tap(item("dtmf-4"));
  EXPECT_EQ(value(), QStringLiteral("4"));
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::consult);
  QCoreApplication::processEvents();
  EXPECT_EQ(item("callDigitsTitle")->property("text").toString(), QStringLiteral("Consult digits"));
  EXPECT_EQ(value(), QString::fromUtf8("Click and type 0\u20139, * or #"));
  tap(item("dtmf-9"));
  EXPECT_EQ(value(), QStringLiteral("9"));
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::primary);
  QCoreApplication::processEvents();
  // Just 4, not 49: the consult leg's digit was kept apart.
  EXPECT_EQ(value(), QStringLiteral("4"));
}

TEST_F(DesktopDtmfTest, TheLineGivesUpTheKeyboardWhenItGoes) {
  world.activeCall();
  QCoreApplication::processEvents();
  tap(history());
  ASSERT_TRUE(history()->hasActiveFocus());
  item("historyLoader")->setProperty("active", false);
  QCoreApplication::processEvents();
  EXPECT_EQ(history(), nullptr);
  // The keypad is still there, so this also shows that it does not take typed digits itself.
  QTest::keyClick(qml.window(), Qt::Key_5);
  EXPECT_TRUE(sent().isEmpty());
}

}  // namespace
}  // namespace quillmarsh
