#include <corvane/timers.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

class ManualTimerServiceTest : public ::testing::Test {
 protected:
  ManualTimerService clock;
  ScopedTimerService use{clock};
  std::vector<std::string> fired;
};

TEST_F(ManualTimerServiceTest, LongTimersFireInDueOrderWithoutWaiting) {
  timers::setTimeout([&] { fired.push_back("900s"); }, 900000ms);
  timers::setTimeout([&] { fired.push_back("32s"); }, 32000ms);
  timers::setTimeout([&] { fired.push_back("600s"); }, 600000ms);
  timers::setTimeout([&] { fired.push_back("32s again"); }, 32000ms);
  clock.advance(31999ms);
  EXPECT_TRUE(fired.empty());
  clock.advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"32s", "32s again"}));
  clock.advance(900000ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"32s", "32s again", "600s", "900s"}));
  EXPECT_EQ(clock.pending(), 0u);
  EXPECT_EQ(clock.now(), 932000ms);
}

TEST_F(ManualTimerServiceTest, IntervalsRepeatAndClearStopsThem) {
  int ticks = 0;
  const Timer every = timers::setInterval([&] { ++ticks; }, 60000ms);
  clock.advance(180000ms);
  EXPECT_EQ(ticks, 3);
  timers::clearTimeout(every);
  clock.advance(600000ms);
  EXPECT_EQ(ticks, 3);
}

TEST_F(ManualTimerServiceTest, ClearingFiredOrNoTimerDoesNothing) {
  int runs = 0;
  const Timer once = timers::setTimeout([&] { ++runs; }, 0ms);
  clock.advance(0ms);
  EXPECT_EQ(runs, 1);
  timers::clearTimeout(once);
  timers::clearTimeout(std::nullopt);
  timers::clearTimeout(Timer{});
  EXPECT_EQ(runs, 1);
}

TEST_F(ManualTimerServiceTest, CallbacksMayCancelAndStartTimers) {
  Timer later;
  timers::setTimeout(
      [&] {
        fired.push_back("first");
        timers::clearTimeout(later);
        timers::setTimeout([&] { fired.push_back("started by first"); }, 5ms);
      },
      10ms);
  later = timers::setTimeout([&] { fired.push_back("cancelled"); }, 12ms);
  clock.advance(20ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"first", "started by first"}));
}

TEST(QtTimerServiceTest, FiresOnTheEventLoopAndCancels) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtTimerService service;
  bool fired = false;
  bool cancelledFired = false;
  const Timer cancelled = service.setTimeout([&] { cancelledFired = true; }, 1ms);
  service.clearTimeout(cancelled);
  service.setTimeout([&] { fired = true; }, 1ms);
  QElapsedTimer guard;
  guard.start();
  while (!fired && guard.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(cancelledFired);
}

// What a pending callback owns can cancel timers as it goes: a user agent kept alive by its
// delayed close cancels that timer, and others, from its destructor. A service that goes with
// such timers still pending (at exit) must let them, without touching a timer it is destroying.
TEST(QtTimerServiceTest, GoingWithPendingTimersLetsWhatTheirCallbacksOwnCancelTimers) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  int cancellations = 0;
  {
    QtTimerService service;
    struct CancelsOnDestruction {
      QtTimerService* service = nullptr;
      std::vector<Timer> timers;
      int* cancellations = nullptr;
      ~CancelsOnDestruction() {
        if (!service) return;
        for (const Timer timer : timers) service->clearTimeout(timer);
        ++*cancellations;
      }
    };
    std::vector<Timer> all;
    for (int i = 0; i < 8; ++i) all.push_back(service.setTimeout([] {}, 60s));
    for (int i = 0; i < 8; ++i) {
      auto owner = std::make_shared<CancelsOnDestruction>();
      owner->timers = all;
      owner->cancellations = &cancellations;
      owner->service = &service;
      all.push_back(service.setTimeout([owner] {}, 60s));
    }
  }
  EXPECT_EQ(cancellations, 8);
}

// A one-shot that fired lets go of what its callback holds as soon as the callback has run, on
// the loop: the user agent that a delayed close kept goes then, and not with the timer object,
// whose deletion waits for a later turn of a loop that may not come at the program's end.
TEST(QtTimerServiceTest, AFiredOneShotLetsGoOfWhatItsCallbackHoldsOnceItRan) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtTimerService service;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  bool stillHeldWhileRunning = false;
  bool fired = false;
  service.setTimeout(
      [held, &watch, &stillHeldWhileRunning, &fired] {
        stillHeldWhileRunning = !watch.expired();
        fired = true;
      },
      1ms);
  held.reset();
  QElapsedTimer guard;
  guard.start();
  // One event at a time, without deferred deletions: the fired timer object is still there.
  while (!fired && guard.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  ASSERT_TRUE(fired);
  EXPECT_TRUE(stillHeldWhileRunning);
  EXPECT_TRUE(watch.expired());
}

// The program's end cancels what is pending while the application object still exists: every
// callback goes unrun, also those started while the others were being destroyed, and the
// service takes timers again afterwards.
TEST(QtTimerServiceTest, CancelAllDestroysEveryPendingCallbackUnrun) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtTimerService service;
  int ran = 0;
  int destroyed = 0;
  struct StartsOnDestruction {
    QtTimerService* service;
    int* ran;
    int* destroyed;
    ~StartsOnDestruction() {
      ++*destroyed;
      service->setTimeout([count = ran] { ++*count; }, 1ms);
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto owner = std::make_shared<StartsOnDestruction>(&service, &ran, &destroyed);
    service.setTimeout([owner, &ran] { ++ran; }, 1ms);
    service.setInterval([owner, &ran] { ++ran; }, 1ms);
  }
  service.cancelAll();
  EXPECT_EQ(destroyed, 3);
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 30) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(ran, 0);

  bool fired = false;
  service.setTimeout([&] { fired = true; }, 1ms);
  QElapsedTimer guard;
  guard.start();
  while (!fired && guard.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace corvane
