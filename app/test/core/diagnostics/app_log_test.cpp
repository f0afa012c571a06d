#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <fmt/format.h>
#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "qstring_printer.h"
#include "quillmarsh/core/time_text.h"
#include "quillmarsh/testing/notify_spies.h"
#include "quillmarsh/testing/test_files.h"

namespace quillmarsh {
namespace {

// A number of four digits, so that numbered messages keep one length.
QString fixedWidth(int i) {
  return QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0'));
}

using quillmarsh::testing::readFile;
using quillmarsh::testing::realNow;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(bytes);
}

std::vector<Json> jsonLines(const QByteArray& bytes) {
  std::vector<Json> lines;
  for (const QByteArray& line : bytes.split('\n')) {
    if (!line.isEmpty()) lines.push_back(parseJson(line.toStdString()));
  }
  return lines;
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::vector<QString> messagesOf(const QList<AppLogEntry>& entries) {
  std::vector<QString> messages;
  for (const auto& entry : entries) messages.push_back(entry.message());
  return messages;
}

// A line as an earlier run wrote it.
QByteArray storedLine(WallTime at, const char* session, int sequence, const char* extra = "",
                      const char* level = "warning") {
  return QByteArray::fromStdString(fmt::format(
      R"({{"at":"{}","session":"{}","sequence":{},"level":"{}","source":"app","message":"m{}"{}}})",
      formatUtcTime(at), session, sequence, level, sequence, extra));
}

class AppLogTest : public ::testing::Test {
 protected:
  // Files carry real modification times, so the fake clock starts at the real time.
  FakeClock clock{realNow()};
  QTemporaryDir support;
  std::unique_ptr<AppLog> log = makeLog();

  std::unique_ptr<AppLog> makeLog(const QString& supportFolder = {}) {
    return std::make_unique<AppLog>(
        AppLogOptions{&clock, supportFolder.isEmpty() ? support.path() : supportFolder});
  }
  QString folder() const { return support.path() + "/diagnostics/troubleshooting"; }
  QString file(const char* name) const { return folder() + '/' + name; }

  void start(AppLog& target) { QCoro::waitFor(target.start()); }
  void flush(AppLog& target) { QCoro::waitFor(target.flush()); }
  void capture(AppLog& target, CaptureChange change) { QCoro::waitFor(target.setCapture(change)); }

  void warn(AppLog& target, const QString& message) {
    target.write(LogSeverity::warning, LogSource::app, message);
  }
};

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(AppLogTest, TheGateKeepsWarningsAlwaysAndLowerSeveritiesByCaptureOrEssential) {
  struct Case {
    std::optional<LogSeverity> capture;  // none: capture off
    LogSeverity severity;
    bool essential;
    bool written;
  } cases[] = {
      {std::nullopt, LogSeverity::debug, false, false},
      {std::nullopt, LogSeverity::info, false, false},
      {std::nullopt, LogSeverity::trace, true, true},
      {std::nullopt, LogSeverity::warning, false, true},
      {std::nullopt, LogSeverity::error, false, true},
      {LogSeverity::info, LogSeverity::debug, false, false},
      {LogSeverity::info, LogSeverity::info, false, true},
      {LogSeverity::trace, LogSeverity::trace, false, true},
      {LogSeverity::error, LogSeverity::warning, false, true},
  };
  for (const auto& c : cases) {
    auto target = makeLog();
    if (c.capture) capture(*target, {.enabled = true, .level = *c.capture});
    const auto before = target->entries().size();
    LogDetails details;
    details.essential = c.essential;
    target->write(c.severity, LogSource::sip, "line", details);
    const auto after = target->entries();
    ASSERT_EQ(after.size() - before, c.written ? 1 : 0)
        << logSeverityName(c.severity).toStdString();
  }
}

TEST_F(AppLogTest, EssentialEntriesJoinTheEventTailAndWarningsTheErrorTail) {
  LogDetails essential;
  essential.essential = true;
  log->write(LogSeverity::debug, LogSource::app, "kept", essential);
  warn(*log, "warned");
  log->write(LogSeverity::error, LogSource::app, "both", essential);
  start(*log);
  EXPECT_EQ(readFile(file("events.jsonl")).count('\n'), 1);  // two lines, no final line feed
  const auto events = jsonLines(readFile(file("events.jsonl")));
  const auto errors = jsonLines(readFile(file("errors.jsonl")));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(events[0]["message"], "kept");
  EXPECT_EQ(events[1]["message"], "both");
  EXPECT_EQ(errors[0]["message"], "warned");
  EXPECT_EQ(errors[1]["message"], "both");
  // The essential error is in all three tails and listed once.
  EXPECT_THAT(messagesOf(log->entries()), ElementsAre("kept", "warned", "both"));
}

TEST_F(AppLogTest, AnEntryLineHasItsKeysInOrderAndNothingRaw) {
  LogDetails details;
  details.operation = QString(200, 'o');
  details.correlationId = "kazoo-10";
  details.error = std::runtime_error("boom");
  details.stackTrace = QString(9000, 's');
  details.retain = true;
  log->write(LogSeverity::error, LogSource::network, QString(5000, 'm'), details);
  log->write(LogSeverity::warning, LogSource::auth, "plain");

  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 2u);
  const AppLogEntry& first = entries[0];
  EXPECT_EQ(first.sequence(), 1);
  EXPECT_EQ(entries[1].sequence(), 2);
  EXPECT_EQ(first.message(), QString(4096, 'm') + QChar(0x2026));
  EXPECT_EQ(first.operation(), QString(120, 'o') + QChar(0x2026));
  EXPECT_EQ(first.stack(), QString(8192, 's') + QChar(0x2026));
  EXPECT_TRUE(QRegularExpression("^ref_[a-p]{12}$").match(*first.correlation()).hasMatch());
  EXPECT_EQ(first.correlation(), log->redactor().correlation("kazoo-10"));
  EXPECT_THAT(first.encoded(), Not(HasSubstr("kazoo-10")));
  EXPECT_EQ(first.byteLength(), std::int64_t(first.encoded().size()) + 1);

  const Json line = parseJson(first.encoded());
  EXPECT_THAT(keysOf(line), ElementsAre("at", "session", "sequence", "level", "source", "message",
                                        "operation", "correlation", "stack", "retained"));
  EXPECT_EQ(line["at"], formatUtcTime(clock.now()));
  EXPECT_EQ(line["session"], log->session().toStdString());
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["source"], "network");
  EXPECT_THAT(keysOf(parseJson(entries[1].encoded())),
              ElementsAre("at", "session", "sequence", "level", "source", "message"));
  EXPECT_TRUE(QRegularExpression("^[a-f0-9]{16}$").match(log->session()).hasMatch());
}

