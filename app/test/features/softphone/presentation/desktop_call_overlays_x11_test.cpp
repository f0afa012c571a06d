// The conference panel, the floating call card, the incoming-call card and the error banner on a
// real window under a real X server (Xvfb) with a real window manager (openbox), over the real
// call controller: the keyboard paths (a number typed into the focused search and dialled with
// Enter; Tab to Answer and Space), the layout's measures, no text cut, and screenshots in both
// themes (<build>/…/screenshots, or $QUILLMARSH_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "in_call_views_test_support.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::OpenboxSession;
using testing::QmlFixture;

// Fills in the role and the id; the other fields keep their defaults.
ThreeWayParticipant participant(QString role, QString id) {
  ThreeWayParticipant made;
  made.role = std::move(role);
  made.participantId = std::move(id);
  return made;
}

// The bool parameter is the theme, true for dark, so each test runs once in each theme and saves
// its own set of pictures.
class DesktopCallOverlaysX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // The theme is set before any loader is switched on, so the views are built in the colours
    // they are pictured in.
    SpTheme::of(qml.engine())->setDark(GetParam());
    qml.window()->resize(1240, 980);
    // Hands the window a bare pointer; world keeps the ownership of the controller.
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    qml.window()->setProperty("directory", contactsForQml(testing::transferDirectory()));
    qml.window()->requestActivate();
    // Key events and active focus need an active window, so a test must not go on before the
    // window manager has granted it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    world.activeCall();
    settle();
  }
  // Handles pending events first, since they may change the layout, and then waits for the polish
  // that places the items. Sizes and positions are read after this.
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // Switches on the loader whose flag is named and switches the others off. A Loader that turns
  // inactive destroys its item, so pointers into the former view must not be used after this call.
  void show(const char* which) {
    for (const char* flag : {"panelShown", "cardShown", "incomingShown", "bannerShown"}) {
      qml.window()->setProperty(flag, qstrcmp(flag, which) == 0);
    }
    settle();
  }
  void conference(ThreeWayPhase phase) {
    // Leans on the order of the enumerators: dialing and the phases declared after it get an added
    // call, the earlier ones an empty optional.
    const bool added = phase >= ThreeWayPhase::dialing;
    world.threeWay.set(
        {.phase = phase,
         .operation = ThreeWayOperation{.operationId = QStringLiteral("op"),
                                        .participants = {participant("host", "p0"),
                                                         participant("transferred", "p1"),
                                                         participant("invited", "p2")}},
         .originalCall = InCallWorld::leg(QStringLiteral("out-1@host;tag-b"), VoiceCallPhase::held,
                                          "201", "Dana Whitfield"),
         .addedCall =
             added ? std::optional<VoiceCall>(InCallWorld::leg(
                         QStringLiteral("added;tag"), VoiceCallPhase::active, "202", "Lee Park"))
                   : std::optional<VoiceCall>()});
    settle();
  }
  // Saves the window's pixels under `item` (with a margin for its shadow) as <name>-<theme>.png.
  void shoot(QQuickItem* target, const QString& name) {
    settle();
    ASSERT_TRUE(testing::saveWindowArea(
        qml.window(), testing::sceneRect(target),
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_IN_CALL_SCREENSHOT_DIR)),
        name + (GetParam() ? QStringLiteral("-dark.png") : QStringLiteral("-light.png"))));
  }
  // No visible text under `root` is cut (measured with the product's font; a build without it
  // draws wider system letters) but the one allowed to, and nothing reaches out of the window.
  void expectNothingCut(QQuickItem* root, const QString& allowed = {}) {
    testing::expectNoTextCut(root, allowed);
    testing::expectWithinWindow(root, qml.window());
  }

  // The order of these members matters. The window manager is up before the window is made, and
  // the window, declared last, is destroyed first, while the controller it points to still lives
  // in world.
  OpenboxSession openbox;
  InCallWorld world;
  // Flags on the root switch the loaders, so a view exists only while its flag is set. The panel,
  // the incoming card and the banner share the place at 24, 24, which is why show() allows one at
  // a time. The banner is loaded by its address, so its message is bound once it has loaded;
  // Qt.binding makes it follow later changes of bannerText.
  QmlFixture qml{R"(
    id: root
    flags: Qt.Window | Qt.FramelessWindowHint
    color: SpTheme.colors.canvas
    property var calls: null
    property var directory: []
    property bool compact: false
    property bool panelShown: false
    property bool cardShown: false
    property bool incomingShown: false
    property bool bannerShown: false
    property string bannerText: ""
    Loader {
      objectName: "panelLoader"
      x: 24
      y: 24
      active: root.panelShown
      sourceComponent: DesktopConferencePanel {
        objectName: "panel"
        width: root.compact ? 410 : 520
        controller: root.calls
        contacts: root.directory
        compact: root.compact
      }
    }
    Loader {
      objectName: "cardLoader"
      anchors.right: parent.right
      anchors.bottom: parent.bottom
      anchors.margins: 24
      active: root.cardShown
      sourceComponent: DesktopBackgroundCallWidget {
        objectName: "backgroundWidget"
        controller: root.calls
        contacts: root.directory
      }
    }
    Loader {
      objectName: "incomingLoader"
      x: 24
      y: 24
      active: root.incomingShown
      sourceComponent: DesktopIncomingCallToast {
        objectName: "incomingToast"
        name: root.calls ? root.calls.sessionName : ""
        number: root.calls ? root.calls.sessionNumber : ""
        initials: root.calls ? root.calls.sessionInitials : ""
        contactContext: "Engineering"
        declineAction: () => root.calls.decline()
        answerAction: () => root.calls.answer()
      }
    }
    Loader {
      objectName: "bannerLoader"
      x: 24
      y: 24
      active: root.bannerShown
      source: "qrc:/qt/qml/Quillmarsh/Softphone/CallErrorBanner.qml"
      onLoaded: item.message = Qt.binding(() => root.bannerText)
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_P(DesktopCallOverlaysX11Test, TheSearchDialsATypedNumberWithEnterAndThePhasesLook) {
  world.threeWay.allowCancel = true;
  conference(ThreeWayPhase::selecting);
  show("panelShown");
  QQuickItem* input = item("conference-recipient-input");
  ASSERT_NE(input, nullptr);
  // The field takes the focus by itself, without a click; the wait of up to five seconds allows
  // for a slow X server.
  EXPECT_TRUE(QTest::qWaitFor([&] { return input->hasActiveFocus(); }, 5000));
  // This pointer holds for the whole test: the panel's loader stays active while the phases and
  // the compact flag change.
  QQuickItem* panel = item("panel");
  expectNothingCut(panel);
  shoot(panel, QStringLiteral("conference-selecting"));
  QTest::keyClick(qml.window(), Qt::Key_5);
  QTest::keyClick(qml.window(), Qt::Key_5);
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(world.threeWay.count("dial"), 1);
  // The arguments are the number and the name. A typed number belongs to no contact, so the name
  // is empty.
  EXPECT_EQ(world.threeWay.last("dial")->arguments, QStringList({"55", ""}));

  conference(ThreeWayPhase::consulting);
  QQuickItem* row = item("conference-action-row");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->width(), 374);
  expectNothingCut(panel);
  shoot(panel, QStringLiteral("conference-consulting"));

  world.threeWay.allowCancel = false;
  conference(ThreeWayPhase::preparing);
  world.threeWay.allowCancel = true;
  // Changing allowCancel alone announces nothing; the empty update names no field and is there so
  // that the panel takes up the new permission.
  world.threeWay.set({});
  settle();
  // With the return button as its one button the row narrows from 374 to 180.
  EXPECT_EQ(item("conference-action-row")->width(), 180);

  world.threeWay.allowCancel = false;
  conference(ThreeWayPhase::connected);
  expectNothingCut(panel);
  shoot(panel, QStringLiteral("conference-connected"));
  QQuickItem* endAll = item("conference-end-all");
  EXPECT_EQ(endAll->width(), 72);
  EXPECT_EQ(item("conference-end-all-button")->width(), 56);

  // Turns the panel already on show into the compact one through its bindings; it is not loaded
  // again.
  qml.window()->setProperty("compact", true);
  settle();
  EXPECT_EQ(panel->width(), 410);
  EXPECT_EQ(item("conference-control-hold")->width(), 72);
  EXPECT_EQ(item("conference-control-hold-button")->width(), 44);
  expectNothingCut(panel);
  shoot(panel, QStringLiteral("conference-connected-compact"));
}

TEST_P(DesktopCallOverlaysX11Test, TabReachesAnswerAndSpaceAnswers) {
  world.show(InCallWorld::leg(QStringLiteral("in-1"), VoiceCallPhase::incoming, "2025550142",
                              "Grace Hopper"));
  show("incomingShown");
  QQuickItem* toast = item("incomingToast");
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->width(), 320);
  QQuickItem* answer = item("incoming-call-answer");
  QQuickItem* decline = item("incoming-call-decline");
  EXPECT_EQ(answer->width(), decline->width());
  EXPECT_GE(answer->height(), 36);
  expectNothingCut(toast);
  shoot(toast, QStringLiteral("incoming-call-card"));
  // Presses Tab until Answer has the focus, four times at most, so the test does not fix how many
  // stops come before it. If Decline takes the first Tab and Answer the second, the loop ends
  // after two.
  for (int i = 0; i < 4 && !answer->hasActiveFocus(); ++i) {
    QTest::keyClick(qml.window(), Qt::Key_Tab);
    settle();
  }
  ASSERT_TRUE(answer->hasActiveFocus());
  QTest::keyClick(qml.window(), Qt::Key_Space);
  settle();
  EXPECT_EQ(world.voice.count("answer"), 1);
  // Shows that passing Decline on the way, and the Space itself, set off nothing but Answer.
  EXPECT_EQ(world.voice.count("decline"), 0);
}

TEST_P(DesktopCallOverlaysX11Test, TheCallCardWithThePickerAndAsTheCompactPanel) {
  show("cardShown");
  QQuickItem* card = item("background-call-card");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->width(), 360);
  EXPECT_EQ(item("background-call-action-mute-button")->width(), 48);
  expectNothingCut(item("backgroundWidget"));
  shoot(card, QStringLiteral("background-call-card"));

  // Opens the picker and the keypad together, to measure and picture the card with both parts out.
  world.calls->toggleTransferPicker();
  world.calls->toggleKeypad();
  settle();
  QQuickItem* picker = item("background-transfer-picker");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->width(), 320);
  // The picker's right edge plus a gap of 12 meets the card's left edge. In a window 1240 wide,
  // with the card 24 from the right, the card spans 856 to 1216 and the picker 524 to 844.
  EXPECT_EQ(picker->mapToScene({picker->width(), 0}).x() + 12, card->mapToScene({0, 0}).x());
  expectNothingCut(item("backgroundWidget"));
  shoot(item("backgroundWidget"), QStringLiteral("background-call-card-picker"));
  // Closes both again, so the conference panel below starts without them.
  world.calls->toggleTransferPicker();
  world.calls->toggleKeypad();

  // A conference replaces the card inside the same widget, so the compact panel is looked up anew
  // under its own name.
  conference(ThreeWayPhase::connected);
  QQuickItem* panel = item("background-conference-panel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->width(), 410);
  // The keypad makes the panel taller, which puts the scroller's limit of 720 to the test.
  world.calls->toggleKeypad();
  settle();
  EXPECT_LE(item("background-conference-scroller")->height(), 720);
  shoot(item("background-conference-scroller"), QStringLiteral("background-conference-panel"));
}

TEST_P(DesktopCallOverlaysX11Test, ALongBannerIsCutAfterThreeLines) {
  QString message;
  // Ten sentences of 30 characters, 299 after trimming, are too long for three lines at this
  // width.
  for (int i = 0; i < 10; ++i) message += QStringLiteral("The call could not be placed. ");
  qml.window()->setProperty("bannerText", message.trimmed());
  show("bannerShown");
  QQuickItem* text = item("call-error-text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("lineCount").toInt(), 3);
  EXPECT_TRUE(text->property("truncated").toBool());
  // The banner gets no object name here, so it is reached as the first child of its loader.
  QQuickItem* banner = item("bannerLoader")->childItems().value(0);
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->width(), 360);
  // The message is cut on purpose, so it is named as the one text allowed to be; other text in the
  // banner still has to fit.
  expectNothingCut(banner, QStringLiteral("call-error-text"));
  shoot(banner, QStringLiteral("call-error-banner"));
}

INSTANTIATE_TEST_SUITE_P(Themes, DesktopCallOverlaysX11Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Ends the test names in the theme, as in
                           // TabReachesAnswerAndSpaceAnswers/dark, in place of a bare index.
                           return info.param ? "dark" : "light";
                         });

}  // namespace
}  // namespace quillmarsh
