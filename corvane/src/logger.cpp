#include <corvane/logger.h>

#include <cstdio>

namespace corvane {

namespace {

void writeToStderr(LogLevel level, std::string_view message) {
  const std::string_view name = toString(level);
  std::fprintf(stderr, "[corvane %.*s] %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::fatal: return "fatal";
  }
  return "unknown";
}

Logger::Logger() : sink_(writeToStderr) {}

void Logger::setSink(LogSink sink) { sink_ = sink ? std::move(sink) : LogSink(writeToStderr); }

void Logger::log(LogLevel level, std::string_view message) const {
  if (enabled(level)) sink_(level, message);
}

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace corvane
