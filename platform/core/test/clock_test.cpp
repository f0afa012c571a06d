/*
 * Checks the order, cancelling and restarting of timers, mainly on FakeClock, whose time moves
 * when a test calls advance or suspendFor. Callbacks run inside advance, so a test can read what
 * fired straight afterwards, with no real waiting. The last test runs a real event loop instead,
 * to hold a delay against measured time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>
#include <vector>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(FakeClock, FiresDueTimersInDueOrderEachAtItsOwnTime) {
  FakeClock clock;
  const WallTime start = clock.now();
  std::vector<std::string> fired;
  auto record = [&](std::string name) {
    return [&, name]() {
      fired.push_back(name + "@" + std::to_string((clock.now() - start) / 1ms));
    };
  };
  clock.schedule(300ms, record("c"));
  clock.schedule(100ms, record("a"));
  clock.schedule(100ms, record("a2"));  // same due time: scheduling order
  clock.schedule(200ms, record("b"));
  clock.schedule(1s, record("late"));
  clock.advance(300ms);
  EXPECT_THAT(fired, ElementsAre("a@100", "a2@100", "b@200", "c@300"));
  EXPECT_EQ(clock.now() - start, 300ms);
  // The timer still waiting is "late", due at 1000 ms.
  EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(FakeClock, TimersScheduledByCallbacksFireWithinTheSameAdvance) {
  FakeClock clock;
  std::vector<int> fired;
  clock.schedule(10ms, [&]() {
    fired.push_back(1);
    clock.schedule(10ms, [&]() { fired.push_back(2); });
    clock.schedule(100ms, [&]() { fired.push_back(3); });
  });
  // The outer callback runs at 10 ms, so its timers are due at 20 and 110 ms; the target of 50
  // takes in the first.
  clock.advance(50ms);
  EXPECT_THAT(fired, ElementsAre(1, 2));
}

TEST(FakeClock, CancelledTimerNeverFires) {
  FakeClock clock;
  bool fired = false;
  const auto id = clock.schedule(10ms, [&]() { fired = true; });
  clock.cancel(id);
  // A repeated cancel and an unknown id find no entry and do nothing.
  clock.cancel(id);
  clock.cancel(9999);
  clock.advance(1s);
  EXPECT_FALSE(fired);
}

TEST(FakeClock, ASuspendMovesWallTimeButNeitherElapsedTimeNorTheTimersDelays) {
  FakeClock clock;
  const WallTime start = clock.now();
  std::vector<std::string> fired;
  clock.schedule(10s, [&]() { fired.push_back(std::to_string((clock.now() - start) / 1s)); });
  clock.advance(4s);
  clock.suspendFor(60s);
  EXPECT_EQ(clock.now() - start, 64s);
  EXPECT_EQ(clock.elapsed(), 4s);
  EXPECT_TRUE(fired.empty()) << "nothing fires while the machine sleeps";
  // The suspend moved the due time from 10 s to 70 s; going from 64 s to 69 s stops one second
  // short.
  clock.advance(5s);
  EXPECT_TRUE(fired.empty()) << "six seconds were still left";
  clock.advance(1s);
  EXPECT_THAT(fired, ElementsAre("70"));
  EXPECT_EQ(clock.elapsed(), 10s);
}

TEST(Timer, PeriodicTicksUntilStoppedAndStopInsideTheCallbackHolds) {
  FakeClock clock;
  Timer timer(clock);
  int ticks = 0;
  timer.startPeriodic(10s, [&]() {
    // The next tick is already scheduled when the callback runs, so stop() here has to cancel the
    // fourth tick.
    if (++ticks == 3) timer.stop();
  });
  clock.advance(100s);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer.isActive());
}

TEST(Timer, RestartReplacesThePendingTimeout) {
  FakeClock clock;
  Timer timer(clock);
  std::vector<std::string> fired;
  timer.startSingleShot(12s, [&]() { fired.push_back("first"); });
  clock.advance(10s);
  timer.startSingleShot(12s, [&]() { fired.push_back("second"); });
  // This passes 12 s, when the first timeout was due, and reaches 20 s, two short of the second
  // one at 22 s.
  clock.advance(10s);
  EXPECT_TRUE(fired.empty());
  clock.advance(2s);
  EXPECT_THAT(fired, ElementsAre("second"));
  EXPECT_FALSE(timer.isActive());
}

TEST(Timer, DestroyedTimerDoesNotFireAndMayBeDestroyedByItsCallback) {
  FakeClock clock;
  bool fired = false;
  {
    Timer timer(clock);
    timer.startSingleShot(1s, [&]() { fired = true; });
  }
  clock.advance(2s);
  EXPECT_FALSE(fired);

  auto owned = std::make_unique<Timer>(clock);
  // The timer's destructor cancels the tick already scheduled after this one, which is why nothing
  // is pending at the end.
  owned->startPeriodic(1s, [&]() { owned.reset(); });
  clock.advance(5s);
  EXPECT_EQ(owned, nullptr);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemClock, TimerFiresOnTheEventLoopAfterItsDelay) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  Timer timer;
  QElapsedTimer elapsed;
  elapsed.start();
  qint64 firedAfter = -1;
  timer.startSingleShot(20ms, [&]() {
    firedAfter = elapsed.elapsed();
    QCoreApplication::quit();
  });
  QCoreApplication::exec();
  // The delay is a lower bound: a busy machine may run the callback later, but not earlier.
  EXPECT_GE(firedAfter, 20);
  EXPECT_FALSE(timer.isActive());
}

}  // namespace
}  // namespace quillmarsh
