/*
 * Checks how the pending link queue converts file times, numbers links, limits their count and
 * length, and removes them by id. The clock is handed in as a function, so each queue test fixes
 * or steps the time itself. Results are read back through entries(), mostly reduced to the ids in
 * queue order.
 */
#include "quillmarsh/phone_links/pending_link_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmarsh::host {
namespace {

// 1970-01-01 as Windows counts it: 100-nanosecond intervals since 1601.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;

std::vector<std::string> Ids(const PendingLinkQueue& queue) {
  std::vector<std::string> ids;
  for (const auto& link : queue.entries()) ids.push_back(link.id);
  return ids;
}

// One millisecond is 10000 intervals. 17000000001239999 / 10000 is 1700000000123.9999 and gives
// 1700000000123; -15000 / 10000 is -1.5 and gives -1, where rounding down would give -2.
TEST(UnixMillisecondsFromFileTime, ConvertsFrom1601AndRoundsTowardsZero) {
  struct Case {
    std::uint64_t fileTime;
    std::int64_t milliseconds;
  } cases[] = {
      {kUnixEpoch, 0},
      {kUnixEpoch + 9999, 0},
      {kUnixEpoch + 10000, 1},
      {kUnixEpoch + 17000000001239999ULL, 1700000000123},
      {kUnixEpoch - 1, 0},  // before 1970: towards zero, not down
      {kUnixEpoch - 15000, -1},
      {0, -11644473600000},                   // 1601-01-01
      {~std::uint64_t{0}, 1833029933770955},  // the largest count overflows nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixMillisecondsFromFileTime(c.fileTime), c.milliseconds) << c.fileTime;
  }
}

TEST(PendingLinkQueue, QueuesEightLinksWithIdsOneToEightAndRefusesTheNinth) {
  std::uint64_t now = kUnixEpoch + 17000000001239999ULL;
  // `now` is captured by reference, so stepping it in the loop moves the queue's clock.
  PendingLinkQueue queue([&] { return now; });
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(queue.add("tel:+49301234" + std::to_string(i))) << i;
    // One millisecond per link: the eighth is stamped 7 ms after the first, 1700000000123 + 7 =
    // 1700000000130.
    now += 10000;
  }
  EXPECT_FALSE(queue.add("tel:+4930999"));
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  EXPECT_EQ(queue.entries().front().uri, "tel:+493012341");
  EXPECT_EQ(queue.entries().front().receivedAt, 1700000000123);
  EXPECT_EQ(queue.entries().back().uri, "tel:+493012348");
  EXPECT_EQ(queue.entries().back().receivedAt, 1700000000130);

  // A freed place takes the next link, numbered after every link accepted before.
  queue.remove("3");
  EXPECT_TRUE(queue.add("callto:alice"));
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("1", "2", "4", "5", "6", "7", "8", "9"));
}

TEST(PendingLinkQueue, IdsContinueAfterEveryLinkWasRemoved) {
  PendingLinkQueue queue([] { return kUnixEpoch; });
  ASSERT_TRUE(queue.add("tel:1"));
  ASSERT_TRUE(queue.add("tel:2"));
  queue.remove("1");
  queue.remove("2");
  ASSERT_TRUE(queue.entries().empty());
  // The queue is empty, yet the next id is "3". Were numbers reused, a late acknowledgement of an
  // old link could remove a newer one.
  ASSERT_TRUE(queue.add("tel:3"));
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("3"));
}

TEST(PendingLinkQueue, KeepsALinkOf2048BytesWholeAndRefusesWhatIsNoLink) {
  PendingLinkQueue queue([] { return kUnixEpoch; });
  // 4 bytes of "tel:" and 2044 digits make exactly 2048.
  const std::string longest = "tel:" + std::string(2044, '5');
  ASSERT_TRUE(queue.add(longest));
  EXPECT_EQ(queue.entries().at(0).uri, longest);

  // The literal with the NUL is split because \034 would be read as one octal escape. Its explicit
  // length of 9 keeps the bytes after the NUL, which construction from a plain C string would
  // drop.
  const std::string refused[] = {
      "",
      "tel:" + std::string(2045, '5'),  // 2049 bytes
      std::string("tel:12\0"
                  "34",
                  9),  // a NUL inside
      std::string("\0", 1),
  };
  for (const auto& uri : refused) EXPECT_FALSE(queue.add(uri)) << uri.size() << " bytes";
  // Refused links use up no number.
  ASSERT_TRUE(queue.add("tel:2"));
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("1", "2"));
}

TEST(PendingLinkQueue, RemovesOnlyEntriesWhoseIdIsTheSameBytes) {
  PendingLinkQueue queue([] { return kUnixEpoch; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.add("tel:" + std::to_string(i)));
  // Trimmed or parsed as numbers, "01" and "1 " would hit entry 1, " 2" entry 2 and "+3" entry 3.
  for (const char* other : {"01", "1 ", " 2", "", "+3", "4"}) queue.remove(other);
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("1", "2", "3"));
  queue.remove("2");
  EXPECT_THAT(Ids(queue), ::testing::ElementsAre("1", "3"));
  EXPECT_EQ(queue.entries().at(1).uri, "tel:2");
}

}  // namespace
}  // namespace quillmarsh::host