// The line is written directly for speed; it must be the very text of the entry's JSON object.
TEST(AppLogEntry, TheLineIsTheCompactFormOfItsJsonObject) {
  QString lone = QStringLiteral("lone ");
  lone += QChar(0xDC00);
  const QString texts[] = {
      "",
      "plain",
      "quote \" and \\ backslash",
      "tab\tline\nfeed\rreturn\b\f",
      QString::fromUtf8("controls \x01\x1f and \x7f"),
      QString::fromUtf8("\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8"),
      lone,
  };
  std::int64_t sequence = 0;
  for (const QString& text : texts) {
    for (const bool full : {false, true}) {
      AppLogEntry::Fields fields;
      fields.at = WallTime(Micros(1'781'000'000'123'456));
      fields.session = "0123456789abcdef";
      fields.sequence = ++sequence * 1'000'000'007;
      fields.level = full ? LogSeverity::trace : LogSeverity::error;
      fields.source = full ? LogSource::settings : LogSource::app;
      fields.message = text;
      if (full) {
        fields.operation = text;
        fields.correlation = "ref_abcdefghijkl";
        fields.stack = text + "\n#1";
        fields.retain = true;
      }
      const AppLogEntry entry(fields);
      EXPECT_EQ(entry.encoded(), dumpJson(entry.toJson())) << text.toStdString();
    }
  }
}

// The call shapes the header shows to the rest of the application.
TEST_F(AppLogTest, TheDocumentedCallShapesWork) {
  try {
    throw std::runtime_error("refused");
  } catch (...) {
    log->write(LogSeverity::warning, LogSource::auth, "Operation failed",
               {.operation = "app_data_repository.signIn", .error = std::current_exception()});
    log->error(LogSource::network, "kazoo_api._request", std::current_exception());
  }
  log->write(LogSeverity::info, LogSource::sip, "Registered",
             {.operation = "corvane_voice_service.register", .essential = true});
  log->write(LogSeverity::debug, LogSource::network, "GET started",
             {.operation = "kazoo /v2/accounts/:id", .correlationId = "kazoo-10"});
  EXPECT_THAT(messagesOf(log->entries()),
              ElementsAre("Operation failed: refused", "Operation failed: refused", "Registered"));
}

TEST_F(AppLogTest, ErrorWritesOperationFailedWithTheErrorText) {
  log->error(LogSource::storage, "secure_session_store._writeVault", std::runtime_error("denied"),
             "at frame 1");
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_EQ(entries[0].message(), "Operation failed: denied");
  EXPECT_EQ(entries[0].operation(), "secure_session_store._writeVault");
  EXPECT_EQ(entries[0].stack(), "at frame 1");
}

TEST_F(AppLogTest, BadTextIsReplacedNotRaised) {
  QString message = QStringLiteral("bad ");
  message += QChar(0xDC01);
  warn(*log, message);
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message(), QStringLiteral("bad \uFFFD"));
  EXPECT_FALSE(parseJson(entries[0].encoded()).is_discarded());
}

TEST_F(AppLogTest, TailsDropTheirOldestEntriesAtTheirLimits) {
  for (int i = 1; i <= 2001; ++i) warn(*log, QString::number(i));
  EXPECT_EQ(log->timelineEvictionsThisRun(), 1);
  const auto entries = log->entries();
  // The timeline lost entry 1; the error tail holds the last 200, which the timeline has too.
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.front().message(), "2");

  // Bytes: 4 KiB messages fill the timeline's 2 MiB long before its 2000 entries.
  auto big = makeLog();
  for (int i = 0; i < 700; ++i)
    big->write(LogSeverity::info, LogSource::app, QString(3996, 'x') + fixedWidth(i),
               {.essential = true});
  const auto kept = big->entries();
  EXPECT_LT(kept.size(), 700u);
  std::int64_t bytes = 0;
  for (const auto& entry : kept) bytes += entry.byteLength();
  EXPECT_LE(bytes, AppLog::kTimelineByteLimit);
  EXPECT_EQ(big->timelineEvictionsThisRun(), 700 - std::int64_t(kept.size()));
}

TEST_F(AppLogTest, ChangeNotificationsAreDebounced) {
  int notified = 0;
  QObject::connect(log.get(), &AppLog::changed, [&] { ++notified; });
  for (int i = 0; i < 10; ++i) warn(*log, "burst " + fixedWidth(i));
  clock.advance(149ms);
  EXPECT_EQ(notified, 0);
  clock.advance(1ms);
  EXPECT_EQ(notified, 1);
}

