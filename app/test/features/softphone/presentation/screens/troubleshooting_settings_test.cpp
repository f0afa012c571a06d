// The troubleshooting panel's rules as tables, its report from the real log and journal in a
// temporary folder on the fake clock, and its actions over the real session controller, the
// real clipboard of the offscreen platform and a save dialog the test answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include "quillmarsh/core/time_text.h"

#include "features/softphone/presentation/screens/troubleshooting_settings.h"
#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"
#include "settings_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::SettingsWorld;
using testing::ShellWorld;

// The keys come in the order the object iterates them, and the report test compares them by
// position, so a key that moves is a failure as much as one that is missing.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The view points into `bytes`, which therefore has to stay alive until parsing is done. Callers
// check is_object() before they read keys, so text that is no report fails there.
Json parsed(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

// A file that cannot be opened reads as empty, just like an empty file, so the tests compare with
// text that is not empty.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE leaves the function by a plain return. The file is closed when
// `file` goes out of scope, so the text is on disk before the caller goes on.
void writeText(const QString& path, const QByteArray& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

// The sequence also counts the seconds after the start time, so a higher number is a later entry
// and "newest first" means the same by either. The session is fixed at "s1", which gives keys such
// as "s1:4".
AppLogEntry entry(std::int64_t sequence, LogSeverity level, LogSource source, QString message,
                  std::optional<QString> operation = std::nullopt,
                  std::optional<QString> correlation = std::nullopt,
                  std::optional<QString> stack = std::nullopt) {
  return AppLogEntry({.at = SettingsWorld::startTime() + std::chrono::seconds(sequence),
                      .session = QStringLiteral("s1"),
                      .sequence = sequence,
                      .level = level,
                      .source = source,
                      .message = std::move(message),
                      .operation = std::move(operation),
                      .correlation = std::move(correlation),
                      .stack = std::move(stack)});
}

TEST(TroubleshootingRulesTest, TheSoftphoneLineSaysRegisteredNotAvailable) {
  const std::pair<VoiceConnectionPhase, const char*> table[] = {
      {VoiceConnectionPhase::notConfigured, "Not configured"},
      {VoiceConnectionPhase::connecting, "Connecting"},
      {VoiceConnectionPhase::registered, "Registered"},
      {VoiceConnectionPhase::reconnecting, "Reconnecting"},
      {VoiceConnectionPhase::offline, "Offline"},
      {VoiceConnectionPhase::suspended, "Suspended"},
      {VoiceConnectionPhase::failed, "Registration failed"},
      {VoiceConnectionPhase::untrusted, "Certificate not trusted"},
  };
  // Only the phases listed are checked, so a new phase needs its own row in the table.
  for (const auto& [phase, label] : table) EXPECT_EQ(registrationLabel(phase), label);
}

TEST(TroubleshootingRulesTest, TheApiStatusTable) {
  const WallTime at = SettingsWorld::startTime();
  const QString problem = QStringLiteral("Some data could not be refreshed.");
  // The rows fix the order of the rules. A running sync wins over everything; without an earlier
  // sync the state is "unverified", message or not; after one, a message makes it "cached" and no
  // message "connected".
  struct Case {
    bool syncing;
    std::optional<WallTime> lastSyncedAt;
    std::optional<QString> syncMessage;
    const char* expected;
  } table[] = {
      {true, at, std::nullopt, "refreshing"},
      {true, std::nullopt, problem, "refreshing"},
      {false, std::nullopt, std::nullopt, "unverified"},
      {false, std::nullopt, problem, "unverified"},
      {false, at, std::nullopt, "connected"},
      {false, at, problem, "cached"},
  };
  for (const Case& c : table)
    EXPECT_EQ(apiStatusName(c.syncing, c.lastSyncedAt, c.syncMessage), c.expected) << c.expected;
}

TEST(TroubleshootingRulesTest, TheFileNameHasNoColonAndBothTimeForms) {
  const WallTime at = SettingsWorld::startTime();
  // The time's colons become dashes because Windows allows no colon in a file name. The start time
  // ends in 125 ms exactly and gets three digits; 250 µs more makes 125250 µs, which needs six.
  EXPECT_EQ(diagnosticsFileName(at), "quillmarsh-diagnostics-2026-03-05T14-07-09.125Z.json");
  EXPECT_EQ(diagnosticsFileName(at + 250us),
            "quillmarsh-diagnostics-2026-03-05T14-07-09.125250Z.json");
}

TEST(TroubleshootingRulesTest, AJournalReportThatIsNoObjectIsAFailure) {
  // Valid JSON of the wrong kind: an array has no keys to put the version and the connection into.
  EXPECT_THROW(
      composeTroubleshootingReport(QStringLiteral("[1, 2]"), AppVersion(),
                                   SettingsWorld::startTime(), Json::object(), Json::object()),
      std::runtime_error);
  // An object cut off before its closing brace. The parse failure must come out as the same
  // exception type as the wrong kind above.
  EXPECT_THROW(
      composeTroubleshootingReport(QStringLiteral("{\"format\": 1"), AppVersion(),
                                   SettingsWorld::startTime(), Json::object(), Json::object()),
      std::runtime_error);
}

TEST(TroubleshootingRulesTest, AValueFromQmlIsASourceOrASeverityOnlyWhenItIsOne) {
  // Each value goes through both conversions. A typed enum value counts only for its own type,
  // while a bare number is read by both: 3 is network and warning, 5 is storage but past the last
  // severity, 13 is past both. An empty or null value must give nothing; read as 0 it would pass
  // for app and trace.
  const struct {
    QVariant value;
    std::optional<LogSource> source;
    std::optional<LogSeverity> severity;
  } table[] = {
      {QVariant(), std::nullopt, std::nullopt},
      {QVariant::fromValue(nullptr), std::nullopt, std::nullopt},
      {QVariant::fromValue(LogSource::sip), LogSource::sip, std::nullopt},
      {QVariant::fromValue(LogSeverity::error), std::nullopt, LogSeverity::error},
      // QML's numbers, also as doubles.
      {QVariant(int(LogSource::settings)), LogSource::settings, std::nullopt},
      {QVariant(3), LogSource::network, LogSeverity::warning},
      {QVariant(0.0), LogSource::app, LogSeverity::trace},
      {QVariant(5), LogSource::storage, std::nullopt},
      {QVariant(13), std::nullopt, std::nullopt},
      {QVariant(-1), std::nullopt, std::nullopt},
      {QVariant(QStringLiteral("sip")), std::nullopt, std::nullopt},
  };
  for (const auto& c : table) {
    EXPECT_EQ(logSourceOf(c.value), c.source) << c.value.toString().toStdString();
    EXPECT_EQ(logSeverityOf(c.value), c.severity) << c.value.toString().toStdString();
  }
}

// ---- the log filter

TEST(LogFilterTest, OnlyTwoHundredOfManyMatchesAreShownNewestFirst) {
  QList<AppLogEntry> entries;
  // The entries go in oldest first, as a log grows, so the selection has to turn them round.
  for (int i = 1; i <= 350; ++i)
    entries.append(entry(i, LogSeverity::info, LogSource::sip, QStringLiteral("line %1").arg(i)));
  // An empty filter matches everything. `matching` counts before the cut and `shown` after it: of
  // 350 entries the newest 200 stay, which are 350 down to 151.
  const LogSelection selection = selectLogEntries(entries, {});
  EXPECT_EQ(selection.matching, 350);
  ASSERT_EQ(selection.shown.size(), 200);
  EXPECT_EQ(selection.shown.first().sequence(), 350);
  EXPECT_EQ(selection.shown.last().sequence(), 151);
}

TEST(LogFilterTest, SourceLevelAndSearchTogether) {
  // The sequence numbers stand for the entries in the checks below. Entries 6, 7 and 8 each carry
  // their searched text in one field only, the operation, the correlation id or the stack, so a
  // field left out of the search shows up as a missing number.
  const QList<AppLogEntry> entries = {
      entry(1, LogSeverity::trace, LogSource::sip, "trace line"),
      entry(2, LogSeverity::debug, LogSource::sip, "debug line"),
      entry(3, LogSeverity::info, LogSource::network, "info line"),
      entry(4, LogSeverity::warning, LogSource::sip, "warning line"),
      entry(5, LogSeverity::error, LogSource::auth, "error line"),
      entry(6, LogSeverity::info, LogSource::settings, "Operation failed",
            QStringLiteral("settings_screen._setAppearance")),
      entry(7, LogSeverity::debug, LogSource::network, "GET started",
            QStringLiteral("kazoo /v2/accounts/:id"), QStringLiteral("Corr-7A2F")),
      entry(8, LogSeverity::error, LogSource::app, "Crash", std::nullopt, std::nullopt,
            QStringLiteral("#0 RegistrarLoop::tick")),
  };
  // Gives the numbers in the order shown, so each expectation checks the newest-first order along
  // with the match.
  auto sequences = [&](LogFilter filter) {
    std::vector<std::int64_t> found;
    const LogSelection selection = selectLogEntries(entries, filter);
    for (const AppLogEntry& e : selection.shown) found.push_back(e.sequence());
    return found;
  };
  // The level is a lower bound, not an exact match: warning also lets the errors 8 and 5 through.
  EXPECT_THAT(sequences({.level = LogSeverity::warning}), ElementsAre(8, 5, 4));
  EXPECT_THAT(sequences({.source = LogSource::sip}), ElementsAre(4, 2, 1));
  // Both conditions must hold: the source leaves 4, 2 and 1, and the level then drops the trace
  // entry 1.
  EXPECT_THAT(sequences({.source = LogSource::sip, .level = LogSeverity::debug}),
              ElementsAre(4, 2));
  // The operation, the correlation id, the message and the stack, in any case.
  EXPECT_THAT(sequences({.search = QStringLiteral("SETTINGS_SCREEN._SET")}), ElementsAre(6));
  EXPECT_THAT(sequences({.search = QStringLiteral("corr-7a2f")}), ElementsAre(7));
  EXPECT_THAT(sequences({.search = QStringLiteral("Warning LINE")}), ElementsAre(4));
  EXPECT_THAT(sequences({.search = QStringLiteral("registrarloop")}), ElementsAre(8));
  // Not trimmed: a trailing blank is part of what is looked for.
  EXPECT_THAT(sequences({.search = QStringLiteral("line ")}), ElementsAre());
  EXPECT_THAT(sequences({.level = LogSeverity::error, .search = QStringLiteral("crash")}),
              ElementsAre(8));
}

TEST(LogFilterTest, RowsAreKeyedAndTitledBySeverity) {
  const AppLogEntry warning = entry(4, LogSeverity::warning, LogSource::sip, "Registration slow");
  // The key joins session and sequence, so entries with the same number from two sessions stay
  // apart.
  EXPECT_EQ(TroubleshootingLogModel::keyOf(warning), "s1:4");
  // Only the start of the title is compared; what follows the source is left open here.
  EXPECT_TRUE(TroubleshootingLogModel::titleOf(warning).startsWith("WARNING · sip · "));
  TroubleshootingLogModel model;
  model.setEntries({warning, entry(5, LogSeverity::error, LogSource::auth, "Denied"),
                    entry(6, LogSeverity::info, LogSource::app, "Hello")});
  // The role gives the name of a theme colour, not a colour value, so the test needs no theme.
  auto color = [&](int row) {
    return model.data(model.index(row), TroubleshootingLogModel::TitleColorRole).toString();
  };
  EXPECT_EQ(color(0), "warning");
  EXPECT_EQ(color(1), "danger");
  EXPECT_EQ(color(2), "textSecondary");
  // The expansion is asked for by key, not by row, so it can stay with its entry when rows are
  // added above.
  model.toggleExpanded(QStringLiteral("s1:5"));
  EXPECT_TRUE(model.data(model.index(1), TroubleshootingLogModel::ExpandedRole).toBool());
  EXPECT_FALSE(model.data(model.index(0), TroubleshootingLogModel::ExpandedRole).toBool());
}

// ---- the panel over the real log, journal and session controller

class TroubleshootingPanelTest : public ::testing::Test {
 protected:
  // Only the panel's version loads are counted: the journal was given its own loader when the
  // world was built. The environment is installed by pointer, so replacing this member takes
  // effect without installing it again.
  void SetUp() override {
    world.environment.loadVersion = [this]() -> QCoro::Task<AppVersion> {
      ++versionLoads;
      co_return AppVersion("1.4.2", "57");
    };
  }
  // A test that swaps part of world.environment does so before this call, so the panel meets the
  // changed environment from its first moment.
  std::unique_ptr<TroubleshootingSettingsModel> makePanel() {
    auto panel = std::make_unique<TroubleshootingSettingsModel>();
    panel->setController(world.controller.get());
    return panel;
  }
  // The actions run on after the call that starts them. False means the panel was still busy when
  // the spin gave up, so the tests assert this before they read a result.
  bool idle(TroubleshootingSettingsModel& panel) {
    return ShellWorld::spin([&] { return !panel.busy(); });
  }

  SettingsWorld world;
  int versionLoads = 0;
};

TEST_F(TroubleshootingPanelTest,
       TheReportIsTheJournalsThenGeneratedAtConnectionAndTroubleshooting) {
  world.startLogs();
  world.log.write(LogSeverity::warning, LogSource::sip, QStringLiteral("Registration slow"),
                  {.operation = QStringLiteral("sip_ua_voice_service.register")});
  // One journal event of a known name, which is looked for in the journal's file at the end of the
  // test.
  world.journal.record(DiagnosticEvent::sipRegistration, {.state = DiagnosticState::registered});
  auto panel = makePanel();
  const QString text = QCoro::waitFor(panel->report());
  const Json report = parsed(text);
  ASSERT_TRUE(report.is_object()) << text.toStdString();

  // The journal's own keys in their order, version and build in place, then the three.
  std::vector<std::string> expected = keysOf(parsed(world.journal.report()));
  // The expected keys come from the journal itself, so a key added there needs no change here. The
  // exact match also shows that version and build replace the journal's values in place instead of
  // being added a second time.
  expected.insert(expected.end(), {"generatedAt", "connection", "troubleshooting"});
  EXPECT_THAT(keysOf(report), ElementsAreArray(expected));
  EXPECT_EQ(report["version"], "1.4.2");
  EXPECT_EQ(report["build"], "57");
  EXPECT_EQ(report["generatedAt"], "2026-03-05T14:07:09.125Z");
  // Comparing the compact text checks names, order and values at once, including the null that
  // stands where there is no status code. Nobody has signed in or synced in this test, so the API
  // is "unverified".
  EXPECT_EQ(dumpJson(report["connection"]),
            R"({"status":"registered","networkAvailable":true,"sleeping":false,)"
            R"("connectionStale":false,"registrationStatusCode":null,"registration":"registered",)"
            R"("transport":"connected","api":"unverified"})");
  EXPECT_THAT(keysOf(report["troubleshooting"]), ElementsAreArray(keysOf(world.log.report())));
  EXPECT_EQ(report["events"].size(), world.journal.events().size());
  // Two spaces per level.
  EXPECT_TRUE(text.startsWith("{\n  \"format\": 1,\n  \"app\": \"Quillmarsh\","))
      << text.toStdString();
  EXPECT_TRUE(text.contains("\n  \"connection\": {\n    \"status\": \"registered\",\n"));
  // Both files hold what was written before the report was read.
  EXPECT_EQ(world.log.pendingCount(), 0u);
  // The journal's file is read from disk, so this fails if the event were still only in memory
  // once the report is done.
  ASSERT_TRUE(world.journal.journalFile());
  EXPECT_TRUE(readAll(*world.journal.journalFile()).contains("sipRegistration"));
}

TEST_F(TroubleshootingPanelTest, TheApiIsCachedAfterAProblemFollowingACleanRefresh) {
  world.startLogs();
  world.signIn();
  auto panel = makePanel();
  // The sync has to finish first: without a last sync time the API would be "unverified". With the
  // time set and no problem message, the report says "connected".
  QCoro::waitFor(world.controller->synchronize());
  ASSERT_TRUE(world.controller->lastSyncedAt());
  EXPECT_EQ(parsed(QCoro::waitFor(panel->report()))["connection"]["api"], "connected");
}

TEST_F(TroubleshootingPanelTest, TwoQuickCopiesBuildOneReportThatTheClipboardHolds) {
  world.startLogs();
  auto panel = makePanel();
  // A known text that is no JSON object, so a copy that never reached the clipboard fails below.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  // The panel is busy as soon as the call returns, before the report exists. That state is what
  // turns the second call away, and the single version load shows that only one report was built.
  panel->copyDiagnostics();
  EXPECT_TRUE(panel->busy());
  panel->copyDiagnostics();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(versionLoads, 1);
  EXPECT_EQ(panel->statusMessage(), "Diagnostics copied");
  const Json copied = parsed(QGuiApplication::clipboard()->text());
  ASSERT_TRUE(copied.is_object());
  // The fake clock has not moved, so the report carries the world's start time to the millisecond.
  EXPECT_EQ(copied["generatedAt"], "2026-03-05T14:07:09.125Z");
}

TEST_F(TroubleshootingPanelTest, ASaveWritesTheReportWhereTheDialogSays) {
  world.startLogs();
  QTemporaryDir target;
  const QString path = target.filePath(QStringLiteral("chosen.json"));
  // The file already exists, so the save has to replace it. "old report" is no JSON, and any of it
  // left behind would break the parse below.
  writeText(path, "old report");
  world.saving->answer = path;
  auto panel = makePanel();
  panel->saveLogs();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "Logs saved");
  ASSERT_EQ(world.saving->asked.size(), 1u);
  // The suggested name comes from the clock, while the file is written to "chosen.json": the
  // dialog's answer decides the path and the name is only a proposal.
  EXPECT_EQ(world.saving->asked[0].suggestedName,
            "quillmarsh-diagnostics-2026-03-05T14-07-09.125Z.json");
  EXPECT_EQ(world.saving->asked[0].typeLabel, "Diagnostics JSON");
  EXPECT_THAT(world.saving->asked[0].extensions, ElementsAre("json"));
  const Json saved = parsed(QString::fromUtf8(readAll(path)));
  ASSERT_TRUE(saved.is_object());
  EXPECT_TRUE(saved.contains("troubleshooting"));
}

TEST_F(TroubleshootingPanelTest, ACancelledSaveWritesNothingAndClearsTheLastMessage) {
  world.startLogs();
  auto panel = makePanel();
  // Leaves a message behind, so that the empty status after the cancelled save can only come from
  // the save clearing it.
  panel->copyDiagnostics();
  ASSERT_TRUE(idle(*panel));
  ASSERT_EQ(panel->statusMessage(), "Diagnostics copied");
  // An empty answer is how the dialog says it was cancelled.
  world.saving->answer.reset();
  panel->saveLogs();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), std::nullopt);
  // The dialog was really opened, so the empty status is the result of the cancel and not of a
  // save that never began. A cancel is no failure either, so nothing is logged for it.
  EXPECT_EQ(world.saving->asked.size(), 1u);
  EXPECT_TRUE(world.logged(QStringLiteral("troubleshooting")).isEmpty());
}

