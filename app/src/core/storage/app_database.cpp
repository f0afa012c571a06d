#include "core/storage/app_database.h"

#include <QDateTime>
#include <QFile>
#include <QHash>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh {

namespace {

constexpr const char* kDeletePreference = "DELETE FROM \"app_preferences\" WHERE \"key\" = ?";

std::string sql(const QString& text) {
  return text.toStdString();
}

// Rows of `schema` for one account, in the given order.
std::string selectForAccount(const TableSchema& schema, const char* orderBy) {
  // The order clause is pasted in as SQL text, so it must be a literal from the code; the account
  // id is the statement's one bound parameter.
  return sql(QStringLiteral("SELECT * FROM ") + quoteIdentifier(schema.name) +
             QStringLiteral(" WHERE \"account_id\" = ? ORDER BY ") + QLatin1String(orderBy));
}

std::string deleteForAccount(const TableSchema& schema) {
  return sql(QStringLiteral("DELETE FROM ") + quoteIdentifier(schema.name) +
             QStringLiteral(" WHERE \"account_id\" = ?"));
}

// Keeps the order of the rows, so the ORDER BY of a query carries through to the lists built from
// it.
template <typename Record>
std::vector<Record> recordsOf(const SqlRows& rows) {
  std::vector<Record> records;
  records.reserve(rows.size());
  for (const auto& row : rows) records.push_back(recordFromRow<Record>(row));
  return records;
}

UserSession sessionFromRow(const StoredSession& row) {
  UserSession session;
  session.userId = row.userId;
  session.accountId = row.accountId;
  session.accountName = row.accountName;
  session.username = row.username;
  session.firstName = row.firstName;
  session.lastName = row.lastName;
  session.isAdmin = row.isAdmin;
  session.dndEnabled = row.dndEnabled;
  session.isAgent = row.isAgent;
  session.queueStatus = row.queueStatus;
  session.queueSessionStartedAt = row.queueSessionStartedAt;
  session.callerIdNumber = row.callerIdNumber;
  // The column holds the JSON array text that sessionColumns writes.
  session.callerIdOptions = decodeStringList(row.callerIdOptionsJson);
  session.realm = row.realm;
  session.presenceId = row.presenceId;
  session.voicemailBoxId = row.voicemailBoxId;
  return session;
}

// Trimming serves the test only: "  " gives the fallback, while " Ann " comes back with its
// spaces.
QString blankOr(const QString& text, const char* fallback) {
  return text.trimmed().isEmpty() ? QString::fromLatin1(fallback) : text;
}

}  // namespace

QCoro::Task<std::unique_ptr<SqlDatabase>> openEncryptedDatabase(QString key,
                                                                OpenDatabaseOptions options) {
  // In a coroutine this exception reaches the caller when the task is awaited, not at the call
  // itself.
  if (key.isEmpty()) throw SqlStateException("The database encryption key is missing.");
  const QString folder =
      options.supportFolder.isEmpty() ? applicationSupportFolder() : options.supportFolder;
  if (folder.isEmpty()) {
    throw SqlStateException("The application-support folder of this user is not available.");
  }
  const QByteArray keyBytes = key.toUtf8();
  // sqlite3_key takes the same text passphrase as "PRAGMA key = '…'", without the key ever
  // becoming SQL text.
  auto setup = [keyBytes, probe = options.cipherProbe](SqlSession& session) {
    // The key has to come before any statement that touches the file, because the engine needs it
    // to read the very first page.
    session.setKey(keyBytes);
    if (session.query(probe).empty()) {
      throw SqlStateException("Encrypted SQLite engine is not available.");
    }
    // SQLite keeps foreign-key enforcement per connection, so it is switched on at every opening.
    // The WAL mode in the next statement is what creates the "-wal" and "-shm" files that setAside
    // has to move too.
    session.execute("PRAGMA foreign_keys = ON;");
    session.execute("PRAGMA journal_mode = WAL;");
  };
  // Building the object does not yet prove the key: a wrong one shows at the first statement,
  // which is why openReadableDatabase runs a query straight after this.
  co_return std::make_unique<SqlDatabase>(SqlDatabaseOptions{
      .path = folder + u'/' + QLatin1String(kDatabaseFileName),
      .setup = std::move(setup),
      .migration = AppDatabase::migration(),
      .onVersioningFailed = [log = options.log](std::exception_ptr error) {
        (log ? *log : AppLog::instance())
            .error(LogSource::storage, QStringLiteral("app_database.migration"), error);
      }});
}

namespace {

// SQLITE_NOTADB: the engine's answer for a file that is not a database under this key.
constexpr int kNotADatabase = 26;

// Rethrows the stored exception to get its type back, so the pointer must not be null. Anything
// other than an SqlException counts as "not a key problem", which keeps the file where it is.
bool unreadableUnderKey(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SqlException& error) {
    // The low byte is SQLite's primary result code and the higher bits hold extended detail: 26
    // and 282 (256 + 26) both match.
    return (error.code() & 0xff) == kNotADatabase;
  } catch (...) {
    return false;
  }
}

// Moves the file and its write-ahead log files to "<name>.unreadable-<UTC time>" (a number
// added when that name is taken); returns the new path of the file.
QString setAside(const QString& path, WallTime now) {
  QString stamp = QString::fromStdString(formatUtcTime(now));
  // Windows file names cannot hold colons, so a time such as 10:20:30 becomes 10-20-30.
  stamp.replace(u':', u'-');
  QString target = path + QStringLiteral(".unreadable-") + stamp;
  // QFile::rename does not overwrite, so a free name is needed for the database and for its log.
  // The first clash is answered with the ending "-2", the next with "-3".
  for (int n = 2; QFile::exists(target) || QFile::exists(target + QStringLiteral("-wal")); ++n) {
    target = path + QStringLiteral(".unreadable-") + stamp + u'-' + QString::number(n);
  }
  // The database goes first: if it cannot be moved, the exception leaves its log files beside it
  // and nothing is started in its place.
  if (!QFile::rename(path, target)) {
    throw SqlStateException("The unreadable database could not be moved aside: " +
                            path.toStdString());
  }
  // SQLite finds these files by the database's name. Moved with the same suffixes they still
  // belong to the old file, whose latest commits may exist only in the log, and do not lie beside
  // the new database.
  for (const char* suffix : {"-wal", "-shm"}) {
    const QString companion = path + QLatin1String(suffix);
    if (QFile::exists(companion)) QFile::rename(companion, target + QLatin1String(suffix));
  }
  return target;
}

}  // namespace