// Entries announce `changed` only; the properties' groups come when their values moved.
TEST_F(AppLogTest, TheGroupsAreAnnouncedOnlyWhenTheirValuesChanged) {
  testing::NotifySpies spies(log.get());
  ASSERT_EQ(spies.all(), (QStringList{"captureChanged", "storageChanged"}));
  int notified = 0;
  QObject::connect(log.get(), &AppLog::changed, [&] { ++notified; });
  warn(*log, "an entry");
  clock.advance(150ms);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(spies.fired(), QStringList{});
  capture(*log, {.enabled = true, .level = LogSeverity::info});
  clock.advance(150ms);
  EXPECT_EQ(spies.fired(), QStringList{"captureChanged"});
  spies.clear();
  start(*log);
  clock.advance(150ms);
  EXPECT_EQ(spies.fired(), QStringList{"storageChanged"});
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(AppLogTest, StartSavesEarlierEntriesAndLaterOnesAreSavedAfter300ms) {
  warn(*log, "before start");
  start(*log);
  ASSERT_TRUE(log->hasStorage());
  EXPECT_TRUE(log->started());
  EXPECT_EQ(jsonLines(readFile(file("timeline-0.jsonl"))).size(), 1u);

  warn(*log, "after start");
  clock.advance(299ms);
  EXPECT_EQ(log->pendingCount(), 1u);
  clock.advance(1ms);  // the save starts; wait for it
  flush(*log);
  const auto lines = jsonLines(readFile(file("timeline-0.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["message"], "after start");
  EXPECT_TRUE(readFile(file("timeline-0.jsonl")).endsWith('\n'));
  EXPECT_FALSE(readFile(file("errors.jsonl")).endsWith('\n'));
  EXPECT_EQ(log->report()["persistence"], "local");
}

TEST_F(AppLogTest, AFlushInFlightIsSharedAndLaterEntriesGoWithTheNextSave) {
  start(*log);
  warn(*log, "first");
  auto one = log->flush();
  auto two = log->flush();
  warn(*log, "during");
  QCoro::waitFor(two);
  QCoro::waitFor(one);
  EXPECT_EQ(jsonLines(readFile(file("timeline-0.jsonl"))).size(), 1u);
  EXPECT_EQ(log->pendingCount(), 1u);

  clock.advance(300ms);
  flush(*log);
  const auto lines = jsonLines(readFile(file("timeline-0.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["message"], "during");
}

TEST_F(AppLogTest, FlushAllWritesEveryCountedRepeatAndWhatAFlushInFlightLeftPending) {
  start(*log);
  const WallTime first = clock.now();
  warn(*log, "disk nearly full");
  log->writeNetworkProbe("stun", "STUN binding timed out");
  auto inFlight = log->flush();  // takes the two lines written so far
  clock.advance(1s);
  warn(*log, "disk nearly full");
  warn(*log, "disk nearly full");
  log->writeNetworkProbe("stun", "STUN binding timed out");
  warn(*log, "after the flush began");

  // Within their windows, so only the end of the run writes the counts.
  QCoro::waitFor(log->flushAll());
  QCoro::waitFor(inFlight);
  EXPECT_EQ(log->pendingCount(), 0u);
  std::vector<std::string> saved;
  for (const Json& line : jsonLines(readFile(file("timeline-0.jsonl")))) {
    saved.push_back(line["message"].get<std::string>());
  }
  EXPECT_THAT(saved,
              ElementsAre("disk nearly full", "STUN binding timed out", "after the flush began",
                          "Repeated network probe failure: 1 additional occurrences since " +
                              formatUtcTime(first) + ". First sample: STUN binding timed out",
                          "Repeated 2 more times since " + formatUtcTime(first) +
                              ": disk nearly full"));

  // Nothing left to count: a second call writes nothing more.
  QCoro::waitFor(log->flushAll());
  EXPECT_EQ(jsonLines(readFile(file("timeline-0.jsonl"))).size(), saved.size());
}

TEST_F(AppLogTest, TimelineFilesRotateBeforePassing512KiB) {
  QDir().mkpath(folder());
  writeFile(file("timeline-1.jsonl"), "gen1\n");
  writeFile(file("timeline-2.jsonl"), "gen2\n");
  writeFile(file("timeline-3.jsonl"), "gen3\n");
  start(*log);

  // About 4.1 KB a line: 127 lines fit, the 128th starts a new file.
  for (int i = 0; i < 128; ++i) warn(*log, QString(3996, 'r') + fixedWidth(i));
  flush(*log);
  const auto newest = readFile(file("timeline-0.jsonl"));
  const auto previous = readFile(file("timeline-1.jsonl"));
  EXPECT_EQ(jsonLines(newest).size() + jsonLines(previous).size(), 128u);
  EXPECT_EQ(jsonLines(newest).size(), 1u);
  EXPECT_LE(previous.size(), AppLog::kTimelineFileLimit);
  EXPECT_GT(previous.size() + newest.size(), AppLog::kTimelineFileLimit);
  EXPECT_EQ(readFile(file("timeline-2.jsonl")), "gen1\n");
  EXPECT_EQ(readFile(file("timeline-3.jsonl")), "gen2\n");  // generation 3 was deleted
}

TEST_F(AppLogTest, ReloadKeepsSevenDaysAndFiveMinutesAheadOnceEach) {
  QDir().mkpath(folder());
  const WallTime now = clock.now();
  const char* earlier = "00112233445566aa";
  QByteArray timeline;
  timeline += storedLine(now - 8 * 24h, earlier, 1) + '\n';    // too old
  timeline += storedLine(now - 6 * 24h, earlier, 2) + "\r\n";  // kept
  timeline += storedLine(now + 6min, earlier, 3) + '\r';       // too far ahead
  timeline += storedLine(now + 4min, earlier, 4, R"(,"correlation":"ref_zzzzzzzzzzzz")") + '\n';
  timeline += storedLine(now - 1h, earlier, 5, R"(,"correlation":"0123456789ab","retained":true)");
  timeline += "\n{not json}\n";
  timeline += storedLine(now - 1h, earlier, 6, "", "loud") + '\n';  // unknown level
  timeline += storedLine(now - 1h, "NOT-A-SESSION", 7) + '\n';
  writeFile(file("timeline-0.jsonl"), timeline);
  writeFile(file("errors.jsonl"), storedLine(now - 6 * 24h, earlier, 2));  // the same entry again
  warn(*log, "this run");
  start(*log);

  const auto entries = log->entries();
  ASSERT_THAT(messagesOf(entries), ElementsAre("m2", "m5", "this run", "m4"));
  EXPECT_EQ(entries[0].session(), earlier);
  EXPECT_FALSE(entries[3].correlation());  // not a correlation id: loaded without one
  EXPECT_EQ(entries[1].correlation(), "0123456789ab");
  EXPECT_TRUE(entries[1].retain());
  EXPECT_EQ(entries[2].session(), log->session());
}

TEST_F(AppLogTest, StartDeletesStaleAndOversizedFilesAndReadsTheSettings) {
  QDir().mkpath(folder());
  writeFile(file("timeline-2.jsonl"), storedLine(clock.now(), "00112233445566aa", 1));
  QFile stale(file("timeline-2.jsonl"));
  ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
  ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTimeUtc().addDays(-8),
                                QFileDevice::FileModificationTime));
  stale.close();
  writeFile(file("timeline-1.jsonl"), QByteArray(AppLog::kTimelineFileLimit + 1, '\n'));
  writeFile(file("settings.json"),
            R"({"enabled":true,"level":"info","startedAt":"2026-02-03T04:05:06.789Z"})");
  int listened = 0;
  log->addCaptureListener([&] { ++listened; });
  start(*log);

  EXPECT_FALSE(QFile::exists(file("timeline-2.jsonl")));
  EXPECT_FALSE(QFile::exists(file("timeline-1.jsonl")));
  EXPECT_TRUE(log->entries().isEmpty());
  EXPECT_TRUE(log->captureEnabled());
  EXPECT_EQ(log->level(), LogSeverity::info);
  EXPECT_EQ(log->captureStartedAt(), parseTime("2026-02-03T04:05:06.789Z"));
  EXPECT_EQ(listened, 1);
}

TEST_F(AppLogTest, UnusableSettingsLeaveCaptureOffAtDebug) {
  const QByteArray settings[] = {
      R"({"enabled":"true","level":"loud"})",
      "[true]",
      "{broken",
      R"({"enabled":true,"pad":")" + QByteArray(4100, 'x') + "\"}",
  };
  for (const auto& text : settings) {
    QTemporaryDir other;
    QDir().mkpath(other.path() + "/diagnostics/troubleshooting");
    writeFile(other.path() + "/diagnostics/troubleshooting/settings.json", text);
    auto target = makeLog(other.path());
    start(*target);
    EXPECT_FALSE(target->captureEnabled()) << text.left(40).toStdString();
    EXPECT_EQ(target->level(), LogSeverity::debug);
    EXPECT_TRUE(target->hasStorage());
  }
}

TEST_F(AppLogTest, AnUnwritableFolderGivesMemoryOnlyAndCountsDropsPast2000) {
  // The support folder is a plain file, so the log folder cannot be made (this holds for root too).
  const QString blocked = support.path() + "/blocked";
  writeFile(blocked, "x");
  auto target = makeLog(blocked);
  int notified = 0;
  QObject::connect(target.get(), &AppLog::changed, [&] { ++notified; });
  start(*target);
  EXPECT_TRUE(target->started());
  EXPECT_FALSE(target->hasStorage());
  clock.advance(150ms);
  EXPECT_EQ(notified, 1);

  for (int i = 0; i < 2000; ++i) warn(*target, "unsaved " + fixedWidth(i));
  EXPECT_EQ(target->droppedEntries(), 0);
  warn(*target, "one more");
  warn(*target, "and another");
  EXPECT_EQ(target->droppedEntries(), 2);
  const Json report = target->report();
  EXPECT_EQ(report["persistence"], "memory");
  EXPECT_EQ(report["droppedEntries"], 2);
}

TEST_F(AppLogTest, AFailedWriteSwitchesToMemoryOnly) {
  start(*log);
  ASSERT_TRUE(QDir(folder()).removeRecursively());
  writeFile(folder(), "now a file");
  warn(*log, "lost to the disk");
  flush(*log);
  EXPECT_FALSE(log->hasStorage());
  EXPECT_THAT(messagesOf(log->entries()), ElementsAre("lost to the disk"));
}

// ---------------------------------------------------------------------------------------------
// Capture

TEST_F(AppLogTest, CaptureChangesAreLoggedSavedAndHeard) {
  start(*log);
  std::vector<std::string> heard;
  log->addCaptureListener([&] { heard.push_back("first"); });
  log->addCaptureListener([] { throw std::runtime_error("listener failed"); });
  log->addCaptureListener([&] { heard.push_back("third"); });

  const WallTime on = clock.now();
  capture(*log, {.enabled = true});
  EXPECT_EQ(log->entries().back().message(), "Detailed capture enabled (debug)");
  EXPECT_EQ(log->captureStartedAt(), on);
  EXPECT_EQ(parseJson(readFile(file("settings.json")).toStdString()),
            parseJson(fmt::format(R"({{"enabled":true,"level":"debug","startedAt":"{}"}})",
                                  formatUtcTime(on))));

  clock.advance(5s);
  capture(*log, {.level = LogSeverity::info});
  EXPECT_EQ(log->entries().back().message(), "Detailed capture enabled (info)");
  EXPECT_EQ(log->captureStartedAt(), on);

  capture(*log, {.enabled = false});
  EXPECT_EQ(log->entries().back().message(), "Detailed capture stopped");
  EXPECT_FALSE(log->captureStartedAt());
  EXPECT_EQ(log->entries().back().level(), LogSeverity::info);
  EXPECT_TRUE(log->entries().back().retain());
  EXPECT_EQ(parseJson(readFile(file("settings.json")).toStdString())["startedAt"], nullptr);
  EXPECT_THAT(heard, ElementsAre("first", "third", "first", "third", "first", "third"));
  // The capture messages are saved by the time setCapture completes.
  EXPECT_EQ(jsonLines(readFile(file("timeline-0.jsonl"))).size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Read side

TEST_F(AppLogTest, EntriesExpireAtTheQueryAndSortByTimeThenSequence) {
  warn(*log, "old");
  clock.advance(7 * 24h);
  warn(*log, "b");
  warn(*log, "c");                       // same time as "b"
  EXPECT_EQ(log->entries().size(), 3u);  // exactly 7 days is not yet expired
  clock.advance(1us);
  EXPECT_THAT(messagesOf(log->entries()), ElementsAre("b", "c"));
  EXPECT_EQ(log->entries().size(), 2u);
  EXPECT_EQ(log->timelineExpirationsThisRun(), 1);
}

TEST_F(AppLogTest, TextFormShowsTimeSeveritySourceOperationCorrelationMessageAndStack) {
  LogDetails details;
  details.operation = "kazoo_api._request";
  details.correlationId = "kazoo-3";
  details.error = std::runtime_error("timeout");
  details.stackTrace = "#0 request\n#1 main";
  log->write(LogSeverity::error, LogSource::network, "Operation failed", details);
  const AppLogEntry entry = log->entries().front();
  EXPECT_EQ(entry.text(), QString::fromStdString(formatLocalTime(entry.at())) +
                              " ERROR [network] kazoo_api._request #" + *entry.correlation() +
                              " Operation failed: timeout\n#0 request\n#1 main");
  warn(*log, "short");
  EXPECT_THAT(log->entries().back().text().toStdString(),
              ::testing::EndsWith(" WARNING [app] short"));
}

// A native library repeating its warnings (two elements of one pipeline, many times a second)
// must not push everything else out of the bounded tails: each entry is written once, its
// repeats within 30 s are counted and written as one summary that leads with the count and
// stands where the last repeat came. No repeat goes uncounted.
TEST_F(AppLogTest, IdenticalEntriesWithinTheWindowAreTheFirstAndOneSummaryWithTheCount) {
  const QString sourceWarning = "gst: pulsesrc0: Can't record audio fast enough";
  const QString sinkWarning = "gst: pulsesink0: Can't play audio fast enough";
  const auto native = [&](const QString& text) {
    log->write(LogSeverity::warning, LogSource::webrtc, text, {.operation = "gstreamer"});
  };
  const WallTime first = clock.now();
  WallTime lastSource, lastSink;
  for (int i = 0; i < 1000; ++i) {
    native(sourceWarning);
    lastSource = clock.now();
    clock.advance(2ms);
    if (i % 2 == 1) {
      native(sinkWarning);
      lastSink = clock.now();
    }
    clock.advance(3ms);
  }
  log->write(LogSeverity::info, LogSource::audio, "Microphone test ended", {.essential = true});
  EXPECT_EQ(log->coalescedEntriesThisRun(), 999 + 499);

  // The windows run out: each count is written, dated by its last repeat.
  clock.advance(30s);
  EXPECT_EQ(log->pendingCount(), 5u);
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 5u);
  const auto summary = [&](int count, WallTime since, const QString& text) {
    return QString::fromStdString("Repeated " + std::to_string(count) + " more times since " +
                                  formatUtcTime(since) + ": ") +
           text;
  };
  EXPECT_EQ(entries[0].message(), sourceWarning);
  EXPECT_EQ(entries[1].message(), sinkWarning);
  EXPECT_EQ(entries[2].message(), summary(999, first, sourceWarning));
  EXPECT_EQ(entries[2].at(), lastSource);
  EXPECT_EQ(entries[2].level(), LogSeverity::warning);
  EXPECT_EQ(entries[2].source(), LogSource::webrtc);
  EXPECT_EQ(entries[2].operation().value_or(QString()), QStringLiteral("gstreamer"));
  EXPECT_EQ(entries[3].message(), summary(499, first + 7ms, sinkWarning));
  EXPECT_EQ(entries[3].at(), lastSink);
  EXPECT_EQ(entries[4].message(), "Microphone test ended");
  EXPECT_EQ(log->coalescedEntriesThisRun(), 999 + 499);

  // After a quiet window the same warning is written in full again, and what is read is exact
  // at once: the repeat counted so far is written before the entries are given.
  native(sourceWarning);
  clock.advance(1s);
  native(sourceWarning);
  const auto again = log->entries();
  ASSERT_EQ(again.size(), 7u);
  EXPECT_EQ(again[5].message(), sourceWarning);
  EXPECT_EQ(again[6].message(), QString::fromStdString("Repeated 1 more time since " +
                                                       formatUtcTime(again[5].at()) + ": ") +
                                    sourceWarning);
  EXPECT_EQ(log->entries().size(), 7u);
}

TEST_F(AppLogTest, AnEntryThatDiffersInAnyFieldIsAnotherEntry) {
  const QString text = "Operation failed: timed out";
  log->write(LogSeverity::warning, LogSource::sip, text, {.operation = "register"});
  const LogDetails other[] = {
      {.operation = "register", .retain = true},
      {.operation = "unregister"},
      {},
      {.operation = "register", .correlationId = QStringLiteral("call-1")},
      {.operation = "register", .stackTrace = QStringLiteral("#0 main")},
  };
  for (const LogDetails& details : other) {
    log->write(LogSeverity::warning, LogSource::sip, text, details);
  }
  log->write(LogSeverity::error, LogSource::sip, text, {.operation = "register"});
  log->write(LogSeverity::warning, LogSource::network, text, {.operation = "register"});
  log->write(LogSeverity::warning, LogSource::sip, text + ".", {.operation = "register"});
  EXPECT_EQ(log->entries().size(), 9u);
  EXPECT_EQ(log->coalescedEntriesThisRun(), 0);
}

// Events (retained or essential entries, such as the audio probes' records) are read back one
// by one, their data and order intact: each is kept as written.
TEST_F(AppLogTest, EventsAreEachKeptAsWrittenEvenWhenTheySayTheSame) {
  capture(*log, {.enabled = true, .level = LogSeverity::debug});
  QCoro::waitFor(log->clear());
  for (int i = 0; i < 3; ++i) {
    log->write(LogSeverity::info, LogSource::audio, R"({"phase":"begin"})",
               {.operation = "audioProbe.test.release", .retain = true});
    log->write(LogSeverity::info, LogSource::sip, "Registered", {.essential = true});
  }
  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& entry : entries) {
    EXPECT_TRUE(entry.message() == R"({"phase":"begin"})" || entry.message() == "Registered")
        << entry.message().toStdString();
  }
  EXPECT_EQ(log->coalescedEntriesThisRun(), 0);
}

TEST_F(AppLogTest, AFloodPastTheWindowIsCountedWindowByWindowAndReportedWithoutWaiting) {
  // One warning every 100 ms for 75 s: the first, a summary at the end of each 30 s window, and
  // the report counts the rest at once.
  const int written = 750;
  for (int i = 0; i < written; ++i) {
    warn(*log, "Can't record audio fast enough");
    clock.advance(100ms);
  }
  const Json report = log->report();
  const Json& items = report["entries"];
  ASSERT_EQ(items.size(), 4u) << items.dump(1);
  EXPECT_EQ(items[0]["message"], "Can't record audio fast enough");
  std::int64_t counted = 0;
  static const QRegularExpression kCount(
      QStringLiteral("^Repeated (\\d+) more times? since \\S+Z: Can't record audio fast enough$"));
  for (std::size_t i = 1; i < items.size(); ++i) {
    const auto match = kCount.match(QString::fromStdString(items[i]["message"].get<std::string>()));
    ASSERT_TRUE(match.hasMatch()) << items[i].dump();
    counted += match.captured(1).toLongLong();
  }
  EXPECT_EQ(counted, written - 1);
  EXPECT_EQ(report["retention"]["coalescedEntriesThisRun"], written - 1);
  // The report left nothing uncounted behind it.
  EXPECT_EQ(log->report()["entries"].size(), 4u);
}

TEST_F(AppLogTest, ASummaryKeepsItsCountWhenTheMessageIsCutAndComesBackFromTheFiles) {
  start(*log);
  const QString longText = QString(4096, u'x');
  for (int i = 0; i < 3; ++i) warn(*log, longText);
  warn(*log, "short");
  warn(*log, "short");
  flush(*log);

  const auto kept = log->entries();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_THAT(kept[2].message().toStdString(),
              ::testing::StartsWith("Repeated 2 more times since "));
  EXPECT_EQ(kept[2].message().size(), 4097);
  EXPECT_TRUE(kept[2].message().endsWith(QChar(0x2026)));
  EXPECT_THAT(kept[3].message().toStdString(),
              ::testing::StartsWith("Repeated 1 more time since "));

  auto reloaded = makeLog();
  start(*reloaded);
  const auto again = reloaded->entries();
  ASSERT_EQ(again.size(), kept.size());
  for (qsizetype i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(again[i].encoded(), kept[i].encoded()) << i;
  }
}

TEST_F(AppLogTest, ARecordMakingRoomForANewerOneIsSummarisedAndClearingForgetsTheRest) {
  warn(*log, "oldest");
  warn(*log, "oldest");
  for (int i = 1; i < AppLog::kMaxRepeatRecords; ++i) warn(*log, "other " + fixedWidth(i));
  EXPECT_EQ(log->pendingCount(), 64u);
  warn(*log, "newest");
  EXPECT_EQ(log->pendingCount(), 66u);
  const auto messages = messagesOf(log->entries());
  ASSERT_EQ(messages.size(), 66u);
  EXPECT_THAT(messages[64].toStdString(), ::testing::StartsWith("Repeated 1 more time since "));
  EXPECT_THAT(messages[64].toStdString(), ::testing::EndsWith(": oldest"));
  EXPECT_EQ(messages[65], "newest");

  warn(*log, "newest");
  QCoro::waitFor(log->clear());
  clock.advance(60s);
  EXPECT_TRUE(log->entries().isEmpty());
  warn(*log, "newest");
  EXPECT_EQ(messagesOf(log->entries()), std::vector<QString>{"newest"});
}

TEST_F(AppLogTest, NetworkProbeLinesAreFoldedIntoSummaries) {
  const WallTime first = clock.now();
  log->writeNetworkProbe("stun:udp:10051", "STUN ping to 10.1.2.3 failed");
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message(), "STUN ping to [ip] failed");
  EXPECT_EQ(entries[0].operation(), "network.probe");
  EXPECT_EQ(entries[0].source(), LogSource::webrtc);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);

  for (int i = 0; i < 5; ++i) {
    clock.advance(5s);
    log->writeNetworkProbe("stun:udp:10051", "STUN ping to 10.1.2.3 failed");
  }
  EXPECT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->coalescedEntriesThisRun(), 5);

  clock.advance(5s);  // 30 s since the record was made
  log->writeNetworkProbe("stun:udp:10051", "STUN ping to 10.1.2.3 failed");
  entries = log->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].operation(), "network.probe.summary");
  EXPECT_EQ(
      entries[1].message(),
      QString::fromStdString("Repeated network probe failure: 6 additional occurrences since " +
                             formatUtcTime(first) + ". First sample: STUN ping to [ip] failed"));
  EXPECT_EQ(log->coalescedEntriesThisRun(), 6);
}

