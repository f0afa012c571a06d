#pragma once
// The logger through which the SIP stack's lines (source sip) and the WebRTC engine's native log
// (source webrtc) reach the structured log, scrubbed, and never the console.
//
//   // Once, when the SIP stack is set up: every line of corvane goes to the log.
//   installSipDiagnostics();
//   // Any other line source:
//   const DiagnosticLogger logger = diagnosticLogger(LogSource::webrtc);
//   logger.log(corvane::LogLevel::info, u"webrtc: (connection.cc:1): ...");
//
// Every level passes the logger itself; what is kept is decided as the log decides: warnings and
// errors always, lower levels only while detailed capture is on at or below them. Lines of the
// WebRTC engine are classified by their words as well (a line that says "failed" is an error;
// with capture off every line that arrives is at least a warning, since the engine then only
// delivers warnings), recognised network-probe failures are folded by the log, and the native
// audio probe lines go to source audio. Everything here runs on the application's event loop.

#include <optional>

#include <QString>

#include <corvane/logger.h>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {

class DiagnosticLogger {
 public:
  explicit DiagnosticLogger(LogSource source, AppLog& log = AppLog::instance());

  // One line of the facility: `error` and `stackTrace` when the writer has them.
  void log(corvane::LogLevel level, const QString& message, const LogValue& error = {},
           const LogValue& stackTrace = {}) const noexcept;

  // This logger as the SIP stack's sink (UTF-8 lines).
  corvane::LogSink sink() const;

  LogSource source() const { return source_; }
  AppLog& appLog() const { return *log_; }

 private:
  AppLog* log_;
  LogSource source_;
};

// A new logger for AppLog::instance() and `source`.
DiagnosticLogger diagnosticLogger(LogSource source);

// Makes `logger` (the SIP stack's, by default) deliver every line, from trace up, through a
// diagnostic logger of source sip; nothing of it goes to the console any more.
void installSipDiagnostics(AppLog& log = AppLog::instance(),
                           corvane::Logger& logger = corvane::logger());

// The key under which repeats of a recognised network-probe failure line are folded, or none.
// Lines of the Windows engine (STUN ping, UDP send to an unreachable network, socket option) and
// of libnice (a UDP send that failed: to an unreachable network, or for another reason).
std::optional<QString> networkProbeKey(const QString& message);

}  // namespace quillmarsh
