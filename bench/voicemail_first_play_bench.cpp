// How long a first voicemail play waits after the click, in a process that has not used
// GStreamer yet and whose profile holds no plug-in registry (as the demo's fresh profile): each
// iteration runs voicemail_first_play_probe anew with a registry file that does not exist.
//   cold:   the message is loaded and played with nothing done ahead;
//   warmed: the playback warm-up the signed-in window starts has run first.
// The iteration's time is the click to the first sound heard on the probe's null sink (run with
// a PulseAudio server, as the tests' launcher starts one: PULSE_SERVER), else to the player's
// position first moving. The counters give the probe's other times (milliseconds).
//
//   build/bench/bench_voicemail_first_play --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <string>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

void firstPlay(benchmark::State& state, bool warmUp) {
  int argc = 1;
  char name[] = "bench_voicemail_first_play";
  char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  (void)application;
  for (auto _ : state) {
    QTemporaryDir cache;
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GST_REGISTRY"),
                       cache.filePath(QStringLiteral("registry.bin")));
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(QUILLMARSH_FIRST_PLAY_PROBE),
                warmUp ? QStringList{QStringLiteral("--warm-up")} : QStringList{});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
      state.SkipWithError("the probe failed");
      return;
    }
    const QJsonObject times = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    const double heard = times.value(QStringLiteral("heard_ms")).toDouble(-1);
    const double moving = times.value(QStringLiteral("moving_ms")).toDouble(-1);
    const double waited = heard >= 0 ? heard : moving;
    if (waited < 0) {
      state.SkipWithError("nothing played within ten seconds");
      return;
    }
    state.SetIterationTime(waited / 1000.0);
    for (const char* key : {"warm_up_ms", "ready_ms", "playing_ms", "moving_ms", "heard_ms"}) {
      state.counters[key] = times.value(QString::fromLatin1(key)).toDouble(-1);
    }
  }
}

void BM_VoicemailFirstPlayCold(benchmark::State& state) {
  firstPlay(state, false);
}
void BM_VoicemailFirstPlayWarmed(benchmark::State& state) {
  firstPlay(state, true);
}

BENCHMARK(BM_VoicemailFirstPlayCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VoicemailFirstPlayWarmed)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
