/*
 * Joins each table's schema to C++ types, so that generic helpers can turn rows into records and
 * records into column values without code per table. Each record and companion names its schema
 * through schema() and lists its fields as member pointers through members(); comparison, text
 * form and conversion work from these. TypedTable then binds one record and one companion to a
 * database object. The column list in the .cpp file, the fields and both members() tuples have to
 * change together. The two macros exist only within this header and are undefined once the last
 * companion is declared.
 */
#pragma once
// Written by hand, not generated: no tool writes or reads this file, so edit it as any other
// source. The ".g" is the name the layout gives the tables' declarations, kept apart from the
// database object and its queries (app_database.h).
//
// The six tables of the local database, in schema order: their schemas (exact column types,
// nullability, defaults, CHECK constraints and primary keys), one row record per table (a
// complete row), one companion per table (a partial row for inserts and upserts) and the table
// descriptors that AppDatabase holds.
//
// Encodings: text is TEXT; integers, booleans (0 or 1, CHECKed) and times (whole seconds since
// 1970 UTC, read back as that instant) are INTEGER.

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include <QString>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/persistence/table.h"

namespace quillmarsh {

// Declared ahead of the structs because their inline schema() functions call these. Each returns a
// reference to one object that stays the same for the whole run.
const TableSchema& sessionsSchema();
const TableSchema& contactRowsSchema();
const TableSchema& deviceRowsSchema();
const TableSchema& voicemailRowsSchema();
const TableSchema& appPreferencesSchema();
const TableSchema& callHistoryRowsSchema();
// The six, in schema order.
const std::vector<const TableSchema*>& allTableSchemas();

// Row records: equal when every field is equal; hashed over every field; text form
// "Name(field: value, …)" in column order.
#define QUILLMARSH_ROW_RECORD(Type)                      \
  friend bool operator==(const Type& a, const Type& b) { \
    return recordsEqual(a, b);                           \
  }                                                      \
  QString toString() const {                             \
    return recordText(*this);                            \
  }                                                      \
  std::size_t hash() const {                             \
    return recordHash(*this);                            \
  }                                                      \
  static constexpr const char* recordName = #Type;

// The std::optional fields are exactly the nullable columns of the schema. The initial values here
// are not the SQL defaults: a fresh record has an empty queueStatus, not 'not_logged_in', and an
// empty callerIdOptionsJson, not '[]'.
struct StoredSession {
  QString accountId{};
  QString userId{};
  QString accountName{};
  QString username{};
  QString firstName{};
  QString lastName{};
  bool isAdmin = false;
  bool dndEnabled = false;
  bool isAgent = false;
  QString queueStatus{};
  // No value means NULL in the column, which is distinct from a default WallTime.
  std::optional<WallTime> queueSessionStartedAt{};
  std::optional<QString> callerIdNumber{};
  QString callerIdOptionsJson{};
  std::optional<QString> realm{};
  std::optional<QString> presenceId{};
  std::optional<QString> voicemailBoxId{};
  WallTime lastSyncedAt{};

  static const TableSchema& schema() { return sessionsSchema(); }
  // C++ cannot list a struct's fields by itself, so the generic helpers know only those named
  // here. A field left out would still compile but would be missed by equality, hash and text
  // form. Keep the order of the schema's columns, since the text form follows it.
  static constexpr auto members() {
    using S = StoredSession;
    return std::make_tuple(&S::accountId, &S::userId, &S::accountName, &S::username, &S::firstName,
                           &S::lastName, &S::isAdmin, &S::dndEnabled, &S::isAgent, &S::queueStatus,
                           &S::queueSessionStartedAt, &S::callerIdNumber, &S::callerIdOptionsJson,
                           &S::realm, &S::presenceId, &S::voicemailBoxId, &S::lastSyncedAt);
  }
  // The macro comes after members() for reading only; inside a class the order does not matter to
  // function bodies. The type's name is turned into text, so recordName is "StoredSession" here
  // and must be given the struct's own name.
  QUILLMARSH_ROW_RECORD(StoredSession)
};

// Every column of this table is non-null, so no field is optional; an absent extension or email is
// the empty string.
struct StoredContact {
  QString id{};
  QString accountId{};
  QString name{};
  QString extension{};
  QString email{};
  bool isFavorite = false;
  bool isHidden = false;
  WallTime lastSyncedAt{};

  static const TableSchema& schema() { return contactRowsSchema(); }
  static constexpr auto members() {
    using S = StoredContact;
    return std::make_tuple(&S::id, &S::accountId, &S::name, &S::extension, &S::email,
                           &S::isFavorite, &S::isHidden, &S::lastSyncedAt);
  }
  QUILLMARSH_ROW_RECORD(StoredContact)
};

// accountId and id together identify the row; id alone may repeat across accounts.
struct StoredDevice {
  QString id{};
  QString accountId{};
  QString name{};
  QString username{};
  bool isInUse = false;
  bool isSelected = false;
  WallTime lastSyncedAt{};

  static const TableSchema& schema() { return deviceRowsSchema(); }
  static constexpr auto members() {
    using S = StoredDevice;
    return std::make_tuple(&S::id, &S::accountId, &S::name, &S::username, &S::isInUse,
                           &S::isSelected, &S::lastSyncedAt);
  }
  QUILLMARSH_ROW_RECORD(StoredDevice)
};

// The texts that may be missing are empty strings, while the two numbers are optional, so an
// unknown duration stays apart from a duration of 0.
struct StoredVoicemail {
  QString id{};
  QString accountId{};
  QString mailboxId{};
  QString callerName{};
  QString callerNumber{};
  // Kept as the bare integer of the column, unlike lastSyncedAt, so it does not pass through the
  // conversion to WallTime and whoever reads it must interpret it.
  std::optional<std::int64_t> timestamp{};
  std::optional<std::int64_t> durationMs{};
  QString folder{};
  QString transcript{};
  WallTime lastSyncedAt{};

  static const TableSchema& schema() { return voicemailRowsSchema(); }
  static constexpr auto members() {
    using S = StoredVoicemail;
    return std::make_tuple(&S::id, &S::accountId, &S::mailboxId, &S::callerName, &S::callerNumber,
                           &S::timestamp, &S::durationMs, &S::folder, &S::transcript,
                           &S::lastSyncedAt);
  }
  QUILLMARSH_ROW_RECORD(StoredVoicemail)
};

// The value is text whatever it represents, so a caller that stores a number or a flag does its
// own conversion.
struct StoredAppPreference {
  QString key{};
  QString value{};
  WallTime updatedAt{};

  static const TableSchema& schema() { return appPreferencesSchema(); }
  static constexpr auto members() {
    using S = StoredAppPreference;
    return std::make_tuple(&S::key, &S::value, &S::updatedAt);
  }
  QUILLMARSH_ROW_RECORD(StoredAppPreference)
};

// The only record tied to an account that has no lastSyncedAt; its one time is endedAt, which
// every row must have.
struct StoredCallHistory {
  QString id{};
  QString accountId{};
  QString type{};
  QString name{};
  QString number{};
  WallTime endedAt{};
  // No value and 0 are different: the first is NULL in the column, the second a call with a length
  // of zero.
  std::optional<std::int64_t> durationSeconds{};

  static const TableSchema& schema() { return callHistoryRowsSchema(); }
  static constexpr auto members() {
    using S = StoredCallHistory;
    return std::make_tuple(&S::id, &S::accountId, &S::type, &S::name, &S::number, &S::endedAt,
                           &S::durationSeconds);
  }
  QUILLMARSH_ROW_RECORD(StoredCallHistory)
};

// Companions: one slot per column, absent unless given. `insert` takes the table's required
// values; set any other slot before writing.
#define QUILLMARSH_COMPANION(Type)                       \
  friend bool operator==(const Type& a, const Type& b) { \
    return recordsEqual(a, b);                           \
  }                                                      \
  QString toString() const {                             \
    return recordText(*this);                            \
  }                                                      \
  static constexpr const char* recordName = #Type;

// The fields match StoredSession one for one, each wrapped in a Value that also knows whether it
// was given. A slot holding false or an empty string is therefore given and differs from one that
// was never set, which matters when a partial row must leave other columns alone.
struct SessionsCompanion {
  Value<QString> accountId;
  Value<QString> userId;
  Value<QString> accountName;
  Value<QString> username;
  Value<QString> firstName;
  Value<QString> lastName;
  Value<bool> isAdmin;
  Value<bool> dndEnabled;
  Value<bool> isAgent;
  Value<QString> queueStatus;
  // A nullable column has three states: absent, given as std::nullopt for NULL, or given with a
  // time. To clear the column, give the slot an empty optional; leaving the slot absent says
  // nothing about the column.
  Value<std::optional<WallTime>> queueSessionStartedAt;
  Value<std::optional<QString>> callerIdNumber;
  Value<QString> callerIdOptionsJson;
  Value<std::optional<QString>> realm;
  Value<std::optional<QString>> presenceId;
  Value<std::optional<QString>> voicemailBoxId;
  Value<WallTime> lastSyncedAt;

