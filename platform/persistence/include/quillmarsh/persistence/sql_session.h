#pragma once
// The connection as the database worker sees it: synchronous statements on the one SQLite
// connection that the worker thread owns. A SqlSession is handed to jobs that run on the worker
// (SqlDatabase::run and ::transaction); it must never be used from another thread or kept beyond
// the job.
//
// Every statement is prepared once, cached by its text and bound by parameter: values never become
// SQL text. While a statement is prepared the session learns which tables it reads and which it
// writes (SQLite's authorizer reports both, including "DELETE FROM t" and the deletions of REPLACE,
// which the update hook misses); the writes of every committed statement or transaction are what
// live queries are refreshed for.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QString>

#include "quillmarsh/persistence/sql_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmarsh {

using SqlParams = std::vector<SqlValue>;
using TableSet = std::set<QString>;

class SqlSession {
 public:
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  ~SqlSession();

  // Runs one statement to its end and returns its rows.
  SqlRows query(std::string_view sql, const SqlParams& params = {});
  // Runs one statement to its end, ignoring any rows; returns the rows it changed.
  std::int64_t execute(std::string_view sql, const SqlParams& params = {});
  // Runs one prepared statement once for each parameter list, in order.
  void executeBatch(std::string_view sql, const std::vector<SqlParams>& rows);

  // SQLite's user version of the file.
  int userVersion();
  void setUserVersion(int version);

  // Applies the encryption key to the connection (SQLCipher's sqlite3_key: the bytes reach the
  // engine as they are, never inside SQL text). Call before anything reads the file.
  void setKey(const QByteArray& key);

  bool inTransaction() const;
  const QString& path() const { return path_; }

  // The tables that the statements prepared by `sql` read; prepares it when needed.
  TableSet tablesRead(std::string_view sql);

 private:
  friend class SqlWorker;

  struct Prepared {
    sqlite3_stmt* statement = nullptr;
    TableSet reads;
    TableSet writes;
  };

  SqlSession(sqlite3* db, QString path);
  Prepared& prepare(std::string_view sql);
  void bind(sqlite3_stmt* statement, const SqlParams& params);
  // Steps to the end, collecting rows when `rows` is given.
  void step(Prepared& prepared, SqlRows* rows);
  void afterStatement(const Prepared& prepared, bool failed);
  [[noreturn]] void fail(int code);

  // The tables written by everything committed since the last call.
  TableSet takeCommittedWrites();

  static int authorize(void* self, int action, const char* a, const char* b, const char* db,
                       const char* trigger);
  static void onRollback(void* self);

  sqlite3* db_;
  QString path_;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> cache_;
  Prepared* preparing_ = nullptr;
  TableSet pendingWrites_;
  TableSet committedWrites_;
  bool rolledBack_ = false;
};

}  // namespace quillmarsh
