// A voicemail message played through the program's real window on the demo stack, heard on a
// null sink of the test's own (the program's default sink): played to its end, Play then plays it
// again from its start at once, and again. Under Xvfb with openbox, in the
// private loopback network, on the run's PulseAudio; real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <optional>
#include <string>

#include "demo_window_test_support.h"
#include "desktop_test_tools.h"
#include "quillmarsh/testing/audio_capture.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::MonitorRecorder;
using quillmarsh::testing::PrivateNullSink;

class DemoVoicemailTest : public DemoWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.loaded()) << sink.error();
    environment.insert(QStringLiteral("PULSE_SINK"), QString::fromStdString(sink.name()));
    ASSERT_TRUE(recorder.start()) << recorder.error();
    ASSERT_TRUE(recorder.waitForSamples(MonitorRecorder::kRate / 10, std::chrono::seconds(10)))
        << "the monitor gives nothing";
    ASSERT_NO_FATAL_FAILURE(startTheDesktop());
    ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());
  }

  // Whether the last `seconds` recorded were silent: the message (a beep in every second) ended.
  bool quietFor(double seconds) {
    const std::size_t n = recorder.sampleCount();
    const auto span = std::size_t(seconds * MonitorRecorder::kRate);
    return n > span && !recorder.firstAbove(n - span, 1000).has_value();
  }

  // The first sound after sample `from` within `limit` ms; none when nothing was heard.
  std::optional<std::size_t> heardAfter(std::size_t from, int limit) {
    std::optional<std::size_t> onset;
    (void)QTest::qWaitFor([&] { return (onset = recorder.firstAbove(from, 1000)).has_value(); },
                    limit);
    return onset;
  }

  PrivateNullSink sink;
  MonitorRecorder recorder{sink.monitorSource()};
};

TEST_F(DemoVoicemailTest, AMessagePlayedToItsEndShowsItsLengthAndPlaysAgainFromItsStartAtOnce) {
  clickOn(QStringLiteral("Voicemail"));
  ASSERT_TRUE(waitForShown(QStringLiteral("Play voicemail"), 30000, Wanted::enabled))
      << "the first message's audio did not become ready; the window shows: " << windowShows();
  for (int play = 1; play <= 3; ++play) {
    SCOPED_TRACE(play);
    // The pointer leaves the button first, as a hand does between two clicks: the button's
    // tool tip, which bears its name too, goes.
    xdotool(pointerTo(environment, QPoint(640, 4)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return count(QStringLiteral("Play voicemail")) == 1; },
                                10000))
        << "the window shows: " << windowShows();
    const std::size_t before = recorder.sampleCount();
    QElapsedTimer click;
    click.start();
    clickOn(QStringLiteral("Play voicemail"), 20000, Wanted::enabled);
    const std::optional<std::size_t> onset = heardAfter(before, 20000);
    ASSERT_TRUE(onset) << "Play played nothing; the window shows: " << windowShows();
    // What a listener waits from the click to the sound (a figure, not a bound).
    RecordProperty("play_" + std::to_string(play) + "_click_to_sound_ms", int(click.elapsed()));
    // Played to its end: silent, Play offered again.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return quietFor(1.5) && tree().topmost(QStringLiteral("Play voicemail")); }, 30000))
        << "the message did not end; the window shows: " << windowShows();
    // Not cut short after its first beep: the seeded message beeps once a second for seconds.
    EXPECT_TRUE(recorder.firstAbove(*onset + MonitorRecorder::kRate, 1000).has_value())
        << "only the message's first second was heard";
  }
}

}  // namespace
}  // namespace quillmarsh::host
