// The transfer picker over the real call controller, driven through its window as a person would:
// the mode tiles, the destination field and the contact list, the warm transfer's progress, the
// controller's errors; and what the card measures.
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "in_call_views_test_support.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::QmlFixture;

// Joins the picker to the controller through two window properties, calls and directory. The
// Loader's active binding follows the controller's transferPickerOpen, so opening and closing go
// through the controller and the card is created anew each time. Tests act by tapping or typing,
// or by publishing voice state through world, then call settle before they read the items.
class DesktopTransferPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // Keyboard focus follows the window's activation: type only into an active window.
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    // Wrapped as a plain QObject pointer, the controller reaches QML as an object whose properties
    // the Loader's binding can read and follow.
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    qml.window()->setProperty("directory", contactsForQml(testing::transferDirectory()));
  }
  // The card as the host shows it while the controller has the picker open.
  void open() {
    world.activeCall();
    // The controller offers a toggle here, so the state is checked first: toggling an open picker
    // would close it.
    if (!world.calls->transferPickerOpen()) world.calls->toggleTransferPicker();
    settle();
  }
  // Delivers queued events, then waits until the window has no item left to polish, so bindings
  // and positions are up to date when the test reads them.
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  // A press and a release at the item's centre (see pressAndRelease for why not QTest's clicks).
  void tap(QQuickItem* target) {
    // A missing item is reported as a failure here instead of being dereferenced by the click.
    ASSERT_NE(target, nullptr);
    // Positioners place their items when the window polishes: click where the item is drawn.
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
    testing::pressAndRelease(qml.window(), target);
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // A missing item counts as not shown, so a false result covers both a part that was never
  // created and one that is hidden. Visibility takes the parents into account; opacity is the
  // item's own.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    return found && found->isVisible() && found->opacity() > 0;
  }
  // The item must exist: unlike shown, this does not check for null, and neither does enabled.
  QString text(const char* name) { return item(name)->property("text").toString(); }
  // False as well when a parent is disabled, so it tells whether the control can really be used.
  bool enabled(const char* name) { return item(name)->isEnabled(); }
  // Needs the mode tiles on screen; afterwards the blind flow's field is laid out and ready for
  // typing.
  void chooseBlind() {
    tap(item("transfer-mode-blind"));
    settle();
  }
  void chooseWarm() {
    tap(item("transfer-mode-warm"));
    settle();
  }

  // Declared before qml, so it is destroyed after it: the QML bindings hold the controller that
  // world owns.
  InCallWorld world;
  QmlFixture qml{R"(
    id: root
    property var calls: null
    property var directory: []
    Loader {
      objectName: "pickerLoader"
      x: 20
      y: 20
      width: 320
      active: root.calls !== null && root.calls.transferPickerOpen
      sourceComponent: DesktopTransferPicker {
        objectName: "picker"
        controller: root.calls
        contacts: root.directory
      }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_F(DesktopTransferPickerTest, TheTilesThenABlindTransferToATypedNumberWithoutAName) {
  open();
  ASSERT_TRUE(shown("transfer-mode-picker"));
  // Accessible is an attached QML property, which QObject::property cannot reach, so it is read by
  // evaluating an expression on the item.
  EXPECT_EQ(qml.evaluate(item("transfer-mode-blind"), "Accessible.name").toString(),
            QStringLiteral("Blind transfer"));
  EXPECT_FALSE(shown("blind-transfer-target"));
  chooseBlind();
  EXPECT_EQ(world.calls->transferMode(), CallTransferMode::blind);
  ASSERT_TRUE(shown("blind-transfer-target"));
  EXPECT_FALSE(shown("transfer-mode-picker"));
  EXPECT_EQ(text("transfer-submit"), QStringLiteral("Transfer now"));
  EXPECT_FALSE(enabled("transfer-submit"));
  // The field has the keyboard at once.
  EXPECT_TRUE(item("transfer-target-input")->hasActiveFocus());

  // Held before the submit, the request stays unfinished, which leaves the in-progress state on
  // screen long enough to examine.
  world.voice.hold(QStringLiteral("blindTransfer"));
  qml.type(QStringLiteral(" 207 "));
  // The controller keeps the text exactly as typed, blanks included. They are removed only for the
  // request: \" 207 \" goes out as 207 below.
  EXPECT_EQ(world.calls->transferQuery(), QStringLiteral(" 207 "));
  EXPECT_TRUE(enabled("transfer-submit"));
  tap(item("transfer-submit"));
  settle();
  // Asserted rather than expected, since the next line dereferences the last recorded call.
  ASSERT_EQ(world.voice.count("blindTransfer"), 1);
  EXPECT_EQ(world.voice.last("blindTransfer")->arguments, QStringList{"207"});
  // No name given: the controller shows the number as typed.
  EXPECT_EQ(world.calls->transferTargetName(), QStringLiteral("207"));

  // While it completes the card holds only the note.
  EXPECT_TRUE(shown("transfer-in-progress"));
  EXPECT_EQ(item("transfer-in-progress")->property("message").toString(),
            QString::fromUtf8("Transferring caller\u2026"));
  for (const char* gone : {"transfer-target-input", "transfer-contact-list", "transfer-back",
                           "transfer-mode-picker"}) {
    EXPECT_FALSE(shown(gone)) << gone;
  }
}

// Escape has to work with and without a text field in focus, so it is pressed once on the tiles
// and once after typing 20. Neither press may send a transfer.
TEST_F(DesktopTransferPickerTest, EscapeClosesTheCardFromTheTilesAndFromTheField) {
  open();
  ASSERT_TRUE(shown("transfer-mode-picker"));
  QTest::keyClick(qml.window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(world.calls->transferPickerOpen());
  EXPECT_FALSE(shown("picker"));

  world.calls->toggleTransferPicker();
  settle();
  ASSERT_TRUE(shown("picker"));
  // Depending on what the controller kept, the card reopens on the tiles or on a field; both lead
  // to a focused field here.
  if (shown("transfer-mode-picker")) chooseBlind();
  ASSERT_TRUE(item("transfer-target-input")->hasActiveFocus());
  qml.type(QStringLiteral("20"));
  QTest::keyClick(qml.window(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(world.calls->transferPickerOpen());
  EXPECT_FALSE(shown("picker"));
  // The call goes on untouched.
  EXPECT_EQ(world.voice.count("blindTransfer"), 0);
}

TEST_F(DesktopTransferPickerTest, ARowClickPassesTheContactsExtensionAndName) {
  open();
  chooseWarm();
  ASSERT_TRUE(shown("warm-transfer-target"));
  EXPECT_EQ(text("transfer-submit"), QStringLiteral("Start consult"));
  QQuickItem* row = item("transfer-contact-u-lee");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->height(), 41);
  EXPECT_EQ(qml.evaluate(row, "Accessible.name").toString(), QStringLiteral("Consult Lee Park"));
  world.voice.hold(QStringLiteral("startConsultTransfer"));
  // A row click is enough to start the consult; the submit button is not pressed.
  tap(row);
  settle();
  ASSERT_EQ(world.voice.count("startConsultTransfer"), 1);
  // A row passes the extension first and then the name, while a typed number goes out as a single
  // argument.
  EXPECT_EQ(world.voice.last("startConsultTransfer")->arguments, (QStringList{"202", "Lee Park"}));
}

TEST_F(DesktopTransferPickerTest, ABlindRowIsAnnouncedAsTransferAndIgnoresClicksWithoutControl) {
  open();
  chooseBlind();
  QQuickItem* row = item("transfer-contact-u-dana");
  EXPECT_EQ(qml.evaluate(row, "Accessible.name").toString(),
            QStringLiteral("Transfer Dana Whitfield"));
  // The call is put on hold by the far end's re-INVITE: a hold request pending makes it busy.
  world.voice.publish({.holdPending = true});
  settle();
  // This tap falls while the hold request is pending and the one after it while the call only
  // rings. The count of zero at the end covers both.
  tap(row);
  EXPECT_FALSE(enabled("transfer-target-input"));
  EXPECT_FALSE(enabled("transfer-back"));
  EXPECT_FALSE(enabled("transfer-submit"));
  // The pending hold is cleared first, so that the ringing phase alone has to stop the second tap.
  world.voice.publish({.holdPending = false});
  world.show(world.primary(VoiceCallPhase::ringing));
  settle();
  tap(item("transfer-contact-u-dana"));
  settle();
  EXPECT_EQ(world.voice.count("blindTransfer"), 0);
}

TEST_F(DesktopTransferPickerTest, BlanksKeepTheButtonDisabledAndEnterDoesNothing) {
  open();
  chooseBlind();
  // Three blanks are text in the field but an empty destination once trimmed, so neither the
  // button nor the two Enter keys may submit.
  qml.type(QStringLiteral("   "));
  EXPECT_FALSE(enabled("transfer-submit"));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  QTest::keyClick(qml.window(), Qt::Key_Enter);
  settle();
  EXPECT_EQ(world.voice.count("blindTransfer"), 0);
  // A hidden contact is not listed for its exact extension, but the number still transfers.
  QTest::keyClick(qml.window(), Qt::Key_A, Qt::ControlModifier);
  // The blanks were selected by Ctrl+A, so 209 replaces them instead of being added after them.
  qml.type(QStringLiteral("209"));
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (0)"));
  EXPECT_TRUE(shown("transfer-no-contacts"));
  // An empty list does not shrink to nothing: the box keeps 52 pixels, where the note about
  // missing contacts is shown.
  EXPECT_EQ(item("transfer-contact-box")->height(), 52);
  world.voice.hold(QStringLiteral("blindTransfer"));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(world.voice.count("blindTransfer"), 1);
  EXPECT_EQ(world.voice.last("blindTransfer")->arguments, QStringList{"209"});
}

TEST_F(DesktopTransferPickerTest, TheListFollowsTheFieldAndMeasuresItsRows) {
  open();
  chooseBlind();
  // Seven contacts, one hidden: six listed, 176 pixels with the thumb shown.
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (6)"));
  // Six rows of 41 pixels would need 246, so the box stops at 176 and the rest is reached by
  // scrolling.
  EXPECT_EQ(item("transfer-contact-box")->height(), 176);
  EXPECT_EQ(item("transfer-contact-scrollbar")->property("policy").toInt(), 2 /* AlwaysOn */);
  EXPECT_EQ(item("transfer-contact-u-vault"), nullptr);

  // Scrolled down, the list starts over at its top with each change of the field.
  QQuickItem* list = item("transfer-contact-list");
  // A list view's content need not start at zero, so the offset is counted from originY. With 246
  // pixels of rows in a box of 176 there are 70 to scroll, and 60 stays within that.
  list->setProperty("contentY", list->property("originY").toReal() + 60);
  settle();
  qml.type(QStringLiteral("20"));
  EXPECT_EQ(list->property("contentY").toReal(), list->property("originY").toReal());
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (5)"));
  // Five rows need 205 pixels, still more than 176, so the height does not change yet.
  EXPECT_EQ(item("transfer-contact-box")->height(), 176);
  // Added to the 20 already typed, this makes 205, which leaves one row and a box exactly one row
  // high.
  qml.type(QStringLiteral("5"));
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (1)"));
  EXPECT_EQ(item("transfer-contact-box")->height(), 41);
  EXPECT_NE(item("transfer-contact-u-jo"), nullptr);

  // Clearing the search empties the field and the controller's text, and lists everyone again.
  tap(item("transfer-target-clear"));
  settle();
  EXPECT_EQ(text("transfer-target-input"), QString());
  EXPECT_EQ(world.calls->transferQuery(), QString());
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (6)"));

  // A name part in another case.
  qml.type(QStringLiteral("PARK"));
  // The search ignores case and looks inside the name: PARK finds Lee Park by the surname.
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (1)"));
  EXPECT_NE(item("transfer-contact-u-lee"), nullptr);
  EXPECT_LE(item("transfer-picker-card")->height(), 390);
}

TEST_F(DesktopTransferPickerTest, BackReturnsToTheTilesExceptWhileBusy) {
  open();
  chooseBlind();
  tap(item("transfer-back"));
  settle();
  EXPECT_TRUE(shown("transfer-mode-picker"));
  // Going back does more than change the view: the controller has no mode at all until a tile is
  // chosen again.
  EXPECT_EQ(world.calls->transferMode(), std::nullopt);

  chooseBlind();
  world.voice.publish({.holdPending = true});
  settle();
  // With a hold request pending the tap must change nothing, neither the card on screen nor the
  // controller's mode.
  tap(item("transfer-back"));
  settle();
  EXPECT_TRUE(shown("blind-transfer-target"));
  EXPECT_EQ(world.calls->transferMode(), CallTransferMode::blind);
}

TEST_F(DesktopTransferPickerTest, ReopeningSeedsTheFieldFromTheControllersSearchText) {
  open();
  chooseBlind();
  qml.type(QStringLiteral("Ravi"));
  // The card closes (and its field with it), then opens again: the flow and the text are kept.
  world.calls->toggleTransferPicker();
  settle();
  // Closed by the controller, the card is gone and not merely hidden, so the text found after
  // reopening can only have come from the controller.
  EXPECT_EQ(item("picker"), nullptr);
  world.calls->toggleTransferPicker();
  settle();
  ASSERT_TRUE(shown("blind-transfer-target"));
  EXPECT_EQ(text("transfer-target-input"), QStringLiteral("Ravi"));
  // The restored text also filters the list, without a key being pressed.
  EXPECT_EQ(text("transfer-contact-count"), QStringLiteral("CONTACTS (1)"));
  EXPECT_TRUE(item("transfer-target-input")->hasActiveFocus());
}

TEST_F(DesktopTransferPickerTest, AFailedBlindTransferReturnsToTheFieldWithTheRedNote) {
  open();
  chooseBlind();
  // The outcome is set before the submit, and the hold delays it, so the test sees the progress
  // note first and the failure after release.
  world.voice.results["blindTransfer"] = false;
  world.voice.hold(QStringLiteral("blindTransfer"));
  qml.type(QStringLiteral("202"));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(shown("transfer-in-progress"))
      << valueName(world.calls->transferPhase()).toStdString() << world.voice.count("blindTransfer")
      << qml.item(QStringLiteral("picker"))->property("content").toString().toStdString();
  // The error text is published before the request is released, so it is already there when the
  // card returns to the field.
  world.voice.publish({.transferError = QStringLiteral("The transfer was declined.")});
  world.voice.release(QStringLiteral("blindTransfer"));
  settle();
  ASSERT_TRUE(shown("blind-transfer-target"));
  QQuickItem* note = item("transfer-error");
  ASSERT_TRUE(note && note->isVisible());
  EXPECT_EQ(note->property("message").toString(), QStringLiteral("The transfer was declined."));
  EXPECT_TRUE(note->property("error").toBool());
  // Compared with the theme's own colour, so a change of palette does not break the test.
  EXPECT_EQ(note->property("color").value<QColor>(),
            qml.evaluate(note, "SpTheme.colors.dangerSoft").value<QColor>());
  // The number stays in the field, so the transfer can be tried again without typing it anew.
  EXPECT_EQ(text("transfer-target-input"), QStringLiteral("202"));
}

// Walks one warm transfer through its phases by publishing them, and checks at each stop which
// controls are offered. Switching and completing become possible only once the consult call is
// connected and no hold request is pending.
TEST_F(DesktopTransferPickerTest, TheWarmFlowsBadgesNotesAndControls) {
  open();
  chooseWarm();
  world.warmTransferIn(VoiceTransferPhase::holdingPrimary);
  settle();
  ASSERT_TRUE(shown("warm-transfer-progress"));
  EXPECT_EQ(item("warm-transfer-badge")->property("text").toString(),
            QStringLiteral("Holding caller"));
  // The search is limited to the progress view, so a heading of the same name elsewhere in the
  // card cannot be picked up.
  EXPECT_EQ(qml.item("transferHeadingSubtitle", item("warm-transfer-progress"))
                ->property("text")
                .toString(),
            QStringLiteral("Preparing the consult call."));
  EXPECT_FALSE(shown("transfer-wait-note")) << "no consult session yet";
  EXPECT_FALSE(enabled("transfer-complete"));
  EXPECT_FALSE(shown("transfer-switch-leg"));

  // One phase before the consult call connects, with the badge text and the name of the theme
  // colour that fills the badge.
  struct Step {
    VoiceTransferPhase phase;
    const char* badge;
    const char* fill;
  };
  // The two phases differ in badge and colour only. In both, the wait note is shown, the switch is
  // absent and completion is disabled.
  for (const Step& step :
       {Step{VoiceTransferPhase::dialingConsult, "Calling consult", "accentSoft"},
        Step{VoiceTransferPhase::consultRinging, "Consult ringing", "warningSoft"}}) {
    world.warmTransferIn(step.phase);
    settle();
    QQuickItem* badge = item("warm-transfer-badge");
    EXPECT_EQ(badge->property("text").toString(), QString::fromLatin1(step.badge));
    EXPECT_EQ(badge->property("color").value<QColor>(),
              qml.evaluate(badge, QStringLiteral("SpTheme.colors.") + step.fill).value<QColor>());
    EXPECT_TRUE(shown("transfer-wait-note")) << step.badge;
    EXPECT_EQ(item("transfer-wait-note")->property("message").toString(),
              QStringLiteral("Wait for the consult call to connect before switching calls."));
    EXPECT_FALSE(shown("transfer-switch-leg"));
    EXPECT_FALSE(enabled("transfer-complete"));
  }
  EXPECT_EQ(qml.item("transferHeadingSubtitle", item("warm-transfer-progress"))
                ->property("text")
                .toString(),
            QString::fromUtf8("Lee Park \u00b7 202"));

  // The active leg decides the switch button: on the consult leg it offers the caller and requests
  // primary, on the primary leg it offers the consult.
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::consult);
  settle();
  EXPECT_EQ(item("warm-transfer-badge")->property("text").toString(),
            QStringLiteral("Consult connected"));
  EXPECT_FALSE(shown("transfer-wait-note"));
  ASSERT_TRUE(shown("transfer-switch-leg"));
  EXPECT_EQ(text("transfer-switch-leg"), QStringLiteral("Return to caller"));
  EXPECT_TRUE(enabled("transfer-switch-leg"));
  EXPECT_TRUE(enabled("transfer-complete"));
  tap(item("transfer-switch-leg"));
  EXPECT_EQ(world.voice.last("switchTransferLeg")->arguments, QStringList{"primary"});

  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::primary);
  settle();
  EXPECT_EQ(text("transfer-switch-leg"), QStringLiteral("Return to consult"));

  // A hold request in flight: neither the switch nor the completion.
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::primary, true);
  settle();
  EXPECT_FALSE(enabled("transfer-complete"));
  EXPECT_FALSE(enabled("transfer-switch-leg"));

  // The pending hold is lifted before the tap, because the complete button is disabled while it
  // lasts.
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::primary, false);
  settle();
  // Held so that the completing state stays visible; meanwhile the consult cannot be ended and the
  // switch is gone.
  world.voice.hold(QStringLiteral("completeAttendedTransfer"));
  tap(item("transfer-complete"));
  settle();
  EXPECT_EQ(world.voice.count("completeAttendedTransfer"), 1);
  EXPECT_EQ(item("warm-transfer-badge")->property("text").toString(),
            QStringLiteral("Completing transfer"));
  EXPECT_FALSE(enabled("transfer-end-consult"));
  EXPECT_FALSE(shown("transfer-switch-leg"));
}

