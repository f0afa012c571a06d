// libFuzzer target: arbitrary input through LogRedactor::clean, read as UTF-8 or as raw UTF-16
// code units (lone surrogates, every control and format character), with up to three registered
// secrets taken from its first bytes and a limit chosen by its first byte. The result must stay
// within the limit, and cleaning must take time linear in the input: one input (at most 64 KiB,
// the redactor's own cap; a short one repeated to that size) that takes more than a fixed
// multiple of a plain scan of the same text, three times in a row, is a finding, as is any crash
// or sanitizer report.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QString>
#include <QStringList>

#include "core/diagnostics/log_redactor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Cleaning runs some twenty passes over the text; measured under this tree's instrumentation, a
// 64 KiB input of any shape tried (SIP messages, JSON, runs of separators, quotes, dots, digits,
// "@", random punctuation) took 50 to 1400 plain scans, the most for short inputs, where fixed
// costs weigh. A backtracking pattern or a rescan per match costs far more on 64 KiB.
constexpr long long kMultiple = 3000;
constexpr auto kFloor = std::chrono::milliseconds(50);
constexpr qsizetype kTimedFrom = 2048;  // shorter inputs are all noise

// A plain scan: every code unit read once and folded into a sum.
std::chrono::nanoseconds scanTime(const QString& text) {
  constexpr int kRounds = 8;
  volatile char16_t sink = 0;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    char16_t sum = 0;
    for (const QChar c : text) sum = char16_t(sum * 31 + c.unicode());
    sink = char16_t(sink + sum);
  }
  return (Clock::now() - start) / kRounds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  ++data;
  --size;
  quillmarsh::LogRedactor redactor(QStringLiteral("0123456789abcdef"));
  // Secrets: up to three NUL-ended runs at the start, when the options ask for them.
  QStringList secrets;
  while ((options & 0x80) && secrets.size() < 3) {
    std::size_t end = 0;
    while (end < size && end < 32 && data[end] != 0) ++end;
    if (end >= size || data[end] != 0) break;
    secrets << QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(end));
    data += end + 1;
    size -= end + 1;
  }
  redactor.registerSecrets(secrets);

  const QString text =
      (options & 0x40)
          ? QString(reinterpret_cast<const QChar*>(data), qsizetype(size / 2))
          : QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const int limit = (options & 0x20) ? 120 : quillmarsh::LogRedactor::kDefaultLimit;

  const QString cleaned = redactor.clean(text, limit);
  if (cleaned.size() > limit + 1) std::abort();
  // Timed: a long input as it is; one in 32 short ones repeated to the input cap, so that a
  // pattern whose cost grows faster than its length shows at the full size without the fuzzer
  // having to grow every input to 64 KiB.
  QString timed = text.left(quillmarsh::LogRedactor::kInputCap);
  if (timed.size() < kTimedFrom) {
    if ((options & 0x1F) != 0x1F || text.isEmpty()) return 0;
    timed = text.repeated(quillmarsh::LogRedactor::kInputCap / text.size() + 1)
                .left(quillmarsh::LogRedactor::kInputCap);
  }
  for (int attempt = 0;; ++attempt) {
    const auto start = Clock::now();
    (void)redactor.clean(timed, limit);
    const auto took = Clock::now() - start;
    const QString& scanned = timed;
    const auto scan = scanTime(scanned);
    if (took <= kMultiple * scan + kFloor) return 0;
    if (attempt == 2) {
      std::fprintf(stderr, "clean took %lld us for %lld code units, a plain scan %lld us\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
                   static_cast<long long>(scanned.size()),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::microseconds>(scan).count()));
      std::abort();
    }
  }
}