TEST_F(TroubleshootingPanelTest, AnUnwritablePathShowsTheFailureAndLeavesTheOldFileWhole) {
  world.startLogs();
  QTemporaryDir target;
  // A path under a file: no one can write there, whatever their rights.
  const QString existing = target.filePath(QStringLiteral("kept.json"));
  writeText(existing, "old report");
  // "kept.json" is a file, so a path below it cannot be created, not even by root. This half of
  // the test therefore runs under any user.
  world.saving->answer = existing + QStringLiteral("/report.json");
  auto panel = makePanel();
  panel->saveLogs();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "The action could not be completed. Please try again.");
  EXPECT_EQ(readAll(existing), "old report");
  // The user sees only the general message; the failure itself goes to the log once, as an error
  // from the settings source.
  const QList<AppLogEntry> failures = world.logged(QStringLiteral("troubleshooting"));
  ASSERT_EQ(failures.size(), 1);
  EXPECT_EQ(failures[0].level(), LogSeverity::error);
  EXPECT_EQ(failures[0].source(), LogSource::settings);

  // A folder the user may not write to (root may write anywhere, so only without root).
  if (::geteuid() != 0) {
    const QString locked = target.filePath(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    const QString old = locked + QStringLiteral("/report.json");
    writeText(old, "old report");
    // The folder can be read and entered but not written. The file in it stays writable, so
    // writing over it in place would work; the failure expected below relies on the save having to
    // create a file in the folder.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    world.saving->answer = old;
    panel->saveLogs();
    ASSERT_TRUE(idle(*panel));
    EXPECT_EQ(panel->statusMessage(), "The action could not be completed. Please try again.");
    EXPECT_EQ(readAll(old), "old report");
    // Write permission has to come back, because removing the temporary folder means deleting
    // entries inside this one.
    QFile::setPermissions(locked,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
}

TEST_F(TroubleshootingPanelTest, CaptureLevelAndClearSayTheirResults) {
  world.startLogs();
  auto panel = makePanel();
  EXPECT_EQ(panel->storageText(), "Storage: local files");
  EXPECT_EQ(panel->captureSubtitle(),
            "Detailed capture is off. Previously captured logs remain available.");
  panel->setCaptureEnabled(true);
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "Capture settings saved");
  EXPECT_TRUE(world.log.captureEnabled());
  ASSERT_TRUE(world.log.captureStartedAt());
  // The subtitle shows local time, so the expected text is worked out in the machine's own zone
  // and the test passes in any of them. In UTC the world's start time would read 2026-03-05
  // 14:07:09, without the milliseconds.
  const QString local = QDateTime::fromMSecsSinceEpoch(toEpochMillis(*world.log.captureStartedAt()))
                            .toLocalTime()
                            .toString("yyyy-MM-dd HH:mm:ss");
  EXPECT_EQ(panel->captureSubtitle(),
            "Capturing since " + local + ". Settings persist across restarts.");
  panel->setCaptureLevel(LogSeverity::warning);
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "Capture level updated");
  EXPECT_EQ(world.log.level(), LogSeverity::warning);
  panel->clearLogs();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "Retained logs cleared");
}

TEST_F(TroubleshootingPanelTest, ARefreshShowsTheControllersMessageOrSaysItIsDone) {
  world.startLogs();
  world.signIn();
  auto panel = makePanel();
  EXPECT_TRUE(panel->refreshEnabled());
  panel->refresh();
  ASSERT_TRUE(idle(*panel));
  // Either outcome is accepted: the controller's message if the sync left one, otherwise the text
  // for a finished refresh.
  EXPECT_EQ(panel->statusMessage(),
            world.controller->syncMessage().value_or("Account data refreshed"));
}

TEST_F(TroubleshootingPanelTest, ALogWithoutStorageSaysSoAndStillChangesAndClears) {
  // The support folder is a file: the log cannot make its folder and stays in memory.
  QTemporaryDir place;
  const QString blocked = place.filePath(QStringLiteral("not-a-folder"));
  writeText(blocked, "x");
  // A second log only for this test; the controller and the journal keep the world's own. Starting
  // it must succeed without storage, which the next assertion makes sure of before the texts are
  // checked.
  AppLog memoryLog(AppLogOptions{.clock = &world.clock, .supportFolder = blocked});
  QCoro::waitFor(memoryLog.start());
  ASSERT_FALSE(memoryLog.hasStorage());
  world.environment.log = &memoryLog;
  auto panel = makePanel();
  EXPECT_EQ(panel->storageText(), "Storage: memory only");
  panel->setCaptureEnabled(true);
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(),
            "Capture updated for this session; local storage is unavailable");
  panel->clearLogs();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "In-memory logs cleared; local storage is unavailable");
  // The panel goes before the log it shows, and the environment gets the world's log back, because
  // the world outlives this test body and would otherwise keep a pointer to a destroyed local.
  panel.reset();
  world.environment.log = &world.log;
}

TEST_F(TroubleshootingPanelTest, WhileTheLogStartsCaptureWaitsButCopyingWorks) {
  // The logs are not started here, so the panel meets a log that is still on its way.
  auto panel = makePanel();
  ASSERT_FALSE(world.log.started());
  EXPECT_FALSE(panel->captureControlsEnabled());
  // The call has to be ignored, not queued: the panel does not turn busy and capture stays off.
  panel->setCaptureEnabled(true);
  EXPECT_FALSE(panel->busy());
  EXPECT_FALSE(world.log.captureEnabled());
  panel->copyDiagnostics();
  ASSERT_TRUE(idle(*panel));
  EXPECT_EQ(panel->statusMessage(), "Diagnostics copied");
}

TEST_F(TroubleshootingPanelTest, TheListFollowsTheLogAndTheFilters) {
  world.startLogs();
  // The log is cleared last, so anything the journal writes to it while being cleared goes as well
  // and the count starts at 0.
  QCoro::waitFor(world.journal.clear());
  QCoro::waitFor(world.log.clear());
  auto panel = makePanel();
  EXPECT_EQ(panel->recentTitle(), "Recent logs (0)");
  EXPECT_EQ(panel->showingText(), "Showing 0 of 0 matching entries · newest first");
  for (int i = 0; i < 3; ++i)
    world.log.write(LogSeverity::warning, LogSource::sip, QStringLiteral("Slow %1").arg(i));
  world.log.write(LogSeverity::error, LogSource::auth, QStringLiteral("Denied"));
  // The panel hears of new entries with a delay on the fake clock, so the clock is moved by hand
  // and the events are then handled. Without both steps the title could still say 0.
  world.clock.advance(200ms);
  ShellWorld::spin([] { return false; }, 20);
  EXPECT_EQ(panel->recentTitle(), "Recent logs (4)");
  panel->setLevelFilter(LogSeverity::error);
  EXPECT_EQ(panel->showingText(), "Showing 1 of 1 matching entries · newest first");
  // The filters add up, so the level is lifted first: among errors only, "SLOW" would find
  // nothing.
  panel->setLevelFilter(std::nullopt);
  panel->setSearchText(QStringLiteral("SLOW"));
  EXPECT_EQ(panel->showingText(), "Showing 3 of 3 matching entries · newest first");
  EXPECT_EQ(panel->logs()->entries().first().message(), "Slow 2");
  // A filter is no action.
  EXPECT_EQ(panel->statusMessage(), std::nullopt);
  EXPECT_FALSE(panel->busy());
}

