#pragma once
// One SQLite (SQLCipher) database file, owned by a worker thread of its own. The event loop sends
// each job to the worker as a message and receives the result as a message; the worker runs the
// jobs one at a time in the order sent. Nothing touches the file on the event loop.
//
//   SqlDatabase db({.path = file, .setup = [key](SqlSession& s) { s.setKey(key); ... },
//                   .migration = SchemaMigration{5, createAll, upgrade}});
//   SqlRows rows = co_await db.select("SELECT * FROM \"t\" WHERE \"id\" = ?", {id});
//   co_await db.transaction([rows](SqlSession& s) { s.execute(...); s.executeBatch(...); });
//   auto subscription = db.watch("SELECT * FROM \"t\"").listen([](const SqlRows& rows) { ... });
//
// Opening is lazy: the first job opens the file (creating it and its folder), runs `setup` and then
// the versioning. A failing open or setup closes the file again and fails that job; the next job
// tries again. A failing versioning is kept: that job and every later one fail with its error and
// the file is not opened again. The versioning runs in one transaction, so a failing step leaves
// the file exactly as it was, and a file of a newer version than `migration.version` is refused
// (SchemaTooNewException) without being changed.
//
// A job given to `transaction` runs between BEGIN IMMEDIATE and COMMIT; when it raises, the
// transaction is rolled back and the error reaches the caller. Statements issued meanwhile wait,
// since the worker runs one job at a time. Live queries are re-run after every committed job that
// wrote one of the tables they read, never in the middle of a transaction, and emit their rows on
// the event loop.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/persistence/sql_session.h"
#include "quillmarsh/persistence/sql_value.h"

namespace quillmarsh {

struct SchemaMigration {
  // The schema version this program writes (SQLite's user version).
  int version = 1;
  // A file without a schema (user version 0).
  std::function<void(SqlSession&)> onCreate{};
  // A file of an older version: receives the stored version and `version`.
  std::function<void(SqlSession&, int from, int to)> onUpgrade{};
};

struct SqlDatabaseOptions {
  // The database file; its folder is created when missing.
  QString path{};
  // Runs on the worker right after the file is opened, before anything else (key, pragmas).
  std::function<void(SqlSession&)> setup{};
  std::optional<SchemaMigration> migration{};
  // Called on the event loop once when the versioning fails for good.
  std::function<void(std::exception_ptr)> onVersioningFailed{};
};

class SqlWorker;
class SqlDatabase;

class LiveQuerySubscription {
 public:
  LiveQuerySubscription(QPointer<SqlDatabase> database, std::uint64_t id)
      : database_(std::move(database)), id_(id) {}
  ~LiveQuerySubscription() { cancel(); }
  LiveQuerySubscription(const LiveQuerySubscription&) = delete;
  LiveQuerySubscription& operator=(const LiveQuerySubscription&) = delete;
  // No value is delivered after this, also none already on its way.
  void cancel();

 private:
  QPointer<SqlDatabase> database_;
  std::uint64_t id_;
};

// A query whose result is delivered when it is first listened to and again after every committed
// change to a table it reads. Each listener has its own registration. `T` is what the rows are
// mapped to on the event loop; each emitted value is a new one.
template <typename T>
class LiveQuery {
 public:
  using Mapper = std::function<T(const SqlRows&)>;

  LiveQuery(QPointer<SqlDatabase> database, std::string sql, SqlParams params, Mapper mapper)
      : database_(std::move(database)),
        sql_(std::move(sql)),
        params_(std::move(params)),
        mapper_(std::move(mapper)) {}

  // `onError` receives a failed run (the stream goes on with the next change).
  std::unique_ptr<LiveQuerySubscription> listen(
      std::function<void(const T&)> onData,
      std::function<void(std::exception_ptr)> onError = {}) const;

  template <typename U>
  LiveQuery<U> map(std::function<U(const T&)> next) const {
    auto first = mapper_;
    return LiveQuery<U>(database_, sql_, params_,
                        [first, next](const SqlRows& rows) { return next(first(rows)); });
  }

 private:
  QPointer<SqlDatabase> database_;
  std::string sql_;
  SqlParams params_;
  Mapper mapper_;
};

class SqlDatabase : public QObject {
 public:
  explicit SqlDatabase(SqlDatabaseOptions options, QObject* parent = nullptr);
  // Closes the file (waiting for the job that runs) and ends the worker.
  ~SqlDatabase() override;

  // Runs `job(SqlSession&)` on the worker; each statement commits on its own.
  template <typename Job>
  auto run(Job job) -> QCoro::Task<std::invoke_result_t<Job, SqlSession&>> {
    return submit<std::invoke_result_t<Job, SqlSession&>>(std::move(job), false);
  }
  // Runs `job(SqlSession&)` on the worker inside one transaction.
  template <typename Job>
  auto transaction(Job job) -> QCoro::Task<std::invoke_result_t<Job, SqlSession&>> {
    return submit<std::invoke_result_t<Job, SqlSession&>>(std::move(job), true);
  }

  QCoro::Task<SqlRows> select(std::string sql, SqlParams params = {});
  QCoro::Task<std::int64_t> execute(std::string sql, SqlParams params = {});

  LiveQuery<SqlRows> watch(std::string sql, SqlParams params = {});

  // Ends the connection; the worker closes the file. Every job sent afterwards fails.
  QCoro::Task<> close();
  bool isClosed() const { return closed_; }

  // Internal: the plumbing of live queries.
  std::uint64_t addListener(std::string sql, SqlParams params,
                            std::function<void(const SqlRows&)> onRows,
                            std::function<void(std::exception_ptr)> onError);
  void removeListener(std::uint64_t id);
  void deliverRows(std::uint64_t id, std::shared_ptr<const SqlRows> rows, std::exception_ptr error);

 private:
  struct Listener {
    std::function<void(const SqlRows&)> onRows;
    std::function<void(std::exception_ptr)> onError;
  };

  // Sends `work` to the worker; `done` runs on the loop with the job's error (or none).
  void post(std::function<void(SqlSession&)> work, bool inTransaction,
            std::function<void(std::exception_ptr)> done);
  void stopWorker();

  template <typename T, typename Job>
  QCoro::Task<T> submit(Job job, bool inTransaction) {
    auto completer = std::make_shared<Completer<T>>();
    auto result = std::make_shared<std::optional<detail::StoredValue<T>>>();
    post(
        [job = std::move(job), result](SqlSession& session) mutable {
          if constexpr (std::is_void_v<T>) {
            job(session);
            result->emplace();
          } else {
            result->emplace(job(session));
          }
        },
        inTransaction,
        [completer, result](std::exception_ptr error) {
          if (error) {
            completer->completeError(error);
          } else if constexpr (std::is_void_v<T>) {
            completer->complete();
          } else {
            completer->complete(std::move(**result));
          }
        });
    co_return co_await completer->future();
  }

  QThread thread_;
  SqlWorker* worker_ = nullptr;
  bool closed_ = false;
  std::uint64_t nextListener_ = 1;
  std::unordered_map<std::uint64_t, Listener> listeners_;
  std::function<void(std::exception_ptr)> onVersioningFailed_;
};

template <typename T>
std::unique_ptr<LiveQuerySubscription> LiveQuery<T>::listen(
    std::function<void(const T&)> onData, std::function<void(std::exception_ptr)> onError) const {
  if (!database_) {
    if (onError) onError(std::make_exception_ptr(SqlStateException("The database is closed.")));
    return std::make_unique<LiveQuerySubscription>(nullptr, 0);
  }
  auto mapper = mapper_;
  auto errors = onError;
  const auto id = database_->addListener(
      sql_, params_,
      [mapper, onData = std::move(onData), errors](const SqlRows& rows) {
        std::optional<T> value;
        try {
          value.emplace(mapper(rows));
        } catch (...) {
          if (errors) errors(std::current_exception());
          return;
        }
        onData(*value);
      },
      std::move(onError));
  return std::make_unique<LiveQuerySubscription>(database_, id);
}

}  // namespace quillmarsh
