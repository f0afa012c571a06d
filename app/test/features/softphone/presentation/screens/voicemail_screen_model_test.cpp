// The voicemail screen's view model over a scripted player and details loads the test answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"
#include "quillmarsh/testing/wait_for.h"
#include "screen_host.h"
#include "voicemail_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::drainEvents;
using ::testing::ElementsAre;
using testing::voicemailFolders;

// These three texts are compared word for word with what the model shows, so a change of wording
// there has to be made here too.
const QString kClearText = QStringLiteral("The previous voicemail audio could not close.");
const QString kFormatText = QStringLiteral("The voicemail audio format could not be opened.");
const QString kPlaybackText = QStringLiteral("Voicemail playback failed. Please retry.");

// One screen's model with everything it is handed.
struct Rig {
  // The model is built in the body, after the members it is handed: the options carry pointers to
  // the clock and the log, and the callbacks write into the lists below. The clock is set both for
  // the audio files and for the model itself.
  Rig() {
    VoicemailScreenOptions options =
        testing::scriptedVoicemailOptions(script, fake, audio.path(), &log);
    options.files.clock = &clock;
    options.clock = &clock;
    VoicemailScreenCallbacks callbacks = testing::recordingVoicemailCallbacks(deleted, moves);
    // A call is flattened into one string, such as "Grace Hopper|+15550101|GH", so a single
    // comparison covers all three arguments.
    callbacks.onCall = [this](QString name, QString number, QString initials) {
      calls.append(name + u'|' + number + u'|' + initials);
    };
    callbacks.loadDetails = loads.function();
    model = std::make_unique<VoicemailScreenModel>(std::move(callbacks), std::move(options));
  }
  // The model's end queues its disposal. Draining here runs that work while the script, the log
  // and the audio folder still exist; left to the member destructors, it could run after they were
  // gone.
  ~Rig() {
    model.reset();
    drainEvents();
  }

  // Lets queued work run (the frame after a change) and the audio chain finish.
  void settle() { testing::settleVoicemail(*model); }

  // m1 shown with its audio installed.
  void installFirst() {
    // The first settle lets the deferred load be asked for, since there is nothing to answer
    // before that. The second lets the answer pass through the file and the player. Afterwards the
    // script has recorded stop, release and setSource, which later tests skip or build on.
    model->setMessages(testing::seededMessages());
    settle();
    loads.answer(QStringLiteral("m1"), testing::detailsWithAudio(QStringLiteral("m1")));
    settle();
    ASSERT_TRUE(model->audioReady());
  }

  QStringList folders() const { return voicemailFolders(audio.path()); }

  // Entries are copied out in log order, so what a test holds does not change when more is logged.
  std::vector<AppLogEntry> logged(const QString& operation) {
    std::vector<AppLogEntry> found;
    for (const AppLogEntry& entry : log.entries())
      if (entry.operation() == operation) found.push_back(entry);
    return found;
  }

  // Declaration order is part of the setup: the log takes the clock's address and the support
  // folder's path, so both come before it, and the model comes last so that it is destroyed first.
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  QTemporaryDir audio;
  std::shared_ptr<testing::PlayerScript> script = std::make_shared<testing::PlayerScript>();
  // Borrowed, not owned: it is null until the scripted options fill it in, and the tests use it to
  // report states, durations and positions as the player would.
  testing::FakeVoicemailPlayer* fake = nullptr;
  // Loads stay pending until a test answers or fails them by message id, and `asked` keeps the ids
  // in the order requested.
  testing::DetailLoads loads;
  // Each move is recorded as the id and the target folder, such as "m1 saved".
  QStringList moves;
  QStringList deleted;
  QStringList calls;
  std::unique_ptr<VoicemailScreenModel> model;
};

class VoicemailScreenModelTest : public ::testing::Test {
 protected:
  Rig rig;
  // This refers to the object owned by the rig, so it must not be used once rig.model has been
  // reset.
  VoicemailScreenModel& model = *rig.model;
};

