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

#include <QFile>
#include <QProcess>
#include <QTest>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "demo_window_test_support.h"
#include "desktop_test_tools.h"

namespace quillmarsh::host {
namespace {

class DemoWholePathTest : public DemoWindowTest {};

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
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(startTheDemo());
  if (!GetParam().soundDevices) {
    // A sound server that is not there: capture, playback and the device list all fail.
    environment.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + path("runtime/no-sound-server"));
    environment.remove(QStringLiteral("PULSE_COOKIE"));
  }
  ASSERT_NO_FATAL_FAILURE(startTheProgram());

  // Sign-in by keyboard; then Home, with the header dialer, and the voice registered.
  ASSERT_NO_FATAL_FAILURE(signInAs(kAda));
  ASSERT_NO_FATAL_FAILURE(waitForTheVoiceToRegister());
  ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));

  if (GetParam().soundDevices) {
    // The status line ("IN CALL" over the running time) is plain text, which Qt 6.4 does not put
    // in the accessibility tree.
    ASSERT_NO_FATAL_FAILURE(waitForTheCallToConnect());
    for (const char* control : {"Mute", "Hold", "Transfer", "Caller digits", "Send 1"}) {
      EXPECT_TRUE(tree().topmost(QString::fromUtf8(control))) << control << " is not shown";
    }
    ASSERT_NO_FATAL_FAILURE(hangUp());

    // The call log's one row: its call-back button names the demo's 1002, Grace Hopper.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return count(QStringLiteral("Call Grace Hopper")) == 1; }, 20000))
        << "the call log does not show the call to 1002; the window shows: " << windowShows();
  } else {
    // Refused before it starts: the call's error line (its banner is an alert named by its
    // text), no call on the screen, and the program goes on running with Home's dialer.
    std::optional<Shown> error;
    (void)QTest::qWaitFor(
        [&] {
          if (program.state() != QProcess::Running) return true;
          error = startingWith(QStringLiteral("The call could not be started"));
          return error.has_value();
        },
        30000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended on the call attempt, exit code " << program.exitCode();
    ASSERT_TRUE(error) << "no call error line; the window shows: " << windowShows();
    // A moment later it still runs and answers on its accessibility bus.
    QTest::qWait(2000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended after the call attempt, exit code " << program.exitCode();
    EXPECT_FALSE(tree().topmost(QStringLiteral("End call"))) << windowShows();
    EXPECT_TRUE(tree().topmost(QStringLiteral("Dial a name or number"), true))
        << "Home's dialer is gone; the window shows: " << windowShows();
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

// The password typed into sign-in is drawn as dots, and assistive technology (any program on the
// desktop's accessibility bus) is told no more: the field is a password entry whose text is empty
// or masked, and it holds the focus. Shown by the eye, the text is on the screen and the field a
// plain entry with it.
TEST_F(DemoWholePathTest, ThePasswordFieldTellsAssistiveTechnologyNoClearText) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(openTheProgram());
  ASSERT_NO_FATAL_FAILURE(clickIntoTheUsername());
  type(kAda.username);
  press(QStringLiteral("Return"));
  type(kAda.password);

  // AT-SPI's role 40: password text.
  std::optional<Shown> field;
  std::optional<QString> told;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        field = tree().topmost(QStringLiteral("Password"), true);
        if (field) told = tree().text(*field);
        return field && field->focused() && told && told->size() == kAda.password.size();
      },
      20000))
      << "the password field does not hold the typed password's length; the window shows: "
      << windowShows();
  EXPECT_EQ(field->role, 40u) << "the password field is not a password entry";
  EXPECT_FALSE(told->contains(kAda.password)) << "the password in clear: " << told->toStdString();
  EXPECT_EQ(*told, QString(kAda.password.size(), QChar(0x2022)));

  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Show password")));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        field = tree().topmost(QStringLiteral("Password"), true);
        if (field) told = tree().text(*field);
        return field && field->role != 40u && told == kAda.password;
      },
      10000))
      << "the shown password is not the field's text";
}