TEST_F(AppLogTest, The65thProbeKindEvictsTheOldestWithItsRepeatsAndReportsSummariseTheRest) {
  log->writeNetworkProbe("kind-0", "probe 0");
  log->writeNetworkProbe("kind-0", "probe 0");
  for (int i = 1; i < 64; ++i)
    log->writeNetworkProbe(QString("kind-%1").arg(i), QString("probe %1").arg(i));
  log->writeNetworkProbe("kind-1", "probe 1");
  EXPECT_EQ(log->entries().size(), 64u);

  log->writeNetworkProbe("kind-64", "probe 64");
  auto messages = messagesOf(log->entries());
  ASSERT_EQ(messages.size(), 66u);
  EXPECT_THAT(messages[64].toStdString(),
              ::testing::StartsWith("Repeated network probe failure: 1 "));
  EXPECT_THAT(messages[64].toStdString(), ::testing::EndsWith("First sample: probe 0"));
  EXPECT_EQ(messages[65], "probe 64");

  const Json report = log->report();
  EXPECT_EQ(report["entries"].size(), 67u);
  EXPECT_THAT(report["entries"].back()["message"].get<std::string>(),
              ::testing::EndsWith("First sample: probe 1"));
  EXPECT_EQ(log->report()["entries"].size(), 67u);  // the records stay, with no repeats left
}

