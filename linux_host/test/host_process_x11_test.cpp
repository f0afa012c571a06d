// The program `quillmarsh` as processes under Xvfb with openbox (and trayer where a notification
// area is wanted), each run in a private profile: a second start hands its link to the first
// (whose application takes it from the queue) or only raises its window; a second start against a
// running instance whose queue stays full gives up after its retries; xdg-open hands a tel: link
// through the generated desktop file; the tray menu's "Quit Quillmarsh" ends the program; without
// a notification area closing the window ends it too, with one closing hides the window; Ctrl+Q
// ends it either way.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "instance_lock.h"
#include "instance_server.h"
#include "openbox_session.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::OpenboxSession;
using quillmarsh::testing::spinUntil;

struct Finished {
  int exitCode = -1;
  QString standardError;
  qint64 milliseconds = 0;
};

// Runs a command line tool to its end (at most `limit` ms).
QString RunTool(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment, int limit = 10000) {
  QProcess tool;
  tool.setProcessEnvironment(environment);
  tool.start(program, arguments);
  tool.waitForFinished(limit);
  return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

class HostProcessTest : public ::testing::Test {
 protected:
  HostProcessTest() {
    quillmarsh::testing::testApplication();
    for (const char* name : {"runtime", "config", "data", "cache", "home"}) {
      QDir(folder.path()).mkpath(QString::fromUtf8(name));
    }
    ::chmod(path("runtime").toUtf8().constData(), 0700);
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    environment.insert(QStringLiteral("HOME"), path("home"));
    // Nothing of this machine's desktop: no session or system bus, every endpoint on a closed
    // local port, xdg-open in its generic mode.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + path("runtime/no-system-bus"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + path("runtime/no-session-bus"));
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
      environment.remove(QString::fromUtf8(name));
    }
    environment.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"),
                       QStringLiteral("http://127.0.0.1:9/"));
  }

  ~HostProcessTest() override {
    for (QProcess* process : {&first, &tray}) {
      if (process->state() == QProcess::NotRunning) continue;
      process->kill();
      process->waitForFinished(5000);
    }
  }

  QString path(const QString& name) const { return folder.filePath(name); }

  QString socketPath() const { return path("runtime/quillmarsh/instance.socket"); }

  void startFirst() {
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(socketPath()); }, 20000))
        << "the first instance does not listen";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !visibleWindow().isEmpty(); }, 20000))
        << "the first instance shows no window";
    // Its start-up ended (here without a keyring: in its failure view), so that its loop is free
    // to answer within the hand-over's 2 s, as a running instance's is.
    ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("bootstrap") >= 2; }, 30000))
        << "the first instance's start-up did not end";
  }

  // A second start, to its end.
  Finished startSecond(const QStringList& arguments) {
    QProcess second;
    second.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    second.start(QStringLiteral(QUILLMARSH_PROGRAM), arguments);
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000));
    Finished finished{second.exitCode(), QString::fromUtf8(second.readAllStandardError()),
                      clock.elapsed()};
    return finished;
  }

  // The program's windows named "Quillmarsh" that are on screen: the main window and, where a
  // notification area is, the icon docked into it (a window of the same name inside trayer).
  QStringList visibleWindows() const {
    return RunTool(QStringLiteral("xdotool"),
                   {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                    QStringLiteral("--pid"), QString::number(first.processId()),
                    QStringLiteral("--name"), QStringLiteral("^Quillmarsh$")},
                   environment)
        .split(u'\n', Qt::SkipEmptyParts);
  }
  // Whether the window manager manages `window` (a top-level window on the desktop, not the icon
  // embedded in the tray): it sets WM_STATE on those alone.
  bool managed(const QString& window) const {
    return RunTool(QStringLiteral("xprop"),
                   {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")}, environment)
        .startsWith(QStringLiteral("WM_STATE(WM_STATE)"));
  }
  // The main window while it is on screen, else empty.
  QString visibleWindow() const {
    for (const QString& window : visibleWindows()) {
      if (managed(window)) return window;
    }
    return {};
  }
  // The program's icon docked into the notification area, else empty.
  QString dockedIcon() const {
    for (const QString& window : visibleWindows()) {
      if (!managed(window)) return window;
    }
    return {};
  }

  // How often `event` stands in the first instance's journal.
  int journalled(const QByteArray& event) const {
    int count = 0;
    QDirIterator journals(path("data"), {QStringLiteral("diagnostics-*.json")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (journals.hasNext()) {
      QFile file(journals.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      count += static_cast<int>(file.readAll().count("\"" + event + "\""));
    }
    return count;
  }
  // openbox's close, typed (a key sent to the window itself never reaches openbox's bindings).
  void closeWithTheWindowManager(const QString& window) {
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}, environment);
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")},
            environment);
  }
  void pressCtrlQ(const QString& window) {
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window}, environment);
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")},
            environment);
  }
  // trayer at the screen's top left, its icons from its left end.
  void startTray() {
    tray.setProcessEnvironment(environment);
    tray.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                QStringLiteral("--width"), QStringLiteral("64"), QStringLiteral("--heighttype"),
                QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                QStringLiteral("--SetDockType"), QStringLiteral("false")});
    ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
  }
  // The program's icon has docked into trayer (Qt docks it whenever the tray appears).
  void waitForTheDockedIcon() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dockedIcon().isEmpty(); }, 20000))
        << "the program's icon did not dock into the notification area";
  }

  // How many links the first instance's application took.
  int phoneLinksTaken() const { return journalled("phoneLink"); }

  QTemporaryDir folder;
  QProcessEnvironment environment;
  QProcess first;
  QProcess tray;
};

