/*
 * Counts the window's swapped frames and grabs the picture at the second, or `delayMs` later,
 * while a timer ends the program with code 1 if that frame does not come. Both outcomes go through
 * QCoreApplication::exit, so the application's event loop must be running.
 */
#include "screenshot.h"

#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace quillmarsh::host {

namespace {

void grabAndQuit(QQuickWindow* window, const QString& path) {
  const QImage image = window->grabWindow();
  if (image.isNull() || !image.save(path, "PNG")) {
    std::fprintf(stderr, "screenshot: could not write %s\n", qPrintable(path));
    QCoreApplication::exit(1);
    return;
  }
  std::fprintf(stdout, "screenshot: %s (%dx%d)\n", qPrintable(path), image.width(),
               image.height());
  QCoreApplication::exit(0);
}

}  // namespace

void saveScreenshotAfterFirstFrame(QQuickWindow* window, const QString& path, int delayMs) {
  auto* guard = new QTimer(window);
  guard->setSingleShot(true);
  QObject::connect(guard, &QTimer::timeout, window, []() {
    std::fputs("screenshot: the window drew no frame within 20 s\n", stderr);
    QCoreApplication::exit(1);
  });
  guard->start(20000);
  // Take the picture on the frame after the first, when the scene graph has settled.
  auto frames = std::make_shared<int>(0);
  QObject::connect(window, &QQuickWindow::frameSwapped, window,
                   [window, path, frames, guard, delayMs]() {
                     if (++*frames < 2) {
                       // A window with nothing to redraw may swap no further frame, so the second
                       // one is asked for.
                       window->update();
                       return;
                     }
                     // Frames can go on being swapped during the delay; without this each would
                     // start another grab.
                     if (*frames > 2) return;
                     // The 20 s cover only the wait for the second frame, so a longer `delayMs` is
                     // not cut short.
                     guard->stop();
                     if (delayMs <= 0) {
                       grabAndQuit(window, path);
                       return;
                     }
                     QTimer::singleShot(delayMs, window,
                                        [window, path] { grabAndQuit(window, path); });
                   });
  window->update();
}

}  // namespace quillmarsh::host
