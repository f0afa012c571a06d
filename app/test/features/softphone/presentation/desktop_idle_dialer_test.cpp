// The two idle dialers and the dial pad over the real call controller, driven through their window
// as a person would: typing (with the formatter), Enter, Escape and the arrows in each field, the
// pad's keys and buttons, what a call changes, the pad's sizes by the window's height, the
// transfer picker over the pad, and names shown as plain text.
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "features/softphone/presentation/dialer_model.h"
#include "in_call_views_test_support.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::QmlFixture;

// Initials are derived last, from `contact.name`, because the `name` parameter has already been
// moved from by then.
Contact dialerPerson(QString id, QString name, QString extension) {
  Contact contact;
  contact.id = std::move(id);
  contact.name = std::move(name);
  contact.extension = std::move(extension);
  contact.initials = contactInitials(contact.name);
  return contact;
}

// Fixture with both dialers in one window and one call controller between them. Each dialer has
// its own model, so text typed in one field stays out of the other, while a call started from
// either changes both. Tests act through window events and then read the items, the models and the
// calls recorded by `world.voice`.
class DesktopIdleDialerTest : public ::testing::Test {
 protected:
  // Key events reach a field through the window's active focus, so the window has to be active
  // before a test types. A fatal failure here makes GoogleTest skip the test body, which is why
  // the bodies use the window and both models without checking them again.
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    qml.window()->resize(360, 900);
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    // The QML root starts with `calls` null and both dialers bind their controller to it, so this
    // one assignment connects the two of them.
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    for (DialerModel* model : {headerModel(), keypadModel()}) {
      ASSERT_NE(model, nullptr);
      // The names are picked for the searches below: "desk" matches Desk One and Help Desk, and
      // "ops" matches the name written with tags.
      model->setContacts({dialerPerson("u-desk", "Desk One", "201"), dialerPerson("u-help", "Help Desk", "202"),
                          dialerPerson("u-html", "<b>Ops</b> <img src=x>", "203")});
    }
    settle();
  }
  // Delivers queued events first, then waits for the layout they scheduled, so that positions,
  // sizes and visibility read afterwards are current. Call it after any change made directly on
  // the controller, a model or the window.
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  DialerModel* modelOf(const char* dialer) {
    QQuickItem* found = item(dialer);
    return found ? qvariant_cast<DialerModel*>(found->property("model")) : nullptr;
  }
  DialerModel* headerModel() { return modelOf("headerDialer"); }
  DialerModel* keypadModel() { return modelOf("keypadDialer"); }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // `isVisible` also takes hidden parents into account, and an item that does not exist counts as
  // not shown, so a panel that was never created and one that is hidden read the same.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // A press and a release at the item's centre, as the platform hands them.
  void tap(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    settle();
    testing::pressAndRelease(qml.window(), target);
    settle();
  }
  // Types one key click per character at the cursor, so the formatter runs on every intermediate
  // text as it would for a person. The field is not emptied first: a second call adds to what is
  // there. Characters have to be Latin-1 to survive the conversion.
  void typeInto(const char* field, const QString& text) {
    QQuickItem* input = item(field);
    ASSERT_NE(input, nullptr) << field;
    input->forceActiveFocus();
    ASSERT_TRUE(input->hasActiveFocus()) << field;
    for (const QChar c : text) QTest::keyClick(qml.window(), c.toLatin1());
    settle();
  }
  void key(Qt::Key key) {
    QTest::keyClick(qml.window(), key);
    settle();
  }
  QString textOf(const char* name) { return item(name)->property("text").toString(); }
  // The numbers handed to the voice layer, oldest first, read from the recorded `makeCall`
  // operations. This shows what was really dialed, whatever the header displays.
  QStringList placed() const {
    QStringList numbers;
    for (const auto& call : world.voice.invocations)
      if (call.operation == QLatin1String("makeCall")) numbers.append(call.arguments.front());
    return numbers;
  }

  // Declared before `qml` so that it is destroyed after it: the window's bindings refer to
  // `world.calls` until the window is gone.
  InCallWorld world;
  QmlFixture qml{R"(
    id: root
    property var calls: null
    Column {
      width: 300
      spacing: 20
      DesktopIdleDialer {
        objectName: "headerDialer"
        width: 300
        presentation: DesktopDialerPresentation.Header
        controller: root.calls
        onCall: (name, number, initials) => root.calls.startOutbound(name, number, initials)
      }
      DesktopIdleDialer {
        objectName: "keypadDialer"
        width: 300
        presentation: DesktopDialerPresentation.Keypad
        controller: root.calls
        onCall: (name, number, initials) => root.calls.startOutbound(name, number, initials)
      }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

// Follows one call from the empty mask to the calling header. The button's label, the dialed
// number and the name in the header all have to carry the formatted text "55501", not the typed
// "555 01", and the field is empty again once the call has started.
TEST_F(DesktopIdleDialerTest, ANumberAndEnterStartACallShownAsCallingWithCancel) {
  EXPECT_EQ(textOf("idle-number-text"), QStringLiteral("(___) ___-____"));
  typeInto("home-dial-input", "555 01");
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("55501")) << "the blank goes as it is typed";
  QQuickItem* call = item("dial-call-button");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->property("label").toString(), QStringLiteral("Call 55501"));
  key(Qt::Key_Return);
  EXPECT_EQ(placed(), QStringList({"55501"}));
  EXPECT_TRUE(textOf("home-dial-input").isEmpty());
  ASSERT_TRUE(shown("dialing-header"));
  EXPECT_EQ(textOf("dialing-label"), QString::fromUtf8("CALLING\u2026"));
  EXPECT_EQ(textOf("dialing-name"), QStringLiteral("55501"));
  QQuickItem* cancel = item("dial-cancel-button");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->property("label").toString(), QStringLiteral("Cancel call"));
  EXPECT_FALSE(item("home-dial-input")->isEnabled()) << "the field is disabled during a call";
}

