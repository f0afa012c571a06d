// Quillmarsh on Linux: starts the GUI application, connects the host and application sides of the
// channels in one process, and runs the application library's root view.

#include <QCommandLineParser>
#include <QApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

#include "main.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "screenshot.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

int main(int argc, char** argv) {
  QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  QApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
  QApplication application(argc, argv);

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
  const quillmarsh::RunningApplication running =
      quillmarsh::runApplication(engine, channels.application());
  QQuickWindow* window = running.window;
  if (!window) {
    std::fputs("quillmarsh: the root view could not be created\n", stderr);
    return 1;
  }
  if (options.isSet(screenshot)) {
    // The picture shows what the bootstrap ended with: sign-in, the main window or its failure.
    const QString path = options.value(screenshot);
    quillmarsh::BootstrapController* bootstrap = running.bootstrap;
    auto take = [window, path] { quillmarsh::host::saveScreenshotAfterFirstFrame(window, path); };
    if (!bootstrap->loading()) {
      take();
    } else {
      auto* once = new QObject(window);
      QObject::connect(bootstrap, &quillmarsh::BootstrapController::changed, once,
                       [bootstrap, once, take] {
                         if (bootstrap->loading()) return;
                         once->deleteLater();
                         QTimer::singleShot(0, take);
                       });
    }
  }
  return application.exec();
}
