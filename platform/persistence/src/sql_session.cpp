// Runs SQL on one SQLite connection and keeps track of which tables were read and which had writes
// committed. Preparing a statement fills its table sets through the authorizer, and the statement
// then stays in a cache keyed by its exact text. Running it goes through bind and step, and
// afterStatement moves the written tables from pending to committed once no transaction is open.
// SqlWorker collects that committed set to decide which live queries to run again.
#define SQLITE_HAS_CODEC 1
#include "quillmarsh/persistence/sql_session.h"

#include <sqlite3.h>

#include <string>

namespace quillmarsh {

namespace {

// Lets one statement end in semicolons or blanks: "SELECT 1; " passes, while "SELECT 1; SELECT 2"
// or a trailing SQL comment does not.
bool onlySeparators(const char* tail) {
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t') {
      return false;
    }
  }
  return true;
}

// CREATE TABLE also writes to sqlite_master, so without this filter SQLite's own tables would show
// up among the written ones.
bool isInternalTable(const char* name) {
  return name == nullptr || std::string_view(name).starts_with("sqlite_");
}

}  // namespace

// Takes ownership of db. Both hooks keep the raw this pointer, so the session must stay at one
// address while the connection is open.
SqlSession::SqlSession(sqlite3* db, QString path) : db_(db), path_(std::move(path)) {
  sqlite3_set_authorizer(db_, &SqlSession::authorize, this);
  sqlite3_rollback_hook(db_, &SqlSession::onRollback, this);
}

SqlSession::~SqlSession() {
  // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
  // finalized.
  for (auto& [sql, prepared] : cache_) sqlite3_finalize(prepared->statement);
  cache_.clear();
  sqlite3_close_v2(db_);
}

int SqlSession::authorize(void* self, int action, const char* a, const char* b, const char*,
                          const char*) {
  auto* session = static_cast<SqlSession*>(self);
  Prepared* target = session->preparing_;
  // SQLite also calls the authorizer when it re-prepares a statement inside sqlite3_step after a
  // schema change. No target is set then, and the sets from the first prepare stay.
  if (target == nullptr) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
      if (!isInternalTable(a)) target->reads.insert(QString::fromUtf8(a));
      break;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE:
      if (!isInternalTable(a)) target->writes.insert(QString::fromUtf8(a));
      break;
    case SQLITE_ALTER_TABLE:
      // For ALTER TABLE SQLite passes the database name first and the table second, unlike the
      // actions above.
      if (!isInternalTable(b)) target->writes.insert(QString::fromUtf8(b));
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

void SqlSession::onRollback(void* self) {
  static_cast<SqlSession*>(self)->rolledBack_ = true;
}

void SqlSession::fail(int code) {
  const char* message = sqlite3_errmsg(db_);
  throw SqlException(message ? message : sqlite3_errstr(code), sqlite3_extended_errcode(db_));
}

// The returned reference survives later cache insertions because the map holds pointers. Texts
// that differ by even one space are prepared separately, so values belong in parameters, not in
// the SQL.
SqlSession::Prepared& SqlSession::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto found = cache_.find(key); found != cache_.end()) return *found->second;
  auto prepared = std::make_unique<Prepared>();
  preparing_ = prepared.get();
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, key.data(), static_cast<int>(key.size()),
                                    &prepared->statement, &tail);
  preparing_ = nullptr;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(prepared->statement);
    fail(rc);
  }
  // Text that is empty or only a comment compiles without error but yields a null statement. It is
  // refused here together with a second statement, which SQLite would otherwise leave unread in
  // tail.
  if (prepared->statement == nullptr || !onlySeparators(tail)) {
    sqlite3_finalize(prepared->statement);
    throw SqlStateException("Exactly one SQL statement is expected: " + key);
  }
  return *cache_.emplace(std::move(key), std::move(prepared)).first->second;
}

void SqlSession::bind(sqlite3_stmt* statement, const SqlParams& params) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    throw SqlStateException("The statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(params.size()) + " were given");
  }
  for (int i = 0; i < expected; ++i) {
    const SqlValue& value = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(statement, i + 1, *number);
    } else if (const auto* real = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(statement, i + 1, *real);
    } else if (const auto* text = std::get_if<QString>(&value)) {
      const QByteArray utf8 = text->toUtf8();
      // SQLite must copy the bytes, as utf8 is destroyed at the end of this branch, before the
      // statement runs. Parameter numbers start at 1, hence i + 1.
      rc = sqlite3_bind_text(statement, i + 1, utf8.constData(), static_cast<int>(utf8.size()),
                             SQLITE_TRANSIENT);
    } else if (const auto* bytes = std::get_if<QByteArray>(&value)) {
      rc = sqlite3_bind_blob(statement, i + 1, bytes->constData(), static_cast<int>(bytes->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(statement, i + 1);
    }
    if (rc != SQLITE_OK) fail(rc);
  }
}

// Runs the statement to its end and leaves it reset and unbound, ready for the next use from the
// cache. With rows null, result rows are stepped over and dropped. The rows of one result share a
// single list of column names.
void SqlSession::step(Prepared& prepared, SqlRows* rows) {
  sqlite3_stmt* statement = prepared.statement;
  std::shared_ptr<const std::vector<QString>> columns;
  if (rows) {
    auto names = std::make_shared<std::vector<QString>>();
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i)
      names->push_back(QString::fromUtf8(sqlite3_column_name(statement, i)));
    columns = std::move(names);
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!rows) continue;
    std::vector<SqlValue> values;
    values.reserve(columns->size());
    for (int i = 0; i < static_cast<int>(columns->size()); ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(statement, i)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(statement, i));
          break;
        case SQLITE_TEXT:
          values.emplace_back(
              QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                sqlite3_column_bytes(statement, i)));
          break;
        case SQLITE_BLOB:
          values.emplace_back(
              QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, i)),
                         sqlite3_column_bytes(statement, i)));
          break;
        default:
          values.emplace_back(std::monostate{});
          break;
      }
    }
    rows->emplace_back(columns, std::move(values));
  }
  const bool failed = rc != SQLITE_DONE;
  if (failed) {
    const char* message = sqlite3_errmsg(db_);
    // The message is copied before the cleanup below, since later SQLite calls may change the
    // connection's error text.
    SqlException error(message ? message : sqlite3_errstr(rc), sqlite3_extended_errcode(db_));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    afterStatement(prepared, true);
    throw error;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  afterStatement(prepared, false);
}

// After BEGIN and an INSERT into t, t is only pending. COMMIT turns autocommit back on and t
// becomes committed, whereas ROLLBACK fires the hook first, so t is dropped. A single statement
// outside a transaction passes through both sets in one call. If a statement fails inside a
// transaction that stays open, earlier pending tables are kept.
void SqlSession::afterStatement(const Prepared& prepared, bool failed) {
  if (!failed) pendingWrites_.insert(prepared.writes.begin(), prepared.writes.end());
  if (sqlite3_get_autocommit(db_)) {
    // No transaction is open any more: what was pending either committed or was rolled back.
    if (!rolledBack_ && !failed)
      committedWrites_.insert(pendingWrites_.begin(), pendingWrites_.end());
    pendingWrites_.clear();
    rolledBack_ = false;
  }
}

SqlRows SqlSession::query(std::string_view sql, const SqlParams& params) {
  Prepared& prepared = prepare(sql);
  bind(prepared.statement, params);
  SqlRows rows;
  step(prepared, &rows);
  return rows;
}

std::int64_t SqlSession::execute(std::string_view sql, const SqlParams& params) {
  Prepared& prepared = prepare(sql);
  bind(prepared.statement, params);
  step(prepared, nullptr);
  return sqlite3_changes(db_);
}

// Opens no transaction itself. Unless the caller has one, each row commits on its own, and a
// failure at the third row leaves the first two stored.
void SqlSession::executeBatch(std::string_view sql, const std::vector<SqlParams>& rows) {
  Prepared& prepared = prepare(sql);
  for (const SqlParams& params : rows) {
    bind(prepared.statement, params);
    step(prepared, nullptr);
  }
}

// SQLite reports 0 for a new file, which migrate() takes as the signal to create the tables.
int SqlSession::userVersion() {
  const SqlRows rows = query("PRAGMA user_version");
  return rows.empty() ? 0 : static_cast<int>(sqlInteger(rows.front().at(0)));
}

void SqlSession::setUserVersion(int version) {
  // An integer of ours, not outside text: PRAGMA takes no bound parameters.
  execute("PRAGMA user_version = " + std::to_string(version));
}

// Has to run before any statement reads the file; the setup callback in SqlWorker::open() comes
// early enough for that.
void SqlSession::setKey(const QByteArray& key) {
  const int rc = sqlite3_key(db_, key.constData(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) fail(rc);
}

bool SqlSession::inTransaction() const {
  // Also true inside an outermost SAVEPOINT, which turns autocommit off just as BEGIN does.
  return sqlite3_get_autocommit(db_) == 0;
}

TableSet SqlSession::tablesRead(std::string_view sql) {
  // After a query with the same text this is a cache lookup. Text not seen before is prepared here
  // and can throw.
  return prepare(sql).reads;
}

TableSet SqlSession::takeCommittedWrites() {
  // Empties the set, so a commit is reported to one caller only.
  return std::exchange(committedWrites_, {});
}

}  // namespace quillmarsh
