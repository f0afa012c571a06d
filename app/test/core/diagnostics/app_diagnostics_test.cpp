#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fmt/format.h>
#include <QCoro/QCoroTask>

#include "core/diagnostics/app_diagnostics.h"
#include "qstring_printer.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::readFile;
using quillmarsh::testing::realNow;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

QStringList namesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
}

QString journalName(WallTime at, std::int64_t pid) {
  return QString::fromStdString(fmt::format("diagnostics-{}-{}.json", at.time_since_epoch().count(), pid));
}

class AppDiagnosticsTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kPid = 4242;

  // File times are compared with the fake clock; it starts at the real time so that the files
  // this run writes have times close to it.
  FakeClock clock{realNow()};
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  std::unique_ptr<AppDiagnostics> journal = makeJournal();

  std::unique_ptr<AppDiagnostics> makeJournal(const QString& supportFolder = {}) {
    AppDiagnosticsOptions options;
    options.clock = &clock;
    options.supportFolder = supportFolder.isEmpty() ? support.path() : supportFolder;
    options.log = &log;
    options.loadVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion("1.4.2", "57"); };
    options.processId = kPid;
    return std::make_unique<AppDiagnostics>(std::move(options));
  }

  QString folder() const { return support.path() + "/diagnostics"; }
  QString ownFile() const { return *journal->journalFile(); }

  void start() { QCoro::waitFor(journal->start()); }
  void flush() { QCoro::waitFor(journal->flush()); }

  // An earlier run's journal with the given content and modification time.
  QString writeEarlier(const QString& name, const QByteArray& content, WallTime modified) {
    QDir().mkpath(folder());
    const QString path = folder() + '/' + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.flush();  // else the write at close would set the time again
    EXPECT_TRUE(file.setFileTime(
        QDateTime::fromMSecsSinceEpoch(toEpochMillis(modified), Qt::UTC),
        QFileDevice::FileModificationTime));
    return path;
  }

  static QByteArray journalOf(const Json& events) {
    return QByteArray::fromStdString(dumpJson(Json{{"events", events}}));
  }

  Json fileContent() { return parseJson(readFile(ownFile()).toStdString()); }
};

// ---------------------------------------------------------------------------------------------
// Recording

