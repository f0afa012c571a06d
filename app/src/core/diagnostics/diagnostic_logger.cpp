/*
 * Settles the severity of lines from other facilities before they enter the log. Native audio
 * probe lines leave first, then known network failures are folded under a key, and what remains is
 * classified by its words and passes the capture gate. The order matters: a network probe line
 * contains "failed" or "error" and would otherwise be written as an error. The sink leads the SIP
 * stack's lines down the same path, where they skip the WebRTC steps.
 */
#include "core/diagnostics/diagnostic_logger.h"

#include <utility>

#include <QRegularExpression>

namespace quillmarsh {

namespace {

const QString kAudioNativePrefix = QStringLiteral("webrtc: QMSH_AUDIO_NATIVE ");

struct ProbePattern {
  QRegularExpression pattern;
  // Builds the key from the match.
  QString (*key)(const QRegularExpressionMatch&);
};

// The first match wins, so the libnice pattern for an unreachable network must stay ahead of the
// general one, which matches the same lines.
const std::vector<ProbePattern>& probePatterns() {
  static const std::vector<ProbePattern> patterns = {
      // The lines of the Windows program's WebRTC engine: a STUN ping, a UDP send to an
      // unreachable network (error 10051) and a socket option that failed.
      {QRegularExpression(QStringLiteral(
           R"(^webrtc: \(connection\.cc:\d+\): Conn\[([^:\]]+):[^\r\n]*: Failed to send STUN ping\s+err=(-?\d+) id=\S+\s*$)")),
       [](const QRegularExpressionMatch& m) {
         // "Conn[ab:" with "err=-1" gives "stun:ab:-1". The ping's id stays out of the key, since
         // it would set repeats apart.
         return QStringLiteral("stun:") + m.captured(1) + u':' + m.captured(2);
       }},
      {QRegularExpression(QStringLiteral(
           R"(^webrtc: \(stun_port\.cc:\d+\): Port\[([^:\]]+):[^\r\n]*: UDP send of \d+ bytes to host (.+) failed with error 10051\s*$)")),
       [](const QRegularExpressionMatch& m) {
         return QStringLiteral("udp10051:") + m.captured(1) + u':' + m.captured(2);
       }},
      {QRegularExpression(QStringLiteral(
           R"(^webrtc: \(p2p_transport_channel\.cc:\d+\): Port\[([^:\]]+):[^\r\n]*: SetOption\(5, 0\) failed: 0\s*$)")),
       [](const QRegularExpressionMatch& m) { return QStringLiteral("option:") + m.captured(1); }},
      // libnice (GLib log lines, as the WebRTC log bridge words them): a UDP send of a
      // connectivity check or of media that failed, first to an unreachable network.
      {QRegularExpression(QStringLiteral(
           R"(^webrtc: [A-Z]+ libnice(?:-[a-z]+)?: (?:\w+: )?udp-bsd socket \S+ (\S+):\d+ -> (\S+):\d+: error: [^\r\n]*Network is unreachable\s*$)")),
       [](const QRegularExpressionMatch& m) {
         return QStringLiteral("udpunreachable:") + m.captured(1) + u':' + m.captured(2);
       }},
      {QRegularExpression(QStringLiteral(
           R"(^webrtc: [A-Z]+ libnice(?:-[a-z]+)?: (?:\w+: )?udp-bsd socket \S+ (\S+):\d+ -> (\S+):\d+: error: ([^\r\n]*?)\s*$)")),
       [](const QRegularExpressionMatch& m) {
         // The error text is part of the key, so different failures between the same two hosts
         // stay apart; the ports are left out.
         return QStringLiteral("udpsend:") + m.captured(1) + u':' + m.captured(2) + u':' +
                m.captured(3);
       }},
  };
  return patterns;
}

// Whole words only: "Failed:" matches, but "errors" and "last_error" do not, as an underscore
// counts as a word character.
const QRegularExpression& errorWords() {
  static const QRegularExpression pattern(QStringLiteral(R"(\b(error|failed|failure|fatal)\b)"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

const QRegularExpression& warningWords() {
  static const QRegularExpression pattern(QStringLiteral(R"(\bwarn(?:ing)?\b)"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

// Matched against the raw line, because cleaning turns a block number of seven or more digits into
// "[number]", which this pattern would miss.
const QRegularExpression& audioWarning() {
  static const QRegularExpression pattern(QStringLiteral(
      R"(^webrtc: \((?:audio_device_core_win|render_delay_buffer)\.cc:\d+\): (?:Playout must be started before recording when using the built-in AEC|Attempt to set Windows AEC with recording already initialized|Recording should be stopped before playout when using the built-in AEC|Render buffer underrun detected at block \d+)\s*$)"));
  return pattern;
}

LogSeverity severityOf(corvane::LogLevel level) {
  switch (level) {
    case corvane::LogLevel::trace: return LogSeverity::trace;
    case corvane::LogLevel::debug: return LogSeverity::debug;
    case corvane::LogLevel::info: return LogSeverity::info;
    case corvane::LogLevel::warning: return LogSeverity::warning;
    case corvane::LogLevel::error:
    case corvane::LogLevel::fatal: return LogSeverity::error;
  }
  return LogSeverity::debug;
}

}  // namespace

// Expects the raw line: after cleaning, IP addresses read "[ip]" and different hosts would share a
// key.
std::optional<QString> networkProbeKey(const QString& message) {
  for (const auto& probe : probePatterns()) {
    const auto match = probe.pattern.match(message);
    if (match.hasMatch()) return probe.key(match);
  }
  return std::nullopt;
}

DiagnosticLogger::DiagnosticLogger(LogSource source, AppLog& log) : log_(&log), source_(source) {}

void DiagnosticLogger::log(corvane::LogLevel level, const QString& message, const LogValue& error,
                           const LogValue& stackTrace) const noexcept {
  try {
    AppLog& log = *log_;
    const bool webrtc = source_ == LogSource::webrtc;

    if (webrtc && message.startsWith(kAudioNativePrefix)) {
      // With capture off the line is dropped here and does not go on to the word rules below.
      if (log.captureEnabled()) {
        LogDetails details;
        details.operation = QStringLiteral("audioProbe.native");
        log.write(LogSeverity::info, LogSource::audio, message, details);
      }
      return;
    }

    LogSeverity severity = severityOf(level);
    QString text = message;
    if (webrtc) {
      // A line at another level, or with an error or stack trace attached, is not folded, so that
      // those details reach the entry.
      if (level == corvane::LogLevel::info && error.isNone() && stackTrace.isNone()) {
        if (const auto key = networkProbeKey(message)) {
          log.writeNetworkProbe(*key, message);
          return;
        }
      }
      text = log.redactor().clean(message);
      if (severity != LogSeverity::error) {
        if (errorWords().match(text).hasMatch()) {
          severity = LogSeverity::error;
        } else if (log.captureEnabled()) {
          if (audioWarning().match(message).hasMatch() || warningWords().match(text).hasMatch()) {
            severity = LogSeverity::warning;
          }
        } else {
          // With capture off the engine delivers only its warnings and errors.
          severity = LogSeverity::warning;
        }
      }
    }

    // Warnings and errors always pass. With capture on at info, an info line passes and a debug
    // line is dropped; with capture off both are dropped. The comparison needs LogSeverity's
    // values to rise with severity.
    if (int(severity) < int(LogSeverity::warning) &&
        !(log.captureEnabled() && int(severity) >= int(log.level()))) {
      return;
    }
    LogDetails details;
    details.error = error;
    details.stackTrace = stackTrace;
    log.write(severity, source_, text, details);
  } catch (...) {
    // A line that cannot be logged is lost; the writer never fails because of the log.
  }
}

corvane::LogSink DiagnosticLogger::sink() const {
  // The sink holds its own copy, so it may outlive this logger, but the copy still points to the
  // same AppLog, which must outlive both.
  DiagnosticLogger logger = *this;
  return [logger](const corvane::LogEvent& event) {
    logger.log(event.level,
               QString::fromUtf8(event.message.data(), qsizetype(event.message.size())),
               event.error ? LogValue(*event.error) : LogValue(),
               event.stackTrace ? LogValue(*event.stackTrace) : LogValue());
  };
}

DiagnosticLogger diagnosticLogger(LogSource source) {
  return DiagnosticLogger(source, AppLog::instance());
}

void installSipDiagnostics(AppLog& log, corvane::Logger& logger) {
  // The sink is set first, so that it is in place when the level opens. At trace the stack holds
  // nothing back by level, and the gate in log() decides line by line, following later changes of
  // the capture setting.
  logger.setSink(DiagnosticLogger(LogSource::sip, log).sink());
  logger.setLevel(corvane::LogLevel::trace);
}

}  // namespace quillmarsh
