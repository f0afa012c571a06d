#pragma once
// Values a screen keeps across its rebuilds (a scroll position), held by whoever outlives the
// screen: the main window keeps one for its lifetime and hands it to the sections it builds.
//
//   PageStorage { id: storage }
//   FeatureCodesScreen { pageStorage: storage }   // restores and saves "feature-codes-scroll"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

namespace quillmarsh {

class PageStorage : public QObject {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit PageStorage(QObject* parent = nullptr) : QObject(parent) {}

  // The value kept under `key`, or `fallback` when none is.
  Q_INVOKABLE QVariant value(const QString& key, const QVariant& fallback = {}) const {
    return values_.value(key, fallback);
  }
  Q_INVOKABLE void setValue(const QString& key, const QVariant& value) { values_[key] = value; }

 private:
  QHash<QString, QVariant> values_;
};

}  // namespace quillmarsh
