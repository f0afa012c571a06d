// The settings cards' actions over the real SessionController on in-memory and scripted
// collaborators, and the audio tests over the real LocalAudioDiagnostics on the fake media engine,
// whose capture and release the tests hold and resume. The frame is a recording double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <QQmlEngine>

#include "../softphone_desktop_test_support.h"
#include "core/audio/local_audio_test_factory.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/softphone/presentation/screens/settings_screen_actions.h"
#include "quillmarsh/testing/notify_spies.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::ShellWorld;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using webrtc::FakeOperation;

// Rethrowing is how the failure's real type is found again, so the pointer must not be null. An
// API failure yields its own message and any other std::exception its what(). A thrown value of
// another type, such as a bare QString, is not caught here and leaves the function.
QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KazooApiException& error) {
    return error.message();
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
}

// Stands in for the screen with plain fields. A picker set in open stays there until the actions
// call closeOpenPicker, so a test that finds it still set has proved that the call was not made.
class RecordingFrame final : public SettingsScreenFrame {
 public:
  std::optional<SettingsPicker> savingPicker() const override { return saving; }
  // Keeps every change as well as the last value, with -1 for none. A change that ran to its end
  // leaves a pair, the picker's number and then -1, while an empty history means that saving was
  // never set at all, which saving alone could not show.
  void setSavingPicker(std::optional<SettingsPicker> picker) override {
    saving = picker;
    savingHistory.append(picker ? int(*picker) : -1);
  }
  void closeOpenPicker() override { open.reset(); }
  void showToast(const QString& message) override { toasts.append(message); }
  // Both ways of showing an error end in the same list, so the tests compare the text and not the
  // route it took.
  void showError(std::exception_ptr failure) override { errors.append(failureText(failure)); }
  void showErrorText(const QString& text) override { errors.append(text); }

  std::optional<SettingsPicker> saving;
  std::optional<SettingsPicker> open;
  QList<int> savingHistory;
  QStringList toasts;
  QStringList errors;
};

class SettingsScreenActionsTest : public ::testing::Test {
 protected:
  // The factory goes in before the actions exist, so an audio test they start is built on this
  // fixture's fake engine and clock. The lambda holds the fixture by pointer, which is why
  // TearDown has to take it out again.
  void SetUp() override {
    world.signIn();
    LocalAudioTestFactory::install([this] {
      return std::make_unique<LocalAudioDiagnostics>(probe, engine, output, world.clock);
    });
    actions = std::make_unique<SettingsScreenActions>();
    actions->setLog(&world.log);
    actions->setController(world.controller.get());
    actions->setFrame(&frame);
  }
  // The order matters: dispose ends the running test, settleTests waits for its devices, and only
  // then does the object go. A test that pauses the engine must resume it before its end, or this
  // wait fails. The actions may already be gone, as in the last test, which destroys them itself.
  void TearDown() override {
    if (actions) {
      actions->dispose();
      settleTests();
      actions.reset();
    }
    LocalAudioTestFactory::install({});
    settle();
  }

  // The condition never holds, so the loop turns for the whole bound of 10. Use it to let queued
  // work run, or to show that nothing more happens. Where there is a condition to wait for, spin
  // on that instead.
  void settle() {
    ShellWorld::spin([] { return false; }, 10);
  }
  // Waits until testsReleased has completed. The coroutine lambda takes its references as
  // parameters, not captures: the closure dies at the end of the statement, while the coroutine's
  // frame keeps its parameters across each suspension. The actions must exist.
  void settleTests() {
    bool released = false;
    detach([](SettingsScreenActions& a, bool& done) -> QCoro::Task<> {
      co_await a.testsReleased();
      done = true;
    }(*actions, released));
    ASSERT_TRUE(ShellWorld::spin([&] { return released; }));
  }
  // Starts `task` and turns the loop until it has ended.
  void run(QCoro::Task<> task) {
    // The task is moved into the wrapper's frame as a parameter and so lives as long as the
    // wrapper that awaits it. A failed ASSERT here leaves only this helper, and the calling test
    // goes on with its next line.
    bool done = false;
    detach([](QCoro::Task<> t, bool& d) -> QCoro::Task<> {
      co_await std::move(t);
      d = true;
    }(std::move(task), done));
    ASSERT_TRUE(ShellWorld::spin([&] { return done; }));
  }
  // Starts `task` without waiting for it.
  static void start(QCoro::Task<> task) { detach(std::move(task)); }

