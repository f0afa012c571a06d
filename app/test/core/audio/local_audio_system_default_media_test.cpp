// The microphone test with "System default" on the GStreamer engine, on a PulseAudio server of
// the test's own with two microphones: each test records from the server's default source of its
// moment, also after the default was switched between two tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <QTest>

#include "core/audio/local_audio_diagnostics.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "local_audio_test_support.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/netns_guard.h"
#include "quillmarsh/testing/wait_for.h"
#include "quillmarsh/webrtc/gst_media_engine.h"

namespace quillmarsh {
namespace {

using ::testing::IsEmpty;
using quillmarsh::testing::recordingsFrom;

class LocalAudioSystemDefaultTest : public ::testing::Test,
                                    protected quillmarsh::testing::LocalAudioTestCallbacks {
 protected:
  void SetUp() override {
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_TRUE(server.running()) << server.error();
    ASSERT_TRUE(first.loaded()) << first.error();
    ASSERT_TRUE(second.loaded()) << second.error();
    output.useEngine(engine);
  }

  // Runs one microphone test with "System default" and waits until the server lists its
  // recording; answers which of the two sources it records from.
  std::string recordedSourceOfOneTest() {
    LocalAudioDiagnostics test(probe, engine, output, Clock::system());
    quillmarsh::testing::waitFor(test.start(options("system")));
    std::string recorded;
    const bool recording = QTest::qWaitFor(
        [&] {
          if (recordingsFrom(first.name()).value_or(0) > 0) recorded = first.name();
          if (recordingsFrom(second.name()).value_or(0) > 0) recorded += second.name();
          return !recorded.empty();
        },
        15000);
    EXPECT_TRUE(recording) << "the server lists no recording of either source by this process";
    quillmarsh::testing::waitFor(test.close());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return recordingsFrom(first.name()) == 0u && recordingsFrom(second.name()) == 0u;
        },
        10000))
        << "a source is still recorded after the test closed";
    return recorded;
  }

  // Declared first: everything below talks to it and goes before it.
  quillmarsh::testing::PrivatePulseServer server;
  quillmarsh::testing::PrivateSource first{"module-sine-source", "frequency=500"};
  quillmarsh::testing::PrivateSource second{"module-sine-source", "frequency=700"};
  FakeClock logClock;
  AppLog log{AppLogOptions{&logClock}};
  WindowsAudioDiagnostics probe{log};
  webrtc::GstMediaEngine engine;
  WindowsAudioOutput output;
};

TEST_F(LocalAudioSystemDefaultTest, EachTestRecordsFromTheDefaultSourceOfItsMoment) {
  // Each source is the default once, so a routing that takes whichever device is listed first
  // records the wrong one at least once.
  for (const auto* source : {&second, &first, &second}) {
    ASSERT_TRUE(server.setDefaultSource(source->name())) << "pactl set-default-source refused";
    EXPECT_EQ(recordedSourceOfOneTest(), source->name())
        << "with " << source->name() << " the system's default";
  }
  EXPECT_THAT(errors, IsEmpty());
}

}  // namespace
}  // namespace quillmarsh
