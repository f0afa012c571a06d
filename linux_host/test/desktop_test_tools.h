#pragma once
// What the host's tests under Xvfb share beyond a fixture: the environment of a program run in a
// private profile, how often a word stands in its journal, the command line of the notification
// area they start (Debian's trayer), and xdotool's words that bring the pointer somewhere.
//
//   environment = privateProfile(folder.path());
//   journalled(folder.filePath("data"), "registered")
//   tray.start(QStringLiteral("trayer"), trayerArguments(32));
//   xdotool(pointerTo(environment, {12, 12}) << QStringLiteral("click") << QStringLiteral("3"));
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace quillmarsh::host {

// This process's environment for a program whose profile lies below `root`: its runtime (private
// to the user), config, data and cache folders made there, and no system bus.
inline QProcessEnvironment privateProfile(const QString& root) {
  const QDir folder(root);
  for (const char* name : {"runtime", "config", "data", "cache"}) {
    folder.mkpath(QString::fromUtf8(name));
  }
  const auto path = [&](const char* name) { return folder.filePath(QString::fromUtf8(name)); };
  ::chmod(path("runtime").toUtf8().constData(), 0700);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
  environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
  environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                     QStringLiteral("unix:path=") + path("runtime/no-system-bus"));
  return environment;
}

// How often `word` stands, quoted (as an event or a state), in the journals of the program whose
// data folder is `dataFolder`.
inline int journalled(const QString& dataFolder, const QByteArray& word) {
  int count = 0;
  QDirIterator journals(dataFolder, {QStringLiteral("diagnostics-*.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
  while (journals.hasNext()) {
    QFile file(journals.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    count += static_cast<int>(file.readAll().count("\"" + word + "\""));
  }
  return count;
}

// trayer at the screen's top left, 64 pixels wide and `height` high, its icons from its left end.
inline QStringList trayerArguments(int height) {
  return {QStringLiteral("--edge"),        QStringLiteral("top"),
          QStringLiteral("--align"),       QStringLiteral("left"),
          QStringLiteral("--widthtype"),   QStringLiteral("pixel"),
          QStringLiteral("--width"),       QStringLiteral("64"),
          QStringLiteral("--heighttype"),  QStringLiteral("pixel"),
          QStringLiteral("--height"),      QString::number(height),
          QStringLiteral("--SetDockType"), QStringLiteral("false")};
}

// xdotool's words that move the pointer to `at` and wait until it is there, to go before a click.
// "mousemove --sync" to where the pointer already is waits for a motion that never comes, so when
// it is there already (a click where the last one went), there is nothing to move: no words.
inline QStringList pointerTo(const QProcessEnvironment& environment, const QPoint& at) {
  QProcess location;
  location.setProcessEnvironment(environment);
  location.start(QStringLiteral("xdotool"),
                 {QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
  if (location.waitForFinished(10000) && location.exitCode() == 0) {
    QPoint now(-1, -1);
    for (const QString& line : QString::fromUtf8(location.readAllStandardOutput()).split(u'\n')) {
      if (line.startsWith(QStringLiteral("X="))) now.setX(line.mid(2).toInt());
      if (line.startsWith(QStringLiteral("Y="))) now.setY(line.mid(2).toInt());
    }
    if (now == at) return {};
  }
  return {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
          QString::number(at.y())};
}

}  // namespace quillmarsh::host
