// The settings screen's frame on the offscreen platform over the real session controller: the
// layout by width, the pickers' capped lists, one open picker, the appearance selector, the
// toast on the fake clock, the failing appearance change, the footer, the empty log list and the
// troubleshooting menus.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "features/softphone/presentation/screens/settings_screen_actions.h"
#include "features/softphone/presentation/screens/settings_screen_state.h"
#include "features/softphone/presentation/screens/troubleshooting_settings.h"
#include "quillmarsh/testing/notify_spies.h"
#include "settings_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::SettingsWorld;
using testing::ShellWorld;

// Turns the loop for its whole bound, since the condition never holds. Bindings, layouts and
// queued signals have had their turn before a test reads the items.
void settle() {
  ShellWorld::spin([] { return false; }, 30);
}

// Builds the real screen from QML and reads it back through object names, the state object and the
// troubleshooting model. A test calls show before it uses any of these, and often prepares the
// world first, so that the screen starts from it.
class SettingsScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // Without transitions, a size or colour read after settle is the final one and not a step on
    // the way to it.
    SpTheme::of(qml.engine())->setTransitionDuration(0);
  }
  // The screen goes while the world and the engine still stand, and the loop then turns for
  // whatever its destruction has left queued.
  void TearDown() override {
    screen.reset();
    settle();
  }
  // The old screen is destroyed before the new one is built, so a lookup by name cannot meet both.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void show(QSizeF size) {
    screen.reset();
    QString errors;
    screen = world.buildScreen(qml, size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    settle();
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // Null if the screen's property holds an object of another type. It must be called after show,
  // because there is no screen before that.
  SettingsScreenState* state() {
    return qobject_cast<SettingsScreenState*>(screen->property("state").value<QObject*>());
  }
  TroubleshootingSettingsModel* troubleshooting() {
    return qobject_cast<TroubleshootingSettingsModel*>(
        item("troubleshooting")->property("model").value<QObject*>());
  }
  QString shown(const char* menu) { return item(menu)->property("displayText").toString(); }
  // Up or Down on the closed menu, as often as asked: each press chooses the next option.
  void press(const char* menu, Qt::Key key, int times) {
    // The keys are sent to the window, which passes them to the item with active focus, so the
    // menu has to be given it first. The loop is settled once after the last press, not between
    // presses.
    item(menu)->forceActiveFocus();
    for (int i = 0; i < times; ++i) QTest::keyClick(qml.window(), key);
    settle();
  }

  SettingsWorld world;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(SettingsScreenTest, TheColumnsStandSideBySideFrom800PxAndTheContentIsAtMost1100) {
  // The gap is 16 px. At 800 px each column gets (800 - 16) / 2 = 392. At 1400 px the content
  // stops at 1100, stands (1400 - 1100) / 2 = 150 from the left, and leaves (1100 - 16) / 2 = 542
  // for each column. One pixel below 800 there is a single column of the full width.
  struct Case {
    double width;
    double column;
    double contentX;
    bool sideBySide;
  } table[] = {{799, 799, 0, false}, {800, 392, 0, true}, {1400, 542, 150, true}};
  for (const Case& c : table) {
    show({c.width, 900});
    QQuickItem* left = item("settings-left-column");
    QQuickItem* right = item("settings-right-column");
    QQuickItem* content = item("settings-content");
    ASSERT_TRUE(left && right && content);
    EXPECT_DOUBLE_EQ(content->width(), std::min(c.width, 1100.0)) << c.width;
    EXPECT_DOUBLE_EQ(content->x(), c.contentX) << c.width;
    EXPECT_DOUBLE_EQ(left->width(), c.column) << c.width;
    EXPECT_DOUBLE_EQ(right->width(), c.column) << c.width;
    if (c.sideBySide) {
      // Positions are relative to the content, so the window's width does not enter: at 1400 px
      // the right column starts at 542 + 16 = 558.
      EXPECT_DOUBLE_EQ(right->x(), c.column + 16) << c.width;
      EXPECT_DOUBLE_EQ(right->y(), left->y()) << c.width;
    } else {
      EXPECT_DOUBLE_EQ(right->x(), 0) << c.width;
      // Stacked, the right column follows the left one with the same gap of 16 px.
      EXPECT_DOUBLE_EQ(right->y(), left->y() + left->height() + 16) << c.width;
    }
    QQuickItem* troubleshooting = item("settings-card-troubleshooting");
    // The troubleshooting card belongs to neither column and takes the whole content width, also
    // where the columns stand side by side.
    EXPECT_DOUBLE_EQ(troubleshooting->width(), content->width());
    // 24 px free under the content.
    EXPECT_DOUBLE_EQ(item("settings-scroll")->property("contentHeight").toDouble(),
                     content->height() + 24);
  }
}

TEST_F(SettingsScreenTest, TheCardsStandInTheirOrder) {
  show({1400, 900});
  QStringList titles;
  // All card titles share one object name, so a card that is added, dropped or moved shows up in
  // this single comparison.
  for (QQuickItem* title : qml.items("settings-card-title"))
    titles.append(title->property("text").toString());
  EXPECT_EQ(titles, QStringList({"Profile photo", "Appearance", "Your status", "Calling", "Audio",
                                 "Support", "Troubleshooting"}));
}

TEST_F(SettingsScreenTest, ACappedPickerScrollsInSixtyPixelRows) {
  const char* body =
      "ExpandablePickerRow { objectName: 'p'; width: 400; label: 'Speaker'; emptyText: 'None';"
      " expanded: true; rowCap: 3; selectedKey: 'b'; options: %1 }";
  // Builds a QML array literal with keys from a onwards, so two options are a and b with the
  // values 0 and 1. With a single option the selected key b matches none, which must not change
  // the height.
  auto options = [](int n) {
    QStringList list;
    for (int i = 0; i < n; ++i)
      list.append(QStringLiteral("{key: '%1', value: %2, title: 'T%2', subtitle: 'S%2'}")
                      .arg(QChar(u'a' + i))
                      .arg(i));
    return u'[' + list.join(u',') + u']';
  };
  // Each row takes 60 px with 4 px between rows. Five options are capped at three: 3 * 60 + 2 * 4
  // = 188. Two give 2 * 60 + 4 = 124, and one gives 60. The cap is an upper limit, so a short list
  // leaves no empty space.
  for (const auto& [n, height] : {std::pair{5, 188.0}, {2, 124.0}, {1, 60.0}}) {
    testing::QmlFixture picker(QString::fromLatin1(body).arg(options(n)),
                               QStringLiteral("import Quillmarsh.Softphone.Screens"));
    ASSERT_TRUE(picker.loaded()) << picker.errors().toStdString();
    settle();
    QQuickItem* list = picker.item(QStringLiteral("p-list"));
    ASSERT_TRUE(list);
    EXPECT_DOUBLE_EQ(list->height(), height) << n;
    EXPECT_EQ(list->property("boundsBehavior").toInt(), 0 /* StopAtBounds */);
    QQuickItem* tile = picker.item(QStringLiteral("p-option-a"));
    ASSERT_TRUE(tile);
    // The tile itself is 56 px high, 4 px less than the row it stands in.
    EXPECT_DOUBLE_EQ(tile->height(), 56);
  }
}

TEST_F(SettingsScreenTest, AnEmptyPickerShowsItsEmptyTextAndSelect) {
  testing::QmlFixture picker(
      "ExpandablePickerRow { objectName: 'p'; width: 400; label: 'Microphone';"
      " emptyText: 'No microphones found'; expanded: true; options: [] }",
      QStringLiteral("import Quillmarsh.Softphone.Screens"));
  ASSERT_TRUE(picker.loaded()) << picker.errors().toStdString();
  settle();
  EXPECT_EQ(picker.item("picker-subtitle")->property("text"), "No microphones found");
  EXPECT_EQ(picker.item("picker-value")->property("text"), "Select");
  QQuickItem* empty = picker.item("picker-empty");
  EXPECT_TRUE(empty->isVisible());
  EXPECT_TRUE(empty->property("font").value<QFont>().italic());
  // The spoken name carries the label and the empty text, not the word Select that stands in the
  // value's place.
  EXPECT_EQ(picker.evaluate(picker.item("p-header"), "Accessible.name"),
            "Microphone, No microphones found");
}

TEST_F(SettingsScreenTest, TheShownOptionAndTheMarkedTile) {
  testing::QmlFixture picker(
      "ExpandablePickerRow { objectName: 'p'; width: 400; label: 'Speaker'; emptyText: '';"
      " expanded: true; selectedKey: 'gone'; options: [{key: 'a', title: 'Desk', subtitle:"
      " 'Speaker', badge: 'In use'}, {key: 'b', title: 'Head', subtitle: 'Speaker'}] }",
      QStringLiteral("import Quillmarsh.Softphone.Screens"));
  ASSERT_TRUE(picker.loaded()) << picker.errors().toStdString();
  settle();
  // No key matches: the header shows the first option, and no tile is marked.
  EXPECT_EQ(picker.item("picker-value")->property("text"), "Desk");
  EXPECT_FALSE(picker.item("p-option-a")->property("selected").toBool());
  EXPECT_FALSE(picker.item("p-option-b")->property("selected").toBool());
  // The badge is put in capitals for display only, as the option says In use. The spoken name of
  // the tile has title and subtitle and leaves the badge out.
  EXPECT_EQ(picker.item("picker-option-badge")->property("text"), "IN USE");
  EXPECT_EQ(picker.evaluate(picker.item("p-option-a"), "Accessible.name"), "Desk, Speaker");
  EXPECT_EQ(picker.evaluate(picker.item("p-header"), "Accessible.name"), "Speaker, Desk");
  // Whether the list is open is told in the description, so the header's name stays the same in
  // both states.
  EXPECT_EQ(picker.evaluate(picker.item("p-header"), "Accessible.description"), "expanded");
}

TEST_F(SettingsScreenTest, OpeningOnePickerClosesTheOther) {
  show({1400, 900});
  state()->togglePicker(SettingsScreenState::Device);
  EXPECT_EQ(state()->openPicker(), SettingsScreenState::Device);
  state()->togglePicker(SettingsScreenState::Speaker);
  EXPECT_EQ(state()->openPicker(), SettingsScreenState::Speaker);
  // Toggling the picker that is already open closes it, which leaves none open.
  state()->togglePicker(SettingsScreenState::Speaker);
  EXPECT_EQ(state()->openPicker(), std::nullopt);
}

TEST_F(SettingsScreenTest, APickerIsOneOfTheFourAndNoPickerOrAnyOtherValueIsNone) {
  show({1400, 900});
  // Written as the saving picker, and toggled while the device picker is open.
  struct Case {
    // The third value follows from the device picker being open: toggling device closes it,
    // toggling one of the other three puts that one in its place, and a value that names no
    // picker, such as 4 or -2, leaves device open.
    SettingsPicker written;
    std::optional<SettingsPicker> held;
    std::optional<SettingsPicker> openAfterToggle;
  } table[] = {
      {SettingsPicker::device, SettingsPicker::device, std::nullopt},
      {SettingsPicker::callerId, SettingsPicker::callerId, SettingsPicker::callerId},
      {SettingsPicker::speaker, SettingsPicker::speaker, SettingsPicker::speaker},
      {SettingsPicker::microphone, SettingsPicker::microphone, SettingsPicker::microphone},
      {SettingsPicker::noPicker, std::nullopt, SettingsPicker::device},
      {SettingsPicker(4), std::nullopt, SettingsPicker::device},
      {SettingsPicker(-2), std::nullopt, SettingsPicker::device},
  };
  for (const Case& c : table) {
    // Starts from a real picker, so a row that expects none proves that the write cleared the
    // value. If an unknown value were just ignored, speaker would still be held.
    state()->setSavingPicker(SettingsPicker::speaker);
    // Written by property name, the way a binding reaches it, and not through the typed setter.
    // Read back the same way, none becomes noPicker, since the property's type has no empty value.
    ASSERT_TRUE(state()->setProperty("savingPicker", QVariant::fromValue(c.written)));
    EXPECT_EQ(state()->savingPicker(), c.held) << int(c.written);
    EXPECT_EQ(state()->property("savingPicker").value<SettingsPicker>(),
              c.held.value_or(SettingsPicker::noPicker))
        << int(c.written);
    // Closes what the row before has left open. After the noPicker row the device picker is still
    // open, and without this step the next toggle would close it instead of opening it.
    if (const auto open = state()->openPicker()) state()->togglePicker(*open);
    state()->togglePicker(SettingsPicker::device);
    state()->togglePicker(c.written);
    EXPECT_EQ(state()->openPicker(), c.openAfterToggle) << int(c.written);
  }
  // QML names them and reads none as NoPicker.
  state()->setSavingPicker(std::nullopt);
  EXPECT_EQ(qml.evaluate(state(), "savingPicker === SettingsPicker.NoPicker"), true);
  qml.evaluate(state(), "savingPicker = SettingsPicker.Microphone");
  EXPECT_EQ(state()->savingPicker(), SettingsPicker::microphone);
}

TEST_F(SettingsScreenTest, EveryTapOfASegmentCallsTheChangeTheSelectedOneToo) {
  world.signIn();
  show({1400, 900});
  QQuickItem* selector = item("appearance-selector");
  ASSERT_TRUE(selector);
  // The selector's signal is declared in QML and has no C++ member to point to, so the spy takes
  // it by its signature.
  QSignalSpy changes(selector, SIGNAL(change(int)));
  qml.click(item("appearance-light"));
  // The second tap falls on the segment that the first has just chosen. A selector that reported
  // only differences would emit once here.
  qml.click(item("appearance-light"));
  settle();
  ASSERT_EQ(changes.size(), 2);
  EXPECT_EQ(changes[0][0].toInt(), int(AppAppearance::light));
  EXPECT_EQ(changes[1][0].toInt(), int(AppAppearance::light));
  qml.click(item("appearance-dark"));
  settle();
  EXPECT_EQ(world.controller->appearance(), AppAppearance::dark);
  EXPECT_EQ(qml.evaluate(item("appearance-dark"), "Accessible.name"), "Dark");
  EXPECT_EQ(qml.evaluate(item("appearance-dark"), "Accessible.selected"), true);
}

TEST_F(SettingsScreenTest, TheAppearanceAndTheToastAnnounceTheirOwnGroups) {
  world.signIn();
  show({1400, 900});
  // Attached after the sign-in and the first layout, so that only the signals of the tap and the
  // toast are counted.
  testing::NotifySpies spies(state());
  qml.click(item("appearance-dark"));
  settle();
  ASSERT_EQ(world.controller->appearance(), AppAppearance::dark);
  EXPECT_EQ(spies.count("appearanceChanged"), 1);
  // The appearance has its own signal. If it shared one with the profile or the pickers, each
  // change would make their bindings run again for nothing.
  EXPECT_EQ(spies.count("profileChanged"), 0);
  EXPECT_EQ(spies.count("pickersChanged"), 0);
  spies.clear();
  state()->showToast(QStringLiteral("Speaker updated"));
  EXPECT_EQ(spies.fired(), QStringList{"toastChanged"});
}

TEST_F(SettingsScreenTest, AFailingAppearanceChangeIsLoggedAndShownWithoutAToast) {
  world.signIn();
  // Set before the tap, so the repository refuses the change that the tap asks for.
  world.repository.appearanceFailure = QStringLiteral("The preference could not be saved.");
  show({1400, 900});
  qml.click(item("appearance-dark"));
  ASSERT_TRUE(ShellWorld::spin([&] { return world.snackBars.showing(); }));
  EXPECT_EQ(world.snackBars.text(), "The preference could not be saved.");
  // The controller keeps the light appearance, so the refused choice does not remain in force.
  EXPECT_EQ(world.controller->appearance(), AppAppearance::light);
  const QList<AppLogEntry> logged = world.logged(QStringLiteral("settings_screen._setAppearance"));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_EQ(logged[0].level(), LogSeverity::error);
  EXPECT_EQ(logged[0].source(), LogSource::settings);
  // The failure goes to the snack bar, and the toast, which confirms a change, stays empty.
  EXPECT_EQ(state()->toast(), "");
}

TEST_F(SettingsScreenTest, ANewerToastReplacesTheShownOneAndRunsItsOwn2400Ms) {
  show({1400, 900});
  state()->showToast(QStringLiteral("Speaker updated"));
  world.clock.advance(1000ms);
  state()->showToast(QStringLiteral("Microphone updated"));
  EXPECT_EQ(state()->toast(), "Microphone updated");
  // The first toast was due to end at 2400 ms. This step reaches 1000 + 2399 = 3399 ms, so the
  // text could not still stand there if the old timer were running or had been kept for the new
  // message.
  world.clock.advance(2399ms);
  EXPECT_EQ(state()->toast(), "Microphone updated");
  world.clock.advance(1ms);
  EXPECT_EQ(state()->toast(), "");
  // The same message again restarts its timer.
  state()->showToast(QStringLiteral("Saved"));
  world.clock.advance(2000ms);
  state()->showToast(QStringLiteral("Saved"));
  // The second Saved came at 2000 ms and lasts until 4400. At 4000 ms it is still shown, where the
  // first one's time would have ended at 2400.
  world.clock.advance(2000ms);
  EXPECT_EQ(state()->toast(), "Saved");
  settle();
  QQuickItem* toast = item("settings-toast");
  // A disabled item takes no clicks, so the toast does not block the controls it lies over.
  EXPECT_FALSE(toast->isEnabled());
  EXPECT_EQ(item("settings-toast-message")->property("text"), "Saved");
}

// The longest confirmation, the speaker test's, shows whole inside its toast: it wraps, never cut.
TEST_F(SettingsScreenTest, TheSpeakerTestsToastShowsItsWholeSentence) {
  show({1400, 900});
  state()->showToast(QString::fromLatin1(SettingsScreenActions::kSpeakerTestToast));
  settle();
  QQuickItem* toast = item("settings-toast");
  QQuickItem* message = item("settings-toast-message");
  ASSERT_TRUE(toast && message);
  EXPECT_FALSE(message->property("truncated").toBool())
      << "cut: " << message->property("text").toString().toStdString();
  // Both rectangles are mapped to the scene, because the message and the toast each have their own
  // coordinates and could not be compared directly.
  const QRectF box = toast->mapRectToScene(QRectF(0, 0, toast->width(), toast->height()));
  // Uses the height of the laid-out text and not that of its item, since text can be drawn beyond
  // the bottom of an item that is too low for it.
  const QRectF drawn = message->mapRectToScene(
      QRectF(0, 0, message->width(), message->property("contentHeight").toReal()));
  EXPECT_TRUE(box.contains(drawn)) << "the sentence reaches out of its toast";
  // The width is limited, so the long sentence has to fit by wrapping and not by widening the
  // toast.
  EXPECT_LE(toast->width(), 360);
}

TEST_F(SettingsScreenTest, ErrorsAreTheFailuresTexts) {
  // Needs no screen, as the function is static. Three kinds of failure are covered: an API failure
  // gives its message without the status code, a thrown QString is itself the text, and a standard
  // exception gives its what().
  EXPECT_EQ(SettingsScreenState::failureText(
                std::make_exception_ptr(KazooApiException(QStringLiteral("Denied."), 403))),
            "Denied.");
  EXPECT_EQ(SettingsScreenState::failureText(std::make_exception_ptr(QStringLiteral("A text"))),
            "A text");
  EXPECT_EQ(SettingsScreenState::failureText(std::make_exception_ptr(std::runtime_error("boom"))),
            "boom");
}

TEST_F(SettingsScreenTest, TheFooterWaitsForTheVersionAndThePhotoCardForTheSession) {
  // The gate must be in place before the screen is built, because the version is asked for from
  // then on. While it is incomplete, the footer shows its loading text.
  world.versionGate = std::make_shared<Completer<void>>();
  show({1400, 900});
  EXPECT_EQ(item("settings-footer")->property("text"), "Quillmarsh · Loading version…");
  EXPECT_EQ(item("settings-profile-photo")->property("initials"), "?");
  world.versionGate->complete();
  settle();
  EXPECT_EQ(item("settings-footer")->property("text"), "Quillmarsh · Version 1.4.2 (build 57)");
  // The sign-in happens with the screen already standing, so the initials have to follow the
  // session and not just the state at construction.
  world.signIn();
  settle();
  EXPECT_EQ(item("settings-profile-photo")->property("initials"), "AL");
}

TEST_F(SettingsScreenTest, AnEmptyLogReadsZeroAndNoMatchingLogs) {
  world.startLogs();
  // Both stores are emptied after the logs have started, because either could still supply
  // entries. Each clear is waited for, so the screen is built on an empty log.
  QCoro::waitFor(world.journal.clear());
  QCoro::waitFor(world.log.clear());
  show({1400, 900});
  // The section is opened through its property and not by a tap, as opening it is not what this
  // test is about.
  item("troubleshooting")->setProperty("logsOpen", true);
  settle();
  EXPECT_EQ(item("recent-logs-title")->property("text").toString(), "Recent logs (0)");
  EXPECT_EQ(item("log-showing")->property("text").toString(),
            "Showing 0 of 0 matching entries · newest first");
  EXPECT_TRUE(item("log-empty")->isVisible());
  EXPECT_EQ(item("log-empty")->property("text"), "No matching logs");
  EXPECT_EQ(item("troubleshooting-softphone")->property("text"), "Softphone: Registered");
  EXPECT_EQ(item("troubleshooting-storage")->property("text"), "Storage: local files");
}

TEST_F(SettingsScreenTest, TheLogFiltersChooseAValueByKeysAndComeBackToAll) {
  world.startLogs();
  show({1400, 900});
  item("troubleshooting")->setProperty("logsOpen", true);
  settle();
  TroubleshootingSettingsModel* panel = troubleshooting();
  ASSERT_TRUE(panel);
  // The number of presses counts from the All row at the top. In the severity menu trace, debug,
  // info and warning follow it, so four presses down reach warning and above, and as many up
  // return to All.
  struct Case {
    const char* menu;
    int down;
    const char* there;
    std::function<bool()> choseThere;
    const char* all;
    std::function<bool()> choseAll;
  } table[] = {
      {"log-severity", 4, "warning and above",
       [&] { return panel->levelFilter() == LogSeverity::warning; }, "All levels",
       [&] { return !panel->levelFilter(); }},
      {"log-source", 2, "sip", [&] { return panel->sourceFilter() == LogSource::sip; },
       "All sources", [&] { return !panel->sourceFilter(); }},
  };
  for (const Case& c : table) {
    EXPECT_EQ(shown(c.menu), c.all) << c.menu;
    press(c.menu, Qt::Key_Down, c.down);
    EXPECT_EQ(shown(c.menu), c.there) << c.menu;
    // The shown text and the model's filter are checked apart, since a menu could change its own
    // text without passing the choice on.
    EXPECT_TRUE(c.choseThere()) << c.menu;
    press(c.menu, Qt::Key_Up, c.down);
    EXPECT_EQ(shown(c.menu), c.all) << c.menu;
    EXPECT_TRUE(c.choseAll()) << c.menu;
  }
  // A filter set in C++ is what the menu shows, and the list follows it.
  world.log.write(LogSeverity::error, LogSource::auth, QStringLiteral("Denied"));
  world.clock.advance(200ms);
  panel->setLevelFilter(LogSeverity::error);
  panel->setSourceFilter(LogSource::auth);
  settle();
  EXPECT_EQ(shown("log-severity"), "error and above");
  EXPECT_EQ(shown("log-source"), "auth");
  // Qt's arg replaces both %1 marks with the same number, so this expects that every matching
  // entry is shown.
  EXPECT_EQ(
      item("log-showing")->property("text").toString(),
      QStringLiteral("Showing %1 of %1 matching entries · newest first").arg(panel->shownCount()));
  // Asks for at least one entry and not for exactly one, as the world may have logged others. It
  // also keeps the loop below from passing on an empty list.
  EXPECT_GE(panel->shownCount(), 1);
  for (const AppLogEntry& entry : panel->logs()->entries()) {
    EXPECT_EQ(entry.source(), LogSource::auth);
    EXPECT_EQ(entry.level(), LogSeverity::error);
  }
}

TEST_F(SettingsScreenTest, TheCaptureLevelMenuChangesTheLogsLevel) {
  world.startLogs();
  show({1400, 900});
  TroubleshootingSettingsModel* panel = troubleshooting();
  ASSERT_TRUE(panel);
  // The rest counts its steps from debug, so a different starting level has to end the test here.
  ASSERT_EQ(world.log.level(), LogSeverity::debug);
  EXPECT_EQ(shown("capture-level"), "debug");
  press("capture-level", Qt::Key_Down, 1);
  // The new level is saved asynchronously, and the log and the status line are read only once the
  // panel is no longer busy.
  ASSERT_TRUE(ShellWorld::spin([&] { return !panel->busy(); }));
  EXPECT_EQ(world.log.level(), LogSeverity::info);
  EXPECT_EQ(item("troubleshooting-status")->property("text"), "Capture level updated");
  EXPECT_EQ(shown("capture-level"), "info");
  // One change at a time: the menu waits while one is saved.
  for (int i = 0; i < 2; ++i) {
    // One press for each round, with a wait after it: info goes to debug and then to trace. Two
    // presses in one call would send the second while the first is still being saved.
    press("capture-level", Qt::Key_Up, 1);
    ASSERT_TRUE(ShellWorld::spin([&] { return !panel->busy(); }));
  }
  EXPECT_EQ(world.log.level(), LogSeverity::trace);
  EXPECT_EQ(shown("capture-level"), "trace");
}

}  // namespace
}  // namespace quillmarsh