  // The loop turns after the list is set, so that the controller has taken it in before a test
  // reads the options made from it.
  void devices(QList<UserDevice> list) {
    world.repository.devices.set(std::move(list));
    settle();
  }
  // Finds an option by key, so the tests do not depend on the order of the rows. A missing key is
  // recorded as a failure and the first option returned, or a default-made one if the list is
  // empty, since value(0) does not read out of range.
  template <typename T>
  SettingsPickerOption<T> option(const QList<SettingsPickerOption<T>>& options,
                                 const QString& key) {
    for (const auto& candidate : options)
      if (candidate.key == key) return candidate;
    ADD_FAILURE() << "no option " << key.toStdString();
    return options.value(0);
  }
  bool logged(const QString& operation) { return !world.logged(operation).isEmpty(); }
  // Counts the requests made to the engine, not the captures that succeeded: a request held by a
  // pause is counted already.
  int captures() const { return int(fake.userMediaRequests().size()); }

  // The world hands its objects to QML through a property map, which wants an engine about.
  QQmlEngine qmlEngine;
  // Members are destroyed from the last to the first, so the actions go before the engine and the
  // output, and the world, whose log and clock the others use, goes after them all. Keep this
  // order when adding a member.
  ShellWorld world;
  WindowsAudioDiagnostics probe{world.log};
  webrtc::FakeMediaEngine fake{world.clock};
  webrtc::MediaEngine& engine = fake;
  WindowsAudioOutput output{[this](std::string id) { return fake.selectAudioOutput(id); }};
  RecordingFrame frame;
  std::unique_ptr<SettingsScreenActions> actions;
};

// ---- selections

TEST_F(SettingsScreenActionsTest, ADeviceInUseElsewhereAsksAndCancelChangesNothing) {
  devices({{"d-1", "Desk", "ada-desk", false, true}, {"d-2", "Laptop", "ada-lap", true, false}});
  frame.open = SettingsPicker::device;
  // Started and not run: the selection stays suspended until the takeover is answered, so waiting
  // for its end here would only run into the spin's limit.
  start(actions->selectDevice(option(actions->devices(), "d-2")));
  ASSERT_TRUE(actions->confirmingTakeover());
  EXPECT_EQ(actions->takeoverTitle(), "Use Laptop here?");
  EXPECT_EQ(frame.saving, std::nullopt) << "nothing saves while the dialog asks";
  actions->answerTakeover(false);
  settle();
  EXPECT_FALSE(actions->confirmingTakeover());
  EXPECT_THAT(world.repository.deviceChoices, IsEmpty());
  EXPECT_THAT(frame.toasts, IsEmpty());
  EXPECT_EQ(frame.open, SettingsPicker::device);
  // An empty history is the stronger check: the saving state was never entered, where an empty
  // saving field could also mean entered and left.
  EXPECT_THAT(frame.savingHistory, IsEmpty());
}

TEST_F(SettingsScreenActionsTest, UseHereAllowsTheTakeoverAndClosesThePicker) {
  devices({{"d-1", "Desk", "ada-desk", false, true}, {"d-2", "Laptop", "ada-lap", true, false}});
  frame.open = SettingsPicker::device;
  start(actions->selectDevice(option(actions->devices(), "d-2")));
  actions->answerTakeover(true);
  // The selection was only started, so its toast marks the moment when the change has gone
  // through.
  ASSERT_TRUE(ShellWorld::spin([&] { return !frame.toasts.isEmpty(); }));
  // The second value is the permission to take the device over. It is true here because the dialog
  // was answered with yes.
  EXPECT_THAT(world.repository.deviceChoices, ElementsAre(std::pair<QString, bool>{"d-2", true}));
  EXPECT_THAT(frame.toasts, ElementsAre("Device: Laptop"));
  EXPECT_EQ(frame.open, std::nullopt);
  EXPECT_THAT(frame.savingHistory, ElementsAre(int(SettingsPicker::device), -1));
}

