/*
 * Converts SQLite values leniently to plain C++ types and looks up row values by column name,
 * falling back to zero, empty text or a null value instead of throwing.
 */
#include "quillmarsh/persistence/sql_value.h"

#include <string>

namespace quillmarsh {

std::int64_t sqlInteger(const SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  // The fraction is cut off, so 2.9 gives 2 and -2.9 gives -2. Text is not parsed: "12" gives 0.
  if (const auto* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  return 0;
}

QString sqlText(const SqlValue& value) {
  if (const auto* text = std::get_if<QString>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return QString::number(*number);
  if (const auto* real = std::get_if<double>(&value)) return QString::number(*real);
  if (const auto* bytes = std::get_if<QByteArray>(&value)) return QString::fromUtf8(*bytes);
  return {};
}

double sqlReal(const SqlValue& value) {
  if (const auto* real = std::get_if<double>(&value)) return *real;
  // Integers beyond 2^53 may lose their last digits here.
  if (const auto* number = std::get_if<std::int64_t>(&value)) return static_cast<double>(*number);
  return 0.0;
}

const SqlValue& SqlRow::operator[](QStringView column) const {
  // Static because the function returns a reference. A missing column therefore looks like a
  // stored NULL; indexOf tells them apart.
  static const SqlValue null;
  const auto index = indexOf(column);
  return index ? values_[*index] : null;
}

// Names match case-sensitively, and the first wins when a join returns two columns called id.
std::optional<std::size_t> SqlRow::indexOf(QStringView column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return i;
  }
  return std::nullopt;
}

SchemaTooNewException::SchemaTooNewException(int found, int supported)
    : std::runtime_error("The database file has schema version " + std::to_string(found) +
                         ", newer than version " + std::to_string(supported) +
                         " that this release can read. The file was left unchanged."),
      found_(found),
      supported_(supported) {}

}  // namespace quillmarsh
