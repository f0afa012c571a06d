// Quillmarsh on Linux: starts the GUI application, connects the host and application sides of the
// channels in one process, and runs the application library's root view.

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>

#include <cstdio>

#include "main.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "screenshot.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

int main(int argc, char** argv) {
  QGuiApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  QGuiApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
  QGuiApplication application(argc, argv);

  QCommandLineParser options;
  options.setApplicationDescription(QStringLiteral("Quillmarsh softphone"));
  options.addHelpOption();
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Save a PNG of the window after its first frame, then exit."),
      QStringLiteral("file"));
  options.addOption(screenshot);
  options.process(application);

  // Channel traffic between the two sides always crosses the event loop.
  quillmarsh::InProcessMessengerPair channels([&application](std::function<void()> task) {
    QMetaObject::invokeMethod(&application, std::move(task), Qt::QueuedConnection);
  });

  QQmlApplicationEngine engine;
  if (!quillmarsh::runApplication(engine, channels.application())) {
    std::fputs("quillmarsh: the root view could not be created\n", stderr);
    return 1;
  }
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (!window) {
    std::fputs("quillmarsh: the root view is not a window\n", stderr);
    return 1;
  }
  if (options.isSet(screenshot)) {
    quillmarsh::host::saveScreenshotAfterFirstFrame(window, options.value(screenshot));
  }
  return application.exec();
}