// Part seconds are cut off, not rounded, so 59999999 us stays at 0:59. Minutes run on past the
// hour: 3725 s is 62 minutes and 5 seconds. The display ends at 5999:59, one second short of 100
// hours, and a negative length shows as 0:00.
TEST(VoicemailFormatDurationTest, WholeSecondsAsMinutesAndTwoDigitsClampedToTheDisplay) {
  const struct {
    std::chrono::microseconds duration;
    const char* shown;
  } cases[] = {
      {0us, "0:00"},      {999ms, "0:00"},  {247s, "4:07"},
      {125000ms, "2:05"}, {3725s, "62:05"}, {359999s, "5999:59"},
      {100h, "5999:59"},  {-5s, "0:00"},    {59999999us, "0:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::formatVoicemailDuration(c.duration), QString::fromLatin1(c.shown))
        << c.duration.count();
  }
}

// "all" means everything outside the trash. "unread" counts as new just like "new", and a folder
// the filters do not know, here "urgent", falls under listened, so such a message is still
// reachable.
TEST(VoicemailFilterTest, EachFilterShowsItsFolders) {
  using F = VoicemailFilter;
  const struct {
    const char* folder;
    bool all, fresh, listened, trash;
  } cases[] = {
      {"new", true, true, false, false},    {"unread", true, true, false, false},
      {"saved", true, false, true, false},  {"deleted", false, false, false, true},
      {"urgent", true, false, true, false},
  };
  for (const auto& c : cases) {
    VoicemailMessage m;
    m.folder = QString::fromLatin1(c.folder);
    EXPECT_EQ(detail::passesVoicemailFilter(m, F::all), c.all) << c.folder;
    EXPECT_EQ(detail::passesVoicemailFilter(m, F::newMessages), c.fresh) << c.folder;
    EXPECT_EQ(detail::passesVoicemailFilter(m, F::listened), c.listened) << c.folder;
    EXPECT_EQ(detail::passesVoicemailFilter(m, F::trash), c.trash) << c.folder;
  }
}

// The model picks the first message by itself, which must not count as listening: no move is
// recorded, although the details are loaded.
TEST_F(VoicemailScreenModelTest, TheFirstMessageLoadsAfterTheFirstFrameWithoutBeingMarked) {
  model.setMessages(testing::seededMessages());
  EXPECT_TRUE(rig.loads.asked.isEmpty());  // not before the frame
  drainEvents();
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1"));
  EXPECT_EQ(model.displayedId(), "m1");
  EXPECT_TRUE(model.loading());
  EXPECT_TRUE(rig.moves.isEmpty());
  // Before the player knows the length, the message's own length is the total.
  EXPECT_EQ(model.durationText(), "2:05");
  EXPECT_EQ(model.transcriptText(), "");
  EXPECT_FALSE(model.audioReady());

  // The surrounding spaces and the line break are there to show that the transcript is trimmed
  // before it is displayed.
  rig.loads.answer("m1", testing::detailsWithAudio("m1", "  Call me back about the compiler.\n"));
  rig.settle();
  EXPECT_TRUE(model.audioReady());
  EXPECT_FALSE(model.loading());
  EXPECT_EQ(model.transcriptText(), "Call me back about the compiler.");
  // The clearing steps run before an installation even when no earlier audio exists, so stop and
  // release come first here as well.
  EXPECT_THAT(rig.script->calls, ElementsAre("stop", "release", "setSource"));
  ASSERT_EQ(rig.folders().size(), 1);
  ASSERT_EQ(rig.script->sourcesSeen.size(), 1);
  // The player is given a path inside the test's own folder, so the audio was written to a file
  // before the source was set.
  EXPECT_TRUE(rig.script->sourcesSeen[0].startsWith(rig.audio.path()));

  // The list shows the filter's messages with their labels; m1 is the selected one.
  const auto& items = *model.visibleMessageRows();
  // Three messages are seeded, but m3 lies in the trash and the default filter leaves it out.
  ASSERT_EQ(items.count(), 2);
  EXPECT_EQ(items.get(0)["id"].toString(), "m1");
  EXPECT_TRUE(items.get(0)["unread"].toBool());
  EXPECT_TRUE(items.get(0)["selected"].toBool());
  EXPECT_EQ(items.get(1)["duration"].toString(), "0:04");
}

// Details may arrive when nobody wants them any more. Whichever way the message lost its place,
// its answer must not write a file, reach the player, or replace the text and the error on
// display.
TEST(VoicemailScreenModelLateAnswerTest,
     AnAnswerAfterAnotherSelectionAnEmptyFilterOrTheEndChangesNothing) {
  enum class Then { selectAnother, emptyFilter, screenEnds };
  for (Then then : {Then::selectAnother, Then::emptyFilter, Then::screenEnds}) {
    SCOPED_TRACE(int(then));
    // A new rig for each case keeps one ending from affecting the next.
    Rig rig;
    // The trashed m3 is left out so that the trash filter has nothing to show and the selection
    // really becomes empty.
    rig.model->setMessages({testing::seededMessages()[0], testing::seededMessages()[1]});
    drainEvents();
    ASSERT_TRUE(rig.loads.pending("m1"));
    switch (then) {
      case Then::selectAnother:
        rig.model->selectMessage("m2");
        break;
      case Then::emptyFilter:
        rig.model->setFilter(int(VoicemailFilter::trash));
        break;
      case Then::screenEnds:
        rig.model->dispose();
        break;
    }
    // The change takes full effect before the late answer is given, so the answer meets the new
    // state and not a half-finished one.
    rig.settle();
    rig.loads.answer("m1", testing::detailsWithAudio("m1", "late"));
    rig.settle();
    EXPECT_TRUE(rig.folders().isEmpty());
    EXPECT_TRUE(rig.script->sourcesSeen.isEmpty());
    EXPECT_FALSE(rig.model->audioReady());
    EXPECT_NE(rig.model->transcriptText(), "late");
    EXPECT_EQ(rig.model->shownError(), "");
    if (then == Then::selectAnother) {
      EXPECT_EQ(rig.model->displayedId(), "m2");
      // The stale answer for m1 must not end the loading state that now belongs to m2, whose own
      // answer is then installed normally.
      EXPECT_TRUE(rig.model->loading());
      rig.loads.answer("m2", testing::detailsWithAudio("m2"));
      rig.settle();
      EXPECT_TRUE(rig.model->audioReady());
      EXPECT_EQ(rig.folders().size(), 1);
    }
    if (then == Then::emptyFilter) {
      EXPECT_FALSE(rig.model->hasDisplayed());
    }
    if (then == Then::screenEnds) {
      // Nothing may touch the player after its disposal, so a late answer must leave "dispose" as
      // the last call.
      EXPECT_EQ(rig.script->calls.last(), "dispose");
    }
  }
}

TEST_F(VoicemailScreenModelTest, TheScreensEndReleasesThePlayerAndDeletesTheInstalledFile) {
  rig.installFirst();
  ASSERT_EQ(rig.folders().size(), 1);
  auto script = rig.script;
  // From here on the fixture's `model` reference is invalid, so the checks go through the rig and
  // the script.
  rig.model.reset();  // the screen has gone; the disposal runs after it
  drainEvents();
  EXPECT_EQ(script->calls.last(), "dispose");
  EXPECT_TRUE(rig.folders().isEmpty());
}

TEST_F(VoicemailScreenModelTest, AFailingClearShowsItsTextAndTheLoadGoesOn) {
  rig.installFirst();
  // The scripted player now fails whenever stop is called, which is the first step of clearing
  // m1's audio.
  rig.script->failing = {"stop"};
  model.selectMessage("m2");
  rig.settle();
  EXPECT_EQ(model.shownError(), kClearText);
  EXPECT_TRUE(model.showRetry());
  EXPECT_TRUE(rig.folders().isEmpty());  // the old file went all the same
  // The first three calls belong to installFirst. After them release still follows the failed
  // stop, so one failing step does not skip the next.
  EXPECT_THAT(rig.script->calls.mid(3), ElementsAre("stop", "release"));
  const auto warned = rig.logged("voicemail_screen._loadMessageDetails");
  ASSERT_EQ(warned.size(), 1u);
  // It is logged as a warning and not an error because the load of m2 carries on.
  EXPECT_EQ(warned[0].level(), LogSeverity::warning);
  EXPECT_EQ(warned[0].source(), LogSource::audio);
  EXPECT_EQ(warned[0].message(), "Operation failed: stop failed");

  // The failed clearing has not cancelled the request: m2 is still waiting for its details and can
  // be installed.
  ASSERT_TRUE(rig.loads.pending("m2"));
  rig.loads.answer("m2", testing::detailsWithAudio("m2"));
  rig.settle();
  EXPECT_TRUE(model.audioReady());
  EXPECT_EQ(rig.folders().size(), 1);
  EXPECT_EQ(model.shownError(), kClearText);  // until the next load starts
}

// When the player refuses the source, the file just written is of no use: it is deleted, the
// player is released again, and the screen offers a retry.
TEST_F(VoicemailScreenModelTest, AFailingSourceSetDisposesTheFileAndShowsTheFormatText) {
  rig.script->failing = {"setSource"};
  model.setMessages(testing::seededMessages());
  drainEvents();
  rig.loads.answer("m1", testing::detailsWithAudio("m1"));
  rig.settle();
  EXPECT_EQ(model.shownError(), kFormatText);
  EXPECT_FALSE(model.audioReady());
  EXPECT_TRUE(model.showRetry());
  EXPECT_TRUE(rig.folders().isEmpty());
  // The last release is the clean-up after the failed setSource; the first one belongs to the
  // clearing before the installation.
  EXPECT_THAT(rig.script->calls, ElementsAre("stop", "release", "setSource", "release"));
  // The one failure is logged twice, by the installation and by the load around it.
  EXPECT_EQ(rig.logged("voicemail_screen._installAudioSource").size(), 1u);
  EXPECT_EQ(rig.logged("voicemail_screen._loadMessageDetails").size(), 1u);

  // The retry loads again, forced, and this time the audio opens.
  rig.script->failing.clear();
  model.retry();
  rig.settle();
  // The second request for m1 shows that a retry loads even though the displayed message has not
  // changed. The error is cleared as soon as that load starts, before it is answered.
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1", "m1"));
  EXPECT_EQ(model.shownError(), "");
  rig.loads.answer("m1", testing::detailsWithAudio("m1"));
  rig.settle();
  EXPECT_TRUE(model.audioReady());
  EXPECT_FALSE(model.showRetry());
  EXPECT_EQ(rig.folders().size(), 1);
}

TEST_F(VoicemailScreenModelTest, AFailedLoadShowsItsMessageAndTheRetry) {
  model.setMessages(testing::seededMessages());
  drainEvents();
  // The exception's own text is what the screen shows, so it has to be fit for the user to read.
  rig.loads.fail("m1", std::runtime_error("Unable to load voicemail right now."));
  rig.settle();
  EXPECT_EQ(model.shownError(), "Unable to load voicemail right now.");
  EXPECT_FALSE(model.loading());
  EXPECT_TRUE(model.showRetry());
  const auto logged = rig.logged("voicemail_screen._loadMessageDetails");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level(), LogSeverity::error);

  // The details' own failures show where they belong, with the retry.
  model.retry();
  // The retry's load must have been asked for before it can be answered.
  rig.settle();
  VoicemailDetails details;
  details.messageId = "m1";
  // Here the load itself succeeds, but its parts carry errors. The audio's error takes the place
  // of the screen's error, while the transcript's stays in its own property.
  details.audioError = "The voicemail audio could not be loaded.";
  details.transcriptError = "The transcript could not be loaded.";
  rig.loads.answer("m1", details);
  rig.settle();
  EXPECT_EQ(model.shownError(), "The voicemail audio could not be loaded.");
  EXPECT_EQ(model.transcriptError(), "The transcript could not be loaded.");
  EXPECT_TRUE(model.showRetry());
  EXPECT_FALSE(model.audioReady());
}

