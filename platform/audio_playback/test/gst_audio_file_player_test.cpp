// GstAudioFilePlayer playing into a null sink of the test's own, heard on its monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "quillmarsh/audio_playback/audio_file_player.h"
#include "quillmarsh/audio_playback/audio_playback_warm_up.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::MonitorRecorder;
using quillmarsh::testing::peakOf;
using quillmarsh::testing::PrivateNullSink;
using quillmarsh::testing::toneLevel;

constexpr int kRate = MonitorRecorder::kRate;

// A mono 16-bit WAV file: `toneSeconds` of a sine at `frequency` and amplitude `amplitude`, then
// `silenceSeconds` of silence.
QByteArray wav(double frequency, double amplitude, double toneSeconds, double silenceSeconds) {
  const int tone = int(toneSeconds * kRate);
  const int n = tone + int(silenceSeconds * kRate);
  QByteArray bytes;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.append(char((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](std::uint16_t v) {
    bytes.append(char(v & 0xff));
    bytes.append(char(v >> 8));
  };
  bytes.append("RIFF");
  put32(36 + 2 * n);
  bytes.append("WAVEfmt ");
  put32(16);
  put16(1);
  put16(1);
  put32(kRate);
  put32(2 * kRate);
  put16(2);
  put16(16);
  bytes.append("data");
  put32(2 * n);
  for (int i = 0; i < n; ++i) {
    const double value =
        i < tone ? amplitude * std::sin(2 * std::numbers::pi * frequency * i / kRate) : 0.0;
    put16(std::uint16_t(std::int16_t(std::lround(value * 32767))));
  }
  return bytes;
}

class GstAudioFilePlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sink.loaded()) << sink.error();
    ASSERT_TRUE(recorder.start()) << recorder.error();
    ASSERT_TRUE(recorder.waitForSamples(kRate / 10, std::chrono::seconds(10)))
        << "the monitor gives nothing";
  }

  QString file(const char* name, const QByteArray& bytes) {
    const QString path = folder.filePath(QString::fromLatin1(name));
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return path;
  }

  // Waits until `seconds` of sound have been recorded after sample `from`.
  void listen(std::size_t from, double seconds) {
    ASSERT_TRUE(recorder.waitForSamples(from + std::size_t(seconds * kRate),
                                        std::chrono::milliseconds(int(seconds * 1000) + 5000)));
  }

  // The first loud sample at or after `from`, waiting for it at most 5 s.
  std::size_t onset(std::size_t from) {
    std::optional<std::size_t> found;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (found = recorder.firstAbove(from, 1000)).has_value(); }, 5000))
        << "nothing was heard";
    return found.value_or(from);
  }

  std::vector<std::int16_t> heard(std::size_t from, double start, double end) {
    return recorder.samples(from + std::size_t(start * kRate), from + std::size_t(end * kRate));
  }

  PrivateNullSink sink;
  MonitorRecorder recorder{sink.monitorSource()};
  QTemporaryDir folder;
  GstAudioFilePlayer player;
};

// The warm-up sets playback up into the audio output without a sound (muted, and prerolled
// only), once per process: a second call is the same run. A player plays as before after it.
TEST_F(GstAudioFilePlayerTest, TheWarmUpPrerollsIntoTheOutputSilentlyAndOnce) {
  const std::size_t before = recorder.sampleCount();
  QFuture<bool> first = warmUpAudioPlayback();
  QFuture<bool> second = warmUpAudioPlayback();
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.isFinished(); }, 20000));
  EXPECT_TRUE(first.result()) << "the silent WAV prerolled into the output";
  EXPECT_TRUE(second.isFinished());
  EXPECT_TRUE(second.result());
  EXPECT_TRUE(warmUpAudioPlayback().isFinished());
  listen(before, 0.5);
  EXPECT_FALSE(recorder.firstAbove(before, 50).has_value()) << "the warm-up was heard";

  const QString path = file("after.wav", wav(440, 0.5, 0.4, 0));
  const std::size_t played = recorder.sampleCount();
  testing::waitFor(player.play(path));
  const std::size_t start = onset(played);
  listen(start, 0.4);
  EXPECT_GT(toneLevel(heard(start, 0.05, 0.35), 440), 0.3);
}

