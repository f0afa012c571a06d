#include "quillmarsh/phone_links/pending_link_queue.h"

#include <algorithm>
#include <utility>

namespace quillmarsh::host {
namespace {

// 1970-01-01 in 100-nanosecond intervals since 1601-01-01.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::uint64_t kFileTimeUnitsPerMillisecond = 10000;

}  // namespace

std::int64_t UnixMillisecondsFromFileTime(std::uint64_t fileTime) {
  // Unsigned arithmetic on each side of the epoch: no overflow, and the quotient of the
  // magnitude gives rounding towards zero both ways.
  if (fileTime >= kUnixEpochAsFileTime) {
    return static_cast<std::int64_t>((fileTime - kUnixEpochAsFileTime) /
                                     kFileTimeUnitsPerMillisecond);
  }
  return -static_cast<std::int64_t>((kUnixEpochAsFileTime - fileTime) /
                                    kFileTimeUnitsPerMillisecond);
}

PendingLinkQueue::PendingLinkQueue(FileTimeClock now) : now_(std::move(now)) {}

bool PendingLinkQueue::add(std::string_view uri) {
  if (uri.empty() || uri.size() > kMaxLinkBytes) return false;
  if (entries_.size() >= kMaxEntries) return false;
  if (uri.find('\0') != std::string_view::npos) return false;
  ++counter_;
  entries_.push_back(PendingLink{std::to_string(counter_), std::string(uri),
                                 UnixMillisecondsFromFileTime(now_())});
  return true;
}

void PendingLinkQueue::remove(std::string_view id) {
  std::erase_if(entries_, [id](const PendingLink& link) { return link.id == id; });
}

}  // namespace quillmarsh::host
