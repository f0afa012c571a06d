#pragma once
// A spy on every NOTIFY signal of an object's properties (those of its own classes, not
// QObject's), so that a test can tell which groups a change announced and that no other group
// was announced with it. Needs Qt Test.
//
//   NotifySpies spies(&model);
//   model.setPosition(31s);
//   EXPECT_EQ(spies.fired(), QStringList{"positionChanged"});
//   EXPECT_EQ(spies.take(), QStringList{"positionChanged"});  // and start again from nothing

#include <initializer_list>
#include <map>
#include <memory>

#include <QByteArray>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

namespace quillmarsh::testing {

class NotifySpies {
 public:
  // `alsoWatched`: signals of the object that no property names but that a test wants to see
  // stay silent too (a catch-all `changed` kept for C++ listeners, say).
  explicit NotifySpies(const QObject* object, std::initializer_list<QMetaMethod> alsoWatched = {}) {
    const QMetaObject* meta = object->metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      if (property.hasNotifySignal()) watch(object, property.notifySignal());
    }
    for (const QMetaMethod& signal : alsoWatched) watch(object, signal);
  }

  // The NOTIFY signals emitted since the start or the last clear, by name, in name order.
  QStringList fired() const {
    QStringList names;
    for (const auto& [name, spy] : spies_)
      if (spy->count() > 0) names.append(QString::fromLatin1(name));
    return names;
  }
  // How often one of them was emitted.
  int count(const QByteArray& signal) const {
    const auto found = spies_.find(signal);
    return found == spies_.end() ? -1 : static_cast<int>(found->second->count());
  }
  // Every NOTIFY signal the object has, by name.
  QStringList all() const {
    QStringList names;
    for (const auto& entry : spies_) names.append(QString::fromLatin1(entry.first));
    return names;
  }
  void clear() {
    for (auto& entry : spies_) entry.second->clear();
  }
  // fired(), then clear(): what one step announced, step after step.
  QStringList take() {
    const QStringList names = fired();
    clear();
    return names;
  }

 private:
  void watch(const QObject* object, const QMetaMethod& signal) {
    const QByteArray name = signal.name();
    if (spies_.count(name)) return;
    // QSignalSpy takes the signal as SIGNAL() spells it: "2" and its signature.
    const QByteArray signature = "2" + signal.methodSignature();
    spies_.emplace(name, std::make_unique<QSignalSpy>(object, signature.constData()));
  }

  std::map<QByteArray, std::unique_ptr<QSignalSpy>> spies_;
};

}  // namespace quillmarsh::testing