// Choosing a message by hand is what marks it, unlike the automatic first choice. The move is
// checked without draining events in between, so it has to be sent during the call itself. m2 is
// not unread, so choosing it adds no move.
TEST_F(VoicemailScreenModelTest, SelectingAnUnreadMessageMarksItListenedAtOnce) {
  model.setMessages(testing::seededMessages());
  drainEvents();
  model.selectMessage("m1");  // already loading: no second load, but marked
  EXPECT_THAT(rig.moves, ElementsAre("m1 saved"));
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1"));
  model.selectMessage("m2");
  EXPECT_THAT(rig.moves, ElementsAre("m1 saved"));
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1", "m2"));
}

// Outside the trash, deleting asks no question and just requests the move. The model does not
// change its own list: m1 stays until a new list arrives with it in the deleted folder, and then
// m2 is shown and m1's file goes.
TEST_F(VoicemailScreenModelTest, TheDisplayedMessageMovedToTheTrashGivesWayToTheNextOne) {
  rig.installFirst();
  model.deleteDisplayed();
  drainEvents();
  EXPECT_THAT(rig.moves, ElementsAre("m1 deleted"));
  EXPECT_FALSE(model.confirmingDelete());

  QList<VoicemailMessage> next = testing::seededMessages();
  // Entry 0 is m1, so this stands for the owner's answer to the requested move.
  next[0].folder = "deleted";
  model.setMessages(next);
  rig.settle();
  EXPECT_EQ(model.displayedId(), "m2");
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1", "m2"));
  EXPECT_THAT(rig.moves, ElementsAre("m1 deleted"));  // m2 is not marked by this
  EXPECT_TRUE(rig.folders().isEmpty());
}

// In the trash, deleting is final, so it takes two steps: deleteDisplayed opens the question and
// answerDeleteConfirmation settles it. Refusing closes the question without a deletion.
TEST_F(VoicemailScreenModelTest, DeletingForeverAsksFirstAndOnlyDeleteGoesOn) {
  model.setMessages(testing::seededMessages());
  drainEvents();
  model.setFilter(int(VoicemailFilter::trash));
  rig.settle();
  EXPECT_EQ(model.displayedId(), "m3");
  EXPECT_TRUE(model.inTrash());
  // Calling back and the listened mark do nothing for a message in the trash.
  model.callBack();
  model.toggleListened();
  EXPECT_TRUE(rig.calls.isEmpty());
  EXPECT_TRUE(rig.moves.isEmpty());

  model.deleteDisplayed();
  EXPECT_TRUE(model.confirmingDelete());
  EXPECT_EQ(model.confirmDeleteText(),
            "The voicemail from Katherine Johnson cannot be restored after deletion.");
  model.answerDeleteConfirmation(false);
  // Events are drained after the refusal too, so that a deletion queued by mistake would show up
  // in the next check.
  drainEvents();
  EXPECT_FALSE(model.confirmingDelete());
  EXPECT_TRUE(rig.deleted.isEmpty());

  model.deleteDisplayed();
  model.answerDeleteConfirmation(true);
  drainEvents();
  EXPECT_THAT(rig.deleted, ElementsAre("m3"));

  // The list was not replaced after the deletion, so m3 is still displayed and can be restored;
  // restoring puts it in "saved".
  model.restoreDisplayed();
  EXPECT_THAT(rig.moves, ElementsAre("m3 saved"));

  // A question still open when the screen goes deletes nothing.
  model.deleteDisplayed();
  // The disposal closes the question as a refusal would, so the list still holds the single m3
  // from before.
  model.dispose();
  drainEvents();
  EXPECT_THAT(rig.deleted, ElementsAre("m3"));
}

// The mark toggles on the folder in the current list: m1 is unread at first and goes to "saved",
// and once the new list says "saved" the next toggle sends it back to "new".
TEST_F(VoicemailScreenModelTest, CallAndTheListenedMarksUseTheDisplayedMessage) {
  rig.installFirst();
  model.callBack();
  EXPECT_THAT(rig.calls, ElementsAre("Grace Hopper|+15550101|GH"));
  model.toggleListened();
  QList<VoicemailMessage> next = testing::seededMessages();
  next[0].folder = "saved";
  // Without this new list the second toggle would still see an unread message and ask for "saved"
  // again.
  model.setMessages(next);
  drainEvents();
  model.toggleListened();
  EXPECT_THAT(rig.moves, ElementsAre("m1 saved", "m1 new"));
  // The audio survives a new list while the message stays visible.
  EXPECT_TRUE(model.audioReady());
  EXPECT_THAT(rig.loads.asked, ElementsAre("m1"));
}

// The scripted player records commands but changes state just when the test reports it, so
// commands and reports alternate here.
TEST_F(VoicemailScreenModelTest, AfterCompletionPlayStartsFromTheBeginning) {
  rig.installFirst();
  model.togglePlayback();
  rig.settle();
  EXPECT_EQ(rig.script->calls.last(), "resume");
  rig.fake->report(AudioPlayerState::playing);
  rig.fake->reportDuration(125s);
  // 31250 ms of 125000 ms is exactly a quarter, and the text drops the part second to give 0:31.
  rig.fake->reportPosition(31250ms);
  EXPECT_TRUE(model.playing());
  EXPECT_DOUBLE_EQ(model.progress(), 0.25);
  EXPECT_EQ(model.positionText(), "0:31");

  // The same call now pauses, because the last reported state is playing.
  model.togglePlayback();
  rig.settle();
  EXPECT_EQ(rig.script->calls.last(), "pause");
  rig.fake->report(AudioPlayerState::playing);

  rig.fake->reportCompleted();
  EXPECT_EQ(model.playerState(), AudioPlayerState::completed);
  // The last reported position was 31.25 s, so it is the completion that moves the text and the
  // bar to the end.
  EXPECT_EQ(model.positionText(), "2:05");
  EXPECT_DOUBLE_EQ(model.progress(), 1.0);
  model.togglePlayback();
  rig.settle();
  // The seek has to come before the resume, or playback would go on from the end of the audio.
  EXPECT_THAT(rig.script->calls.mid(rig.script->calls.size() - 2), ElementsAre("seek 0", "resume"));
}

// Ticks arrive often during playback, so each must disturb as little as possible: one signal for
// the position and, when the visible text changes, one row of the list.
TEST_F(VoicemailScreenModelTest, APlaybackTickAnnouncesThePositionAndChangesTheDisplayedRowOnly) {
  rig.installFirst();
  rig.fake->report(AudioPlayerState::playing);
  rig.fake->reportDuration(125s);
  rig.fake->reportPosition(1s);
  // The spies are attached after the first state, length and position are in, so the counts start
  // with the tick under test.
  testing::NotifySpies spies(&model);
  // The complete set of signals is fixed here, so a new one has to be added to this list before
  // the checks on what fired can be relied on.
  EXPECT_THAT(spies.all(),
              ElementsAre("confirmationChanged", "detailsChanged", "displayedChanged",
                          "filterChanged", "playbackChanged", "positionChanged"));
  testing::RowSignalSpies rows(model.visibleMessageRows());

  rig.fake->reportPosition(2s);
  EXPECT_EQ(spies.fired(), QStringList{"positionChanged"});
  EXPECT_EQ(spies.count("positionChanged"), 1);
  EXPECT_EQ(model.positionText(), "0:02");
  EXPECT_EQ(rows.changedRows, QList<int>{0});
  EXPECT_EQ(rows.resets + rows.inserted + rows.removed + rows.moved, 0);
  EXPECT_EQ(model.visibleMessageRows()->get(0)["position"].toString(), "0:02");
  // Rows other than the displayed one carry an empty position, so they have no reason to change on
  // a tick.
  EXPECT_EQ(model.visibleMessageRows()->get(1)["position"].toString(), "");

  // A tick inside the same second moves the bar but not the text: the row stays.
  spies.clear();
  rows.clear();
  // Both 2000 ms and 2500 ms are shown as 0:02, so the bar's signal fires while the row's data
  // stays the same.
  rig.fake->reportPosition(2500ms);
  EXPECT_EQ(spies.fired(), QStringList{"positionChanged"});
  EXPECT_TRUE(rows.changedRows.isEmpty());
  // The same position again announces nothing.
  spies.clear();
  rig.fake->reportPosition(2500ms);
  EXPECT_TRUE(spies.fired().isEmpty());

  // Pausing is the player's group alone.
  spies.clear();
  rig.fake->report(AudioPlayerState::paused);
  EXPECT_EQ(spies.fired(), QStringList{"playbackChanged"});
}

// A reset would make a view rebuild its list, so the rows are updated in place: changes, single
// removals and single insertions.
TEST_F(VoicemailScreenModelTest, SelectionAndFiltersChangeTheRowsTheyTouchWithoutAReset) {
  rig.installFirst();
  testing::NotifySpies spies(&model);
  testing::RowSignalSpies rows(model.visibleMessageRows());

  model.selectMessage("m2");
  EXPECT_EQ(model.displayedId(), "m2");
  EXPECT_THAT(rows.changedRows, ElementsAre(0, 1));  // "selected" moves from m1 to m2
  EXPECT_EQ(rows.resets + rows.inserted + rows.removed + rows.moved, 0);
  // The number of signals is left open, since one selection may announce the displayed message
  // more than once.
  EXPECT_TRUE(spies.count("displayedChanged") >= 1);
  EXPECT_EQ(spies.count("filterChanged"), 0);
  EXPECT_EQ(spies.count("confirmationChanged"), 0);
  // Work queued by the selection finishes before the spies are cleared, so it cannot be counted
  // against the filter change.
  rig.settle();

  // "Listened" keeps m2 and drops the unread m1; a new message comes in as one row.
  spies.clear();
  rows.clear();
  model.setFilter(int(VoicemailFilter::listened));
  EXPECT_EQ(spies.count("filterChanged"), 1);
  EXPECT_EQ(rows.removed, 1);
  EXPECT_EQ(rows.resets + rows.inserted, 0);
  EXPECT_EQ(model.visibleMessageRows()->indexOf(QStringLiteral("m1")), -1);
  // With m1 gone, m2 moves up to index 0 as a result of the removal, not of a separate move.
  EXPECT_EQ(model.visibleMessageRows()->indexOf(QStringLiteral("m2")), 0);

  rows.clear();
  QList<VoicemailMessage> messages = model.messages();
  // m4 is "saved", so it passes the listened filter that is still set; an unread message would add
  // no row.
  messages.prepend(testing::message("m4", "Ada Lovelace", "saved"));
  model.setMessages(messages);
  EXPECT_EQ(rows.inserted, 1);
  EXPECT_EQ(rows.resets + rows.removed, 0);
  EXPECT_EQ(model.visibleMessageRows()->indexOf(QStringLiteral("m4")), 0);
}

