#pragma once
// What every corvane fuzz target shares.
#include <corvane/logger.h>

namespace corvane::fuzz {

// Keeps the stack's log lines (failures are logged, and formatted, as usual) away from the
// fuzzer's output; installed once, on the first input.
inline void silenceStackLogger() {
  static const bool quiet = [] {
    logger().setSink([](const LogEvent&) {});
    return true;
  }();
  (void)quiet;
}

}  // namespace corvane::fuzz
