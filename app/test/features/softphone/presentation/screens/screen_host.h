#pragma once
// Builds one of the section screens inside a QmlFixture's window, as the main window does: the
// module's QML file with its initial properties, sized to the given width and height.

#include <memory>

#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantMap>

#include "qml_fixture.h"

namespace quillmarsh::testing {

inline std::unique_ptr<QQuickItem> buildScreen(QmlFixture& qml, const QString& file,
                                               const QVariantMap& properties, QSizeF size,
                                               QString* errors = nullptr) {
  QQmlComponent component(&qml.engine(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Softphone/Screens/") + file));
  if (!component.isReady()) {
    if (errors) *errors = component.errorString();
    return nullptr;
  }
  std::unique_ptr<QObject> created(component.createWithInitialProperties(properties));
  if (!created) {
    if (errors) *errors = component.errorString();
    return nullptr;
  }
  std::unique_ptr<QQuickItem> item(qobject_cast<QQuickItem*>(created.release()));
  if (!item) return nullptr;
  qml.window()->resize(size.toSize());
  item->setParentItem(qml.window()->contentItem());
  item->setSize(size);
  return item;
}

}  // namespace quillmarsh::testing
