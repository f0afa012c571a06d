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

class VoiceAudioRoutingMediaTest : public ::testing::Test,
                                   protected quillmarsh::testing::VoiceAudioHostDouble {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (pulseaudio)";
    output.useEngine(engine);
  }
  void TearDown() override { routing->dispose(); }

  // The device id a capture without a named device takes: the engine's selected input.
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

TEST_F(VoiceAudioRoutingMediaTest, AChosenMicrophoneThatGoesAwayFallsBackToTheFirstRemainingOne) {
  auto sink = std::make_unique<quillmarsh::testing::PrivateNullSink>();
  ASSERT_TRUE(sink->loaded()) << sink->error();
  const std::string microphone = sink->monitorSource();

  // The device monitor reports the new sink and its monitor; the change's refresh lists them.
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
  EXPECT_EQ(defaultCaptureDevice(), state.audioInputs.first().deviceId.toStdString())
      << "the first remaining microphone is applied";
  EXPECT_EQ(state.error, std::nullopt);
}

}  // namespace
}  // namespace quillmarsh
