/*
 * Keeps each row as a list of values in role order, so a role name, its number and its column
 * convert into one another by position. Maps enter through toRow, which gives rows of equal
 * length; the readers check row and column before indexing. A new list arrives through replace,
 * which merges by key where it can, or through reset, which does not try. Both announce a changed
 * count only after the rows are in place.
 */
#include "core/models/keyed_list_model.h"

#include <utility>

namespace quillmarsh {

namespace {

// Keys are compared as text: ids are strings or numbers.
QString keyText(const QVariant& key) { return key.toString(); }

}  // namespace

// The key is looked up in the member roles_, since the parameter has been moved from by then;
// roles_ must therefore stay declared before keyColumn_. With roles id, name, unread and key
// "name", keyColumn_ is 1.
KeyedListModel::KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent)
    : KeyedMergeListModel(parent),
      roles_(std::move(roles)),
      keyColumn_(keyRole.isEmpty() ? -1 : static_cast<int>(roles_.indexOf(keyRole))) {
  Q_ASSERT(keyRole.isEmpty() || keyColumn_ >= 0);
}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  // Qt::UserRole + 2 gives column 1; built-in roles such as Qt::DisplayRole give a negative column
  // and read as invalid.
  const int column = role - (Qt::UserRole + 1);
  if (column < 0 || column >= roles_.size()) return {};
  return rows_[index.row()][column];
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
  return names;
}

int KeyedListModel::role(const QByteArray& name) const {
  const auto column = roles_.indexOf(name);
  return column < 0 ? -1 : Qt::UserRole + 1 + static_cast<int>(column);
}

QVariantMap KeyedListModel::get(int row) const {
  QVariantMap values;
  if (row < 0 || row >= count()) return values;
  for (int i = 0; i < roles_.size(); ++i) values.insert(QString::fromUtf8(roles_[i]), rows_[row][i]);
  return values;
}

QVariant KeyedListModel::value(int row, const QByteArray& role) const {
  const qsizetype column = roles_.indexOf(role);
  if (row < 0 || row >= count() || column < 0) return {};
  return rows_[row][column];
}

int KeyedListModel::indexOf(const QVariant& key) const {
  if (keyColumn_ < 0) return -1;
  const QString wanted = keyText(key);
  for (int i = 0; i < count(); ++i)
    if (keyText(rows_[i][keyColumn_]) == wanted) return i;
  return -1;
}

KeyedListModel::Row KeyedListModel::toRow(const QVariantMap& values) const {
  Row row;
  row.reserve(roles_.size());
  for (const QByteArray& name : roles_) row.append(values.value(QString::fromUtf8(name)));
  return row;
}

// Compares before overwriting, because the changed roles can only be told while the old values are
// still there. `row` needs one value per role, as toRow builds it.
void KeyedListModel::updateRow(int at, const Row& row) {
  QList<int> changed;
  for (int column = 0; column < roles_.size(); ++column) {
    if (rows_[at][column] != row[column]) changed.append(Qt::UserRole + 1 + column);
  }
  if (changed.isEmpty()) return;
  rows_[at] = row;
  const QModelIndex cell = index(at);
  Q_EMIT dataChanged(cell, cell, changed);
}

void KeyedListModel::reset(const QList<QVariantMap>& rows) {
  const int before = count();
  beginResetModel();
  rows_.clear();
  rows_.reserve(rows.size());
  for (const QVariantMap& values : rows) rows_.append(toRow(values));
  endResetModel();
  if (count() != before) Q_EMIT countChanged();
}

void KeyedListModel::replace(const QList<QVariantMap>& rows) {
  QList<Row> next;
  next.reserve(rows.size());
  for (const QVariantMap& values : rows) next.append(toRow(values));
  if (next == rows_) return;
  const int before = count();
  bool merged = false;
  if (keyColumn_ >= 0) {
    const int keyColumn = keyColumn_;
    // A row without a key cannot be matched: such a list is taken whole.
    bool keyed = true;
    // An empty string is still a valid key here; only an invalid value, such as a role absent from
    // the map, rules out the merge.
    for (const Row& row : next) keyed = keyed && row[keyColumn].isValid();
    const auto keyOf = [keyColumn](const Row& row) { return keyText(row[keyColumn]); };
    const auto update = [this](int at, const Row& row) { updateRow(at, row); };
    // A refused merge leaves rows_ untouched and `next` is only read, so the reset below can still
    // move it in.
    merged = keyed && mergeRows(rows_, next, keyOf, update);
  }
  if (!merged) {
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
  }
  // Replacing one of three rows by another keeps the count at 3 and emits nothing here.
  if (count() != before) Q_EMIT countChanged();
}

void KeyedListModel::setValue(int row, const QByteArray& role, const QVariant& value) {
  const qsizetype column = roles_.indexOf(role);
  // Writing an equal value emits nothing. Writing the key role changes what indexOf and the next
  // replace match this row by.
  if (row < 0 || row >= count() || column < 0 || rows_[row][column] == value) return;
  rows_[row][column] = value;
  const QModelIndex cell = index(row);
  Q_EMIT dataChanged(cell, cell, {Qt::UserRole + 1 + static_cast<int>(column)});
}

}  // namespace quillmarsh