TEST_F(HostProcessTest, ASecondStartHandsItsLinkToTheFirstAndOneWithoutALinkRaisesIt) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  startFirst();

  const Finished handed = startSecond({QStringLiteral("--phone-link"), QStringLiteral("tel:100")});
  EXPECT_EQ(handed.exitCode, 0) << handed.standardError.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return phoneLinksTaken() >= 1; }, 20000))
      << "the first instance's application never took the link";

  const QString window = visibleWindow();
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("windowminimize"), QStringLiteral("--sync"), window}, environment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return visibleWindow().isEmpty(); }, 5000));
  const Finished raised = startSecond({});
  EXPECT_EQ(raised.exitCode, 0) << raised.standardError.toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !visibleWindow().isEmpty(); }, 5000))
      << "the first window stayed minimised";
  EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(HostProcessTest, XdgOpenHandsATelLinkThroughTheDesktopFile) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  QDir(path("data")).mkpath(QStringLiteral("applications"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARSH_DESKTOP_FILE),
                          path("data/applications/quillmarsh.desktop")));
  RunTool(QStringLiteral("xdg-mime"),
          {QStringLiteral("default"), QStringLiteral("quillmarsh.desktop"),
           QStringLiteral("x-scheme-handler/tel")},
          environment);
  ASSERT_EQ(RunTool(QStringLiteral("xdg-mime"),
                    {QStringLiteral("query"), QStringLiteral("default"),
                     QStringLiteral("x-scheme-handler/tel")},
                    environment),
            QStringLiteral("quillmarsh.desktop"));
  startFirst();

  QProcess open;
  open.setProcessEnvironment(environment);
  open.start(QStringLiteral("xdg-open"), {QStringLiteral("tel:100")});
  ASSERT_TRUE(QTest::qWaitFor([&] { return open.state() == QProcess::NotRunning; }, 20000));
  EXPECT_EQ(open.exitCode(), 0) << open.readAllStandardError().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return phoneLinksTaken() >= 1; }, 20000));
}

TEST_F(HostProcessTest, QuitInTheTrayMenuEndsTheProgramWithZero) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startTray();
  startFirst();
  waitForTheDockedIcon();

  // The icon docks into trayer at its left end; its menu opens on a right click.
  bool quit = false;
  for (int attempt = 0; attempt < 20 && !quit; ++attempt) {
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("12"),
             QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("3")},
            environment);
    QTest::qWait(300);
    // Up from the top wraps to the last item, "Quit Quillmarsh".
    RunTool(QStringLiteral("xdotool"),
            {QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")}, environment);
    quit = QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 500);
  }
  ASSERT_TRUE(quit) << "the tray menu did not end the program";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

