// The voice service's audio side on the GStreamer engine with the run's PulseAudio: a microphone
// that goes away while chosen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/voice/data/voice_audio_routing.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/gst_media_engine.h"
#include "voice_audio_routing_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

bool listed(const QList<VoiceAudioDevice>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const VoiceAudioDevice& device) {
    return device.deviceId == QString::fromStdString(id);
  });
}

// GStreamer and its device monitor start with the engine's first operation (the service's first
// refresh, at connect), so a microphone can appear before the engine runs or while it runs: the
// first refresh lists it in the one case, the monitor's change report in the other.
enum class EngineStart { beforeTheMicrophoneAppears, afterTheMicrophoneAppears };

class VoiceAudioRoutingMediaTest : public ::testing::TestWithParam<EngineStart>,
                                   protected quillmarsh::testing::VoiceAudioHostDouble {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (pulseaudio)";
    output.useEngine(engine);
  }
  void TearDown() override { routing->dispose(); }

  // The device id a capture without a named device takes: the engine's selected input, or
  // "default" (the system's default source when the capture opens) when none is selected.
  std::string defaultCaptureDevice() {
    auto stream = quillmarsh::testing::waitFor(engine.getUserMedia({{"audio", true}}));
    const std::string id = stream->getAudioTracks().at(0)->getSettings().value("deviceId", "");
    quillmarsh::testing::waitFor(stream->dispose());
    return id;
  }

  FakeClock logClock;
  AppLog log{AppLogOptions{&logClock}};
  WindowsAudioDiagnostics probe{log};
  webrtc::GstMediaEngine engine;
  WindowsAudioOutput output;
  std::unique_ptr<VoiceAudioRouting> routing = std::make_unique<VoiceAudioRouting>(
      engine, host(),
      VoiceAudioRoutingOptions{.log = &log, .diagnostics = &probe, .output = &output});
};

TEST_P(VoiceAudioRoutingMediaTest, AChosenMicrophoneThatGoesAwayFallsBackToTheSystemDefault) {
  const bool startedFirst = GetParam() == EngineStart::beforeTheMicrophoneAppears;
  if (startedFirst) quillmarsh::testing::waitFor(routing->refreshAudioDevices());
  auto sink = std::make_unique<quillmarsh::testing::PrivateNullSink>();
  ASSERT_TRUE(sink->loaded()) << sink->error();
  const std::string microphone = sink->monitorSource();
  if (!startedFirst) quillmarsh::testing::waitFor(routing->refreshAudioDevices());

  ASSERT_TRUE(
      quillmarsh::testing::spinUntil([&] { return listed(state.audioInputs, microphone); }, 10s))
      << "the new microphone was never listed";
  quillmarsh::testing::waitFor(routing->selectAudioInput(QString::fromStdString(microphone)));
  EXPECT_EQ(state.selectedInputId.toStdString(), microphone);
  EXPECT_EQ(defaultCaptureDevice(), microphone) << "the chosen microphone captures";

  sink.reset();  // unloads the module: the sink and its monitor go
  ASSERT_TRUE(
      quillmarsh::testing::spinUntil([&] { return !listed(state.audioInputs, microphone); }, 10s))
      << "the device change did not refresh the list";
  // Refreshes queued by later change reports are done too.
  quillmarsh::testing::waitFor(routing->refreshAudioDevices());
  EXPECT_EQ(state.selectedInputId, "system");
  ASSERT_FALSE(state.audioInputs.isEmpty()) << "the run's null sink's monitor remains";
  EXPECT_EQ(defaultCaptureDevice(), "default")
      << "the system's default is applied, not the first remaining microphone";
  EXPECT_EQ(state.error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(EngineStarts, VoiceAudioRoutingMediaTest,
                         ::testing::Values(EngineStart::beforeTheMicrophoneAppears,
                                           EngineStart::afterTheMicrophoneAppears),
                         [](const auto& info) {
                           return info.param == EngineStart::beforeTheMicrophoneAppears
                                      ? std::string("BeforeTheMicrophoneAppears")
                                      : std::string("AfterTheMicrophoneAppears");
                         });

}  // namespace
}  // namespace quillmarsh
