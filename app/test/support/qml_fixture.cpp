/*
 * Wraps a QML body in a 640 by 480 Window, creates it from memory and waits until it is exposed. A
 * failed creation leaves window_ null and the reason in errors_; the lookups then return null or
 * an empty list. Visual items are found through the item tree, and input goes to the window as
 * simulated mouse and key events.
 */
#include "qml_fixture.h"

#include <QQmlComponent>
#include <QQmlExpression>
#include <QTest>

namespace quillmarsh::testing {

QmlFixture::QmlFixture(const QString& body, const QString& imports) {
  const QString source = QStringLiteral(
                             "import QtQuick\nimport QtQuick.Window\nimport Quillmarsh.Theme\n"
                             "import Quillmarsh.Widgets\n%1\n"
                             "Window { width: 640; height: 480; visible: true\n%2\n}\n")
                             .arg(imports, body);
  // Qt 6.4 does not yet look for modules under the resource path qt_add_qml_module uses.
  engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine_);
  component.setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/widgets_test.qml")));
  QObject* created = component.create();
  if (!created) {
    errors_ = component.errorString();
    return;
  }
  window_.reset(qobject_cast<QQuickWindow*>(created));
  if (!window_) {
    delete created;
    errors_ = QStringLiteral("not a window");
    return;
  }
  if (auto* theme =
          engine_.singletonInstance<QObject*>(qmlTypeId("Quillmarsh.Theme", 1, 0, "SpTheme")))
    theme->setProperty("transitionDuration", 0);
  // A window that is never exposed is kept, so loaded() stays true and only errors() tells.
  if (!QTest::qWaitForWindowExposed(window_.get())) errors_ = QStringLiteral("window not exposed");
}

// window_ is declared after engine_, so the window is destroyed first, while its engine still
// exists.
QmlFixture::~QmlFixture() = default;

namespace {

// Depth-first through the visual item tree (delegates of repeaters live there).
QQuickItem* findItem(QQuickItem* at, const QString& objectName) {
  if (!at) return nullptr;
  if (at->objectName() == objectName) return at;
  for (QQuickItem* child : at->childItems())
    if (QQuickItem* found = findItem(child, objectName)) return found;
  return nullptr;
}

void findItems(QQuickItem* at, const QString& objectName, QList<QQuickItem*>& found) {
  if (!at) return;
  if (at->objectName() == objectName) found.append(at);
  for (QQuickItem* child : at->childItems()) findItems(child, objectName, found);
}

}  // namespace

QQuickItem* QmlFixture::item(const QString& objectName, QQuickItem* under) const {
  if (!window_) return nullptr;
  return findItem(under ? under : window_->contentItem(), objectName);
}

QList<QQuickItem*> QmlFixture::items(const QString& objectName) const {
  QList<QQuickItem*> found;
  if (window_) findItems(window_->contentItem(), objectName, found);
  return found;
}

QObject* QmlFixture::object(const QString& objectName) const {
  if (!window_) return nullptr;
  // Searches QObject children instead of visual ones, so it also reaches objects that are not
  // items.
  return window_->findChild<QObject*>(objectName);
}

QVariant QmlFixture::evaluate(QObject* scope, const QString& expression) {
  // An object without a QML context of its own is evaluated in the root context.
  QQmlExpression evaluation(
      engine_.contextForObject(scope) ? engine_.contextForObject(scope) : engine_.rootContext(),
      scope, expression);
  return evaluation.evaluate();
}

void QmlFixture::click(QQuickItem* item) {
  if (!item) return;
  // Scene coordinates are what the window expects: an unscaled 100 by 40 item at (20, 10) is
  // clicked at (70, 30).
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void QmlFixture::type(const QString& text) {
  // Keys go to the window, which passes them to the item with focus, so focus the field first.
  for (const QChar character : text) QTest::keyClick(window_.get(), character.toLatin1());
}

}  // namespace quillmarsh::testing
