// AudioplayersCallAudioFeedback on a fake player and a cache whose folder the test hands out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QTemporaryDir>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/audioplayers_call_audio_feedback.h"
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

}  // namespace
}  // namespace quillmarsh
