// AudioplayersCallAudioFeedback on a fake player and a cache whose folder the test hands out, and
// on the real players heard on a null sink of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QTemporaryDir>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/audioplayers_call_audio_feedback.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

struct FakePlayer final : AudioFilePlayer {
  QStringList calls;
  QStringList played;
  std::optional<double> volume;
  QCoro::Task<> setReleaseMode(AudioReleaseMode mode) override {
    calls << (mode == AudioReleaseMode::loop ? "loop" : "once");
    co_return;
  }
  QCoro::Task<> play(QString path, std::optional<double> v) override {
    if (v) volume = v;
    calls << "play";
    played << path;
    co_return;
  }
  QCoro::Task<> stop() override {
    calls << "stop";
    co_return;
  }
  QCoro::Task<> dispose() override {
    calls << "dispose";
    co_return;
  }
};

std::int16_t sampleAt(const QByteArray& wav, int i) {
  return std::int16_t(quint8(wav[44 + 2 * i]) | (quint8(wav[45 + 2 * i]) << 8));
}

class AudioplayersCallAudioFeedbackTest : public ::testing::Test {
 protected:
  FakeClock clock;
  QTemporaryDir support, base;
  AppLog log{AppLogOptions{&clock, support.path()}};
  std::shared_ptr<Completer<QString>> gate;
  FakePlayer* ringtone = new FakePlayer;
  FakePlayer* effects = new FakePlayer;
  AudioplayersCallAudioFeedback tones{
      {.ringtonePlayer = std::unique_ptr<AudioFilePlayer>(ringtone),
       .effectsPlayer = std::unique_ptr<AudioFilePlayer>(effects),
       .cache = {.temporaryFolder = [this] { return folder(); }, .log = &log},
       .log = &log}};

  QCoro::Task<QString> folder() {
    if (gate) {
      const auto waiting = gate;
      co_return co_await waiting->future();
    }
    co_return base.path();
  }
  void run(QCoro::Task<> task) { testing::waitFor(std::move(task)); }
};

TEST_F(AudioplayersCallAudioFeedbackTest, TheToneFilesHaveTheirLengthsHeaderAndFades) {
  run(tones.startRingtone());
  run(tones.playHangupTone());
  run(tones.playDtmfTone("5"));
  ASSERT_EQ(ringtone->played.size(), 1);
  ASSERT_EQ(effects->played.size(), 2);
  const QByteArray ring = testing::readFile(ringtone->played[0]);
  const QByteArray hangup = testing::readFile(effects->played[0]);
  const QByteArray key = testing::readFile(effects->played[1]);
  EXPECT_EQ(ring.size(), 352844);
  EXPECT_EQ(hangup.size(), 97064);
  EXPECT_EQ(key.size(), 17684);
  EXPECT_EQ(ring.left(4), "RIFF");
  EXPECT_EQ(ring.mid(8, 8), "WAVEfmt ");
  EXPECT_EQ(ring.mid(36, 4), "data");
  for (const QByteArray* wav : {&ring, &hangup, &key}) {
    const int n = (wav->size() - 44) / 2;
    EXPECT_EQ(sampleAt(*wav, 0), 0);
    EXPECT_EQ(sampleAt(*wav, n - 1), 0);
  }
  // Samples recomputed from the formula (inside the fades and past them).
  const auto ringAt = [](int i) {
    const double t = i / 44100.0;
    const double env = std::min({1.0, i / 220.0, (176400 - 1 - i) / 220.0});
    const double raw = t < 2 ? 0.28 * (std::sin(2 * std::numbers::pi * 440 * t) +
                                       std::sin(2 * std::numbers::pi * 480 * t))
                             : 0.0;
    return std::int16_t(std::round(std::clamp(raw * env * 32767, -32768.0, 32767.0)));
  };
  for (int i : {1, 100, 219, 220, 5000, 88199, 88200, 176399}) {
    EXPECT_EQ(sampleAt(ring, i), ringAt(i)) << i;
  }
  EXPECT_EQ(sampleAt(hangup, 1000), 0);  // silence before 0.3 s
  EXPECT_EQ(ringtone->volume, 0.8);
  EXPECT_THAT(ringtone->calls, ::testing::ElementsAre("loop", "play"));
}

TEST_F(AudioplayersCallAudioFeedbackTest, AStopBeforeTheFileIsReadyStaysSilent) {
  gate = std::make_shared<Completer<QString>>();
  QCoro::Task<> overtaken = tones.startRingtone();
  run(tones.stopRingtone());
  gate->complete(base.path());
  run(std::move(overtaken));
  EXPECT_TRUE(ringtone->played.isEmpty());
  EXPECT_FALSE(tones.ringing());
}

TEST_F(AudioplayersCallAudioFeedbackTest, TwoStartsPlayOnceAndAStopAfterPlayStopsThePlayer) {
  gate = std::make_shared<Completer<QString>>();
  QCoro::Task<> first = tones.startRingtone();
  QCoro::Task<> second = tones.startRingtone();
  gate->complete(base.path());
  run(std::move(first));
  run(std::move(second));
  EXPECT_EQ(ringtone->played.size(), 1);
  run(tones.stopRingtone());
  EXPECT_EQ(ringtone->calls.back(), "stop");
}

TEST_F(AudioplayersCallAudioFeedbackTest, KeyTonesKeepTheHangupVolumeAndUnknownKeysPlayNothing) {
  run(tones.playHangupTone());
  run(tones.playDtmfTone("a"));
  run(tones.playDtmfTone("A"));
  EXPECT_EQ(effects->volume, 0.5);
  ASSERT_EQ(effects->played.size(), 3);
  EXPECT_EQ(effects->played[1], effects->played[2]);
  run(tones.playDtmfTone("E"));
  run(tones.playDtmfTone("+"));
  EXPECT_EQ(effects->played.size(), 3);
  run(tones.dispose());
  EXPECT_EQ(ringtone->calls.back(), "dispose");
  EXPECT_EQ(effects->calls.back(), "dispose");
}

using quillmarsh::testing::MonitorRecorder;
using quillmarsh::testing::peakOf;
using quillmarsh::testing::PrivateNullSink;
using quillmarsh::testing::toneLevel;

// The ringtone's file is 2 s of 440 Hz + 480 Hz (0.28 each) and 2 s of silence, played at 0.8:
// each component arrives at about 0.22.
class RingtoneOnTheGstPlayerTest : public ::testing::Test {
 protected:
  static constexpr int kRate = MonitorRecorder::kRate;
  static constexpr double kComponent = 0.12;

  void SetUp() override {
    ASSERT_TRUE(sink.loaded()) << sink.error();
    ASSERT_TRUE(recorder.start()) << recorder.error();
    ASSERT_TRUE(heardUpTo(kRate / 10, 10000)) << "the monitor gives nothing";
  }

  // Turns the loop (the players' bus messages, the loop's seek to the start) until `count`
  // samples have been recorded.
  bool heardUpTo(std::size_t count, int timeoutMs) {
    return QTest::qWaitFor([&] { return recorder.sampleCount() >= count; }, timeoutMs);
  }

  bool bothTonesAt(std::size_t at) {
    const auto part = recorder.samples(at, at + kRate / 4);
    return toneLevel(part, 440) > kComponent && toneLevel(part, 480) > kComponent;
  }

  // The first onset at or after `from` that the ringtone's two tones follow. On a busy machine the
  // sink may click (an underrun) before the tone comes back: such an onset is passed over.
  std::optional<std::size_t> ringtoneOnset(std::size_t from) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::optional<std::size_t> found;
      if (!QTest::qWaitFor([&] { return (found = recorder.firstAbove(from, 1000)).has_value(); },
                           10000)) {
        return std::nullopt;
      }
      const std::size_t tone = *found + kRate / 20;  // past the fade and the first buffers
      if (!heardUpTo(tone + kRate / 4, 10000)) return std::nullopt;
      if (bothTonesAt(tone)) return found;
      from = *found + 400;
    }
    return std::nullopt;
  }

  PrivateNullSink sink;  // first: the players made below play into it
  MonitorRecorder recorder{sink.monitorSource()};
  FakeClock clock;
  QTemporaryDir support, base;
  AppLog log{AppLogOptions{&clock, support.path()}};
  AudioplayersCallAudioFeedback tones{
      {.cache = {.temporaryFolder = [this] { return folder(); }, .log = &log}, .log = &log}};

  QCoro::Task<QString> folder() { co_return base.path(); }
};

TEST_F(RingtoneOnTheGstPlayerTest, LoopsIntoASecondCycleAndIsSilentAfterStop) {
  const std::size_t before = recorder.sampleCount();
  testing::waitFor(tones.startRingtone());
  EXPECT_TRUE(tones.ringing());
  const auto first = ringtoneOnset(before);
  ASSERT_TRUE(first) << "the ringtone was not heard";

  // Its silent half ends 4 s after the onset: the tone after that is the file played again.
  const auto second = ringtoneOnset(*first + std::size_t(3.5 * kRate));
  ASSERT_TRUE(second) << "the ringtone did not come back";
  const double period = double(*second - *first) / kRate;
  EXPECT_GE(period, 3.95) << "a tone within the first cycle's silence";
  EXPECT_LT(period, 7.0) << "the second cycle was not heard";
  ASSERT_TRUE(heardUpTo(*second + std::size_t(0.75 * kRate), 10000));
  EXPECT_TRUE(bothTonesAt(*second + std::size_t(0.5 * kRate)));

  // Stopped while the second cycle's tone plays: nothing more, not even the next cycle.
  testing::waitFor(tones.stopRingtone());
  EXPECT_FALSE(tones.ringing());
  const std::size_t stopped = recorder.sampleCount() + kRate / 4;  // past the sink's latency
  ASSERT_TRUE(heardUpTo(stopped + std::size_t(4.5 * kRate), 15000));
  EXPECT_LT(peakOf(recorder.samples(stopped, stopped + std::size_t(4.5 * kRate))), 50);
  testing::waitFor(tones.dispose());
}

}  // namespace
}  // namespace quillmarsh
