#pragma once
// Typed tables: the schema of a table as data (columns with SQL type, nullability, default and
// CHECK constraint, primary key), the descriptors built from it, the integrity check that runs
// before every insert and update, the statements built from it (CREATE, INSERT, upsert) and the
// codec between record fields and SQL values.
//
// A row record or a companion describes its fields once, in column order, as member pointers:
//
//   struct StoredThing {
//     QString id;
//     std::optional<QString> note;
//     static const TableSchema& schema();
//     static constexpr const char* recordName = "StoredThing";
//     static constexpr auto members() { return std::make_tuple(&StoredThing::id,
//     &StoredThing::note); }
//   };
//
// and recordColumns / recordFromRow / recordsEqual / recordHash / recordText do the rest. Column
// and table names come only from the schema; values are always bound as parameters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/persistence/sql_session.h"
#include "quillmarsh/persistence/sql_value.h"

namespace quillmarsh {

enum class SqlType { text, integer, real, blob };

struct ColumnSpec {
  QString name;   // SQL name
  QString field;  // the record field that carries it
  SqlType type = SqlType::text;
  bool nullable = false;
  std::optional<QString> defaultLiteral{};  // an SQL literal
  bool boolean = false;                     // stored as 0 or 1 with CHECK ("name" IN (0, 1))
  bool required = false;                    // an insert must supply it
};

struct TableSchema {
  QString name;
  std::vector<ColumnSpec> columns;
  QStringList primaryKey;

  const ColumnSpec* column(QStringView name) const;
  // "CREATE TABLE IF NOT EXISTS "t" (<column definitions>, PRIMARY KEY ("a", "b"));"
  QString createStatement() const;
  // ""name" TYPE NOT NULL|NULL [DEFAULT literal] [CHECK ("name" IN (0, 1))]"
  static QString columnDefinition(const ColumnSpec& column);
  // "ALTER TABLE "t" ADD COLUMN <definition>;"
  QString addColumnStatement(QStringView column) const;
};

// An SQL identifier in double quotes, inner quotes doubled.
QString quoteIdentifier(QStringView name);

// Column name to value, in the order the columns were put.
class ColumnValues {
 public:
  void put(const QString& column, SqlValue value) {
    entries_.emplace_back(column, std::move(value));
  }
  // Replaces the value of a column that was put, or puts it.
  void set(QStringView column, SqlValue value);
  const SqlValue* find(QStringView column) const;
  bool has(QStringView column) const { return find(column) != nullptr; }
  const std::vector<std::pair<QString, SqlValue>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<QString, SqlValue>> entries_;
};

// The integrity check's result: per failed column, the record field name and its message.
struct VerificationResult {
  std::vector<std::pair<QString, QString>> failures;
  bool isValid() const { return failures.empty(); }
  // "Sorry, <text> cannot be used for that because: \n• field: message\n…"
  QString message(const QString& insertableText) const;
};

VerificationResult validateIntegrity(const TableSchema& schema, const ColumnValues& values,
                                     bool isInserting);

class ColumnDescriptor {
 public:
  ColumnDescriptor(const ColumnSpec& spec, QString tableName)
      : spec_(&spec), tableName_(std::move(tableName)) {}
  const QString& name() const { return spec_->name; }
  // The table name the column qualifies with: the alias when there is one.
  const QString& tableName() const { return tableName_; }
  bool nullable() const { return spec_->nullable; }
  SqlType type() const { return spec_->type; }
  const std::optional<QString>& defaultLiteral() const { return spec_->defaultLiteral; }
  // "CHECK ("name" IN (0, 1))" for a boolean column, else empty.
  QString check() const;
  QString definition() const { return TableSchema::columnDefinition(*spec_); }
  // ""table"."name""
  QString qualifiedName() const;

 private:
  const ColumnSpec* spec_;
  QString tableName_;
};

// A table of one database object, optionally under an alias.
class TableDescriptor {
 public:
  TableDescriptor(const TableSchema& schema, const void* database,
                  std::optional<QString> alias = std::nullopt);

  const TableSchema& schema() const { return *schema_; }
  const QString& actualTableName() const { return schema_->name; }
  const QString& aliasedName() const { return alias_ ? *alias_ : schema_->name; }
  const std::optional<QString>& alias() const { return alias_; }
  const void* database() const { return database_; }
  const std::vector<ColumnDescriptor>& columns() const { return columns_; }
  std::vector<ColumnDescriptor> primaryKey() const;
  VerificationResult validateIntegrity(const ColumnValues& values, bool isInserting = false) const {
    return quillmarsh::validateIntegrity(*schema_, values, isInserting);
  }
  TableDescriptor createAlias(const QString& alias) const {
    return TableDescriptor(*schema_, database_, alias);
  }

  bool operator==(const TableDescriptor& other) const {
    return schema_ == other.schema_ && aliasedName() == other.aliasedName() &&
           database_ == other.database_;
  }
  std::size_t hash() const;

 private:
  const TableSchema* schema_;
  const void* database_;
  std::optional<QString> alias_;
  std::vector<ColumnDescriptor> columns_;
};

// Statements built from a schema. Run them on the worker (inside SqlDatabase jobs).
struct BuiltStatement {
  std::string sql;
  SqlParams params;
};
BuiltStatement insertStatement(const TableSchema& schema, const ColumnValues& values);
// Inserts every row with one prepared statement; all rows must put the same columns.
void insertRows(SqlSession& session, const TableSchema& schema,
                const std::vector<ColumnValues>& rows);
// An upsert keyed by the primary key, written for an engine without UPSERT syntax: UPDATE the row
// with that key, and INSERT when none was there, inside one savepoint. The row is never deleted
// and re-inserted, so no trigger or foreign-key action can fire on a replaced row.
void upsertRow(SqlSession& session, const TableSchema& schema, const ColumnValues& values);

// ---- The codec between record fields and SQL values ------------------------------------------

// A companion's slot: absent, or present with a value (for a NULL column the value may be none).
template <typename T>
struct Value {
  bool present = false;
  T value{};

  Value() = default;
  Value(T v) : present(true), value(std::move(v)) {}  // NOLINT: a present slot
  static Value absent() { return Value(); }
  bool operator==(const Value& other) const {
    return present == other.present && (!present || value == other.value);
  }
};

template <typename T>
struct SqlCodec;

template <>
struct SqlCodec<QString> {
  static SqlValue encode(const QString& v) { return v; }
  static QString decode(const SqlValue& v) { return sqlText(v); }
  static QString text(const QString& v) { return v; }
};

template <>
struct SqlCodec<bool> {
  static SqlValue encode(bool v) { return std::int64_t(v ? 1 : 0); }
  static bool decode(const SqlValue& v) { return sqlInteger(v) != 0; }
  static QString text(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
};

template <>
struct SqlCodec<std::int64_t> {
  static SqlValue encode(std::int64_t v) { return v; }
  static std::int64_t decode(const SqlValue& v) { return sqlInteger(v); }
  static QString text(std::int64_t v) { return QString::number(v); }
};

// A time is whole seconds since 1970 UTC; the fraction is dropped.
template <>
struct SqlCodec<WallTime> {
  static SqlValue encode(WallTime v) {
    return std::int64_t(std::chrono::floor<std::chrono::seconds>(v).time_since_epoch().count());
  }
  static WallTime decode(const SqlValue& v) {
    return WallTime(std::chrono::seconds(sqlInteger(v)));
  }
  static QString text(WallTime v);
};

template <typename T>
struct SqlCodec<std::optional<T>> {
  static SqlValue encode(const std::optional<T>& v) {
    return v ? SqlCodec<T>::encode(*v) : SqlValue{};
  }
  static std::optional<T> decode(const SqlValue& v) {
    if (isNull(v)) return std::nullopt;
    return SqlCodec<T>::decode(v);
  }
  static QString text(const std::optional<T>& v) {
    return v ? SqlCodec<T>::text(*v) : QStringLiteral("null");
  }
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSlot : std::false_type {};
template <typename T>
struct IsSlot<Value<T>> : std::true_type {};

template <typename Record, typename F>
void forEachField(const Record& record, F&& visit) {
  const auto& columns = Record::schema().columns;
  std::size_t index = 0;
  std::apply([&](auto... member) { (visit(columns.at(index++), record.*member), ...); },
             Record::members());
}

template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::size_t(qHash(value)) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace detail

// What an insert writes. A row record puts every NOT NULL column and each NULL column whose
// field has a value; a companion puts exactly its present slots, a present none included.
template <typename Record>
ColumnValues recordColumns(const Record& record) {
  ColumnValues values;
  detail::forEachField(record, [&](const ColumnSpec& column, const auto& field) {
    using Field = std::decay_t<decltype(field)>;
    if constexpr (detail::IsSlot<Field>::value) {
      if (field.present)
        values.put(column.name, SqlCodec<decltype(field.value)>::encode(field.value));
    } else if constexpr (detail::IsOptional<Field>::value) {
      if (field) values.put(column.name, SqlCodec<Field>::encode(field));
    } else {
      values.put(column.name, SqlCodec<Field>::encode(field));
    }
  });
  return values;
}

// A row record from a result row keyed by column name (with `tablePrefix`: "prefix.column").
template <typename Record>
Record recordFromRow(const SqlRow& row, const QString& tablePrefix = {}) {
  Record record{};
  const auto& columns = Record::schema().columns;
  std::size_t index = 0;
  std::apply(
      [&](auto... member) {
        ((record.*member = SqlCodec<std::decay_t<decltype(record.*member)>>::decode(
              row[tablePrefix.isEmpty() ? columns.at(index).name
                                        : tablePrefix + u'.' + columns.at(index).name]),
          ++index),
         ...);
      },
      Record::members());
  return record;
}

template <typename Record>
bool recordsEqual(const Record& a, const Record& b) {
  bool equal = true;
  std::apply([&](auto... member) { equal = ((a.*member == b.*member) && ...); }, Record::members());
  return equal;
}

template <typename T>
QString fieldText(const T& field) {
  if constexpr (detail::IsSlot<T>::value) {
    return field.present ? SqlCodec<decltype(field.value)>::text(field.value)
                         : QStringLiteral("<absent>");
  } else {
    return SqlCodec<T>::text(field);
  }
}

template <typename Record>
std::size_t recordHash(const Record& record) {
  std::size_t seed = 0;
  detail::forEachField(record, [&](const ColumnSpec&, const auto& field) {
    detail::hashCombine(seed, fieldText(field));
  });
  return seed;
}

// "Name(field: value, field: value)" in column order.
template <typename Record>
QString recordText(const Record& record) {
  QString text = QString::fromLatin1(Record::recordName) + u'(';
  bool first = true;
  detail::forEachField(record, [&](const ColumnSpec& column, const auto& field) {
    if (!first) text += QStringLiteral(", ");
    first = false;
    text += column.field + QStringLiteral(": ") + fieldText(field);
  });
  return text + u')';
}

// Runs the integrity check on a row record or companion and raises InvalidDataException with
// the result's message (naming the insertable by its text form) when it fails.
template <typename Insertable>
void ensureValid(const Insertable& insertable, bool isInserting) {
  const auto result =
      validateIntegrity(Insertable::schema(), recordColumns(insertable), isInserting);
  if (!result.isValid()) {
    throw InvalidDataException(result.message(recordText(insertable)).toStdString());
  }
}

}  // namespace quillmarsh
