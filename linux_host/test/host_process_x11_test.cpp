// The program `quillmarsh` as processes under Xvfb with openbox (and trayer where a notification
// area is wanted), each run in a private profile: a second start hands its link to the first
// (whose application takes it from the queue) or only raises its window; a second start against a
// running instance whose queue stays full gives up after its retries; xdg-open hands a tel: link
// through the generated desktop file; the tray menu's "Quit Quillmarsh" ends the program; without
// a notification area closing the window ends it too, with one closing hides the window; Ctrl+Q
// ends it either way. A hand-over keeps a maximised window maximised and makes it the active
// window; the docked icon shows the square mark at 22 and 48 px; --help answers before the lock.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QRect>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <xcb/xcb.h>

#include "desktop_test_tools.h"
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
  QString standardOutput;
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

// The screen's pixels in `box` as the X server holds them (the test's display).
QImage GrabScreen(const QRect& box) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  QImage grabbed;
  if (xcb_connection_has_error(connection) == 0) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_get_image_cookie_t asked = xcb_get_image(
        connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(box.x()),
        static_cast<int16_t>(box.y()), static_cast<uint16_t>(box.width()),
        static_cast<uint16_t>(box.height()), ~0u);
    xcb_get_image_reply_t* image = xcb_get_image_reply(connection, asked, nullptr);
    const int bytes = image ? xcb_get_image_data_length(image) : 0;
    if (image && image->depth == 24 && bytes == box.width() * box.height() * 4) {
      grabbed = QImage(xcb_get_image_data(image), box.width(), box.height(),
                       QImage::Format_RGB32)
                    .copy();
    }
    std::free(image);
  }
  xcb_disconnect(connection);
  return grabbed;
}

class HostProcessTest : public ::testing::Test {
 protected:
  HostProcessTest() {
    quillmarsh::testing::testApplication();
    environment = privateProfile(folder.path());
    QDir(folder.path()).mkpath(QStringLiteral("home"));
    environment.insert(QStringLiteral("HOME"), path("home"));
    // Nothing of this machine's desktop: no session bus (and, as in every private profile, no
    // system bus), every endpoint on a closed local port, xdg-open in its generic mode.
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
                      clock.elapsed(), QString::fromUtf8(second.readAllStandardOutput())};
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
  int journalled(const QByteArray& event) const { return host::journalled(path("data"), event); }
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
  // trayer at the screen's top left, its icons from its left end, `height` pixels high.
  void startTray(int height = 32) {
    tray.setProcessEnvironment(environment);
    tray.start(QStringLiteral("trayer"), trayerArguments(height));
    ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
  }
  // The program's icon has docked into trayer (Qt docks it whenever the tray appears).
  void waitForTheDockedIcon() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dockedIcon().isEmpty(); }, 20000))
        << "the program's icon did not dock into the notification area";
  }

  // Where `window` lies on the screen.
  QRect geometryOf(const QString& window) const {
    const QString shell = RunTool(QStringLiteral("xdotool"),
                                  {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                                   window},
                                  environment);
    QMap<QString, int> values;
    for (const QString& line : shell.split(u'\n', Qt::SkipEmptyParts)) {
      const qsizetype equals = line.indexOf(u'=');
      if (equals > 0) values.insert(line.left(equals), line.mid(equals + 1).toInt());
    }
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
  }

  // Whether the window manager holds `window` maximised both ways.
  bool maximised(const QString& window) const {
    const QString state = RunTool(
        QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_WM_STATE")},
        environment);
    return state.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_VERT")) &&
           state.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ"));
  }
  // The window that has the keyboard focus.
  QString activeWindow() const {
    return RunTool(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}, environment);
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

