#pragma once
// Loads a piece of QML into a shown window of its own, finds its items by objectName and drives
// them as a person would: clicks at an item's centre and key strokes.

#include <memory>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariant>

namespace quillmarsh::testing {

class QmlFixture {
 public:
  // `body` is the content of a Window; QtQuick, the theme and the widgets are imported, and
  // `imports` adds more lines of imports.
  explicit QmlFixture(const QString& body, const QString& imports = {});
  ~QmlFixture();

  QQmlEngine& engine() { return engine_; }
  QQuickWindow* window() const { return window_.get(); }
  bool loaded() const { return window_ != nullptr; }
  const QString& errors() const { return errors_; }

  // The first item of that name in the visual tree (under `under` when given), or null.
  QQuickItem* item(const QString& objectName, QQuickItem* under = nullptr) const;
  QList<QQuickItem*> items(const QString& objectName) const;
  QObject* object(const QString& objectName) const;
  // A QML expression evaluated in the scope of `item` (for attached values: "Accessible.name").
  QVariant evaluate(QObject* scope, const QString& expression);

  void click(QQuickItem* item);
  void type(const QString& text);

 private:
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  QString errors_;
};

}  // namespace quillmarsh::testing