TEST_F(AppDiagnosticsTest, ARecordIsAnEssentialLogLineAndAnEventObject) {
  struct Case {
    DiagnosticEvent event;
    DiagnosticDetails details;
    LogSeverity severity;
    const char* line;
    Json object;  // without "at"
  } cases[] = {
      {DiagnosticEvent::frameworkError, {.result = DiagnosticResult::failed}, LogSeverity::error,
       "frameworkError failed", {{"event", "frameworkError"}, {"result", "failed"}}},
      {DiagnosticEvent::sipRegistration, {.state = DiagnosticState::registered}, LogSeverity::info,
       "sipRegistration registered", {{"event", "sipRegistration"}, {"state", "registered"}}},
      {DiagnosticEvent::conferenceProvisioning,
       {.result = DiagnosticResult::failed, .httpStatus = 503}, LogSeverity::error,
       "conferenceProvisioning failed HTTP 503",
       {{"event", "conferenceProvisioning"}, {"result", "failed"}, {"httpStatus", 503}}},
      // The log line shows any status; the event keeps only a real one.
      {DiagnosticEvent::conferenceProvisioning,
       {.result = DiagnosticResult::failed, .httpStatus = 42}, LogSeverity::error,
       "conferenceProvisioning failed HTTP 42",
       {{"event", "conferenceProvisioning"}, {"result", "failed"}}},
      {DiagnosticEvent::queueCommand,
       {.result = DiagnosticResult::started, .state = DiagnosticState::live, .httpStatus = 200},
       LogSeverity::info, "queueCommand started live HTTP 200",
       {{"event", "queueCommand"}, {"result", "started"}, {"state", "live"}, {"httpStatus", 200}}},
      {DiagnosticEvent::startup, {}, LogSeverity::info, "startup", {{"event", "startup"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clock.advance(1ms);
    const auto before = log.entries().size();
    journal->record(c.event, c.details);

    // Written with capture off: the record is essential, and so in the event tail.
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), before + 1);
    const AppLogEntry& entry = entries.back();
    EXPECT_EQ(entry.level(), c.severity);
    EXPECT_EQ(entry.source(), LogSource::app);
    EXPECT_EQ(entry.message(), c.line);
    EXPECT_TRUE(entry.retain());

    Json expected = Json{{"at", formatUtcTime(clock.now())}};
    expected.update(c.object);
    EXPECT_EQ(journal->events().back(), expected);
    EXPECT_EQ(dumpJson(journal->events().back()), dumpJson(expected));  // key order too
  }
}

TEST_F(AppDiagnosticsTest, TheNamesOfEveryPhaseTheCallersMapAreStates) {
  const char* phases[] = {"idle",       "connecting", "registered", "unregistered", "failed",
                          "connected",  "disconnected", "live",     "reconnecting", "offline",
                          "error",      "willSleep",  "didWake"};
  for (const char* phase : phases) {
    const auto state = diagnosticStateFromName(QString::fromLatin1(phase));
    ASSERT_TRUE(state) << phase;
    EXPECT_EQ(diagnosticStateName(*state), phase);
  }
  EXPECT_FALSE(diagnosticStateFromName(u"registering"));
  EXPECT_FALSE(diagnosticEventFromName(u"Startup"));
  EXPECT_EQ(diagnosticEventFromName(u"platformError"), DiagnosticEvent::platformError);
}

TEST_F(AppDiagnosticsTest, TheTailAndTheFileHoldTheLast256Events) {
  start();
  for (int i = 0; i < 300; ++i) {
    journal->record(DiagnosticEvent::accountSync,
                    {.result = DiagnosticResult::succeeded, .httpStatus = 100 + i});
  }
  flush();
  ASSERT_EQ(journal->events().size(), 256u);
  EXPECT_EQ(journal->events().front()["httpStatus"], 144);
  EXPECT_EQ(journal->events().back()["httpStatus"], 399);
  const Json content = fileContent();
  ASSERT_EQ(content["events"].size(), 256u);
  EXPECT_EQ(content["events"].front(), journal->events().front());
  EXPECT_EQ(content["events"].back(), journal->events().back());
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(AppDiagnosticsTest, StartWritesWhatCameBeforeAndLaterRecordsFollowAfter250Ms) {
  journal->record(DiagnosticEvent::startup, {.result = DiagnosticResult::started});
  clock.advance(1ms);
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
  EXPECT_FALSE(journal->journalFile());
  start();

  ASSERT_TRUE(journal->journalFile());
  EXPECT_EQ(QFileInfo(ownFile()).fileName(), journalName(clock.now(), kPid));
  EXPECT_EQ(QFileInfo(ownFile()).absolutePath(), QFileInfo(folder()).absoluteFilePath());
  const QByteArray first = readFile(ownFile());
  // One compact object whose only key is "events", oldest first.
  EXPECT_EQ(first.toStdString(),
            dumpJson(Json{{"events", {journal->events()[0], journal->events()[1]}}}));
  EXPECT_EQ(journal->events()[0]["event"], "startup");

  journal->record(DiagnosticEvent::power, {.state = DiagnosticState::willSleep});
  clock.advance(249ms);
  EXPECT_EQ(readFile(ownFile()), first);
  clock.advance(1ms);  // the save timer starts the write
  flush();             // joins it
  EXPECT_EQ(fileContent()["events"].size(), 3u);

  // A record made while a write is in flight is written by the same flush.
  journal->record(DiagnosticEvent::power, {.state = DiagnosticState::didWake});
  auto writing = journal->flush();
  journal->record(DiagnosticEvent::phoneLink, {.result = DiagnosticResult::started});
  QCoro::waitFor(journal->flush());
  QCoro::waitFor(std::move(writing));
  const Json content = fileContent();
  ASSERT_EQ(content["events"].size(), 5u);
  EXPECT_EQ(content["events"][4]["event"], "phoneLink");
}

TEST_F(AppDiagnosticsTest, AFailedStartOrWriteLeavesTheJournalInMemory) {
  // The support folder is a file: the journal folder cannot be made.
  const QString blocked = support.path() + "/blocked";
  QFile(blocked).open(QIODevice::WriteOnly);
  auto memoryOnly = makeJournal(blocked);
  memoryOnly->record(DiagnosticEvent::startup, {.result = DiagnosticResult::started});
  QCoro::waitFor(memoryOnly->start());
  EXPECT_FALSE(memoryOnly->journalFile());
  QCoro::waitFor(memoryOnly->flush());  // completes at once
  EXPECT_EQ(memoryOnly->events().size(), 1u);
  EXPECT_EQ(parseJson(memoryOnly->report().toStdString())["persistence"], "memory");

  // A write that fails after a good start switches the journal to memory.
  start();
  ASSERT_TRUE(journal->journalFile());
  ASSERT_TRUE(QDir(folder()).removeRecursively());
  QFile(folder()).open(QIODevice::WriteOnly);  // the folder is now a file
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::failed});
  flush();
  EXPECT_FALSE(journal->journalFile());
  EXPECT_EQ(parseJson(journal->report().toStdString())["persistence"], "memory");
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
  EXPECT_EQ(journal->events().size(), 2u);
  EXPECT_EQ(log.entries().back().message(), "bootstrap started");
}

// ---------------------------------------------------------------------------------------------
// Earlier journals

