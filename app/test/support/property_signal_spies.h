#pragma once
// One QSignalSpy on every distinct NOTIFY signal of an object's own properties (QObject's
// objectName aside), so a test can say which property groups a change announced and which it
// left alone.
//
//   PropertySignalSpies spies(&model);
//   model.tick();
//   EXPECT_EQ(spies.fired(), QStringList{"positionChanged"});

#include <map>
#include <memory>

#include <QAbstractItemModel>
#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

namespace quillmarsh::testing {

class PropertySignalSpies {
 public:
  explicit PropertySignalSpies(const QObject* object) {
    const QMetaObject* meta = object->metaObject();
    for (int at = QObject::staticMetaObject.propertyCount(); at < meta->propertyCount(); ++at) {
      const QMetaProperty property = meta->property(at);
      if (!property.hasNotifySignal()) continue;
      const QMetaMethod signal = property.notifySignal();
      const QByteArray name = signal.name();
      if (spies_.count(name) != 0) continue;
      spies_.emplace(name, std::make_unique<QSignalSpy>(object, signal));
    }
  }

  // The names of the signals that fired since the last clear(), in name order.
  QStringList fired() const {
    QStringList names;
    for (const auto& [name, spy] : spies_) {
      if (!spy->isEmpty()) names.append(QString::fromUtf8(name));
    }
    return names;
  }
  // How often one signal fired; -1 when no property announces through it.
  int count(const QByteArray& name) const {
    const auto found = spies_.find(name);
    return found == spies_.end() ? -1 : int(found->second->size());
  }
  // Every signal spied (so a test can see the grouping exists).
  QStringList signalNames() const {
    QStringList names;
    for (const auto& entry : spies_) names.append(QString::fromUtf8(entry.first));
    return names;
  }
  void clear() {
    for (auto& entry : spies_) entry.second->clear();
  }

 private:
  std::map<QByteArray, std::unique_ptr<QSignalSpy>> spies_;
};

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

}  // namespace quillmarsh::testing
