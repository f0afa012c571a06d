#include "core/models/keyed_list_model.h"

#include <QSet>

#include <utility>

namespace quillmarsh {

namespace {

// Keys are compared as text: ids are strings or numbers.
QString keyText(const QVariant& key) { return key.toString(); }

}  // namespace

KeyedListModel::KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent)
    : QAbstractListModel(parent),
      roles_(std::move(roles)),
      keyColumn_(static_cast<int>(roles_.indexOf(keyRole))) {
  Q_ASSERT(keyColumn_ >= 0);
}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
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

int KeyedListModel::indexOf(const QVariant& key) const {
  const QString wanted = keyText(key);
  for (int i = 0; i < count(); ++i)
    if (keyText(keyOf(rows_[i])) == wanted) return i;
  return -1;
}

KeyedListModel::Row KeyedListModel::toRow(const QVariantMap& values) const {
  Row row;
  row.reserve(roles_.size());
  for (const QByteArray& name : roles_) row.append(values.value(QString::fromUtf8(name)));
  return row;
}

bool KeyedListModel::keysUnique(const QList<Row>& rows) const {
  QSet<QString> seen;
  seen.reserve(rows.size());
  for (const Row& row : rows) {
    const QVariant key = keyOf(row);
    if (!key.isValid()) return false;
    const QString text = keyText(key);
    if (seen.contains(text)) return false;
    seen.insert(text);
  }
  return true;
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
  if (!keysUnique(next) || !keysUnique(rows_)) {
    reset(rows);
    return;
  }
  const int before = count();

  // The rows whose key left, in runs from the end (so earlier rows keep their numbers).
  QSet<QString> wanted;
  wanted.reserve(next.size());
  for (const Row& row : next) wanted.insert(keyText(keyOf(row)));
  for (int last = count() - 1; last >= 0;) {
    if (wanted.contains(keyText(keyOf(rows_[last])))) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && !wanted.contains(keyText(keyOf(rows_[first - 1])))) --first;
    beginRemoveRows(QModelIndex(), first, last);
    rows_.remove(first, last - first + 1);
    endRemoveRows();
    last = first - 1;
  }

  // Every row left is in `next`: walk it, moving, inserting and updating into place.
  QSet<QString> present;
  present.reserve(rows_.size());
  for (const Row& row : rows_) present.insert(keyText(keyOf(row)));
  for (int i = 0; i < next.size();) {
    const QString key = keyText(keyOf(next[i]));
    if (!present.contains(key)) {
      int end = i + 1;
      while (end < next.size() && !present.contains(keyText(keyOf(next[end])))) ++end;
      beginInsertRows(QModelIndex(), i, end - 1);
      for (int k = i; k < end; ++k) rows_.insert(k, next[k]);
      endInsertRows();
      i = end;
      continue;
    }
    if (keyText(keyOf(rows_[i])) != key) {
      int from = i + 1;
      while (keyText(keyOf(rows_[from])) != key) ++from;
      beginMoveRows(QModelIndex(), from, from, QModelIndex(), i);
      rows_.move(from, i);
      endMoveRows();
    }
    QList<int> changed;
    for (int column = 0; column < roles_.size(); ++column) {
      if (rows_[i][column] != next[i][column]) changed.append(Qt::UserRole + 1 + column);
    }
    if (!changed.isEmpty()) {
      rows_[i] = next[i];
      const QModelIndex at = index(i);
      Q_EMIT dataChanged(at, at, changed);
    }
    ++i;
  }
  if (count() != before) Q_EMIT countChanged();
}

}  // namespace quillmarsh
