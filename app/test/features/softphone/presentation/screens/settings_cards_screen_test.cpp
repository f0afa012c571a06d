// The settings screen's Your status, Calling, Audio and Support cards in the real screen QML over
// the real session controller and the real local audio test on the fake media engine, on the
// offscreen platform: what a person sees and what their clicks do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmarsh/window_manager/window_manager.h"

#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "core/platform/desktop_phone_links.h"
#include "core/platform/phone_link_defaults.h"
#include "features/softphone/presentation/screens/settings_screen_actions.h"
#include "qml_fixture.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "screen_host.h"
#include "settings_cards_test_support.h"

#include <QtQml/qqmlextensionplugin.h>

// The screen makes the module's C++ types by name: the module's static plugin registers them.
Q_IMPORT_QML_PLUGIN(Quillmarsh_Softphone_ScreensPlugin)

namespace quillmarsh {
namespace {

using quillmarsh::testing::QmlFixture;
using quillmarsh::testing::SettingsCardsWorld;
using quillmarsh::testing::ShellWorld;
using webrtc::FakeOperation;

// Each test sets up the signed-in world in SetUp, changes what it needs, then calls show() to
// build the screen, and from there works through clicks and reads properties back by object name.
// The clock is the world's own and moves only when a test advances it, while settle() and spin()
// run the real event loop so that queued work and animations can finish.
class SettingsCardsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so a QML load error is reported
    // here once instead of as a row of failed lookups.
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // Devices are offered but none is marked as selected, which is why the speaker's header later
    // reads "System default".
    world().voice.publish({.audioInputs = QList<VoiceAudioDevice>{{"mic-1", "Headset"}},
                           .audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Headphones"}}});
    world().repository.user.callerIdOptions = {"+15550100", "+15550101", "+15550102", "+15550103",
                                               "+15550104"};
    world().signIn();
    // The two flags decide what the device tests see: "Desk" comes up as the current device on
    // this computer, while choosing "Laptop" raises the takeover dialog.
    world().repository.devices.set(
        {{"d-1", "Desk", "ada-desk", false, true}, {"d-2", "Laptop", "ada-lap", true, false}});
    cards.settle();
  }
  // The screen ends while the controller and the snack bar host it was given still exist, and the
  // short settle lets the work its end has queued run before the fixture's members go.
  void TearDown() override {
    screen.reset();
    cards.settle(20);
  }

  ShellWorld& world() { return cards.world; }
  // Kept out of SetUp so that a test can first change the devices, script a failure or install a
  // phone link host. The ASSERT macros need a function that returns void, so the result is left in
  // the screen member. state() and the checks on items need this call first.
  void show(QSizeF size = {1400, 1400}) {
    {
      // Qt 6.4 crashes creating a component that did not load: report its errors instead.
      QQmlComponent component(
          &qml.engine(),
          QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Softphone/Screens/SettingsScreen.qml")));
      ASSERT_FALSE(component.isError()) << component.errorString().toStdString();
    }
    QString errors;
    screen = testing::buildScreen(qml, QStringLiteral("SettingsScreen.qml"),
                                  cards.screenProperties(), size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    cards.settle(30);
  }
  QQuickItem* item(const QString& name) { return qml.item(name); }
  // An item that was not found reads "(none)", so the comparison fails with a readable value
  // instead of a crash on a null pointer.
  QString text(QQuickItem* found) {
    return found ? found->property("text").toString() : QStringLiteral("(none)");
  }
  QString label(const QString& name) {
    QQuickItem* found = item(name);
    return found ? found->property("label").toString() : QStringLiteral("(none)");
  }
  // The screen's own state object carries openPicker, savingPicker and toast, through which the
  // tests see results that no single item shows.
  QObject* state() { return screen->property("state").value<QObject*>(); }
  // The 250 ms spent after each click outlast the list's animation by 90 ms, so the next lookup or
  // click meets items at rest. An ASSERT that fails here ends only this helper, not the test that
  // called it.
  void click(const QString& name) {
    QQuickItem* found = item(name);
    ASSERT_TRUE(found) << name.toStdString();
    qml.click(found);
    // A list opens and closes with a 160 ms animation.
    cards.settle(250);
  }
  // The value text of a support row.
  QString rowValue(const QString& row) {
    // Rows share the object names of their parts, so the row is found first and the value is then
    // looked up inside it.
    return text(qml.item(QStringLiteral("settings-row-value"), item(row)));
  }
  QString rowDetail(const QString& row) {
    return text(qml.item(QStringLiteral("settings-row-detail"), item(row)));
  }
  // The flags come in segment order, so count(true) gives how many are lit. All 18 segments have
  // to exist when this is called, for each one is read directly.
  QList<bool> litSegments() {
    QList<bool> lit;
    for (int i = 0; i < 18; ++i)
      lit.append(
          item(QStringLiteral("settings-meter-segment-%1").arg(i))->property("lit").toBool());
    return lit;
  }

  // Declared before the QML engine and the screen, so it is destroyed after them: the screen holds
  // plain pointers to this world's controller and snack bar host.
  SettingsCardsWorld cards;
  QmlFixture qml{QStringLiteral("Item {}"), QStringLiteral("import Quillmarsh.Softphone.Screens")};
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(SettingsCardsScreenTest, TheCardsShowTheControllersValues) {
  show();
  EXPECT_TRUE(item("settings-status-available")->property("selected").toBool());
  EXPECT_FALSE(item("settings-status-dnd")->property("selected").toBool());
  QQuickItem* device = item("settings-picker-device");
  // The pickers share the names of their inner parts as well, so the search is confined to the
  // device picker.
  EXPECT_EQ(text(qml.item("picker-value", device)), "Desk");
  EXPECT_EQ(text(qml.item("picker-subtitle", device)), "ada-desk · this computer");
  EXPECT_EQ(text(qml.item("picker-value", item("settings-picker-caller-id"))), "Default");
  EXPECT_EQ(text(qml.item("picker-value", item("settings-picker-speaker"))), "System default");
  EXPECT_EQ(rowValue("settings-row-api"), "Connected");
  EXPECT_EQ(rowValue("settings-row-registration"), "Registered");
  EXPECT_EQ(rowValue("settings-row-background-calls"), "Enabled");
  EXPECT_EQ(rowDetail("settings-row-phone-links"),
            "Use Quillmarsh for phone links. Calls start when you are signed in and connected.");
  EXPECT_EQ(text(item("phone-link-default-button")), "Choose default");
  EXPECT_EQ(text(item("settings-refresh")), "Refresh");
  // The item exists while the list is closed; only its visibility changes, so a check for null
  // would not tell the two states apart.
  EXPECT_FALSE(item("settings-speaker-test")->isVisible())
      << "the test shows only while its list is open";
}

TEST_F(SettingsCardsScreenTest, BackgroundCallsSayWhatClosingTheWindowDoes) {
  show();
  ASSERT_TRUE(screen->window());
  // The manager belongs to the window that holds the screen. The row has to follow its close
  // setting as it changes, without the screen being built again.
  WindowManager* manager = WindowManager::of(*screen->window());
  EXPECT_EQ(rowValue("settings-row-background-calls"), "Enabled");
  EXPECT_EQ(rowDetail("settings-row-background-calls"),
            "Closing the window keeps the phone available. Use Quit to stop receiving calls.");
  // A host without a notification area ends the program on close, and says so.
  manager->setCloseHides(false);
  EXPECT_EQ(rowValue("settings-row-background-calls"), "Off");
  EXPECT_EQ(rowDetail("settings-row-background-calls"),
            "This desktop has no notification area, so closing the window quits Quillmarsh and "
            "stops calls.");
  // One may appear later.
  manager->setCloseHides(true);
  EXPECT_EQ(rowValue("settings-row-background-calls"), "Enabled");
}

// The descriptions under "Click to call" and "Background calls" stand whole, wrapped under their
// labels: in the widest columns a maximised window gives (542 px), at the narrowest two-column
// width and in one narrow column; the row grows to hold them, clear of the control beside them.
TEST_F(SettingsCardsScreenTest, RowDescriptionsWrapWholeUnderTheirLabels) {
  // Label, text and control may have different parents, so their positions can be compared only
  // once they are mapped to the scene.
  const auto sceneRect = [](QQuickItem* at) {
    return QRectF(at->mapToScene(QPointF(0, 0)), at->size());
  };
  for (const double width : {1400.0, 800.0, 480.0}) {
    SCOPED_TRACE(width);
    show({width, 1600});
    struct Row {
      const char* name;
      const char* beside;
    };
    for (const Row& row : {Row{"settings-row-phone-links", "phone-link-default-button"},
                           Row{"settings-row-background-calls", "settings-row-value"}}) {
      SCOPED_TRACE(row.name);
      QQuickItem* rowItem = item(row.name);
      ASSERT_TRUE(rowItem);
      QQuickItem* label = qml.item(QStringLiteral("settings-row-label"), rowItem);
      QQuickItem* detail = qml.item(QStringLiteral("settings-row-detail"), rowItem);
      QQuickItem* beside = qml.item(QString::fromLatin1(row.beside), rowItem);
      ASSERT_TRUE(label && detail && beside);
      // Neither check is enough alone: a text cut to one line has no wrapping, and a wrapped text
      // may still be cut at its last line. Not truncated and more than one line together mean that
      // it stands whole and wrapped.
      EXPECT_FALSE(detail->property("truncated").toBool()) << text(detail).toStdString();
      EXPECT_GT(detail->property("lineCount").toInt(), 1) << "too long for one line here";
      const QRectF shown = sceneRect(detail);
      EXPECT_GE(shown.top(), sceneRect(label).bottom());
      EXPECT_GE(shown.top(), sceneRect(rowItem).top());
      // The painted height and width are measured rather than the item's box, since text can run
      // past a box that itself fits the row, and a box can be wider than its longest line.
      EXPECT_LE(shown.top() + detail->property("contentHeight").toDouble(),
                sceneRect(rowItem).bottom());
      EXPECT_LE(shown.left() + detail->property("contentWidth").toDouble(),
                sceneRect(beside).left());
    }
    // The old screen goes before the next width is built. Otherwise two screens would stand side
    // by side during show(), because the new one is made before the assignment drops the old.
    screen.reset();
    cards.settle(20);
  }
}

// Both tiles are checked after the click, since marking the new status without clearing the old
// one would leave two selected.
TEST_F(SettingsCardsScreenTest, DoNotDisturbFollowsTheStoredSession) {
  show();
  click("settings-status-dnd");
  EXPECT_TRUE(item("settings-status-dnd")->property("selected").toBool());
  EXPECT_FALSE(item("settings-status-available")->property("selected").toBool());
}

TEST_F(SettingsCardsScreenTest, FiveCallerNumbersShowThreeRowsThatScroll) {
  show();
  click("settings-picker-caller-id-header");
  QQuickItem* list = item("settings-picker-caller-id-list");
  ASSERT_TRUE(list);
  // The height stays that of three rows although there are six options; the count comes from the
  // list's model, not from the rows in view.
  EXPECT_EQ(list->height(), 188);
  EXPECT_EQ(list->property("options").toList().size(), 6) << "Default and five numbers";
}

TEST_F(SettingsCardsScreenTest, WithNoDeviceSelectedNoTileIsMarkedButTheHeaderShowsTheFirst) {
  // This replaces the devices from SetUp before the screen is built. With no device flagged as
  // selected, the header falls back to the first in the list, while the tiles mark nothing.
  world().repository.devices.set(
      {{"d-1", "Desk", "", false, false}, {"d-2", "Laptop", "", false, false}});
  show();
  click("settings-picker-device-header");
  EXPECT_EQ(text(qml.item("picker-value", item("settings-picker-device"))), "Desk");
  EXPECT_FALSE(item("settings-picker-device-option-d-1")->property("selected").toBool());
  EXPECT_FALSE(item("settings-picker-device-option-d-2")->property("selected").toBool());
}

TEST_F(SettingsCardsScreenTest, TheTakeoverDialogCancelsOrUsesTheDeviceHere) {
  show();
  click("settings-picker-device-header");
  click("settings-picker-device-option-d-2");
  auto* actions = state()->findChild<SettingsScreenActions*>();
  ASSERT_TRUE(actions);
  ASSERT_TRUE(actions->confirmingTakeover());
  // A popup is a QObject but not an Item, so it is searched for as a plain object under the card
  // that owns it.
  QObject* dialog = item("settings-card-calling")->findChild<QObject*>("settings-takeover-dialog");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(text(item("settings-takeover-title")), "Use Laptop here?");
  EXPECT_EQ(text(item("settings-takeover-text")),
            "This softphone is registered on another computer. Continuing may move incoming "
            "calls to this app.");
  // 0x10 is Popup.CloseOnEscape by itself. Qt's default is 0x11, which adds closing on a press
  // outside, and that would let a stray click dismiss the question.
  EXPECT_EQ(dialog->property("closePolicy").toInt(), 0x10) << "only Escape closes it";
  click("settings-takeover-cancel");
  EXPECT_FALSE(dialog->property("visible").toBool());
  EXPECT_TRUE(world().repository.deviceChoices.isEmpty());
  EXPECT_EQ(state()->property("toast").toString(), "");

  // Cancelling leaves the picker open, so the tile can be clicked again without opening the header
  // first.
  click("settings-picker-device-option-d-2");
  ASSERT_TRUE(dialog->property("visible").toBool()) << "it asks again";
  click("settings-takeover-use-here");
  // The choice reaches the repository asynchronously, so the test waits for its record and then
  // settles to let the toast and the closing picker follow.
  ASSERT_TRUE(ShellWorld::spin([&] { return !world().repository.deviceChoices.isEmpty(); }));
  cards.settle(30);
  // A choice confirmed in the dialog is recorded with true beside the device's id.
  EXPECT_EQ(world().repository.deviceChoices.value(0), (std::pair<QString, bool>{"d-2", true}));
  EXPECT_EQ(state()->property("toast").toString(), "Device: Laptop");
  EXPECT_EQ(state()->property("openPicker").toInt(), -1);
}

TEST_F(SettingsCardsScreenTest, AFailingChangeShowsTheSnackBarAndKeepsThePickerOpen) {
  // The scripted failure is keyed by the name of the voice call and has to be in place before the
  // option is clicked.
  world().voice.failures[QStringLiteral("selectAudioOutput")] =
      QStringLiteral("The speaker is gone.");
  show();
  click("settings-picker-speaker-header");
  click("settings-picker-speaker-option-spk-1");
  EXPECT_EQ(cards.snackBars.text(), "The speaker is gone.");
  // Picker 2 is the speaker's, and -1 in savingPicker means that no change is being saved. A
  // failed save must clear the busy mark yet leave the list open for another try.
  EXPECT_EQ(state()->property("openPicker").toInt(), 2);
  EXPECT_EQ(state()->property("savingPicker").toInt(), -1);
  EXPECT_FALSE(qml.item("picker-busy", item("settings-picker-speaker"))->isVisible());
}

TEST_F(SettingsCardsScreenTest, TheTestButtonsReadTheRunningTestAndTheMeterLightsAboveItsSteps) {
  show();
  click("settings-picker-speaker-header");
  EXPECT_EQ(label("settings-speaker-test-button"), "Test speaker");
  click("settings-speaker-test-button");
  EXPECT_EQ(label("settings-speaker-test-button"), "Stop speaker test");
  EXPECT_EQ(state()->property("toast").toString(),
            "Speak to hear yourself through the selected speaker.");

  // Opening the microphone's list closes the speaker's but does not stop the test. Both buttons
  // read the same running test, so this one already offers to stop it.
  click("settings-picker-microphone-header");
  EXPECT_FALSE(item("settings-speaker-test")->isVisible()) << "one list open at a time";
  EXPECT_EQ(label("settings-microphone-test-button"), "Stop test");
  QQuickItem* segments = item("settings-microphone-meter-segments");
  // A Repeater is itself an Item among its parent's children, hence 18 + 1 = 19.
  ASSERT_EQ(segments->childItems().size(), 19) << "18 segments and their repeater";
  QQuickItem* first = item("settings-meter-segment-0");
  EXPECT_EQ(first->height(), 14);
  EXPECT_EQ(first->property("radius").toDouble(), 2);
  EXPECT_EQ(item("settings-meter-segment-1")->x() - first->x() - first->width(), 3);

  // Exactly (i + 1) / 18 leaves segment i dark.
  cards.fake.peerConnection(0).setStats(
      {{"MS", "media-source", 0, {{"kind", "audio"}, {"audioLevel", 1.0}}}});
  // The level is set before the clock moves, so a reading that falls due within these 150 ms finds
  // it. Segment 16 lights because 1.0 is above 17/18, about 0.944; segment 17 would need more than
  // 18/18 and stays dark, which makes 17.
  world().clock.advance(std::chrono::milliseconds(150));
  cards.settle(30);
  EXPECT_EQ(litSegments().count(true), 17) << "a level of 1.0 is not above 18 / 18";

  // Stopping from the microphone's side ends the test that the speaker's button started; the
  // speaker's list is then opened again to see that its button has returned too.
  click("settings-microphone-test-button");
  EXPECT_EQ(label("settings-microphone-test-button"), "Test mic");
  EXPECT_EQ(litSegments().count(true), 0);
  click("settings-picker-speaker-header");
  EXPECT_EQ(label("settings-speaker-test-button"), "Test speaker");
}

TEST_F(SettingsCardsScreenTest, TheTimeOutRestoresBothButtonsAndDarkensTheMeter) {
  show();
  click("settings-picker-microphone-header");
  click("settings-microphone-test-button");
  EXPECT_EQ(label("settings-microphone-test-button"), "Stop test");
  // Eight seconds pass on the world's clock at once, so the time-out is reached without a real
  // wait.
  world().clock.advance(std::chrono::seconds(8));
  cards.settle(30);
  EXPECT_EQ(label("settings-microphone-test-button"), "Test mic");
  EXPECT_EQ(litSegments().count(true), 0);
}

TEST_F(SettingsCardsScreenTest, RefreshReadsSyncingAndRestsWhileARefreshRuns) {
  show();
  QQuickItem* refresh = item("settings-refresh");
  QQuickItem* ring = item("settings-refresh-ring");
  EXPECT_FALSE(ring->isVisible());
  // The gate holds the refresh unfinished, so the busy look can be examined for as long as the
  // checks take.
  world().repository.syncGate = std::make_shared<Completer<void>>();
  click("settings-refresh");
  ASSERT_TRUE(world().controller->isSyncing());
  EXPECT_EQ(text(refresh), "Syncing");
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_TRUE(ring->isVisible());
  EXPECT_EQ(ring->width(), 13);
  EXPECT_EQ(rowValue("settings-row-api"), "Refreshing");
  // The exchange empties the gate before completing it, so a sync started by the continuation is
  // not held again, and the returned pointer keeps the completer alive during the call.
  std::exchange(world().repository.syncGate, nullptr)->complete();
  ASSERT_TRUE(ShellWorld::spin([&] { return !world().controller->isSyncing(); }));
  cards.settle(30);
  EXPECT_EQ(text(item("settings-refresh")), "Refresh");
}

TEST_F(SettingsCardsScreenTest, ChooseDefaultShowsTheHostsAnswerInTheSnackBar) {
  // Messages between the two ends are posted to the event loop, so the answer arrives after the
  // click has returned and has to be waited for.
  InProcessMessengerPair pair{[](std::function<void()> task) {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
  }};
  MethodChannel host{pair.host(), DesktopPhoneLinks::kChannelName};
  // The host answers with an error, and its message, not its code, is what the snack bar must
  // show.
  host.setMethodCallHandler([](const MethodCall&, MethodResultSink result) {
    result.error("settings_failed",
                 "Phone links are ready. Open Windows Settings > Apps > Default apps and choose "
                 "Quillmarsh for TEL and CALLTO.");
  });
  PhoneLinkDefaults::install(&pair.application());
  show();
  click("phone-link-default-button");
  ASSERT_TRUE(ShellWorld::spin([&] { return cards.snackBars.showing(); }));
  EXPECT_EQ(cards.snackBars.text(),
            "Phone links are ready. Open Windows Settings > Apps > Default apps and choose "
            "Quillmarsh for TEL and CALLTO.");
  // The installed pointer refers to the local pair, so it is cleared before the pair goes out of
  // scope.
  PhoneLinkDefaults::install(nullptr);
}

TEST_F(SettingsCardsScreenTest, TheScreensEndClosesARunningTest) {
  show();
  click("settings-picker-microphone-header");
  click("settings-microphone-test-button");
  // One running test uses two peer connections, and both must be closed once the screen is gone.
  // The fake engine belongs to the world, so it can still be asked afterwards.
  ASSERT_EQ(cards.fake.peerConnectionCount(), 2u);
  screen.reset();
  cards.settle(30);
  EXPECT_TRUE(cards.fake.peerConnection(0).closed());
  EXPECT_TRUE(cards.fake.peerConnection(1).closed());
}

}  // namespace
}  // namespace quillmarsh