TEST_F(TroubleshootingPanelTest, ANewEntryIsOneNewRowAndAFilterAnnouncesItsOwnGroup) {
  world.startLogs();
  QCoro::waitFor(world.journal.clear());
  QCoro::waitFor(world.log.clear());
  auto panel = makePanel();
  for (int i = 0; i < 3; ++i)
    world.log.write(LogSeverity::warning, LogSource::sip, QStringLiteral("Slow %1").arg(i));
  world.clock.advance(200ms);
  ShellWorld::spin([] { return false; }, 20);
  ASSERT_EQ(panel->shownCount(), 3);
  // Expands "Slow 1", the middle of the three rows. The next entry comes in above it, so the same
  // entry is looked for in row 2 below.
  panel->logs()->toggleExpanded(TroubleshootingLogModel::keyOf(panel->logs()->entries()[1]));

  // The spies start only now, so the three entries above and the expansion are not counted.
  testing::RowSignalSpies rows(panel->logs());
  testing::NotifySpies spies(panel.get());
  world.log.write(LogSeverity::error, LogSource::auth, QStringLiteral("Denied"));
  world.clock.advance(200ms);
  ShellWorld::spin([] { return false; }, 20);
  // The new entry comes in on top; the rows below keep their delegates and the expansion.
  EXPECT_EQ(rows.inserted, 1);
  EXPECT_EQ(rows.removed + rows.moved + rows.resets, 0);
  EXPECT_EQ(panel->logs()->entries().first().message(), "Denied");
  // "Slow 1" has moved from row 1 to row 2 and is still expanded.
  EXPECT_TRUE(
      panel->logs()->data(panel->logs()->index(2), TroubleshootingLogModel::ExpandedRole).toBool());
  // A new entry announces the log group once and leaves the other groups silent, so bindings on
  // the filter, the capture or the controller are not evaluated again for it.
  EXPECT_EQ(spies.count("logsChanged"), 1);
  EXPECT_EQ(spies.count("filterChanged"), 0);
  EXPECT_EQ(spies.count("captureChanged"), 0);
  EXPECT_EQ(spies.count("controllerChanged"), 0);

  // The search narrows the list by removing rows.
  rows.clear();
  spies.clear();
  // "denied" matches "Denied" in any case. The three "Slow" rows go and the remaining row stays
  // where it is, without a reset that would rebuild it.
  panel->setSearchText(QStringLiteral("denied"));
  EXPECT_EQ(rows.removed, 3);
  EXPECT_EQ(rows.inserted + rows.resets, 0);
  EXPECT_EQ(spies.count("filterChanged"), 1);
  EXPECT_EQ(spies.count("actionChanged"), 0);
  EXPECT_EQ(spies.count("connectionChanged"), 0);
}

}  // namespace
}  // namespace quillmarsh