// The keys come back to where they were: digits typed into Home's dialer, the window closed to the
// notification area and brought back by a click on its icon, then by a second start (as a phone
// link's hand-over brings it): what is typed next goes on in the dialer, with no click first.
TEST_F(DemoWholePathTest, TypingAfterTheWindowComesBackReachesTheFieldThatHadTheKeys) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  QProcess tray;
  tray.setProcessEnvironment(environment);
  tray.start(QStringLiteral("trayer"), trayerArguments(32));
  ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
  ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());
  ASSERT_NO_FATAL_FAILURE(typeIntoTheHeaderDialer(QStringLiteral("10")));

  const auto dialed = [&] {
    const auto dialer = tree().topmost(QStringLiteral("Dial a name or number"), true);
    return dialer ? tree().text(*dialer).value_or(QString()) : QString();
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialed() == QStringLiteral("10"); }, 10000))
      << "the dialer holds \"" << dialed().toStdString() << '"';
  // Closed with a notification area there, the window goes to the tray.
  // By the window's own caption button, or by the window manager's close.
  const auto closeToTheTray = [&](bool captionButton) {
    const QString window = mainWindow();
    ASSERT_FALSE(window.isEmpty()) << "no window to close";
    if (captionButton) {
      ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Close")));
    } else {
      xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
      press(QStringLiteral("alt+F4"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return mainWindow().isEmpty(); }, 10000))
        << "closing did not hide the window";
    ASSERT_EQ(program.state(), QProcess::Running);
  };

  {
    SCOPED_TRACE("closed by its caption button, back by a click on the tray icon");
    ASSERT_NO_FATAL_FAILURE(closeToTheTray(true));
    // The icon docks at trayer's left end.
    xdotool(pointerTo(environment, {12, 12}) << QStringLiteral("click") << QStringLiteral("1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mainWindow().isEmpty(); }, 10000))
        << "the click on the tray icon did not bring the window back";
    type(QStringLiteral("02"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialed() == QStringLiteral("1002"); }, 10000))
        << "the dialer holds \"" << dialed().toStdString() << '"';
  }
  {
    SCOPED_TRACE("back by Open Quillmarsh in the tray menu");
    ASSERT_NO_FATAL_FAILURE(closeToTheTray(false));
    // The menu opens on a right click; Down goes to its first item, "Open Quillmarsh".
    xdotool(pointerTo(environment, {12, 12}) << QStringLiteral("click") << QStringLiteral("3"));
    QTest::qWait(300);
    press(QStringLiteral("Down"));
    press(QStringLiteral("Return"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mainWindow().isEmpty(); }, 10000))
        << "the tray menu's Open did not bring the window back";
    type(QStringLiteral("4"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialed() == QStringLiteral("10024"); }, 10000))
        << "the dialer holds \"" << dialed().toStdString() << '"';
  }
  {
    SCOPED_TRACE("back by a second start");
    ASSERT_NO_FATAL_FAILURE(closeToTheTray(true));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(QUILLMARSH_PROGRAM), QStringList());
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mainWindow().isEmpty(); }, 10000))
        << "the second start did not bring the window back";
    type(QStringLiteral("3"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialed() == QStringLiteral("100243"); }, 10000))
        << "the dialer holds \"" << dialed().toStdString() << '"';
  }
  tray.kill();
  tray.waitForFinished(5000);
}

