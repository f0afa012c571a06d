#include "core/lifetime/still_current.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace quillmarsh {
namespace {

struct Owner {
  Lifetime lifetime;
  std::uint64_t transfers = 0;
  int sessions = -1;
};

TEST(StillCurrentTest, ATicketOfTheObjectAloneEndsWithTheObject) {
  auto owner = std::make_unique<Owner>();
  const Lifetime::Ticket wanted = owner->lifetime.ticket();
  EXPECT_TRUE(wanted.current());
  owner->transfers = 7;  // a counter it was not taken with does not matter
  EXPECT_TRUE(wanted);
  owner.reset();
  EXPECT_FALSE(wanted);
  EXPECT_TRUE(wanted.objectGone());
}

TEST(StillCurrentTest, EndingTheObjectEndsEveryTicketBeforeAndAfter) {
  Owner owner;
  const Lifetime::Ticket before = owner.lifetime.ticket(owner.transfers);
  owner.lifetime.end();
  EXPECT_TRUE(owner.lifetime.ended());
  EXPECT_FALSE(before);
  EXPECT_FALSE(owner.lifetime.ticket());
  EXPECT_TRUE(before.objectGone());
}

TEST(StillCurrentTest, ACounterThatMovesOnEndsTheTicketButNotTheObject) {
  Owner owner;
  const Lifetime::Ticket first = owner.lifetime.ticket(owner.transfers);
  ++owner.transfers;
  const Lifetime::Ticket second = owner.lifetime.ticket(owner.transfers);
  EXPECT_FALSE(first);
  EXPECT_FALSE(first.objectGone());
  EXPECT_TRUE(second);
}

TEST(StillCurrentTest, ASignedCounterComparesAsTaken) {
  Owner owner;
  const Lifetime::Ticket wanted = owner.lifetime.ticket(owner.sessions);  // -1
  EXPECT_TRUE(wanted);
  owner.sessions = 0;
  EXPECT_FALSE(wanted);
  owner.sessions = -1;  // back to the value it was taken at
  EXPECT_TRUE(wanted);
}

TEST(StillCurrentTest, ATicketOutlivingItsObjectDoesNotReadTheCounter) {
  std::optional<Lifetime::Ticket> wanted;
  {
    Owner owner;
    wanted = owner.lifetime.ticket(owner.transfers);
  }
  // The counter's storage is gone; the answer comes from the life alone (a read would be
  // caught by the sanitizers).
  EXPECT_FALSE(*wanted);
}

}  // namespace
}  // namespace quillmarsh
