#include "main.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>

namespace quillmarsh {

QUrl rootViewUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/qml/Main.qml")); }

bool runApplication(QQmlApplicationEngine& engine, BinaryMessenger& messenger) {
  (void)messenger;  // the channel clients attach here as they are built
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  // The application's QML modules live under this resource path (Qt 6.4 does not search it).
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(rootViewUrl());
  return !engine.rootObjects().isEmpty();
}

}  // namespace quillmarsh
