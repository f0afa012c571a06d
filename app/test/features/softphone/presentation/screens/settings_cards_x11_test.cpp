// The settings screen's calling and audio cards in a real window under Xvfb with openbox, over the
// real session controller and the real local audio test on the fake media engine, walked by keys
// only: Tab and Space open "Speaker" and choose a device; the takeover dialog closed by Escape
// changes nothing and Enter on "Use here" takes the device; the tiles' and the meter's sizes
// measured in the shown window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "screen_host.h"
#include "settings_cards_test_support.h"
#include "x11_window_test_support.h"

#include <QtQml/qqmlextensionplugin.h>

// The screen makes the module's C++ types by name: the module's static plugin registers them.
Q_IMPORT_QML_PLUGIN(Quillmarsh_Softphone_ScreensPlugin)

namespace quillmarsh {
namespace {

using quillmarsh::testing::SettingsCardsWorld;
using quillmarsh::testing::ShellWorld;

// Drives the screen through the keyboard alone in a window that a real window manager has mapped
// and activated. SetUp brings the world, the screen and the window's focus to rest in that order;
// the tests then move with tabTo(), press with key() and read the outcome from the screen's state,
// the takeover dialog or the scripted collaborators.
class SettingsCardsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // Theme transitions finish at once, so nothing is read halfway through one. The pickers' own
    // animation remains, and key() waits for it.
    SpTheme::of(qml.engine())->setTransitionDuration(0);
    world().voice.publish({.audioInputs = QList<VoiceAudioDevice>{{"mic-1", "Headset"}},
                           .audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Headphones"}}});
    world().signIn();
    world().repository.devices.set(
        {{"d-1", "Desk", "ada-desk", false, true}, {"d-2", "Laptop", "ada-lap", true, false}});
    cards.settle();

    {
      // Qt 6.4 crashes creating a component that did not load: report its errors instead.
      QQmlComponent component(
          &qml.engine(),
          QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Softphone/Screens/SettingsScreen.qml")));
      ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    }
    const QSize size(1400, 1200);
    QString errors;
    screen = testing::buildScreen(qml, QStringLiteral("SettingsScreen.qml"),
                                  cards.screenProperties(), size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    // The window manager grants the size asynchronously, and the sizes measured later depend on
    // the final layout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->size() == size; }, 5000));
    qml.window()->requestActivate();
    // Qt Quick gives items active focus only in an active window, so key presses sent earlier
    // could miss the item they are meant for.
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    cards.settle(40);
  }
  void TearDown() override {
    screen.reset();
    cards.settle(20);
  }

  ShellWorld& world() { return cards.world; }
  QQuickItem* item(const QString& name) { return qml.item(name); }
  QObject* state() { return screen->property("state").value<QObject*>(); }
  QString focused() const { return testing::focusedName(qml.window()); }
  // A list opens and closes with a 160 ms animation.
  void key(Qt::Key key) {
    QTest::keyClick(qml.window(), key);
    cards.settle(250);
  }
  // Tabs forward until the named item has the focus; false after `limit` presses.
  bool tabTo(const QString& name, int limit = 120) {
    // The key is sent directly rather than through key(), whose 250 ms would add up to 30 s over
    // 120 presses; at 5 ms the same walk takes about 0.6 s. The short settle lets the focus move
    // before its name is compared.
    return testing::tabUntil([&] { return focused() == name; }, limit,
                             [&] {
                               QTest::keyClick(qml.window(), Qt::Key_Tab);
                               cards.settle(5);
                             });
  }
  // The dialog is a popup, not an Item, so it is reached as an object under the calling card.
  QObject* takeoverDialog() {
    return item(QStringLiteral("settings-card-calling"))
        ->findChild<QObject*>(QStringLiteral("settings-takeover-dialog"));
  }

  // Declared first so that the window manager runs before the window is made and is still there
  // when the window is destroyed.
  testing::OpenboxSession openbox;
  SettingsCardsWorld cards;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas"),
                          QStringLiteral("import Quillmarsh.Softphone.Screens")};
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(SettingsCardsX11Test, TabAndSpaceOpenTheSpeakerPickerAndChooseADevice) {
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-speaker-header"))) << focused().toStdString();
  key(Qt::Key_Space);
  // Openers are numbered: 2 is the speaker's picker, and 0 in the next test is the device's.
  ASSERT_EQ(state()->property("openPicker").toInt(), 2);
  QQuickItem* tile = item(QStringLiteral("settings-picker-speaker-option-spk-1"));
  ASSERT_TRUE(tile && tile->isVisible());
  EXPECT_DOUBLE_EQ(tile->height(), 56);
  EXPECT_DOUBLE_EQ(item(QStringLiteral("settings-picker-speaker-option-system"))->height(), 56);

  // The low limit is part of the check: the option has to follow its header within six presses,
  // not merely be reachable somewhere on the screen.
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-speaker-option-spk-1"), 6))
      << focused().toStdString();
  key(Qt::Key_Space);
  ASSERT_TRUE(ShellWorld::spin([&] {
    return state()->property("toast").toString() == "Speaker: Headphones";
  })) << state()->property("toast").toString().toStdString();
  const auto selected = world().voice.last(QStringLiteral("selectAudioOutput"));
  ASSERT_TRUE(selected);
  // The voice call receives the device's id, while the toast shows its label.
  EXPECT_EQ(selected->arguments, QStringList{"spk-1"});
}

TEST_F(SettingsCardsX11Test, EscapeCancelsTheTakeoverAndEnterOnUseHereTakesTheDevice) {
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-device-header"))) << focused().toStdString();
  key(Qt::Key_Space);
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-device-option-d-2"), 6))
      << focused().toStdString();
  key(Qt::Key_Space);
  QObject* dialog = takeoverDialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dialog->property("visible").toBool());
  // With the focus already on the confirming button, Enter alone can answer, as the last step
  // does.
  EXPECT_EQ(focused(), "settings-takeover-use-here") << "the dialog's answer has the focus";

  key(Qt::Key_Escape);
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_TRUE(world().repository.deviceChoices.isEmpty());
  EXPECT_EQ(state()->property("toast").toString(), "");
  EXPECT_EQ(state()->property("openPicker").toInt(), 0) << "the picker stays open";

  // The full limit applies here, because the test does not assume where the focus rests once the
  // dialog has closed.
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-device-option-d-2")))
      << focused().toStdString();
  key(Qt::Key_Space);
  ASSERT_TRUE(dialog->property("visible").toBool()) << "it asks again";
  ASSERT_EQ(focused(), "settings-takeover-use-here");
  key(Qt::Key_Return);
  // Recording the choice is asynchronous, so the wait comes before the checks on the dialog and
  // the toast.
  ASSERT_TRUE(ShellWorld::spin([&] { return !world().repository.deviceChoices.isEmpty(); }));
  cards.settle(30);
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_EQ(world().repository.deviceChoices.value(0), (std::pair<QString, bool>{"d-2", true}));
  EXPECT_EQ(state()->property("toast").toString(), "Device: Laptop");
}

TEST_F(SettingsCardsX11Test, TheMeterHasEighteenSegmentsOfFourteenPixels) {
  ASSERT_TRUE(tabTo(QStringLiteral("settings-picker-microphone-header")))
      << focused().toStdString();
  key(Qt::Key_Space);
  QQuickItem* meter = item(QStringLiteral("settings-microphone-meter-segments"));
  ASSERT_TRUE(meter && meter->isVisible());
  QList<QRectF> segments;
  for (int i = 0; i < 18; ++i) {
    QQuickItem* segment = item(QStringLiteral("settings-meter-segment-%1").arg(i));
    ASSERT_TRUE(segment) << i;
    segments.append(QRectF(segment->mapToScene(QPointF(0, 0)), segment->size()));
  }
  // The loop above proves that at least 18 segments exist; the absent nineteenth proves that there
  // are no more.
  EXPECT_EQ(item(QStringLiteral("settings-meter-segment-18")), nullptr);
  for (int i = 0; i < 18; ++i) {
    EXPECT_DOUBLE_EQ(segments[i].height(), 14) << i;
    EXPECT_GT(segments[i].width(), 0) << i;
    if (i > 0) {
      // The tolerance allows for fractional widths. A meter 411 wide, for example, gives 51 to its
      // 17 gaps and leaves 360 for the segments, 20 each if shared equally, but other widths do
      // not divide so evenly.
      EXPECT_NEAR(segments[i].left() - segments[i - 1].right(), 3, 1e-6) << i;
    }
  }
  // From the first left edge to the last right edge the segments must fill the meter, with no
  // slack at either end.
  EXPECT_NEAR(segments[17].right() - segments[0].left(), meter->width(), 1e-6);
}

}  // namespace
}  // namespace quillmarsh