// A hand-over shows the window as it is: a maximised window stays maximised; a minimised one is
// restored. Either way it becomes the active window, with the keys.
TEST_F(HostProcessTest, AHandOverKeepsTheWindowsStateAndGivesItTheKeys) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startFirst();
  const QString window = visibleWindow();
  // A double click on the window's own title bar maximises it.
  const QRect frame = geometryOf(window);
  RunTool(QStringLiteral("xdotool"),
          pointerTo(environment, {frame.x() + frame.width() / 2, frame.y() + 20})
              << QStringLiteral("click") << QStringLiteral("--repeat") << QStringLiteral("2")
              << QStringLiteral("--delay") << QStringLiteral("80") << QStringLiteral("1"),
          environment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return maximised(window); }, 5000))
      << "openbox did not maximise the window " << window.toStdString() << ": "
      << RunTool(QStringLiteral("xprop"), {QStringLiteral("-id"), window}, environment)
             .toStdString();

  // Another program holds the keys, as the one whose link was clicked does.
  QProcess other;
  other.setProcessEnvironment(environment);
  other.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("+0+0"),
                                           QStringLiteral("another program")});
  ASSERT_TRUE(other.waitForStarted(5000)) << "xmessage did not start (Debian package x11-utils)";
  QString otherWindow;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        otherWindow = RunTool(QStringLiteral("xdotool"),
                              {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--classname"), QStringLiteral("^xmessage$")},
                              environment)
                          .section(u'\n', -1);
        return !otherWindow.isEmpty();
      },
      10000));
  const QRect otherFrame = geometryOf(otherWindow);
  RunTool(QStringLiteral("xdotool"),
          pointerTo(environment, {otherFrame.x() + 10, otherFrame.y() + 10})
              << QStringLiteral("click") << QStringLiteral("1"),
          environment);
  RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), otherWindow}, environment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return activeWindow() == otherWindow; }, 5000));

  const Finished handed = startSecond({QStringLiteral("--phone-link"), QStringLiteral("tel:100")});
  EXPECT_EQ(handed.exitCode, 0) << handed.standardError.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return phoneLinksTaken() >= 1; }, 20000));
  QTest::qWait(500);
  EXPECT_TRUE(maximised(window)) << "the hand-over took the window out of its maximised state";
  EXPECT_TRUE(QTest::qWaitFor([&] { return activeWindow() == window; }, 5000))
      << "the window did not become active";

  RunTool(QStringLiteral("xdotool"),
          {QStringLiteral("windowminimize"), QStringLiteral("--sync"), window}, environment);
  ASSERT_TRUE(QTest::qWaitFor([&] { return visibleWindow().isEmpty(); }, 5000));
  const Finished raised = startSecond({});
  EXPECT_EQ(raised.exitCode, 0) << raised.standardError.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !visibleWindow().isEmpty(); }, 5000))
      << "the window stayed minimised";
  EXPECT_TRUE(QTest::qWaitFor([&] { return activeWindow() == window; }, 5000))
      << "the restored window did not become active";
  EXPECT_TRUE(maximised(window)) << "restored from minimised, it lost its maximised state";
  other.kill();
  other.waitForFinished(5000);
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
            pointerTo(environment, {12, 12}) << QStringLiteral("click") << QStringLiteral("3"),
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
// The notification area shows the program's square mark, not the wide logo squeezed into a line:
// at a panel 22 px high and at one 48 px high the docked icon is filled by the mark's square,
// with its white quill in the middle.
TEST_F(HostProcessTest, TheTrayIconShowsTheSquareMarkAt22And48Pixels) {
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  bool started = false;
  for (const int height : {22, 48}) {
    SCOPED_TRACE(height);
    if (tray.state() != QProcess::NotRunning) {
      tray.terminate();
      tray.waitForFinished(5000);
      ASSERT_TRUE(QTest::qWaitFor([&] { return dockedIcon().isEmpty(); }, 10000));
    }
    startTray(height);
    if (!started) {
      startFirst();
      started = true;
    }
    waitForTheDockedIcon();
    QRect box;
    // The icon takes its size from the panel once docked.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          box = geometryOf(dockedIcon());
          // trayer gives an icon the panel's height and a width of its own.
          return box.height() >= height - 4 && box.width() >= 16;
        },
        10000))
        << "the icon is " << box.width() << " x " << box.height();
    QTest::qWait(500);  // its first paint
    const QImage shown = GrabScreen(box);
    ASSERT_FALSE(shown.isNull()) << "the screen could not be read";
    const QColor square(0x1F, 0x75, 0x92);
    int ofSquare = 0;
    int whiteInMiddle = 0;
    const QRect middle(box.width() / 4, box.height() / 4, box.width() / 2, box.height() / 2);
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        const QColor pixel = shown.pixelColor(x, y);
        if (std::abs(pixel.red() - square.red()) + std::abs(pixel.green() - square.green()) +
                std::abs(pixel.blue() - square.blue()) <=
            60) {
          ++ofSquare;
        }
        if (middle.contains(x, y) && pixel.red() >= 200 && pixel.green() >= 200 &&
            pixel.blue() >= 200) {
          ++whiteInMiddle;
        }
      }
    }
    const int side = std::min(box.width(), box.height());
    // The mark is square: it fills a square of the icon's height, whatever its width.
    EXPECT_GE(ofSquare, side * side * 45 / 100) << "of " << box.width() << " x " << box.height();
    EXPECT_GE(whiteInMiddle, middle.width() * middle.height() / 20);
    EXPECT_EQ(first.state(), QProcess::Running);
  }
}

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
  // Brought back, it has the keys: Ctrl+Q typed at once reaches it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return activeWindow() == visibleWindow(); }, 5000))
      << "the window the tray brought back is not the active one";
  RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")},
          environment);
  if (!QTest::qWaitFor([&] { return first.state() == QProcess::NotRunning; }, 5000)) {
    ADD_FAILURE() << "Ctrl+Q did not reach the window the tray brought back";
    pressCtrlQ(visibleWindow());
  }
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
  InstanceServer full({[](const std::string&) { return false; }, [] {}, [] {}});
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

// --help answers before anything else: without a runtime folder (no lock could be taken) and
// while an instance runs (a hand-over would print nothing), it prints the options and ends with
// zero.
TEST_F(HostProcessTest, HelpAnswersBeforeTheLockAndTheHandOver) {
  const auto expectHelp = [&](const char* when) {
    for (const char* option : {"--help", "-h"}) {
      const Finished help = startSecond({QString::fromLatin1(option)});
      EXPECT_EQ(help.exitCode, 0) << when << ' ' << option;
      EXPECT_TRUE(help.standardOutput.startsWith(QStringLiteral("Usage: ")))
          << when << ' ' << option << ": " << help.standardOutput.toStdString();
      EXPECT_TRUE(help.standardOutput.contains(QStringLiteral("--phone-link")));
      EXPECT_EQ(help.standardError, QString()) << when << ' ' << option;
    }
  };
  {
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    expectHelp("without a runtime folder");
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  }
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running());
  startFirst();
  expectHelp("while an instance runs");
  EXPECT_EQ(first.state(), QProcess::Running);
}

}  // namespace
}  // namespace quillmarsh::host