// The call is started on the controller, not from the field, so the "2" typed before stays and
// shows that the later press on 5 added nothing. That press must also play no local tone and send
// none to the other side.
TEST_F(DesktopIdleDialerTest, KeysAreDeadWhileDialing) {
  tap(item("home-keypad-2"));
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("2"));
  EXPECT_EQ(world.feedback.count(QStringLiteral("playDtmfTone 2")), 1);
  world.calls->startOutbound("Dana", "201", "D");
  settle();
  QQuickItem* five = item("home-keypad-5");
  EXPECT_FALSE(five->isEnabled());
  EXPECT_NEAR(five->opacity(), 0.4, 1e-6);
  tap(five);
  EXPECT_EQ(keypadModel()->text(), QStringLiteral("2"));
  EXPECT_EQ(world.feedback.count(QStringLiteral("playDtmfTone 5")), 0);
  for (const auto& call : world.voice.invocations)
    EXPECT_NE(call.operation, QStringLiteral("sendDtmf"));
}

// Key 1 carries no letters, so its name is the bare digit. During a call the same keys send tones
// instead of editing the number, and the name changes to say so; the tap then lands in the call's
// digits.
TEST_F(DesktopIdleDialerTest, TheKeysAnnounceTheirSymbolAndLetters) {
  EXPECT_EQ(qml.evaluate(item("home-keypad-2"), "Accessible.name").toString(),
            QStringLiteral("2 ABC"));
  EXPECT_EQ(qml.evaluate(item("home-keypad-1"), "Accessible.name").toString(), QStringLiteral("1"));
  world.activeCall();
  settle();
  EXPECT_EQ(qml.evaluate(item("home-keypad-2"), "Accessible.name").toString(),
            QStringLiteral("Send 2"));
  tap(item("home-keypad-2"));
  EXPECT_EQ(world.calls->dtmfDigits(), QStringLiteral("2"));
}

TEST_F(DesktopIdleDialerTest, EscapeClearsTheHeaderFieldButOnlyClosesTheKeypadsMatches) {
  typeInto("header-dial-input", "desk");
  EXPECT_TRUE(headerModel()->resultsVisible());
  ASSERT_TRUE(shown("header-contact-results"));
  EXPECT_EQ(textOf("header-contact-results-heading"), QStringLiteral("CONTACTS (2)"));
  key(Qt::Key_Escape);
  EXPECT_TRUE(textOf("header-dial-input").isEmpty());
  EXPECT_FALSE(shown("header-contact-results"));
  EXPECT_TRUE(item("header-dial-input")->hasActiveFocus());

  typeInto("home-dial-input", "desk");
  ASSERT_TRUE(shown("home-contact-results"));
  key(Qt::Key_Escape);
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("desk"));
  EXPECT_FALSE(shown("home-contact-results"));
  EXPECT_TRUE(item("home-dial-input")->hasActiveFocus());
}

// Two Downs end on Help Desk, the match after Desk One. Enter then dials that contact's extension,
// 202, rather than the typed "desk", and the session takes the contact's name.
TEST_F(DesktopIdleDialerTest, DownDownEnterCallsTheSecondMatch) {
  typeInto("header-dial-input", "desk");
  key(Qt::Key_Down);
  key(Qt::Key_Down);
  QQuickItem* second = item("header-contact-u-help");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(qml.evaluate(second, "Accessible.selected").toBool());
  key(Qt::Key_Return);
  EXPECT_EQ(placed(), QStringList({"202"}));
  EXPECT_EQ(world.calls->session()->name, QStringLiteral("Help Desk"));
}

// Text that reads as a number loses blanks and brackets: "+1 (2) 3" becomes "+123", with the
// cursor after its fourth character. A second plus is dropped. Once letters are present the blank
// is kept, so "Desk 2" stays whole.
TEST_F(DesktopIdleDialerTest, TheFormatterKeepsOneLeadingPlusAndNamesAsTyped) {
  typeInto("home-dial-input", "+1 (2) 3");
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("+123"));
  EXPECT_EQ(item("home-dial-input")->property("cursorPosition").toInt(), 4);
  // Emptied through the model because `typeInto` would otherwise continue after "+123".
  keypadModel()->setText(QString());
  settle();
  typeInto("home-dial-input", "++1");
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("+1"));
  keypadModel()->setText(QString());
  settle();
  typeInto("home-dial-input", "Desk 2");
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("Desk 2"));
  // A name is no destination: the call button asks for a number and cannot be pressed.
  EXPECT_EQ(item("dial-call-button")->property("label").toString(),
            QStringLiteral("Enter a number"));
  EXPECT_FALSE(item("dial-call-button")->property("enabledAction").toBool());
  tap(item("dial-call-button"));
  EXPECT_TRUE(placed().isEmpty());
}

TEST_F(DesktopIdleDialerTest, APressOutsideWithTheMatchesClosedTakesTheFocusAway) {
  // The dialers are 300 wide at the left edge of a 360 wide window, so the press at x 345 falls in
  // the empty strip to their right.
  for (const char* field : {"header-dial-input", "home-dial-input"}) {
    SCOPED_TRACE(field);
    item(field)->forceActiveFocus();
    settle();
    ASSERT_TRUE(item(field)->hasActiveFocus());
    // The `std::string` makes this a comparison of characters; two `const char*` would be compared
    // by address.
    ASSERT_FALSE(shown(field == std::string("header-dial-input") ? "header-contact-results"
                                                                  : "home-contact-results"));
    // Inside the field the focus stays.
    tap(item(field));
    EXPECT_TRUE(item(field)->hasActiveFocus());
    // Beside the dialers, on nothing that takes the focus.
    QTest::mouseClick(qml.window(), Qt::LeftButton, Qt::NoModifier, QPoint(345, 10));
    settle();
    EXPECT_FALSE(item(field)->hasActiveFocus());
  }
}

