#pragma once
// Shared pieces of the stack-core tests: a logger sink that keeps every line, and a seeded
// random source for byte-exact outputs.
#include <corvane/logger.h>
#include <corvane/random.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

struct LoggedLine {
  LogLevel level;
  std::string message;
  std::optional<std::string> error;
};

// Captures the stack logger's lines for the lifetime of the fixture.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().setSink([this](const LogEvent& event) {
      lines.push_back({event.level, std::string(event.message),
                       event.error ? std::optional<std::string>(*event.error) : std::nullopt});
    });
  }
  void TearDown() override { logger().setSink(nullptr); }

  // The messages logged at a level.
  std::vector<std::string> at(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

  std::vector<LoggedLine> lines;
};

// Captured log and a seeded random source.
class SeededCore : public CapturedLog {
 protected:
  ScopedRandomSource seeded{std::make_shared<SeededRandomSource>(20261215)};
};

}  // namespace corvane::test