// Opens the database, proves it with a query and, only when the key does not fit the file, closes
// it, sets it aside and opens a new one under the same key. setAsideAt is assigned on that path
// alone, so the caller can tell the two outcomes apart. The clock is held by reference and must
// live until the task ends.
QCoro::Task<ReadableDatabase> openReadableDatabase(QString key, OpenDatabaseOptions options,
                                                   Clock& clock) {
  AppLog& log = options.log ? *options.log : AppLog::instance();
  const QString folder =
      options.supportFolder.isEmpty() ? applicationSupportFolder() : options.supportFolder;
  ReadableDatabase result;
  // Key and options are passed as copies because the second opening below may need them again.
  auto opening = openEncryptedDatabase(key, options);
  result.connection = co_await std::move(opening);
  // co_await is not allowed inside a catch handler, so the exception is kept here and the closing
  // is awaited after the block.
  std::exception_ptr failure;
  try {
    // The first statement opens the file, applies the key and brings the schema up to date.
    co_await result.connection->select("SELECT count(*) FROM sqlite_master;");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return result;
  // Closed in either case; a file that fails for another reason (a full disk, a folder that
  // cannot be written) keeps that failure.
  auto closing = result.connection->close();
  co_await std::move(closing);
  // Released before the file is renamed: Windows refuses to move a file that is open, and
  // elsewhere an open handle would go on using the moved one.
  result.connection.reset();
  if (!unreadableUnderKey(failure)) std::rethrow_exception(failure);
  const QString path = folder + u'/' + QLatin1String(kDatabaseFileName);
  result.setAsideAt = setAside(path, clock.now());
  log.write(LogSeverity::warning, LogSource::storage,
            QStringLiteral("The saved data could not be read under the stored key; the file was "
                           "kept aside and a new one started"),
            {.operation = QStringLiteral("app_database.openReadableDatabase"),
             .error = failure,
             .retain = true});
  auto reopening = openEncryptedDatabase(std::move(key), std::move(options));
  result.connection = co_await std::move(reopening);
  // Forces the new file to be created and its schema built now. A failure here is not caught, so
  // one call sets aside at most one file.
  co_await result.connection->select("SELECT count(*) FROM sqlite_master;");
  co_return result;
}

// A new file gets all current tables at once; an older one runs every step above its version, in
// order. From version 3, for example, the steps for 4 and 5 run. A schema change therefore needs a
// higher schemaVersion and a further step at the end.
SchemaMigration AppDatabase::migration() {
  return SchemaMigration{
      schemaVersion,
      [](SqlSession& session) {
        for (const TableSchema* schema : allTableSchemas()) {
          session.execute(sql(schema->createStatement()));
        }
      },
      [](SqlSession& session, int from, int) {
        // The create statements in these steps use the present table definition, not that of the
        // version in question. A later step that adds a column to such a table must first check
        // whether it is already there, as the email step does.
        if (from < 2) session.execute(sql(appPreferencesSchema().createStatement()));
        if (from < 3) session.execute(sql(callHistoryRowsSchema().createStatement()));
        if (from < 4) {
          session.execute(sql(sessionsSchema().addColumnStatement(u"queue_session_started_at")));
        }
        // SQLite cannot add a column "if not exists" and fails on a duplicate, so the table's
        // column list, one row per column, is searched first.
        if (from < 5) {
          bool hasEmail = false;
          for (const auto& column : session.query("PRAGMA table_info(contact_rows)")) {
            hasEmail = hasEmail || sqlText(column["name"]) == QLatin1String("email");
          }
          if (!hasEmail) session.execute(sql(contactRowsSchema().addColumnStatement(u"email")));
        }
      }};
}

// The clock is kept by reference and must outlive this object; watchCallHistory also hands its
// address to the live query.
AppDatabase::AppDatabase(std::unique_ptr<SqlDatabase> connection, Clock& clock)
    : db_(std::move(connection)), clock_(clock) {}

std::vector<const TableDescriptor*> AppDatabase::allSchemaEntities() const {
  return {&sessions_,      &contactRows_,    &deviceRows_,
          &voicemailRows_, &appPreferences_, &callHistoryRows_};
}

// Builds the complete row, stamped with the present time, which lets currentSession find the
// newest session. Validation happens here, before any job reaches the database.
ColumnValues AppDatabase::sessionColumns(const UserSession& session) const {
  auto row = SessionsCompanion::insert(session.accountId, session.userId, session.accountName,
                                       session.username, clock_.now());
  // Every column is given, so that the update half overwrites the whole row.
  row.firstName = session.firstName;
  row.lastName = session.lastName;
  row.isAdmin = session.isAdmin;
  row.dndEnabled = session.dndEnabled;
  row.isAgent = session.isAgent;
  row.queueStatus = session.queueStatus;
  row.queueSessionStartedAt = session.queueSessionStartedAt;
  row.callerIdNumber = session.callerIdNumber;
  // The list is stored as JSON text in a single column, and decodeStringList reverses this on
  // reading.
  Json options = Json::array();
  for (const QString& option : session.callerIdOptions) options.push_back(option);
  row.callerIdOptionsJson = QString::fromStdString(dumpJson(options));
  row.realm = session.realm;
  row.presenceId = session.presenceId;
  row.voicemailBoxId = session.voicemailBoxId;
  ensureValid(row, true);
  return recordColumns(row);
}

ColumnValues AppDatabase::preferenceColumns(const QString& key, const QString& value) const {
  const auto row = AppPreferencesCompanion::insert(key, value, clock_.now());
  ensureValid(row, true);
  return recordColumns(row);
}

// The values are computed before the job is handed over, so the job owns all it needs and does not
// refer back to the session.
QCoro::Task<> AppDatabase::saveSession(UserSession session) {
  auto job = [values = sessionColumns(session)](SqlSession& s) {
    upsertRow(s, sessionsSchema(), values);
  };
  co_await db_->run(std::move(job));
}

// Without a value the preference is deleted; an empty string is still a value and takes the write
// branch. The shared transaction prevents a session from being saved without its matching
// preference change, or the reverse.
QCoro::Task<> AppDatabase::saveSessionAndPreference(UserSession session, QString key,
                                                    std::optional<QString> value) {
  std::optional<ColumnValues> preference;
  if (value) preference = preferenceColumns(key, *value);
  auto job = [values = sessionColumns(session), key, preference](SqlSession& s) {
    upsertRow(s, sessionsSchema(), values);
    if (preference) {
      upsertRow(s, appPreferencesSchema(), *preference);
    } else {
      s.execute(kDeletePreference, {key});
    }
  };
  co_await db_->transaction(std::move(job));
}

QCoro::Task<std::optional<UserSession>> AppDatabase::currentSession() {
  // At most one row is expected; after a sign-out that failed to clear the table, the newest
  // written session is the one that is signed in.
  const std::string statement =
      "SELECT * FROM \"sessions\" ORDER BY \"last_synced_at\" DESC LIMIT 1";
  const SqlRows rows = co_await db_->select(statement);
  if (rows.empty()) co_return std::nullopt;
  co_return sessionFromRow(recordFromRow<StoredSession>(rows.front()));
}

// Empties these tables for all accounts, in one transaction so that no session remains without its
// data or the other way round. app_preferences is not in the list, so preferences outlive a
// sign-out; a new table with user data has to be added here.
QCoro::Task<> AppDatabase::clearUserData() {
  auto job = [](SqlSession& s) {
    for (const TableSchema* schema :
         {&voicemailRowsSchema(), &deviceRowsSchema(), &contactRowsSchema(),
          &callHistoryRowsSchema(), &sessionsSchema()}) {
      s.execute(sql(QStringLiteral("DELETE FROM ") + quoteIdentifier(schema->name)));
    }
  };
  co_await db_->transaction(std::move(job));
}

// A missing key gives nullopt, which keeps it distinct from a preference stored as empty text.
QCoro::Task<std::optional<QString>> AppDatabase::readPreference(QString key) {
  const std::string statement = "SELECT \"value\" FROM \"app_preferences\" WHERE \"key\" = ?";
  SqlParams params{key};
  const SqlRows rows = co_await db_->select(statement, std::move(params));
  if (rows.empty()) co_return std::nullopt;
  co_return sqlText(rows.front().at(0));
}

QCoro::Task<> AppDatabase::writePreference(QString key, QString value) {
  auto job = [values = preferenceColumns(key, value)](SqlSession& s) {
    upsertRow(s, appPreferencesSchema(), values);
  };
  co_await db_->run(std::move(job));
}

// Deleting a key that is not stored matches no row and is not an error.
QCoro::Task<> AppDatabase::deletePreference(QString key) {
  SqlParams params{key};
  co_await db_->execute(kDeletePreference, std::move(params));
}

// Replaces the account's contacts but keeps the stored favorite and hidden marks by contact id. If
// "a" is stored as a favorite and arrives without the mark, it stays one. A contact absent from
// the new list loses its marks with its row, and an empty list removes all of the account's
// contacts. Reading the marks, deleting and inserting share one transaction, so a failure restores
// the old rows.
QCoro::Task<> AppDatabase::replaceContacts(QString accountId, QList<Contact> contacts) {
  const WallTime now = clock_.now();
  std::vector<ColumnValues> rows;
  rows.reserve(std::size_t(contacts.size()));
  for (const Contact& contact : contacts) {
    auto row = ContactRowsCompanion::insert(contact.id, accountId, contact.name, now);
    row.extension = contact.extension;
    row.email = contact.email;
    row.isFavorite = contact.isFavorite;
    row.isHidden = contact.isHidden;
    ensureValid(row, true);
    rows.push_back(recordColumns(row));
  }
  auto job = [accountId, rows = std::move(rows)](SqlSession& s) mutable {
    // The user's own marks outlive the replacement for every contact that stays.
    QHash<QString, std::pair<bool, bool>> marks;
    for (const auto& row :
         s.query("SELECT \"id\", \"is_favorite\", \"is_hidden\" FROM \"contact_rows\" WHERE "
                 "\"account_id\" = ?",
                 {accountId})) {
      marks.insert(sqlText(row.at(0)), {sqlInteger(row.at(1)) != 0, sqlInteger(row.at(2)) != 0});
    }
    s.execute(deleteForAccount(contactRowsSchema()), {accountId});
    for (auto& row : rows) {
      // Every row was built by ContactRowsCompanion::insert with an id, which is what allows the
      // result of find to be dereferenced unchecked.
      const auto found = marks.constFind(sqlText(*row.find(u"id")));
      // A contact that was not stored before keeps the marks it arrived with.
      if (found == marks.constEnd()) continue;
      row.set(u"is_favorite", SqlCodec<bool>::encode(found->first));
      row.set(u"is_hidden", SqlCodec<bool>::encode(found->second));
    }
    insertRows(s, contactRowsSchema(), rows);
  };
  co_await db_->transaction(std::move(job));
}

// Replaces the account's devices and carries the selection over by device id.
QCoro::Task<> AppDatabase::replaceDevices(QString accountId, QList<UserDevice> devices) {
  const WallTime now = clock_.now();
  std::vector<ColumnValues> rows;
  for (const UserDevice& device : devices) {
    auto row = DeviceRowsCompanion::insert(device.id, accountId, device.name, now);
    row.username = device.username;
    row.isInUse = device.isInUse;
    row.isSelected = device.isSelected;
    ensureValid(row, true);
    rows.push_back(recordColumns(row));
  }
  auto job = [accountId, rows = std::move(rows)](SqlSession& s) mutable {
    // This must run before the delete, which removes the only stored record of the selection. If
    // the selected device is not in the new list, no row matches below and the incoming flags
    // stand.
    const SqlRows selected = s.query(
        "SELECT \"id\" FROM \"device_rows\" WHERE \"account_id\" = ? AND \"is_selected\" != 0 "
        "LIMIT 1",
        {accountId});
    s.execute(deleteForAccount(deviceRowsSchema()), {accountId});
    if (!selected.empty()) {
      const QString selectedId = sqlText(selected.front().at(0));
      for (auto& row : rows) {
        if (sqlText(*row.find(u"id")) == selectedId) row.set(u"is_selected", std::int64_t(1));
      }
    }
    insertRows(s, deviceRowsSchema(), rows);
  };
  co_await db_->transaction(std::move(job));
}

// The one-time counterpart of watchDevices, with the same order and conversion.
QCoro::Task<QList<UserDevice>> AppDatabase::devicesForAccount(QString accountId) {
  const std::string statement = selectForAccount(deviceRowsSchema(), "\"name\" ASC");
  SqlParams params{accountId};
  const SqlRows rows = co_await db_->select(statement, std::move(params));
  QList<UserDevice> devices;
  for (const auto& row : recordsOf<StoredDevice>(rows)) devices.append(deviceFromRow(row));
  co_return devices;
}

// Clearing the whole account first leaves at most one device selected, and the transaction hides
// the moment when none is. An id that matches no device of the account leaves it without a
// selection.
QCoro::Task<> AppDatabase::selectDevice(QString accountId, QString deviceId) {
  auto job = [accountId, deviceId](SqlSession& s) {
    s.execute("UPDATE \"device_rows\" SET \"is_selected\" = 0 WHERE \"account_id\" = ?",
              {accountId});
    s.execute(
        "UPDATE \"device_rows\" SET \"is_selected\" = 1 WHERE \"account_id\" = ? AND \"id\" = ?",
        {accountId, deviceId});
  };
  co_await db_->transaction(std::move(job));
}

// The delete goes by account and not by mailbox, so afterwards the account holds just the given
// messages. Unlike contacts and devices nothing is carried over: folder and transcript come from
// the incoming messages, in place of earlier local updates.
QCoro::Task<> AppDatabase::replaceVoicemails(QString accountId, QString mailboxId,
                                             QList<VoicemailMessage> messages) {
  const WallTime now = clock_.now();
  std::vector<ColumnValues> rows;
  for (const VoicemailMessage& message : messages) {
    auto row = VoicemailRowsCompanion::insert(message.id, accountId, mailboxId, now);
    row.callerName = message.callerName;
    row.callerNumber = message.callerNumber;
    row.timestamp = message.timestamp;
    row.durationMs = message.durationMs;
    row.folder = message.folder;
    row.transcript = message.transcript;
    ensureValid(row, true);
    rows.push_back(recordColumns(row));
  }
  auto job = [accountId, rows = std::move(rows)](SqlSession& s) {
    s.execute(deleteForAccount(voicemailRowsSchema()), {accountId});
    insertRows(s, voicemailRowsSchema(), rows);
  };
  co_await db_->transaction(std::move(job));
}

QCoro::Task<> AppDatabase::clearVoicemails(QString accountId) {
  const std::string statement = deleteForAccount(voicemailRowsSchema());
  SqlParams params{accountId};
  co_await db_->execute(statement, std::move(params));
}

QCoro::Task<> AppDatabase::updateVoicemailTranscript(QString accountId, QString messageId,
                                                     QString transcript) {
  const std::string statement =
      "UPDATE \"voicemail_rows\" SET \"transcript\" = ? WHERE \"account_id\" = ? AND \"id\" = ?";
  // Bound in the order of the question marks, which differs from the order of the method's
  // arguments.
  SqlParams params{transcript, accountId, messageId};
  co_await db_->execute(statement, std::move(params));
}

// The folder comes before the message id here, whereas updateVoicemailTranscript takes the id
// first. All three are QString, so the compiler does not notice a swap.
QCoro::Task<> AppDatabase::updateVoicemailFolder(QString accountId, QString folder,
                                                 QString messageId) {
  const std::string statement =
      "UPDATE \"voicemail_rows\" SET \"folder\" = ? WHERE \"account_id\" = ? AND \"id\" = ?";
  SqlParams params{folder, accountId, messageId};
  co_await db_->execute(statement, std::move(params));
}

// Matching the account as well as the id leaves a message with the same id under another account
// alone.
QCoro::Task<> AppDatabase::deleteVoicemail(QString accountId, QString messageId) {
  const std::string statement =
      "DELETE FROM \"voicemail_rows\" WHERE \"account_id\" = ? AND \"id\" = ?";
  SqlParams params{accountId, messageId};
  co_await db_->execute(statement, std::move(params));
}

// Written as an upsert, so recording the same call of an account again updates its row and does
// not add a second one.
QCoro::Task<> AppDatabase::addCallHistoryEntry(QString accountId, QString callId, CallType type,
                                               QString name, QString number, WallTime endedAt,
                                               Micros duration) {
  auto row = CallHistoryRowsCompanion::insert(callId, accountId, valueName(type), name, endedAt);
  row.number = number;
  // Zero or negative durations are stored as no value, and recentCallFromRow then leaves the
  // duration text unset. Positive ones are cut to whole seconds: 61.9 s becomes 61, and 0.4 s
  // becomes 0, which is still a stored value.
  row.durationSeconds =
      duration <= Micros(0)
          ? std::optional<std::int64_t>()
          : std::optional<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  ensureValid(row, true);
  auto job = [values = recordColumns(row)](SqlSession& s) {
    upsertRow(s, callHistoryRowsSchema(), values);
  };
  co_await db_->run(std::move(job));
}

// The mapping captures the clock's address and not this object, so the clock has to live as long
// as the query.
LiveQuery<QList<RecentCall>> AppDatabase::watchCallHistory(const QString& accountId) {
  Clock* clock = &clock_;
  return db_->watch(selectForAccount(callHistoryRowsSchema(), "\"ended_at\" DESC"), {accountId})
      .map<QList<RecentCall>>([clock](const SqlRows& rows) {
        // Read afresh for each result but once for all of its rows, so the "Today" and "Yesterday"
        // labels within one list agree.
        const WallTime now = clock->now();
        QList<RecentCall> calls;
        for (const auto& row : recordsOf<StoredCallHistory>(rows)) {
          calls.append(recentCallFromRow(row, now));
        }
        return calls;
      });
}

// The IS NULL term yields 0 for dated rows and 1 for undated ones, so sorting by it first puts the
// dated rows ahead.
LiveQuery<QList<VoicemailMessage>> AppDatabase::watchVoicemails(const QString& accountId) {
  // Newest first, rows without a time stamp last (the engine has no NULLS LAST).
  return db_
      ->watch(
          selectForAccount(voicemailRowsSchema(), "\"timestamp\" IS NULL ASC, \"timestamp\" DESC"),
          {accountId})
      .map<QList<VoicemailMessage>>([](const SqlRows& rows) {
        QList<VoicemailMessage> messages;
        for (const auto& row : recordsOf<StoredVoicemail>(rows)) {
          messages.append(voicemailFromRow(row));
        }
        return messages;
      });
}

LiveQuery<QList<UserDevice>> AppDatabase::watchDevices(const QString& accountId) {
  return db_->watch(selectForAccount(deviceRowsSchema(), "\"name\" ASC"), {accountId})
      .map<QList<UserDevice>>([](const SqlRows& rows) {
        QList<UserDevice> devices;
        for (const auto& row : recordsOf<StoredDevice>(rows)) devices.append(deviceFromRow(row));
        return devices;
      });
}

// Hidden contacts are delivered too; a reader that should leave them out has to check isHidden.
LiveQuery<QList<Contact>> AppDatabase::watchContacts(const QString& accountId) {
  return db_->watch(selectForAccount(contactRowsSchema(), "\"name\" ASC"), {accountId})
      .map<QList<Contact>>([](const SqlRows& rows) {
        QList<Contact> contacts;
        contacts.reserve(qsizetype(rows.size()));
        for (const auto& row : recordsOf<StoredContact>(rows)) contacts.append(contactFromRow(row));
        return contacts;
      });
}

QCoro::Task<> AppDatabase::close() {
  co_await db_->close();
}

// Valid JSON that is not an array gives an empty list, and elements that are not strings are
// skipped: ["a", 1, "b"] yields "a" and "b".
QStringList decodeStringList(const QString& text) {
  const Json value = parseJson(text.toStdString());
  QStringList list;
  if (!value.is_array()) return list;
  for (const auto& element : value) {
    if (element.is_string()) list.append(QString::fromStdString(element.get<std::string>()));
  }
  return list;
}

QString formatCallDuration(std::int64_t seconds) {
  return minutesAndSeconds(seconds);
}

// The label depends on the distance in local days: 0 and 1 give a word with the time of day, any
// other distance, negative ones included, the month, day and year without a time.
QString formatCallTime(WallTime instant, WallTime now) {
  const QDateTime local = localDateTime(instant);
  const std::int64_t distance = localDayDistance(instant, now);
  if (distance == 0) return QStringLiteral("Today, ") + twelveHourClock(local.time());
  if (distance == 1) return QStringLiteral("Yesterday, ") + twelveHourClock(local.time());
  return shortMonthName(local.date().month()) + u' ' + QString::number(local.date().day()) +
         QStringLiteral(", ") + QString::number(local.date().year());
}

RecentCall recentCallFromRow(const StoredCallHistory& row, WallTime now) {
  RecentCall call;
  call.id = row.id;
  // A stored type name that no longer maps to a CallType is shown as an incoming call, so the row
  // is not lost from the history.
  call.type = callTypeFromName(row.type).value_or(CallType::incoming);
  call.name = blankOr(row.name, "Unknown Caller");
  call.number = row.number;
  if (row.durationSeconds) call.duration = formatCallDuration(*row.durationSeconds);
  call.time = formatCallTime(row.endedAt, now);
  // Taken from the stored name and not from call.name, so the "Unknown Caller" placeholder does
  // not supply initials.
  call.initials = nameInitials(row.name);
  return call;
}

// Blank names and numbers are replaced only in the returned message; the row keeps what was
// received. The initials again come from the stored name.
VoicemailMessage voicemailFromRow(const StoredVoicemail& row) {
  VoicemailMessage message;
  message.id = row.id;
  message.callerName = blankOr(row.callerName, "Unknown Caller");
  message.callerNumber = blankOr(row.callerNumber, "Unknown");
  message.initials = nameInitials(row.callerName);
  message.transcript = row.transcript;
  message.folder = row.folder;
  message.timestamp = row.timestamp;
  message.durationMs = row.durationMs;
  return message;
}

// Presence is not taken from the row, so each contact starts as unknown. The initials are worked
// out at every read and so follow a changed name.
Contact contactFromRow(const StoredContact& row) {
  return Contact{.id = row.id,
                 .name = row.name,
                 .extension = row.extension,
                 .initials = nameInitials(row.name),
                 .email = row.email,
                 .presence = Presence::unknown,
                 .isFavorite = row.isFavorite,
                 .isHidden = row.isHidden};
}

UserDevice deviceFromRow(const StoredDevice& row) {
  return UserDevice{.id = row.id,
                    .name = row.name,
                    .username = row.username,
                    .isInUse = row.isInUse,
                    .isSelected = row.isSelected};
}

}  // namespace quillmarsh