TEST_F(SettingsScreenActionsTest, TheSelectedDeviceAgainAsksNothingAndAllowsNoTakeover) {
  devices({{"d-1", "Desk", "ada-desk", true, true}});
  run(actions->selectDevice(option(actions->devices(), "d-1")));
  EXPECT_FALSE(actions->confirmingTakeover());
  // Choosing the selected device is still sent to the repository, but without permission to take
  // over, although the device carries the same in-use flag that made the Laptop ask.
  EXPECT_THAT(world.repository.deviceChoices, ElementsAre(std::pair<QString, bool>{"d-1", false}));
  EXPECT_THAT(frame.toasts, ElementsAre("Device: Desk"));
}

TEST_F(SettingsScreenActionsTest, AFailingChangeShowsItsTextKeepsThePickerOpenAndEndsSaving) {
  // The text is both the switch and the message, and it stays set. That is why the caller ID
  // change further down fails with the sentence about the device.
  world.repository.failAccountChanges = QStringLiteral("The device could not be saved.");
  devices({{"d-1", "Desk", "", false, false}});
  frame.open = SettingsPicker::device;
  run(actions->selectDevice(option(actions->devices(), "d-1")));
  EXPECT_THAT(frame.errors, ElementsAre("The device could not be saved."));
  EXPECT_EQ(frame.open, SettingsPicker::device);
  EXPECT_EQ(frame.saving, std::nullopt);
  EXPECT_THAT(frame.toasts, IsEmpty());
  EXPECT_TRUE(logged("settings_screen._selectDevice"));

  // The frame only appends, so the first error has to go before the second is compared.
  frame.errors.clear();
  run(actions->setCallerId(option(actions->callerIds(), "")));
  EXPECT_THAT(frame.errors, ElementsAre("The device could not be saved."));
  EXPECT_TRUE(logged("settings_screen._setCallerId"));
}

