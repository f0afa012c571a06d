// The whole path through the program's real window on the stack `scripts/run` starts: the
// program `quillmarsh` under Xvfb with openbox, configured by nothing but the variables
// `local_platform --demo` prints, in a private profile and keyring. xdotool types the demo's user,
// password and account into sign-in, clicks the header dialer on Home, dials 1002, and ends the
// call with "End call"; what the window shows is read from its accessibility tree (AT-SPI on the
// private session's accessibility bus): the call connected (the call's keypad and actions), and
// after the hang-up the call log's row of the call. Ctrl+Q typed into a text field ends the
// program, at sign-in and signed in; with a call up, every way out (Ctrl+Q, the close, "Sign out",
// the tray's "Quit Quillmarsh") asks first; a malformed link of a second start is shown in the
// running window. In the private loopback network; real clock, every wait
// bounded. It runs once more on a machine without sound devices: there the call is refused
// before it starts, the window shows the call's error line and the program goes on.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <quillmarsh/testing/netns_guard.h>

#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "demo_window_test_support.h"

namespace quillmarsh::host {
namespace {

// The machine the program runs on: with the run's sound devices, or with none at all (no sound
// server to reach, as on a machine without audio), where the call is refused before it starts.
struct Machine {
  const char* name;
  bool soundDevices;
};

void PrintTo(const Machine& machine, std::ostream* out) {
  *out << machine.name;
}

class DemoWholePathOnMachineTest : public DemoWholePathTest,
                                   public ::testing::WithParamInterface<Machine> {};

TEST_P(DemoWholePathOnMachineTest, SignInDialFromTheHeaderAndTheCallEndsAsTheMachineAllows) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  if (!GetParam().soundDevices) {
    // A sound server that is not there: capture, playback and the device list all fail.
    environment.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + path("runtime/no-sound-server"));
    environment.remove(QStringLiteral("PULSE_COOKIE"));
  }

  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());

  // Sign-in by keyboard; then Home, with the header dialer, and the voice registered.
  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();

  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));

  if (GetParam().soundDevices) {
    // Connected: Home's dial pad turns to the call's keypad and actions (while it rings it shows
    // only "Cancel"). The status line ("IN CALL" over the running time) is plain text, which Qt
    // 6.4 does not put in the accessibility tree.
    ASSERT_TRUE(waitForShown(tree, QStringLiteral("End call"), 30000))
        << "the call did not show connected; the window shows: " << names(tree).toStdString();
    for (const char* control : {"Mute", "Hold", "Transfer", "Caller digits", "Send 1"}) {
      EXPECT_TRUE(tree.topmost(QString::fromUtf8(control))) << control << " is not shown";
    }

    // Hang up.
    const auto end = tree.topmost(QStringLiteral("End call"));
    ASSERT_TRUE(end) << "no \"End call\" button; the window shows: " << names(tree).toStdString();
    click(end->centre());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(QStringLiteral("End call")); }, 20000))
        << "the call did not end";

    // The call log's one row: its call-back button names the demo's 1002, Grace Hopper.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const std::vector<Shown> items = tree.showing();
          return std::count_if(items.begin(), items.end(), [](const Shown& item) {
                   return item.name == QStringLiteral("Call Grace Hopper");
                 }) == 1;
        },
        20000))
        << "the call log does not show the call to 1002; the window shows: "
        << names(tree).toStdString();
  } else {
    // Refused before it starts: the call's error line (its banner is an alert named by its
    // text), no call on the screen, and the program goes on running with Home's dialer.
    std::optional<Shown> error;
    (void)QTest::qWaitFor(
        [&] {
          if (program.state() != QProcess::Running) return true;
          for (const Shown& item : tree.showing()) {
            if (item.name.startsWith(QStringLiteral("The call could not be started"))) {
              error = item;
              return true;
            }
          }
          return false;
        },
        30000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended on the call attempt, exit code " << program.exitCode();
    ASSERT_TRUE(error) << "no call error line; the window shows: " << names(tree).toStdString();
    // A moment later it still runs and answers on its accessibility bus.
    QTest::qWait(2000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended after the call attempt, exit code " << program.exitCode();
    EXPECT_FALSE(tree.topmost(QStringLiteral("End call"))) << names(tree).toStdString();
    EXPECT_TRUE(tree.topmost(QStringLiteral("Dial a name or number"), true))
        << "Home's dialer is gone; the window shows: " << names(tree).toStdString();
  }

  // The desktop session's end (SIGTERM) quits as the tray menu does: the session and the
  // database close before the process goes (SQLite folds its write-ahead log back and removes
  // it), and the program ends with zero.
  const QString database = findFile(path("data"), QString::fromLatin1(kDatabaseFile));
  ASSERT_FALSE(database.isEmpty()) << "no database under " << path("data").toStdString();
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(20000)) << "SIGTERM did not end the program";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(QFile::exists(database));
  EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")))
      << "the database was not closed: its write-ahead log is still there";
}

INSTANTIATE_TEST_SUITE_P(Machines, DemoWholePathOnMachineTest,
                         ::testing::Values(Machine{"WithSoundDevices", true},
                                           Machine{"WithoutSoundDevices", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+Q quits while a text field holds the keys: the sign-in screen's user name with letters in
// it, then, started again and signed in, Home's dialer with digits in it.
TEST_F(DemoWholePathTest, CtrlQInATextFieldEndsTheProgramAtSignInAndSignedIn) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);

  {
    SCOPED_TRACE("sign-in");
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    AccessibilityTree tree(program.processId());
    const auto username = waitForShown(tree, QStringLiteral("Username"), 40000, true);
    ASSERT_TRUE(username) << "no sign-in form in the window's accessibility tree";
    click(username->centre());
    type(QStringLiteral("ad"));
    ASSERT_NO_FATAL_FAILURE(expectCtrlQEndsTheProgram());
    // The pointer leaves the field's centre, where the next run's click goes: xdotool's
    // "mousemove --sync" to where the pointer already is waits for a move that never comes.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("0"),
             QStringLiteral("0")});
  }

  {
    SCOPED_TRACE("signed in");
    // What the program says on its way out is read here (and passed on).
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    AccessibilityTree tree(program.processId());
    const auto dialer = signInByKeyboard(tree);
    ASSERT_TRUE(dialer) << "Home did not come after sign-in";
    ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
        << "the voice did not register" << demo.errors().toStdString();
    const auto registered = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(registered))
        << std::get<std::string>(registered);
    EXPECT_EQ(std::get<std::vector<std::string>>(registered).size(), 1u);
    click(dialer->centre());
    type(QStringLiteral("10"));
    ASSERT_NO_FATAL_FAILURE(expectCtrlQEndsTheProgram());
    const QByteArray said = program.readAllStandardError();
    std::cerr << said.toStdString();
    // Nothing of the SIP stack outlives the application object: no Qt object is used after it.
    for (const char* late : {"Timers can only be used with threads started with QThread",
                             "invalid nullptr parameter"}) {
      EXPECT_FALSE(said.contains(late)) << "at exit: " << late;
    }
    // Quitting signed in ends the voice service, whose user agent un-registers on its way out:
    // the device's binding is gone from the registrar, not left there until it expires.
    const auto left = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(left))
        << std::get<std::string>(left);
    EXPECT_TRUE(std::get<std::vector<std::string>>(left).empty())
        << "quitting left the binding " << std::get<std::vector<std::string>>(left).front();
  }
}

// A link over the length limit cannot be handed over: the second start says so on its standard
// error and ends with 1, and the running window shows the message where the user looks, in its
// phone-link bar.
TEST_F(DemoWholePathTest, AMalformedLinkGivenToASecondStartIsShownInTheRunningWindow) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());
  ASSERT_TRUE(signInByKeyboard(tree)) << "Home did not come after sign-in";

  const QString message = QStringLiteral("The phone link is malformed. Use the dialer instead.");
  EXPECT_FALSE(tree.topmost(message));
  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(QStringLiteral(QUILLMARSH_PROGRAM),
               {QStringLiteral("--phone-link"), QStringLiteral("tel:") + QString(2045, u'5')});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()), message + u'\n');
  EXPECT_TRUE(waitForShown(tree, message, 10000))
      << "the running window does not show the message; it shows: " << names(tree).toStdString();
  EXPECT_EQ(program.state(), QProcess::Running);
}

// Quitting or signing out would end the call in progress: each of the four ways asks first, in the
// window, with "Keep call" as the default answer. Ctrl+Q, the window manager's close (no
// notification area yet) and "Sign out" are each answered by the default key, and the call
// stays; then, with a notification area, the tray menu's "Quit Quillmarsh" is answered "End call
// and quit": the program ends with zero and its device's binding is gone from the registrar.
TEST_F(DemoWholePathTest, EveryWayOutAsksBeforeEndingALiveCall) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());

  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();
  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));
  ASSERT_TRUE(waitForShown(tree, QStringLiteral("End call"), 30000))
      << "the call did not show connected; the window shows: " << names(tree).toStdString();

  const QString quitQuestion = QStringLiteral("A call is in progress. End it and quit?");
  const QString signOutQuestion = QStringLiteral("A call is in progress. End it and sign out?");
  // The question is up with its two answers; the default key keeps the call.
  const auto expectAskedAndKept = [&](const QString& question, const QString& endLabel,
                                      const QString& key) {
    ASSERT_TRUE(waitForShown(tree, question, 10000))
        << "no question; the window shows: " << names(tree).toStdString();
    EXPECT_TRUE(tree.topmost(QStringLiteral("Keep call")));
    EXPECT_TRUE(tree.topmost(endLabel));
    press(key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(question); }, 10000))
        << "the question stayed after " << key.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_TRUE(tree.topmost(QStringLiteral("End call"))) << "the call did not stay";
  };

  {
    SCOPED_TRACE("Ctrl+Q");
    press(QStringLiteral("ctrl+q"));
    expectAskedAndKept(quitQuestion, QStringLiteral("End call and quit"), QStringLiteral("Return"));
  }
  {
    SCOPED_TRACE("the window manager's close without a notification area");
    const QString window = mainWindow();
    ASSERT_FALSE(window.isEmpty());
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    press(QStringLiteral("alt+F4"));
    expectAskedAndKept(quitQuestion, QStringLiteral("End call and quit"), QStringLiteral("Escape"));
  }
  {
    SCOPED_TRACE("Sign out");
    const auto account = startingWith(tree, QStringLiteral("Account menu for "));
    ASSERT_TRUE(account) << "no account menu; the window shows: " << names(tree).toStdString();
    click(account->centre());
    const auto signOut = waitForShown(tree, QStringLiteral("Sign out"), 10000);
    ASSERT_TRUE(signOut) << "no \"Sign out\"; the window shows: " << names(tree).toStdString();
    click(signOut->centre());
    expectAskedAndKept(signOutQuestion, QStringLiteral("End call and sign out"),
                       QStringLiteral("Return"));
    EXPECT_TRUE(tree.topmost(QStringLiteral("Dial a name or number"), true) ||
                tree.topmost(QStringLiteral("End call")))
        << "signed out; the window shows: " << names(tree).toStdString();
  }
  {
    SCOPED_TRACE("Quit Quillmarsh in the tray menu");
    QProcess tray;
    tray.setProcessEnvironment(environment);
    tray.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                QStringLiteral("--width"), QStringLiteral("64"), QStringLiteral("--heighttype"),
                QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                QStringLiteral("--SetDockType"), QStringLiteral("false")});
    ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
    std::optional<Shown> question;
    for (int attempt = 0; attempt < 20 && !question; ++attempt) {
      QTest::qWait(500);
      // The icon docks at trayer's left end; its menu opens on a right click, and Up wraps to
      // its last item, "Quit Quillmarsh".
      xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("12"),
               QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("3")});
      QTest::qWait(300);
      press(QStringLiteral("Up"));
      press(QStringLiteral("Return"));
      question = waitForShown(tree, quitQuestion, 1500);
    }
    ASSERT_TRUE(question) << "the tray menu's Quit did not ask; the window shows: "
                          << names(tree).toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    const auto end = tree.topmost(QStringLiteral("End call and quit"));
    ASSERT_TRUE(end);
    click(end->centre());
    ASSERT_TRUE(program.waitForFinished(20000)) << "\"End call and quit\" did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const auto left = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(left))
        << std::get<std::string>(left);
    EXPECT_TRUE(std::get<std::vector<std::string>>(left).empty());
    tray.kill();
    tray.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace quillmarsh::host