TEST_F(AppDiagnosticsTest, SevenEarlierFilesLeaveFiveAndTheNewestIsThePreviousLaunch) {
  const WallTime now = clock.now();
  QStringList names;
  for (int i = 0; i < 7; ++i) {
    // i = 0 is the newest: an hour ago; the names do not follow the times.
    const WallTime modified = now - std::chrono::hours(i + 1);
    const QString name = QStringLiteral("diagnostics-%1-%2.json").arg(1000 + (i * 7) % 5).arg(i);
    names << name;
    writeEarlier(name,
                 journalOf({{{"at", formatUtcTime(modified)},
                             {"event", "startup"},
                             {"result", "started"},
                             {"httpStatus", 200 + i}}}),
                 modified);
  }
  start();

  QStringList expected = names.mid(0, 5);
  expected << QFileInfo(ownFile()).fileName();
  EXPECT_THAT(namesIn(folder()), UnorderedElementsAre(expected[0], expected[1], expected[2],
                                                      expected[3], expected[4], expected[5]));
  ASSERT_EQ(journal->previousLaunch().size(), 1u);
  EXPECT_EQ(journal->previousLaunch()[0]["httpStatus"], 200);
}

TEST_F(AppDiagnosticsTest, TooLargeTooOldAndForeignFilesAtStart) {
  const WallTime now = clock.now();
  // The newest file is too large: it is deleted, and the next one is the previous launch.
  const QString large = writeEarlier("diagnostics-9-1.json", QByteArray(200'000, ' '), now - 1min);
  const QString good = writeEarlier(
      "diagnostics-8-1.json",
      journalOf({{{"at", formatUtcTime(now - 2min)}, {"event", "bootstrap"}}}), now - 2min);
  // Eight days old: deleted. Seven days less a minute: kept.
  const QString stale = writeEarlier("diagnostics-7-1.json", journalOf(Json::array()),
                                     now - std::chrono::days(8));
  const QString aging = writeEarlier("diagnostics-6-1.json", journalOf(Json::array()),
                                     now - std::chrono::days(7) + 1min);
  // Names that do not match, the log's folder and a link are passed over.
  const QString foreign = writeEarlier("diagnostics-x-1.json", "{}", now - std::chrono::days(30));
  const QString other = writeEarlier("notes.json", "{}", now - std::chrono::days(30));
  QDir().mkpath(folder() + "/troubleshooting");
  const QString link = folder() + "/diagnostics-5-1.json";
  ASSERT_TRUE(QFile::link(large + ".target", link));
  start();

  EXPECT_FALSE(QFile::exists(large));
  EXPECT_FALSE(QFile::exists(stale));
  EXPECT_TRUE(QFile::exists(good));
  EXPECT_TRUE(QFile::exists(aging));
  EXPECT_TRUE(QFile::exists(foreign));
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo(folder() + "/troubleshooting").isDir());
  ASSERT_EQ(journal->previousLaunch().size(), 1u);
  EXPECT_EQ(journal->previousLaunch()[0]["event"], "bootstrap");
}

TEST_F(AppDiagnosticsTest, AnUnreadableNewestFileGivesNoPreviousLaunch) {
  const WallTime now = clock.now();
  writeEarlier("diagnostics-2-1.json", "{\"events\": [", now - 1min);
  writeEarlier("diagnostics-1-1.json",
               journalOf({{{"at", formatUtcTime(now - 2min)}, {"event", "bootstrap"}}}), now - 2min);
  start();
  EXPECT_EQ(journal->previousLaunch(), Json::array());
  EXPECT_TRUE(journal->journalFile());
}

TEST(ValidatePreviousJournal, KeepsOnlyWhatItKnowsInItsOwnOrder) {
  const Json journal = {
      {"events",
       {
           // Keys in another order; "at" in local form with an offset.
           {{"durationMs", 12}, {"state", "registered"}, {"httpStatus", 201}, {"result", "succeeded"},
            {"event", "sipRegistration"}, {"at", "2026-03-01T10:00:00.5+01:00"}},
           {{"at", "2026-03-01T09:00:00.000Z"}, {"event", "noSuchEvent"}},
           {{"at", "yesterday"}, {"event", "startup"}},
           {{"event", "startup"}},
           {{"at", 17}, {"event", "startup"}},
           "not an object",
           {{"at", "2026-03-01T09:00:01.000Z"}, {"event", "phoneLink"}, {"result", "exploded"},
            {"state", "sleeping"}, {"httpStatus", 42}, {"durationMs", -5}},
           {{"at", "2026-03-01T09:00:02.000Z"}, {"event", "power"}, {"httpStatus", "503"},
            {"durationMs", 90'000'000'000LL}},
           {{"at", "2026-03-01T09:00:03.000Z"}, {"event", "power"}, {"durationMs", 1.5},
            {"extra", true}},
       }},
  };
  const Json kept = validatePreviousJournal(journal);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(dumpJson(kept[0]),
            R"({"at":"2026-03-01T09:00:00.500Z","event":"sipRegistration","result":"succeeded",)"
            R"("state":"registered","httpStatus":201,"durationMs":12})");
  EXPECT_EQ(dumpJson(kept[1]), R"({"at":"2026-03-01T09:00:01.000Z","event":"phoneLink","durationMs":0})");
  EXPECT_EQ(dumpJson(kept[2]),
            R"({"at":"2026-03-01T09:00:02.000Z","event":"power","durationMs":86400000})");
  EXPECT_EQ(dumpJson(kept[3]), R"({"at":"2026-03-01T09:00:03.000Z","event":"power"})");

  for (const Json& notAJournal : {Json(nullptr), Json::array(), Json{{"events", "none"}},
                                  Json{{"other", Json::array()}}}) {
    EXPECT_EQ(validatePreviousJournal(notAJournal), Json::array()) << notAJournal.dump();
  }

  Json many = {{"events", Json::array()}};
  for (int i = 0; i < 300; ++i) {
    many["events"].push_back({{"at", "2026-03-01T09:00:00Z"}, {"event", "startup"}, {"httpStatus", 100 + i}});
  }
  const Json last = validatePreviousJournal(many);
  ASSERT_EQ(last.size(), 256u);
  EXPECT_EQ(last.front()["httpStatus"], 144);
}

// ---------------------------------------------------------------------------------------------
// Report and clearing

TEST_F(AppDiagnosticsTest, TheReportHasItsKeysInOrderAndNamesThisPlatform) {
  const Json before = parseJson(journal->report().toStdString());
  EXPECT_EQ(before["version"], "unavailable");
  EXPECT_EQ(before["build"], "unavailable");
  EXPECT_EQ(before["persistence"], "memory");

  writeEarlier("diagnostics-1-1.json",
               journalOf({{{"at", "2026-03-01T09:00:00.000Z"}, {"event", "bootstrap"}}}),
               clock.now() - 1min);
  journal->record(DiagnosticEvent::startup, {.result = DiagnosticResult::started});
  start();

  const QString text = journal->report();
  EXPECT_TRUE(text.startsWith("{\n  \"format\": 1,\n  \"app\": \"Quillmarsh\",\n")) << text.toStdString();
  const Json report = parseJson(text.toStdString());
  EXPECT_THAT(keysOf(report), ElementsAre("format", "app", "platform", "version", "build", "mode",
                                          "runtime", "persistence", "previousLaunch", "events"));
  EXPECT_EQ(report["format"], 1);
  EXPECT_EQ(report["app"], "Quillmarsh");
#ifdef Q_OS_LINUX
  EXPECT_EQ(report["platform"], "linux");
#endif
  EXPECT_EQ(report["version"], "1.4.2");
  EXPECT_EQ(report["build"], "57");
#ifdef NDEBUG
  EXPECT_EQ(report["mode"], "release");
#else
  EXPECT_EQ(report["mode"], "debug");
#endif
  EXPECT_EQ(report["runtime"], qVersion());
  EXPECT_EQ(report["persistence"], "local");
  EXPECT_EQ(report["previousLaunch"],
            Json::parse(R"([{"at":"2026-03-01T09:00:00.000Z","event":"bootstrap"}])"));
  ASSERT_EQ(report["events"].size(), 1u);
  EXPECT_EQ(report["events"][0]["event"], "startup");
}

TEST_F(AppDiagnosticsTest, ClearingEmptiesTheJournalAndLeavesOnlyThisRunsFileEmpty) {
  const WallTime now = clock.now();
  const QString earlier = writeEarlier(
      "diagnostics-1-1.json",
      journalOf({{{"at", formatUtcTime(now - 1min)}, {"event", "bootstrap"}}}), now - 1min);
  const QString foreign = writeEarlier("notes.json", "{}", now);
  journal->record(DiagnosticEvent::startup, {.result = DiagnosticResult::started});
  start();
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
  ASSERT_EQ(journal->previousLaunch().size(), 1u);

  QCoro::waitFor(journal->clear());
  const Json report = parseJson(journal->report().toStdString());
  EXPECT_EQ(report["previousLaunch"], Json::array());
  EXPECT_EQ(report["events"], Json::array());
  EXPECT_FALSE(QFile::exists(earlier));
  EXPECT_TRUE(QFile::exists(foreign));
  EXPECT_EQ(readFile(ownFile()), R"({"events":[]})");

  // The timer of the record before clearing does not bring its event back.
  clock.advance(1s);
  flush();
  EXPECT_EQ(readFile(ownFile()), R"({"events":[]})");
}

}  // namespace
}  // namespace quillmarsh
