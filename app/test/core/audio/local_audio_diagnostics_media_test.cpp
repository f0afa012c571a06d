// LocalAudioDiagnostics on the GStreamer engine, in the private loopback network with the run's
// PulseAudio: a tone played into the null sink is what the microphone test captures from the
// sink's monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QTest>

#include "core/audio/local_audio_diagnostics.h"
#include "local_audio_test_support.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/netns_guard.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/gst_media_engine.h"

namespace quillmarsh {
namespace {

using ::testing::IsEmpty;
using webrtc::RTCPeerConnectionState;

constexpr char kSink[] = "quillmarsh_null";
// PulseAudio names the monitor of a sink after the sink with ".monitor" added, so this has to
// change together with kSink.
constexpr char kMonitor[] = "quillmarsh_null.monitor";
// The same frequency is played into the sink and looked for in the speaker recording, so the two
// must agree.
constexpr double kToneFrequency = 330;

class LocalAudioDiagnosticsMediaTest : public ::testing::Test,
                                       protected quillmarsh::testing::LocalAudioTestCallbacks {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a wrong environment is
    // reported before any audio is touched.
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (pulseaudio)";
    ASSERT_TRUE(tone.playing()) << tone.error();
    QCoro::waitFor(log.setCapture({.enabled = true, .level = LogSeverity::debug}));
    // The output is built without a way to select devices, so the engine has to be set before a
    // speaker test selects one.
    output.useEngine(engine);
  }

  bool logged(const QString& operation) {
    // Kept in a local so that both iterators come from the same container.
    const auto entries = log.entries();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const AppLogEntry& entry) { return entry.operation() == operation; });
  }

  FakeClock logClock;
  AppLog log{AppLogOptions{&logClock}};
  WindowsAudioDiagnostics probe{log};
  webrtc::GstMediaEngine gst;  // pulsesrc on the chosen device, remote audio to pulsesink
  // Wraps the real engine and keeps the connections and captured tracks made through it, which the
  // tests inspect. It refers to `gst` and is therefore declared after it.
  quillmarsh::testing::RecordingMediaEngine engine{gst};
  WindowsAudioOutput output;
  quillmarsh::testing::SinkTone tone{kSink, kToneFrequency};
};

TEST_F(LocalAudioDiagnosticsMediaTest, TheMicrophoneTestHearsTheMonitorUntilItsTimeOutAndReleases) {
  // Uses the system clock, because real audio has to flow between the ticks; a fake clock would
  // run ahead of it.
  LocalAudioDiagnostics test(probe, engine, output, Clock::system());
  quillmarsh::testing::waitFor(test.start(options(kMonitor)));
  ASSERT_EQ(engine.connections.size(), 2u);
  ASSERT_EQ(engine.capturedTracks.size(), 1u);
  // Kept so that its end can be checked after close().
  const auto microphone = engine.capturedTracks[0];
  EXPECT_EQ(microphone->getSettings().value("deviceId", ""), kMonitor);
  // The capture shows up in PulseAudio's list some time after start, so the count is polled for up
  // to 10 seconds.
  EXPECT_TRUE(
      QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 1u; }, 10000))
      << "PulseAudio lists no capture of the monitor by this process";
  // The second connection is the receiving end of the loop. Its track exists but stays disabled,
  // so the microphone is measured without being played.
  const auto received = engine.connections[1]->getReceivers();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(logged(QStringLiteral("audioProbe.test.receiveTrack")));
  EXPECT_FALSE(received[0]->track()->enabled()) << "the microphone test plays nothing";

  // Levels every 150 ms until the time-out 8 s after the test runs (the real clock: bounded here
  // by the wait, never asserted as a duration).
  ASSERT_TRUE(QTest::qWaitFor([&] { return timeouts > 0; }, 30000)) << "no time-out came";
  EXPECT_EQ(timeouts, 1);
  EXPECT_THAT(errors, IsEmpty());
  const auto heard = std::count_if(levels.begin(), levels.end(),
                                   [](double level) { return level > 0 && level <= 1; });
  // Eight seconds at 150 ms give about 53 levels. Asking for 10 audible ones tolerates a slow
  // start and a loaded machine.
  EXPECT_GE(heard, 10) << levels.size() << " levels, " << heard << " in (0, 1]";
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(),
                          [](double level) { return level >= 0 && level <= 1; }));
  // Still heard at the end (an underrun under load may silence one level, not five).
  const auto last = levels.end() - std::min<std::ptrdiff_t>(5, std::ssize(levels));
  EXPECT_TRUE(std::any_of(last, levels.end(), [](double level) { return level > 0; }))
      << "the tone was no longer heard when the test timed out";
  EXPECT_TRUE(logged(QStringLiteral("audioProbe.test.stats")))
      << "the engine's statistics reached the probe";

  quillmarsh::testing::waitFor(test.close());
  for (const auto& connection : engine.connections) {
    EXPECT_EQ(connection->connectionState(), RTCPeerConnectionState::closed);
  }
  EXPECT_TRUE(microphone->ended());
  // PulseAudio drops the recording some time after the track has ended, so its absence is polled
  // for as well.
  EXPECT_TRUE(
      QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 0u; }, 10000))
      << "the monitor is still captured after close";
  EXPECT_FALSE(logged(QStringLiteral("local_audio_diagnostics._release")))
      << "a release step failed";
}

