/*
 * A list model whose roles are chosen at construction: each row is a list of values, one per role,
 * and role number Qt::UserRole + n reads column n. setRows() takes a whole new table and merges it
 * by key where it can, or resets the model; setValue() changes one cell. Both signal just what
 * differs, so views keep their state.
 */
#include "features/softphone/presentation/screens/keyed_row_model.h"

#include <utility>

namespace quillmarsh {

// keyColumn_ is looked up in roles_ after the move, so roles_ must be initialised first. A key
// that is not among the roles gives -1, which means no key.
KeyedRowModel::KeyedRowModel(QList<QByteArray> roles, QByteArray key, QObject* parent)
    : KeyedMergeListModel(parent), roles_(std::move(roles)), keyColumn_(int(roles_.indexOf(key))) {}

int KeyedRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant KeyedRowModel::data(const QModelIndex& index, int role) const {
  const int column = role - Qt::UserRole;
  if (!index.isValid() || index.row() >= rows_.size() || column < 0 || column >= roles_.size()) {
    return {};
  }
  // The column needs no check against the row itself, because rowOf() gives each row exactly one
  // value per role.
  return rows_[index.row()][column];
}

QHash<int, QByteArray> KeyedRowModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int column = 0; column < roles_.size(); ++column)
    names.insert(Qt::UserRole + column, roles_[column]);
  return names;
}

QVariantMap KeyedRowModel::get(int row) const {
  QVariantMap values;
  if (row < 0 || row >= rows_.size()) return values;
  for (int column = 0; column < roles_.size(); ++column) {
    values.insert(QString::fromUtf8(roles_[column]), rows_[row][column]);
  }
  return values;
}

QVariant KeyedRowModel::value(int row, const QByteArray& role) const {
  const qsizetype column = roles_.indexOf(role);
  if (row < 0 || row >= rows_.size() || column < 0) return {};
  return rows_[row][column];
}

// Scans from the top, so with duplicate keys the first row wins.
int KeyedRowModel::indexOfKey(const QVariant& key) const {
  if (keyColumn_ < 0) return -1;
  for (int row = 0; row < rows_.size(); ++row) {
    if (rows_[row][keyColumn_] == key) return row;
  }
  return -1;
}

// A role missing from the map becomes an invalid value, and map entries that match no role are
// dropped.
KeyedRowModel::Row KeyedRowModel::rowOf(const QVariantMap& values) const {
  Row row;
  row.reserve(roles_.size());
  for (const QByteArray& role : roles_) row.append(values.value(QString::fromUtf8(role)));
  return row;
}

// With roles id, name and state, a row whose state alone differs signals Qt::UserRole + 2. The row
// is stored before the signal, so listeners read the new values.
void KeyedRowModel::updateRow(int at, const Row& row) {
  QList<int> changed;
  for (int column = 0; column < roles_.size(); ++column) {
    if (rows_[at][column] != row[column]) changed.append(Qt::UserRole + column);
  }
  if (changed.isEmpty()) return;
  rows_[at] = row;
  const QModelIndex cell = index(at);
  Q_EMIT dataChanged(cell, cell, changed);
}

void KeyedRowModel::setRows(const QList<QVariantMap>& values) {
  QList<Row> next;
  next.reserve(values.size());
  for (const QVariantMap& row : values) next.append(rowOf(row));
  if (next == rows_) return;
  const int before = int(rows_.size());

  const int keyColumn = keyColumn_;
  // Keys are compared as text, so 7 and "7" name the same row.
  const auto keyOf = [keyColumn](const Row& row) { return row[keyColumn].toString(); };
  const auto update = [this](int at, const Row& row) { updateRow(at, row); };
  // The missing key is tested first because keyOf would index column -1. Without a key, or when
  // the merge returns false, the whole table is replaced under a reset.
  if (keyColumn_ < 0 || !mergeRows(rows_, next, keyOf, update)) {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
  }
  // Sent after the rows are in place, and not when the new table has the same number of rows.
  if (before != rows_.size()) Q_EMIT countChanged();
}

// An unknown role, a row out of range or an equal value is ignored without a signal.
void KeyedRowModel::setValue(int row, const QByteArray& role, const QVariant& value) {
  const qsizetype column = roles_.indexOf(role);
  if (row < 0 || row >= rows_.size() || column < 0 || rows_[row][column] == value) return;
  rows_[row][column] = value;
  const QModelIndex cell = index(row);
  Q_EMIT dataChanged(cell, cell, {Qt::UserRole + int(column)});
}

}  // namespace quillmarsh
