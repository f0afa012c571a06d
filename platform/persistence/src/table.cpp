/*
 * Builds SQL text and parameters from a table schema and a set of column values, and writes rows
 * through a SqlSession. Names go into the SQL as quoted identifiers and values as question marks,
 * so the order of the parameters must follow the order of the marks. Column names are checked
 * against the schema before a row is written. The descriptors give queries an aliased view of the
 * same schema.
 */
#include "quillmarsh/persistence/table.h"

#include "quillmarsh/core/time_text.h"

namespace quillmarsh {

namespace {

QString sqlTypeName(SqlType type) {
  switch (type) {
    case SqlType::text:
      return QStringLiteral("TEXT");
    case SqlType::integer:
      return QStringLiteral("INTEGER");
    case SqlType::real:
      return QStringLiteral("REAL");
    case SqlType::blob:
      return QStringLiteral("BLOB");
  }
  return QStringLiteral("TEXT");
}

// A nullable boolean column still accepts NULL, because SQLite passes a CHECK whose result is
// NULL.
QString booleanCheck(const QString& column) {
  return QStringLiteral("CHECK (") + quoteIdentifier(column) + QStringLiteral(" IN (0, 1))");
}

}  // namespace

// Doubles inner quotes, so a"b becomes "a""b" and stays one identifier.
QString quoteIdentifier(QStringView name) {
  QString quoted = name.toString();
  quoted.replace(u'"', QStringLiteral("\"\""));
  return u'"' + quoted + u'"';
}

// The pointer leads into columns and is valid only while that list is unchanged.
const ColumnSpec* TableSchema::column(QStringView name) const {
  for (const auto& spec : columns) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// A required boolean named done with default 0 gives "done" INTEGER NOT NULL DEFAULT 0 CHECK
// ("done" IN (0, 1)), if its type is integer. The default goes in verbatim, so it must already be
// a valid SQL literal.
QString TableSchema::columnDefinition(const ColumnSpec& column) {
  QString definition = quoteIdentifier(column.name) + u' ' + sqlTypeName(column.type) +
                       (column.nullable ? QStringLiteral(" NULL") : QStringLiteral(" NOT NULL"));
  if (column.defaultLiteral) definition += QStringLiteral(" DEFAULT ") + *column.defaultLiteral;
  if (column.boolean) definition += u' ' + booleanCheck(column.name);
  return definition;
}

// Needs at least one key column, as SQLite rejects an empty PRIMARY KEY (). A table that already
// exists is left as it is, even when its columns differ from the schema.
QString TableSchema::createStatement() const {
  QStringList parts;
  for (const auto& spec : columns) parts << columnDefinition(spec);
  QStringList key;
  for (const auto& name : primaryKey) key << quoteIdentifier(name);
  parts << QStringLiteral("PRIMARY KEY (") + key.join(QStringLiteral(", ")) + u')';
  return QStringLiteral("CREATE TABLE IF NOT EXISTS ") + quoteIdentifier(name) +
         QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + QStringLiteral(");");
}

// SQLite refuses to add a NOT NULL column without a non-null default, so such a column needs
// defaultLiteral.
QString TableSchema::addColumnStatement(QStringView columnName) const {
  const ColumnSpec* spec = column(columnName);
  if (!spec) throw SqlStateException("No column " + columnName.toString().toStdString());
  return QStringLiteral("ALTER TABLE ") + quoteIdentifier(name) + QStringLiteral(" ADD COLUMN ") +
         columnDefinition(*spec) + u';';
}

// Null means the column was not put at all; a column put as NULL returns a pointer to that null
// value.
const SqlValue* ColumnValues::find(QStringView column) const {
  for (const auto& [name, value] : entries_) {
    if (name == column) return &value;
  }
  return nullptr;
}

QString VerificationResult::message(const QString& insertableText) const {
  QString text = QStringLiteral("Sorry, ") + insertableText +
                 QStringLiteral(" cannot be used for that because: \n");
  for (const auto& [field, message] : failures) {
    text += QStringLiteral("\u2022 ") + field + QStringLiteral(": ") + message + u'\n';
  }
  return text;
}

// Collects every failure instead of stopping at the first. A column left out is an error only when
// inserting, so an update may carry just the changed columns. Names the schema lacks are not
// looked at here; insertStatement and upsertRow throw on them.
VerificationResult validateIntegrity(const TableSchema& schema, const ColumnValues& values,
                                     bool isInserting) {
  VerificationResult result;
  for (const auto& column : schema.columns) {
    if (const SqlValue* value = values.find(column.name)) {
      if (isNull(*value) && !column.nullable) {
        result.failures.emplace_back(
            column.field,
            QStringLiteral("This column is not nullable and doesn't have a default value. Null "
                           "fields thus can't be inserted."));
      }
    } else if (isInserting && column.required) {
      result.failures.emplace_back(column.field,
                                   QStringLiteral("This value was required, but isn't present"));
    }
  }
  return result;
}

// Replacing keeps the entry's position, which matters because insertRows compares the columns of
// its rows by order.
void ColumnValues::set(QStringView column, SqlValue value) {
  for (auto& [name, current] : entries_) {
    if (name == column) {
      current = std::move(value);
      return;
    }
  }
  put(column.toString(), std::move(value));
}

QString ColumnDescriptor::check() const {
  return spec_->boolean ? booleanCheck(spec_->name) : QString();
}

QString ColumnDescriptor::qualifiedName() const {
  return quoteIdentifier(tableName_) + u'.' + quoteIdentifier(spec_->name);
}

// Keeps a pointer to the schema, which must outlive the descriptor. Columns take the aliased name,
// so their qualified names match the alias used in a query.
TableDescriptor::TableDescriptor(const TableSchema& schema, const void* database,
                                 std::optional<QString> alias)
    : schema_(&schema), database_(database), alias_(std::move(alias)) {
  columns_.reserve(schema.columns.size());
  for (const auto& spec : schema.columns) columns_.emplace_back(spec, aliasedName());
}

// Follows the order of the key, not of the table: columns a, b with key b, a give b, a.
std::vector<ColumnDescriptor> TableDescriptor::primaryKey() const {
  std::vector<ColumnDescriptor> key;
  for (const auto& name : schema_->primaryKey) {
    for (const auto& column : columns_) {
      if (column.name() == name) key.push_back(column);
    }
  }
  return key;
}

std::size_t TableDescriptor::hash() const {
  std::size_t seed = 0;
  detail::hashCombine(seed, aliasedName());
  detail::hashCombine(seed, actualTableName());
  // The database counts by address, so the hash is not stable between runs and must not be stored.
  seed ^= std::hash<const void*>()(database_) + (seed << 6) + (seed >> 2);
  return seed;
}

// Values id = 7 and name = "x" for table t give INSERT INTO "t" ("id", "name") VALUES (?, ?) with
// parameters 7 and "x". Columns not put are left to their defaults.
BuiltStatement insertStatement(const TableSchema& schema, const ColumnValues& values) {
  QStringList names;
  QStringList marks;
  BuiltStatement built;
  for (const auto& [name, value] : values.entries()) {
    if (!schema.column(name)) throw SqlStateException("No column " + name.toStdString());
    names << quoteIdentifier(name);
    marks << QStringLiteral("?");
    built.params.push_back(value);
  }
  // SQLite has no form with an empty column list, so a row without values needs DEFAULT VALUES.
  if (names.isEmpty()) {
    built.sql = (QStringLiteral("INSERT INTO ") + quoteIdentifier(schema.name) +
                 QStringLiteral(" DEFAULT VALUES"))
                    .toStdString();
    return built;
  }
  built.sql = (QStringLiteral("INSERT INTO ") + quoteIdentifier(schema.name) +
               QStringLiteral(" (") + names.join(QStringLiteral(", ")) +
               QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) + u')')
                  .toStdString();
  return built;
}

void insertRows(SqlSession& session, const TableSchema& schema,
                const std::vector<ColumnValues>& rows) {
  if (rows.empty()) return;
  const auto& first = rows.front().entries();
  // The first row fixes the SQL for the whole batch. Later rows must put the same columns in the
  // same order, or their values would land in the wrong ones.
  const std::string sql = insertStatement(schema, rows.front()).sql;
  std::vector<SqlParams> batch;
  batch.reserve(rows.size());
  for (const auto& row : rows) {
    const auto& entries = row.entries();
    if (entries.size() != first.size()) {
      throw SqlStateException("Rows of one batch must put the same columns");
    }
    SqlParams params;
    params.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first != first[i].first) {
        throw SqlStateException("Rows of one batch must put the same columns");
      }
      params.push_back(entries[i].second);
    }
    batch.push_back(std::move(params));
  }
  // Reached only when all rows have passed the checks, so a mismatched row stops the batch before
  // anything is written.
  session.executeBatch(sql, batch);
}

// Updates the row with the given key and inserts it only if none matched, so columns missing from
// values keep their stored contents. For id = 7 and name = "x" the update is SET "name" = ? WHERE
// "id" = ? with parameters "x", 7. A NULL key matches no row under =, so it goes to the insert.
void upsertRow(SqlSession& session, const TableSchema& schema, const ColumnValues& values) {
  QStringList assignments;
  SqlParams params;
  for (const auto& [name, value] : values.entries()) {
    if (!schema.column(name)) throw SqlStateException("No column " + name.toStdString());
    if (schema.primaryKey.contains(name)) continue;
    assignments << quoteIdentifier(name) + QStringLiteral(" = ?");
    params.push_back(value);
  }
  QStringList keyTerms;
  for (const auto& key : schema.primaryKey) {
    const SqlValue* value = values.find(key);
    if (!value) throw SqlStateException("An upsert needs the key column " + key.toStdString());
    keyTerms << quoteIdentifier(key) + QStringLiteral(" = ?");
    params.push_back(*value);
  }
  const BuiltStatement insert = insertStatement(schema, values);
  // Nests inside an open transaction; without one it starts its own, which the RELEASE commits.
  session.execute("SAVEPOINT upsert_row");
  try {
    std::int64_t updated = 0;
    if (!assignments.isEmpty()) {
      const std::string update =
          (QStringLiteral("UPDATE ") + quoteIdentifier(schema.name) + QStringLiteral(" SET ") +
           assignments.join(QStringLiteral(", ")) + QStringLiteral(" WHERE ") +
           keyTerms.join(QStringLiteral(" AND ")))
              .toStdString();
      // SQLite counts matched rows even when the new values equal the old, so 0 means the row does
      // not exist.
      updated = session.execute(update, params);
    } else {
      // With key columns alone there is nothing to SET, so a query finds out whether the row
      // exists.
      const std::string exists =
          (QStringLiteral("SELECT 1 FROM ") + quoteIdentifier(schema.name) +
           QStringLiteral(" WHERE ") + keyTerms.join(QStringLiteral(" AND ")))
              .toStdString();
      updated = static_cast<std::int64_t>(session.query(exists, params).size());
    }
    if (updated == 0) session.execute(insert.sql, insert.params);
    session.execute("RELEASE upsert_row");
  } catch (...) {
    try {
      session.execute("ROLLBACK TO upsert_row");
      // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE removes it. If
      // either fails, for instance because SQLite already rolled back the whole transaction, the
      // first error is still the one rethrown.
      session.execute("RELEASE upsert_row");
    } catch (...) {
    }
    throw;
  }
}

QString SqlCodec<WallTime>::text(WallTime v) {
  return QString::fromStdString(formatLocalTime(v));
}

}  // namespace quillmarsh