// A screen reader can use every screen, in the light look and in the dark one: sign-in, Home,
// the company directory, voicemail, settings and the feature codes, each walked whole.
TEST_F(DemoWholePathTest, EveryScreenServesAScreenReaderInBothLooks) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(openTheProgram());
  ASSERT_TRUE(waitForShown(QStringLiteral("Username"), 40000, Wanted::editable));
  ASSERT_NO_FATAL_FAILURE(expectTheTreeServesAScreenReader(QStringLiteral("sign-in")));
  ASSERT_NO_FATAL_FAILURE(signInAs(kAda));
  ASSERT_NO_FATAL_FAILURE(waitForTheVoiceToRegister());

  // Settings is an item of the sidebar's settings menu, which its button opens.
  const auto openSettingsMenuItem = [&](const QString& item) {
    const auto button = tree().topmost(QStringLiteral("Settings"));
    ASSERT_TRUE(button) << "no settings menu; the window shows: " << windowShows();
    click(button->centre());
    std::optional<Shown> entry;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (const Shown& shown : tree().showing()) {
            if (shown.name == item && shown.box != button->box) entry = shown;
          }
          return entry.has_value();
        },
        10000))
        << "no \"" << item.toStdString() << "\" in the settings menu; the window shows: "
        << windowShows();
    click(entry->centre());
  };
  for (const bool dark : {false, true}) {
    const QString look = dark ? QStringLiteral(" (dark)") : QStringLiteral(" (light)");
    SCOPED_TRACE(look.toStdString());
    ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Home")));
    ASSERT_TRUE(waitForShown(QStringLiteral("Dial a name or number"), 10000, Wanted::editable));
    ASSERT_NO_FATAL_FAILURE(expectTheTreeServesAScreenReader(QStringLiteral("Home") + look));
    ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Contacts")));
    ASSERT_TRUE(waitForShown(QStringLiteral("Call Grace Hopper"), 20000))
        << "no directory; the window shows: " << windowShows();
    ASSERT_NO_FATAL_FAILURE(expectTheTreeServesAScreenReader(QStringLiteral("Contacts") + look));
    // Each directory's search field is a search entry named by its hint.
    EXPECT_TRUE(waitForShown(QStringLiteral("Search by name or extension"), 5000,
                             Wanted::editable))
        << "no search field in the company directory; the window shows: " << windowShows();
    ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Cloud Contacts")));
    EXPECT_TRUE(waitForShown(QStringLiteral("Search cloud contacts"), 10000, Wanted::editable))
        << "no search field in the cloud contacts; the window shows: " << windowShows();
    ASSERT_NO_FATAL_FAILURE(
        expectTheTreeServesAScreenReader(QStringLiteral("Cloud contacts") + look));
    ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Voicemail")));
    QTest::qWait(1000);
    ASSERT_NO_FATAL_FAILURE(expectTheTreeServesAScreenReader(QStringLiteral("Voicemail") + look));
    ASSERT_NO_FATAL_FAILURE(openSettingsMenuItem(QStringLiteral("Feature Codes")));
    QTest::qWait(1000);
    ASSERT_NO_FATAL_FAILURE(
        expectTheTreeServesAScreenReader(QStringLiteral("Feature codes") + look));
    ASSERT_NO_FATAL_FAILURE(openSettingsMenuItem(QStringLiteral("Settings")));
    ASSERT_TRUE(waitForShown(QStringLiteral("Do not disturb"), 10000))
        << "no settings screen; the window shows: " << windowShows();
    ASSERT_NO_FATAL_FAILURE(expectTheTreeServesAScreenReader(QStringLiteral("Settings") + look));
    // The status choices tell which is chosen, as drawn (the check mark), checked and selected;
    // the choice moves with a click.
    const auto chosen = [&](const QString& choice) {
      const auto item = tree().topmost(choice);
      constexpr uint kSelected = 1u << 23;
      return item && item->checked() && (item->states & kSelected) != 0;
    };
    EXPECT_TRUE(chosen(QStringLiteral("Available")));
    EXPECT_FALSE(chosen(QStringLiteral("Do not disturb")));
    if (dark) {
      ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Do not disturb")));
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            return chosen(QStringLiteral("Do not disturb")) && !chosen(QStringLiteral("Available"));
          },
          10000))
          << "the chosen status is not told after choosing Do not disturb";
    }
    if (!dark) {
      ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Dark")));
    }
  }
}

// Ctrl+Q quits while a text field holds the keys: the sign-in screen's user name with letters in
// it, then, started again and signed in, Home's dialer with digits in it.
TEST_F(DemoWholePathTest, CtrlQInATextFieldEndsTheProgramAtSignInAndSignedIn) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(startTheDemo());

  {
    SCOPED_TRACE("sign-in");
    ASSERT_NO_FATAL_FAILURE(startTheProgram());
    ASSERT_NO_FATAL_FAILURE(clickIntoTheUsername());
    type(QStringLiteral("ad"));
    ASSERT_NO_FATAL_FAILURE(expectCtrlQEndsTheProgram());
  }

  {
    SCOPED_TRACE("signed in");
    // What the program says on its way out is read here (and passed on).
    ASSERT_NO_FATAL_FAILURE(startTheProgram(QProcess::SeparateChannels));
    ASSERT_NO_FATAL_FAILURE(signInAs(kAda));
    ASSERT_NO_FATAL_FAILURE(waitForTheVoiceToRegister());
    std::vector<std::string> registered;
    ASSERT_NO_FATAL_FAILURE(readAdasBindings(registered));
    EXPECT_EQ(registered.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(typeIntoTheHeaderDialer(QStringLiteral("10")));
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
    std::vector<std::string> left;
    ASSERT_NO_FATAL_FAILURE(readAdasBindings(left));
    EXPECT_TRUE(left.empty()) << "quitting left the binding " << left.front();
  }
}