TEST_F(DesktopTransferPickerTest, EndConsultReturnsToTheTilesWithTheSearchTextKept) {
  open();
  chooseWarm();
  qml.type(QStringLiteral("Lee"));
  // The consult request stays open while the test publishes the phases itself, so its result
  // cannot interfere with them.
  world.voice.hold(QStringLiteral("startConsultTransfer"));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  world.warmTransferIn(VoiceTransferPhase::consultRinging);
  settle();
  ASSERT_TRUE(shown("warm-transfer-progress"));
  QQuickItem* end = item("transfer-end-consult");
  EXPECT_EQ(end->property("fill").value<QColor>(),
            qml.evaluate(end, "SpTheme.colors.dangerSoft").value<QColor>());
  // The tap only asks the voice service to cancel. The tiles come back once the service's new
  // state, published below, has no consult call and an idle transfer.
  tap(end);
  settle();
  EXPECT_EQ(world.voice.count("cancelConsultTransfer"), 1);
  // The voice service drops the consult leg and resumes the caller.
  world.show(world.primary(), {.transferPhase = VoiceTransferPhase::idle,
                               .clearConsultCall = true,
                               .clearActiveTransferLeg = true});
  settle();
  ASSERT_TRUE(shown("transfer-mode-picker"));
  EXPECT_EQ(world.calls->transferQuery(), QStringLiteral("Lee"));
  chooseWarm();
  // The field is new, so its text shows that the search outlived the consult and seeds the field
  // again.
  EXPECT_EQ(text("transfer-target-input"), QStringLiteral("Lee"));
}

