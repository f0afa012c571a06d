// Written by hand, not generated (see app_database.g.h).
#include "core/storage/app_database.g.h"

namespace quillmarsh {

namespace {

// The column takes no default, so a row inserted without it has nothing to fall back on. Text is
// the assumed type, so integer columns such as last_synced_at must pass SqlType::integer
// themselves.
ColumnSpec required(const char* name, const char* field, SqlType type = SqlType::text) {
  return {.name = name, .field = field, .type = type, .required = true};
}
// The default is an SQL literal, so its single quotes belong to the string passed in: "'new'"
// stands for the word new and "''" for the empty string. The column is neither nullable nor marked
// required, because the default covers a missing value.
ColumnSpec text(const char* name, const char* field, const char* defaultLiteral) {
  return {.name = name, .field = field, .defaultLiteral = QString::fromLatin1(defaultLiteral)};
}
// Nullable and without a default; the matching record field is a std::optional, where no value
// stands for NULL.
ColumnSpec optionalText(const char* name, const char* field) {
  return {.name = name, .field = field, .nullable = true};
}
ColumnSpec optionalInteger(const char* name, const char* field) {
  return {.name = name, .field = field, .type = SqlType::integer, .nullable = true};
}
// SQLite has no boolean storage type, so the column is an integer that defaults to 0, and the
// boolean mark tells it apart from a plain integer column.
ColumnSpec flag(const char* name, const char* field) {
  return {.name = name,
          .field = field,
          .type = SqlType::integer,
          .defaultLiteral = QStringLiteral("0"),
          .boolean = true};
}

}  // namespace

// The key is account_id alone, so an account has at most one session row. The columns stand in the
// same order as the members() tuples of StoredSession and SessionsCompanion; a column added here
// needs a field and a tuple entry in both.
const TableSchema& sessionsSchema() {
  // A function-local static is built on the first call, once even when threads race, and lives
  // until the program ends. Callers can therefore keep the reference or its address, and no other
  // static object can see it before it is built.
  static const TableSchema schema{
      .name = "sessions",
      .columns = {required("account_id", "accountId"), required("user_id", "userId"),
                  required("account_name", "accountName"), required("username", "username"),
                  text("first_name", "firstName", "''"), text("last_name", "lastName", "''"),
                  flag("is_admin", "isAdmin"), flag("dnd_enabled", "dndEnabled"),
                  flag("is_agent", "isAgent"),
                  text("queue_status", "queueStatus", "'not_logged_in'"),
                  optionalInteger("queue_session_started_at", "queueSessionStartedAt"),
                  optionalText("caller_id_number", "callerIdNumber"),
                  text("caller_id_options_json", "callerIdOptionsJson", "'[]'"),
                  optionalText("realm", "realm"), optionalText("presence_id", "presenceId"),
                  optionalText("voicemail_box_id", "voicemailBoxId"),
                  required("last_synced_at", "lastSyncedAt", SqlType::integer)},
      .primaryKey = {"account_id"}};
  return schema;
}

// The key joins account and id, so two accounts may each hold a contact with the same id, while
// within one account an id occurs once.
const TableSchema& contactRowsSchema() {
  static const TableSchema schema{
      .name = "contact_rows",
      .columns = {required("id", "id"), required("account_id", "accountId"),
                  required("name", "name"), text("extension", "extension", "''"),
                  text("email", "email", "''"), flag("is_favorite", "isFavorite"),
                  flag("is_hidden", "isHidden"),
                  required("last_synced_at", "lastSyncedAt", SqlType::integer)},
      .primaryKey = {"account_id", "id"}};
  return schema;
}

// The key does not involve is_selected, so the schema sets no limit on how many devices of one
// account carry that flag.
const TableSchema& deviceRowsSchema() {
  static const TableSchema schema{
      .name = "device_rows",
      .columns = {required("id", "id"), required("account_id", "accountId"),
                  required("name", "name"), text("username", "username", "''"),
                  flag("is_in_use", "isInUse"), flag("is_selected", "isSelected"),
                  required("last_synced_at", "lastSyncedAt", SqlType::integer)},
      .primaryKey = {"account_id", "id"}};
  return schema;
}

// mailbox_id is required but not part of the key: within one account a message id names one row,
// whichever mailbox it belongs to. A row inserted without a folder lands in 'new'.
const TableSchema& voicemailRowsSchema() {
  static const TableSchema schema{
      .name = "voicemail_rows",
      .columns = {required("id", "id"), required("account_id", "accountId"),
                  required("mailbox_id", "mailboxId"), text("caller_name", "callerName", "''"),
                  text("caller_number", "callerNumber", "''"),
                  optionalInteger("timestamp", "timestamp"),
                  optionalInteger("duration_ms", "durationMs"), text("folder", "folder", "'new'"),
                  text("transcript", "transcript", "''"),
                  required("last_synced_at", "lastSyncedAt", SqlType::integer)},
      .primaryKey = {"account_id", "id"}};
  return schema;
}

// There is no account column and the key is the preference name alone, so a preference is shared
// by the whole installation and writing a name again concerns the same row.
const TableSchema& appPreferencesSchema() {
  static const TableSchema schema{
      .name = "app_preferences",
      .columns = {required("key", "key"), required("value", "value"),
                  required("updated_at", "updatedAt", SqlType::integer)},
      .primaryKey = {"key"}};
  return schema;
}

// The call's id within its account is the key, which is what lets a second save of the same call
// meet the first row instead of adding another. A missing number becomes the empty string, a
// missing duration stays NULL.
const TableSchema& callHistoryRowsSchema() {
  static const TableSchema schema{
      .name = "call_history_rows",
      .columns = {required("id", "id"), required("account_id", "accountId"),
                  required("type", "type"), required("name", "name"),
                  text("number", "number", "''"), required("ended_at", "endedAt", SqlType::integer),
                  optionalInteger("duration_seconds", "durationSeconds")},
      .primaryKey = {"account_id", "id"}};
  return schema;
}

// The list holds plain pointers to the static schemas above, which it does not own and which
// outlive every use during the run. A new table has to be added here as well as given its own
// function.
const std::vector<const TableSchema*>& allTableSchemas() {
  static const std::vector<const TableSchema*> all{
      &sessionsSchema(),      &contactRowsSchema(),    &deviceRowsSchema(),
      &voicemailRowsSchema(), &appPreferencesSchema(), &callHistoryRowsSchema()};
  return all;
}

// The parameters are exactly the columns the schema marks as required. The other slots stay
// absent, so that an insert can leave them to their defaults: is_admin to 0, queue_status to
// 'not_logged_in', realm to NULL.
SessionsCompanion SessionsCompanion::insert(QString accountId, QString userId, QString accountName,
                                            QString username, WallTime lastSyncedAt) {
  SessionsCompanion companion;
  companion.accountId = std::move(accountId);
  companion.userId = std::move(userId);
  companion.accountName = std::move(accountName);
  companion.username = std::move(username);
  companion.lastSyncedAt = lastSyncedAt;
  return companion;
}

// Three neighbouring parameters are QStrings, so the compiler accepts id and accountId in the
// wrong order; both are key columns.
ContactRowsCompanion ContactRowsCompanion::insert(QString id, QString accountId, QString name,
                                                  WallTime lastSyncedAt) {
  ContactRowsCompanion companion;
  companion.id = std::move(id);
  companion.accountId = std::move(accountId);
  companion.name = std::move(name);
  companion.lastSyncedAt = lastSyncedAt;
  return companion;
}

DeviceRowsCompanion DeviceRowsCompanion::insert(QString id, QString accountId, QString name,
                                                WallTime lastSyncedAt) {
  DeviceRowsCompanion companion;
  companion.id = std::move(id);
  companion.accountId = std::move(accountId);
  companion.name = std::move(name);
  companion.lastSyncedAt = lastSyncedAt;
  return companion;
}

VoicemailRowsCompanion VoicemailRowsCompanion::insert(QString id, QString accountId,
                                                      QString mailboxId, WallTime lastSyncedAt) {
  VoicemailRowsCompanion companion;
  companion.id = std::move(id);
  companion.accountId = std::move(accountId);
  companion.mailboxId = std::move(mailboxId);
  companion.lastSyncedAt = lastSyncedAt;
  return companion;
}

// This table has no optional columns, so the companion comes back with every slot filled.
AppPreferencesCompanion AppPreferencesCompanion::insert(QString key, QString value,
                                                        WallTime updatedAt) {
  AppPreferencesCompanion companion;
  companion.key = std::move(key);
  companion.value = std::move(value);
  companion.updatedAt = updatedAt;
  return companion;
}

// The number and the duration are not parameters because the schema can do without them; a caller
// that knows them sets the slots afterwards.
CallHistoryRowsCompanion CallHistoryRowsCompanion::insert(QString id, QString accountId,
                                                          QString type, QString name,
                                                          WallTime endedAt) {
  CallHistoryRowsCompanion companion;
  companion.id = std::move(id);
  companion.accountId = std::move(accountId);
  companion.type = std::move(type);
  companion.name = std::move(name);
  companion.endedAt = endedAt;
  return companion;
}

}  // namespace quillmarsh