// The desktop session's end and `kill` send SIGTERM: the program quits through its loop, as the
// tray menu's "Quit Quillmarsh" does, and ends with zero.
TEST_F(HostProcessTest, SigtermEndsTheProgramWithZero) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startFirst();
  first.terminate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 20000))
      << "SIGTERM did not end the program";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

// Without a notification area nothing could bring a hidden window back: closing the window ends
// the program as "Quit Quillmarsh" does, with zero.
TEST_F(HostProcessTest, WithoutANotificationAreaClosingTheWindowEndsTheProgramWithZero) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startFirst();
  closeWithTheWindowManager(visibleWindow());
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 20000))
      << "closing the window did not end the program";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

// With the icon in a notification area, closing only hides the window (the icon brings it back);
// Ctrl+Q ends the program, as it does without one.
TEST_F(HostProcessTest, WithANotificationAreaClosingHidesTheWindowAndCtrlQEndsTheProgram) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startTray();
  startFirst();
  waitForTheDockedIcon();
  const QString window = visibleWindow();
  closeWithTheWindowManager(window);
  EXPECT_TRUE(QTest::qWaitFor([&] { return visibleWindow().isEmpty(); }, 5000))
      << "the window stayed on screen";
  const QString state =
      RunTool(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")},
              environment);
  EXPECT_FALSE(state.contains(QStringLiteral("Iconic"))) << state.toStdString();
  ASSERT_EQ(first.state(), QProcess::Running) << "closing with a tray ended the program";

  // Back through the icon, then the key.
  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("mousemove"), QStringLiteral("--window"), dockedIcon(),
           QStringLiteral("8"), QStringLiteral("8"), QStringLiteral("click"), QStringLiteral("1")},
          environment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !visibleWindow().isEmpty(); }, 10000))
      << "the tray icon did not bring the window back";
  pressCtrlQ(visibleWindow());
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 20000))
      << "Ctrl+Q did not end the program";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(HostProcessTest, WithoutANotificationAreaCtrlQEndsTheProgramWithZero) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startFirst();
  pressCtrlQ(visibleWindow());
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 20000))
      << "Ctrl+Q did not end the program";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(HostProcessTest, ASecondStartGivesUpWhenTheRunningQueueStaysFull) {
  // The running instance here is the receiver itself with eight links waiting.
  InstanceLock lock(path("runtime").toStdString());
  ASSERT_EQ(lock.acquire(), InstanceLockState::Acquired);
  InstanceServer full({[](const std::string&) { return false; }, [] {}});
  ASSERT_TRUE(full.listen(QString::fromStdString(lock.socketPath())));

  const Finished refused = startSecond({QStringLiteral("--phone-link"), QStringLiteral("tel:100")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(
      refused.standardError,
      QStringLiteral("The running phone could not receive the link. Reopen it to try again.\n"));
  EXPECT_GE(refused.milliseconds, 4500);  // fifty attempts, 100 ms apart

  const Finished alone = startSecond({});
  EXPECT_EQ(alone.exitCode, 0);  // bringing the window up is all it asks
}

TEST_F(HostProcessTest, AMalformedLinkEndsTheStartBeforeAnythingElse) {
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("--phone-link")}, QStringList{QStringLiteral("tel:1\t2")}}) {
    const Finished malformed = startSecond(arguments);
    EXPECT_EQ(malformed.exitCode, 1);
    EXPECT_EQ(malformed.standardError,
              QStringLiteral("The phone link is malformed. Use the dialer instead.\n"));
  }
  EXPECT_FALSE(QFile::exists(path("runtime/quillmarsh")));  // no lock was taken

  environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  const Finished noLock = startSecond({});
  EXPECT_EQ(noLock.exitCode, 1);
  EXPECT_EQ(noLock.standardError,
            QStringLiteral("The app could not secure its single-instance lock.\n"));
}

}  // namespace
}  // namespace quillmarsh::host
