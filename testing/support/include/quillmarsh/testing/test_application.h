#pragma once
// The test program's one Qt application (made on first use), and turning its event loop until
// something holds, within a bounded time.

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace quillmarsh::testing {

inline QCoreApplication& testApplication() {
  static int argc = 1;
  static char name[] = "quillmarsh_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = QCoreApplication::instance()
                                          ? QCoreApplication::instance()
                                          : new QCoreApplication(argc, argv);
  return *instance;
}

// Turns the event loop until `done()` holds; false when `limit` passed first.
inline bool spinUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  testApplication();
  QDeadlineTimer deadline(limit.count());
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

}  // namespace quillmarsh::testing
