/*
 * Turns the machine's device nodes and two environment variables into a renderer choice, and tells
 * Qt about it only when that choice is software.
 */
#include "quick_renderer.h"

#include <QDir>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace quillmarsh::host {

QuickRenderer chooseQuickRenderer(const QString& driFolder, const QProcessEnvironment& environment) {
  if (environment.contains(QStringLiteral("QT_QUICK_BACKEND")) ||
      environment.contains(QStringLiteral("QSG_RHI_BACKEND"))) {
    return QuickRenderer::platformDefault;
  }
  // Device nodes are not regular files, so QDir lists them only with the System flag. A missing
  // folder gives an empty list, hence software.
  const bool gpu = !QDir(driFolder)
                        .entryList({QStringLiteral("renderD*")}, QDir::System | QDir::Files)
                        .isEmpty();
  return gpu ? QuickRenderer::platformDefault : QuickRenderer::software;
}

QuickRenderer applyQuickRenderer() {
  const QuickRenderer choice =
      chooseQuickRenderer(QStringLiteral("/dev/dri"), QProcessEnvironment::systemEnvironment());
  if (choice == QuickRenderer::software) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  return choice;
}

}  // namespace quillmarsh::host
