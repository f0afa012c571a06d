/*
 * Checks capture constraints, speaker selection, the loopback audio test and its level scale
 * without real audio. A fake engine records requests and can pause or fail a chosen operation,
 * which lets the tests catch the code halfway through a step. In the loopback tests a wrapper
 * around that engine also keeps the captured tracks, and a fake clock drives the 150 ms level
 * ticks and the 8 second time-out. Results come back through the callbacks of the shared support
 * class and as probe entries in the log, whose order shows how far a run got.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../diagnostics/audio_probe_entries.h"
#include "core/audio/audio_capture_constraints.h"
#include "core/audio/local_audio_diagnostics.h"
#include "core/audio/windows_audio_output.h"
#include "local_audio_test_support.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using webrtc::FakeMediaEngine;
using webrtc::FakeOperation;
using webrtc::MediaEngineError;
using webrtc::RTCStatsReport;

// The error text a task failed with, or "" when it succeeded.
std::string failureOf(QCoro::Task<> task) {
  // waitFor rethrows what the task threw, so its text can be compared. A success and an exception
  // with empty text both give "".
  try {
    quillmarsh::testing::waitFor(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(AudioCaptureConstraintsTest, ProcessingOnAndTheChosenDeviceAsOptionalSource) {
  // Compared as text, so the order of the keys counts too. "system" adds no source, which leaves
  // the choice to the engine; any other id goes into the optional list.
  EXPECT_EQ(dumpJson(audioCaptureConstraints("system")),
            R"({"echoCancellation":true,"noiseSuppression":true,"autoGainControl":true})");
  EXPECT_EQ(dumpJson(audioCaptureConstraints("usb-mic")),
            R"({"echoCancellation":true,"noiseSuppression":true,"autoGainControl":true,)"
            R"("optional":[{"sourceId":"usb-mic"}]})");
  // Feeds the constraint to the engine's own parser, which shows that the id is written where the
  // engine looks for it.
  const auto request =
      webrtc::AudioCaptureRequest::fromConstraint(audioCaptureConstraints("usb-mic"));
  EXPECT_EQ(request.deviceId, "usb-mic");
}

class WindowsAudioOutputTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeMediaEngine engine{clock};
  // The function goes through the fixture's engine, which is declared first and so outlives the
  // output.
  WindowsAudioOutput output{[this](std::string id) { return engine.selectAudioOutput(id); }};

  void SetUp() override {
    std::vector<webrtc::MediaDeviceInfo> speakers;
    // The ids the tests select successfully. "gone" is left out on purpose.
    for (const char* id : {"spk", "a", "b", "c", "other"}) {
      speakers.push_back({id, "g", "audiooutput", id});
    }
    engine.setDevices(speakers);
  }
};

TEST_F(WindowsAudioOutputTest, TheSameDeviceIsSelectedOnceUntilInvalidatedOrForced) {
  quillmarsh::testing::waitFor(output.select("spk"));
  // The repeat is answered from the remembered selection and does not reach the engine.
  quillmarsh::testing::waitFor(output.select("spk"));
  EXPECT_THAT(engine.outputSelections(), ElementsAre("spk"));
  output.invalidate();
  quillmarsh::testing::waitFor(output.select("spk"));
  // Force passes the remembered selection by each time. With the first select and the one after
  // the invalidation that makes 1 + 1 + 2 = 4 calls.
  quillmarsh::testing::waitFor(output.select("spk", {.force = true}));
  quillmarsh::testing::waitFor(output.select("spk", {.force = true}));
  EXPECT_EQ(engine.outputSelections().size(), 4u);
  EXPECT_EQ(output.lastSelected(), "spk");
}

TEST_F(WindowsAudioOutputTest, SelectionsRunInOrderAndInvalidateForgetsOneInFlight) {
  // Paused, the engine has received "a" but does not finish it, so "b" stays queued behind it.
  engine.control().pause(FakeOperation::selectAudioOutput);
  auto first = output.select("a");
  auto second = output.select("b");
  EXPECT_THAT(engine.outputSelections(), ElementsAre("a")) << "b waits for a";
  // Falls while "a" is in flight and before "b" has started, so it affects what is remembered of
  // "a" but not of "b".
  output.invalidate();
  engine.control().resume(FakeOperation::selectAudioOutput);
  quillmarsh::testing::waitFor(std::move(first));
  quillmarsh::testing::waitFor(std::move(second));
  EXPECT_THAT(engine.outputSelections(), ElementsAre("a", "b"));
  EXPECT_EQ(output.lastSelected(), "b") << "b started after the invalidation";

  engine.control().pause(FakeOperation::selectAudioOutput);
  auto third = output.select("c");
  // This time the selection in flight is the last one. It still completes for its caller, but its
  // result is not remembered.
  output.invalidate();
  engine.control().resume(FakeOperation::selectAudioOutput);
  quillmarsh::testing::waitFor(std::move(third));
  EXPECT_EQ(output.lastSelected(), std::nullopt);
  quillmarsh::testing::waitFor(output.select("c"));
  // The calls are a, b, c and c again. Had the first c been remembered, there would be three.
  EXPECT_EQ(engine.outputSelections().size(), 4u) << "the next select of c runs again";
}

TEST_F(WindowsAudioOutputTest, AFailureFailsOnlyItsCallerAndIsNotRemembered) {
  // The prepared failure hits one call, the one for "gone". "spk" is queued behind it and must
  // still run, so a failed selection does not block the queue.
  engine.control().failNext(FakeOperation::selectAudioOutput,
                            MediaEngineError("NotFoundError", "Requested device not found"));
  engine.control().pause(FakeOperation::selectAudioOutput);
  auto failing = output.select("gone");
  auto next = output.select("spk");
  engine.control().resume(FakeOperation::selectAudioOutput);
  EXPECT_EQ(failureOf(std::move(failing)), "Requested device not found");
  quillmarsh::testing::waitFor(std::move(next));
  EXPECT_EQ(output.lastSelected(), "spk");
  engine.control().failNext(FakeOperation::selectAudioOutput,
                            MediaEngineError("NotFoundError", "Requested device not found"));
  EXPECT_NE(failureOf(output.select("other")), "");
  // Not "spk": after a failed switch it is unknown what is selected, so the earlier success is
  // forgotten as well.
  EXPECT_EQ(output.lastSelected(), std::nullopt);
  quillmarsh::testing::waitFor(output.select("other"));
  // The fake also lists calls that failed, hence "gone" and the first "other".
  EXPECT_THAT(engine.outputSelections(), ElementsAre("gone", "spk", "other", "other"));
}

TEST_F(WindowsAudioOutputTest, TheSelectFunctionCanBeReplaced) {
  // Built without a select function, so selecting fails with a readable message until an engine is
  // set.
  WindowsAudioOutput unset;
  EXPECT_EQ(failureOf(unset.select("spk")), "No audio output can be selected yet");
  unset.useEngine(engine);
  quillmarsh::testing::waitFor(unset.select("spk"));
  std::vector<std::string> seen;
  // `id` lives in the coroutine frame, but `seen` is reached through the lambda object, which
  // therefore has to outlive a running call.
  unset.setSelectFunction([&seen](std::string id) -> QCoro::Task<> {
    seen.push_back(id);
    co_return;
  });
  quillmarsh::testing::waitFor(unset.select("other"));
  EXPECT_THAT(seen, ElementsAre("other"));
  // The engine saw nothing of "other", so the new function replaced it rather than being added.
  EXPECT_THAT(engine.outputSelections(), ElementsAre("spk"));
}

// -------------------------------------------------------------------------------------------------

RTCStatsReport levelReport(double level) {
  // Shaped like the entry WebRTC statistics give for a local audio source, with the linear level
  // between 0 and 1.
  return {"MS", "media-source", 0, {{"kind", "audio"}, {"audioLevel", level}}};
}

// Each test gets a fresh audio test object, which can be started once. Tests that need another run
// build a second object on the same probe, engine and clock, so log entries and engine records add
// up across them.
class LocalAudioDiagnosticsTest : public ::testing::Test,
                                  protected quillmarsh::testing::LocalAudioTestCallbacks {
 protected:
  // The log has its own clock, so advancing `clock` moves the engine and the audio test without
  // touching the log's time.
  FakeClock logClock;
  AppLog log{AppLogOptions{&logClock}};
  WindowsAudioDiagnostics probe{log};
  FakeClock clock;
  FakeMediaEngine fake{clock};
  quillmarsh::testing::RecordingMediaEngine engine{fake};
  WindowsAudioOutput output{[this](std::string id) { return fake.selectAudioOutput(id); }};
  // Declared last and so destroyed first, because it works on the probe, engine, output and clock
  // above.
  std::unique_ptr<LocalAudioDiagnostics> test =
      std::make_unique<LocalAudioDiagnostics>(probe, engine, output, clock);

  void SetUp() override {
    QCoro::waitFor(log.setCapture({.enabled = true, .level = LogSeverity::debug}));
  }
  void TearDown() override {
    // Closes while the engine and the clock still exist. Many tests have closed nothing
    // themselves, and for those that have, a second close is harmless.
    if (test) quillmarsh::testing::waitFor(test->close());
  }

  // The names of the probe entries ("test.start", ...), with the phase where there is one.
  std::vector<std::string> probeNames() { return quillmarsh::testing::audioProbeNames(log); }
  // The first probe entry's data of `name`; null when there is none.
  Json probeData(const std::string& name) {
    const auto data = quillmarsh::testing::audioProbeData(log, name);
    // A missing entry gives a null value, so a comparison fails with a message instead of reading
    // an empty list.
    return data.empty() ? Json() : data.front();
  }
  bool logged(const char* operation) {
    for (const auto& entry : log.entries()) {
      if (entry.operation() == operation) return true;
    }
    return false;
  }
  // Numbered in the order of creation: the first connection sends the microphone, the second
  // receives it.
  webrtc::FakePeerConnection& sender() { return fake.peerConnection(0); }
  webrtc::FakePeerConnection& receiver() { return fake.peerConnection(1); }
};

TEST_F(LocalAudioDiagnosticsTest, TheMicrophoneTestLoopsTheCaptureBackSilentlyAndReportsLevels) {
  quillmarsh::testing::waitFor(test->start(options()));
  // "System default" names no device: the engine captures from the system's default of the
  // moment, not from the first microphone it lists.
  EXPECT_EQ(fake.userMediaRequests().at(0),
            Json({{"audio", audioCaptureConstraints("system")}, {"video", false}}));
  EXPECT_THAT(fake.inputSelections(), ElementsAre("system"));
  EXPECT_TRUE(fake.outputSelections().empty()) << "the microphone test plays nothing";
  ASSERT_EQ(fake.peerConnectionCount(), 2u);
  EXPECT_EQ(sender().configuration(), Json({{"iceServers", Json::array()}}));
  ASSERT_EQ(receiver().getReceivers().size(), 1u);
  EXPECT_FALSE(receiver().getReceivers()[0]->track()->enabled());
  // The order is part of the check: the devices are looked up before the capture, and the received
  // track comes last. No output selection appears, since nothing is played.
  EXPECT_THAT(probeNames(),
              ElementsAre("test.start", "test.devices", "test.capture", "test.selectInput:begin",
                          "test.selectInput:returned", "test.receiveTrack"));
  EXPECT_EQ(probeData("test.start"),
            Json({{"input", "system"}, {"output", "system"}, {"playMicrophone", false}}));
  EXPECT_EQ(probeData("test.receiveTrack")["requestedEnabled"], false);
  EXPECT_EQ(probeData("test.receiveTrack")["matchesLocalTrack"], false);

  // The codec entry has no level. It counts towards the two reports in the log but must not
  // disturb the search for the level.
  sender().setStats({{"X", "codec", 0, {}}, levelReport(0.1)});
  clock.advance(150ms);
  ASSERT_EQ(levels.size(), 1u);
  // A level of 0.1 is -20 dB, and (-20 + 60) / 60 gives 2/3.
  EXPECT_NEAR(levels[0], 2.0 / 3, 1e-9);
  EXPECT_EQ(probeData("test.stats")["reportCount"], 2);
  EXPECT_EQ(probeData("test.trackState")["tracks"].size(), 1u);
  // Together with the first step this makes 1500 ms, which is ten ticks of 150 ms.
  clock.advance(1350ms);
  EXPECT_EQ(levels.size(), 10u);
  // Brings the total to exactly 8 seconds, when the time-out is due.
  clock.advance(8s - 1500ms);
  EXPECT_EQ(timeouts, 1);
  clock.advance(8s);
  EXPECT_EQ(timeouts, 1) << "the time-out comes once";
  EXPECT_TRUE(errors.empty());
}

TEST_F(LocalAudioDiagnosticsTest, TheSpeakerTestSelectsTheSpeakerFirstAndPlaysTheLoop) {
  quillmarsh::testing::waitFor(test->start(options("fake-microphone", "system", true)));
  EXPECT_EQ(fake.userMediaRequests().at(0),
            Json({{"audio", audioCaptureConstraints("fake-microphone")}, {"video", false}}))
      << "a chosen microphone is captured by its id";
  EXPECT_THAT(fake.inputSelections(), ElementsAre("fake-microphone"));
  EXPECT_THAT(fake.outputSelections(), ElementsAre("system"))
      << "the system's default speaker, not the first listed";
  EXPECT_TRUE(receiver().getReceivers()[0]->track()->enabled());
  // The first of the entries for this step, written before the engine is asked, so a selection
  // that hangs can still be seen in the log.
  EXPECT_EQ(probeData("test.selectOutput"), Json({{"endpoint", "system"}, {"phase", "begin"}}));
  quillmarsh::testing::waitFor(test->close());
  // Both ends have to be closed and disposed, and the captured track ended, or the microphone
  // would stay in use.
  EXPECT_TRUE(sender().closed() && sender().disposed());
  EXPECT_TRUE(receiver().closed() && receiver().disposed());
  EXPECT_TRUE(engine.capturedTracks.at(0)->ended());
  const auto names = probeNames();
  // The last two entries: nothing is logged to the probe after the release is complete.
  EXPECT_THAT(std::vector(names.end() - 2, names.end()),
              ElementsAre("test.release:begin", "test.release:complete"));
}

TEST_F(LocalAudioDiagnosticsTest, CandidatesWaitUntilTheOtherSideHasBothDescriptions) {
  // Stops the set-up halfway: both connections exist, but the exchange of descriptions is not
  // finished.
  fake.control().pause(FakeOperation::setRemoteDescription);
  auto started = test->start(options());
  ASSERT_EQ(fake.peerConnectionCount(), 2u);
  sender().gatherCandidate("candidate:1 1 UDP 1 127.0.0.2 40000 typ host");
  // An empty candidate marks the end of gathering. It is not passed on, which is why the receiver
  // gets one candidate below and not two.
  sender().gatherCandidate("");
  EXPECT_TRUE(receiver().remoteCandidates().empty());
  fake.control().resume(FakeOperation::setRemoteDescription);
  quillmarsh::testing::waitFor(std::move(started));
  ASSERT_EQ(receiver().remoteCandidates().size(), 1u);
  // With both descriptions set, candidates go straight across in either direction. The receiver
  // then has two: the one held back and this new one from the sender.
  receiver().gatherCandidate("candidate:2 1 UDP 1 127.0.0.2 40001 typ host");
  sender().gatherCandidate("candidate:3 1 UDP 1 127.0.0.2 40002 typ host");
  EXPECT_EQ(sender().remoteCandidates().size(), 1u);
  EXPECT_EQ(receiver().remoteCandidates().size(), 2u);
  // A candidate the other side cannot read is reported through the callback and the log. It does
  // not throw into the engine's event.
  receiver().gatherCandidate("bad");
  EXPECT_THAT(errors, ElementsAre("Unreadable ICE candidate"));
  EXPECT_TRUE(logged("testMicrophone.iceCandidate"));
}

TEST_F(LocalAudioDiagnosticsTest, ASecondStartFailsAndTheFirstGoesOn) {
  quillmarsh::testing::waitFor(test->start(options()));
  EXPECT_EQ(failureOf(test->start(options())), "Audio test already used.");
  // A tick still arriving shows that the refused second start did not stop or replace the running
  // one. Full level, 1, is 0 dB and maps to 1.0.
  sender().setStats({levelReport(1)});
  clock.advance(150ms);
  EXPECT_THAT(levels, ElementsAre(1.0));
}

TEST_F(LocalAudioDiagnosticsTest, CloseBeforeStartWritesNoReleaseAndStartIsRefused) {
  quillmarsh::testing::waitFor(test->close());
  // A second close succeeds and, like the first, writes no probe entry, because nothing was ever
  // started.
  auto again = test->close();
  quillmarsh::testing::waitFor(std::move(again));
  // Closing uses the object up, so a late start cannot open a microphone that nobody would
  // release.
  EXPECT_EQ(failureOf(test->start(options())), "Audio test already used.");
  EXPECT_TRUE(probeNames().empty());
  EXPECT_EQ(fake.peerConnectionCount(), 0u);
}

TEST_F(LocalAudioDiagnosticsTest, CloseWhileTheCaptureWaitsReleasesTheStreamAndStartsNoTimer) {
  // Holds the start at the point where the microphone has been asked for but not delivered, so the
  // close arrives before there is a stream to stop.
  fake.control().pause(FakeOperation::getUserMedia);
  auto started = test->start(options());
  auto closing = test->close();
  // The stream now arrives at an object that is already closing. It has to be ended all the same,
  // or the capture would go on without an owner.
  fake.control().resume(FakeOperation::getUserMedia);
  EXPECT_EQ(failureOf(std::move(started)), "") << "closing meanwhile is no failure";
  quillmarsh::testing::waitFor(std::move(closing));
  EXPECT_TRUE(engine.capturedTracks.at(0)->ended());
  EXPECT_EQ(fake.peerConnectionCount(), 0u);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // The run stops right after the capture: no input is selected, no connection is made and no
  // timer is left.
  EXPECT_THAT(probeNames(), ElementsAre("test.start", "test.devices", "test.capture",
                                        "test.release:begin", "test.release:complete"));
}

TEST_F(LocalAudioDiagnosticsTest, TheMicrophoneTestNeverResolvesTheSpeaker) {
  // No speaker is listed at all, so any attempt to look one up would fail the start.
  fake.setDevices({{"mic", "g", "audioinput", "Mic"}});
  quillmarsh::testing::waitFor(test->start(options("mic", "gone-speaker", false)));
  EXPECT_TRUE(fake.outputSelections().empty());
  // rfind with position 0 tests for a prefix, which covers the entries of both phases.
  for (const auto& name : probeNames()) EXPECT_NE(name.rfind("test.selectOutput", 0), 0u);
  LocalAudioDiagnostics speakerTest(probe, engine, output, clock);
  EXPECT_EQ(failureOf(speakerTest.start(options("mic", "gone-speaker", true))),
            "The selected speaker is no longer available.");
}

TEST_F(LocalAudioDiagnosticsTest, SetUpFailuresAreLoggedReleasedAndRaised) {
  EXPECT_EQ(failureOf(test->start(options("unplugged"))),
            "The selected microphone is no longer available.");
  EXPECT_TRUE(logged("local_audio_diagnostics._start"));
  // The failure came before anything was captured, so the probe shows no release.
  EXPECT_THAT(probeNames(), ElementsAre("test.start", "test.devices")) << "nothing to release";

  // Makes the capture deliver no audio track. Unlike the missing device, this fails after the
  // engine has been asked, so a release is expected.
  engine.dropAudio = true;
  LocalAudioDiagnostics silent(probe, engine, output, clock);
  EXPECT_EQ(failureOf(silent.start(options())), "The selected microphone did not provide audio.");
  // The log also holds the entries of the earlier run, so only the last two are compared.
  const auto names = probeNames();
  EXPECT_THAT(std::vector(names.end() - 2, names.end()),
              ElementsAre("test.release:begin", "test.release:complete"));
  engine.dropAudio = false;

  LocalAudioDiagnostics refused(probe, engine, output, clock);
  // Fails late in the set-up, when both connections already exist.
  fake.control().failNext(FakeOperation::createAnswer,
                          MediaEngineError("OperationError", "no answer"));
  EXPECT_EQ(failureOf(refused.start(options())), "no answer");
  // Checked before close() is called: the failed start has to clean up after itself.
  EXPECT_TRUE(fake.peerConnection(0).disposed() && fake.peerConnection(1).disposed());
  quillmarsh::testing::waitFor(refused.close());
  EXPECT_TRUE(logged("local_audio_diagnostics.close"));
}

TEST_F(LocalAudioDiagnosticsTest, TwentyTicksWithoutALevelStopTheTicksWithOneError) {
  quillmarsh::testing::waitFor(test->start(options()));
  // An entry without an audio level, so a tick finds statistics but no level.
  sender().setStats({{"OUT", "outbound-rtp", 0, {{"kind", "audio"}}}});
  // Nineteen ticks, 2850 ms, one short of the limit.
  clock.advance(19 * 150ms);
  // 0.001 is -60 dB, the bottom of the scale, and gives 0.0. That is still a reported level,
  // unlike a missing one, so the count starts again.
  sender().setStats({levelReport(0.001)});
  clock.advance(150ms);
  EXPECT_THAT(levels, ElementsAre(0.0)) << "a level resets the count";
  sender().setStats({});
  clock.advance(19 * 150ms);
  EXPECT_TRUE(errors.empty());
  // The twentieth tick in a row without a level, 6 seconds after the start.
  clock.advance(150ms);
  EXPECT_THAT(errors, ElementsAre("This audio driver did not report microphone levels."));
  sender().setStats({levelReport(1)});
  // Time for twenty more ticks with a full level available, yet none is reported. The clock also
  // passes 8 seconds here, so the time-out comes although the ticks have stopped.
  clock.advance(3s);
  EXPECT_EQ(levels.size(), 1u) << "no tick after the level timer stopped";
  clock.advance(8s);
  EXPECT_EQ(timeouts, 1) << "the time-out timer keeps running";
}

TEST_F(LocalAudioDiagnosticsTest, AFailedStatisticsCallReachesTheErrorCallback) {
  quillmarsh::testing::waitFor(test->start(options()));
  // One tick fails. The next one asks again and delivers, so a single failed call is reported but
  // does not end the levels.
  fake.control().failNext(FakeOperation::getStats, MediaEngineError("OperationError", "no stats"));
  clock.advance(150ms);
  EXPECT_THAT(errors, ElementsAre("no stats"));
  sender().setStats({levelReport(1)});
  clock.advance(150ms);
  EXPECT_THAT(levels, ElementsAre(1.0));
}

TEST(MicrophoneLevelTest, MapsMinusSixtyToZeroDecibelsOntoZeroToOne) {
  const double nan = std::nan("");
  auto level = [](std::vector<RTCStatsReport> reports) {
    return LocalAudioDiagnostics::microphoneLevel(reports);
  };
  EXPECT_EQ(level({levelReport(1)}), 1.0);
  // 0.01 is -40 dB, and (-40 + 60) / 60 gives 1/3.
  EXPECT_NEAR(*level({levelReport(0.01)}), 1.0 / 3, 1e-12);
  // Zero has no finite decibel value and a negative level has none at all. Both give 0, as does
  // 0.0001, whose -80 dB lies below the scale.
  EXPECT_EQ(level({levelReport(0)}), 0.0);
  EXPECT_EQ(level({levelReport(-0.5)}), 0.0);
  EXPECT_EQ(level({levelReport(0.0001)}), 0.0);
  // A level that is not a number is passed over and the search goes on to the next report. A
  // "track" entry is accepted even without a kind.
  EXPECT_EQ(level({levelReport(nan), {"T", "track", 0, {{"audioLevel", 1}}}}), 1.0);
  // An inbound level describes received sound, not the microphone, so it counts as no level. That
  // differs from 0.0, because missing levels add up to the driver error.
  EXPECT_EQ(level({{"IN", "inbound-rtp", 0, {{"audioLevel", 1}}}}), std::nullopt);
  EXPECT_EQ(level({}), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh
