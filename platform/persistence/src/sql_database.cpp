#define SQLITE_HAS_CODEC 1
#include "quillmarsh/persistence/sql_database.h"

#include <sqlite3.h>

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <set>

namespace quillmarsh {

namespace {

std::exception_ptr closedError() {
  return std::make_exception_ptr(SqlStateException("The database is closed."));
}

}  // namespace

// Lives on the database's thread and is touched only there.
class SqlWorker : public QObject {
 public:
  SqlWorker(SqlDatabaseOptions options, QPointer<SqlDatabase> loop)
      : options_(std::move(options)), loop_(std::move(loop)) {}

  void runJob(const std::function<void(SqlSession&)>& work, bool inTransaction,
              const std::function<void(std::exception_ptr)>& done) {
    std::exception_ptr error;
    try {
      SqlSession& session = open();
      if (inTransaction) {
        session.execute("BEGIN IMMEDIATE");
        try {
          work(session);
          session.execute("COMMIT");
        } catch (...) {
          rollback(session);
          throw;
        }
      } else {
        work(session);
        // A job that left a transaction open did not mean to commit it.
        if (session.inTransaction()) rollback(session);
      }
    } catch (...) {
      error = std::current_exception();
    }
    // The refresh is queued before the caller hears of the commit, so that whatever the caller
    // sends next runs after it: each awaited commit gets its own emission.
    noteWrites();
    toLoop([done, error]() { done(error); });
  }

  void addWatch(std::uint64_t id, std::string sql, SqlParams params) {
    auto& watch = watches_[id];
    watch.sql = std::move(sql);
    watch.params = std::move(params);
    runWatch(id, watch);
  }

  void removeWatch(std::uint64_t id) { watches_.erase(id); }

  void close(const std::function<void(std::exception_ptr)>& done) {
    session_.reset();
    closed_ = true;
    watches_.clear();
    if (done) toLoop([done]() { done(nullptr); });
  }

 private:
  struct Watch {
    std::string sql;
    SqlParams params;
    // Empty until a run has told which tables the query reads: then every write refreshes it.
    TableSet tables;
  };

  template <typename F>
  void toLoop(F call) {
    if (loop_) QMetaObject::invokeMethod(loop_.data(), std::move(call), Qt::QueuedConnection);
  }

  static void rollback(SqlSession& session) {
    try {
      if (session.inTransaction()) session.execute("ROLLBACK");
    } catch (...) {
      // The rollback of a failed transaction failing leaves nothing better to report.
    }
  }

  SqlSession& open() {
    if (failure_) std::rethrow_exception(failure_);
    if (closed_) std::rethrow_exception(closedError());
    if (session_) return *session_;

    const QFileInfo file(options_.path);
    if (!QDir().mkpath(file.absolutePath())) {
      throw SqlStateException("The database folder could not be created: " +
                              file.absolutePath().toStdString());
    }
    sqlite3* db = nullptr;
    const QByteArray path = QFile::encodeName(options_.path);
    const int rc =
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      const int code = db ? sqlite3_extended_errcode(db) : rc;
      sqlite3_close_v2(db);
      throw SqlException(message, code);
    }
    session_.reset(new SqlSession(db, options_.path));
    int stored = 0;
    try {
      if (options_.setup) options_.setup(*session_);
      // Reading the header here makes a key that does not fit the file an error of the opening,
      // which the next statement may retry, not one of the versioning.
      stored = session_->userVersion();
    } catch (...) {
      session_.reset();
      throw;
    }
    if (options_.migration) {
      try {
        migrate(*session_, *options_.migration, stored);
      } catch (...) {
        failure_ = std::current_exception();
        session_.reset();
        auto report = options_.onVersioningFailed;
        auto failure = failure_;
        if (report) toLoop([report, failure]() { report(failure); });
        throw;
      }
    }
    session_->takeCommittedWrites();
    return *session_;
  }

  static void migrate(SqlSession& session, const SchemaMigration& migration, int stored) {
    if (stored == migration.version) return;
    if (stored > migration.version) throw SchemaTooNewException(stored, migration.version);
    // The steps run in one transaction: a failing step leaves the tables and the version as they
    // were, so the next start runs the same steps on the same file.
    session.execute("BEGIN IMMEDIATE");
    try {
      if (stored == 0) {
        if (migration.onCreate) migration.onCreate(session);
      } else if (migration.onUpgrade) {
        migration.onUpgrade(session, stored, migration.version);
      }
      session.setUserVersion(migration.version);
      session.execute("COMMIT");
    } catch (...) {
      rollback(session);
      throw;
    }
  }

  void runWatch(std::uint64_t id, Watch& watch) {
    std::shared_ptr<const SqlRows> rows;
    std::exception_ptr error;
    try {
      SqlSession& session = open();
      rows = std::make_shared<const SqlRows>(session.query(watch.sql, watch.params));
      watch.tables = session.tablesRead(watch.sql);
    } catch (...) {
      error = std::current_exception();
    }
    auto loop = loop_;
    toLoop([loop, id, rows, error]() {
      if (loop) loop->deliverRows(id, rows, error);
    });
  }

  // After a job: marks the live queries over the tables it committed, and queues one refresh
  // behind the jobs already waiting, so that a burst of writes costs one run per query.
  void noteWrites() {
    if (!session_) return;
    const TableSet written = session_->takeCommittedWrites();
    if (written.empty()) return;
    for (const auto& [id, watch] : watches_) {
      bool touched = watch.tables.empty();
      for (const QString& table : watch.tables) touched = touched || written.count(table) > 0;
      if (touched) dirty_.insert(id);
    }
    if (dirty_.empty() || refreshQueued_) return;
    refreshQueued_ = true;
    QMetaObject::invokeMethod(
        this, [this]() { refresh(); }, Qt::QueuedConnection);
  }

  void refresh() {
    refreshQueued_ = false;
    const auto dirty = std::exchange(dirty_, {});
    for (const std::uint64_t id : dirty) {
      auto found = watches_.find(id);
      if (found != watches_.end()) runWatch(id, found->second);
    }
    noteWrites();
  }

  SqlDatabaseOptions options_;
  QPointer<SqlDatabase> loop_;
  std::unique_ptr<SqlSession> session_;
  std::exception_ptr failure_;
  bool closed_ = false;
  std::map<std::uint64_t, Watch> watches_;
  std::set<std::uint64_t> dirty_;
  bool refreshQueued_ = false;
};

void LiveQuerySubscription::cancel() {
  if (database_ && id_ != 0) database_->removeListener(id_);
  id_ = 0;
}

SqlDatabase::SqlDatabase(SqlDatabaseOptions options, QObject* parent)
    : QObject(parent), onVersioningFailed_(options.onVersioningFailed) {
  // The callback is delivered through the loop-side copy, so that it never runs after this
  // object is gone.
  options.onVersioningFailed = [self = QPointer<SqlDatabase>(this)](std::exception_ptr error) {
    if (self && self->onVersioningFailed_) self->onVersioningFailed_(error);
  };
  thread_.setObjectName(QStringLiteral("quillmarsh-sql"));
  worker_ = new SqlWorker(std::move(options), QPointer<SqlDatabase>(this));
  worker_->moveToThread(&thread_);
  thread_.start();
}

SqlDatabase::~SqlDatabase() {
  listeners_.clear();
  stopWorker();
}

void SqlDatabase::stopWorker() {
  if (!worker_) return;
  SqlWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker,
      [worker]() {
        worker->close({});
        // Posted events run in order, so every job sent before this one has run.
        QThread::currentThread()->quit();
      },
      Qt::QueuedConnection);
  thread_.wait();
  delete worker_;
  worker_ = nullptr;
}

void SqlDatabase::post(std::function<void(SqlSession&)> work, bool inTransaction,
                       std::function<void(std::exception_ptr)> done) {
  if (closed_ || !worker_) {
    done(closedError());
    return;
  }
  SqlWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker,
      [worker, work = std::move(work), inTransaction, done = std::move(done)]() {
        worker->runJob(work, inTransaction, done);
      },
      Qt::QueuedConnection);
}

QCoro::Task<SqlRows> SqlDatabase::select(std::string sql, SqlParams params) {
  return run([sql = std::move(sql), params = std::move(params)](SqlSession& session) {
    return session.query(sql, params);
  });
}

QCoro::Task<std::int64_t> SqlDatabase::execute(std::string sql, SqlParams params) {
  return run([sql = std::move(sql), params = std::move(params)](SqlSession& session) {
    return session.execute(sql, params);
  });
}

LiveQuery<SqlRows> SqlDatabase::watch(std::string sql, SqlParams params) {
  return LiveQuery<SqlRows>(QPointer<SqlDatabase>(this), std::move(sql), std::move(params),
                            [](const SqlRows& rows) { return rows; });
}

QCoro::Task<> SqlDatabase::close() {
  if (closed_ || !worker_) co_return;
  closed_ = true;
  listeners_.clear();
  auto completer = std::make_shared<Completer<>>();
  SqlWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker,
      [worker, completer]() {
        worker->close([completer](std::exception_ptr) { completer->complete(); });
      },
      Qt::QueuedConnection);
  co_await completer->future();
  stopWorker();
}

std::uint64_t SqlDatabase::addListener(std::string sql, SqlParams params,
                                       std::function<void(const SqlRows&)> onRows,
                                       std::function<void(std::exception_ptr)> onError) {
  if (closed_ || !worker_) {
    if (onError) onError(closedError());
    return 0;
  }
  const std::uint64_t id = nextListener_++;
  listeners_.emplace(id, Listener{std::move(onRows), std::move(onError)});
  SqlWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker,
      [worker, id, sql = std::move(sql), params = std::move(params)]() {
        worker->addWatch(id, sql, params);
      },
      Qt::QueuedConnection);
  return id;
}

void SqlDatabase::removeListener(std::uint64_t id) {
  if (listeners_.erase(id) == 0 || !worker_) return;
  SqlWorker* worker = worker_;
  QMetaObject::invokeMethod(
      worker, [worker, id]() { worker->removeWatch(id); }, Qt::QueuedConnection);
}

void SqlDatabase::deliverRows(std::uint64_t id, std::shared_ptr<const SqlRows> rows,
                              std::exception_ptr error) {
  auto found = listeners_.find(id);
  if (found == listeners_.end()) return;
  // The callback is copied before it runs: it may cancel its own subscription.
  if (error) {
    auto onError = found->second.onError;
    if (onError) onError(error);
    return;
  }
  auto onRows = found->second.onRows;
  onRows(*rows);
}

}  // namespace quillmarsh
