#pragma once
// A list model whose rows are values of one struct, each known by a key, with one role per field
// a delegate reads. A new list is brought in row by row (KeyedMergeListModel's merge): rows whose
// key left are removed, new keys inserted where they stand, rows that moved are moved, and a row
// whose fields changed announces the roles of those fields only. A view over it keeps its
// delegates, their state and its scroll position across a change.
//
//   struct MessageRow {
//     QString id;
//     QString caller;
//     bool unread = false;
//     friend bool operator==(const MessageRow&, const MessageRow&) = default;
//   };
//   KeyedRowModel<MessageRow> rows({{"id", [](const MessageRow& r) { return QVariant(r.id); }},
//                                   {"caller", ...}, {"unread", ...}},
//                                  [](const MessageRow& r) { return r.id; });
//   rows.replace(list);                      // QList<MessageRow>
//   rows.updateRow(0, [](MessageRow& r) { r.unread = false; });   // dataChanged for "unread"
//   ListView { model: screen.rows; delegate: Row { required property string caller } }
//
// A list with a key twice cannot be matched by key: it is taken whole, as a reset; so is every
// list of a model without keys.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <utility>

#include "core/models/keyed_list_model.h"

namespace quillmarsh {

// What QML and tests read of a row model, whatever its row type.
class KeyedRowListModel : public KeyedMergeListModel {
  Q_OBJECT
  // The number of rows, for bindings that read the length of the list.
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return rowTotal(); }
  // The row's values by role name (empty past the end), for QML and tests.
  Q_INVOKABLE QVariantMap get(int row) const;
  // One value; an invalid QVariant outside the list or for another name.
  QVariant value(int row, const QByteArray& role) const;
  // The role number of a role name (Qt::UserRole + 1 onwards), or -1.
  int role(const QByteArray& name) const;

 Q_SIGNALS:
  void countChanged();

 protected:
  // `roles` in the order of their role numbers (from Qt::UserRole + 1).
  KeyedRowListModel(QList<QByteArray> roles, QObject* parent);

  virtual int rowTotal() const = 0;
  // The value of role `column` (0 for the first role) of row `row`, both in range.
  virtual QVariant cell(int row, int column) const = 0;
  int roleCount() const { return static_cast<int>(roles_.size()); }

 private:
  QList<QByteArray> roles_;
};

template <class Row>
class KeyedRowModel : public KeyedRowListModel {
 public:
  struct Role {
    QByteArray name;
    QVariant (*read)(const Row&);
  };
  using KeyOf = std::function<QString(const Row&)>;

  // `keyOf` empty: the rows have no identity, and every new list resets the model.
  KeyedRowModel(QList<Role> roles, KeyOf keyOf, QObject* parent = nullptr)
      : KeyedRowListModel(namesOf(roles), parent),
        roles_(std::move(roles)),
        keyOf_(std::move(keyOf)) {}

  const QList<Row>& rows() const { return rows_; }
  // The row at `at`, in range.
  const Row& at(int at) const { return rows_[at]; }
  // The row holding `key`, or -1.
  int indexOf(const QString& key) const {
    if (!keyOf_) return -1;
    for (int i = 0; i < count(); ++i)
      if (keyOf_(rows_[i]) == key) return i;
    return -1;
  }

  // Brings the rows to `next` by key (see above).
  void replace(QList<Row> next) {
    if (next == rows_) return;
    const int before = count();
    const auto update = [this](int at, const Row& row) { assign(at, row); };
    if (!keyOf_ || !mergeRows(rows_, next, keyOf_, update)) {
      beginResetModel();
      rows_ = std::move(next);
      endResetModel();
    }
    if (count() != before) Q_EMIT countChanged();
  }
  // Takes `next` whole: for a list that is new as a whole (another folder, another page).
  void reset(QList<Row> next) {
    const int before = count();
    beginResetModel();
    rows_ = std::move(next);
    endResetModel();
    if (count() != before) Q_EMIT countChanged();
  }
  // Changes row `at` in place (nothing outside the list); dataChanged for that row and the roles
  // whose values differ only.
  template <class Change>
  void updateRow(int at, Change change) {
    if (at < 0 || at >= count()) return;
    Row row = rows_[at];
    change(row);
    assign(at, row);
  }

 protected:
  int rowTotal() const override { return static_cast<int>(rows_.size()); }
  QVariant cell(int row, int column) const override { return roles_[column].read(rows_[row]); }

 private:
  static QList<QByteArray> namesOf(const QList<Role>& roles) {
    QList<QByteArray> names;
    for (const Role& role : roles) names.append(role.name);
    return names;
  }

  void assign(int at, const Row& row) {
    QList<int> changed;
    for (int column = 0; column < roles_.size(); ++column) {
      if (roles_[column].read(rows_[at]) != roles_[column].read(row))
        changed.append(Qt::UserRole + 1 + column);
    }
    rows_[at] = row;
    if (changed.isEmpty()) return;
    const QModelIndex cell = index(at);
    Q_EMIT dataChanged(cell, cell, changed);
  }

  QList<Role> roles_;
  KeyOf keyOf_;
  QList<Row> rows_;
};

}  // namespace quillmarsh
