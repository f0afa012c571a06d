// What the signed-in window costs the main thread while nothing but time goes by: 60 s of an
// ongoing call (the call's one-second timer) and 60 s of voicemail playback (the player's position
// every 200 ms), beside 60 s of the idle window as their baseline. The real window (SoftphoneDesktop) on the real QML engine over the real session
// and call controllers, with the signed-in window tests' doubles of the voice service, the account
// store and the voicemail player; a directory, a call history and a mailbox large enough that
// bindings over them cost what they cost at a desk.
//
// Qt Quick cannot count binding evaluations in a release build, so the figure is the main
// thread's CPU time (CLOCK_THREAD_CPUTIME_ID) over the interval, reported per second of it. The
// interval runs in real time: the window's render loop draws what changed, as it would at a desk.
// The test clock is moved forward by the same real timer that drives the ticks.
//
//   QT_QPA_PLATFORM=offscreen build-release/bench/bench_signed_in_window
//
// QUILLMARSH_BENCH_SECONDS shortens the interval for a trial run (the figures to compare are the
// 60 s ones).
#include <time.h>

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QQuickStyle>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "features/softphone/presentation/softphone_desktop_state.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::QmlFixture;
using testing::ShellWorld;

QGuiApplication& Application() {
  static int argc = 1;
  static char name[] = "bench_signed_in_window";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* application = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* made = new QGuiApplication(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return made;
  }();
  return *application;
}

int IntervalSeconds() {
  bool ok = false;
  const int seconds = qEnvironmentVariableIntValue("QUILLMARSH_BENCH_SECONDS", &ok);
  return ok && seconds > 0 ? seconds : 60;
}

double MainThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A desk's worth of data: 300 colleagues, 100 calls, 40 messages (the first few unread).
void SeedAccount(testing::MemorySessionRepository& repository) {
  QList<Contact> contacts;
  for (int i = 0; i < 300; ++i) {
    Contact contact;
    contact.id = QStringLiteral("c-%1").arg(i);
    contact.name = QStringLiteral("Colleague %1 Example").arg(i);
    contact.extension = QString::number(3000 + i);
    contact.initials = QStringLiteral("CE");
    contact.email = QStringLiteral("colleague%1@example.com").arg(i);
    contact.presence = i % 3 == 0 ? Presence::available : Presence::unknown;
    contact.isFavorite = i % 25 == 0;
    contacts.append(contact);
  }
  repository.contacts.set(contacts);
  QList<RecentCall> calls;
  for (int i = 0; i < 100; ++i) {
    RecentCall call;
    call.id = QStringLiteral("r-%1").arg(i);
    call.type = i % 4 == 0 ? CallType::missed : (i % 2 ? CallType::outgoing : CallType::incoming);
    call.name = QStringLiteral("Colleague %1 Example").arg(i);
    call.number = QString::number(3000 + i);
    call.duration = QStringLiteral("2:%1").arg(i % 60, 2, 10, QLatin1Char('0'));
    call.time = QStringLiteral("09:%1").arg(i % 60, 2, 10, QLatin1Char('0'));
    call.initials = QStringLiteral("CE");
    calls.append(call);
  }
  repository.calls.set(calls);
  QList<VoicemailMessage> messages;
  for (int i = 0; i < 40; ++i) {
    VoicemailMessage message = testing::message(
        QStringLiteral("vm-%1").arg(i), QStringLiteral("Colleague %1 Example").arg(i),
        i < 5 ? QStringLiteral("new") : QStringLiteral("saved"), 180000);
    message.callerNumber = QString::number(3000 + i);
    message.timestamp = 63869220000LL - i * 3600000LL;
    messages.append(message);
    repository.voicemailDetails.insert(
        message.id, testing::detailsWithAudio(message.id, QStringLiteral("Please call me back.")));
  }
  repository.voicemails.set(messages);
}

