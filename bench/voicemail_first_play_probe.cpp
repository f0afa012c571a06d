// One first voicemail play, in a process of its own (bench_voicemail_first_play runs it): the
// player loads a two-second tone as the voicemail screen does, then the "click" resumes it, and
// the probe notes how long after the click the player said it plays, its position first moved,
// and the tone was first heard on a null sink's monitor (when the run has a PulseAudio server).
// With --warm-up the playback warm-up of the signed-in window runs first, to its end.
//
//   voicemail_first_play_probe [--warm-up]
//   {"warm_up_ms":812.4,"ready_ms":95.1,"playing_ms":12.0,"moving_ms":208.3,"heard_ms":61.7}
//
// Times are milliseconds; -1 for what did not happen within ten seconds. Set GST_REGISTRY to a
// file that does not exist to start as a fresh profile does (its cache holds no registry).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "quillmarsh/audio_playback/audio_file_player.h"
#include "quillmarsh/audio_playback/audio_playback_warm_up.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/wait_for.h"

namespace {

using namespace quillmarsh;

constexpr int kRate = 8000;

QByteArray toneWav() {
  const int n = 2 * kRate;
  QByteArray bytes;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.append(char((v >> (8 * i)) & 0xff));
  };
  const auto put16 = [&](std::uint16_t v) {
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
    const double value = 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate);
    put16(std::uint16_t(std::int16_t(std::lround(value * 32767))));
  }
  return bytes;
}

double since(const QElapsedTimer& timer) {
  return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const bool warm = application.arguments().contains(QStringLiteral("--warm-up"));
  // Only pactl here: GStreamer starts with what is measured.
  testing::PrivateNullSink sink;

  QElapsedTimer clock;
  clock.start();
  double warmUpMs = -1;
  if (warm) {
    QFuture<bool> warming = warmUpAudioPlayback();
    (void)QTest::qWaitFor([&] { return warming.isFinished(); }, 20000);
    warmUpMs = since(clock);
    clock.restart();
  }

  QTemporaryDir folder;
  const QString path = folder.filePath(QStringLiteral("message.wav"));
  QFile out(path);
  if (!out.open(QIODevice::WriteOnly) || out.write(toneWav()) < 0) return 1;
  out.close();
  GstAudioFilePlayer player;
  try {
    testing::waitFor(player.setSource(path, QStringLiteral("audio/wav")));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "the message did not load: %s\n", failure.what());
    return 1;
  }
  const double readyMs = since(clock);

  std::unique_ptr<testing::MonitorRecorder> recorder;
  if (sink.loaded()) {
    recorder = std::make_unique<testing::MonitorRecorder>(sink.monitorSource());
    if (!recorder->start() || !recorder->waitForSamples(4410, std::chrono::seconds(10))) {
      recorder.reset();
    }
  }

  std::optional<double> playingMs, movingMs, heardMs;
  QElapsedTimer click;
  QObject::connect(&player, &GstAudioFilePlayer::stateChanged, [&](AudioPlayerState state) {
    if (state == AudioPlayerState::playing && !playingMs) playingMs = since(click);
  });
  QObject::connect(&player, &GstAudioFilePlayer::positionChanged, [&](Micros at) {
    if (at > Micros(0) && !movingMs) movingMs = since(click);
  });
  const std::size_t before = recorder ? recorder->sampleCount() : 0;
  click.start();
  [[maybe_unused]] QCoro::Task<> resuming = player.resume();
  (void)QTest::qWaitFor(
      [&] {
        if (recorder && !heardMs && recorder->firstAbove(before, 1000)) heardMs = since(click);
        return playingMs && movingMs && (heardMs || !recorder);
      },
      10000);
  testing::waitFor(player.dispose());
  const auto shown = [](std::optional<double> value) { return value ? *value : -1.0; };
  std::printf(
      "{\"warm_up_ms\":%.1f,\"ready_ms\":%.1f,\"playing_ms\":%.1f,\"moving_ms\":%.1f,"
      "\"heard_ms\":%.1f}\n",
      warmUpMs, readyMs, shown(playingMs), shown(movingMs), shown(heardMs));
  return 0;
}
