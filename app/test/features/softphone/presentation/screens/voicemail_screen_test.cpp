// The voicemail screen's QML over its real view model, with a scripted player and details loads
// the test answers, on the offscreen platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "qml_fixture.h"
#include "screen_host.h"
#include "voicemail_test_support.h"

namespace quillmarsh {
namespace {

using testing::drainEvents;
using ::testing::ElementsAre;

// Each test calls show() to build the model and then the screen over it, and steers them through
// `script`, `fake` and `loads`. What the model asks of its surroundings is read back from `moves`,
// `deleted` and `script->calls`.
class VoicemailScreenTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on QML that did not
  // load.
  void SetUp() override { ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString(); }
  // The screen goes first because its QML holds a plain pointer to the model. The events both
  // leave behind are then run while the script, the loads and the log still exist.
  void TearDown() override {
    screen.reset();
    model.reset();
    drainEvents();
  }

  // The messages are in the model before the screen is built, so the first layout already has its
  // rows. With the seeded messages, m1 is displayed at once and its details are asked for, which
  // is why tests can answer "m1" straight after this.
  void show(QList<VoicemailMessage> messages, QSizeF size = {1400, 800}) {
    VoicemailScreenOptions options =
        testing::scriptedVoicemailOptions(script, fake, audio.path(), &log);
    VoicemailScreenCallbacks callbacks = testing::recordingVoicemailCallbacks(deleted, moves);
    callbacks.onCall = [this](QString name, QString, QString) { calls.append(name); };
    callbacks.loadDetails = loads.function();
    model = std::make_unique<VoicemailScreenModel>(std::move(callbacks), std::move(options));
    model->setMessages(std::move(messages));
    QString errors;
    // The screen receives the model as a bare QObject pointer, while `model` keeps the ownership.
    // The model therefore has to outlive the screen.
    screen = testing::buildScreen(
        qml, QStringLiteral("VoicemailScreen.qml"),
        {{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}}, size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    drainEvents();
  }
  void settle() { testing::settleVoicemail(*model); }
  // The list lays out the rows a change added or removed at its next polish.
  void drainList() {
    // The wait for polish returns at once when no polish is scheduled, so the change has to reach
    // the list first. The second drain runs what the new layout queued.
    drainEvents();
    QQuickTest::qWaitForPolish(item("voicemail-list-view"));
    drainEvents();
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // False means either that there is no such item or that it, or a parent, is hidden. Tests that
  // need a row to be absent check item() for null instead.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // A missing item gives "(none)", so a comparison fails with a readable value instead of
  // dereferencing null.
  QString text(const char* name) {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("(none)");
  }
  QString tooltip(const char* name) { return item(name)->property("label").toString(); }
  // Positions are relative to the body below the filter row, so a list at the top of the body has
  // y 0. The item has to exist.
  QRectF geometry(const char* name) {
    QQuickItem* found = item(name);
    return QRectF(found->mapToItem(item("voicemail-body"), QPointF(0, 0)), found->size());
  }

  // Members are destroyed in reverse order: the screen, then the model, and only later the loads,
  // the folders and this fixture. The destructor of `loads` fails whatever still waits, by which
  // time the model is gone.
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  QTemporaryDir support;
  AppLog log{AppLogOptions{nullptr, support.path()}};
  QTemporaryDir audio;
  std::shared_ptr<testing::PlayerScript> script = std::make_shared<testing::PlayerScript>();
  // Not owned: the player belongs to the model, so this pointer is good only between show() and
  // the end of that model.
  testing::FakeVoicemailPlayer* fake = nullptr;
  testing::DetailLoads loads;
  // `moves` holds the id and the target folder, as in "m1 saved"; `deleted` holds bare ids.
  QStringList moves, deleted, calls;
  std::unique_ptr<VoicemailScreenModel> model;
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(VoicemailScreenTest, WithoutMessagesTheListAndTheDetailSaySo) {
  show({});
  EXPECT_TRUE(shown("voicemail-empty-list"));
  EXPECT_EQ(text("voicemail-empty-list"), "Nothing here");
  EXPECT_TRUE(shown("voicemail-empty-detail"));
  EXPECT_EQ(text("voicemail-empty-detail"), "No voicemails");
  EXPECT_FALSE(shown("voicemail-detail-scroll"));
}

TEST_F(VoicemailScreenTest, TheListStacksBelow760PixelsAndStandsBesideTheDetailFromThere) {
  // The numbers fit these rules. Stacked, the list takes 40% of the body height, at most 200: 748
  // gives 299.2, so 200, and 348 gives 139.2; the detail starts 16 px lower. Side by side, it
  // takes 30% of the width, kept between 280 and 420: 933 gives 279.9, so 280, 1000 gives 300, and
  // 1600 gives 480, so 420; the detail starts 24 px further right.
  const struct {
    qreal width, height;
    QRectF list;
    qreal detailX, detailY;
  } cases[] = {
      // body height: the screen's less the filter row (36) and its 16 px gap
      {759, 800, {0, 0, 759, 200}, 0, 216},  {759, 400, {0, 0, 759, 139.2}, 0, 155.2},
      {760, 800, {0, 0, 280, 748}, 304, 0},  {933, 800, {0, 0, 280, 748}, 304, 0},
      {1000, 800, {0, 0, 300, 748}, 324, 0}, {1400, 800, {0, 0, 420, 748}, 444, 0},
      {1600, 800, {0, 0, 420, 748}, 444, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // show() replaces the model before the screen, so the old screen has to go first or it would
    // be left pointing at a destroyed model.
    screen.reset();
    model.reset();
    show(testing::seededMessages(), {c.width, c.height});
    const QRectF list = geometry("voicemail-list");
    EXPECT_NEAR(list.x(), c.list.x(), 0.01);
    EXPECT_NEAR(list.width(), c.list.width(), 0.01);
    EXPECT_NEAR(list.height(), c.list.height(), 0.01);
    const QRectF detail = geometry("voicemail-detail");
    EXPECT_NEAR(detail.x(), c.detailX, 0.01);
    EXPECT_NEAR(detail.y(), c.detailY, 0.01);
    // In both layouts the detail reaches the right edge of the screen.
    EXPECT_NEAR(detail.right(), c.width, 0.01);
  }
}

TEST_F(VoicemailScreenTest, TheFiltersAreEightPixelsApartAndShowTheirMessages) {
  show(testing::seededMessages());
  const char* names[] = {"voicemail-filter-all", "voicemail-filter-new",
                         "voicemail-filter-listened", "voicemail-filter-trash"};
  const char* texts[] = {"All", "New", "Listened", "Trash"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(text(names[i]), texts[i]);
    if (i > 0) {
      const QQuickItem* before = item(names[i - 1]);
      // The gap runs from the right edge of one button to the left edge of the next, so it holds
      // whatever width the labels take.
      EXPECT_DOUBLE_EQ(item(names[i])->x() - (before->x() + before->width()), 8);
    }
  }
  EXPECT_EQ(item(names[0])->property("variant").toString(), "filled");
  EXPECT_TRUE(shown("voicemail-item-m1"));
  EXPECT_TRUE(shown("voicemail-item-m2"));
  // "All" leaves out the trash: m3 is in the "deleted" folder and must have no row at all, not
  // just a hidden one.
  EXPECT_FALSE(item("voicemail-item-m3"));

  qml.click(item("voicemail-filter-new"));
  drainList();
  EXPECT_EQ(item("voicemail-filter-new")->property("variant").toString(), "filled");
  EXPECT_TRUE(item("voicemail-item-m1"));
  EXPECT_FALSE(item("voicemail-item-m2"));

  qml.click(item("voicemail-filter-trash"));
  drainList();
  EXPECT_TRUE(item("voicemail-item-m3"));
  EXPECT_FALSE(item("voicemail-item-m1"));
}

TEST_F(VoicemailScreenTest, AListItemShowsTheCallerWithTheUnreadDotAndSelectsOnATap) {
  show(testing::seededMessages());
  QQuickItem* unreadItem = item("voicemail-item-m1");
  QQuickItem* listenedItem = item("voicemail-item-m2");
  // The rows repeat the same object names, so each lookup is limited to one row.
  EXPECT_TRUE(qml.item("voicemail-unread-dot", unreadItem)->isVisible());
  EXPECT_FALSE(qml.item("voicemail-unread-dot", listenedItem)->isVisible());
  EXPECT_EQ(qml.item("voicemail-item-name", unreadItem)->property("font").value<QFont>().weight(),
            QFont::Bold);
  EXPECT_LT(qml.item("voicemail-item-name", listenedItem)->property("font").value<QFont>().weight(),
            QFont::Bold);
  // m1 lasts 125000 ms, which is 125 s, or 2:05.
  EXPECT_EQ(qml.item("voicemail-item-duration", unreadItem)->property("text").toString(), "2:05");
  EXPECT_EQ(
      qml.item("voicemail-item-duration", unreadItem)->property("font").value<QFont>().family(),
      "JetBrains Mono");
  EXPECT_DOUBLE_EQ(listenedItem->y() - (unreadItem->y() + unreadItem->height()), 4);
  EXPECT_DOUBLE_EQ(qml.item("avatarInitials", unreadItem)->parentItem()->width(), 40);

  qml.click(listenedItem);
  drainEvents();
  EXPECT_EQ(model->displayedId(), "m2");
  EXPECT_EQ(text("voicemail-detail-name"), "Alan Turing");
  // Neither showing m1 at the start nor opening m2, which is already in "saved", moves a message.
  EXPECT_TRUE(moves.isEmpty());
  qml.click(item("voicemail-item-m1"));
  drainEvents();
  // Tapping the new message marks it listened, which is a move to the "saved" folder.
  EXPECT_THAT(moves, ElementsAre("m1 saved"));
}

TEST_F(VoicemailScreenTest, ThePlayButtonFollowsTheLoadAndThePlayer) {
  show(testing::seededMessages());
  EXPECT_EQ(tooltip("voicemail-play"), "Loading voicemail audio");
  EXPECT_EQ(item("voicemail-play")->property("icon").toString(), "hourglass");
  EXPECT_EQ(text("voicemail-transcript-empty"), "Loading transcription\u2026");
  EXPECT_TRUE(qml.item("voicemail-transcript-empty")->property("font").value<QFont>().italic());
  EXPECT_EQ(text("voicemail-duration"), "2:05");

  // answer() throws if no load waits for the id, so the ask must have happened by now. These
  // details carry audio but no transcript, hence the text expected below.
  loads.answer("m1", testing::detailsWithAudio("m1"));
  settle();
  EXPECT_EQ(tooltip("voicemail-play"), "Play voicemail");
  EXPECT_EQ(item("voicemail-play")->property("icon").toString(), "play");
  EXPECT_EQ(text("voicemail-transcript-empty"),
            "No transcription is available for this voicemail.");
  qml.click(item("voicemail-play"));
  settle();
  // The source was set when the details came in, so the first press needs only a resume.
  EXPECT_EQ(script->calls.last(), "resume");
  fake->report(AudioPlayerState::playing);
  // Pause once the sound is under way.
  fake->reportPosition(std::chrono::milliseconds(200));
  EXPECT_EQ(tooltip("voicemail-play"), "Pause voicemail");
  EXPECT_EQ(item("voicemail-play")->property("icon").toString(), "pause");

  // The bar at three quarters of its width.
  QQuickItem* bar = item("voicemail-progress");
  EXPECT_DOUBLE_EQ(bar->height(), 5);
  const QPointF at = bar->mapToScene(QPointF(bar->width() * 0.75, 2));
  QTest::mousePress(qml.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  QTest::mouseRelease(qml.window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  settle();
  ASSERT_TRUE(script->calls.last().startsWith("seek "));
  // Three quarters of 125000 ms is 93750. The click point is rounded to whole pixels, so the
  // tolerance is the time one pixel stands for: 250 ms on a bar 500 px wide. mid(5) skips "seek ".
  EXPECT_NEAR(script->calls.last().mid(5).toDouble(), 93750, 125000.0 / bar->width());

  // Details without audio: nothing to play.
  qml.click(item("voicemail-item-m2"));
  // Lets the selection ask for m2's details before they are answered below.
  settle();
  VoicemailDetails silent;
  silent.messageId = "m2";
  silent.transcript = "Lunch on Friday?";
  loads.answer("m2", silent);
  settle();
  EXPECT_EQ(tooltip("voicemail-play"), "Voicemail audio unavailable");
  EXPECT_EQ(text("voicemail-transcript"), "Lunch on Friday?");
  EXPECT_EQ(item("voicemail-transcript")->property("readOnly").toBool(), true);
}

// The play button shows the loading state (an hourglass, "Loading voicemail audio", in the
// accent colour) while the audio is set up in the player, and from the press of play until the
// sound is under way: the player saying it plays is not enough, its position has to move on.
TEST_F(VoicemailScreenTest, ThePlayButtonShowsTheLoadingStateUntilTheSoundStarts) {
  const auto button = [&] {
    // Icon and tooltip are read together on each call, so a state in which only one of them has
    // changed fails the comparison.
    return QStringList{item("voicemail-play")->property("icon").toString(),
                       tooltip("voicemail-play")};
  };
  const QStringList waiting{"hourglass", "Loading voicemail audio"};
  const QStringList playable{"play", "Play voicemail"};
  const QStringList pausable{"pause", "Pause voicemail"};
  // The hold works once: the first setSource clears it, leaves a completer in `held` and stays
  // suspended until the test completes that.
  script->hold = QStringLiteral("setSource");
  show(testing::seededMessages());
  loads.answer("m1", testing::detailsWithAudio("m1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return script->held != nullptr; }, 5000))
      << "the source is being set";
  EXPECT_EQ(button(), waiting) << "the details are in, the audio is not set up yet";
  EXPECT_EQ(text("voicemail-transcript-empty"),
            "No transcription is available for this voicemail.");
  script->held->complete();
  settle();
  EXPECT_EQ(button(), playable);

  // Pressed: waiting for the sound, even once the player says it plays.
  script->held.reset();
  script->hold = QStringLiteral("resume");
  qml.click(item("voicemail-play"));
  // `held` was emptied above. The completer left from setSource would otherwise end this wait
  // before resume had run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return script->held != nullptr; }, 5000));
  EXPECT_EQ(button(), waiting);
  script->held->complete();
  settle();
  fake->report(AudioPlayerState::playing);
  EXPECT_EQ(button(), waiting);
  fake->reportPosition(std::chrono::milliseconds(0));
  EXPECT_EQ(button(), waiting) << "still where it began";
  fake->reportPosition(std::chrono::milliseconds(200));
  EXPECT_EQ(button(), pausable);

  // Paused half-way, then played again: waiting from there until it moves on.
  qml.click(item("voicemail-play"));
  settle();
  EXPECT_EQ(script->calls.last(), "pause");
  fake->report(AudioPlayerState::paused);
  EXPECT_EQ(button(), playable);
  qml.click(item("voicemail-play"));
  settle();
  fake->report(AudioPlayerState::playing);
  EXPECT_EQ(button(), waiting);
  // The pause came at 200 ms, so 400 is the first position beyond it.
  fake->reportPosition(std::chrono::milliseconds(400));
  EXPECT_EQ(button(), pausable);

  // A message that ends before the first tick ends the wait too.
  fake->reportCompleted();
  EXPECT_EQ(button(), playable);
  qml.click(item("voicemail-play"));
  settle();
  // After the end, play goes back to the start before it resumes; mid() picks out the last two
  // operations.
  EXPECT_THAT(script->calls.mid(script->calls.size() - 2), ElementsAre("seek 0", "resume"));
  EXPECT_EQ(button(), waiting);
  fake->reportCompleted();
  EXPECT_EQ(button(), playable);

  // A play that fails: the playback error, and no more waiting.
  script->failing.insert(QStringLiteral("resume"));
  // The name stays in `failing`, so every later resume throws. The seek before it still succeeds,
  // as only "resume" is listed.
  qml.click(item("voicemail-play"));
  settle();
  EXPECT_EQ(button(), playable);
  EXPECT_EQ(text("voicemail-error"), "Voicemail playback failed. Please retry.");
}

TEST_F(VoicemailScreenTest, AnErrorShowsWithTheRetryButtonDisabledWhileLoading) {
  show(testing::seededMessages());
  loads.fail("m1", std::runtime_error("<b>Unable</b> to load voicemail right now."));
  settle();
  EXPECT_TRUE(shown("voicemail-error"));
  EXPECT_EQ(text("voicemail-error"), "<b>Unable</b> to load voicemail right now.");
  // The message contains markup on purpose: it has to appear letter for letter and not be rendered
  // as bold.
  EXPECT_EQ(item("voicemail-error")->property("textFormat").toInt(), int(Qt::PlainText));
  ASSERT_TRUE(shown("retry-voicemail"));
  EXPECT_EQ(text("retry-voicemail"), "Retry loading voicemail");
  EXPECT_TRUE(item("retry-voicemail")->isEnabled());
  qml.click(item("retry-voicemail"));
  drainEvents();
  // The retry asks for the same id a second time, and that load is left waiting so the loading
  // state can be checked.
  EXPECT_THAT(loads.asked, ElementsAre("m1", "m1"));
  // Loading again: the error has gone, and so has the button.
  EXPECT_FALSE(shown("retry-voicemail"));

  VoicemailDetails details;
  details.messageId = "m1";
  details.transcriptError = "The transcript could not be loaded.";
  loads.answer("m1", details);
  settle();
  // The load itself succeeded this time, but a transcript error alone is enough to offer the retry
  // again.
  EXPECT_TRUE(shown("retry-voicemail"));
  EXPECT_TRUE(shown("voicemail-transcript-error"));
  EXPECT_EQ(text("voicemail-transcript-error"), "The transcript could not be loaded.");
  // The error takes the place of the "no transcription" text; the two are not shown together.
  EXPECT_FALSE(shown("voicemail-transcript-empty"));
}

TEST_F(VoicemailScreenTest, TheTrashRestoresAndDeletesForeverOnlyAfterTheDialogSaysDelete) {
  show(testing::seededMessages());
  EXPECT_EQ(tooltip("voicemail-call"), "Call Grace Hopper");
  EXPECT_EQ(tooltip("voicemail-mark-listened"), "Mark listened");
  EXPECT_EQ(tooltip("voicemail-delete"), "Delete voicemail");
  EXPECT_DOUBLE_EQ(item("voicemail-call")->width(), 40);
  EXPECT_DOUBLE_EQ(item("voicemail-play")->width(), 52);
  EXPECT_DOUBLE_EQ(item("voicemail-detail-avatar")->width(), 56);
  // The number is "+1555010" with the last character of the id, so m1 gives +15550101. Only the
  // part before the middle dot is compared, with its trailing space.
  EXPECT_EQ(text("voicemail-detail-subtitle").section(u'\u00b7', 0, 0), "+15550101 ");

  // Outside the trash the move needs no question.
  qml.click(item("voicemail-delete"));
  drainEvents();
  EXPECT_THAT(moves, ElementsAre("m1 deleted"));
  EXPECT_FALSE(model->confirmingDelete());

  qml.click(item("voicemail-filter-trash"));
  drainEvents();
  // The trash displays m3, and there restore and delete forever stand in for call and delete.
  EXPECT_FALSE(shown("voicemail-call"));
  EXPECT_FALSE(shown("voicemail-delete"));
  EXPECT_EQ(tooltip("voicemail-restore"), "Restore voicemail");
  EXPECT_EQ(tooltip("voicemail-delete-forever"), "Delete forever");

  // A Qt Quick popup is a QObject but not a QQuickItem, so item() cannot return it.
  auto dialog = [&] { return screen->findChild<QObject*>("voicemail-delete-dialog"); };
  ASSERT_TRUE(dialog());
  auto ask = [&] {
    qml.click(item("voicemail-delete-forever"));
    // A popup's `opened` turns true only after its enter transition, so the buttons are not
    // clicked while it is still appearing. Closing is awaited through `visible`, which stays true
    // until the exit transition ends.
    return QTest::qWaitFor([&] { return dialog()->property("opened").toBool(); }, 3000);
  };
  ASSERT_TRUE(ask());
  EXPECT_EQ(text("voicemail-delete-title"), "Delete voicemail permanently?");
  EXPECT_EQ(text("voicemail-delete-text"),
            "The voicemail from Katherine Johnson cannot be restored after deletion.");
  EXPECT_EQ(text("voicemail-delete-cancel"), "Cancel");
  EXPECT_EQ(text("voicemail-delete-confirm"), "Delete");
  qml.click(item("voicemail-delete-cancel"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog()->property("visible").toBool(); }, 3000));
  drainEvents();
  EXPECT_TRUE(deleted.isEmpty());

  // Dismissed with Escape: kept.
  ASSERT_TRUE(ask());
  QTest::keyClick(qml.window(), Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog()->property("visible").toBool(); }, 3000));
  drainEvents();
  EXPECT_TRUE(deleted.isEmpty());
  EXPECT_FALSE(model->confirmingDelete());

  ASSERT_TRUE(ask());
  qml.click(item("voicemail-delete-confirm"));
  drainEvents();
  EXPECT_THAT(deleted, ElementsAre("m3"));

  // The test gives the model no new list after the delete, so m3 is still displayed and can be
  // restored.
  qml.click(item("voicemail-restore"));
  drainEvents();
  EXPECT_THAT(moves, ElementsAre("m1 deleted", "m3 saved"));
}

TEST_F(VoicemailScreenTest, TheScreensEndDisposesItsModel) {
  show(testing::seededMessages());
  loads.answer("m1", testing::detailsWithAudio("m1"));
  settle();
  // The folder has to exist first, or finding none at the end would prove nothing.
  ASSERT_EQ(testing::voicemailFolders(audio.path()).size(), 1);
  // Only the screen is destroyed. The test keeps the model, so the dispose seen below comes from
  // the end of the screen.
  screen.reset();
  drainEvents();
  EXPECT_TRUE(model->disposed());
  EXPECT_EQ(script->calls.last(), "dispose");
  EXPECT_TRUE(testing::voicemailFolders(audio.path()).isEmpty());
}

TEST_F(VoicemailScreenTest, TheListAndTheButtonsAnswerTheKeyboard) {
  show(testing::seededMessages());
  loads.answer("m1", testing::detailsWithAudio("m1"));
  settle();
  // The list: down to the second message, Return selects it.
  item("voicemail-list-view")->forceActiveFocus();
  // The list starts on m1, so one step down reaches m2.
  QTest::keyClick(qml.window(), Qt::Key_Down);
  QTest::keyClick(qml.window(), Qt::Key_Return);
  drainEvents();
  EXPECT_EQ(model->displayedId(), "m2");
  // Space can start playback only once m2 has its audio set up.
  loads.answer("m2", testing::detailsWithAudio("m2"));
  settle();

  // Tab reaches the round buttons; Space presses the focused one, and its ring shows.
  QQuickItem* play = item("voicemail-play");
  QQuickItem* face = qml.item("roundIconButtonFace", play);
  // The focus belongs to the inner face, and the button reports it through `focused`. The Tab
  // reason makes it count as keyboard focus, as a real Tab press would.
  face->forceActiveFocus(Qt::TabFocusReason);
  EXPECT_TRUE(play->property("focused").toBool());
  QTest::keyClick(qml.window(), Qt::Key_Space);
  settle();
  EXPECT_EQ(script->calls.last(), "resume");
  QTest::keyClick(qml.window(), Qt::Key_Tab);
  EXPECT_FALSE(play->property("focused").toBool());
}

}  // namespace
}  // namespace quillmarsh
