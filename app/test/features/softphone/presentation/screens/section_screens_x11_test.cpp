// Both section screens in a real window under Xvfb with openbox: the voicemail screen walked
// (select, play, seek, trash, restore) over a scripted player and a mailbox double that answers
// every change with a new list, as the session controller does; the Part's sizes measured in the
// shown window; light and dark screenshots in screenshots/ beside this test (or
// $QUILLMARSH_SCREENSHOT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "core/theme/sp_theme.h"
#include "features/softphone/presentation/screens/page_storage.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "screen_host.h"
#include "voicemail_test_support.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::drainEvents;
using ::testing::ElementsAre;

// Walks the section screens in a real window, checking measured sizes, the calls that reach the
// scripted player and the folder moves that reach the mailbox. A click goes through the QML screen
// to the view model, whose callbacks change the fixture's mailbox and hand the whole list back
// with setMessages. Details and playback reports come from the test itself, so it must answer each
// load it depends on and settle before it checks the result. The mailbox, the moves and the player
// script outlast a rebuild of the screen, so a second layout starts from what the first one left.
QCoro::Task<> finished() {
  co_return;
}

class SectionScreensX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    // With no theme transition, colours do not depend on how long a test has waited.
    SpTheme::of(qml.engine())->setTransitionDuration(0);
  }
  // The screen holds a plain pointer to the model, so it must go first. Draining afterwards runs
  // what the two left in the event queue.
  void TearDown() override {
    screen.reset();
    model.reset();
    drainEvents();
  }

  // The screen at `size`, with a 24 px margin in the window.
  void showVoicemail(QSizeF size) {
    screen.reset();
    model.reset();
    auto player = std::make_unique<testing::FakeVoicemailPlayer>(script);
    // The model takes over the player through the options, so this plain pointer is good only
    // until the model is reset. Each call to showVoicemail() sets it anew.
    fake = player.get();
    VoicemailScreenOptions options;
    options.player = std::move(player);
    options.files.temporaryFolder = [path = audio.path()] { return testing::folderTask(path); };
    options.files.log = &log;
    options.log = &log;
    VoicemailScreenCallbacks callbacks;
    callbacks.onCall = [](QString, QString, QString) {};
    callbacks.onDeleteForever = [this](QString id) {
      mailbox.removeIf([&](const VoicemailMessage& m) { return m.id == id; });
      // The model does not edit its own list here: it gets the changed mailbox back, just as after
      // a folder change below.
      model->setMessages(mailbox);
      return finished();
    };
    callbacks.onFolderChange = [this](QString id, QString folder) {
      moves.append(id + u' ' + folder);
      for (VoicemailMessage& m : mailbox)
        if (m.id == id) m.folder = folder;
      model->setMessages(mailbox);
      return finished();
    };
    callbacks.loadDetails = loads.function();
    model = std::make_unique<VoicemailScreenModel>(std::move(callbacks), std::move(options));
    // The callbacks reach the model through the fixture's pointer, so messages are handed over
    // only once that pointer is set.
    model->setMessages(mailbox);
    QString errors;
    screen = testing::buildScreen(
        qml, QStringLiteral("VoicemailScreen.qml"),
        {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}}, size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    // Adds 24 px on each side, so a 1400 x 800 screen gets a 1448 x 848 window.
    const QSize window = (size + QSizeF(48, 48)).toSize();
    qml.window()->resize(window);
    // The window manager applies a resize in its own time, so the test waits for the new size
    // before it places the screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->size() == window; }, 5000));
    screen->setX(24);
    screen->setY(24);
    screen->setSize(size);
    settle();
  }
  void settle() {
    drainEvents();
    testing::waitFor(model->audioChainSettled());
    drainEvents();
    QTest::qWait(30);
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  void click(const char* name) {
    ASSERT_TRUE(item(name)) << name;
    qml.click(item(name));
    settle();
  }

  void screenshot(const QString& name) {
    // Each theme drawn past the buttons' 200 ms colour change.
    testing::saveWindowInBothThemes(
        qml.window(), SpTheme::of(qml.engine()), 300,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)), name);
  }

  // Openbox comes first so that it is running before the window is made and is destroyed after it.
  // Further down, the folders and the log precede the model that uses them, and the model precedes
  // the screen.
  testing::OpenboxSession openbox;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  QTemporaryDir support;
  AppLog log{AppLogOptions{nullptr, support.path()}};
  QTemporaryDir audio;
  std::shared_ptr<testing::PlayerScript> script = std::make_shared<testing::PlayerScript>();
  testing::FakeVoicemailPlayer* fake = nullptr;
  testing::DetailLoads loads;
  QList<VoicemailMessage> mailbox = testing::seededMessages();
  QStringList moves;
  std::unique_ptr<VoicemailScreenModel> model;
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(SectionScreensX11Test, TheVoicemailScreenIsWalkedInTheShownWindow) {
  showVoicemail({1400, 800});
  // Showing the screen is enough to ask for the details of m1, with no click.
  ASSERT_TRUE(loads.pending("m1"));
  loads.answer("m1", testing::detailsWithAudio("m1", "Call me back about the compiler."));
  settle();

  // The sizes, measured in the window.
  EXPECT_DOUBLE_EQ(item("voicemail-list")->width(), 420);
  // The 420 px list and a 24 px gap put the detail at 444.
  EXPECT_DOUBLE_EQ(item("voicemail-detail")->x(), 444);
  EXPECT_DOUBLE_EQ(item("voicemail-detail-avatar")->width(), 56);
  EXPECT_DOUBLE_EQ(item("voicemail-play")->width(), 52);
  EXPECT_DOUBLE_EQ(item("voicemail-call")->width(), 40);
  EXPECT_DOUBLE_EQ(item("voicemail-progress")->height(), 5);
  EXPECT_DOUBLE_EQ(item("voicemail-filter-new")->x() -
                       (item("voicemail-filter-all")->x() + item("voicemail-filter-all")->width()),
                   8);
  EXPECT_EQ(item("voicemail-transcript")->property("text").toString(),
            "Call me back about the compiler.");
  screenshot(QStringLiteral("voicemail-1400"));

  // Select the listened message, then the new one again (marked listened at once).
  click("voicemail-item-m2");
  EXPECT_EQ(model->displayedId(), "m2");
  loads.answer("m2", testing::detailsWithAudio("m2"));
  settle();
  click("voicemail-item-m1");
  // The only move so far is that of m1, so selecting the already listened m2 caused none.
  EXPECT_THAT(moves, ElementsAre("m1 saved"));
  loads.answer("m1", testing::detailsWithAudio("m1", "Call me back about the compiler."));
  settle();
  ASSERT_TRUE(model->audioReady());

  // Play, then seek at a quarter of the bar.
  click("voicemail-play");
  EXPECT_EQ(script->calls.last(), "resume");
  fake->report(AudioPlayerState::playing);
  // Pause once the sound is under way.
  fake->reportPosition(std::chrono::milliseconds(200));
  settle();
  EXPECT_EQ(item("voicemail-play")->property("label").toString(), "Pause voicemail");
  QQuickItem* bar = item("voicemail-progress");
  // The bar is only 5 px high, so 2 px down is inside it.
  const QPoint quarter = bar->mapToScene(QPointF(bar->width() / 4, 2)).toPoint();
  QTest::mousePress(qml.window(), Qt::LeftButton, Qt::NoModifier, quarter);
  QTest::mouseRelease(qml.window(), Qt::LeftButton, Qt::NoModifier, quarter);
  settle();
  ASSERT_TRUE(script->calls.last().startsWith("seek "));
  // Skips the five characters of "seek " to read the milliseconds. A quarter of the bar is 31250,
  // so the full bar stands for 125000 ms; the 400 ms allowance covers rounding the click to a
  // whole pixel.
  EXPECT_NEAR(script->calls.last().mid(5).toDouble(), 31250, 400);
  fake->reportPosition(std::chrono::milliseconds(31250));
  settle();
  EXPECT_EQ(item("voicemail-position")->property("text").toString(), "0:31");

  // To the trash and back.
  click("voicemail-delete");
  // Delete only moves the message to the deleted folder, which is why it can be restored below.
  EXPECT_EQ(moves.last(), "m1 deleted");
  EXPECT_EQ(model->displayedId(), "m2");
  click("voicemail-filter-trash");
  EXPECT_TRUE(item("voicemail-item-m1"));
  click("voicemail-item-m1");
  EXPECT_TRUE(item("voicemail-restore")->isVisible());
  EXPECT_FALSE(item("voicemail-call")->isVisible());
  click("voicemail-restore");
  EXPECT_EQ(moves.last(), "m1 saved");
  // The trash filter is still on, so the restored message leaves this list and shows up again
  // under the filter for all.
  EXPECT_FALSE(item("voicemail-item-m1"));
  click("voicemail-filter-all");
  EXPECT_TRUE(item("voicemail-item-m1"));

  // Stacked at 700 px, a message selected.
  showVoicemail({700, 800});
  // (the walk's last selection is still waiting too)
  while (loads.pending("m1"))
    loads.answer("m1", testing::detailsWithAudio("m1", "Call me back about the compiler."));
  settle();
  EXPECT_DOUBLE_EQ(item("voicemail-list")->width(), 700);
  EXPECT_DOUBLE_EQ(item("voicemail-list")->height(), 200);
  // Stacked, the detail starts below the 200 px list and a 16 px gap.
  EXPECT_DOUBLE_EQ(item("voicemail-detail")->y(), 216);
  screenshot(QStringLiteral("voicemail-700"));
}