// The bar gives a fraction that is turned into milliseconds of the effective duration: the
// player's length once it is known, the message's own until then.
TEST_F(VoicemailScreenModelTest, SeekingTakesTheBarsFractionOfTheEffectiveDuration) {
  model.setMessages(testing::seededMessages());
  drainEvents();
  testing::waitFor(model.seek(0.75));  // nothing before the audio is ready
  model.togglePlayback();
  rig.settle();
  // Neither the seek nor the toggle reached the player, and neither is kept for later: after the
  // audio is installed, a new seek has to be asked for.
  EXPECT_TRUE(rig.script->calls.filter("seek").isEmpty());
  EXPECT_FALSE(rig.script->calls.contains("resume"));

  rig.loads.answer("m1", testing::detailsWithAudio("m1"));
  rig.settle();
  testing::waitFor(model.seek(0.75));
  // The player has reported no length yet, so 0.75 of the message's 125000 ms gives 93750.
  EXPECT_EQ(rig.script->calls.last(), "seek 93750");
  rig.fake->reportDuration(200s);
  testing::waitFor(model.seek(1.5));
  // A fraction above 1 is held at the end, so 1.5 of 200000 ms gives 200000; below, -1 is held at
  // 0.
  EXPECT_EQ(rig.script->calls.last(), "seek 200000");
  testing::waitFor(model.seek(-1));
  EXPECT_EQ(rig.script->calls.last(), "seek 0");
}

// The tasks finish normally even when the player fails: the failure ends up as a text on the
// screen and an error in the log under the operation that was asked for.
TEST_F(VoicemailScreenModelTest, APlayerFailureShowsThePlaybackText) {
  rig.installFirst();
  rig.script->failing = {"resume"};
  testing::waitFor(model.playOrPause());
  EXPECT_EQ(model.shownError(), kPlaybackText);
  EXPECT_EQ(rig.logged("voicemail_screen._togglePlayback").size(), 1u);
  // This replaces the earlier failure, so resume would work again and the seek alone fails.
  rig.script->failing = {"seek"};
  testing::waitFor(model.seek(0.5));
  EXPECT_EQ(rig.logged("voicemail_screen._seekTo").size(), 1u);
  EXPECT_EQ(rig.logged("voicemail_screen._seekTo")[0].level(), LogSeverity::error);
  // The chain goes on after failures.
  rig.script->failing.clear();
  // A failed operation must not block the ones queued after it; half of 125000 ms is 62500.
  testing::waitFor(model.seek(0.5));
  EXPECT_EQ(rig.script->calls.last(), "seek 62500");
}

// Even if the player cannot release its source, the selection, the ready state and the file are
// gone. The failure shows the playback text, not the one about the previous audio, which belongs
// to clearing for a new load.
TEST_F(VoicemailScreenModelTest, AnEmptiedListClearsTheSelectionAndTheAudio) {
  rig.installFirst();
  rig.script->failing = {"release"};
  model.setMessages({});
  rig.settle();
  EXPECT_FALSE(model.hasDisplayed());
  EXPECT_FALSE(model.audioReady());
  EXPECT_TRUE(rig.folders().isEmpty());
  EXPECT_EQ(model.shownError(), kPlaybackText);
  EXPECT_EQ(rig.logged("voicemail.clearSource").size(), 1u);
}

// Commands to the player form a queue, so a slow resume cannot be overtaken by a later seek.
TEST_F(VoicemailScreenModelTest, OperationsRunOneAfterAnotherInTheOrderAsked) {
  rig.installFirst();
  // The script keeps the resume unfinished until the test completes it, which leaves time to ask
  // for something else.
  rig.script->hold = "resume";
  model.togglePlayback();
  drainEvents();
  // Nothing is awaited here, because the seek cannot finish while the resume is held; draining
  // gives it the chance to run too early if the order were not kept.
  model.seekTo(0.5);
  drainEvents();
  EXPECT_EQ(rig.script->calls.last(), "resume");  // the seek waits for the resume
  rig.script->held->complete();
  rig.settle();
  EXPECT_EQ(rig.script->calls.last(), "seek 62500");
}

}  // namespace
}  // namespace quillmarsh
