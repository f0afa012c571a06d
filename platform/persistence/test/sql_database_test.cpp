/*
 * Runs SqlDatabase against real encrypted files in a temporary folder and checks opening,
 * versioning, job order, rollback and live queries. Statements are sent as tasks, and await()
 * blocks the test until a result or an exception is back. Live queries and the versioning callback
 * deliver on their own, so those tests wait with QTest::qWaitFor until a counter or list reaches
 * the expected size. Opening is lazy: building the object does nothing to the file, and the first
 * statement runs set-up and migration, which is why opening errors show up as failures of ordinary
 * selects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/persistence/sql_database.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_files.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Inside this namespace testing:: means quillmarsh::testing, while GoogleTest's own names need the
// leading ::testing. The task is moved in, so it can be awaited once.
template <typename T>
T await(QCoro::Task<T> task) {
  return testing::awaitTask(std::move(task));
}
using testing::failureOf;

// Takes the first column of each row and keeps the row order, so a query with an ORDER BY can be
// compared directly with ElementsAre.
std::vector<std::int64_t> integers(const SqlRows& rows) {
  std::vector<std::int64_t> values;
  for (const auto& row : rows) values.push_back(sqlInteger(row.at(0)));
  return values;
}

// There is no IF NOT EXISTS, so running this twice on one file fails. Tests that reopen a file at
// its current version thereby also show that creation isn't repeated. The NOT NULL on "v" gives
// the rollback test a statement that must fail.
void createTables(SqlSession& session) {
  session.execute("CREATE TABLE \"a\" (\"v\" INTEGER NOT NULL)");
  session.execute("CREATE TABLE \"b\" (\"v\" INTEGER NOT NULL)");
}

class SqlDatabaseTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // Neither "nested" nor "folder" exists at the start, so opening has to create both levels. The
  // initializer reads dir, which must therefore stay declared above it.
  QString path = dir.path() + "/nested/folder/test.sqlite";

  // Each call builds a separate database object on the same path, so a test can write with one and
  // reopen with another. Passing std::nullopt opens the file without any migration, which lets a
  // test read the stored user_version as an earlier object left it. The callback captures this, so
  // the object must not outlive the fixture.
  std::unique_ptr<SqlDatabase> open(const QByteArray& key = "secret key",
                                    std::optional<SchemaMigration> migration = SchemaMigration{
                                        1, createTables, {}}) {
    return std::make_unique<SqlDatabase>(SqlDatabaseOptions{
        .path = path,
        .setup =
            [key](SqlSession& session) {
              session.setKey(key);
              session.execute("PRAGMA journal_mode = WAL");
            },
        .migration = std::move(migration),
        .onVersioningFailed = [this](std::exception_ptr) { ++versioningFailures; }});
  }

  int versioningFailures = 0;
};

TEST_F(SqlDatabaseTest, OpensTheFileOnTheFirstStatementAndCreatesItsFolder) {
  auto db = open();
  EXPECT_FALSE(QFileInfo::exists(path)) << "building the database must not touch the file";
  // This select is the first statement, so it triggers the opening. A count of 0, rather than an
  // error about a missing table, shows that createTables ran before it.
  EXPECT_THAT(integers(await(db->select("SELECT count(*) FROM \"a\""))), ElementsAre(0));
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_THAT(integers(await(db->select("PRAGMA user_version"))), ElementsAre(1));
}

TEST_F(SqlDatabaseTest, ValuesAreBoundAsParametersNeverAsSqlText) {
  auto db = open();
  // Pasted into the statement text, the quote would end the literal and the rest would drop table
  // "a". The text must come back unchanged, and the count on "a" must still work.
  const QString hostile = QStringLiteral("x'); DROP TABLE \"a\"; --");
  await(db->execute("CREATE TABLE \"t\" (\"s\" TEXT)"));
  await(db->execute("INSERT INTO \"t\" (\"s\") VALUES (?)", {hostile}));
  const auto rows = await(db->select("SELECT \"s\" FROM \"t\" WHERE \"s\" = ?", {hostile}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sqlText(rows[0]["s"]), hostile);
  EXPECT_THAT(integers(await(db->select("SELECT count(*) FROM \"a\""))), ElementsAre(0));
  // A wrong parameter count is refused, not padded.
  EXPECT_THAT(failureOf(db->execute("INSERT INTO \"t\" (\"s\") VALUES (?)", {})),
              HasSubstr("takes 1 parameters"));
  // Two statements in one text are refused: the second would run unseen.
  EXPECT_THAT(failureOf(db->execute("DELETE FROM \"a\"; DELETE FROM \"b\"")),
              HasSubstr("Exactly one SQL statement"));
}

TEST_F(SqlDatabaseTest, ResultCellsKeepTheirTypes) {
  auto db = open();
  const auto rows =
      await(db->select("SELECT 7 AS i, 2.5 AS r, 'τext' AS t, x'00ff' AS b, NULL AS n"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(rows[0]["i"]), 7);
  EXPECT_EQ(std::get<double>(rows[0]["r"]), 2.5);
  EXPECT_EQ(std::get<QString>(rows[0]["t"]), QStringLiteral("τext"));
  // The length is given because the value starts with a zero byte, which would otherwise end the C
  // string and leave an empty array.
  EXPECT_EQ(std::get<QByteArray>(rows[0]["b"]), QByteArray("\x00\xff", 2));
  EXPECT_TRUE(isNull(rows[0]["n"]));
  // An unknown column name reads as null instead of throwing, so this lookup can't tell a misspelt
  // name from a stored NULL.
  EXPECT_TRUE(isNull(rows[0]["missing"]));
}

TEST_F(SqlDatabaseTest, AFailingTransactionLeavesNothingAndTheErrorReachesTheCaller) {
  auto db = open();
  await(db->execute("INSERT INTO \"a\" (\"v\") VALUES (1)"));
  const auto failure = failureOf(db->transaction([](SqlSession& session) {
    session.execute("INSERT INTO \"a\" (\"v\") VALUES (2)");
    session.execute("DELETE FROM \"b\"");
    // Two statements have already succeeded when this one fails, so the 2 inserted above must be
    // rolled back and only the 1 from before the transaction remains.
    session.execute("INSERT INTO \"a\" (\"v\") VALUES (NULL)");  // NOT NULL
  }));
  EXPECT_THAT(failure, HasSubstr("NOT NULL"));
  EXPECT_THAT(integers(await(db->select("SELECT \"v\" FROM \"a\""))), ElementsAre(1));
  // The worker goes on with the next job.
  EXPECT_EQ(await(db->transaction([](SqlSession& session) {
              // The value returned by the job becomes the result of the task; for this insert,
              // execute() gives 1, the number of rows changed.
              return session.execute("INSERT INTO \"a\" (\"v\") VALUES (3)");
            })),
            1);
}

// Sends one insert, as a plain job or a transaction, and notes when its result came back.
QCoro::Task<> insertAndNote(SqlDatabase& db, int i, std::atomic<int>& running,
                            std::atomic<int>& overlaps, std::vector<int>& order) {
  auto job = [&running, &overlaps, i](SqlSession& session) {
    // fetch_add returns the value before the addition, so anything but 0 means another job is
    // inside this section right now. The counters are captured by reference and must outlive all
    // the jobs.
    if (running.fetch_add(1) != 0) ++overlaps;
    session.execute("INSERT INTO \"a\" (\"v\") VALUES (?)", {std::int64_t(i)});
    running.fetch_sub(1);
  };
  // Odd numbers go as transactions and even ones as plain jobs, so the test covers the order
  // across both kinds and not just within one.
  if (i % 2) {
    co_await db.transaction(job);
  } else {
    co_await db.run(job);
  }
  // This line runs only after the result is back, so it records the order of the answers; the
  // table's rowids record the order of the inserts.
  order.push_back(i);
}

TEST_F(SqlDatabaseTest, JobsRunOneAtATimeInTheOrderSent) {
  auto db = open();
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) {
    // Nothing is awaited here, so jobs can pile up behind one another. Awaiting each one would
    // keep the order by itself and prove nothing.
    detach(insertAndNote(*db, i, running, overlaps, order));
    expected.push_back(i);
  }
  (void)QTest::qWaitFor([&] { return order.size() == 20; }, 10000);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(order, expected);
  std::vector<std::int64_t> stored;
  for (const auto value : integers(await(db->select("SELECT \"v\" FROM \"a\" ORDER BY rowid")))) {
    stored.push_back(value);
  }
  EXPECT_EQ(stored, std::vector<std::int64_t>(expected.begin(), expected.end()));
}

TEST_F(SqlDatabaseTest, AFailedSetupClosesTheFileAndTheNextStatementOpensItAgain) {
  int attempts = 0;
  SqlDatabase db({.path = path, .setup = [&attempts](SqlSession& session) {
                    session.setKey("k");
                    // Only the first attempt throws. The final count of 2 shows that a set-up
                    // failure isn't remembered, and that the second statement needed just one more
                    // opening.
                    if (++attempts == 1) throw std::runtime_error("set-up failed once");
                  }});
  EXPECT_EQ(failureOf(db.select("SELECT 1")), "set-up failed once");
  EXPECT_THAT(integers(await(db.select("SELECT 1"))), ElementsAre(1));
  EXPECT_EQ(attempts, 2);
}

TEST_F(SqlDatabaseTest, AKeyThatDoesNotFitTheFileFailsTheOpeningAndCanBeRetried) {
  // The temporary database lives until the end of this full statement, so it is still there while
  // the insert is awaited and is destroyed before the next one opens the file.
  await(open("right key")->execute("INSERT INTO \"a\" (\"v\") VALUES (5)"));
  int attempt = 0;
  SqlDatabase db({.path = path,
                  .setup =
                      [&attempt](SqlSession& session) {
                        // SQLCipher accepts a wrong key at this point without complaint; the
                        // mismatch appears when the file is first read, as SQLite's "not a
                        // database" error.
                        session.setKey(++attempt == 1 ? "wrong key" : "right key");
                      },
                  .migration = SchemaMigration{1, createTables, {}}});
  EXPECT_THAT(failureOf(db.select("SELECT \"v\" FROM \"a\"")), HasSubstr("not a database"));
  EXPECT_THAT(integers(await(db.select("SELECT \"v\" FROM \"a\""))), ElementsAre(5));
}

TEST_F(SqlDatabaseTest, AFailingUpgradeChangesNothingAndIsKeptForGood) {
  await(open()->execute("INSERT INTO \"a\" (\"v\") VALUES (1)"));
  int upgrades = 0;
  auto db =
      open("secret key",
           SchemaMigration{3, createTables, [&](SqlSession& session, int from, int to) {
                             ++upgrades;
                             EXPECT_EQ(from, 1);
                             EXPECT_EQ(to, 3);
                             session.execute("ALTER TABLE \"a\" ADD COLUMN \"w\" INTEGER NULL");
                             throw std::runtime_error("step 3 failed");
                           }});
  // Unlike a failed set-up, a failed upgrade is final for this object: the second select gets the
  // same error without another attempt, so upgrades stays at 1.
  EXPECT_EQ(failureOf(db->select("SELECT 1")), "step 3 failed");
  EXPECT_EQ(failureOf(db->select("SELECT 1")), "step 3 failed");
  EXPECT_EQ(upgrades, 1) << "the file must not be opened again";
  (void)QTest::qWaitFor([&] { return versioningFailures == 1; }, 5000);
  EXPECT_EQ(versioningFailures, 1);
  // The failed object is destroyed first, so that the next one reads the file and not any state
  // kept in memory.
  db.reset();
  // The first step was rolled back with the others: the next start runs them all again.
  auto plain = open("secret key", std::nullopt);
  EXPECT_THAT(integers(await(plain->select("PRAGMA user_version"))), ElementsAre(1));
  for (const auto& column : await(plain->select("PRAGMA table_info(\"a\")"))) {
    EXPECT_NE(sqlText(column["name"]), "w");
  }
}

TEST_F(SqlDatabaseTest, AFileOfANewerVersionIsRefusedAndLeftUntouched) {
  {
    auto newer = open("secret key", SchemaMigration{6, createTables, {}});
    await(newer->execute("INSERT INTO \"a\" (\"v\") VALUES (1)"));
    // The file is closed before its bytes are read: in WAL mode recent writes may still be in the
    // separate log, and closing the last connection moves them into the main file.
    await(newer->close());
  }
  const QByteArray before = testing::readFile(path);
  ASSERT_FALSE(before.isEmpty());
  bool upgraded = false;
  auto db = open("secret key",
                 SchemaMigration{5, createTables, [&](SqlSession&, int, int) { upgraded = true; }});
  const auto failure = failureOf(db->select("SELECT \"v\" FROM \"a\""));
  EXPECT_EQ(failure,
            "The database file has schema version 6, newer than version 5 that this release can "
            "read. The file was left unchanged.");
  EXPECT_EQ(failureOf(db->select("SELECT 1")), failure);
  EXPECT_FALSE(upgraded);
  (void)QTest::qWaitFor([&] { return versioningFailures == 1; }, 5000);
  EXPECT_EQ(versioningFailures, 1);
  // Closing comes before the comparison, so a write made while closing would also show up as a
  // difference.
  await(db->close());
  EXPECT_EQ(testing::readFile(path), before);
  auto plain = open("secret key", std::nullopt);
  EXPECT_THAT(integers(await(plain->select("PRAGMA user_version"))), ElementsAre(6));
}

TEST_F(SqlDatabaseTest, AfterCloseEveryStatementFails) {
  auto db = open();
  // This select makes sure that the file is really open, so the test closes a live connection and
  // not an object that was never used.
  await(db->select("SELECT 1"));
  await(db->close());
  EXPECT_TRUE(db->isClosed());
  EXPECT_EQ(failureOf(db->select("SELECT 1")), "The database is closed.");
}

// Collects what a live query emits.
struct Emissions {
  // One inner vector per emission, in order of arrival, holding the first column of its rows.
  std::vector<std::vector<std::int64_t>> values;
  std::vector<std::string> errors;

  // Returns once at least count emissions have arrived in total, counted from the start and not
  // from the last call. It may find more, so a test that needs an exact number compares the size
  // itself. It returns void because ASSERT_GE requires that.
  void waitFor(std::size_t count) {
    (void)QTest::qWaitFor([&] { return values.size() >= count; }, 5000);
    ASSERT_GE(values.size(), count) << "the live query did not emit";
  }
};

TEST_F(SqlDatabaseTest, ALiveQueryEmitsOnListenAndAfterEveryCommittedWriteToItsTables) {
  auto db = open();
  Emissions seen;
  auto subscription =
      db->watch("SELECT \"v\" FROM \"a\" ORDER BY \"v\"").listen([&](const SqlRows& rows) {
        seen.values.push_back(integers(rows));
      });
  seen.waitFor(1);
  EXPECT_THAT(seen.values.back(), ElementsAre());

  await(db->execute("INSERT INTO \"a\" (\"v\") VALUES (1), (2)"));
  seen.waitFor(2);
  EXPECT_THAT(seen.values.back(), ElementsAre(1, 2));

  // Writes to another table do not refresh it; the next write to its own table does, once.
  await(db->execute("INSERT INTO \"b\" (\"v\") VALUES (9)"));
  await(db->execute("DELETE FROM \"b\""));
  await(db->execute("UPDATE \"a\" SET \"v\" = 3 WHERE \"v\" = 2"));
  seen.waitFor(3);
  // The emissions so far are [], [1, 2] and [1, 3]. A refresh caused by either write to "b" would
  // have made a fourth.
  EXPECT_EQ(seen.values.size(), 3u);
  EXPECT_THAT(seen.values.back(), ElementsAre(1, 3));

  // A delete of the whole table (which SQLite's update hook does not report).
  await(db->execute("DELETE FROM \"a\""));
  seen.waitFor(4);
  EXPECT_THAT(seen.values.back(), ElementsAre());
}

TEST_F(SqlDatabaseTest, ALiveQuerySeesReplaceDeletionsAndTransactionsOnlyWhenCommitted) {
  auto db = open();
  await(db->execute("CREATE TABLE \"k\" (\"id\" INTEGER PRIMARY KEY, \"v\" INTEGER)"));
  await(db->execute("INSERT INTO \"k\" VALUES (1, 10)"));
  Emissions seen;
  auto subscription = db->watch("SELECT \"v\" FROM \"k\"").listen([&](const SqlRows& rows) {
    seen.values.push_back(integers(rows));
  });
  seen.waitFor(1);
  // The replace removes the row (1, 10) and inserts (1, 11) in one statement, and the listener
  // must see only the outcome.
  await(db->execute("INSERT OR REPLACE INTO \"k\" VALUES (1, 11)"));
  seen.waitFor(2);
  EXPECT_THAT(seen.values.back(), ElementsAre(11));

  // A transaction is seen whole, never half.
  await(db->transaction([](SqlSession& session) {
    session.execute("DELETE FROM \"k\"");
    session.execute("INSERT INTO \"k\" VALUES (2, 20)");
    session.execute("INSERT INTO \"k\" VALUES (3, 30)");
  }));
  seen.waitFor(3);
  EXPECT_THAT(seen.values.back(), ElementsAre(20, 30));

  // A rolled-back transaction changes nothing, so nothing is emitted for it.
  failureOf(db->transaction([](SqlSession& session) {
    session.execute("DELETE FROM \"k\"");
    throw std::runtime_error("abandoned");
  }));
  await(db->execute("INSERT INTO \"a\" (\"v\") VALUES (1)"));
  // Awaiting two more jobs and then processing events gives a wrong emission for the rollback time
  // to arrive. The size must stay at 3: [10], [11] and [20, 30].
  await(db->select("SELECT 1"));
  QCoreApplication::processEvents();
  EXPECT_EQ(seen.values.size(), 3u);
}

TEST_F(SqlDatabaseTest, ACancelledSubscriptionReceivesNothingMore) {
  auto db = open();
  Emissions first, second;
  auto one = db->watch("SELECT \"v\" FROM \"a\"").listen([&](const SqlRows& rows) {
    first.values.push_back(integers(rows));
  });
  auto two = db->watch("SELECT \"v\" FROM \"a\"").listen([&](const SqlRows& rows) {
    second.values.push_back(integers(rows));
  });
  first.waitFor(1);
  second.waitFor(1);
  one->cancel();
  await(db->execute("INSERT INTO \"a\" (\"v\") VALUES (4)"));
  // The second subscription watches the same query and serves as the signal that the write has
  // been delivered; only then does it mean something that the first still has one emission.
  second.waitFor(2);
  EXPECT_EQ(first.values.size(), 1u);
  EXPECT_THAT(second.values.back(), ElementsAre(4));
}

TEST_F(SqlDatabaseTest, ALiveQueryReportsAFailedOpeningToItsListener) {
  // Set-up throws before the query can run, so the listener's second callback gets the error and
  // its first is never called.
  SqlDatabase db({.path = path, .setup = [](SqlSession&) { throw std::runtime_error("no key"); }});
  Emissions seen;
  auto subscription =
      db.watch("SELECT 1")
          .listen(
              [&](const SqlRows& rows) { seen.values.push_back(integers(rows)); },
              [&](std::exception_ptr error) { seen.errors.push_back(describeException(error)); });
  (void)QTest::qWaitFor([&] { return !seen.errors.empty(); }, 5000);
  EXPECT_THAT(seen.errors, ElementsAre("no key"));
  EXPECT_TRUE(seen.values.empty());
}

}  // namespace
}  // namespace quillmarsh
