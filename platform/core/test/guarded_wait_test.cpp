#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh {
namespace {

using core::guarded;
using core::Lifetime;

// Records that it went away: the locals of a coroutine that was ended.
struct LocalsWitness {
  explicit LocalsWitness(std::vector<std::string>& log) : log_(log) {}
  ~LocalsWitness() { log_.push_back("locals destroyed"); }
  std::vector<std::string>& log_;
};

// An owner with a generation counter, as the application's controllers have them. Its log is
// the test's, so that it can be read after the owner is gone.
struct WaitingOwner {
  explicit WaitingOwner(std::vector<std::string>& log) : log(log) {}
  std::uint64_t generation = 0;
  std::vector<std::string>& log;
  Lifetime lifetime;  // last: it ends first

  QCoro::Task<> load(Completer<int>& source) {
    const auto wanted = lifetime.ticket(generation);
    LocalsWitness witness(log);
    const int value = co_await guarded(wanted, source.future());
    log.push_back("went on with " + std::to_string(value));
  }

  QCoro::Task<bool> refresh(Completer<void>& source) {
    const auto wanted = lifetime.ticket(generation);
    co_await guarded(wanted, source.future()).orReturn(false);
    log.push_back("refreshed");
    co_return true;
  }

  QCoro::Task<std::string> fail(Completer<int>& source) {
    const auto wanted = lifetime.ticket(generation);
    co_await guarded(wanted, source.future()).orReturn(std::string("ended"));
    co_return "went on";
  }
};

// A caller of another object: it awaits the owner's coroutine and goes on afterwards.
QCoro::Task<> callLoad(WaitingOwner& owner, Completer<int>& source, std::vector<std::string>& log) {
  co_await owner.load(source);
  log.push_back("caller resumed");
}

enum class WhileWaiting { nothing, destroyed, ended, superseded };

void letHappen(WhileWaiting meanwhile, std::unique_ptr<WaitingOwner>& owner) {
  switch (meanwhile) {
    case WhileWaiting::nothing:
      break;
    case WhileWaiting::destroyed:
      owner.reset();
      break;
    case WhileWaiting::ended:
      owner->lifetime.end();
      break;
    case WhileWaiting::superseded:
      ++owner->generation;
      break;
  }
}

// What the owner's coroutine and its caller do after the wait, for each thing that can happen
// while it waits: the coroutine goes on only while wanted, the caller always resumes, and the
// coroutine's locals go either way (after the caller resumed, when it was ended).
TEST(GuardedWaitTest, TheWaitResumesOnlyWhileTheOwnerWantsTheResult) {
  struct Case {
    WhileWaiting meanwhile;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {WhileWaiting::nothing, {"went on with 7", "locals destroyed", "caller resumed"}},
      {WhileWaiting::destroyed, {"caller resumed", "locals destroyed"}},
      {WhileWaiting::ended, {"caller resumed", "locals destroyed"}},
      {WhileWaiting::superseded, {"caller resumed", "locals destroyed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.meanwhile));
    std::vector<std::string> log;
    auto owner = std::make_unique<WaitingOwner>(log);
    Completer<int> source;
    detach(callLoad(*owner, source, log));
    letHappen(c.meanwhile, owner);
    EXPECT_TRUE(log.empty());
    source.complete(7);
    EXPECT_EQ(log, c.log);
  }
}

// An owner that stops its work at dispose() but finishes a step begun before it.
struct WaitingDisposableOwner {
  explicit WaitingDisposableOwner(std::vector<std::string>& log) : log(log) {}
  std::vector<std::string>& log;
  core::DisposableLifetime lifetime;  // last: it ends first

  QCoro::Task<> configure(Completer<void>& configuring, Completer<void>& restoring) {
    co_await guarded(lifetime.servingTicket(), configuring.future());
    log.push_back("configured");
    co_await guarded(lifetime.ticket(), restoring.future());
    log.push_back("restored");
  }
};

// A serving ticket ends the wait at dispose(), a plain one only once the owner is destroyed:
// dispose() during the first wait stops everything, during the second lets the step finish.
TEST(GuardedWaitTest, DisposingStopsOnlyTheWaitsGuardedByServingTickets) {
  enum class When { neither, disposedFirst, disposedSecond, destroyedSecond };
  struct Case {
    When when;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {When::neither, {"configured", "restored", "caller resumed"}},
      {When::disposedFirst, {"caller resumed"}},
      {When::disposedSecond, {"configured", "restored", "caller resumed"}},
      {When::destroyedSecond, {"configured", "caller resumed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.when));
    std::vector<std::string> log;
    auto owner = std::make_unique<WaitingDisposableOwner>(log);
    Completer<void> configuring;
    Completer<void> restoring;
    detach([](WaitingDisposableOwner& o, Completer<void>& a, Completer<void>& b,
              std::vector<std::string>& l) -> QCoro::Task<> {
      co_await o.configure(a, b);
      l.push_back("caller resumed");
    }(*owner, configuring, restoring, log));
    if (c.when == When::disposedFirst) owner->lifetime.dispose();
    configuring.complete();
    if (c.when == When::disposedSecond) owner->lifetime.dispose();
    if (c.when == When::destroyedSecond) owner.reset();
    restoring.complete();
    EXPECT_EQ(log, c.log);
  }
}

// A coroutine that returns a value returns the one its guarded wait names when it is ended.
TEST(GuardedWaitTest, AnEndedCoroutineReturnsTheValueItsWaitNames) {
  for (const WhileWaiting meanwhile :
       {WhileWaiting::nothing, WhileWaiting::destroyed, WhileWaiting::ended,
        WhileWaiting::superseded}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    std::vector<std::string> log;
    auto owner = std::make_unique<WaitingOwner>(log);
    Completer<void> source;
    std::optional<bool> answer;
    detach([](WaitingOwner& o, Completer<void>& s, std::optional<bool>& a) -> QCoro::Task<> {
      a = co_await o.refresh(s);
    }(*owner, source, answer));
    letHappen(meanwhile, owner);
    source.complete();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, meanwhile == WhileWaiting::nothing);
    EXPECT_EQ(log.size(), meanwhile == WhileWaiting::nothing ? 1U : 0U);
  }
}

// A failed wait throws in the coroutine whatever the ticket says, as an unguarded wait would:
// the coroutine's own handling decides what a failure means.
TEST(GuardedWaitTest, AFailedWaitThrowsEvenWhenTheOwnerIsGone) {
  for (const WhileWaiting meanwhile : {WhileWaiting::nothing, WhileWaiting::destroyed}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    std::vector<std::string> log;
    auto owner = std::make_unique<WaitingOwner>(log);
    Completer<int> source;
    std::string outcome;
    detach([](WaitingOwner& o, Completer<int>& s, std::string& out) -> QCoro::Task<> {
      try {
        out = co_await o.fail(s);
      } catch (const std::runtime_error& error) {
        out = error.what();
      }
    }(*owner, source, outcome));
    letHappen(meanwhile, owner);
    source.completeError(std::make_exception_ptr(std::runtime_error("refused")));
    EXPECT_EQ(outcome, "refused");
  }
}

// The wait may already be over when it is awaited, in the coroutine's first run: it goes on at
// once, or it ends on the next turn of the loop, once its caller awaits it.
TEST(GuardedWaitTest, AWaitAlreadyOverGoesOnAtOnceOrEndsOnceAwaited) {
  testing::testApplication();
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended);
    std::vector<std::string> log;
    WaitingOwner owner(log);
    if (ended) owner.lifetime.end();
    Completer<int> source;
    source.complete(3);
    std::string outcome;
    detach([](WaitingOwner& o, Completer<int>& s, std::string& out) -> QCoro::Task<> {
      out = co_await o.fail(s);
    }(owner, source, outcome));
    EXPECT_EQ(outcome, ended ? "" : "went on");
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome, ended ? "ended" : "went on");
  }
}

// The value of the wait reaches the coroutine whole; a wait given by reference stays the
// caller's.
TEST(GuardedWaitTest, TheWaitsValueReachesTheCoroutine) {
  std::vector<std::string> log;
  WaitingOwner owner(log);
  Completer<int> source;
  std::optional<int> received;
  detach([](WaitingOwner& o, Completer<int>& s, std::optional<int>& out) -> QCoro::Task<> {
    const auto wanted = o.lifetime.ticket();
    auto moved = [](Completer<int>& c) -> QCoro::Task<std::unique_ptr<int>> {
      co_return std::make_unique<int>(co_await c.future() + 1);
    };
    const std::unique_ptr<int> value = co_await guarded(wanted, moved(s));
    auto future = s.future();
    out = *value + co_await guarded(wanted, future);
  }(owner, source, received));
  source.complete(20);
  EXPECT_EQ(received, 41);
}

}  // namespace
}  // namespace quillmarsh
