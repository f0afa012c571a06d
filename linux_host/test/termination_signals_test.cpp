// Termination signals end the program through its event loop, once; a second signal gets the
// default action again, and the handlers go with their owner.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "quillmarsh/testing/test_application.h"
#include "termination_signals.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::spinUntil;

bool hasDefaultAction(int number) {
  struct sigaction current = {};
  ::sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

class TerminationSignalsTest : public ::testing::TestWithParam<int> {
 protected:
  TerminationSignalsTest() { quillmarsh::testing::testApplication(); }
};

TEST_P(TerminationSignalsTest, TheSignalQuitsThroughTheLoopOnceAndThenHasItsDefaultActionAgain) {
  const int number = GetParam();
  int quits = 0;
  {
    TerminationSignals handlers([&quits] { ++quits; });
    ASSERT_TRUE(handlers.install());
    EXPECT_FALSE(hasDefaultAction(number));
    // Only one owner of the handlers at a time.
    TerminationSignals other([] {});
    EXPECT_FALSE(other.install());

    ASSERT_EQ(::raise(number), 0);
    EXPECT_EQ(quits, 0) << "the quit must wait for the event loop, not run in the handler";
    EXPECT_TRUE(spinUntil([&] { return quits == 1; }, std::chrono::seconds(5)));
    // A second one would end the process at once.
    EXPECT_TRUE(hasDefaultAction(number));
  }
  EXPECT_EQ(quits, 1);
  // Their owner gone, every handler is the default one and a new owner can take them.
  for (const int each : {SIGTERM, SIGINT, SIGHUP}) EXPECT_TRUE(hasDefaultAction(each)) << each;
  TerminationSignals again([] {});
  EXPECT_TRUE(again.install());
}

INSTANTIATE_TEST_SUITE_P(EachSignal, TerminationSignalsTest,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace quillmarsh::host