  // A shorthand that fills the required columns. A companion built without it starts with every
  // slot absent, which suits a partial row that names only some columns.
  static SessionsCompanion insert(QString accountId, QString userId, QString accountName,
                                  QString username, WallTime lastSyncedAt);
  static const TableSchema& schema() { return sessionsSchema(); }
  // Same fields in the same order as StoredSession::members(), but pointing at Value slots; a
  // change to one tuple belongs in the other too.
  static constexpr auto members() {
    using S = SessionsCompanion;
    return std::make_tuple(&S::accountId, &S::userId, &S::accountName, &S::username, &S::firstName,
                           &S::lastName, &S::isAdmin, &S::dndEnabled, &S::isAgent, &S::queueStatus,
                           &S::queueSessionStartedAt, &S::callerIdNumber, &S::callerIdOptionsJson,
                           &S::realm, &S::presenceId, &S::voicemailBoxId, &S::lastSyncedAt);
  }
  // Gives equality and text form but, unlike the macro for records, no hash(), so code that needs
  // a hash has to work on the row record.
  QUILLMARSH_COMPANION(SessionsCompanion)
};

// extension, email and the two flags have defaults in the schema, so an insert may leave these
// four slots absent.
struct ContactRowsCompanion {
  Value<QString> id;
  Value<QString> accountId;
  Value<QString> name;
  Value<QString> extension;
  Value<QString> email;
  Value<bool> isFavorite;
  Value<bool> isHidden;
  Value<WallTime> lastSyncedAt;

  static ContactRowsCompanion insert(QString id, QString accountId, QString name,
                                     WallTime lastSyncedAt);
  static const TableSchema& schema() { return contactRowsSchema(); }
  static constexpr auto members() {
    using S = ContactRowsCompanion;
    return std::make_tuple(&S::id, &S::accountId, &S::name, &S::extension, &S::email,
                           &S::isFavorite, &S::isHidden, &S::lastSyncedAt);
  }
  QUILLMARSH_COMPANION(ContactRowsCompanion)
};

// insert() leaves username, isInUse and isSelected absent; set them on the result when the values
// are known.
struct DeviceRowsCompanion {
  Value<QString> id;
  Value<QString> accountId;
  Value<QString> name;
  Value<QString> username;
  Value<bool> isInUse;
  Value<bool> isSelected;
  Value<WallTime> lastSyncedAt;

  static DeviceRowsCompanion insert(QString id, QString accountId, QString name,
                                    WallTime lastSyncedAt);
  static const TableSchema& schema() { return deviceRowsSchema(); }
  static constexpr auto members() {
    using S = DeviceRowsCompanion;
    return std::make_tuple(&S::id, &S::accountId, &S::name, &S::username, &S::isInUse,
                           &S::isSelected, &S::lastSyncedAt);
  }
  QUILLMARSH_COMPANION(DeviceRowsCompanion)
};

// timestamp and durationMs are the nullable columns, hence the optional inside the Value; folder,
// transcript and the caller texts fall back to their schema defaults when absent.
struct VoicemailRowsCompanion {
  Value<QString> id;
  Value<QString> accountId;
  Value<QString> mailboxId;
  Value<QString> callerName;
  Value<QString> callerNumber;
  Value<std::optional<std::int64_t>> timestamp;
  Value<std::optional<std::int64_t>> durationMs;
  Value<QString> folder;
  Value<QString> transcript;
  Value<WallTime> lastSyncedAt;