TEST_F(GstAudioFilePlayerTest, PlaysAFileOnceInStopModeAndSaysWhenItEnds) {
  const QString path = file("tone.wav", wav(440, 0.5, 0.4, 0));
  QSignalSpy completed(&player, &GstAudioFilePlayer::completed);
  const std::size_t before = recorder.sampleCount();
  testing::waitFor(player.play(path));
  EXPECT_TRUE(player.isPlaying());
  const std::size_t start = onset(before);
  ASSERT_TRUE(QTest::qWaitFor([&] { return completed.count() == 1; }, 5000));
  EXPECT_FALSE(player.isPlaying());
  listen(start, 1.0);
  EXPECT_GT(toneLevel(heard(start, 0.05, 0.35), 440), 0.3);
  EXPECT_LT(peakOf(heard(start, 0.6, 1.0)), 50);  // once: nothing after the end
}

TEST_F(GstAudioFilePlayerTest, LoopsBySeekingToTheStartUntilStopped) {
  const QString path = file("loop.wav", wav(480, 0.5, 0.3, 0.3));
  testing::waitFor(player.setReleaseMode(AudioReleaseMode::loop));
  const std::size_t before = recorder.sampleCount();
  testing::waitFor(player.play(path));
  const std::size_t start = onset(before);
  listen(start, 1.5);
  // The third cycle begins after two files of 0.6 s and the two returns to the start. On a busy
  // machine the sink may click before it (an underrun): the cycle is the first onset that a
  // sustained tone follows.
  std::size_t third = start + std::size_t(1.1 * kRate);
  double level = 0;
  for (int attempt = 0; attempt < 8 && level <= 0.3; ++attempt) {
    third = onset(attempt == 0 ? third : third + 400);
    listen(third, 0.3);
    level = toneLevel(recorder.samples(third + 400, third + 400 + kRate / 5), 480);
  }
  EXPECT_GT(level, 0.3);
  EXPECT_GE(double(third - start) / kRate, 1.15);
  EXPECT_LE(double(third - start) / kRate, 1.8);

  testing::waitFor(player.stop());
  EXPECT_FALSE(player.isPlaying());
  const std::size_t stopped = recorder.sampleCount() + kRate / 4;  // past the sink's latency
  listen(stopped, 1.0);
  EXPECT_LT(peakOf(recorder.samples(stopped, stopped + kRate)), 50);
}

TEST_F(GstAudioFilePlayerTest, AVolumeGivenOnceStaysForLaterPlays) {
  const QString path = file("tone.wav", wav(440, 0.8, 0.3, 0));
  std::vector<double> levels;
  for (std::optional<double> volume : {std::optional<double>(0.5), std::optional<double>()}) {
    const std::size_t before = recorder.sampleCount();
    testing::waitFor(player.play(path, volume));
    const std::size_t start = onset(before);
    listen(start, 0.3);
    levels.push_back(toneLevel(heard(start, 0.05, 0.25), 440));
  }
  EXPECT_EQ(player.volume(), 0.5);
  EXPECT_NEAR(levels[0], 0.4, 0.06);
  EXPECT_NEAR(levels[1], 0.4, 0.06);
}

TEST_F(GstAudioFilePlayerTest, AMissingFileOrAReleasedPlayerFails) {
  EXPECT_THROW(testing::waitFor(player.play(folder.filePath("missing.wav"))), AudioPlaybackError);
  const QString notAudio = file("text.wav", "this is not a sound");
  EXPECT_THROW(testing::waitFor(player.play(notAudio)), AudioPlaybackError);
  EXPECT_FALSE(player.isPlaying());
  testing::waitFor(player.dispose());
  testing::waitFor(player.dispose());
  EXPECT_THROW(testing::waitFor(player.play(file("tone.wav", wav(440, 0.5, 0.1, 0)))),
               AudioPlaybackError);
}

