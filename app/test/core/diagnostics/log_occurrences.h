#pragma once
// How many writes log entries stand for. The log keeps an entry that comes again within its
// window once and counts the repeats in a summary that leads with the count ("Repeated 6 more
// times since <time>: <message>"), so a test that counts failures counts through the summaries:
//
//   EXPECT_EQ(occurrences(entriesOf(log, "queue_session_manager._checkAgent")), 7);

#include <cstdint>

#include <QRegularExpression>

#include "core/diagnostics/app_log.h"

namespace quillmarsh::testing {

// 1 for an entry as written, n for the summary of n repeats.
inline std::int64_t occurrences(const AppLogEntry& entry) {
  static const QRegularExpression kSummary(
      QStringLiteral("^Repeated (\\d+) more times? since \\S+Z: "));
  const auto match = kSummary.match(entry.message());
  return match.hasMatch() ? match.captured(1).toLongLong() : 1;
}

template <typename Entries>
std::int64_t occurrences(const Entries& entries) {
  std::int64_t count = 0;
  for (const AppLogEntry& entry : entries) count += occurrences(entry);
  return count;
}

}  // namespace quillmarsh::testing
