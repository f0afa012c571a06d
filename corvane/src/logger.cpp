/*
 * Passes log events that clear the level test to the installed sink, or, when there is none, to a
 * printer that writes them to stderr. The printer builds a header line with time, level, file name
 * and line, then adds the error text and the stack trace if the event has them. The trace is
 * parsed into frames and shortened to file names with line numbers.
 */
#include <corvane/logger.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

namespace corvane {

namespace {

// Cuts after the last separator of either kind, so "src/call.cpp" gives "call.cpp" and a path
// without one comes back whole. The result is a view into the argument and must not outlive it.
std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "trace";
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string levelText(LogLevel level) {
  return "Level." + std::string(toString(level));
}

Logger::Logger() = default;

void Logger::setSink(LogSink sink) {
  sink_ = std::move(sink);
}

void Logger::log(const LogEvent& event) const {
  if (!enabled(event.level)) return;
  if (sink_) {
    sink_(event);
  } else {
    MyLogPrinter::log(event);
  }
}

void Logger::log(LogLevel level, std::string_view message, SourceLocation location) const {
  // Tested before the event is built; the overload called next tests the level again.
  if (!enabled(level)) return;
  log(LogEvent{level, message, std::nullopt, std::nullopt, location});
}

void Logger::error(std::string_view message, std::optional<std::string_view> error,
                   std::optional<std::string_view> stackTrace, SourceLocation location) const {
  if (!enabled(LogLevel::error)) return;
  log(LogEvent{LogLevel::error, message, error, stackTrace, location});
}

// The instance is built on the first call, and every caller shares it, so a sink set through one
// reference applies to all.
Logger& logger() {
  static Logger instance;
  return instance;
}

// ---- AnsiColor

std::string AnsiColor::toString() const {
  // Without a foreground the prefix is empty, but an enabled colour still ends the text with the
  // reset sequence.
  if (!foreground) return {};
  return "\x1b[38;5;" + std::to_string(*foreground) + "m";
}

std::string AnsiColor::operator()(std::string_view text) const {
  if (!enabled) return std::string(text);
  return toString() + std::string(text) + "\x1b[0m";
}

// Maps 0.0 to 1.0 onto the palette indexes 232 to 255. A level of 0.5 gives 11.5, which rounds to
// 12 and so to 244; clamping keeps other levels inside the range.
int AnsiColor::grey(double level) {
  const double clamped = std::clamp(level, 0.0, 1.0);
  return 232 + static_cast<int>(std::round(clamped * 23));
}

// ---- MyLogPrinter

AnsiColor MyLogPrinter::levelColor(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return {AnsiColor::grey(0.5), std::nullopt, true};
    case LogLevel::debug:
      return {std::nullopt, std::nullopt, false};
    case LogLevel::info:
      return {12, std::nullopt, true};
    case LogLevel::warning:
      return {208, std::nullopt, true};
    case LogLevel::error:
      return {196, std::nullopt, true};
    case LogLevel::fatal:
      break;
  }
  return {};
}

std::string logTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.", &local);
  const auto sinceEpoch = time.time_since_epoch();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  return std::string(text) + std::to_string(millis < 0 ? millis + 1000 : millis);
}

std::vector<std::string> MyLogPrinter::lines(const LogEvent& event,
                                             std::chrono::system_clock::time_point time) {
  std::vector<std::string> out;
  // Events below debug yield no lines, so the printer drops them even if the logger lets them
  // through; a sink still receives them.
  if (event.level < LogLevel::debug) return out;
  const AnsiColor color = levelColor(event.level);
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict overlap for
  // literal + std::string chains.
  std::string line = "[";
  line += logTime(time);
  line += "] ";
  line += levelText(event.level);
  line += ' ';
  line += baseName(event.location.file_name());
  line += ':';
  line += std::to_string(event.location.line());
  line += " ::: ";
  line += event.message;
  out.push_back(color(line));
  // The error text stays uncoloured, unlike the header line and the trace.
  if (event.error) out.emplace_back(*event.error);
  if (event.stackTrace)
    out.push_back(color(StackTraceNJ(std::string(*event.stackTrace), 0).toString()));
  return out;
}

void MyLogPrinter::log(const LogEvent& event) {
  for (const std::string& line : lines(event, std::chrono::system_clock::now())) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// ---- StackTraceNJ

const std::vector<Stackframe>& StackTraceNJ::frames() const {
  // The trace is parsed once, and an empty result is cached too. The returned reference points
  // into this object.
  if (frameCache_) return *frameCache_;
  static const std::regex frameLine(R"(^#[0-9]+[\s]+(.+) \(([^\s]+)\))");
  static const std::regex location(R"(^(.*?)(?::(\d+))?(?::(\d+))?$)");
  std::vector<Stackframe> frames;
  std::size_t start = 0;
  int lineIndex = 0;
  while (start <= trace_.size()) {
    std::size_t end = trace_.find('\n', start);
    if (end == std::string::npos) end = trace_.size();
    const std::string line = trace_.substr(start, end - start);
    start = end + 1;
    // Skipping counts every line of the text, not just those that hold a frame.
    if (lineIndex++ < skipLines_) continue;
    std::smatch frame;
    if (!std::regex_search(line, frame, frameLine)) continue;
    const std::string where = frame[2].str();
    std::smatch parts;
    if (!std::regex_match(where, parts, location)) continue;
    std::string path = parts[1].str();
    for (std::string_view scheme : {"file:", "package:"}) {
      if (path.rfind(scheme, 0) == 0) {
        path.erase(0, scheme.size());
        break;
      }
    }
    int lineNumber = 0;
    if (parts[2].matched) {
      try {
        lineNumber = std::stoi(parts[2].str());
      } catch (const std::exception&) {
        lineNumber = 0;
      }
    }
    frames.push_back(Stackframe{path, lineNumber});
  }
  frameCache_ = std::move(frames);
  return *frameCache_;
}

std::optional<std::string> StackTraceNJ::formatStackTrace(int methodCount) const {
  const auto& all = frames();
  if (all.empty()) return std::nullopt;
  std::string out;
  int written = 0;
  for (const Stackframe& frame : all) {
    // A count of zero or less means no limit.
    if (methodCount > 0 && written >= methodCount) break;
    if (written++ > 0) out += "\n";
    out += baseName(frame.path);
    out += ':';
    out += std::to_string(frame.lineNumber);
  }
  return out;
}

std::string StackTraceNJ::toString() const {
  // A trace with no recognised frame is returned as it was given, so its text is not lost.
  if (auto formatted = formatStackTrace()) return *formatted;
  return trace_;
}

}  // namespace corvane