TEST_F(LocalAudioDiagnosticsMediaTest, TheSpeakerTestPlaysTheMonitorThroughTheChosenSpeaker) {
  using quillmarsh::testing::MonitorRecorder;
  // A sink apart from the one the tone is played into. The tone can reach its monitor only by way
  // of the capture, the two connections and the chosen speaker.
  quillmarsh::testing::PrivateNullSink speaker;
  ASSERT_TRUE(speaker.loaded()) << speaker.error();
  // Recording starts before the test, so nothing the speaker plays is missed.
  MonitorRecorder heard(speaker.monitorSource());
  ASSERT_TRUE(heard.start()) << heard.error();
  // The device monitor reports a sink loaded a moment ago shortly after.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto devices = quillmarsh::testing::waitFor(gst.enumerateDevices());
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& device) { return device.deviceId == speaker.name(); });
      },
      10000));

  LocalAudioDiagnostics test(probe, engine, output, Clock::system());
  quillmarsh::testing::waitFor(test.start(options(kMonitor, speaker.name(), true)));
  EXPECT_EQ(output.lastSelected(), speaker.name());
  ASSERT_EQ(engine.connections.size(), 2u);
  const auto received = engine.connections[1]->getReceivers();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0]->track()->enabled());

  // The last quarter second the chosen speaker played carries the tone of the microphone.
  double level = 0;
  const bool played = QTest::qWaitFor(
      [&] {
        const std::size_t n = heard.sampleCount();
        // Needs a quarter second of samples first. With fewer, the subtraction below would give no
        // valid start index.
        if (n < MonitorRecorder::kRate / 4) return false;
        // Measures the newest quarter second on each poll, so silence from before the loop was
        // connected does not weaken the result.
        level = quillmarsh::testing::toneLevel(heard.samples(n - MonitorRecorder::kRate / 4, n),
                                               kToneFrequency);
        return level > 0.02;
      },
      15000);
  EXPECT_TRUE(played) << "the speaker played " << level << " of the microphone's tone";
  EXPECT_THAT(errors, IsEmpty());
  quillmarsh::testing::waitFor(test.close());
  // Closing must release the microphone in speaker mode too.
  EXPECT_TRUE(
      QTest::qWaitFor([] { return quillmarsh::testing::recordingsFrom(kMonitor) == 0u; }, 10000));
}

}  // namespace
}  // namespace quillmarsh
