// A writer process killed with SIGKILL in the middle of a stream of transactions leaves a file
// that opens, passes SQLite's integrity check, and holds every transaction the writer had seen
// commit (and each one whole).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include "quillmarsh/persistence/sql_database.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {

namespace {

// The writer process and the checking test both build their options here, so the file is reopened
// with the key, journal mode and schema version it was written with.
SqlDatabaseOptions durableOptions(const QString& path, const QByteArray& key) {
  return {.path = path,
          .setup =
              [key](SqlSession& session) {
                // The key comes first because SQLCipher needs it before a statement touches the
                // file.
                session.setKey(key);
                session.execute("PRAGMA journal_mode = WAL");
              },
          .migration = SchemaMigration{
              1, [](SqlSession& session) {
                session.execute("CREATE TABLE \"batches\" (\"seq\" INTEGER PRIMARY KEY)");
                session.execute(
                    "CREATE TABLE \"items\" (\"seq\" INTEGER NOT NULL, \"n\" INTEGER NOT NULL, "
                    "\"payload\" TEXT NOT NULL)");
              }}};
}

// The writer inserts this many rows per batch and the test checks against the same constant, so
// the two can't drift apart.
constexpr int kItemsPerBatch = 5;

}  // namespace

namespace testing {

// Writes batches until killed; prints each batch's number once its transaction has committed.
int runDurabilityWriter(int argc, char** argv) {
  if (argc < 4) return 2;
  SqlDatabase db(durableOptions(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3])));
  const QString payload(300, u'x');
  // Numbering starts at 1 and rises by one per commit, which lets the test expect count and
  // maximum to be equal.
  for (std::int64_t seq = 1;; ++seq) {
    quillmarsh::testing::awaitTask(db.transaction([seq, payload](SqlSession& session) {
      session.execute("INSERT INTO \"batches\" (\"seq\") VALUES (?)", {seq});
      for (std::int64_t n = 0; n < kItemsPerBatch; ++n) {
        session.execute("INSERT INTO \"items\" (\"seq\", \"n\", \"payload\") VALUES (?, ?, ?)",
                        {seq, n, payload});
      }
    }));
    std::printf("%lld\n", static_cast<long long>(seq));
    // Standard output to a pipe is buffered in blocks; without the flush, numbers of committed
    // batches would sit in this process and die with it.
    std::fflush(stdout);
  }
}

}  // namespace testing

namespace {

TEST(Durability, AKilledWriterLosesNoCommittedTransaction) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/durable.sqlite";
  const QByteArray key = "durability key";

  QProcess writer;
  writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The test starts its own executable again; the first argument makes main() run the writer
  // instead of the tests.
  writer.start(QCoreApplication::applicationFilePath(),
               {"--durability-writer", path, QString::fromLatin1(key)});
  ASSERT_TRUE(writer.waitForStarted(10000));

  // Let it commit a good number of batches, then kill it wherever it is.
  std::int64_t lastSeen = 0;
  QByteArray pending;
  while (lastSeen < 1000) {
    ASSERT_TRUE(writer.waitForReadyRead(30000)) << "the writer stopped reporting";
    pending += writer.readAllStandardOutput();
    qsizetype end;
    // A read may end inside a number, so only text up to a newline is parsed. From "998\n99" this
    // takes 998 and keeps "99" until the rest arrives.
    while ((end = pending.indexOf('\n')) >= 0) {
      lastSeen = pending.left(end).toLongLong();
      pending.remove(0, end + 1);
    }
  }
  writer.kill();  // SIGKILL
  ASSERT_TRUE(writer.waitForFinished(10000));
  // Numbers still in the pipe at the kill were reported too, so they raise lastSeen. A last line
  // without its newline is ignored.
  pending += writer.readAllStandardOutput();
  qsizetype end;
  while ((end = pending.indexOf('\n')) >= 0) {
    lastSeen = pending.left(end).toLongLong();
    pending.remove(0, end + 1);
  }
  ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

  SqlDatabase db(durableOptions(path, key));
  const auto check = quillmarsh::testing::awaitTask(db.select("PRAGMA integrity_check"));
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(sqlText(check[0].at(0)), "ok");

  const auto batches = quillmarsh::testing::awaitTask(
      db.select("SELECT count(*), min(\"seq\"), max(\"seq\") FROM \"batches\""));
  const std::int64_t count = sqlInteger(batches[0].at(0));
  // The count may exceed lastSeen, since the kill can fall between a commit and its printing.
  EXPECT_GE(count, lastSeen) << "a transaction reported as committed is missing";
  EXPECT_EQ(sqlInteger(batches[0].at(1)), 1);
  EXPECT_EQ(sqlInteger(batches[0].at(2)), count) << "batches must be contiguous";
  // No transaction is there in part.
  const auto partial = quillmarsh::testing::awaitTask(db.select(
      "SELECT count(*) FROM (SELECT \"seq\", count(*) AS c FROM \"items\" GROUP BY \"seq\") "
      "WHERE c != ?",
      {std::int64_t(kItemsPerBatch)}));
  EXPECT_EQ(sqlInteger(partial[0].at(0)), 0);
  const auto items = quillmarsh::testing::awaitTask(db.select("SELECT count(*) FROM \"items\""));
  // The grouped query can't see a batch without items, as it forms no group; the total would then
  // be 5 short.
  EXPECT_EQ(sqlInteger(items[0].at(0)), count * kItemsPerBatch);
}

}  // namespace
}  // namespace quillmarsh
