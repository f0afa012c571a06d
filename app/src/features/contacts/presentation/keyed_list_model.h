#pragma once
// A list model whose rows each carry a key, brought to a new list row by row: rows whose keys
// went are removed, new keys inserted where they stand, kept keys moved into their new order
// and changed in place where their values differ, so that a view keeps its position and rebuilds
// only the delegates of rows that changed. Only a list that shares no key with the one before
// (or repeats a key) replaces the whole model.
//
//   class Rows : public KeyedListModel {
//     void setRows(QList<Row> next) { syncRows(rows_, std::move(next), &Row::id); }
//   };

#include <functional>
#include <type_traits>
#include <utility>

#include <QAbstractListModel>
#include <QList>
#include <QSet>

namespace quillmarsh {

class KeyedListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

 protected:
  // `rows` is the model's own list; `keyOf` gives a row's key (hashable, comparable). Rows
  // compare with ==.
  template <typename Row, typename KeyOf>
  void syncRows(QList<Row>& rows, QList<Row> next, KeyOf keyOf) {
    using Key = std::decay_t<decltype(std::invoke(keyOf, next.front()))>;
    QSet<Key> nextKeys;
    bool repeated = false;
    for (const Row& row : next) {
      const Key key = std::invoke(keyOf, row);
      repeated = repeated || nextKeys.contains(key);
      nextKeys.insert(key);
    }
    bool shared = false;
    for (qsizetype i = 0; !shared && i < rows.size(); ++i)
      shared = nextKeys.contains(std::invoke(keyOf, rows[i]));
    if (repeated || !shared) {
      if (rows.isEmpty() && next.isEmpty()) return;
      beginResetModel();
      rows = std::move(next);
      endResetModel();
      return;
    }
    // 1. The rows whose keys went, by runs from the end.
    for (qsizetype end = rows.size(); end > 0;) {
      if (nextKeys.contains(std::invoke(keyOf, rows[end - 1]))) {
        --end;
        continue;
      }
      qsizetype first = end - 1;
      while (first > 0 && !nextKeys.contains(std::invoke(keyOf, rows[first - 1]))) --first;
      beginRemoveRows({}, int(first), int(end - 1));
      rows.remove(first, end - first);
      endRemoveRows();
      end = first;
    }
    QSet<Key> held;
    for (const Row& row : rows) held.insert(std::invoke(keyOf, row));
    // 2. In the new order: kept rows moved up into place and updated, new rows inserted by runs.
    for (qsizetype i = 0; i < next.size();) {
      const Key key = std::invoke(keyOf, next[i]);
      if (!held.contains(key)) {
        qsizetype end = i + 1;
        while (end < next.size() && !held.contains(std::invoke(keyOf, next[end]))) ++end;
        beginInsertRows({}, int(i), int(end - 1));
        for (qsizetype k = i; k < end; ++k) rows.insert(k, next[k]);
        endInsertRows();
        i = end;
        continue;
      }
      if (std::invoke(keyOf, rows[i]) != key) {
        qsizetype from = i + 1;
        while (std::invoke(keyOf, rows[from]) != key) ++from;
        beginMoveRows({}, int(from), int(from), {}, int(i));
        rows.move(from, i);
        endMoveRows();
      }
      if (!(rows[i] == next[i])) {
        rows[i] = std::move(next[i]);
        Q_EMIT dataChanged(index(int(i)), index(int(i)));
      }
      ++i;
    }
  }
};

}  // namespace quillmarsh
