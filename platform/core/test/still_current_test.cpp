#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "quillmarsh/core/still_current.h"

namespace quillmarsh {
namespace {

using core::Lifetime;

// An owner as the platform layers have them: a plain counter, one that another thread also reads,
// and the Lifetime declared last, so that it ends first.
struct Owner {
  std::uint64_t counter = 0;
  std::atomic<std::uint64_t> atomicCounter{0};
  Lifetime lifetime;
};

// An owner whose work partly finishes after dispose().
struct DisposableOwner {
  int counter = 0;
  core::DisposableLifetime lifetime;
};

// What can happen to the owner while a ticket's holder waits.
enum class Meanwhile { nothing, counterMoved, atomicMoved, disposed, ended, destroyed };

// Takes a ticket from a new owner, lets one thing happen to the owner during the wait, and checks
// what the ticket answers then.
template <class OwnerType, class Take>
void expectAnswerAfter(Take take, Meanwhile meanwhile, bool current, bool objectGone) {
  auto owner = std::make_unique<OwnerType>();
  const Lifetime::Ticket wanted = take(*owner);
  EXPECT_TRUE(wanted);
  switch (meanwhile) {
    case Meanwhile::nothing:
      break;
    case Meanwhile::counterMoved:
      ++owner->counter;
      break;
    case Meanwhile::atomicMoved:
      if constexpr (requires { owner->atomicCounter; }) ++owner->atomicCounter;
      break;
    case Meanwhile::disposed:
      if constexpr (requires { owner->lifetime.dispose(); }) owner->lifetime.dispose();
      break;
    case Meanwhile::ended:
      owner->lifetime.end();
      break;
    case Meanwhile::destroyed:
      // The counters' storage goes too: the answer comes from the life alone (a read of a
      // counter would be caught by the sanitizers).
      owner.reset();
      break;
  }
  EXPECT_EQ(wanted.current(), current);
  EXPECT_EQ(static_cast<bool>(wanted), current);
  EXPECT_EQ(wanted.objectGone(), objectGone);
}

// What each kind of ticket answers after each thing that can happen during the wait.
TEST(StillCurrentTest, ATicketAnswersForTheLifeAndTheCounterItWasTakenWith) {
  enum class Taken { life, counter, atomicCounter };
  struct Case {
    Taken taken;
    Meanwhile meanwhile;
    bool current;
    bool objectGone;
  };
  const Case cases[] = {
      {Taken::life, Meanwhile::nothing, true, false},
      {Taken::life, Meanwhile::counterMoved, true, false},
      {Taken::life, Meanwhile::ended, false, true},
      {Taken::life, Meanwhile::destroyed, false, true},
      {Taken::counter, Meanwhile::nothing, true, false},
      {Taken::counter, Meanwhile::counterMoved, false, false},
      {Taken::counter, Meanwhile::atomicMoved, true, false},
      {Taken::counter, Meanwhile::ended, false, true},
      {Taken::counter, Meanwhile::destroyed, false, true},
      {Taken::atomicCounter, Meanwhile::atomicMoved, false, false},
      {Taken::atomicCounter, Meanwhile::counterMoved, true, false},
      {Taken::atomicCounter, Meanwhile::destroyed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.taken) * 10 + static_cast<int>(c.meanwhile));
    const auto take = [&](Owner& owner) -> Lifetime::Ticket {
      switch (c.taken) {
        case Taken::life:
          return owner.lifetime.ticket();
        case Taken::counter:
          return owner.lifetime.ticket(owner.counter);
        case Taken::atomicCounter:
          break;
      }
      return owner.lifetime.ticket(owner.atomicCounter);
    };
    expectAnswerAfter<Owner>(take, c.meanwhile, c.current, c.objectGone);
  }
}

TEST(StillCurrentTest, AnEndedLifetimeGivesOnlyTicketsThatAnswerNo) {
  Owner owner;
  owner.lifetime.end();
  EXPECT_TRUE(owner.lifetime.ended());
  EXPECT_FALSE(owner.lifetime.ticket());
  EXPECT_FALSE(owner.lifetime.ticket(owner.atomicCounter));
}

TEST(StillCurrentTest, ASignedCounterBackAtItsTakenValueIsCurrentAgain) {
  Lifetime lifetime;
  int sessions = -1;
  const auto wanted = lifetime.ticket(sessions);
  sessions = 0;
  EXPECT_FALSE(wanted);
  sessions = -1;
  EXPECT_TRUE(wanted);
}

// What each kind of ticket answers after each thing that can happen during the wait: dispose()
// stops the serving tickets only, destruction and end() stop every ticket.
TEST(DisposableLifetimeTest, ATicketAnswersForTheLifeItWasTakenFrom) {
  enum class Taken { life, lifeCounter, serving, servingCounter };
  struct Case {
    Taken taken;
    Meanwhile meanwhile;
    bool current;
    bool objectGone;
  };
  const Case cases[] = {
      {Taken::life, Meanwhile::nothing, true, false},
      {Taken::life, Meanwhile::counterMoved, true, false},
      {Taken::life, Meanwhile::disposed, true, false},
      {Taken::life, Meanwhile::ended, false, true},
      {Taken::life, Meanwhile::destroyed, false, true},
      {Taken::lifeCounter, Meanwhile::counterMoved, false, false},
      {Taken::lifeCounter, Meanwhile::disposed, true, false},
      {Taken::lifeCounter, Meanwhile::destroyed, false, true},
      {Taken::serving, Meanwhile::nothing, true, false},
      {Taken::serving, Meanwhile::counterMoved, true, false},
      {Taken::serving, Meanwhile::disposed, false, true},
      {Taken::serving, Meanwhile::ended, false, true},
      {Taken::serving, Meanwhile::destroyed, false, true},
      {Taken::servingCounter, Meanwhile::nothing, true, false},
      {Taken::servingCounter, Meanwhile::counterMoved, false, false},
      {Taken::servingCounter, Meanwhile::disposed, false, true},
      {Taken::servingCounter, Meanwhile::destroyed, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.taken) * 10 + static_cast<int>(c.meanwhile));
    const auto take = [&](DisposableOwner& owner) -> Lifetime::Ticket {
      switch (c.taken) {
        case Taken::life:
          return owner.lifetime.ticket();
        case Taken::lifeCounter:
          return owner.lifetime.ticket(owner.counter);
        case Taken::serving:
          return owner.lifetime.servingTicket();
        case Taken::servingCounter:
          break;
      }
      return owner.lifetime.servingTicket(owner.counter);
    };
    expectAnswerAfter<DisposableOwner>(take, c.meanwhile, c.current, c.objectGone);
  }
}

TEST(DisposableLifetimeTest, ADisposedLifetimeStillGivesPlainTicketsThatAnswerYes) {
  DisposableOwner owner;
  owner.lifetime.dispose();
  owner.lifetime.dispose();  // a second dispose() changes nothing
  EXPECT_FALSE(owner.lifetime.servingTicket());
  EXPECT_FALSE(owner.lifetime.servingTicket(owner.counter));
  EXPECT_TRUE(owner.lifetime.ticket());
  EXPECT_TRUE(owner.lifetime.ticket(owner.counter));
  owner.lifetime.end();
  EXPECT_FALSE(owner.lifetime.ticket());
}

}  // namespace
}  // namespace quillmarsh