// The cursor is put between 2 and 3, so the button has to remove the 2 and leave "13" with the
// cursor at 1. Deleting from the end would give "12". It also shows that pressing the button does
// not lose the cursor's place.
TEST_F(DesktopIdleDialerTest, TheBackspaceButtonRemovesTheDigitBeforeTheCursor) {
  typeInto("home-dial-input", "123");
  item("home-dial-input")->setProperty("cursorPosition", 2);
  tap(item("dial-backspace-button"));
  EXPECT_EQ(textOf("home-dial-input"), QStringLiteral("13"));
  EXPECT_EQ(item("home-dial-input")->property("cursorPosition").toInt(), 1);
}

// The heights 799 and 800 sit on either side of the switch. The key size and the gap between rows
// change there, while the gap between columns is 14 in both.
TEST_F(DesktopIdleDialerTest, KeysAre56PixelsBelowAWindowHeightOf800And67From800) {
  for (const auto& [height, size, gap] : {std::tuple{799, 56.0, 10.0}, {800, 67.0, 14.0}}) {
    qml.window()->resize(360, height);
    settle();
    QQuickItem* one = item("home-keypad-1");
    QQuickItem* four = item("home-keypad-4");
    QQuickItem* two = item("home-keypad-2");
    EXPECT_EQ(one->width(), size) << height;
    EXPECT_EQ(four->y() - (one->y() + one->height()), gap) << height;
    EXPECT_EQ(two->x() - (one->x() + one->width()), 14) << height;
    // Three keys and two gaps of 14: 3 * 56 + 28 = 196 in the short window, 3 * 67 + 28 = 229 in
    // the tall one.
    EXPECT_EQ(item("dial-pad-keys")->width(), 3 * size + 28) << height;
  }
}

TEST_F(DesktopIdleDialerTest, ThePickerCoversThePadWhenOpen) {
  world.activeCall();
  settle();
  EXPECT_FALSE(shown("dial-pad-transfer-picker"));
  ASSERT_TRUE(shown("active-call-header"));
  EXPECT_EQ(textOf("active-call-status"), QStringLiteral("IN CALL"));
  world.calls->toggleTransferPicker();
  settle();
  ASSERT_TRUE(shown("dial-pad-transfer-picker"));
  QQuickItem* picker = item("dial-pad-transfer-picker");
  // Searched inside the keypad dialer, so the width compared below belongs to the pad the picker
  // covers.
  QQuickItem* pad = qml.item(QStringLiteral("desktop-dial-pad"), item("keypadDialer"));
  // A left offset of 2 and a width 4 less than the pad's leave 2 pixels free on each side.
  // Siblings default to a z of 0, so a positive z draws the picker above the pad's other content.
  EXPECT_EQ(picker->x(), 2);
  EXPECT_EQ(picker->y(), 126);
  EXPECT_EQ(picker->width(), pad->width() - 4);
  EXPECT_GT(picker->z(), 0);
  QQuickItem* transfer = item("call-action-transfer");
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->property("label").toString(), QStringLiteral("Close transfer"));
}

// Contact names are data and must not be rendered as markup. Qt's automatic text format could take
// this name for rich text, hide the tags and try to load the image.
TEST_F(DesktopIdleDialerTest, AContactNamedInHtmlShowsItsTags) {
  typeInto("header-dial-input", "ops");
  QQuickItem* entry = item("header-contact-u-html");
  ASSERT_NE(entry, nullptr);
  QQuickItem* name = qml.item(QStringLiteral("dialer-match-name"), entry);
  EXPECT_EQ(name->property("text").toString(), QStringLiteral("<b>Ops</b> <img src=x>"));
  // The `text` property returns the raw string in any format, so the check above would pass for
  // rich text too; this one proves that the tags are drawn as characters.
  EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
}

}  // namespace
}  // namespace quillmarsh
