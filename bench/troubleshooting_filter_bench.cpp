// One pass of the troubleshooting panel's log filter over full tails (2,400 entries: the
// timeline's 2,000 and both 200-entry tails), as each rebuild of the list runs it: newest first,
// the level filter and a lower-cased search over every entry's full text. The aim: well under a
// 16 ms frame.

#include <benchmark/benchmark.h>

#include <QList>
#include <QString>

#include "core/diagnostics/app_log.h"
#include "features/softphone/presentation/screens/troubleshooting_settings.h"

namespace quillmarsh {
namespace {

QList<AppLogEntry> fullTails() {
  QList<AppLogEntry> entries;
  const WallTime start =
      WallTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 5));
  for (int i = 0; i < 2400; ++i) {
    const LogSeverity level = i % 10 == 0  ? LogSeverity::warning
                              : i % 3 == 0 ? LogSeverity::debug
                                           : LogSeverity::info;
    entries.append(AppLogEntry(
        {.at = start + std::chrono::milliseconds(i * 250),
         .session = QStringLiteral("7f3c2a9e"),
         .sequence = i + 1,
         .level = level,
         .source = i % 2 ? LogSource::sip : LogSource::network,
         .message =
             QStringLiteral("REGISTER sip:demo.example refreshed, expires 300 (attempt %1)").arg(i),
         .operation = QStringLiteral("sip_ua_voice_service.register"),
         .correlation = QStringLiteral("c%1").arg(i * 7919, 8, 16, QLatin1Char('0')),
         .stack = i % 10 == 0 ? std::optional(QStringLiteral(
                                    "#0 RegistrarLoop::tick\n#1 Transport::onMessage"))
                              : std::nullopt}));
  }
  return entries;
}

void BM_FilterFullTailsWithSearch(benchmark::State& state) {
  const QList<AppLogEntry> entries = fullTails();
  const LogFilter filter{.level = LogSeverity::info, .search = QStringLiteral("Attempt 23")};
  for (auto _ : state) {
    LogSelection selection = selectLogEntries(entries, filter);
    benchmark::DoNotOptimize(selection);
  }
  state.SetItemsProcessed(state.iterations() * entries.size());
}
BENCHMARK(BM_FilterFullTailsWithSearch)->Unit(benchmark::kMillisecond);

void BM_FilterFullTailsWithoutSearch(benchmark::State& state) {
  const QList<AppLogEntry> entries = fullTails();
  for (auto _ : state) {
    LogSelection selection = selectLogEntries(entries, {});
    benchmark::DoNotOptimize(selection);
  }
}
BENCHMARK(BM_FilterFullTailsWithoutSearch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmarsh
