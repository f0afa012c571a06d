#pragma once
// The phone links that reached the program and wait until the application takes and acknowledges
// them: at most eight, each with an id unique for the program's run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::host {

struct PendingLink {
  std::string id;               // decimal, without sign or leading zeros
  std::string uri;              // UTF-8, 1 to 2048 bytes, no NUL
  std::int64_t receivedAt = 0;  // milliseconds since 1970-01-01 00:00 UTC
};

// The system time as Windows keeps it: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using FileTimeClock = std::function<std::uint64_t()>;

// Milliseconds since 1970 of a system time in 100-nanosecond intervals since 1601, rounded
// towards zero (also for a time before 1970).
std::int64_t UnixMillisecondsFromFileTime(std::uint64_t fileTime);

class PendingLinkQueue {
 public:
  static constexpr std::size_t kMaxLinkBytes = 2048;
  static constexpr std::size_t kMaxEntries = 8;

  explicit PendingLinkQueue(FileTimeClock now);

  // Queues the link, unless it is empty, longer than 2048 bytes, holds a NUL or eight links wait
  // already; a refused link changes nothing, not even the id counter.
  bool add(std::string_view uri);
  // Removes every entry whose id is byte for byte `id`; others keep their order.
  void remove(std::string_view id);

  const std::vector<PendingLink>& entries() const { return entries_; }

 private:
  FileTimeClock now_;
  std::uint64_t counter_ = 0;  // links ever accepted; never reset
  std::vector<PendingLink> entries_;
};

}  // namespace quillmarsh::host