TEST_F(SectionScreensX11Test, TheFeatureCodesScreenInTheShownWindow) {
  PageStorage storage;
  QString errors;
  qml.window()->resize(1100, 900);
  ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->width() == 1100; }, 5000));
  screen = testing::buildScreen(
      qml, QStringLiteral("FeatureCodesScreen.qml"),
      {{QStringLiteral("pageStorage"), QVariant::fromValue<QObject*>(&storage)}}, {1100, 900},
      &errors);
  ASSERT_TRUE(screen) << errors.toStdString();
  screen->setX(24);
  screen->setY(24);
  // The window stays at 1100 x 900, so the 24 px offset leaves 1076 x 876. That is still wider
  // than the 1000 px cap checked next.
  screen->setSize({1076, 876});
  QTest::qWait(50);
  EXPECT_DOUBLE_EQ(item("feature-codes-content")->width(), 1000);
  EXPECT_TRUE(item("feature-codes-right")->isVisible());
  EXPECT_DOUBLE_EQ(item("feature-codes-right")->x(), 510);
  for (QQuickItem* box : qml.items("feature-code-box")) EXPECT_DOUBLE_EQ(box->width(), 64);
  screenshot(QStringLiteral("feature-codes-1100"));
}

}  // namespace
}  // namespace quillmarsh