TEST_F(SettingsScreenActionsTest, AFailingSpeakerChangeIsLoggedAndTheControllerKeepsItsDevice) {
  // The speaker must be published first, or the options would have no row with the key spk-1.
  world.voice.publish({.audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Headphones"}}});
  world.voice.failures[QStringLiteral("selectAudioOutput")] =
      QStringLiteral("The speaker is gone.");
  frame.open = SettingsPicker::speaker;
  run(actions->setSpeaker(option(actions->speakers(), "spk-1")));
  EXPECT_THAT(frame.errors, ElementsAre("The speaker is gone."));
  EXPECT_EQ(frame.open, SettingsPicker::speaker);
  EXPECT_EQ(frame.saving, std::nullopt);
  // The controller still names the speaker it had before the attempt, so a failed change leaves no
  // half-made choice behind.
  EXPECT_EQ(world.controller->speakerId(), "system");
  EXPECT_TRUE(logged("settings_screen._setSpeaker"));
}

TEST_F(SettingsScreenActionsTest, DefaultSendsTheEmptyNumberWithTheToastOfItsTitle) {
  world.repository.user.callerIdOptions = {"+15550100"};
  UserSession session = *world.controller->session();
  run(actions->setCallerId(option(actions->callerIds(), "")));
  EXPECT_THAT(world.repository.callerIdChoices, ElementsAre(""));
  // The toast takes the title of the option, while the repository receives its key.
  EXPECT_THAT(frame.toasts, ElementsAre("Caller ID: Default"));
}

TEST_F(SettingsScreenActionsTest, AudioChoicesSendTheirIdAndToastTheTitle) {
  world.voice.publish({.audioInputs = QList<VoiceAudioDevice>{{"mic-1", "Headset"}},
                       .audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Headphones"}}});
  run(actions->setMicrophone(option(actions->microphones(), "mic-1")));
  // The system row is offered beside the published devices, though the list above does not contain
  // it.
  run(actions->setSpeaker(option(actions->speakers(), "system")));
  EXPECT_EQ(world.controller->microphoneId(), "mic-1");
  EXPECT_THAT(frame.toasts, ElementsAre("Microphone: Headset", "Speaker: System default"));
  // Each change is run to its end before the next starts, so the two pairs follow one another and
  // do not interleave.
  EXPECT_THAT(frame.savingHistory,
              ElementsAre(int(SettingsPicker::microphone), -1, int(SettingsPicker::speaker), -1));
}

TEST_F(SettingsScreenActionsTest, DoNotDisturbIsSentEvenWhenUnchangedAndAFailureIsShown) {
  run(actions->setDndNow(true));
  EXPECT_TRUE(actions->property("dndEnabled").toBool());
  run(actions->setDndNow(true));
  // Two equal entries show that the second call was not dropped for matching the present state.
  EXPECT_THAT(world.repository.dndChoices, ElementsAre(true, true));
  EXPECT_THAT(frame.toasts, IsEmpty());
  world.repository.failAccountChanges = QStringLiteral("Do not disturb could not be changed.");
  run(actions->setDndNow(false));
  EXPECT_THAT(frame.errors, ElementsAre("Do not disturb could not be changed."));
  EXPECT_TRUE(logged("settings_screen._setDnd"));
  // The property reads the session and not the last request: the failed call asked for false, and
  // true remains.
  EXPECT_TRUE(actions->property("dndEnabled").toBool()) << "the stored session still says so";
}

TEST_F(SettingsScreenActionsTest, AFailedSignOutWarnsAndShowsTheSecureSentence) {
  world.repository.failSignOut = true;
  run(actions->signOutNow());
  EXPECT_THAT(frame.errors,
              ElementsAre("Sign out could not be completed securely. Please try again."));
  const auto entries = world.logged(QStringLiteral("settings_screen._signOut"));
  // Exactly one entry also shows that the failure is not logged twice on its way up. The ASSERT
  // guards the read of the first entry below.
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
  EXPECT_TRUE(world.controller->signedIn());
}

TEST_F(SettingsScreenActionsTest, TheSupportRowsFollowTheController) {
  EXPECT_EQ(actions->property("registrationValue").toString(), "Registered");
  EXPECT_EQ(actions->property("registrationColorRole").toString(), "success");
  // The transport is connected while the registration has failed, so the row must follow the
  // registration phase and not the connection.
  world.voice.publish({.registration = VoiceRegistrationPhase::failed,
                       .transport = VoiceTransportPhase::connected,
                       .registrationError = QStringLiteral("403 Forbidden")});
  settle();
  EXPECT_EQ(actions->property("registrationValue").toString(), "Registration failed");
  EXPECT_EQ(actions->property("registrationColorRole").toString(), "danger");
  EXPECT_EQ(actions->property("sipError").toString(), "403 Forbidden");
}

// ---- audio tests

TEST_F(SettingsScreenActionsTest, OfTwoQuickStartsOnlyTheLaterRuns) {
  // Holding the capture keeps the first start unfinished while the second arrives, which makes the
  // overlap certain and not a matter of timing.
  fake.control().pause(FakeOperation::getUserMedia);
  start(actions->startAudioTest(false));
  start(actions->startAudioTest(true));
  EXPECT_EQ(captures(), 1) << "the second start waits for the first test's release";
  EXPECT_FALSE(actions->testRunning());
  fake.control().resume(FakeOperation::getUserMedia);
  // Once resumed, the first test gets its capture, is released as outdated, and lets the second
  // make its own: two captures in all, but one running test and one toast, that of the speaker
  // test.
  ASSERT_TRUE(ShellWorld::spin([&] { return captures() == 2 && actions->testRunning(); }));
  EXPECT_TRUE(actions->speakerTest());
  settle();
  EXPECT_THAT(frame.errors, IsEmpty());
  EXPECT_THAT(frame.toasts, ElementsAre("Speak to hear yourself through the selected speaker."));
}

TEST_F(SettingsScreenActionsTest, ANewTestStartsOnlyOnceTheEarlierOneHasReleasedItsDevices) {
  run(actions->startAudioTest(false));
  ASSERT_TRUE(actions->testRunning());
  // One running test makes two connections, numbered 0 and 1. The checks at the end rely on these
  // numbers to mean the first test.
  ASSERT_EQ(fake.peerConnectionCount(), 2u);
  fake.control().pause(FakeOperation::close);
  start(actions->startAudioTest(false));
  settle();
  // The count stays at one because the new start waits for the old connections to close before it
  // asks for the microphone.
  EXPECT_EQ(captures(), 1) << "the release of the first test is held";
  EXPECT_FALSE(actions->testRunning());
  fake.control().resume(FakeOperation::close);
  ASSERT_TRUE(ShellWorld::spin([&] { return actions->testRunning(); }));
  EXPECT_EQ(captures(), 2);
  EXPECT_TRUE(fake.peerConnection(0).closed());
  EXPECT_TRUE(fake.peerConnection(1).closed());
}

TEST_F(SettingsScreenActionsTest, AStartThatCompletesAfterALaterStopIsClosedWithoutAMessage) {
  fake.control().pause(FakeOperation::getUserMedia);
  start(actions->startAudioTest(false));
  // A test counts as running from the moment it is started, while its capture is still pending.
  EXPECT_TRUE(actions->testRunning());
  start(actions->stopAudioTest());
  // Stopping clears the running state at once and does not wait for the held capture.
  EXPECT_FALSE(actions->testRunning());
  fake.control().resume(FakeOperation::getUserMedia);
  settleTests();
  EXPECT_EQ(actions->currentTest(), nullptr);
  EXPECT_FALSE(actions->testRunning());
  EXPECT_THAT(frame.errors, IsEmpty());
  // The capture completed after the stop, so the closed test had to notice this before it went on
  // to its connections.
  EXPECT_EQ(fake.peerConnectionCount(), 0u) << "the closed test made no connections";
}

TEST_F(SettingsScreenActionsTest, ACallBecomingCurrentStopsTheTest) {
  run(actions->startAudioTest(false));
  ASSERT_TRUE(actions->testRunning());
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  settle();
  EXPECT_FALSE(actions->testRunning());
  // The running state falls before the devices are free, so the release is awaited before the
  // connection is checked.
  settleTests();
  EXPECT_TRUE(fake.peerConnection(0).closed());

  run(actions->toggleMicrophoneTestNow());
  EXPECT_FALSE(actions->testRunning());
  EXPECT_THAT(frame.errors, ElementsAre("Finish the current call before testing audio."));
}

TEST_F(SettingsScreenActionsTest, ATestButtonWhileAPickerSavesDoesNothing) {
  // Set directly on the double, which bypasses the history and imitates a change that is still
  // being saved.
  frame.saving = SettingsPicker::speaker;
  run(actions->toggleMicrophoneTestNow());
  run(actions->testSpeakerNow());
  EXPECT_FALSE(actions->testRunning());
  EXPECT_EQ(captures(), 0);
  // The generation is untouched, so the buttons returned before a start or a stop was even
  // counted.
  EXPECT_EQ(actions->testGeneration(), 0);
}

TEST_F(SettingsScreenActionsTest, TestMicDuringTheSpeakerTestStopsIt) {
  run(actions->testSpeakerNow());
  ASSERT_TRUE(actions->testRunning());
  ASSERT_TRUE(actions->speakerTest());
  run(actions->toggleMicrophoneTestNow());
  EXPECT_FALSE(actions->testRunning());
  EXPECT_FALSE(actions->speakerTest());
  // The microphone button stops whichever of the two tests is running. Only the next press, with
  // nothing running, captures again and makes it two, and the speaker test that replaces it makes
  // three.
  EXPECT_EQ(captures(), 1) << "it stops, it does not start the microphone test";

  run(actions->toggleMicrophoneTestNow());
  ASSERT_TRUE(actions->testRunning());
  run(actions->testSpeakerNow());
  EXPECT_TRUE(actions->speakerTest()) << "Test speaker replaces the microphone test";
  EXPECT_EQ(captures(), 3);
}

TEST_F(SettingsScreenActionsTest, AMeterTickAnnouncesTheLevelAlone) {
  run(actions->startAudioTest(false));
  // The spies are attached after the start, so its own signals are not counted. The list below
  // names each signal they watch, so a new one has to be added there.
  testing::NotifySpies spies(actions.get());
  EXPECT_THAT(spies.all(),
              ElementsAre("inputsChanged", "microphoneLevelChanged", "optionsChanged",
                          "statusChanged", "takeoverChanged", "testChanged"));
  fake.peerConnection(0).setStats(
      {{"MS", "media-source", 0, {{"kind", "audio"}, {"audioLevel", 0.1}}}});
  // The reading is due on the fake clock, and its answer then needs the loop to turn. Without both
  // steps the level stays at zero.
  world.clock.advance(150ms);
  settle();
  ASSERT_GT(actions->microphoneLevel(), 0.0);
  EXPECT_EQ(spies.fired(), QStringList{"microphoneLevelChanged"});

  // The test's end: the running state and the level, each by its signal.
  spies.clear();
  run(actions->stopAudioTest());
  EXPECT_EQ(spies.fired(), QStringList({"microphoneLevelChanged", "testChanged"}));
  settleTests();
}

TEST_F(SettingsScreenActionsTest, LevelsReachTheMeterAndTheTimeOutEndsTheTest) {
  run(actions->startAudioTest(false));
  fake.peerConnection(0).setStats(
      {{"MS", "media-source", 0, {{"kind", "audio"}, {"audioLevel", 0.1}}}});
  world.clock.advance(150ms);
  settle();
  // The meter does not show the raw level. An audio level of 0.1 lies 20 dB below full scale and
  // reads two thirds, as on a scale of 60 dB: (60 - 20) / 60.
  EXPECT_NEAR(actions->microphoneLevel(), 2.0 / 3, 1e-9);
  // With the 150 ms above, the clock now stands 8.15 s after the start, past the test's time
  // limit.
  world.clock.advance(8s);
  settle();
  EXPECT_FALSE(actions->testRunning());
  EXPECT_EQ(actions->microphoneLevel(), 0.0);
  settleTests();
  EXPECT_TRUE(fake.peerConnection(0).closed());
}

TEST_F(SettingsScreenActionsTest, AFailedStartWarnsAndShowsTheAudioSentence) {
  // Only the next capture fails. The engine's text, Permission denied, must not reach the user,
  // who gets the general sentence instead.
  fake.control().failNext(FakeOperation::getUserMedia,
                          webrtc::MediaEngineError("NotAllowedError", "Permission denied"));
  run(actions->startAudioTest(false));
  EXPECT_FALSE(actions->testRunning());
  EXPECT_THAT(frame.errors, ElementsAre("Audio test failed. Check microphone permission and the "
                                        "selected devices."));
  const auto entries = world.logged(QStringLiteral("settings_screen._startAudioTest"));
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
}

TEST_F(SettingsScreenActionsTest, AnErrorDuringTheTestIsLoggedAsMicrophoneTestAndStopsIt) {
  run(actions->startAudioTest(false));
  // Set after the start has completed, so the failure hits the meter's reading and not the opening
  // of the test. The entry therefore carries another operation name than that of a failed start.
  fake.control().failNext(FakeOperation::getStats,
                          webrtc::MediaEngineError("OperationError", "stats unavailable"));
  world.clock.advance(150ms);
  settle();
  EXPECT_FALSE(actions->testRunning());
  EXPECT_THAT(frame.errors, ElementsAre("Audio test failed. Check microphone permission and the "
                                        "selected devices."));
  const auto entries = world.logged(QStringLiteral("microphoneTest"));
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].source(), LogSource::audio);
}

TEST_F(SettingsScreenActionsTest, ASpeakerChangeStopsTheTestFirst) {
  world.voice.publish({.audioOutputs = QList<VoiceAudioDevice>{{"spk-1", "Headphones"}}});
  run(actions->testSpeakerNow());
  ASSERT_TRUE(actions->testRunning());
  run(actions->setSpeaker(option(actions->speakers(), "spk-1")));
  EXPECT_FALSE(actions->testRunning());
  // Checked without settleTests: the connection is closed by the time setSpeaker completes, so the
  // change itself waited for the release.
  EXPECT_TRUE(fake.peerConnection(1).closed()) << "released before the change";
  EXPECT_EQ(world.controller->speakerId(), "spk-1");
}

TEST_F(SettingsScreenActionsTest, TheScreensEndClosesTheTestWithoutWaitingAndShowsNothing) {
  run(actions->startAudioTest(true));
  fake.control().pause(FakeOperation::close);
  // Neither dispose nor the destructor waits for the held close. The release has to finish after
  // the actions are gone, so it must not depend on them.
  actions->dispose();
  actions.reset();
  settle();
  EXPECT_FALSE(fake.peerConnection(0).closed()) << "the release is still held";
  fake.control().resume(FakeOperation::close);
  settle();
  EXPECT_TRUE(fake.peerConnection(0).closed());
  EXPECT_TRUE(fake.peerConnection(1).closed());
  EXPECT_EQ(frame.errors.size(), 0);
}

}  // namespace
}  // namespace quillmarsh
