// The question before quitting or signing out ends a call in progress, as its state says it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/platform/live_call_guard.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

class LiveCallGuardTest : public ::testing::Test {
 protected:
  LiveCallGuardTest() {
    testing::testApplication();
    // The guard learns about calls only through these two hooks. `end` counts its start and then
    // stays suspended until `endGate` is completed, which lets a test play a call that does not
    // end.
    guard.setCalls({.inProgress = [this] { return live; },
                    .end = [this]() -> QCoro::Task<> {
                      ++ended;
                      co_await endGate->task();
                    }});
  }
  // Releases an `end` hook that is still waiting while the guard and the other members it uses
  // exist.
  ~LiveCallGuardTest() override {
    if (!endGate->isCompleted()) endGate->complete();
  }

  FakeClock clock;
  // Needs `clock` declared above it, as it is given its address.
  LiveCallGuard guard{&clock};
  bool live = true;
  int ended = 0;
  std::shared_ptr<Completer<>> endGate = std::make_shared<Completer<>>();
  int quits = 0;
  int signOuts = 0;
};

TEST_F(LiveCallGuardTest, AQuestionIsPutOnlyWhileACallIsInProgressAndALaterRequestReplacesIt) {
  int asked = 0;
  QObject::connect(&guard, &LiveCallGuard::asked, [&] { ++asked; });
  // With no call in progress the action runs inside request() and no question is put.
  live = false;
  guard.request(LiveCallGuard::Ending::signOut, [&] { ++signOuts; });
  EXPECT_EQ(signOuts, 1);
  EXPECT_FALSE(guard.asking());
  EXPECT_EQ(asked, 0);

  live = true;
  guard.request(LiveCallGuard::Ending::signOut, [&] { ++signOuts; });
  EXPECT_TRUE(guard.asking());
  EXPECT_EQ(guard.question(), QStringLiteral("A call is in progress. End it and sign out?"));
  // Takes the place of the sign-out question and its action, so `signOuts` stays at the 1 from the
  // first request.
  guard.request(LiveCallGuard::Ending::quit, [&] { ++quits; });
  EXPECT_EQ(guard.question(), QStringLiteral("A call is in progress. End it and quit?"));
  EXPECT_EQ(guard.endLabel(), QStringLiteral("End call and quit"));
  EXPECT_EQ(asked, 2);
  guard.keepCall();
  EXPECT_FALSE(guard.asking());
  guard.endCall();  // nothing stands: nothing happens
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(signOuts, 1);
  EXPECT_EQ(ended, 0);
}

// A call that does not end does not hold the program: it quits 3 s after the answer, once.
TEST_F(LiveCallGuardTest, QuittingGoesAheadWhenTheCallsDoNotEndInTime) {
  guard.request(LiveCallGuard::Ending::quit, [&] { ++quits; });
  guard.endCall();
  EXPECT_EQ(ended, 1);
  // One millisecond short of the limit: 2999 ms must not quit, 3000 ms must.
  clock.advance(2999ms);
  EXPECT_EQ(quits, 0);
  clock.advance(1ms);
  EXPECT_EQ(quits, 1);
  endGate->complete();
  // The condition is never true, so the event loop runs for the full 50 ms and a second quit would
  // have time to show.
  testing::spinUntil([] { return false; }, 50ms);
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace quillmarsh
