/*
 * Checks how log events turn into printed lines, how a logger filters and hands on events, and how
 * stack trace text is cut into frames. The printer tests pass in their own time and source
 * location, so the expected text can be built beforehand from the same values. The logger test
 * goes through a replaceable sink and records what arrives there. Colours and traces are tested as
 * plain values, without a logger.
 */
#include <corvane/logger.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono;

LogEvent eventAt(LogLevel level, std::string_view message, std::uint_least32_t line,
                 SourceLocation location = SourceLocation::current()) {
  (void)line;
  return LogEvent{level, message, std::nullopt, std::nullopt, location};
}

TEST(MyLogPrinterTest, InfoLineNamesFileAndLineInColour) {
  // Taken at run time and reused in the expected text, so moving the test within the file doesn't
  // break it.
  const auto location = SourceLocation::current();
  const auto time = system_clock::now();
  const auto lines = MyLogPrinter::lines(
      LogEvent{LogLevel::info, "Registration refreshed", std::nullopt, std::nullopt, location},
      time);
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "\x1b[38;5;12m[" + logTime(time) +
                               "] Level.info logger_test.cpp:" + std::to_string(location.line()) +
                               " ::: Registration refreshed\x1b[0m";
  EXPECT_EQ(lines[0], expected);
}

TEST(MyLogPrinterTest, LevelsAndErrors) {
  const auto time = system_clock::now();
  const auto debug = MyLogPrinter::lines(eventAt(LogLevel::debug, "plain", 0), time);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].find('\x1b'), std::string::npos);
  // A trace event gives no lines at all, although its level does have a colour, 244, as checked
  // below.
  EXPECT_TRUE(MyLogPrinter::lines(eventAt(LogLevel::trace, "dropped", 0), time).empty());
  LogEvent failure = eventAt(LogLevel::error, "send failed", 0);
  // The error text becomes a line of its own after the message, here without colour codes.
  failure.error = "transport closed";
  const auto error = MyLogPrinter::lines(failure, time);
  ASSERT_EQ(error.size(), 2u);
  EXPECT_EQ(error[0].rfind("\x1b[38;5;196m[", 0), 0u);
  EXPECT_EQ(error[1], "transport closed");
  EXPECT_EQ(MyLogPrinter::levelColor(LogLevel::warning).foreground, 208);
  EXPECT_EQ(MyLogPrinter::levelColor(LogLevel::trace).foreground, 244);
  EXPECT_FALSE(MyLogPrinter::levelColor(LogLevel::fatal).enabled);
}

TEST(MyLogPrinterTest, MillisecondsWithoutLeadingZeros) {
  // Cut to whole seconds so that the added 5 ms are the entire fraction. They print as ".5" and
  // not ".005", so the fraction can't be read as a decimal part of a second.
  const auto base = floor<seconds>(system_clock::now());
  const std::string five = logTime(base + 5ms);
  EXPECT_EQ(five.substr(five.size() - 2), ".5");
  const std::string more = logTime(base + 123ms);
  EXPECT_EQ(more.substr(more.size() - 4), ".123");
  EXPECT_EQ(five.size(), std::string("2026-12-15 12:50:44.5").size());
}

TEST(LoggerTest, SinkGetsLocationAndErrorAndCanBeReplaced) {
  Logger log;
  std::vector<LogEvent> seen;
  std::vector<std::string> texts;
  log.setSink([&](const LogEvent& event) {
    seen.push_back(event);
    // The text is copied during the call, so the comparison at the end doesn't depend on how long
    // the event's message lives.
    texts.emplace_back(event.message);
    if (event.error) texts.emplace_back(*event.error);
  });
  // The + 1 points at the info call directly below, and nothing may come between the two lines.
  const auto line = SourceLocation::current().line() + 1;
  log.info("hello");
  log.error("failed", "boom");
  log.setLevel(LogLevel::warning);
  log.info("filtered");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].location.line(), line);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "failed", "boom"}));
}

TEST(AnsiColorTest, Sequences) {
  // The greys of the 256-colour palette run from 232 to 255, so one half lands on 244 and 2.0 is
  // held at the last one.
  EXPECT_EQ(AnsiColor::grey(0.5), 244);
  EXPECT_EQ(AnsiColor::grey(2.0), 255);
  EXPECT_EQ((AnsiColor{std::nullopt, std::nullopt, true}).toString(), "");
  EXPECT_EQ((AnsiColor{12, std::nullopt, false})("x"), "x");
}

TEST(StackTraceNJTest, FramesFromTraceText) {
  const StackTraceNJ trace(
      "first line skipped\n"
      "#3      Member.name (package:x/src/y:12:5)\n"
      "no parentheses here\n"
      "#4      other (z.cpp)\n",
      1);
  ASSERT_EQ(trace.frames().size(), 2u);
  EXPECT_EQ(trace.frames()[0], (Stackframe{"x/src/y", 12}));
  EXPECT_EQ(trace.frames()[1], (Stackframe{"z.cpp", 0}));
  EXPECT_EQ(trace.formatStackTrace(1), "y:12");
  EXPECT_EQ(trace.toString(), "y:12\nz.cpp:0");
  // With no frame found, the original text is returned unchanged.
  EXPECT_EQ(StackTraceNJ("no frames", 0).toString(), "no frames");
}

}  // namespace
}  // namespace corvane