TEST_F(AppLogTest, TheReportHasItsKeysInOrderAndClearingResetsIt) {
  start(*log);
  warn(*log, "one");
  warn(*log, "two");
  for (int i = 0; i < 2000; ++i) warn(*log, "fill " + fixedWidth(i));
  log->writeNetworkProbe("k", "line");
  log->writeNetworkProbe("k", "line");
  flush(*log);

  Json report = log->report();
  EXPECT_THAT(keysOf(report),
              ElementsAre("format", "captureEnabled", "verbosity", "captureStartedAt",
                          "persistence", "droppedEntries", "retention", "entries"));
  EXPECT_THAT(keysOf(report["retention"]),
              ElementsAre("policy", "maxAgeDays", "timelineEntryLimit", "timelineByteLimit",
                          "eventEntryLimit", "oldestAvailableAt", "newestAvailableAt",
                          "timelineEvictionsThisRun", "timelineExpirationsThisRun",
                          "coalescedEntriesThisRun", "droppedEntriesMeaning"));
  EXPECT_EQ(report["format"], 1);
  EXPECT_EQ(report["verbosity"], "debug");
  EXPECT_EQ(report["captureStartedAt"], nullptr);
  EXPECT_EQ(report["retention"]["policy"], "bounded tails; older entries may be unavailable");
  EXPECT_EQ(report["retention"]["timelineByteLimit"], 2097152);
  EXPECT_EQ(report["retention"]["oldestAvailableAt"], report["entries"].front()["at"]);
  EXPECT_EQ(report["retention"]["newestAvailableAt"], report["entries"].back()["at"]);
  EXPECT_EQ(report["retention"]["timelineEvictionsThisRun"], 4);  // 2004 written, 2000 kept
  EXPECT_EQ(report["retention"]["coalescedEntriesThisRun"], 1);

  capture(*log, {.enabled = true, .level = LogSeverity::trace});
  QCoro::waitFor(log->clear());
  report = log->report();
  EXPECT_TRUE(report["entries"].empty());
  EXPECT_EQ(report["droppedEntries"], 0);
  EXPECT_EQ(report["retention"]["oldestAvailableAt"], nullptr);
  EXPECT_EQ(report["retention"]["newestAvailableAt"], nullptr);
  EXPECT_EQ(report["retention"]["timelineEvictionsThisRun"], 0);
  EXPECT_EQ(report["retention"]["coalescedEntriesThisRun"], 0);
  EXPECT_EQ(report["captureEnabled"], true);
  EXPECT_EQ(report["verbosity"], "trace");
  for (const char* name : {"timeline-0.jsonl", "errors.jsonl", "events.jsonl"}) {
    EXPECT_FALSE(QFile::exists(file(name))) << name;
  }
  EXPECT_TRUE(QFile::exists(file("settings.json")));

  // Numbering goes on after clearing.
  warn(*log, "after");
  EXPECT_GT(log->entries().back().sequence(), 2000);
}

// ---------------------------------------------------------------------------------------------
// No secret leaves the log

TEST_F(AppLogTest, SecretsWrittenInEveryFieldAppearNowhere) {
  const QString password = "Tr0ub4dor&3";
  const QString token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl";
  const QString ha1 = "5f4dcc3b5aa765d61d8327deb882cf99";
  const QString header = "Authorization: Digest username=\"alice\", response=\"" + ha1 + "\"";
  log->redactor().registerSecrets({password});
  start(*log);

  const QString all = "login " + password + " token " + token + " ha1 " + ha1 + "\r\n" + header;
  LogDetails details;
  details.operation = "op " + password + " " + token;
  details.correlationId = password;
  details.error = std::runtime_error(all.toStdString());
  details.stackTrace = all;
  details.essential = true;
  log->write(LogSeverity::info, LogSource::auth, all, details);
  log->error(LogSource::network, "kazoo_api." + ha1, std::runtime_error(header.toStdString()), all);
  log->writeNetworkProbe(all, all);
  capture(*log, {.enabled = true});
  flush(*log);

  std::string everything;
  for (const char* name : {"timeline-0.jsonl", "errors.jsonl", "events.jsonl", "settings.json"}) {
    everything += readFile(file(name)).toStdString();
  }
  for (const auto& entry : log->entries())
    everything += entry.text().toStdString() + entry.encoded();
  everything += dumpJson(log->report());
  ASSERT_THAT(everything, HasSubstr("[authentication header redacted]"));
  for (const QString& secret :
       {password, token, ha1, QString("username=\"alice\""), QString("Tr0ub")}) {
    EXPECT_THAT(everything, Not(HasSubstr(secret.toStdString())));
  }

  // A later run reads the files back through the redactor too.
  auto next = makeLog();
  start(*next);
  EXPECT_GE(next->entries().size(), 3u);
}

