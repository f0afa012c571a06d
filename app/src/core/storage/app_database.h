#pragma once
// The encrypted local database: the signed-in account's cached data (session, contacts, devices,
// voicemail, call history) and the installation's preferences, in the file
// "quillmarsh_tarnwick_v2.sqlite" of the application-support folder.
//
//   auto connection = co_await openEncryptedDatabase(co_await vault.readOrCreateDatabaseKey());
//   AppDatabase db(std::move(connection));
//   co_await db.saveSession(session);
//   auto subscription = db.watchContacts(accountId).listen([](const QList<Contact>& list) {…});
//   co_await db.close();
//
// Every operation runs its statements on the database's worker thread and completes when they
// have run; operations issued meanwhile are queued. A failing statement inside a transaction
// rolls the whole transaction back and the operation fails with the engine's error. Rows are
// turned into records on the event loop; the time labels are made against the clock's "today".

#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/storage/app_database.g.h"
// The queries write and read back the features' own records (the session, the softphone's
// lists): one of the few places core/ reads features/ (scripts/check-dependencies lists them).
#include "features/auth/domain/session_models.h"
#include "features/softphone/domain/softphone_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/persistence/sql_database.h"

namespace quillmarsh {

class AppLog;

inline constexpr const char* kDatabaseFileName = "quillmarsh_tarnwick_v2.sqlite";

struct OpenDatabaseOptions {
  // The application-support folder; when empty, the platform's per-user one.
  QString supportFolder{};
  // The query that must answer with a row on an engine that encrypts. Tests point it at a
  // pragma the engine does not know, which is what an engine without encryption sees.
  std::string cipherProbe = "PRAGMA cipher;";
  // Where a failed versioning is logged; when null, the application's log.
  AppLog* log = nullptr;
};

// The connection of the database file, its worker started and the file not yet touched: the
// first statement opens it, applies the key, checks that the engine encrypts, turns on foreign
// keys and the write-ahead log, and brings the schema to version 5. Fails at once with "The
// database encryption key is missing." for an empty key.
QCoro::Task<std::unique_ptr<SqlDatabase>> openEncryptedDatabase(QString key,
                                                                OpenDatabaseOptions options = {});

// The connection of `openEncryptedDatabase`, already opened once; and, when the file there could
// not be read under the key (the key was lost with the keyring, the file came from another login
// or a restore), the path the unreadable file was moved to. Such a file is kept under a dated name
// beside the new one, never deleted, and the new file starts empty. Any other failure of the
// opening (a full disk, a folder that cannot be written) is raised as it is.
struct ReadableDatabase {
  std::unique_ptr<SqlDatabase> connection;
  std::optional<QString> setAsideAt;
};
QCoro::Task<ReadableDatabase> openReadableDatabase(QString key, OpenDatabaseOptions options = {},
                                                   Clock& clock = Clock::system());

// The sentence the sign-in screen shows after a start that set the saved data aside.
inline constexpr const char* kUnreadableDataSetAside =
    "The data saved on this computer could not be read, so it was kept aside and Quillmarsh "
    "started afresh. Sign in to continue.";

class AppDatabase {
 public:
  static constexpr int schemaVersion = 5;
  // Creates the six tables on an empty file, runs the steps from versions 1 to 4 on an older
  // one.
  static SchemaMigration migration();

  // Does not touch the file.
  explicit AppDatabase(std::unique_ptr<SqlDatabase> connection, Clock& clock = Clock::system());

  const SessionsTable& sessions() const { return sessions_; }
  const ContactRowsTable& contactRows() const { return contactRows_; }
  const DeviceRowsTable& deviceRows() const { return deviceRows_; }
  const VoicemailRowsTable& voicemailRows() const { return voicemailRows_; }
  const AppPreferencesTable& appPreferences() const { return appPreferences_; }
  const CallHistoryRowsTable& callHistoryRows() const { return callHistoryRows_; }
  // The six descriptors in schema order.
  std::vector<const TableDescriptor*> allSchemaEntities() const;

  SqlDatabase& connection() { return *db_; }

  // Session.
  QCoro::Task<> saveSession(UserSession session);
  QCoro::Task<std::optional<UserSession>> currentSession();
  // One transaction: the session, then the preference `key` written with `value`, or deleted
  // when there is none (the sign-in and its remembered identity take effect together).
  QCoro::Task<> saveSessionAndPreference(UserSession session, QString key,
                                         std::optional<QString> value);
  // Empties every account table; the preferences stay.
  QCoro::Task<> clearUserData();

  // Preferences.
  QCoro::Task<std::optional<QString>> readPreference(QString key);
  QCoro::Task<> writePreference(QString key, QString value);
  QCoro::Task<> deletePreference(QString key);

  // Contacts, devices and voicemail of one account.
  QCoro::Task<> replaceContacts(QString accountId, QList<Contact> contacts);
  QCoro::Task<> replaceDevices(QString accountId, QList<UserDevice> devices);
  QCoro::Task<QList<UserDevice>> devicesForAccount(QString accountId);
  QCoro::Task<> selectDevice(QString accountId, QString deviceId);
  QCoro::Task<> replaceVoicemails(QString accountId, QString mailboxId,
                                  QList<VoicemailMessage> messages);
  QCoro::Task<> clearVoicemails(QString accountId);
  QCoro::Task<> updateVoicemailTranscript(QString accountId, QString messageId, QString transcript);
  QCoro::Task<> updateVoicemailFolder(QString accountId, QString folder, QString messageId);
  QCoro::Task<> deleteVoicemail(QString accountId, QString messageId);

  // Call history: saving the same call again overwrites its row.
  QCoro::Task<> addCallHistoryEntry(QString accountId, QString callId, CallType type, QString name,
                                    QString number, WallTime endedAt, Micros duration);

  // Live lists of one account.
  LiveQuery<QList<RecentCall>> watchCallHistory(const QString& accountId);
  LiveQuery<QList<VoicemailMessage>> watchVoicemails(const QString& accountId);
  LiveQuery<QList<UserDevice>> watchDevices(const QString& accountId);
  LiveQuery<QList<Contact>> watchContacts(const QString& accountId);

  QCoro::Task<> close();

 private:
  // A checked row, its time taken from the clock now.
  ColumnValues sessionColumns(const UserSession& session) const;
  ColumnValues preferenceColumns(const QString& key, const QString& value) const;

  std::unique_ptr<SqlDatabase> db_;
  Clock& clock_;
  SessionsTable sessions_{this};
  ContactRowsTable contactRows_{this};
  DeviceRowsTable deviceRows_{this};
  VoicemailRowsTable voicemailRows_{this};
  AppPreferencesTable appPreferences_{this};
  CallHistoryRowsTable callHistoryRows_{this};
};

// The row mappings and labels, shared with the tests.
QStringList decodeStringList(const QString& text);
QString formatCallDuration(std::int64_t seconds);
QString formatCallTime(WallTime instant, WallTime now);
RecentCall recentCallFromRow(const StoredCallHistory& row, WallTime now);
VoicemailMessage voicemailFromRow(const StoredVoicemail& row);
Contact contactFromRow(const StoredContact& row);
UserDevice deviceFromRow(const StoredDevice& row);

}  // namespace quillmarsh
