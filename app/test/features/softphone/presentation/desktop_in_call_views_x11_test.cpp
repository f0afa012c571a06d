// The transfer picker, the call digits keypad and the digits line on a real window under a real X
// server (Xvfb) with a real window manager (openbox), over the real call controller: the keyboard
// path of a blind transfer, tones typed into the digits line, the layout's measures, and
// screenshots of every content in both themes (<build>/…/screenshots, or
// $QUILLMARSH_SCREENSHOT_DIR).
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

class DesktopInCallViewsX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    SpTheme::of(qml.engine())->setDark(GetParam());
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    qml.window()->setProperty("directory", contactsForQml(testing::transferDirectory()));
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    settle();
  }
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  void typeText(const QString& text) {
    for (const QChar character : text) QTest::keyClick(qml.window(), character.toLatin1());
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
  // draws wider system letters), and nothing reaches out of the window.
  void expectNothingCut(QQuickItem* root) {
    testing::expectNoTextCut(root);
    testing::expectWithinWindow(root, qml.window());
  }

  OpenboxSession openbox;
  InCallWorld world;
  QmlFixture qml{R"(
    id: root
    flags: Qt.Window | Qt.FramelessWindowHint
    color: SpTheme.colors.canvas
    property var calls: null
    property var directory: []
    Loader {
      objectName: "pickerLoader"
      x: 24
      y: 24
      width: 320
      active: root.calls !== null && root.calls.transferPickerOpen
      sourceComponent: DesktopTransferPicker {
        objectName: "picker"
        controller: root.calls
        contacts: root.directory
      }
    }
    Column {
      objectName: "dtmfColumn"
      x: 360
      y: 24
      width: 260
      spacing: 12
      DesktopDtmfHistory { controller: root.calls; width: parent.width }
      DesktopDtmfKeypad { objectName: "keypad"; controller: root.calls; width: parent.width }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_P(DesktopInCallViewsX11Test, ABlindTransferByKeyboardAndTheWarmProgress) {
  world.activeCall();
  world.calls->toggleTransferPicker();
  settle();
  QQuickItem* card = item("transfer-picker-card");
  ASSERT_NE(card, nullptr);
  ASSERT_NE(item("transfer-mode-picker"), nullptr);
  expectNothingCut(card);
  shoot(card, QStringLiteral("transfer-picker-modes"));

  // Tab to the first tile and choose it with the keyboard: the field has the keyboard.
  QTest::keyClick(qml.window(), Qt::Key_Tab);
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(world.calls->transferMode(), CallTransferMode::blind);
  QQuickItem* input = item("transfer-target-input");
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return input->hasActiveFocus(); }, 5000));
  // Measures: the card, a row, five matches.
  EXPECT_LE(card->height(), 390);
  EXPECT_EQ(item("transfer-contact-u-dana")->height(), 41);
  typeText(QStringLiteral("20"));
  settle();
  EXPECT_EQ(item("transfer-contact-count")->property("text").toString(),
            QStringLiteral("CONTACTS (5)"));
  EXPECT_EQ(item("transfer-contact-list")->height(), 176);
  EXPECT_LE(card->height(), 390);
  expectNothingCut(card);
  shoot(card, QStringLiteral("transfer-picker-destination"));

  world.voice.hold(QStringLiteral("blindTransfer"));
  QTest::keyClick(qml.window(), Qt::Key_1);
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  ASSERT_EQ(world.voice.count("blindTransfer"), 1);
  EXPECT_EQ(world.voice.last("blindTransfer")->arguments, QStringList{"201"});
  ASSERT_NE(item("transfer-in-progress"), nullptr);
  world.voice.release(QStringLiteral("blindTransfer"));
  settle();

  // The warm progress on a new call, the consult call connected.
  world.callGone();
  world.warmTransferIn(VoiceTransferPhase::consultConnected, VoiceTransferLeg::consult);
  settle();
  ASSERT_NE(item("warm-transfer-progress"), nullptr);
  card = item("transfer-picker-card");
  expectNothingCut(card);
  shoot(card, QStringLiteral("transfer-picker-warm"));
}

TEST_P(DesktopInCallViewsX11Test, TypedDigitsAfterAClickOnTheLineSendOneToneEach) {
  world.activeCall();
  settle();
  QQuickItem* history = item("call-digits-history");
  QQuickItem* keypad = item("keypad");
  expectNothingCut(item("dtmfColumn"));
  shoot(item("dtmfColumn"), QStringLiteral("dtmf-keypad-history-empty"));
  // Keys 8 pixels apart across and down.
  QQuickItem* one = item("dtmf-1");
  QQuickItem* two = item("dtmf-2");
  QQuickItem* four = item("dtmf-4");
  EXPECT_EQ(two->x() - (one->x() + one->width()), 8);
  EXPECT_EQ(four->y() - (one->y() + one->height()), 8);
  EXPECT_EQ(keypad->height(), 4 * one->height() + 3 * 8);

  const QPointF centre = history->mapToScene(QPointF(history->width() / 2, history->height() / 2));
  QTest::mouseClick(qml.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  EXPECT_TRUE(QTest::qWaitFor([&] { return history->hasActiveFocus(); }, 5000));
  typeText(QStringLiteral("12#"));
  settle();
  QStringList tones;
  for (const auto& call : world.voice.invocations) {
    if (call.operation == QLatin1String("sendDtmf")) tones.append(call.arguments.front());
  }
  EXPECT_EQ(tones, QStringList({"1", "2", "#"}));
  typeText(QStringLiteral("0123456789*#0123456789*#012"));
  settle();
  EXPECT_EQ(world.calls->dtmfDigits().size(), 30);
  shoot(item("dtmfColumn"), QStringLiteral("dtmf-history-full"));
}

INSTANTIATE_TEST_SUITE_P(Themes, DesktopInCallViewsX11Test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "dark" : "light";
                         });

}  // namespace
}  // namespace quillmarsh