// What a log shows of its entries: its files as they are and every string in their lines
// (unless `supportFolder` is empty), its report likewise, and its entries' fields and text lines.
QStringList shownBy(AppLog& log, const QString& supportFolder) {
  QStringList shown;
  std::function<void(const Json&)> strings = [&](const Json& json) {
    if (json.is_string()) shown << QString::fromStdString(json.get<std::string>());
    if (json.is_structured()) {
      for (const auto& item : json) strings(item);
    }
  };
  for (const char* name : {"timeline-0.jsonl", "errors.jsonl", "events.jsonl"}) {
    if (supportFolder.isEmpty()) break;
    const QByteArray bytes = readFile(supportFolder + "/diagnostics/troubleshooting/" + name);
    shown << QString::fromUtf8(bytes);
    for (const Json& line : jsonLines(bytes)) strings(line);
  }
  const Json report = log.report();
  shown << QString::fromStdString(dumpJson(report));
  strings(report);
  for (const auto& entry : log.entries()) {
    shown << entry.text() << entry.message() << entry.operation().value_or("")
          << entry.stack().value_or("");
  }
  return shown;
}

struct Written {
  QString message;
  std::optional<QString> operation{};
  LogValue error{};
  LogValue stack{};
};

struct LeakCase {
  const char* name;
  QStringList secrets;
  std::vector<Written> writes;
  QStringList hidden;  // must appear nowhere, in any letter case
};

class AppLogSecretsTest : public AppLogTest {
 protected:
  // Writes the entries into a log of its own with the secrets registered, then reads them back
  // in a later run; returns everything both runs show.
  QStringList writtenAndReread(const QStringList& secrets, const std::vector<Written>& writes) {
    QTemporaryDir dir;
    auto first = makeLog(dir.path());
    first->redactor().registerSecrets(secrets);
    start(*first);
    for (const Written& w : writes) {
      LogDetails details;
      details.operation = w.operation;
      details.error = w.error;
      details.stackTrace = w.stack;
      first->write(LogSeverity::warning, LogSource::auth, w.message, details);
    }
    flush(*first);
    QStringList shown = shownBy(*first, dir.path());

    auto next = makeLog(dir.path());
    next->redactor().registerSecrets(secrets);
    start(*next);
    // Every entry the first run kept comes back (writes that the redactor makes identical are
    // kept as one entry and its repeat count).
    EXPECT_EQ(next->entries().size(), first->entries().size());
    EXPECT_FALSE(next->entries().isEmpty());
    shown += shownBy(*next, dir.path());
    return shown;
  }

  // Looks for the case's hidden texts in everything that writing and rereading it shows.
  void expectHidden(const LeakCase& c) {
    const QStringList shown = writtenAndReread(c.secrets, c.writes);
    for (const QString& hidden : c.hidden) {
      for (const QString& text : shown) {
        EXPECT_FALSE(text.contains(hidden, Qt::CaseInsensitive))
            << c.name << ": " << hidden.toStdString() << " in " << text.toStdString();
      }
    }
  }
};