// The world signed in, the window loaded at a desk's size and settled.
struct SignedInWindow {
  SignedInWindow() {
    SeedAccount(world.repository);
    world.signIn();
    shell = std::make_unique<QmlFixture>(ShellWorld::shellQml(), ShellWorld::shellImports());
    if (!shell->loaded()) return;
    shell->window()->resize(1280, 860);
    settle(200);
  }
  bool loaded() const { return shell && shell->loaded(); }
  void settle(int ms = 50) { ShellWorld::spin([] { return false; }, ms); }
  bool click(const char* name) {
    QQuickItem* found = shell->item(QString::fromLatin1(name));
    if (!found) return false;
    shell->click(found);
    settle();
    return true;
  }

  // Runs the event loop for `seconds` of real time, `tick` every `period` after moving the test
  // clock by that period; answers the main thread's CPU seconds.
  double measure(int seconds, std::chrono::milliseconds period, const std::function<void()>& tick) {
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      world.clock.advance(period);
      tick();
    });
    const double before = MainThreadCpuSeconds();
    ticker.start(period);
    ShellWorld::spin([] { return false; }, seconds * 1000);
    ticker.stop();
    return MainThreadCpuSeconds() - before;
  }

  ShellWorld world;
  std::unique_ptr<QmlFixture> shell;
};

// What a run does each `period` once its window is where it measures.
using Tick = std::function<void()>;

// One interval of `IntervalSeconds()` in a window of its own: `prepare` brings it to the state
// measured and answers its tick, or none when the window did not get there (`failure` says so).
void MeasureWindow(benchmark::State& state, const char* failure,
                   std::chrono::milliseconds period,
                   const std::function<std::optional<Tick>(SignedInWindow&)>& prepare) {
  Application();
  const int seconds = IntervalSeconds();
  for (auto _ : state) {
    SignedInWindow window;
    const std::optional<Tick> tick = window.loaded() ? prepare(window) : std::nullopt;
    if (!tick) {
      state.SkipWithError(failure);
      return;
    }
    const double cpuSeconds = window.measure(seconds, period, *tick);
    state.SetIterationTime(cpuSeconds);
    state.counters["main_thread_cpu_ms_per_s"] = cpuSeconds * 1000.0 / seconds;
    state.counters["interval_s"] = seconds;
  }
}

// The baseline: the window signed in on Home with nothing going on, the clock moving as in the
// call's run.
void BM_IdleMainThreadCpu(benchmark::State& state) {
  MeasureWindow(state, "the signed-in window did not load", 1000ms,
                [](SignedInWindow&) -> std::optional<Tick> { return Tick([] {}); });
}
BENCHMARK(BM_IdleMainThreadCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OngoingCallMainThreadCpu(benchmark::State& state) {
  MeasureWindow(state, "the call did not reach the window", 1000ms,
                [](SignedInWindow& window) -> std::optional<Tick> {
                  window.world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
                  window.settle(500);
                  auto* desktop = qobject_cast<SoftphoneDesktopState*>(
                      window.shell->object(QStringLiteral("softphoneDesktopState")));
                  if (!desktop || !desktop->busy()) return std::nullopt;
                  return Tick([] {});
                });
}
BENCHMARK(BM_OngoingCallMainThreadCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VoicemailPlaybackMainThreadCpu(benchmark::State& state) {
  MeasureWindow(
      state, "the message did not start playing", 200ms,
      [](SignedInWindow& window) -> std::optional<Tick> {
        if (!window.click("sidebar-voicemail")) return std::nullopt;
        // The first message is selected and its audio installed; then play.
        const auto& calls = window.world.playerScript->calls;
        if (!ShellWorld::spin([&] { return calls.contains(QStringLiteral("setSource")); }) ||
            !window.click("voicemail-play") ||
            !ShellWorld::spin([&] { return calls.last() == QStringLiteral("resume"); })) {
          return std::nullopt;
        }
        testing::FakeVoicemailPlayer* player = window.world.voicemailPlayer;
        player->reportDuration(180s);
        player->report(AudioPlayerState::playing);
        window.settle(500);
        auto position = std::make_shared<std::chrono::microseconds>(0);
        return Tick([player, position] {
          *position += 200ms;
          player->reportPosition(*position);
        });
      });
}
BENCHMARK(BM_VoicemailPlaybackMainThreadCpu)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmarsh
