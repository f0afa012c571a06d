#pragma once
// Rows that QML shows, each known by a key, brought to a new list row by row: rows whose key left
// are removed, new keys inserted where they stand, rows that moved are moved, and a row whose
// values changed announces that change only. A view over it keeps its delegates, their state and
// its scroll position across a change.
//
// Two forms share the one merge:
//   - KeyedListModel: rows as maps of role name to value, for screens that build them as maps;
//       KeyedListModel rows({"id", "name", "unread"}, "id");  // role names = what delegates read
//       rows.replace(list);                                   // QList<QVariantMap>
//       rows.setValue(0, "unread", false);                    // dataChanged for row 0, "unread"
//       ListView { model: screen.rows; delegate: Row { required property string name } }
//   - KeyedMergeListModel: the base of a list model that keeps rows of its own type;
//       class Rows : public KeyedMergeListModel {
//         void setRows(QList<Row> next) { syncRows(rows_, std::move(next), &Row::id); }
//       };
//
// A list with a key twice (or a row without one) cannot be matched by key: it is taken whole,
// as a reset.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <type_traits>
#include <utility>

namespace quillmarsh {

class KeyedMergeListModel : public QAbstractListModel {
  Q_OBJECT

 protected:
  using QAbstractListModel::QAbstractListModel;

  // Turns `rows` into `next` by key with row removals, inserts and moves, and hands every row
  // that stays to `update(at, row)`, which assigns it and announces what changed. False, and
  // nothing done, when either list holds a key twice: the caller then takes the new list whole.
  template <class Row, class KeyOf, class Update>
  bool mergeRows(QList<Row>& rows, const QList<Row>& next, KeyOf keyOf, Update update);

  // Merges `next` in, a row that differs (==) announcing the whole row; a list that repeats a
  // key, or shares no key with the rows before (a list new as a whole), resets the model.
  template <class Row, class KeyOf>
  void syncRows(QList<Row>& rows, QList<Row> next, KeyOf keyOf);
};

class KeyedListModel : public KeyedMergeListModel {
  Q_OBJECT
  // The number of rows, for bindings that read the length of the list.
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  // `roles` in the order of their role numbers (from Qt::UserRole + 1); `keyRole` one of them,
  // or empty when the rows have no identity (every new list then resets the model).
  KeyedListModel(QList<QByteArray> roles, QByteArray keyRole, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` by key (see above). Values of names that are not roles are
  // ignored; a missing role reads as an invalid QVariant.
  void replace(const QList<QVariantMap>& rows);
  // Takes `rows` whole: for a list that is new as a whole (another folder, another page).
  void reset(const QList<QVariantMap>& rows);
  // Changes one value of one row; dataChanged for that row and role only when it differs.
  void setValue(int row, const QByteArray& role, const QVariant& value);

  int count() const { return static_cast<int>(rows_.size()); }
  // The row's values by role name (empty past the end), for QML and tests.
  Q_INVOKABLE QVariantMap get(int row) const;
  // One value; an invalid QVariant outside the list or for another name.
  QVariant value(int row, const QByteArray& role) const;
  // The row holding `key` (compared as text: ids are strings or numbers), or -1.
  int indexOf(const QVariant& key) const;
  // The role number of a role name (Qt::UserRole + 1 onwards), or -1.
  int role(const QByteArray& name) const;

 Q_SIGNALS:
  void countChanged();

 private:
  using Row = QList<QVariant>;
  Row toRow(const QVariantMap& values) const;
  void updateRow(int at, const Row& row);

  QList<QByteArray> roles_;
  int keyColumn_;
  QList<Row> rows_;
};

template <class Row, class KeyOf, class Update>
bool KeyedMergeListModel::mergeRows(QList<Row>& rows, const QList<Row>& next, KeyOf keyOf,
                                    Update update) {
  using Key = std::decay_t<std::invoke_result_t<KeyOf&, const Row&>>;
  QSet<Key> wanted;
  wanted.reserve(next.size());
  for (const Row& row : next) wanted.insert(std::invoke(keyOf, row));
  if (wanted.size() != next.size()) return false;
  QSet<Key> present;
  present.reserve(rows.size());
  for (const Row& row : rows) present.insert(std::invoke(keyOf, row));
  if (present.size() != rows.size()) return false;

  // The rows whose key left, in runs from the end (so earlier rows keep their numbers).
  for (int last = static_cast<int>(rows.size()) - 1; last >= 0;) {
    if (wanted.contains(std::invoke(keyOf, rows[last]))) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && !wanted.contains(std::invoke(keyOf, rows[first - 1]))) --first;
    beginRemoveRows(QModelIndex(), first, last);
    for (int at = first; at <= last; ++at) present.remove(std::invoke(keyOf, rows[at]));
    rows.remove(first, last - first + 1);
    endRemoveRows();
    last = first - 1;
  }
  // Every row left is in `next`: walk it, inserting runs of new rows and moving and updating the
  // kept ones into place.
  for (int at = 0; at < next.size();) {
    const Key key = std::invoke(keyOf, next[at]);
    if (!present.contains(key)) {
      int end = at + 1;
      while (end < next.size() && !present.contains(std::invoke(keyOf, next[end]))) ++end;
      beginInsertRows(QModelIndex(), at, end - 1);
      for (int k = at; k < end; ++k) rows.insert(k, next[k]);
      endInsertRows();
      at = end;
      continue;
    }
    if (std::invoke(keyOf, rows[at]) != key) {
      int from = at + 1;
      while (std::invoke(keyOf, rows[from]) != key) ++from;
      beginMoveRows(QModelIndex(), from, from, QModelIndex(), at);
      rows.move(from, at);
      endMoveRows();
    }
    update(at, next[at]);
    ++at;
  }
  return true;
}

template <class Row, class KeyOf>
void KeyedMergeListModel::syncRows(QList<Row>& rows, QList<Row> next, KeyOf keyOf) {
  bool shared = false;
  if (!rows.isEmpty() && !next.isEmpty()) {
    using Key = std::decay_t<std::invoke_result_t<KeyOf&, const Row&>>;
    QSet<Key> nextKeys;
    nextKeys.reserve(next.size());
    for (const Row& row : next) nextKeys.insert(std::invoke(keyOf, row));
    for (qsizetype i = 0; !shared && i < rows.size(); ++i)
      shared = nextKeys.contains(std::invoke(keyOf, rows[i]));
  }
  const auto update = [this, &rows](int at, const Row& row) {
    if (rows[at] == row) return;
    rows[at] = row;
    Q_EMIT dataChanged(index(at), index(at));
  };
  if (shared && mergeRows(rows, next, keyOf, update)) return;
  if (rows.isEmpty() && next.isEmpty()) return;
  beginResetModel();
  rows = std::move(next);
  endResetModel();
}

}  // namespace quillmarsh