TEST_F(AppLogSecretsTest, SecretsSplitByControlsOrEscapesStayHidden) {
  const LeakCase cases[] = {
      {"a control character inside",
       {"Tr0ub4dor&3x"},
       {{"login Tr0ub\x01"
         "4dor&3x ok"},
        {"m",
         "auth.Tr0ub\x1f"
         "4dor&3x"}},
       {"Tr0ub4dor", "4dor&3x"}},
      {"a terminal escape inside, in every field",
       {"hunter-2-staple"},
       {{"m", "op.hunter\x1B[1m-2-staple", std::runtime_error("bad hunter\x1B[31m-2-staple\x1B[0m"),
         QString("at hunter-2\x1B[0m-staple()")}},
       {"hunter-2", "2-staple"}},
      {"a secret that holds a control character",
       {"s3cr\x01"
        "et-value"},
       {{"plain s3cret-value"},
        {"as registered s3cr\x01"
         "et-value"}},
       {"s3cret-val", "cret-value"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

TEST_F(AppLogSecretsTest, SecretsInOtherFormsStayHidden) {
  const LeakCase cases[] = {
      {"another letter case",
       {"Tr0ub4dor&3x", QString::fromUtf8("Ölmühle-Geheim")},
       {{"pw TR0UB4DOR&3X"}, {QString::fromUtf8("name ölmühle-geheim and ÖLMÜHLE-GEHEIM")}},
       {"Tr0ub4dor", QString::fromUtf8("Ölmühle")}},
      {"JSON-escaped",
       {QString::fromUtf8("pa\"ss\\w\xc3\xb6rd-9")},
       {{R"(body {"v":"pa\"ss\\w\u00f6rd-9"})"},
        {QString::fromUtf8("body {\"v\":\"pa\\\"ss\\\\w\xc3\xb6rd-9\"}")}},
       {"rd-9", "w\\u00f6", QString::fromUtf8("wörd")}},
      {"percent-encoded",
       {"p@ss w#rd!x"},
       {{"GET /q?a=p%40ss%20w%23rd%21x"}, {"form a=p%40ss+w%23rd!x&b=1"}},
       {"p%40ss", "w%23rd"}},
      {"NFD where NFC was registered",
       {QString::fromUtf8("Caf\xc3\xa9-Geheimnis")},
       {{QString::fromUtf8("user Cafe\xcc\x81-Geheimnis")}},
       {"Geheimnis"}},
      {"registered with surrounding white space",
       {" leading-and-trailing\n"},
       {{"value leading-and-trailing."}},
       {"leading-and"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

TEST_F(AppLogSecretsTest, SecretsSplitAcrossFieldsStayHidden) {
  const LeakCase cases[] = {
      {"operation and message",
       {"correct horse battery"},
       {{"battery staple", QString("login correct horse")}},
       {"correct horse", "horse battery"}},
      {"message and stack trace",
       {"line one\nline two"},
       {{"noted line one", QString("x"), {}, QString("line two at main()")}},
       {"line one", "line two"}},
      {"message and the error it carries",
       {"Tr0ub4dor: 3x"},
       {{"failed Tr0ub4dor", QString("op"), std::runtime_error("3x refused")}},
       {"Tr0ub4dor"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

TEST_F(AppLogSecretsTest, AuthenticationHeadersInEveryShapeStayHidden) {
  const LeakCase cases[] = {
      {"a blank before the colon",
       {},
       {{"sent Proxy-Authorization : Digest username=\"u1\", nonce=\"N0nceVal\", "
         "response=\"zz99yy88\""},
        {"set-cookie\t: sid=S3ss10nId"}},
       {"N0nceVal", "zz99yy88", "S3ss10nId"}},
      {"a fold after a lone CR",
       {},
       {{"Authorization: Digest username=\"u1\",\r response=\"zz99yy88\"\rCSeq: 1 REGISTER"}},
       {"zz99yy88"}},
      {"a SIP message in a JSON string",
       {},
       {{R"({"raw":"REGISTER sip:a SIP/2.0\r\nAuthorization: Digest nonce=\"N0nceVal\",\r\n )"
         R"(response=\"zz99yy88\"\r\nProxy-Authorization : Digest cnonce=\"S3ss10nId\"\r\n"})"}},
       {"N0nceVal", "zz99yy88", "S3ss10nId"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

TEST_F(AppLogSecretsTest, MediaCredentialsAwayFromALineStartStayHidden) {
  const LeakCase cases[] = {
      {"SDP in a JSON string",
       {},
       {{R"({"sdp":"v=0\r\no=- 1 2 IN IP4 x\r\na=ice-ufrag:UfRg\r\n)"
         R"(a=ice-pwd:IcePwdVal0123456789abc\r\n)"
         R"(a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:Q3J5cHRvS2V5VmFs|2^20\r\n"})"}},
       {"UfRg", "IcePwdVal", "Q3J5cHRvS2V5VmFs"}},
      {"indented lines",
       {},
       {{"offer:\n  a=ice-ufrag:UfRg\n  a=ice-pwd:IcePwdVal0123456789abc"}},
       {"UfRg", "IcePwdVal"}},
      {"inside an engine's error sentence",
       {},
       {{"Failed to set remote answer sdp: bad a=ice-ufrag:UfRg a=ice-pwd:IcePwdVal0123456789abc",
         QString("peer.setRemoteDescription"),
         std::runtime_error(
             "rejected 'a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:Q3J5cHRvS2V5VmFs'")}},
       {"UfRg", "IcePwdVal", "Q3J5cHRvS2V5VmFs"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

// Lines that an earlier run wrote with secrets in the clear are masked as they are read (the
// timeline file itself is only appended to).
TEST_F(AppLogSecretsTest, LinesOfAnEarlierRunAreMaskedAsTheyAreRead) {
  QDir().mkpath(folder());
  QByteArray lines;
  int sequence = 0;
  for (const char* extra : {R"(,"message":"pw TR0UB4DOR&3X")",
                            R"(,"operation":"login correct horse","message":"battery staple")",
                            R"(,"message":"rejected a=ice-pwd:IcePwdVal0123456789abc")"}) {
    lines += QByteArray::fromStdString(fmt::format(
                 R"({{"at":"{}","session":"0123456789abcdef","sequence":{},"level":"warning",)"
                 R"("source":"app"{}}})",
                 formatUtcTime(clock.now()), ++sequence, extra)) +
             '\n';
  }
  writeFile(file("timeline-0.jsonl"), lines);
  log->redactor().registerSecrets({"Tr0ub4dor&3x", "correct horse battery"});
  start(*log);
  ASSERT_EQ(log->entries().size(), 3u);
  for (const QString& text : shownBy(*log, QString())) {
    for (const char* hidden : {"tr0ub4dor", "correct horse", "horse battery", "IcePwdVal"}) {
      EXPECT_FALSE(text.contains(hidden, Qt::CaseInsensitive)) << text.toStdString();
    }
  }
}

QString jsonForm(const QString& text, bool asciiOnly) {
  const std::string quoted =
      Json(text.toStdString()).dump(-1, ' ', asciiOnly, Json::error_handler_t::replace);
  return QString::fromStdString(quoted.substr(1, quoted.size() - 2));
}

// Credentials nobody registered, one table per notation a careless caller prints them in: the
// name says what the value is. Every value here must be gone from everything the log shows.
TEST_F(AppLogSecretsTest, CredentialsUnderAnyCommonNameStayHidden) {
  const LeakCase cases[] = {
      {"JSON keys, nested, quoted either way",
       {},
       {{R"({"data":{"sip_password":"Qv7-alpha1"},"n":1})"},
        {R"({'apiKey': 'Qv7-alpha2', 'x': 'y'})"},
        {R"({"credentials": {"user": "u1", "ha1": "Qv7-alpha3"}})"},
        {R"({"Client-Secret" : "Qv7-alpha4", "refresh_token":"Qv7-alpha5"})"},
        {R"({"body":"{\"accessToken\":\"Qv7-alpha6\",\"sig\":\"Qv7-alpha7\"}"})"},
        {R"({"PIN": 739251, "passcode": "Qv7-alpha8", "SessionToken": "Qv7-alpha9"})"},
        {R"({"credentials": ["Qv7-alphaA", "Qv7-alphaB"]})"}},
       {"Qv7-alpha", "739251"}},
      {"query and form parameters",
       {},
       {{"GET /v2/accounts?api-key=Qv7-beta1&page=2"},
        {"form username=a&pass=Qv7-beta2&remember=1"},
        {"redirect to /cb?access-token=Qv7-beta3;x=1"},
        {"signed /f?X-Amz-Signature=Qv7-beta4&X-Amz-Credential=Qv7-beta5"}},
       {"Qv7-beta"}},
      {"XML and HTML elements and attributes",
       {},
       {{"<auth><password>Qv7-gamma1</password></auth>"},
        {"<ns:AuthToken>Qv7-gamma2</ns:AuthToken>"},
        {R"(<input type="password" name="pin" value="Qv7-gamma3">)"},
        {"<credential secret='Qv7-gamma4'/>"}},
       {"Qv7-gamma"}},
      {"key = value and key: value with blanks",
       {},
       {{"password = Qv7-delta1 then"},
        {"Secret :Qv7-delta2"},
        {"api_token  :  Qv7-delta3"},
        {"PWD=Qv7-delta4; HA1 = Qv7-delta5"},
        {"id-token:\tQv7-delta6", QString("op"), std::runtime_error("pw => Qv7-delta7")}},
       {"Qv7-delta"}},
      {"(name, value) pairs and header names apart from their values",
       {},
       {{"fields [('password', 'Qv7-eps1'), ('user', 'u')]"},
        {R"(headers ["X-Api-Key", "Qv7-eps2"])"},
        {"pair (pin, Qv7-eps3)"},
        {R"(QPair("Authorization","Digest response=Qv7-eps4, nonce=n"))"},
        {R"([{"name": "Proxy-Authorization", "value": "Digest cnonce=\"Qv7-eps5\""}])"},
        {R"({"name":"Cookie","value":"sid=Qv7-eps6"})"},
        {R"({"Authorization": "Digest username=\"u\", response=\"Qv7-eps7\""})"}},
       {"Qv7-eps"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

// A web token's header segment: a JSON object that is not written the way "eyJ" begins.
QString tokenOf(const QByteArray& header, const QByteArray& payload) {
  const auto encode = [](const QByteArray& bytes) {
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  return encode(header) + '.' + encode(payload) + '.' + encode("Qv7-signature-bytes");
}

TEST_F(AppLogSecretsTest, SchemeTokensAndWebTokensByTheirShapeStayHidden) {
  const QString spaced = tokenOf("{ \"alg\": \"HS256\" }", R"({"sub":"Qv7-zeta1"})");
  const QString lined = tokenOf("\n{\"typ\":\"JWT\"}\n", R"({"sub":"Qv7-zeta1"})");
  const QString empty = tokenOf("{}", R"({"sub":"Qv7-zeta1"})");
  ASSERT_FALSE(spaced.startsWith("eyJ"));
  ASSERT_FALSE(lined.startsWith("eyJ"));
  const LeakCase cases[] = {
      {"a bearer token after a colon or many blanks",
       {},
       {{"sent Bearer: Qv7-eta1"}, {"bearer      Qv7-eta2"}, {"auth=Bearer:Qv7-eta3"}},
       {"Qv7-eta"}},
      {"web tokens with and without a scheme word",
       {},
       {{"token " + spaced + " expired"},
        {"JWT " + lined},
        {"got " + empty + "."},
        {"Bearer " + spaced}},
       {spaced.section('.', 1), lined.section('.', 1), empty.section('.', 1),
        tokenOf("", "Qv7-signature-bytes").mid(2)}},
  };
  for (const auto& c : cases) expectHidden(c);
}

TEST_F(AppLogSecretsTest, RegisteredSecretsWithFormatCharactersInsideStayHidden) {
  const LeakCase cases[] = {
      {"zero-width characters, soft hyphen and bidirectional marks",
       {"Tr0ub4dor&3x"},
       {{QString::fromUtf8("pw Tr0u\u200Bb4dor&3x")},
        {QString::fromUtf8("pw Tr0ub4\u00ADdor&3x")},
        {QString::fromUtf8("pw \u202ETr0ub4dor\u202C&3x")},
        {QString::fromUtf8("pw T\u200Dr0\u2060ub4d\u200Cor&3\u200Ex"), QString("op")},
        {"m", QString::fromUtf8("op.Tr0ub\u2066\u2069"
                                "4dor&3x")}},
       {"Tr0u", "4dor&3x", "b4dor"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

QString withoutControls(QString text) {
  text.remove(QRegularExpression("\x1B\\[[0-9;]*[a-zA-Z]"));
  text.removeIf([](QChar c) { return c < QChar(0x20) && c != u'\t' && c != u'\n' && c != u'\r'; });
  return text;
}

// Random secrets (ASCII and not, with quotes, backslashes, "%", "#", blanks and control
// characters) are written inside random text, in one of the forms a writer may give them and in
// a random field or split across two. No 8 characters in a row of any form of any of them
// appear in anything the log shows, in any letter case, in this run or the next.
QString base64Of(const QString& text, QByteArray::Base64Options options = {}) {
  return QString::fromLatin1(text.toUtf8().toBase64(options));
}

TEST_F(AppLogSecretsTest, CredentialShapesThatSpanWordsGluesOrEncodingsStayHidden) {
  const QString ha1 = "5f4dcc3b5aa765d61d8327deb882cf99";
  const QString sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  const QString basic = base64Of("alice:Qv7-horse-staple");
  const QString basicUrl = base64Of("bob:Qv7-horse-staple?>",
                                    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  // A long message whose cut at 4096 characters, and whose cap at 65,536, a secret straddles.
  const QString straddlesTheLimit = QString(4090, u'a') + " Qv7-straddle-secret tail";
  const QString straddlesTheCap = QString(65530, u'b') + u' ' + basic + " tail";
  const LeakCase cases[] = {
      {"a value of several words after a credential key",
       {},
       {{"password = correct horse battery staple"},
        {"login failed: password: correct horse battery staple, retry=2"},
        {R"({"note":"secret = correct horse battery staple","n":1})"},
        {"m", QString("op"), std::runtime_error("pwd=correct horse battery staple\nnext line")}},
       {"horse", "battery", "staple"}},
      {"a digest glued to its neighbours or split by blanks",
       {},
       {{"digest HA1 0x" + ha1},
        {"computed ha1_" + ha1 + "_for realm"},
        {"response zz" + ha1 + "qq"},
        {"ha1 5f4dcc3b 5aa765d6 1d8327de b882cf99 ok"},
        {"auth hash\t" + sha.left(32) + "\t" + sha.mid(32)},
        {"digest response=0x" + ha1.toUpper()}},
       {"5f4dcc3b", "5aa765d6", "b882cf99", "9f86d081", "b0f00a08"}},
      {"a registered secret inside base64 text, with or without the scheme word",
       {"Qv7-horse-staple"},
       {{"Basic " + basic},
        {"sent credential " + basic + " to the server"},
        {"header value=" + basicUrl + ";"},
        {"m", QString("op"), std::runtime_error(("token " + basicUrl).toStdString())}},
       {basic.left(12), basicUrl.left(12), "Qv7-horse"}},
      {"a secret straddling a cut to length",
       {"Qv7-straddle-secret", "Qv7-horse-staple"},
       {{straddlesTheLimit}, {straddlesTheCap}},
       {"Qv7-strad", basic.left(12)}},
      {"a URL holding user info comes out as one marker",
       {},
       {{"GET https://token:Qv7-url-secret@api.example/v2 failed"},
        {"connect wss://user:Qv7-url-secret@sip.example:5065/ws"}},
       {"Qv7-url", "[endpoint] field", "field redacted]"}},
  };
  for (const auto& c : cases) expectHidden(c);
}

// What stays readable on purpose: identifiers of a dialog (call id, tags, branch), a display name,
// and a DTLS fingerprint, which the peer publishes in its SDP anyway; words about a password
// without a value.
TEST_F(AppLogSecretsTest, IdentifiersAndLookAlikesStayReadable) {
  const QStringList readable = {
      "call a84b4c76e66710 tag 9fxced76sl branch z9hG4bK776asdhds",
      "Alice Liddell answered",
      "fingerprint sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:"
      "3F:82:18:3B:54:02:12:DF",
      "password reset requested",
      "read 32 bytes of audio in 5 frames",
  };
  std::vector<Written> writes;
  for (const QString& text : readable) writes.push_back({text});
  const QStringList shown = writtenAndReread({"Qv7-horse-staple"}, writes);
  for (const QString& text : readable) {
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const QString& one) {
      return one.contains(text);
    })) << text.toStdString();
  }
}

TEST_F(AppLogSecretsTest, NoWindowOfARandomSecretAppearsAnywhere) {
  // The characters secrets are made of, one code point each.
  const QList<uint> units =
      QString::fromUtf8(
          "abkqxzMRW0379\xc3\xb6\xc3\x89\xce\xbb\xce\xa3\xd0\xb6\xe6\xbc\xa2\xf0\x9f\x98\x80"
          "\"'\\%#!&* \x01\x07\x1B\x1F")
          .toUcs4();
  const QStringList words = {"call", "failed", "with",  "reason", "ok",  "-",    ",",
                             ".",    ";",      "(",     ")",      "\n",  "\r\n", "\t",
                             "42",   "x",      "note:", "value=", "for", " "};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return qsizetype(random() % n); };
    auto text = [&](int count) {
      QString out;
      for (int i = 0; i < count; ++i) out += words[below(std::size_t(words.size()))] + u' ';
      return out;
    };

    QStringList secrets, registered;
    std::vector<Written> writes;
    for (int i = 0; i < 30; ++i) {
      QString secret;
      const qsizetype length = 8 + below(17);
      while (secret.size() < length) {
        const char32_t unit = char32_t(units[below(std::size_t(units.size()))]);
        secret += QString::fromUcs4(&unit, 1);
      }
      secret = secret.trimmed();
      if (secret.size() < 8) secret += QStringLiteral("x9%Kq#7!");
      secrets << secret;
      const int form = int(below(11));
      registered << (form == 9 ? QStringLiteral("  ") + secret + u'\n' : secret);

      QString given = secret;
      switch (form) {
        case 1:
          for (QChar& c : given) c = c.isUpper() ? c.toLower() : c.toUpper();
          break;
        case 2:
        case 3:
          given = jsonForm(secret, form == 3);
          break;
        case 4:
          given = QString::fromLatin1(secret.toUtf8().toPercentEncoding());
          break;
        case 5:
          given = QString::fromLatin1(secret.toUtf8().toPercentEncoding("!'()*"));
          break;
        case 6:
          given = secret.normalized(QString::NormalizationForm_D);
          break;
        case 7:
        case 8: {
          qsizetype at = 1 + below(std::size_t(secret.size() - 1));
          if (given[at].isLowSurrogate()) --at;
          given.insert(at, form == 7 ? QStringLiteral("\x02") : QStringLiteral("\x1B[0m"));
          break;
        }
        default:
          break;
      }
      Written w{text(3) + given + u' ' + text(3)};
      const qsizetype blank = secret.indexOf(u' ');
      switch (form == 10 && blank > 0 ? 4 : below(4)) {
        case 0:
          break;
        case 1:
          w = {text(2), text(1) + given + u' ' + text(1)};
          break;
        case 2:
          w = {text(2), std::nullopt, std::runtime_error((text(2) + given).toStdString())};
          break;
        case 3:
          w = {text(2), std::nullopt, {}, text(2) + given + u'\n' + text(4)};
          break;
        default:  // split across the operation and the message at a blank of its own
          w = {secret.mid(blank + 1) + u' ' + text(2), text(1) + secret.left(blank)};
          break;
      }
      writes.push_back(w);
    }

    const QStringList shown = writtenAndReread(registered, writes);

    QSet<QString> windows;
    for (const QString& piece : shown) {
      const QString folded = piece.toCaseFolded();
      for (qsizetype i = 0; i + 8 <= folded.size(); ++i) windows.insert(folded.mid(i, 8));
    }
    for (const QString& secret : secrets) {
      for (const QString& form :
           {secret, withoutControls(secret), jsonForm(secret, false), jsonForm(secret, true),
            QString::fromLatin1(secret.toUtf8().toPercentEncoding()),
            QString::fromLatin1(secret.toUtf8().toPercentEncoding("!'()*")),
            withoutControls(secret.normalized(QString::NormalizationForm_D))}) {
        const QString folded = form.toCaseFolded();
        for (qsizetype i = 0; i + 8 <= folded.size(); ++i) {
          ASSERT_FALSE(windows.contains(folded.mid(i, 8)))
              << "seed " << seed << ": " << folded.mid(i, 8).toStdString() << " of "
              << secret.toStdString();
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmarsh
