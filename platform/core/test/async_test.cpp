/*
 * Checks Completer, SharedFuture, SerialChain, detach and delay without running an event loop.
 * Typically a test starts coroutines that run up to a wait on a Completer, which acts as a gate,
 * then opens the gate and reads the results on the next line. That works because completing a gate
 * resumes its awaiters before the call returns, so the order of calls in a test is the order of
 * events it checks. The results live in locals that the coroutines hold by reference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

// Records what an awaiting coroutine saw.
struct Outcome {
  std::optional<int> value;
  std::string error;
  bool finished = false;
};

// Starts running at the call and goes on after the returned task is dropped, so callers ignore
// that task but must keep `out` alive until `finished` is set. An error is stored as text and
// leaves `value` empty.
template <typename T>
QCoro::Task<> observe(QCoro::Task<T> task, Outcome& out) {
  try {
    out.value = co_await std::move(task);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.finished = true;
}

TEST(Completer, AllAwaitersReceiveTheValueInOrder) {
  Completer<int> completer;
  std::vector<int> seen;
  auto waiter = [&](int tag) -> QCoro::Task<> {
    const int value = co_await completer.future();
    seen.push_back(tag * 100 + value);
  };
  waiter(1);
  waiter(2);
  EXPECT_TRUE(seen.empty());
  completer.complete(7);
  EXPECT_THAT(seen, testing::ElementsAre(107, 207));
  // Awaiting after completion returns at once.
  waiter(3);
  EXPECT_THAT(seen, testing::ElementsAre(107, 207, 307));
}

TEST(Completer, ErrorReachesEveryAwaiterAndSecondCompletionIsRefused) {
  Completer<int> completer;
  Outcome a, b;
  observe(completer.task(), a);
  observe(completer.task(), b);
  completer.completeError(std::runtime_error("boom"));
  EXPECT_EQ(a.error, "boom");
  EXPECT_EQ(b.error, "boom");
  // A completer settles once, whether by value or by error, so a value after an error is refused
  // too.
  EXPECT_THROW(completer.complete(1), std::logic_error);
}

TEST(SharedFuture, ThreeAwaitersShareOneRun) {
  SharedFuture<int> shared;
  int runs = 0;
  Completer<int> gate;
  auto operation = [&]() -> QCoro::Task<int> {
    ++runs;
    co_return co_await gate.future();
  };
  Outcome a, b, c;
  observe(shared.run(operation), a);
  observe(shared.run(operation), b);
  observe(shared.run(operation), c);
  // The first call is parked at the gate, so the second and third join it rather than start their
  // own run.
  EXPECT_TRUE(shared.isRunning());
  gate.complete(42);
  EXPECT_EQ(runs, 1);
  for (const Outcome* o : {&a, &b, &c}) {
    ASSERT_TRUE(o->finished);
    EXPECT_EQ(o->value, 42);
  }
  EXPECT_FALSE(shared.isRunning());
}

TEST(SharedFuture, ThreeAwaitersShareOneFailureThenNextCallRunsAgain) {
  SharedFuture<int> shared;
  int runs = 0;
  auto gate = std::make_shared<Completer<int>>();
  auto operation = [&]() -> QCoro::Task<int> {
    ++runs;
    // The coroutine keeps its own reference to the gate it waits on, since the test puts a new one
    // in `gate` for the second run.
    auto mine = gate;
    co_return co_await mine->future();
  };
  Outcome a, b, c;
  observe(shared.run(operation), a);
  observe(shared.run(operation), b);
  observe(shared.run(operation), c);
  gate->completeError(std::runtime_error("refused"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a.error, "refused");
  EXPECT_EQ(b.error, "refused");
  EXPECT_EQ(c.error, "refused");

  gate = std::make_shared<Completer<int>>();
  Outcome d;
  observe(shared.run(operation), d);
  gate->complete(5);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(d.value, 5);
}

TEST(SharedFuture, AwaiterThatCallsAgainOnCompletionStartsAFreshRun) {
  SharedFuture<int> shared;
  int runs = 0;
  auto operation = [&]() -> QCoro::Task<int> { co_return ++runs; };
  std::vector<int> seen;
  auto twice = [&]() -> QCoro::Task<> {
    seen.push_back(co_await shared.run(operation));
    // The first run must already be cleared when its awaiter resumes; otherwise this call would
    // join it and store 1 again.
    seen.push_back(co_await shared.run(operation));
  };
  twice();
  EXPECT_THAT(seen, testing::ElementsAre(1, 2));
}

TEST(SerialChain, JobsRunInOrderOneAtATimeAndSurviveAFailure) {
  SerialChain chain;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Completer<>>> gates;
  auto job = [&](std::string name, bool fail) {
    auto gate = std::make_shared<Completer<>>();
    gates.push_back(gate);
    return [&log, name, fail, gate]() -> QCoro::Task<int> {
      log.push_back("start " + name);
      co_await gate->future();
      log.push_back("end " + name);
      if (fail) throw std::runtime_error(name + " failed");
      co_return int(name.size());
    };
  };
  Outcome a, b, c;
  observe(chain.run(job("a", false)), a);
  observe(chain.run(job("bb", true)), b);
  observe(chain.run(job("ccc", false)), c);
  EXPECT_THAT(log, testing::ElementsAre("start a"));
  EXPECT_TRUE(chain.isBusy());

  // Finishing a later job's gate early does not let it overtake.
  gates[2]->complete();
  EXPECT_THAT(log, testing::ElementsAre("start a"));
  gates[0]->complete();
  EXPECT_THAT(log, testing::ElementsAre("start a", "end a", "start bb"));
  // Opening this gate finishes two jobs: "bb" throws, then "ccc" starts and runs straight through
  // because its gate was opened earlier.
  gates[1]->complete();
  EXPECT_THAT(log,
              testing::ElementsAre("start a", "end a", "start bb", "end bb", "start ccc", "end ccc"));
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.error, "bb failed");
  EXPECT_EQ(c.value, 3);
  EXPECT_FALSE(chain.isBusy());
}

TEST(SerialChain, QueuedJobsStillRunAfterTheChainIsGone) {
  std::vector<int> order;
  Completer<> gate;
  {
    // The gate and the vector are declared outside this block, since both jobs use them by
    // reference after the chain is destroyed.
    SerialChain chain;
    chain.run([&]() -> QCoro::Task<> {
      co_await gate.future();
      order.push_back(1);
    });
    chain.run([&]() -> QCoro::Task<> {
      order.push_back(2);
      co_return;
    });
  }
  gate.complete();
  EXPECT_THAT(order, testing::ElementsAre(1, 2));
}

TEST(Detach, FailureReachesTheHandler) {
  Completer<> gate;
  std::string reported;
  auto work = [&]() -> QCoro::Task<> {
    co_await gate.future();
    throw std::runtime_error("detached failure");
  };
  detach(work(), [&](std::exception_ptr error) { reported = describeException(error); });
  EXPECT_TRUE(reported.empty());
  gate.complete();
  EXPECT_EQ(reported, "detached failure");
}

TEST(Detach, WithoutHandlerTheProcessWideHandlerReceivesIt) {
  std::string reported;
  auto previous = setUnhandledErrorHandler(
      [&](std::exception_ptr error) { reported = describeException(error); });
  detach([]() -> QCoro::Task<int> {
    throw std::invalid_argument("nobody awaited");
    // Never reached, but the co_return makes the lambda a coroutine, so the exception is stored in
    // the task instead of leaving the call.
    co_return 0;
  }());
  // The handler refers to the local `reported`, so the previous one goes back before the test
  // ends.
  setUnhandledErrorHandler(std::move(previous));
  EXPECT_EQ(reported, "nobody awaited");
}

TEST(Detach, HandlerThatThrowsIsReportedNotPropagated) {
  std::string reported;
  auto previous = setUnhandledErrorHandler(
      [&](std::exception_ptr error) { reported = describeException(error); });
  detach([]() -> QCoro::Task<> {
    throw std::runtime_error("first");
    co_return;
  }(), [](std::exception_ptr) { throw std::runtime_error("handler broke"); });
  setUnhandledErrorHandler(std::move(previous));
  // The text is that of the handler's own exception, not "first": the process-wide handler is told
  // about the handler that failed.
  EXPECT_EQ(reported, "handler broke");
}

TEST(Delay, ResumesWhenTheFakeClockPassesTheDelay) {
  FakeClock clock;
  bool resumed = false;
  // A capturing coroutine lambda must outlive its coroutine: keep it named.
  auto pause = [&]() -> QCoro::Task<> {
    co_await delay(clock, 500ms);
    resumed = true;
  };
  pause();
  clock.advance(499ms);
  EXPECT_FALSE(resumed);
  // 499 + 1 reaches the due time of 500 ms exactly, and a timer due at the target time still
  // fires.
  clock.advance(1ms);
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace quillmarsh
