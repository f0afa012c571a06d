#pragma once
// Rows that QML shows, each a map of role name to value, kept in a list model and brought to a
// new list row by row: rows whose key left are removed, new keys inserted where they stand,
// rows that moved are moved, and a row whose values changed announces those roles only. A view
// over it keeps its delegates, their state and its scroll position across a change.
//
//   KeyedListModel rows({"id", "name", "unread"}, "id");   // role names = what delegates read
//   rows.replace(list);                                    // QList<QVariantMap>, keys unique
//   ListView { model: screen.rows; delegate: Row { required property string name } }
//
// A list with a key twice (or a row without one) cannot be matched by key: it is taken whole,
// as a reset.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>
#include <QVariantMap>

namespace quillmarsh {

class KeyedListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` by row (see above).
  void replace(const QList<QVariantMap>& rows);
  // Takes `rows` whole: for a list that is new as a whole (another folder, another page).
  void reset(const QList<QVariantMap>& rows);

  int count() const { return static_cast<int>(rows_.size()); }
  // The row's values by role name (empty past the end), for QML and tests.
  Q_INVOKABLE QVariantMap get(int row) const;
  // The row holding `key`, or -1.
  int indexOf(const QVariant& key) const;
  // The role number of a role name (Qt::UserRole + 1 onwards), or -1.
  int role(const QByteArray& name) const;

 Q_SIGNALS:
  void countChanged();

 private:
  using Row = QList<QVariant>;
  Row toRow(const QVariantMap& values) const;
  QVariant keyOf(const Row& row) const { return row.value(keyColumn_); }
  // Whether every row has a key and no key is there twice.
  bool keysUnique(const QList<Row>& rows) const;

  QList<QByteArray> roles_;
  int keyColumn_;
  QList<Row> rows_;
};

}  // namespace quillmarsh
