// The plain libsqlite3 reaches the application's processes (libnice → GUPnP → libsoup →
// libsqlite3). Our SQLCipher must stay ours and theirs must stay theirs: the database layer runs
// SQLCipher's engine with encryption, and the process-wide sqlite3_* names still belong to the
// plain library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <nice/address.h>

#include <QFile>
#include <QTemporaryDir>

#include "quillmarsh/persistence/sql_database.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

TEST(SqliteIsolation, OurSqlCipherAndThePlainSqliteEachServeTheirOwnCallers) {
  // Keep libnice (and with it the plain SQLite) linked into this process.
  NiceAddress* address = nice_address_new();
  nice_address_free(address);
  void* plain = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(plain, nullptr) << "the plain libsqlite3 should be loaded here, as in the application";
  dlclose(plain);

  // The process-wide name is the plain library's, not our engine's.
  using Version = const char* (*)();
  auto globalVersion = reinterpret_cast<Version>(dlsym(RTLD_DEFAULT, "sqlite3_libversion"));
  ASSERT_NE(globalVersion, nullptr);
  EXPECT_STRNE(globalVersion(), "3.15.2") << "SQLCipher's symbols leak out of the binary";
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_key"), nullptr);

  // Our layer runs SQLCipher and encrypts.
  QTemporaryDir dir;
  const QString path = dir.path() + "/isolated.sqlite";
  SqlDatabase db({.path = path, .setup = [](SqlSession& s) { s.setKey("isolation key"); }});
  const auto rows = awaitTask(db.select("PRAGMA cipher_version"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sqlText(awaitTask(db.select("SELECT sqlite_version()")).at(0).at(0)), "3.15.2");
  awaitTask(db.execute("CREATE TABLE \"t\" (\"v\" TEXT)"));
  awaitTask(db.execute("INSERT INTO \"t\" VALUES ('visible only with the key')"));
  awaitTask(db.close());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  EXPECT_FALSE(bytes.startsWith("SQLite format 3"));
  EXPECT_FALSE(bytes.contains("visible only with the key"));
}

}  // namespace
}  // namespace quillmarsh