// A link over the length limit cannot be handed over: the second start says so on its standard
// error and ends with 1, and the running window shows the message where the user looks, in its
// phone-link bar.
TEST_F(DemoWholePathTest, AMalformedLinkGivenToASecondStartIsShownInTheRunningWindow) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(openTheProgram());
  ASSERT_NO_FATAL_FAILURE(signInAs(kAda));

  const QString message = QStringLiteral("The phone link is malformed. Use the dialer instead.");
  EXPECT_FALSE(tree().topmost(message));
  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(QStringLiteral(QUILLMARSH_PROGRAM),
               {QStringLiteral("--phone-link"), QStringLiteral("tel:") + QString(2045, u'5')});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()), message + u'\n');
  EXPECT_TRUE(waitForShown(message, 10000))
      << "the running window does not show the message; it shows: " << windowShows();
  EXPECT_EQ(program.state(), QProcess::Running);
}

// Quitting or signing out would end the call in progress: each of the four ways asks first, in the
// window, with "Keep call" as the default answer. Ctrl+Q, the window manager's close (no
// notification area yet) and "Sign out" are each answered by the default key, and the call
// stays; then, with a notification area, the tray menu's "Quit Quillmarsh" is answered "End call
// and quit": the program ends with zero and its device's binding is gone from the registrar.
TEST_F(DemoWholePathTest, EveryWayOutAsksBeforeEndingALiveCall) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());
  ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));
  ASSERT_NO_FATAL_FAILURE(waitForTheCallToConnect());

  const QString quitQuestion = QStringLiteral("A call is in progress. End it and quit?");
  const QString signOutQuestion = QStringLiteral("A call is in progress. End it and sign out?");
  // The question is up with its two answers; the default key keeps the call.
  const auto expectAskedAndKept = [&](const QString& question, const QString& endLabel,
                                      const QString& key) {
    ASSERT_TRUE(waitForShown(question, 10000))
        << "no question; the window shows: " << windowShows();
    EXPECT_TRUE(tree().topmost(QStringLiteral("Keep call")));
    EXPECT_TRUE(tree().topmost(endLabel));
    press(key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree().topmost(question); }, 10000))
        << "the question stayed after " << key.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_TRUE(tree().topmost(QStringLiteral("End call"))) << "the call did not stay";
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
    const auto account = startingWith(QStringLiteral("Account menu for "));
    ASSERT_TRUE(account) << "no account menu; the window shows: " << windowShows();
    click(account->centre());
    ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Sign out"), 10000));
    expectAskedAndKept(signOutQuestion, QStringLiteral("End call and sign out"),
                       QStringLiteral("Return"));
    EXPECT_TRUE(tree().topmost(QStringLiteral("Dial a name or number"), true) ||
                tree().topmost(QStringLiteral("End call")))
        << "signed out; the window shows: " << windowShows();
  }
  {
    SCOPED_TRACE("Quit Quillmarsh in the tray menu");
    QProcess tray;
    tray.setProcessEnvironment(environment);
    tray.start(QStringLiteral("trayer"), trayerArguments(32));
    ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
    std::optional<Shown> question;
    for (int attempt = 0; attempt < 20 && !question; ++attempt) {
      QTest::qWait(500);
      // The icon docks at trayer's left end; its menu opens on a right click, and Up wraps to
      // its last item, "Quit Quillmarsh".
      xdotool(pointerTo(environment, {12, 12}) << QStringLiteral("click") << QStringLiteral("3"));
      QTest::qWait(300);
      press(QStringLiteral("Up"));
      press(QStringLiteral("Return"));
      question = waitForShown(quitQuestion, 1500);
    }
    ASSERT_TRUE(question) << "the tray menu's Quit did not ask; the window shows: "
                          << windowShows();
    EXPECT_EQ(program.state(), QProcess::Running);
    const auto end = tree().topmost(QStringLiteral("End call and quit"));
    ASSERT_TRUE(end);
    click(end->centre());
    ASSERT_TRUE(program.waitForFinished(20000)) << "\"End call and quit\" did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    std::vector<std::string> left;
    ASSERT_NO_FATAL_FAILURE(readAdasBindings(left));
    EXPECT_TRUE(left.empty());
    tray.kill();
    tray.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace quillmarsh::host
