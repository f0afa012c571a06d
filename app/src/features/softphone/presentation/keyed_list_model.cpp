#include "features/softphone/presentation/keyed_list_model.h"

#include <utility>

#include <QSet>

namespace quillmarsh {

KeyedListModel::KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent)
    : QAbstractListModel(parent),
      roles_(std::move(roles)),
      keyRole_(QString::fromLatin1(keyRole)) {}

QString KeyedListModel::keyOf(const QVariantMap& row) const {
  return row.value(keyRole_).toString();
}

QVariantMap KeyedListModel::get(int row) const {
  if (row < 0 || row >= rows_.size()) return {};
  return rows_.at(row);
}

void KeyedListModel::replace(const QList<QVariantMap>& rows) {
  const int before = count();
  const auto replaceAll = [&] {
    beginResetModel();
    rows_ = rows;
    endResetModel();
    if (count() != before) Q_EMIT countChanged();
  };
  QSet<QString> incoming;
  for (const QVariantMap& row : rows) incoming.insert(keyOf(row));
  // Rows that share a key cannot be followed one by one.
  if (incoming.size() != rows.size()) {
    replaceAll();
    return;
  }
  QSet<QString> present;
  for (const QVariantMap& row : std::as_const(rows_)) present.insert(keyOf(row));
  if (present.size() != rows_.size()) {
    replaceAll();
    return;
  }

  // The rows that stay must keep their order; otherwise the list is new to the view.
  QList<QString> kept;
  for (const QVariantMap& row : std::as_const(rows_)) {
    if (incoming.contains(keyOf(row))) kept.append(keyOf(row));
  }
  qsizetype next = 0;
  for (const QVariantMap& row : rows) {
    if (!present.contains(keyOf(row))) continue;
    if (keyOf(row) != kept.at(next)) {
      replaceAll();
      return;
    }
    ++next;
  }

  // The rows that went, a run at a time from the end, so that the positions before them stay.
  for (int last = static_cast<int>(rows_.size()) - 1; last >= 0; --last) {
    if (incoming.contains(keyOf(rows_.at(last)))) continue;
    int first = last;
    while (first > 0 && !incoming.contains(keyOf(rows_.at(first - 1)))) --first;
    beginRemoveRows({}, first, last);
    rows_.remove(first, last - first + 1);
    endRemoveRows();
    last = first;
  }
  // Then the rows that came, a run at a time at their places, and the values of those that
  // stayed.
  for (int i = 0; i < rows.size(); ++i) {
    if (present.contains(keyOf(rows.at(i)))) {
      if (rows_.at(i) == rows.at(i)) continue;
      rows_[i] = rows.at(i);
      const QModelIndex changed = index(i);
      Q_EMIT dataChanged(changed, changed);
      continue;
    }
    int last = i;
    while (last + 1 < rows.size() && !present.contains(keyOf(rows.at(last + 1)))) ++last;
    beginInsertRows({}, i, last);
    for (int j = i; j <= last; ++j) rows_.insert(j, rows.at(j));
    endInsertRows();
    i = last;
  }
  if (count() != before) Q_EMIT countChanged();
}

int KeyedListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant KeyedListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const int at = role - Qt::UserRole;
  if (at < 0 || at >= roles_.size()) return {};
  return rows_.at(index.row()).value(QString::fromLatin1(roles_.at(at)));
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_.at(i));
  return names;
}

}  // namespace quillmarsh