TEST_F(DesktopTransferPickerTest, AWarmTransferErrorShowsAsTheRedNote) {
  open();
  chooseWarm();
  world.warmTransferIn(VoiceTransferPhase::consultRinging);
  // The failure follows a ringing consult, so it belongs to a warm transfer already under way. The
  // card stays on the progress view with its error, whereas a failed blind transfer goes back to
  // the field.
  world.warmTransferIn(VoiceTransferPhase::failed);
  world.voice.publish({.transferError = QStringLiteral("The consult call failed.")});
  settle();
  ASSERT_TRUE(shown("warm-transfer-progress"));
  EXPECT_EQ(item("warm-transfer-badge")->property("text").toString(),
            QStringLiteral("Transfer issue"));
  QQuickItem* note = item("transfer-error");
  ASSERT_TRUE(note && note->isVisible());
  EXPECT_EQ(note->property("message").toString(), QStringLiteral("The consult call failed."));
  EXPECT_TRUE(note->property("error").toBool());
}

// Names, extensions and error messages come from outside the picker and may contain markup. Plain
// text format makes the tags appear as characters; as rich text the bold tag would take effect and
// the image would be requested.
TEST_F(DesktopTransferPickerTest, AContactNamedInHtmlShowsItsTags) {
  Contact odd;
  odd.id = QStringLiteral("u-odd");
  odd.name = QStringLiteral("<b>Bold</b> <img src=\"http://127.0.0.1:9/x.png\">");
  odd.extension = QStringLiteral("<i>7</i>");
  odd.initials = QStringLiteral("<u>");
  // Replaces the directory from SetUp before the picker opens, so this contact is the only one
  // listed.
  qml.window()->setProperty("directory", contactsForQml({odd}));
  open();
  chooseBlind();
  QQuickItem* row = item("transfer-contact-u-odd");
  ASSERT_NE(row, nullptr);
  QQuickItem* name = qml.item(QStringLiteral("transferContactName"), row);
  EXPECT_EQ(name->property("text").toString(), odd.name);
  // The text property returns the same string in either format, so the format itself has to be
  // checked.
  EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
  EXPECT_EQ(
      qml.item(QStringLiteral("transferContactExtension"), row)->property("textFormat").toInt(),
      Qt::PlainText);
  // The controller's error is plain text too.
  world.voice.publish({.transferError = QStringLiteral("<h1>declined</h1>")});
  // Nothing is held here, so the transfer fails at once and settle is enough to bring up the error
  // note.
  world.voice.results["blindTransfer"] = false;
  qml.type(QStringLiteral("202"));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  QQuickItem* message = qml.item(QStringLiteral("transferMessageText"), item("transfer-error"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->property("textFormat").toInt(), Qt::PlainText);
}

}  // namespace
}  // namespace quillmarsh