TEST_F(GstAudioFilePlayerTest, ALoadedSourcePlaysPausesSeeksAndStaysLoadedAtItsEnd) {
  const QString path = file("message.wav", wav(440, 0.5, 1.0, 0));
  QSignalSpy states(&player, &GstAudioFilePlayer::stateChanged);
  QSignalSpy positions(&player, &GstAudioFilePlayer::positionChanged);
  QSignalSpy completed(&player, &GstAudioFilePlayer::completed);

  // Loaded, paused at the start, its length known, and silent.
  const std::size_t before = recorder.sampleCount();
  testing::waitFor(player.setSource(path, QStringLiteral("audio/wav")));
  EXPECT_EQ(player.state(), AudioPlayerState::paused);
  EXPECT_NEAR(double(player.duration().count()), 1e6, 2e4);
  listen(before, 0.4);
  EXPECT_LT(peakOf(recorder.samples(before, recorder.sampleCount())), 50);

  // Playing: heard, and the position advances without being asked.
  const std::size_t resumed = recorder.sampleCount();
  testing::waitFor(player.resume());
  EXPECT_EQ(player.state(), AudioPlayerState::playing);
  const std::size_t start = onset(resumed);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return player.position() > std::chrono::milliseconds(250); }, 5000));
  EXPECT_GE(positions.count(), 1);
  listen(start, 0.2);
  EXPECT_GT(toneLevel(heard(start, 0.05, 0.2), 440), 0.3);

  testing::waitFor(player.pause());
  EXPECT_EQ(player.state(), AudioPlayerState::paused);
  const auto pausedAt = player.position();
  EXPECT_LT(pausedAt, std::chrono::milliseconds(1000));

  // Moved near the end and played out: completed, at its end, still loaded.
  testing::waitFor(player.seek(std::chrono::milliseconds(800)));
  EXPECT_EQ(player.position(), std::chrono::milliseconds(800));
  testing::waitFor(player.resume());
  ASSERT_TRUE(QTest::qWaitFor([&] { return completed.count() == 1; }, 5000));
  EXPECT_EQ(player.state(), AudioPlayerState::completed);
  EXPECT_EQ(player.position(), player.duration());

  // From the start again after the end.
  testing::waitFor(player.seek(std::chrono::microseconds(0)));
  const std::size_t again = recorder.sampleCount();
  testing::waitFor(player.resume());
  onset(again);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return player.position() > std::chrono::milliseconds(100); }, 5000));
  EXPECT_LT(player.position(), std::chrono::milliseconds(900));

  testing::waitFor(player.release());
  EXPECT_EQ(player.state(), AudioPlayerState::stopped);
  EXPECT_EQ(player.duration(), std::chrono::microseconds(0));
  EXPECT_THROW(testing::waitFor(player.resume()), AudioPlaybackError);

  QList<AudioPlayerState> seen;
  for (const QList<QVariant>& change : states) seen.append(change[0].value<AudioPlayerState>());
  EXPECT_TRUE(seen.contains(AudioPlayerState::completed));
  EXPECT_EQ(seen.last(), AudioPlayerState::stopped);
}

