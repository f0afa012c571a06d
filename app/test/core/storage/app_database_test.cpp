/*
 * Tests the encrypted application database through its asynchronous interface, with a temporary
 * folder and a controllable clock behind each database instance. Most database calls return a task
 * that awaitTask resolves to a value or failureOf to an error text, so a test's steps run in
 * sequence. Opening is lazy: the first statement creates, unlocks and migrates the file, which is
 * why tests issue a query before they look at schema or disk. Results are checked from several
 * sides: typed queries, raw SELECTs on the same connection, live query emissions collected in a
 * list, and command-line shells that read the closed file. Those shell checks need sqlite3 and
 * sqlcipher to be runnable by name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "core/storage/app_database.h"
#include "qstring_printer.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using ::testing::ElementsAre;
using testing::failureOf;
using ::testing::HasSubstr;

const QString kKey = QStringLiteral("k3y-with-'quote'-and-more");

// The instant of a local wall time (TZ is set to a zone with summer time for these tests).
WallTime localInstant(int year, int month, int day, int hour, int minute, int second = 0) {
  // Expected labels such as "Today, 9:05 AM" speak of local calendar days, so the instants are
  // built from local wall time instead of fixed UTC numbers.
  const QDateTime local(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
  return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// Runs a command-line SQLite shell on `file` with `script` on its standard input.
struct ShellResult {
  // Stays -1, with empty output, when the program cannot be started within ten seconds.
  int exitCode = -1;
  QString output;
};
// Feeds the whole script at once, waits for the shell to end and returns what it printed. The
// database under test should be closed first, so that the shell reads a settled file.
ShellResult runShell(const QString& program, const QString& file, const QString& script) {
  QProcess shell;
  // Error texts go to standard error; merging the channels lets callers look for "not a database"
  // in the one output string.
  shell.setProcessChannelMode(QProcess::MergedChannels);
  shell.start(program, {file});
  if (!shell.waitForStarted(10000)) return {};
  shell.write(script.toUtf8());
  // The shell reads statements until end of input, so without closing the channel it would keep
  // waiting and the next call would run into its timeout.
  shell.closeWriteChannel();
  shell.waitForFinished(30000);
  return {shell.exitCode(), QString::fromUtf8(shell.readAll())};
}

// Builds the statement that unlocks a file in the SQLCipher shell. SQL escapes a quote inside a
// literal by doubling it, so a key part 'quote' becomes ''quote''. The statement has to come first
// in a script, before anything reads the file.
QString keyPragma(const QString& key) {
  QString quoted = key;
  quoted.replace(u'\'', QStringLiteral("''"));
  return QStringLiteral("PRAGMA key = '") + quoted + QStringLiteral("';\n");
}

Contact contact(const QString& id, const QString& name, bool favourite = false,
                bool hidden = false) {
  return Contact{.id = id,
                 .name = name,
                 .extension = "1" + id,
                 .initials = "",
                 .email = id + "@acme.test",
                 .presence = Presence::unknown,
                 .isFavorite = favourite,
                 .isHidden = hidden};
}

// isInUse is true because the column default is 0; a value lost on the way to the table would
// therefore show up.
UserDevice device(const QString& id, const QString& name, bool selected = false) {
  return UserDevice{
      .id = id, .name = name, .username = "sip-" + id, .isInUse = true, .isSelected = selected};
}

// An empty timestamp is allowed and ends up as NULL in the table. Folder and transcript are not
// set here, so tests see what the message type and the database make of them.
VoicemailMessage voicemail(const QString& id, std::optional<std::int64_t> timestamp,
                           const QString& callerName = "Caller", const QString& number = "555") {
  VoicemailMessage message;
  message.id = id;
  message.callerName = callerName;
  message.callerNumber = number;
  message.timestamp = timestamp;
  message.durationMs = 12000;
  return message;
}

// Fills the optional fields and turns on two of the three flags; isAgent is left alone so that a
// round trip can tell the flags apart.
UserSession session(const QString& accountId = "acct-1") {
  UserSession s;
  s.userId = "user-1";
  s.accountId = accountId;
  s.accountName = "acme";
  s.username = "jdoe";
  s.firstName = "Jane";
  s.lastName = "Doe";
  s.isAdmin = true;
  s.dndEnabled = true;
  s.callerIdNumber = "+15550100";
  s.callerIdOptions = {"+15550100", "+15550101"};
  s.realm = "acme.sip.test";
  s.presenceId = "1001";
  s.voicemailBoxId = "box-1";
  return s;
}

// Collects what a live query delivers. The listener appends each list to `values`, and the wait
// functions run the event loop until enough has arrived.
template <typename T>
struct Emissions {
  std::vector<T> values;
  // `count` is the total since the subscription began, not the number of further emissions. The
  // initial result counts as one, so after one write a test waits for 2.
  void waitFor(std::size_t count) {
    (void)QTest::qWaitFor([&] { return values.size() >= count; }, 10000);
    // The result of the wait is discarded because this check repeats the condition and reports a
    // timeout with a message.
    ASSERT_GE(values.size(), count) << "the live query did not emit";
  }
  // Waits until the newest value satisfies `ready`.
  template <typename Ready>
  void waitUntil(Ready ready) {
    (void)QTest::qWaitFor([&] { return !values.empty() && ready(values.back()); }, 10000);
    ASSERT_TRUE(!values.empty() && ready(values.back())) << "the live query did not emit";
  }
  // Lets any emission that is on its way arrive.
  void settle(AppDatabase& db) {
    // The value read does not matter. The round trip through the database gives earlier work time
    // to finish, and processEvents then delivers what is queued for this thread.
    awaitTask(db.readPreference("settle"));
    QCoreApplication::processEvents();
  }
};

// Gives each test its own folder, clock and database. The order of the members matters: the
// initialiser of `db` uses `support` and `clock`, so both must be declared before it, and on
// destruction the database goes first, before its folder is removed.
class AppDatabaseTest : public ::testing::Test {
 protected:
  QTemporaryDir support;
  // Fixed at 15:00 local time on 10 March 2024. The "Today" and "Yesterday" labels in the call
  // history test are relative to this day.
  FakeClock clock{localInstant(2024, 3, 10, 15, 0)};
  std::unique_ptr<AppDatabase> db = openDatabase();

  // Path of the database inside the fixture folder. The name has to match the one the database
  // uses, because older files are planted here and shells open it directly.
  QString file() const { return support.path() + "/quillmarsh_tarnwick_v2.sqlite"; }

  // Opens a further database with the same key and clock. An empty supportFolder means the
  // fixture's folder, so a test that wants another place or a special option sets just that.
  // Errors of the file itself surface at the first statement, not here.
  std::unique_ptr<AppDatabase> openDatabase(OpenDatabaseOptions options = {}) {
    if (options.supportFolder.isEmpty()) options.supportFolder = support.path();
    return std::make_unique<AppDatabase>(awaitTask(openEncryptedDatabase(kKey, options)), clock);
  }

  // Runs raw SQL on the current connection, past the typed queries, so tests can see stored values
  // before they are mapped. It follows `db`, so it reads the new database after a test has
  // replaced it.
  SqlRows select(const std::string& statement, SqlParams params = {}) {
    return awaitTask(db->connection().select(statement, std::move(params)));
  }
};

// ---- opening, encryption, schema ---------------------------------------------------------------

TEST(OpenEncryptedDatabase, AnEmptyKeyFailsAndTouchesNoFile) {
  // The path points to a subfolder that does not exist, so its absence afterwards shows that the
  // key is checked before the folder is created.
  QTemporaryDir support;
  EXPECT_EQ(failureOf(openEncryptedDatabase("", {.supportFolder = support.path() + "/sub"})),
            "The database encryption key is missing.");
  EXPECT_FALSE(QFileInfo::exists(support.path() + "/sub"));
}

TEST_F(AppDatabaseTest, AFreshStartCreatesTheEncryptedFileWithTheExactSchema) {
  db.reset();
  QTemporaryDir fresh;
  // Two levels that do not exist yet, so opening has to create the whole path.
  const QString folder = fresh.path() + "/nested/support";
  db = openDatabase({.supportFolder = folder});
  EXPECT_FALSE(QFileInfo::exists(folder)) << "the file is opened by the first statement";
  EXPECT_EQ(awaitTask(db->currentSession()), std::nullopt);
  const QString path = folder + "/quillmarsh_tarnwick_v2.sqlite";
  EXPECT_TRUE(QFileInfo::exists(path));

  // Row ids in sqlite_master follow the order of creation, which makes the list below an exact
  // sequence. Tables are the only type selected, so the automatic indexes of the primary keys do
  // not appear.
  const auto tables =
      select("SELECT \"name\", \"sql\" FROM sqlite_master WHERE \"type\" = 'table' ORDER BY rowid");
  std::vector<QString> names, statements;
  for (const auto& row : tables) {
    names.push_back(sqlText(row["name"]));
    statements.push_back(sqlText(row["sql"]));
  }
  EXPECT_THAT(names, ElementsAre("sessions", "contact_rows", "device_rows", "voicemail_rows",
                                 "app_preferences", "call_history_rows"));
  ASSERT_EQ(statements.size(), 6u);
  // SQLite keeps the text of a CREATE TABLE statement, so these comparisons cover column order,
  // quoting and spacing as well as meaning. A change in the statement builder shows here even if
  // the resulting table would behave the same.
  EXPECT_EQ(statements[0],
            "CREATE TABLE \"sessions\" (\"account_id\" TEXT NOT NULL, \"user_id\" TEXT NOT NULL, "
            "\"account_name\" TEXT NOT NULL, \"username\" TEXT NOT NULL, \"first_name\" TEXT NOT "
            "NULL DEFAULT '', \"last_name\" TEXT NOT NULL DEFAULT '', \"is_admin\" INTEGER NOT "
            "NULL DEFAULT 0 CHECK (\"is_admin\" IN (0, 1)), \"dnd_enabled\" INTEGER NOT NULL "
            "DEFAULT 0 CHECK (\"dnd_enabled\" IN (0, 1)), \"is_agent\" INTEGER NOT NULL DEFAULT 0 "
            "CHECK (\"is_agent\" IN (0, 1)), \"queue_status\" TEXT NOT NULL DEFAULT "
            "'not_logged_in', \"queue_session_started_at\" INTEGER NULL, \"caller_id_number\" "
            "TEXT NULL, \"caller_id_options_json\" TEXT NOT NULL DEFAULT '[]', \"realm\" TEXT "
            "NULL, \"presence_id\" TEXT NULL, \"voicemail_box_id\" TEXT NULL, \"last_synced_at\" "
            "INTEGER NOT NULL, PRIMARY KEY (\"account_id\"))");
  EXPECT_EQ(statements[1],
            "CREATE TABLE \"contact_rows\" (\"id\" TEXT NOT NULL, \"account_id\" TEXT NOT NULL, "
            "\"name\" TEXT NOT NULL, \"extension\" TEXT NOT NULL DEFAULT '', \"email\" TEXT NOT "
            "NULL DEFAULT '', \"is_favorite\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_favorite\" "
            "IN (0, 1)), \"is_hidden\" INTEGER NOT NULL DEFAULT 0 CHECK (\"is_hidden\" IN (0, "
            "1)), \"last_synced_at\" INTEGER NOT NULL, PRIMARY KEY (\"account_id\", \"id\"))");
  EXPECT_EQ(statements[2],
            "CREATE TABLE \"device_rows\" (\"id\" TEXT NOT NULL, \"account_id\" TEXT NOT NULL, "
            "\"name\" TEXT NOT NULL, \"username\" TEXT NOT NULL DEFAULT '', \"is_in_use\" INTEGER "
            "NOT NULL DEFAULT 0 CHECK (\"is_in_use\" IN (0, 1)), \"is_selected\" INTEGER NOT "
            "NULL DEFAULT 0 CHECK (\"is_selected\" IN (0, 1)), \"last_synced_at\" INTEGER NOT "
            "NULL, PRIMARY KEY (\"account_id\", \"id\"))");
  EXPECT_EQ(statements[3],
            "CREATE TABLE \"voicemail_rows\" (\"id\" TEXT NOT NULL, \"account_id\" TEXT NOT "
            "NULL, \"mailbox_id\" TEXT NOT NULL, \"caller_name\" TEXT NOT NULL DEFAULT '', "
            "\"caller_number\" TEXT NOT NULL DEFAULT '', \"timestamp\" INTEGER NULL, "
            "\"duration_ms\" INTEGER NULL, \"folder\" TEXT NOT NULL DEFAULT 'new', "
            "\"transcript\" TEXT NOT NULL DEFAULT '', \"last_synced_at\" INTEGER NOT NULL, "
            "PRIMARY KEY (\"account_id\", \"id\"))");
  EXPECT_EQ(statements[4],
            "CREATE TABLE \"app_preferences\" (\"key\" TEXT NOT NULL, \"value\" TEXT NOT NULL, "
            "\"updated_at\" INTEGER NOT NULL, PRIMARY KEY (\"key\"))");
  EXPECT_EQ(statements[5],
            "CREATE TABLE \"call_history_rows\" (\"id\" TEXT NOT NULL, \"account_id\" TEXT NOT "
            "NULL, \"type\" TEXT NOT NULL, \"name\" TEXT NOT NULL, \"number\" TEXT NOT NULL "
            "DEFAULT '', \"ended_at\" INTEGER NOT NULL, \"duration_seconds\" INTEGER NULL, "
            "PRIMARY KEY (\"account_id\", \"id\"))");
  EXPECT_EQ(sqlInteger(select("PRAGMA user_version").front().at(0)), 5);
  EXPECT_EQ(sqlText(select("PRAGMA journal_mode").front().at(0)), "wal");
  // Foreign key enforcement is a setting of the connection and is not stored in the file, so it is
  // read from the live connection.
  EXPECT_EQ(sqlInteger(select("PRAGMA foreign_keys").front().at(0)), 1);

  awaitTask(db->writePreference("appearance", "dark"));
  // The connection is closed before another process opens the file, so the value just written is
  // on disk and no lock is in the way.
  awaitTask(db->close());
  // The plain SQLite shell cannot read the file; SQLCipher's with the key (its quote doubled
  // inside the pragma) can.
  const auto plain = runShell("sqlite3", path, "SELECT count(*) FROM sqlite_master;\n");
  EXPECT_THAT(plain.output.toStdString(), HasSubstr("not a database"));
  const auto keyed =
      runShell("sqlcipher", path, keyPragma(kKey) + "SELECT \"value\" FROM \"app_preferences\";\n");
  EXPECT_EQ(keyed.output.trimmed(), "dark") << keyed.output.toStdString();
  const auto wrong =
      runShell("sqlcipher", path, keyPragma("other") + "SELECT 1 FROM \"app_preferences\";\n");
  EXPECT_THAT(wrong.output.toStdString(), HasSubstr("not a database"));
}

TEST_F(AppDatabaseTest, AnEngineWithoutEncryptionFailsEveryStatementAndCreatesNoTable) {
  db.reset();
  db = openDatabase({.supportFolder = support.path(), .cipherProbe = "PRAGMA quillmarsh_unknown;"});
  EXPECT_EQ(failureOf(db->currentSession()), "Encrypted SQLite engine is not available.");
  // A second call checks that the failure holds for later statements too and is not used up by the
  // first.
  EXPECT_EQ(failureOf(db->readPreference("appearance")),
            "Encrypted SQLite engine is not available.");
  awaitTask(db->close());
  // Opening with the right key and counting zero schema entries shows that the refusal came before
  // the tables were created.
  const auto keyed =
      runShell("sqlcipher", file(), keyPragma(kKey) + "SELECT count(*) FROM sqlite_master;\n");
  EXPECT_EQ(keyed.output.trimmed(), "0");
}

TEST_F(AppDatabaseTest, AWrongKeyFailsWithTheEnginesError) {
  // Something must be written first: on an empty file a different key would simply start a new
  // database and no error would appear.
  awaitTask(db->writePreference("appearance", "light"));
  awaitTask(db->close());
  auto other = std::make_unique<AppDatabase>(
      awaitTask(openEncryptedDatabase("another key", {.supportFolder = support.path()})), clock);
  EXPECT_THAT(failureOf(other->readPreference("appearance")), HasSubstr("not a database"));
}

// Builds a file as an earlier release left it at `version`, with one session and one contact.
void writeOlderFile(const QString& path, int version, bool contactEmail) {
  // Works on a copy of the current schema, removes one column by name and returns the CREATE
  // statement. Older layouts are thus derived from today's definitions, and a renamed column here
  // would silently remove nothing.
  auto without = [](const TableSchema& schema, const QString& column) {
    TableSchema copy = schema;
    std::erase_if(copy.columns, [&](const ColumnSpec& spec) { return spec.name == column; });
    return copy.createStatement().toStdString();
  };
  SqlDatabase db({.path = path, .setup = [](SqlSession& s) {
                    s.setKey(kKey.toUtf8());
                    s.execute("PRAGMA journal_mode = WAL;");
                  }});
  awaitTask(db.transaction([&](SqlSession& s) {
    // Files from version 4 on have queue_session_started_at; for versions 1 to 3 the column is
    // left out.
    s.execute(version >= 4 ? sessionsSchema().createStatement().toStdString()
                           : without(sessionsSchema(), "queue_session_started_at"));
    // Independent of the version, because the tests cover version 4 files both with and without
    // the email column.
    s.execute(contactEmail ? contactRowsSchema().createStatement().toStdString()
                           : without(contactRowsSchema(), "email"));
    s.execute(deviceRowsSchema().createStatement().toStdString());
    s.execute(voicemailRowsSchema().createStatement().toStdString());
    // The preferences table appears with version 2 and the call history table with version 3, so a
    // version 1 file has four tables and a version 3 file has six.
    if (version >= 2) s.execute(appPreferencesSchema().createStatement().toStdString());
    if (version >= 3) s.execute(callHistoryRowsSchema().createStatement().toStdString());
    // Names just the columns that have no default. That keeps the statement valid for each layout
    // and leaves the other values to the table definition.
    s.execute(
        "INSERT INTO \"sessions\" (\"account_id\", \"user_id\", \"account_name\", \"username\", "
        "\"last_synced_at\") VALUES ('a1', 'u1', 'acme', 'jdoe', 1000)");
    s.execute(
        "INSERT INTO \"contact_rows\" (\"id\", \"account_id\", \"name\", \"is_favorite\", "
        "\"last_synced_at\") VALUES ('c1', 'a1', 'Ann', 1, 1000)");
    // The stored number decides which migration steps run on the next open. It is set in the same
    // transaction as the tables, so file and number agree.
    s.setUserVersion(version);
  }));
}

TEST_F(AppDatabaseTest, OlderFilesAreMigratedStepByStepKeepingTheirRows) {
  db.reset();
  struct Case {
    int version;
    bool contactEmail;
  };
  // Version 4 appears twice because its number alone does not tell whether contact_rows has an
  // email column; the step to version 5 has to cope with both.
  for (const Case c :
       {Case{1, false}, Case{2, false}, Case{3, false}, Case{4, true}, Case{4, false}}) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    QTemporaryDir folder;
    writeOlderFile(folder.path() + "/quillmarsh_tarnwick_v2.sqlite", c.version, c.contactEmail);
    db = openDatabase({.supportFolder = folder.path()});
    // This first statement triggers the migration. The checks after it rely on the session row
    // having survived.
    const auto stored = awaitTask(db->currentSession());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->accountId, "a1");
    EXPECT_EQ(stored->queueSessionStartedAt, std::nullopt);
    EXPECT_EQ(stored->queueStatus, "not_logged_in");
    Emissions<QList<Contact>> contacts;
    auto subscription = db->watchContacts("a1").listen(
        [&](const QList<Contact>& list) { contacts.values.push_back(list); });
    contacts.waitFor(1);
    ASSERT_EQ(contacts.values[0].size(), 1);
    EXPECT_EQ(contacts.values[0][0].email, "");
    EXPECT_TRUE(contacts.values[0][0].isFavorite);
    EXPECT_EQ(sqlInteger(select("PRAGMA user_version").front().at(0)), 5);
    // The new tables work and the columns stand where a fresh file has them.
    awaitTask(db->writePreference("appearance", "dark"));
    // For version 1 and 2 files this table did not exist before the migration, so a successful
    // insert shows that it was created.
    awaitTask(db->addCallHistoryEntry("a1", "call-1", CallType::outgoing, "Bob", "1002",
                                      clock.now(), std::chrono::seconds(3)));
    std::vector<QString> columns;
    for (const auto& row : select("PRAGMA table_info(\"sessions\")"))
      columns.push_back(sqlText(row["name"]));
    EXPECT_EQ(columns.size(), 17u);
    // ALTER TABLE ADD COLUMN in SQLite appends at the end. In files from versions 1 to 3 the added
    // column is therefore last, while version 4 files had it in the middle from the start and
    // still end with last_synced_at. Code that reads by position would break on one of the two;
    // reading by name works on both.
    EXPECT_EQ(columns.back(), c.version >= 4 ? "last_synced_at" : "queue_session_started_at");
    // `db` outlives the loop body but `folder` does not, so the database is closed and released
    // before the temporary folder is deleted.
    awaitTask(db->close());
    db.reset();
  }
}

TEST_F(AppDatabaseTest, AFileOfANewerReleaseIsRefusedAndLeftUntouched) {
  db.reset();
  QTemporaryDir logFolder;
  AppLog log{AppLogOptions{&clock, logFolder.path()}};
  writeOlderFile(file(), 6, true);
  // The snapshot is taken after writeOlderFile has returned and its connection is gone, so it
  // holds the finished file. The whole content is compared at the end.
  const QByteArray before = [&] {
    QFile f(file());
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }();
  db = openDatabase({.supportFolder = support.path(), .log = &log});
  const auto failure = failureOf(db->currentSession());
  EXPECT_THAT(failure, HasSubstr("schema version 6, newer than version 5"));
  // The later call must fail with the same text as the first, although the log check below expects
  // a single entry for both.
  EXPECT_EQ(failureOf(db->readPreference("appearance")), failure);
  (void)QTest::qWaitFor([&] { return !log.entries().isEmpty(); }, 5000);
  ASSERT_EQ(log.entries().size(), 1) << "the refusal is logged once";
  EXPECT_EQ(log.entries()[0].operation(), "app_database.migration");
  EXPECT_THAT(log.entries()[0].message().toStdString(), HasSubstr("schema version 6"));
  awaitTask(db->close());
  QFile after(file());
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), before);
  // Confirms from outside that the version number was not lowered to 5.
  const auto keyed = runShell("sqlcipher", file(), keyPragma(kKey) + "PRAGMA user_version;\n");
  EXPECT_EQ(keyed.output.trimmed(), "6");
}

// ---- tables and the integrity check -----------------------------------------------------------

TEST_F(AppDatabaseTest, AnInsertOfOnlyTheRequiredColumnsTakesTheDefaults) {
  // The companion carries just the five required values. Columns that are not set are left out of
  // the INSERT, so the DEFAULT clauses of the table fill them in.
  const auto values = recordColumns(
      SessionsCompanion::insert("a1", "u1", "acme", "jdoe", WallTime(std::chrono::seconds(5))));
  // The values are captured by copy because the job is handed to the connection to run.
  auto job = [values](SqlSession& s) { upsertRow(s, sessionsSchema(), values); };
  awaitTask(db->connection().run(job));
  const auto rows = select("SELECT * FROM \"sessions\"");
  ASSERT_EQ(rows.size(), 1u);
  const StoredSession row = db->sessions().map(rows[0]);
  EXPECT_TRUE(row == (StoredSession{.accountId = "a1",
                                    .userId = "u1",
                                    .accountName = "acme",
                                    .username = "jdoe",
                                    .queueStatus = "not_logged_in",
                                    .callerIdOptionsJson = "[]",
                                    .lastSyncedAt = WallTime(std::chrono::seconds(5))}))
      << row.toString().toStdString();
  // Checked on the raw row, because NULL has to stay distinct from an empty string.
  EXPECT_TRUE(isNull(rows[0]["realm"]));
  EXPECT_TRUE(isNull(rows[0]["queue_session_started_at"]));

  auto voicemailJob = [](SqlSession& s) {
    upsertRow(s, voicemailRowsSchema(),
              recordColumns(VoicemailRowsCompanion::insert("v1", "a1", "m1", WallTime{})));
  };
  awaitTask(db->connection().run(voicemailJob));
  const auto stored = db->voicemailRows().map(select("SELECT * FROM \"voicemail_rows\"").at(0));
  EXPECT_EQ(stored.folder, "new");
  EXPECT_EQ(stored.timestamp, std::nullopt);
  EXPECT_EQ(stored.durationMs, std::nullopt);
}

TEST_F(AppDatabaseTest, AnInsertWithoutARequiredValueIsRefusedBeforeAnySqlRuns) {
  // Three more fields besides lastSyncedAt stay absent: username, isInUse and isSelected. Their
  // columns have defaults, so the message names lastSyncedAt alone.
  DeviceRowsCompanion companion;
  companion.id = QStringLiteral("d1");
  companion.accountId = QStringLiteral("a1");
  companion.name = QStringLiteral("Desk");
  const auto result = db->deviceRows().validateIntegrity(companion, true);
  ASSERT_FALSE(result.isValid());
  EXPECT_EQ(result.message(companion.toString()),
            "Sorry, DeviceRowsCompanion(id: d1, accountId: a1, name: Desk, username: <absent>, "
            "isInUse: <absent>, isSelected: <absent>, lastSyncedAt: <absent>) cannot be used for "
            "that because: \n\u2022 lastSyncedAt: This value was required, but isn't present\n");
  // The same check in the form that throws; the empty table below shows that no row got in.
  EXPECT_THROW(ensureValid(companion, true), InvalidDataException);
  EXPECT_TRUE(select("SELECT * FROM \"device_rows\"").empty());
  // A boolean column takes only 0 and 1.
  EXPECT_THAT(failureOf(db->connection().execute(
                  "INSERT INTO \"device_rows\" (\"id\", \"account_id\", \"name\", \"is_in_use\", "
                  "\"last_synced_at\") VALUES ('d', 'a', 'n', 2, 0)")),
              HasSubstr("CHECK constraint failed"));
}

TEST_F(AppDatabaseTest, DescriptorsAndRowRecords) {
  // The descriptors come in the order of creation that the schema test sees, so index 4 is
  // app_preferences.
  const auto entities = db->allSchemaEntities();
  ASSERT_EQ(entities.size(), 6u);
  EXPECT_EQ(entities[4]->actualTableName(), "app_preferences");
  // "excluded" is the name SQLite gives, inside an upsert, to the row that could not be inserted.
  // The alias changes the name used in SQL but still knows its real table, and it does not compare
  // equal to the unaliased descriptor.
  const auto excluded = db->appPreferences().createAlias("excluded");
  EXPECT_EQ(excluded.aliasedName(), "excluded");
  EXPECT_EQ(excluded.actualTableName(), "app_preferences");
  EXPECT_FALSE(excluded == db->appPreferences());
  // The key is account_id plus id, so two accounts may hold the same call id.
  EXPECT_EQ(db->callHistoryRows().primaryKey().size(), 2u);

  const StoredAppPreference a{"k", "v", WallTime(std::chrono::seconds(1))};
  StoredAppPreference b = a;
  EXPECT_TRUE(a == b);
  // Equal records must have equal hashes, or they would be lost in hashed containers.
  EXPECT_EQ(a.hash(), b.hash());
  b.value = "w";
  EXPECT_FALSE(a == b);
  EXPECT_THAT(a.toString().toStdString(),
              HasSubstr("StoredAppPreference(key: k, value: v, updatedAt: "));
}

TEST_F(AppDatabaseTest, TimesAreStoredAsWholeSecondsAndReadBackAsTheSameInstant) {
  // 1710000000789 ms is stored as 1710000000: the 789 ms are cut off, not rounded up. Reading back
  // gives the whole second, so a caller must not expect the milliseconds to return.
  const WallTime at = WallTime(std::chrono::milliseconds(1710000000789));
  awaitTask(db->addCallHistoryEntry("a1", "c1", CallType::missed, "Ann", "1", at, Micros(0)));
  const auto rows = select("SELECT * FROM \"call_history_rows\"");
  EXPECT_EQ(std::get<std::int64_t>(rows.at(0)["ended_at"]), 1710000000);
  EXPECT_EQ(db->callHistoryRows().map(rows.at(0)).endedAt,
            WallTime(std::chrono::seconds(1710000000)));
}

// ---- queries ---------------------------------------------------------------------------------

TEST_F(AppDatabaseTest, ASessionRoundTripsAndASecondSaveOverwritesItsRow) {
  // The first save stores a realm so that the second, which has none, has something to overwrite.
  // If empty values were skipped in the update, "old.realm" would still be there.
  auto first = session();
  first.realm = "old.realm";
  awaitTask(db->saveSession(first));
  auto second = session().copyWith({.callerIdOptions = QStringList{"+1"}});
  second.realm = std::nullopt;  // a none overwrites the stored value
  awaitTask(db->saveSession(second));
  // account_id is the primary key, so saving the same account twice updates one row.
  EXPECT_EQ(select("SELECT * FROM \"sessions\"").size(), 1u);
  const auto stored = awaitTask(db->currentSession());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->userId, "user-1");
  EXPECT_EQ(stored->displayName(), "Jane Doe");
  EXPECT_TRUE(stored->isAdmin);
  EXPECT_TRUE(stored->dndEnabled);
  EXPECT_FALSE(stored->isAgent);
  EXPECT_EQ(stored->callerIdNumber, "+15550100");
  EXPECT_EQ(stored->callerIdOptions, QStringList{"+1"});
  EXPECT_EQ(stored->realm, std::nullopt);
  EXPECT_EQ(stored->presenceId, "1001");
  EXPECT_EQ(stored->voicemailBoxId, "box-1");
  EXPECT_EQ(
      std::get<std::int64_t>(select("SELECT \"last_synced_at\" FROM \"sessions\"").at(0).at(0)),
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());

  // Another account adds a row; the newest written is the current one.
  clock.advance(std::chrono::seconds(10));
  // The current session is the one with the newest last_synced_at. That column holds whole
  // seconds, so the clock moves by ten; two saves within one second would store equal times.
  awaitTask(db->saveSession(session("acct-2")));
  EXPECT_EQ(awaitTask(db->currentSession())->accountId, "acct-2");
}

TEST_F(AppDatabaseTest, ClearUserDataEmptiesTheAccountTablesAndKeepsThePreferences) {
  // Each table gets a row first, since an empty table afterwards would otherwise prove nothing.
  awaitTask(db->saveSession(session()));
  awaitTask(db->replaceContacts("acct-1", {contact("c1", "Ann")}));
  awaitTask(db->replaceDevices("acct-1", {device("d1", "Desk")}));
  awaitTask(db->replaceVoicemails("acct-1", "box-1", {voicemail("v1", 1)}));
  awaitTask(db->addCallHistoryEntry("acct-1", "call", CallType::incoming, "Ann", "1", clock.now(),
                                    std::chrono::seconds(1)));
  awaitTask(db->writePreference("login_remembered_identity", "{}"));
  awaitTask(db->clearUserData());
  for (const char* table :
       {"sessions", "contact_rows", "device_rows", "voicemail_rows", "call_history_rows"}) {
    EXPECT_TRUE(select(std::string("SELECT * FROM \"") + table + "\"").empty()) << table;
  }
  EXPECT_EQ(awaitTask(db->readPreference("login_remembered_identity")), "{}");
}

TEST_F(AppDatabaseTest, Preferences) {
  EXPECT_EQ(awaitTask(db->readPreference("appearance")), std::nullopt);
  awaitTask(db->writePreference("appearance", "light"));
  // Moves the clock so that updatedAt tells the second write from the first.
  clock.advance(std::chrono::seconds(30));
  awaitTask(db->writePreference("appearance", "dark"));
  EXPECT_EQ(awaitTask(db->readPreference("appearance")), "dark");
  const auto row = db->appPreferences().map(select("SELECT * FROM \"app_preferences\"").at(0));
  // The clock's time is floored because the column keeps whole seconds.
  EXPECT_EQ(row.updatedAt, std::chrono::floor<std::chrono::seconds>(clock.now()));
  awaitTask(db->deletePreference("appearance"));
  awaitTask(db->deletePreference("appearance"));  // a missing key is no error
  EXPECT_EQ(awaitTask(db->readPreference("appearance")), std::nullopt);
  // Keys and values are bound, never spliced into SQL.
  awaitTask(db->writePreference("three_way_recovery:a'; DROP TABLE x; --", "v'\""));
  EXPECT_EQ(awaitTask(db->readPreference("three_way_recovery:a'; DROP TABLE x; --")), "v'\"");
}

TEST_F(AppDatabaseTest, ReplacingContactsKeepsTheMarksOfContactsThatStay) {
  Emissions<QList<Contact>> seen;
  auto subscription = db->watchContacts("acct-1").listen(
      [&](const QList<Contact>& list) { seen.values.push_back(list); });
  // Waits for the initial result, so that the subscription is active before the first write.
  seen.waitFor(1);
  // On first sight a contact's own marks are stored, here favourite and hidden for c1.
  awaitTask(db->replaceContacts(
      "acct-1", {contact("c1", "bob", true, true), contact("c2", "Ann"), contact("c3", "Zed")}));
  // Uses the id c1 again under another account. Replacing one account's contacts must leave the
  // other's rows alone, which is counted further down.
  awaitTask(db->replaceContacts("acct-other", {contact("c1", "Other")}));
  // c1 comes again without marks (the platform knows none), c3 is gone, c4 is new with its own.
  awaitTask(db->replaceContacts(
      "acct-1", {contact("c1", "bob"), contact("c2", "Ann"), contact("c4", "Cy", true, false)}));
  // A size of 3 alone is not enough, because the first replacement also has three contacts: Ann,
  // Zed, bob, with c3 in the middle. Looking for c4 at index 1 picks out the final state.
  seen.waitUntil([](const QList<Contact>& list) { return list.size() == 3 && list[1].id == "c4"; });
  const auto& list = seen.values.back();
  ASSERT_EQ(list.size(), 3);
  // Byte-wise name order: upper case before lower case.
  EXPECT_EQ(list[0].name, "Ann");
  EXPECT_EQ(list[1].name, "Cy");
  EXPECT_EQ(list[2].name, "bob");
  EXPECT_TRUE(list[2].isFavorite);
  EXPECT_TRUE(list[2].isHidden);
  EXPECT_TRUE(list[1].isFavorite);
  EXPECT_FALSE(list[1].isHidden);
  EXPECT_FALSE(list[0].isFavorite);
  // Worked out from the name "bob"; the contact was passed in with empty initials.
  EXPECT_EQ(list[2].initials, "B");
  EXPECT_EQ(list[2].email, "c1@acme.test");
  EXPECT_EQ(list[2].extension, "1c1");
  EXPECT_EQ(list[2].presence, Presence::unknown);
  EXPECT_EQ(select("SELECT * FROM \"contact_rows\" WHERE \"account_id\" = 'acct-other'").size(),
            1u);

  // Two entries with one id break the primary key: nothing changes, the marks stay.
  EXPECT_THAT(failureOf(db->replaceContacts("acct-1", {contact("c9", "A"), contact("c9", "B")})),
              HasSubstr("UNIQUE constraint failed"));
  // The duplicate makes the second insert fail after the old rows were to be replaced. The old
  // three rows with c1 still marked show that the replacement runs as one transaction and is
  // rolled back as a whole.
  const auto rows = select(
      "SELECT \"id\", \"is_favorite\" FROM \"contact_rows\" WHERE \"account_id\" = 'acct-1' ORDER "
      "BY \"id\"");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(sqlText(rows[0].at(0)), "c1");
  EXPECT_EQ(sqlInteger(rows[0].at(1)), 1);
}

TEST_F(AppDatabaseTest, ReplacingDevicesKeepsTheSelectionWhileTheDeviceStays) {
  awaitTask(db->replaceDevices("acct-1", {device("d1", "Desk"), device("d2", "Laptop")}));
  awaitTask(db->selectDevice("acct-1", "d2"));
  // d2 arrives without its selected mark, yet keeps the selection made above. The result is sorted
  // by name, which puts Annex (d3) before Laptop (d2).
  awaitTask(db->replaceDevices("acct-1", {device("d2", "Laptop"), device("d3", "Annex")}));
  auto devices = awaitTask(db->devicesForAccount("acct-1"));
  ASSERT_EQ(devices.size(), 2);
  EXPECT_EQ(devices[0].id, "d3");
  EXPECT_FALSE(devices[0].isSelected);
  EXPECT_EQ(devices[1].id, "d2");
  EXPECT_TRUE(devices[1].isSelected);
  EXPECT_EQ(devices[1].username, "sip-d2");
  EXPECT_TRUE(devices[1].isInUse);

  awaitTask(db->selectDevice("acct-1", "d3"));
  devices = awaitTask(db->devicesForAccount("acct-1"));
  EXPECT_TRUE(devices[0].isSelected);
  EXPECT_FALSE(devices[1].isSelected) << "one selected device per account";

  // The selected d3 disappears. Its selection goes with it and does not pass to d2.
  awaitTask(db->replaceDevices("acct-1", {device("d2", "Laptop")}));
  EXPECT_FALSE(awaitTask(db->devicesForAccount("acct-1"))[0].isSelected);
  // An unknown id is no error and leaves the account with no selected device.
  awaitTask(db->selectDevice("acct-1", "missing"));
  EXPECT_FALSE(awaitTask(db->devicesForAccount("acct-1"))[0].isSelected);
}

TEST_F(AppDatabaseTest, VoicemailsAreReplacedForEveryMailboxAndEditedInPlace) {
  Emissions<QList<VoicemailMessage>> seen;
  auto subscription = db->watchVoicemails("acct-1").listen(
      [&](const QList<VoicemailMessage>& list) { seen.values.push_back(list); });
  seen.waitFor(1);
  awaitTask(db->replaceVoicemails("acct-1", "box-old", {voicemail("v0", 5)}));
  // Replacing works per account, not per mailbox, so v0 from box-old goes as well.
  awaitTask(db->replaceVoicemails(
      "acct-1", "box-1",
      {voicemail("v1", 100), voicemail("v2", std::nullopt, "  ", ""), voicemail("v3", 300)}));
  // The initial empty list plus one emission for each of the two replacements.
  seen.waitFor(3);
  auto list = seen.values.back();
  ASSERT_EQ(list.size(), 3) << "the other mailbox's rows are gone too";
  EXPECT_EQ(list[0].id, "v3");
  EXPECT_EQ(list[1].id, "v1");
  EXPECT_EQ(list[2].id, "v2") << "rows without a time stamp come last";
  // The blank name and the empty number of v2 are turned into placeholder texts, and a caller
  // without a usable name gets "?" as initials.
  EXPECT_EQ(list[2].callerName, "Unknown Caller");
  EXPECT_EQ(list[2].callerNumber, "Unknown");
  EXPECT_EQ(list[2].initials, "?");
  EXPECT_EQ(list[0].durationMs, 12000);
  EXPECT_EQ(list[0].folder, "new");

  awaitTask(db->updateVoicemailTranscript("acct-1", "v1", "Call me back"));
  // The folder comes before the message id here, whereas updateVoicemailTranscript takes the id
  // first. Both are strings, so the compiler does not notice swapped arguments.
  awaitTask(db->updateVoicemailFolder("acct-1", "saved", "v1"));
  awaitTask(db->updateVoicemailTranscript("acct-1", "nope", "ignored"));
  awaitTask(db->deleteVoicemail("acct-1", "v3"));
  // The deletion is the last write, so a list of two messages already contains the transcript and
  // folder changes made before it.
  seen.waitUntil([](const QList<VoicemailMessage>& list) { return list.size() == 2; });
  list = seen.values.back();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].transcript, "Call me back");
  EXPECT_EQ(list[0].folder, "saved");
  awaitTask(db->clearVoicemails("acct-1"));
  seen.waitUntil([](const QList<VoicemailMessage>& list) { return list.isEmpty(); });
}

TEST_F(AppDatabaseTest, CallHistoryStoresWholeSecondsAndShowsLabels) {
  Emissions<QList<RecentCall>> seen;
  auto subscription = db->watchCallHistory("acct-1").listen(
      [&](const QList<RecentCall>& list) { seen.values.push_back(list); });
  seen.waitFor(1);
  // 59900 ms is cut to 59 whole seconds, so the label is "0:59" and not "1:00".
  awaitTask(db->addCallHistoryEntry("acct-1", "c1", CallType::outgoing, "Ann Lee", "1001",
                                    localInstant(2024, 3, 10, 9, 5),
                                    std::chrono::milliseconds(59900)));
  // A duration of zero is stored as NULL, and the call is shown without a duration.
  awaitTask(db->addCallHistoryEntry("acct-1", "c2", CallType::missed, "   ", "1002",
                                    localInstant(2024, 3, 9, 23, 59), Micros(0)));
  // 3725 s is 62 minutes and 5 seconds. Minutes are not carried into hours, so the label reads
  // "62:05".
  awaitTask(db->addCallHistoryEntry("acct-1", "c3", CallType::incoming, "Bo", "1003",
                                    localInstant(2024, 3, 7, 12, 30), std::chrono::seconds(3725)));
  // The initial empty list plus one emission for each of the three calls; the newest call comes
  // first in the list.
  seen.waitFor(4);
  auto list = seen.values.back();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].id, "c1");
  EXPECT_EQ(list[0].type, CallType::outgoing);
  EXPECT_EQ(list[0].duration, "0:59");
  EXPECT_EQ(list[0].time, "Today, 9:05 AM");
  EXPECT_EQ(list[0].initials, "AL");
  EXPECT_EQ(list[0].context, "");
  EXPECT_EQ(list[1].name, "Unknown Caller");
  EXPECT_EQ(list[1].initials, "?");
  EXPECT_EQ(list[1].duration, std::nullopt);
  EXPECT_EQ(list[1].time, "Yesterday, 11:59 PM");
  EXPECT_EQ(list[2].duration, "62:05");
  EXPECT_EQ(list[2].time, "Mar 7, 2024");
  EXPECT_TRUE(
      isNull(select("SELECT \"duration_seconds\" FROM \"call_history_rows\" WHERE \"id\" = 'c2'")
                 .at(0)
                 .at(0)));

  // Saving a call again overwrites its row.
  awaitTask(db->addCallHistoryEntry("acct-1", "c2", CallType::rejected, "Resolved Name", "1002",
                                    localInstant(2024, 3, 9, 23, 59), std::chrono::seconds(1)));
  // The overwrite produces a fifth emission, while the list keeps three entries because account
  // and id match the existing row.
  seen.waitFor(5);
  list = seen.values.back();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[1].name, "Resolved Name");
  EXPECT_EQ(list[1].type, CallType::rejected);

  // A type text of no known kind shows as incoming.
  awaitTask(db->connection().execute("UPDATE \"call_history_rows\" SET \"type\" = 'forwarded'"));
  // The raw UPDATE has no WHERE clause, so it changes the three rows in one statement and causes
  // one more emission. The first call was outgoing until then, so seeing incoming at index 0 shows
  // the fallback at work.
  seen.waitFor(6);
  EXPECT_EQ(seen.values.back()[0].type, CallType::incoming);
}

TEST_F(AppDatabaseTest, LiveQueriesEmitAfterRelevantCommitsOnly) {
  Emissions<QList<UserDevice>> devices;
  Emissions<QList<RecentCall>> calls;
  auto a = db->watchDevices("acct-1").listen(
      [&](const QList<UserDevice>& list) { devices.values.push_back(list); });
  auto b = db->watchCallHistory("acct-1").listen(
      [&](const QList<RecentCall>& list) { calls.values.push_back(list); });
  devices.waitFor(1);
  calls.waitFor(1);
  awaitTask(db->replaceDevices("acct-1", {device("d1", "Desk")}));
  devices.waitFor(2);
  awaitTask(db->writePreference("appearance", "dark"));
  awaitTask(db->replaceContacts("acct-1", {contact("c1", "Ann")}));
  awaitTask(db->saveSession(session()));
  // That nothing arrives cannot be waited for directly, so pending work is flushed before the
  // counts are compared.
  devices.settle(*db);
  EXPECT_EQ(devices.values.size(), 2u);
  EXPECT_EQ(calls.values.size(), 1u) << "writes to other tables do not refresh it";
  // A failed transaction commits nothing and emits nothing.
  failureOf(db->replaceDevices("acct-1", {device("d1", "A"), device("d1", "B")}));
  devices.settle(*db);
  // Still the initial list and the one after the first replacement; the rolled-back write added
  // none.
  EXPECT_EQ(devices.values.size(), 2u);
  ASSERT_EQ(devices.values.back().size(), 1);
  EXPECT_EQ(devices.values.back()[0].name, "Desk");
}

TEST(AppDatabaseRows, DecodeStringListNeverFails) {
  EXPECT_EQ(decodeStringList(R"(["a","b"])"), (QStringList{"a", "b"}));
  // Elements that are not strings are skipped, and the strings around them keep their order.
  EXPECT_EQ(decodeStringList(R"(["a",1,null,"c"])"), (QStringList{"a", "c"}));
  // Valid JSON that is not an array gives an empty list, just as malformed or empty text does
  // below.
  EXPECT_EQ(decodeStringList(R"({"a":"b"})"), QStringList());
  EXPECT_EQ(decodeStringList("not json ["), QStringList());
  EXPECT_EQ(decodeStringList(""), QStringList());
}

TEST(AppDatabaseRows, Labels) {
  EXPECT_EQ(formatCallDuration(0), "0:00");
  EXPECT_EQ(formatCallDuration(65), "1:05");
  // Seconds are padded to two digits and minutes are not, and minutes run on past 59.
  EXPECT_EQ(formatCallDuration(3725), "62:05");
  // Half an hour after midnight, so a rule that counted 24 hours back instead of comparing
  // calendar days would give different labels.
  const WallTime now = localInstant(2024, 3, 10, 0, 30);
  EXPECT_EQ(formatCallTime(localInstant(2024, 3, 10, 0, 10), now), "Today, 12:10 AM");
  EXPECT_EQ(formatCallTime(localInstant(2024, 3, 10, 0, 29), now), "Today, 12:29 AM");
  // Twelve hours before `now`, but on the previous calendar day, hence "Yesterday".
  EXPECT_EQ(formatCallTime(localInstant(2024, 3, 9, 12, 30), now), "Yesterday, 12:30 PM");
  EXPECT_EQ(formatCallTime(localInstant(2024, 3, 5, 9, 5), now), "Mar 5, 2024");
  // A day after today gets the plain date, as older days do.
  EXPECT_EQ(formatCallTime(localInstant(2024, 3, 11, 9, 5), now), "Mar 11, 2024");
}

}  // namespace
}  // namespace quillmarsh
