#pragma once
// The values that cross between the database worker and the event loop: a bound parameter or a
// result cell, a result row keyed by column name, and the layer's errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>

namespace quillmarsh {

// NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, QString, QByteArray>;

inline bool isNull(const SqlValue& value) {
  return std::holds_alternative<std::monostate>(value);
}

// The value as an integer (0 for NULL or anything that is not a number), as text (empty for
// NULL), as a real.
std::int64_t sqlInteger(const SqlValue& value);
QString sqlText(const SqlValue& value);
double sqlReal(const SqlValue& value);

// One result row. Values are looked up by column name (the name SQLite reports for the result
// column, which for "SELECT *" is the table's column name).
class SqlRow {
 public:
  SqlRow(std::shared_ptr<const std::vector<QString>> columns, std::vector<SqlValue> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  // NULL for a column the row does not have.
  const SqlValue& operator[](QStringView column) const;
  const SqlValue& operator[](const QString& column) const { return (*this)[QStringView(column)]; }
  const SqlValue& operator[](const char* column) const {
    return (*this)[QString::fromUtf8(column)];
  }
  bool has(QStringView column) const { return indexOf(column).has_value(); }
  const SqlValue& at(std::size_t index) const { return values_.at(index); }
  std::size_t size() const { return values_.size(); }
  const std::vector<QString>& columns() const { return *columns_; }

 private:
  std::optional<std::size_t> indexOf(QStringView column) const;

  std::shared_ptr<const std::vector<QString>> columns_;
  std::vector<SqlValue> values_;
};

using SqlRows = std::vector<SqlRow>;

// A failure reported by the SQLite engine: its message and its (extended) result code.
class SqlException : public std::runtime_error {
 public:
  SqlException(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// A misuse or a state in which no statement can run: a closed database, an engine without
// encryption, a missing key.
class SqlStateException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The file was written by a newer schema than the one this program knows. The file is left as
// it is: the program that wrote it may still need it.
class SchemaTooNewException : public std::runtime_error {
 public:
  SchemaTooNewException(int found, int supported);
  int found() const { return found_; }
  int supported() const { return supported_; }

 private:
  int found_;
  int supported_;
};

// An insert or update whose values break the table's rules (a NULL for a NOT NULL column, a
// required column missing); raised before any SQL runs.
class InvalidDataException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace quillmarsh
