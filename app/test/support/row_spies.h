#pragma once
// What a view of a list model learns: `RowSignalSpies` counts the row announcements by kind (and
// which rows and roles dataChanged touched), `RowEvents` writes them down in order, for tests that
// care about the sequence. The spies on an object's property groups are quillmarsh::testing::
// NotifySpies (quillmarsh/testing/notify_spies.h).
//
//   RowEvents rows(listModel);
//   model.setFilter("a");
//   EXPECT_EQ(rows.take(), QStringList({"remove 2-3"}));

#include <QAbstractItemModel>
#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QStringList>

namespace quillmarsh::testing {

// What a list model announced: row inserts, removals, moves, resets, and the rows dataChanged
// touched (first row of each announcement).
class RowSignalSpies {
 public:
  explicit RowSignalSpies(QAbstractItemModel* model) {
    QObject::connect(
        model, &QAbstractItemModel::rowsInserted, &guard_,
        [this](const QModelIndex&, int first, int last) { inserted += last - first + 1; });
    QObject::connect(
        model, &QAbstractItemModel::rowsRemoved, &guard_,
        [this](const QModelIndex&, int first, int last) { removed += last - first + 1; });
    QObject::connect(model, &QAbstractItemModel::rowsMoved, &guard_, [this] { ++moved; });
    QObject::connect(model, &QAbstractItemModel::modelReset, &guard_, [this] { ++resets; });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &guard_, [this] { ++resets; });
    QObject::connect(
        model, &QAbstractItemModel::dataChanged, &guard_,
        [this](const QModelIndex& top, const QModelIndex& bottom, const QList<int>& roles) {
          for (int row = top.row(); row <= bottom.row(); ++row) changedRows.append(row);
          changedRoles.append(roles);
        });
  }
  void clear() {
    inserted = removed = moved = resets = 0;
    changedRows.clear();
    changedRoles.clear();
  }

  int inserted = 0;
  int removed = 0;
  int moved = 0;
  int resets = 0;
  QList<int> changedRows;
  QList<QList<int>> changedRoles;

 private:
  QObject guard_;
};

// In order: "reset", "remove a-b", "insert a-b", "move a>b" and "change a" (one per row).
class RowEvents {
 public:
  explicit RowEvents(QAbstractItemModel& model) {
    QObject::connect(&model, &QAbstractItemModel::modelReset, &guard_,
                     [this] { log_.append(QStringLiteral("reset")); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &guard_,
                     [this](const QModelIndex&, int from, int to) {
                       log_.append(QStringLiteral("remove %1-%2").arg(from).arg(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &guard_,
                     [this](const QModelIndex&, int from, int to) {
                       log_.append(QStringLiteral("insert %1-%2").arg(from).arg(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, &guard_,
                     [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
                       log_.append(QStringLiteral("move %1>%2").arg(from).arg(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &guard_,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                       for (int row = from.row(); row <= to.row(); ++row)
                         log_.append(QStringLiteral("change %1").arg(row));
                     });
  }

  // What happened since the events began or since the last call.
  QStringList take() { return std::exchange(log_, {}); }

 private:
  QStringList log_;
  // Ends the connections with the recorder.
  QObject guard_;
};

}  // namespace quillmarsh::testing
