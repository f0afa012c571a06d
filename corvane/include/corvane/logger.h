#pragma once
// The SIP stack's one logger. Every part of the stack logs through `logger()`; the application
// replaces its sink with its own diagnostic logger, so that received SIP text reaches the
// application's log (and its redaction) and never goes to the console behind its back. Until a
// sink is set, lines go to standard error.
#include <functional>
#include <string_view>

namespace corvane {

enum class LogLevel { trace, debug, info, warning, error, fatal };

// The level's name: "trace", "debug", ...
std::string_view toString(LogLevel level);

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

class Logger {
 public:
  Logger();

  // Replaces where lines go; an empty sink restores the default (standard error).
  void setSink(LogSink sink);
  // The lowest level delivered; lines below it are dropped before they are formatted.
  void setLevel(LogLevel level) { level_ = level; }
  LogLevel level() const { return level_; }
  bool enabled(LogLevel level) const { return level >= level_; }

  void log(LogLevel level, std::string_view message) const;
  void trace(std::string_view message) const { log(LogLevel::trace, message); }
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void warning(std::string_view message) const { log(LogLevel::warning, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }

 private:
  LogSink sink_;
  LogLevel level_ = LogLevel::debug;
};

// The stack-wide logger.
Logger& logger();

}  // namespace corvane
