#pragma once
// What a change announced: `NotifySignalSpies` spies on every NOTIFY signal of an object's
// properties at once, so that a test can say which groups of properties spoke and that no other
// did; `RowEvents` writes down what a view of a list model learns, row by row.
//
//   NotifySignalSpies spies(model);
//   clock.advance(1s);
//   EXPECT_EQ(spies.fired(), QStringList({"elapsedChanged"}));
//   RowEvents rows(listModel);
//   ...
//   EXPECT_EQ(rows.take(), QStringList({"change 3"}));

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <QAbstractItemModel>
#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

namespace quillmarsh::testing {

class NotifySignalSpies {
 public:
  explicit NotifySignalSpies(QObject* object) {
    const QMetaObject* meta = object->metaObject();
    std::set<int> seen;
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const QMetaMethod signal = meta->property(i).notifySignal();
      if (!signal.isValid() || !seen.insert(signal.methodIndex()).second) continue;
      names_.append(QString::fromLatin1(signal.name()));
      spies_.push_back(std::make_unique<QSignalSpy>(object, signal));
    }
  }

  // The names of the NOTIFY signals, one each.
  const QStringList& all() const { return names_; }

  // The names of those that fired since the spies began or since the last call, in the order of
  // the properties that first name them; then every spy starts again from nothing.
  QStringList fired() {
    QStringList fired;
    for (std::size_t i = 0; i < spies_.size(); ++i) {
      if (!spies_[i]->isEmpty()) fired.append(names_[qsizetype(i)]);
      spies_[i]->clear();
    }
    return fired;
  }

 private:
  QStringList names_;
  std::vector<std::unique_ptr<QSignalSpy>> spies_;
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
