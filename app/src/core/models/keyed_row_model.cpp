/*
 * Implements the read side of a list model whose rows are held by a derived class, reached through
 * rowTotal and cell. Role numbers follow the order of the role names, so the derived class must
 * number its columns in that same order.
 */
#include "core/models/keyed_row_model.h"

#include <utility>

namespace quillmarsh {

// The row count is pure virtual at this level, so construction must not ask for it.
KeyedRowListModel::KeyedRowListModel(QList<QByteArray> roles, QObject* parent)
    : KeyedMergeListModel(parent), roles_(std::move(roles)) {}

int KeyedRowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant KeyedRowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const int column = role - (Qt::UserRole + 1);
  if (column < 0 || column >= roleCount()) return {};
  // cell expects both numbers in range, so the checks above have to come first.
  return cell(index.row(), column);
}

QHash<int, QByteArray> KeyedRowListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roleCount(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
  return names;
}

int KeyedRowListModel::role(const QByteArray& name) const {
  const auto column = roles_.indexOf(name);
  return column < 0 ? -1 : Qt::UserRole + 1 + static_cast<int>(column);
}

QVariantMap KeyedRowListModel::get(int row) const {
  QVariantMap values;
  if (row < 0 || row >= count()) return values;
  for (int i = 0; i < roleCount(); ++i) values.insert(QString::fromUtf8(roles_[i]), cell(row, i));
  return values;
}

QVariant KeyedRowListModel::value(int row, const QByteArray& role) const {
  // An unknown name gives -1, which the next check turns into an invalid value.
  const qsizetype column = roles_.indexOf(role);
  if (row < 0 || row >= count() || column < 0) return {};
  return cell(row, static_cast<int>(column));
}

}  // namespace quillmarsh
