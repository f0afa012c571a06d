#pragma once
// A list of rows for a QML view, each row a set of named values (the roles), each row known by
// the value of one key role. A new list is merged in by row: rows whose key is gone are
// removed, new keys inserted where they stand, rows that moved are moved, and a row whose
// values changed announces the roles that changed (dataChanged); the view keeps its delegates,
// their focus and their scroll position. Only a list with two rows of one key, or no key role,
// is taken whole (a reset).
//
//   KeyedRowModel rows({"id", "name", "selected"}, "id");
//   rows.setRows({QVariantMap{{"id", "a"}, {"name", "Ann"}, {"selected", false}}});
//   rows.setValue(0, "selected", true);   // dataChanged for row 0, the role "selected"
//   // QML: ListView { model: rows; delegate: Item { property var row: model } }  // row.name

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace quillmarsh {

// The merge itself, for list models that keep their own rows: `mergeRows` turns `rows` into
// `next` by key with row removals, inserts and moves, and hands every row that stays to
// `update(at, row)` (which assigns it and announces what changed). False, and nothing done, when
// either list holds a key twice: the caller then takes the new list whole.
class KeyedMergeListModel : public QAbstractListModel {
  Q_OBJECT

 protected:
  using QAbstractListModel::QAbstractListModel;

  template <class Row, class KeyOf, class Update>
  bool mergeRows(QList<Row>& rows, const QList<Row>& next, KeyOf keyOf, Update update);
};

template <class Row, class KeyOf, class Update>
bool KeyedMergeListModel::mergeRows(QList<Row>& rows, const QList<Row>& next, KeyOf keyOf,
                                    Update update) {
  QSet<QString> wanted;
  for (const Row& row : next) wanted.insert(keyOf(row));
  if (wanted.size() != next.size()) return false;
  QSet<QString> present;
  for (const Row& row : rows) present.insert(keyOf(row));
  if (present.size() != rows.size()) return false;

  // The rows that go, from the end, a run of neighbours at a time.
  for (int last = int(rows.size()) - 1; last >= 0;) {
    if (wanted.contains(keyOf(rows[last]))) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && !wanted.contains(keyOf(rows[first - 1]))) --first;
    beginRemoveRows({}, first, last);
    for (int at = first; at <= last; ++at) present.remove(keyOf(rows[at]));
    rows.remove(first, last - first + 1);
    endRemoveRows();
    last = first - 1;
  }
  // Every row left is in the new list: each position takes its row from where it stands now,
  // or a new one.
  for (int at = 0; at < next.size(); ++at) {
    const QString key = keyOf(next[at]);
    if (at < rows.size() && keyOf(rows[at]) == key) {
      update(at, next[at]);
      continue;
    }
    if (!present.contains(key)) {
      beginInsertRows({}, at, at);
      rows.insert(at, next[at]);
      endInsertRows();
      continue;
    }
    int from = at + 1;
    while (keyOf(rows[from]) != key) ++from;
    beginMoveRows({}, from, from, {}, at);
    rows.move(from, at);
    endMoveRows();
    update(at, next[at]);
  }
  return true;
}

class KeyedRowModel : public KeyedMergeListModel {
  Q_OBJECT
  // The number of rows, for bindings that read the length of the list.
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `roles` in the order of their role numbers (from Qt::UserRole); `key` one of them, or empty
  // when the rows have no identity (every new list then resets the model).
  KeyedRowModel(QList<QByteArray> roles, QByteArray key, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return int(rows_.size()); }
  // The row as a map of its roles; an empty map outside the list.
  Q_INVOKABLE QVariantMap get(int row) const;
  // One value; an invalid QVariant outside the list or for another name.
  QVariant value(int row, const QByteArray& role) const;
  // The first row whose key is `key`, -1 for none.
  int indexOfKey(const QVariant& key) const;

  // Merges `rows` in by key (see the top of this file). Values of names that are not roles are
  // ignored; a missing role reads as an invalid QVariant.
  void setRows(const QList<QVariantMap>& rows);
  // Changes one value of one row; dataChanged for that row and role only when it differs.
  void setValue(int row, const QByteArray& role, const QVariant& value);

 Q_SIGNALS:
  void countChanged();

 private:
  using Row = QList<QVariant>;
  Row rowOf(const QVariantMap& values) const;
  void updateRow(int at, const Row& row);

  QList<QByteArray> roles_;
  int keyColumn_ = -1;
  QList<Row> rows_;
};

}  // namespace quillmarsh
