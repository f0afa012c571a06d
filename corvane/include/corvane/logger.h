#pragma once
// The SIP stack's one logger. Every part of the stack logs through `logger()` at the levels
// debug, info, warning and error; each line knows the source file and line that wrote it. By
// default lines are printed by `MyLogPrinter` to standard error, coloured, one per line:
//
//   [2026-12-15 12:50:44.5] Level.info registrator.cpp:120 ::: Registration refreshed
//
// The application replaces the sink with its own diagnostic logger, so that received SIP text
// reaches the application's log (and its redaction) and never goes to the console behind its
// back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Where a line was written. The same as SourceLocation for what the logger needs, made by
// the compiler builtins that g++ 12 and clang 14 share (clang 14 cannot provide
// SourceLocation over libstdc++ 12).
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, std::uint_least32_t line) noexcept
      : file_(file), line_(line) {}
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

enum class LogLevel { trace, debug, info, warning, error, fatal };

// The level's name: "trace", "debug", ...
std::string_view toString(LogLevel level);
// The level's text form in printed lines: "Level.info".
std::string levelText(LogLevel level);

// One line as the logger hands it to its sink.
struct LogEvent {
  LogLevel level = LogLevel::info;
  std::string_view message;
  // The failure that an error line reports, and the stack trace that goes with it.
  std::optional<std::string_view> error;
  std::optional<std::string_view> stackTrace;
  // Where the line was written.
  SourceLocation location;
};

using LogSink = std::function<void(const LogEvent& event)>;

class Logger {
 public:
  Logger();

  // Replaces where lines go; an empty sink restores the default printer.
  void setSink(LogSink sink);
  // The lowest level delivered; lines below it are dropped before they are formatted.
  void setLevel(LogLevel level) { level_ = level; }
  LogLevel level() const { return level_; }
  bool enabled(LogLevel level) const { return level >= level_; }

  void log(LogLevel level, std::string_view message,
           SourceLocation location = SourceLocation::current()) const;
  void log(const LogEvent& event) const;
  void trace(std::string_view message, SourceLocation location = SourceLocation::current()) const {
    log(LogLevel::trace, message, location);
  }
  void debug(std::string_view message, SourceLocation location = SourceLocation::current()) const {
    log(LogLevel::debug, message, location);
  }
  void info(std::string_view message, SourceLocation location = SourceLocation::current()) const {
    log(LogLevel::info, message, location);
  }
  void warning(std::string_view message,
               SourceLocation location = SourceLocation::current()) const {
    log(LogLevel::warning, message, location);
  }
  void error(std::string_view message, std::optional<std::string_view> error = std::nullopt,
             std::optional<std::string_view> stackTrace = std::nullopt,
             SourceLocation location = SourceLocation::current()) const;

 private:
  LogSink sink_;
  LogLevel level_ = LogLevel::debug;
};

// The stack-wide logger.
Logger& logger();

// An ANSI 256-colour foreground.
struct AnsiColor {
  std::optional<int> foreground;
  std::optional<int> background;  // never set: the printer colours the foreground only
  bool enabled = false;

  // The escape sequence that selects the colour; empty without a foreground.
  std::string toString() const;
  // The text in this colour followed by the reset sequence; the text unchanged when disabled.
  std::string operator()(std::string_view text) const;
  // The grey of that level (0 to 1): 232 + level × 23, rounded half away from zero.
  static int grey(double level);
};

// The default printer: one coloured line per event, the failure and the stack trace after it.
class MyLogPrinter {
 public:
  // The colour of a level: trace grey, debug uncoloured, info 12, warning 208, error 196; none
  // for any other level.
  static AnsiColor levelColor(LogLevel level);
  // The lines of an event logged at the given local time; none for an event below debug.
  static std::vector<std::string> lines(const LogEvent& event,
                                        std::chrono::system_clock::time_point time);
  // Prints the event's lines to standard error.
  static void log(const LogEvent& event);
};

// "yyyy-MM-dd HH:mm:ss." and the milliseconds without leading zeros, in local time.
std::string logTime(std::chrono::system_clock::time_point time);

// One frame of a stack trace: its source path and line (0 when it has none).
struct Stackframe {
  std::string path;
  int lineNumber = 0;
  friend bool operator==(const Stackframe&, const Stackframe&) = default;
};

// A stack trace given as text, one "#N  member (location)" line per frame, read into frames.
class StackTraceNJ {
 public:
  StackTraceNJ(std::string trace, int skipLines)
      : trace_(std::move(trace)), skipLines_(skipLines) {}

  const std::vector<Stackframe>& frames() const;
  // "file:line" of the first frames, one per line (a count of 0 or less: every frame); none
  // without a frame.
  std::optional<std::string> formatStackTrace(int methodCount = 10) const;
  // The formatted frames, or the trace's own text when it has none.
  std::string toString() const;

 private:
  std::string trace_;
  int skipLines_;
  mutable std::optional<std::vector<Stackframe>> frameCache_;
};

}  // namespace corvane