  static VoicemailRowsCompanion insert(QString id, QString accountId, QString mailboxId,
                                       WallTime lastSyncedAt);
  static const TableSchema& schema() { return voicemailRowsSchema(); }
  static constexpr auto members() {
    using S = VoicemailRowsCompanion;
    return std::make_tuple(&S::id, &S::accountId, &S::mailboxId, &S::callerName, &S::callerNumber,
                           &S::timestamp, &S::durationMs, &S::folder, &S::transcript,
                           &S::lastSyncedAt);
  }
  QUILLMARSH_COMPANION(VoicemailRowsCompanion)
};

// The slot named value is an ordinary column of the table; it is itself wrapped in the Value
// template, like key and updatedAt.
struct AppPreferencesCompanion {
  Value<QString> key;
  Value<QString> value;
  Value<WallTime> updatedAt;

  static AppPreferencesCompanion insert(QString key, QString value, WallTime updatedAt);
  static const TableSchema& schema() { return appPreferencesSchema(); }
  static constexpr auto members() {
    using S = AppPreferencesCompanion;
    return std::make_tuple(&S::key, &S::value, &S::updatedAt);
  }
  QUILLMARSH_COMPANION(AppPreferencesCompanion)
};

// type is a plain string at this level, so nothing here checks it against the known kinds of call.
struct CallHistoryRowsCompanion {
  Value<QString> id;
  Value<QString> accountId;
  Value<QString> type;
  Value<QString> name;
  Value<QString> number;
  Value<WallTime> endedAt;
  Value<std::optional<std::int64_t>> durationSeconds;

  static CallHistoryRowsCompanion insert(QString id, QString accountId, QString type, QString name,
                                         WallTime endedAt);
  static const TableSchema& schema() { return callHistoryRowsSchema(); }
  static constexpr auto members() {
    using S = CallHistoryRowsCompanion;
    return std::make_tuple(&S::id, &S::accountId, &S::type, &S::name, &S::number, &S::endedAt,
                           &S::durationSeconds);
  }
  QUILLMARSH_COMPANION(CallHistoryRowsCompanion)
};

#undef QUILLMARSH_ROW_RECORD
#undef QUILLMARSH_COMPANION

// A table of one database object: the descriptor with its row record and companion.
template <typename Record, typename Companion>
class TypedTable : public TableDescriptor {
 public:
  using RowRecord = Record;
  using Insertable = Companion;

  // The pointer is untyped, and AppDatabase passes its own `this` while its members are still
  // being built, so the constructor must only hand it on and not use the object behind it. Without
  // an alias the table goes by its schema name.
  explicit TypedTable(const void* database, std::optional<QString> alias = std::nullopt)
      : TableDescriptor(Record::schema(), database, std::move(alias)) {}

  // The row record from a result row keyed by column name ("prefix.column" with a prefix).
  Record map(const SqlRow& row, const QString& tablePrefix = {}) const {
    return recordFromRow<Record>(row, tablePrefix);
  }
  // Turns the record into column values and lets the base class check them against the schema. The
  // qualified call is needed: the overloads in this class hide the base's function of the same
  // name.
  VerificationResult validateIntegrity(const Record& row, bool isInserting = false) const {
    return TableDescriptor::validateIntegrity(recordColumns(row), isInserting);
  }
  // The same check for a partial row. Pass isInserting as true for a new row; it is false unless
  // given, and the base class receives it unchanged.
  VerificationResult validateIntegrity(const Companion& row, bool isInserting = false) const {
    return TableDescriptor::validateIntegrity(recordColumns(row), isInserting);
  }
  // Returns a new descriptor for the same database object and leaves this one as it was. That lets
  // one query name the same table twice, for instance in a self-join.
  TypedTable createAlias(const QString& alias) const { return TypedTable(database(), alias); }
};

using SessionsTable = TypedTable<StoredSession, SessionsCompanion>;
using ContactRowsTable = TypedTable<StoredContact, ContactRowsCompanion>;
using DeviceRowsTable = TypedTable<StoredDevice, DeviceRowsCompanion>;
using VoicemailRowsTable = TypedTable<StoredVoicemail, VoicemailRowsCompanion>;
using AppPreferencesTable = TypedTable<StoredAppPreference, AppPreferencesCompanion>;
using CallHistoryRowsTable = TypedTable<StoredCallHistory, CallHistoryRowsCompanion>;

}  // namespace quillmarsh
