/*
 * Runs openbox as a child process for as long as the object lives. The constructor starts it in a
 * private folder and waits for a marker file there; the destructor stops it.
 */
#include "openbox_session.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTest>

namespace quillmarsh::testing {

OpenboxSession::OpenboxSession() {
  const QString ready = folder_.filePath(QStringLiteral("ready"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HOME"), folder_.path());
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_.filePath(QStringLiteral("config")));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder_.filePath(QStringLiteral("cache")));
  process_.setProcessEnvironment(environment);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // openbox runs its start-up command once it manages the screen.
  process_.start(QStringLiteral("openbox"),
                 {QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                  QStringLiteral("touch ") + ready});
  // The marker is awaited only if the process started within 5 s, so a failed start skips the 10 s
  // wait.
  running_ = process_.waitForStarted(5000) &&
             QTest::qWaitFor([&] { return QFileInfo::exists(ready); }, 10000);
}

OpenboxSession::~OpenboxSession() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  // terminate() only asks, so a process still running after 3 s is killed.
  if (!process_.waitForFinished(3000)) process_.kill();
  process_.waitForFinished(1000);
}

}  // namespace quillmarsh::testing
