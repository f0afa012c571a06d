/*
 * Checks how lines from the WebRTC engine and the SIP stack become entries of the application log:
 * which are dropped, what severity and source the rest get, and how their text is scrubbed. A line
 * goes through DiagnosticLogger, or through a SIP stack logger wired up by installSipDiagnostics,
 * into an AppLog, and the tests read the result back from the log's entries. Whether a quiet line
 * is kept depends on the log's capture setting at that moment, so each test sets capture before it
 * logs. networkProbeKey is tested alone, as a plain function from line to key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "core/diagnostics/diagnostic_logger.h"
#include "qstring_printer.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using corvane::LogLevel;

class DiagnosticLoggerTest : public ::testing::Test {
 protected:
  // Declared before the log, which is given its address: members are built in this order and
  // destroyed in reverse, so the clock outlives the log.
  FakeClock clock;
  AppLog log{AppLogOptions{&clock}};

  // Without a level, capture is switched off and the change keeps its default level. Waiting for
  // the task means that lines logged after this call meet the new setting.
  void capture(std::optional<LogSeverity> level) {
    CaptureChange change;
    change.enabled = level.has_value();
    if (level) change.level = *level;
    QCoro::waitFor(log.setCapture(change));
  }
  // The entries written after the capture change lines.
  std::vector<AppLogEntry> written() {
    std::vector<AppLogEntry> found;
    for (const auto& entry : log.entries()) {
      // The filter goes by message text alone, so a test line that begins with these words would
      // vanish from the result too.
      if (!entry.message().startsWith("Detailed capture")) found.push_back(entry);
    }
    return found;
  }
};

TEST_F(DiagnosticLoggerTest, LinesAreKeptAndClassifiedAsTheCaptureSettingsSay) {
  const QString underrun =
      "webrtc: (render_delay_buffer.cc:301): Render buffer underrun detected at block 1234";
  // A row that expects a SIP or audio entry must name writtenSource, since it defaults to webrtc;
  // a row that expects nothing never has it read.
  struct Case {
    const char* name;
    std::optional<LogSeverity> capture;  // none: capture off
    LogSource source;
    LogLevel level;
    QString message;
    std::optional<LogSeverity> severity;  // none: nothing written
    LogSource writtenSource = LogSource::webrtc;
  } cases[] = {
      {"webrtc failed word, capture off", std::nullopt, LogSource::webrtc, LogLevel::info,
       "webrtc: ICE connection failed", LogSeverity::error},
      {"webrtc plain, capture off", std::nullopt, LogSource::webrtc, LogLevel::info,
       "webrtc: DEBUG webrtcbin nothing special", LogSeverity::warning},
      {"webrtc plain, capture info", LogSeverity::info, LogSource::webrtc, LogLevel::info,
       "webrtc: INFO webrtcbin nothing special", LogSeverity::info},
      {"webrtc plain below the level", LogSeverity::warning, LogSource::webrtc, LogLevel::info,
       "webrtc: INFO webrtcbin nothing special", std::nullopt},
      {"webrtc underrun, capture info", LogSeverity::info, LogSource::webrtc, LogLevel::info,
       underrun, LogSeverity::warning},
      {"webrtc warn word, capture debug", LogSeverity::debug, LogSource::webrtc, LogLevel::info,
       "webrtc: WARN nicesink something odd", LogSeverity::warning},
      {"webrtc error level stays", LogSeverity::info, LogSource::webrtc, LogLevel::error,
       "webrtc: plain", LogSeverity::error},
      {"audio native, capture off", std::nullopt, LogSource::webrtc, LogLevel::info,
       "webrtc: QMSH_AUDIO_NATIVE capture started", std::nullopt},
      {"audio native, capture debug", LogSeverity::debug, LogSource::webrtc, LogLevel::info,
       "webrtc: QMSH_AUDIO_NATIVE capture started", LogSeverity::info, LogSource::audio},
      {"sip debug, capture off", std::nullopt, LogSource::sip, LogLevel::debug, "received 200",
       std::nullopt},
      {"sip debug, capture debug", LogSeverity::debug, LogSource::sip, LogLevel::debug,
       "received 200", LogSeverity::debug, LogSource::sip},
      {"sip debug, capture trace", LogSeverity::trace, LogSource::sip, LogLevel::debug,
       "received 200", LogSeverity::debug, LogSource::sip},
      {"sip debug, capture info", LogSeverity::info, LogSource::sip, LogLevel::debug,
       "received 200", std::nullopt},
      {"sip trace, capture debug", LogSeverity::debug, LogSource::sip, LogLevel::trace,
       "sending OPTIONS", std::nullopt},
      // The words count only for the WebRTC engine's lines.
      {"sip info with failed, capture off", std::nullopt, LogSource::sip, LogLevel::info,
       "transaction failed", std::nullopt},
      {"sip fatal", std::nullopt, LogSource::sip, LogLevel::fatal, "stack broken", LogSeverity::error,
       LogSource::sip},
      {"sip warning", std::nullopt, LogSource::sip, LogLevel::warning, "retrying",
       LogSeverity::warning, LogSource::sip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own log, so no capture setting or earlier line carries over. "received
    // 200" stands in four rows, and in a shared log it could be folded as a repeat.
    AppLog target(AppLogOptions{&clock});
    if (c.capture) {
      QCoro::waitFor(target.setCapture({.enabled = true, .level = *c.capture}));
    }
    // Counted after the capture change, which may write lines of its own; only what the logged
    // line adds is then measured.
    const auto before = target.entries().size();
    DiagnosticLogger(c.source, target).log(c.level, c.message);
    const auto entries = target.entries();
    if (!c.severity) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    // An assertion, since back() on an empty list would be undefined. A failure here ends the
    // whole test, so the later rows do not run.
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().level(), *c.severity);
    EXPECT_EQ(entries.back().source(), c.writtenSource);
    EXPECT_EQ(entries.back().message(), c.message);
    if (c.writtenSource == LogSource::audio) {
      EXPECT_EQ(entries.back().operation(), "audioProbe.native");
    }
  }
}

TEST_F(DiagnosticLoggerTest, LinesAreScrubbedAndCarryTheirErrorAndStack) {
  // The secret has to be registered before the line is logged, or the redactor would not know
  // jdoe-4417 when it cleans the text.
  log.redactor().registerSecrets({"jdoe-4417"});
  const DiagnosticLogger logger(LogSource::webrtc, log);
  logger.log(LogLevel::warning, "webrtc: candidate 10.0.0.12 for jdoe-4417", "socket closed",
             "frame one");
  const auto entries = written();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
  // The error text is joined to the message after a colon, while the stack stays in a field of its
  // own.
  EXPECT_EQ(entries[0].message(), "webrtc: candidate [ip] for [redacted]: socket closed");
  EXPECT_EQ(entries[0].stack(), "frame one");
}

TEST_F(DiagnosticLoggerTest, RepeatedProbeFailuresAreFoldedByTheLog) {
  const DiagnosticLogger logger(LogSource::webrtc, log);
  const QString stun =
      "webrtc: (connection.cc:1234): Conn[3f2a:0:Net[eth0:192.168.1.0/24:Ethernet:id=1]:...]: "
      "Failed to send STUN ping  err=-1 id=abcdef123456";
  // The first of the four lines is written and the other three are only counted, hence one entry
  // and a count of 3. Capture is off, yet the info line is kept as an error because it contains
  // "Failed".
  for (int i = 0; i < 4; ++i) logger.log(LogLevel::info, stun);
  auto entries = written();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_EQ(entries[0].operation(), "network.probe");
  EXPECT_EQ(log.coalescedEntriesThisRun(), 3);

  // Only an info line without error or stack is a probe line; another level is an ordinary line.
  logger.log(LogLevel::warning, stun);
  // Read again because written() returns a copy, which does not grow with the log.
  entries = written();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[1].operation());
}

// A key keeps what identifies the failure and drops what changes between repeats. From the first
// line it takes connection 3f2a and error -1 but not the id abc123; from the libnice lines it
// drops the socket pointer and both ports, so fe80::1:5000 gives fe80::1. The last two rows show
// that neither a successful ping nor the word FAILED alone makes a key.
TEST(NetworkProbeKey, RecognisesTheFailureLinesOfBothEngines) {
  struct Case {
    const char* line;
    std::optional<QString> key;
  } cases[] = {
      {"webrtc: (connection.cc:1234): Conn[3f2a:0:Net[eth0]:x]: Failed to send STUN ping  "
       "err=-1 id=abc123",
       "stun:3f2a:-1"},
      {"webrtc: (stun_port.cc:55): Port[9c1b:audio:1:0:local:Net[wlan0]]: UDP send of 120 bytes "
       "to host 203.0.113.7:3478 failed with error 10051",
       "udp10051:9c1b:203.0.113.7:3478"},
      {"webrtc: (p2p_transport_channel.cc:7): Port[77aa:audio]: SetOption(5, 0) failed: 0",
       "option:77aa"},
      {"webrtc: DEBUG libnice: socket_send_messages: udp-bsd socket 0x55c9d97c5430 "
       "192.168.1.20:45994 -> 203.0.113.7:3478: error: Error sending message: Network is "
       "unreachable",
       "udpunreachable:192.168.1.20:203.0.113.7"},
      {"webrtc: DEBUG libnice-socket: udp-bsd socket 0x5 fe80::1:5000 -> 2001:db8::7:3478: "
       "error: Error sending message: Network is unreachable",
       "udpunreachable:fe80::1:2001:db8::7"},
      {"webrtc: DEBUG libnice: socket_send_messages: udp-bsd socket 0x55c9d97c5430 "
       "127.0.0.2:45994 -> 192.0.2.1:3478: error: Error sending message: Invalid argument",
       "udpsend:127.0.0.2:192.0.2.1:Error sending message: Invalid argument"},
      {"webrtc: (connection.cc:1234): Conn[3f2a]: Sent STUN ping id=abc123", std::nullopt},
      {"webrtc: DEBUG libnice: Agent 0x55 : pair 0x56 state FAILED (candidate_check_pair_fail)",
       std::nullopt},
  };
  // Both sides are optionals, so a line without a key must give nullopt, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(networkProbeKey(c.line), c.key) << c.line;
}

TEST_F(DiagnosticLoggerTest, TheSipStackDeliversEveryLevelThroughItsLogger) {
  corvane::Logger stack;
  installSipDiagnostics(log, stack);
  // The stack's own level is opened fully, which leaves the choice to the log's capture setting.
  // That is why capture can change below without installing again.
  EXPECT_EQ(stack.level(), LogLevel::trace);

  stack.debug("dropped while capture is off");
  stack.warning("kept always");
  capture(LogSeverity::debug);
  stack.trace("below the level");
  stack.debug(std::string("received SIP/2.0 200 OK from 10.1.2.3"));
  const auto entries = written();
  // Two of the four lines remain: the warning, which needs no capture, and the debug line sent
  // once capture stood at debug.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message(), "kept always");
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
  EXPECT_EQ(entries[1].source(), LogSource::sip);
  EXPECT_EQ(entries[1].level(), LogSeverity::debug);
  EXPECT_EQ(entries[1].message(), "received SIP/2.0 200 OK from [ip]");
}

}  // namespace
}  // namespace quillmarsh