// Moved to just short of its end while it plays, a message completes: what is left is less than
// the sound server waits for before it starts a stream, so no end of stream may come, and the
// player must not say it plays for ever. Played again from its start, it is heard again.
TEST_F(GstAudioFilePlayerTest, ALoadedSourceMovedJustShortOfItsEndWhilePlayingCompletes) {
  const QString path = file("message.wav", wav(440, 0.5, 2.0, 0));
  QSignalSpy completed(&player, &GstAudioFilePlayer::completed);
  testing::waitFor(player.setSource(path, QStringLiteral("audio/wav")));
  // The server does not always leave the last moments unstarted: a few tries.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    if (player.state() == AudioPlayerState::completed) {
      testing::waitFor(player.seek(std::chrono::microseconds(0)));
    }
    const std::size_t resumed = recorder.sampleCount();
    testing::waitFor(player.resume());
    onset(resumed);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return player.position() > std::chrono::milliseconds(200); }, 5000));
    testing::waitFor(player.seek(player.duration() - std::chrono::milliseconds(20)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return completed.count() == attempt; }, 10000))
        << "still " << (player.isPlaying() ? "playing" : "not playing") << " at "
        << player.position().count() << " us of " << player.duration().count();
    EXPECT_EQ(player.state(), AudioPlayerState::completed);
    EXPECT_EQ(player.position(), player.duration());
    EXPECT_FALSE(player.isPlaying());
  }
}

// A pause and a resume go on from the place of the pause: the time spent paused is not counted
// as played, and the resumed sound does not run to its end at once.
TEST_F(GstAudioFilePlayerTest, AResumeAfterAPauseGoesOnFromThePause) {
  const QString path = file("long.wav", wav(440, 0.5, 4.0, 0));
  QSignalSpy completed(&player, &GstAudioFilePlayer::completed);
  testing::waitFor(player.setSource(path, QStringLiteral("audio/wav")));
  testing::waitFor(player.resume());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return player.position() > std::chrono::milliseconds(300); }, 5000));
  testing::waitFor(player.pause());
  const auto pausedAt = player.position();

  // Paused for 1.5 s of the monitor's sound.
  listen(recorder.sampleCount(), 1.5);
  QSignalSpy positions(&player, &GstAudioFilePlayer::positionChanged);
  const std::size_t resumed = recorder.sampleCount();
  testing::waitFor(player.resume());
  const std::size_t start = onset(resumed);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return player.position() > pausedAt + std::chrono::milliseconds(300); }, 5000));
  listen(start, 0.4);
  ASSERT_GE(positions.count(), 1);
  for (const QList<QVariant>& change : positions) {
    const auto at = change[0].value<std::chrono::microseconds>();
    EXPECT_LT(at, pausedAt + std::chrono::milliseconds(1000)) << "the pause was counted as played";
  }
  EXPECT_EQ(completed.count(), 0);
  EXPECT_EQ(player.state(), AudioPlayerState::playing);
  EXPECT_GT(toneLevel(heard(start, 0.1, 0.4), 440), 0.3);
}

TEST_F(GstAudioFilePlayerTest, ASourceThatIsNotAudioFailsAndLeavesNothingLoaded) {
  EXPECT_THROW(testing::waitFor(player.setSource(file("text.wav", "this is not a sound"),
                                                 QStringLiteral("audio/wav"))),
               AudioPlaybackError);
  EXPECT_EQ(player.state(), AudioPlayerState::stopped);
  EXPECT_THROW(testing::waitFor(player.resume()), AudioPlaybackError);
  EXPECT_THROW(testing::waitFor(player.seek(std::chrono::seconds(1))), AudioPlaybackError);
  EXPECT_THROW(testing::waitFor(player.setSource(folder.filePath("missing.wav"))),
               AudioPlaybackError);

  // A good file loads after a bad one; a disposed player takes none.
  testing::waitFor(player.setSource(file("tone.wav", wav(440, 0.5, 0.2, 0))));
  EXPECT_EQ(player.state(), AudioPlayerState::paused);
  testing::waitFor(player.dispose());
  EXPECT_EQ(player.state(), AudioPlayerState::disposed);
  EXPECT_THROW(testing::waitFor(player.setSource(file("tone2.wav", wav(440, 0.5, 0.2, 0)))),
               AudioPlaybackError);
}

}  // namespace
}  // namespace quillmarsh
