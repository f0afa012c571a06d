// Signing in as a person does, end to end in one process: the program's own start-up
// (runApplication over the real AppBootstrap: the encrypted database, the system keyring of a
// private Secret Service, the account repository, the session controller, the root view) against
// the local platform on 127.0.0.1, typed and clicked on the sign-in screen of the offscreen
// window. A wrong password stays on the screen with the platform's refusal and the names as
// typed; the seeded password reaches the signed-in window. A database file that the keyring's key
// no longer opens is kept aside and the sign-in screen says so.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <string>
#include <vector>

#include "bootstrap_app.h"
#include "core/storage/app_database.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/theme/sp_theme.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/domain/softphone_models.h"
#include "local_platform_app_support.h"
#include "main.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override { startProgram(); }

  // The program's own start-up over the folder, up to the sign-in screen.
  void startProgram() {
    ASSERT_TRUE(folder.isValid());
    seed();
    running = runApplication(
        engine, channels.application(),
        {.bootstrapFactory = [this] { return AppBootstrap::create(environment()); },
         .startDiagnostics = false,
         .log = &log,
         .journal = &journal});
    ASSERT_NE(running.window, nullptr);
    running.window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(running.window));
    ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }, 30s))
        << running.bootstrap->errorMessage().toStdString();
    ASSERT_TRUE(spinUntil([&] { return shown("login-username-input"); }, 10s));
    settle();
  }

  // What the folder holds before the program starts.
  virtual void seed() {}
  // The keyring is the system's (the run's private Secret Service); only the media engine is a
  // double, as no call is made.
  AppBootstrapEnvironment environment() {
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"), platform.kazooUrl());
    variables.insert(QStringLiteral("QUILLMARSH_CLOUD_ORIGIN"), platform.origin());
    variables.insert(QStringLiteral("QUILLMARSH_FUNCTIONS_URL"), platform.functionsUrl());
    variables.insert(QStringLiteral("QUILLMARSH_CONFERENCE_URL"), platform.conferenceUrl());
    variables.insert(QStringLiteral("QUILLMARSH_CA_FILE"), platform.caFile());
    return testing::localPlatformEnvironment(&channels.application(), folder.path(), variables,
                                             &log, &journal);
  }

  bool darkTheme() { return SpTheme::of(engine)->dark(); }

  void TearDown() override {
    if (!running.bootstrap) return;
    SessionController* session = running.bootstrap->sessionController();
    running.bootstrap->dispose();
    if (session) {
      EXPECT_TRUE(spinUntil([&] { return session->disposed(); }, 10s));
    }
    settle(200);
  }

  // The visible item of that name (a replaced view may wait for its deferred deletion).
  QQuickItem* item(const char* name) const {
    for (QQuickItem* found : running.window->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
      if (found->isVisible()) return found;
    }
    return nullptr;
  }
  bool shown(const char* name) const { return item(name) != nullptr; }
  QString text(const char* name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QStringLiteral("(not shown)");
  }
  static void settle(int ms = 50) {
    spinUntil([] { return false; }, std::chrono::milliseconds(ms));
  }

  void click(const char* name) {
    QQuickItem* found = item(name);
    ASSERT_NE(found, nullptr) << name;
    const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    QTest::mouseClick(running.window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
  }
  // Clicks into the field, selects what it holds and types over it.
  void typeInto(const char* field, const QString& value) {
    click(field);
    QQuickItem* input = item(field);
    ASSERT_NE(input, nullptr);
    ASSERT_TRUE(input->hasActiveFocus()) << field;
    QTest::keyClick(running.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(running.window, Qt::Key_Backspace);
    for (const QChar character : value) QTest::keyClick(running.window, character.toLatin1());
    settle();
    ASSERT_EQ(input->property("text").toString(), value) << field;
  }

  QTemporaryDir folder;
  AppLog log{AppLogOptions{.supportFolder = folder.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = folder.path(), .log = &log}};
  quillmarsh::testing::LocalPlatform platform;
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  QQmlApplicationEngine engine;
  RunningApplication running;
};

TEST_F(SignInTest, AWrongPasswordStaysWithTheRefusalAndTheNamesAsTyped) {
  // "auto" on a desktop that states no preference: the light theme, before and after.
  EXPECT_FALSE(darkTheme());
  typeInto("login-username-input", QStringLiteral("ada"));
  typeInto("login-password-input", QStringLiteral("not-her-password"));
  typeInto("login-account-name-input", QStringLiteral("Quillmarsh Demo"));
  ASSERT_EQ(text("login-primary"), "Log In");
  click("login-primary");

  ASSERT_TRUE(spinUntil([&] { return shown("login-error-text"); }, 20s));
  EXPECT_EQ(text("login-error-text"), "Invalid username, password, or account name.");
  EXPECT_TRUE(shown("login-desktop"));
  EXPECT_FALSE(shown("softphone-desktop"));
  EXPECT_FALSE(shown("login-overlay"));
  EXPECT_EQ(text("login-username-input"), "ada");
  EXPECT_EQ(text("login-account-name-input"), "Quillmarsh Demo");
  EXPECT_EQ(text("login-primary"), "Log In");
  EXPECT_TRUE(item("login-primary")->isEnabled());
  EXPECT_FALSE(running.bootstrap->sessionController()->signedIn());
  EXPECT_FALSE(darkTheme());
}

TEST_F(SignInTest, TheSeededLoginReachesTheSignedInWindow) {
  typeInto("login-username-input", QStringLiteral("ada"));
  typeInto("login-password-input", QStringLiteral("lovelace-demo"));
  typeInto("login-account-name-input", QStringLiteral("Quillmarsh Demo"));
  ASSERT_EQ(text("login-primary"), "Log In");
  click("login-primary");

  ASSERT_TRUE(spinUntil([&] { return shown("softphone-desktop"); }, 30s))
      << "error box: " << text("login-error-text").toStdString();
  EXPECT_TRUE(running.bootstrap->sessionController()->signedIn());
  EXPECT_TRUE(spinUntil([&] { return !shown("login-desktop"); }, 5s));
}

// The keyring lost the database's key (reset, another login, a restore): the file there is
// encrypted under a key the vault no longer has. It is kept aside under a dated name, the start
// goes on with a new file to the sign-in screen, which says what happened, and signing in works.
class SignInAfterALostKeyTest : public SignInTest {
 protected:
  void seed() override {
    OpenDatabaseOptions options;
    options.supportFolder = folder.path();
    auto connection =
        testing::awaitTask(openEncryptedDatabase(QStringLiteral("a key the keyring forgot"),
                                                 std::move(options)));
    AppDatabase old(std::move(connection));
    testing::awaitTask(old.connection().select("SELECT count(*) FROM sqlite_master;"));
    testing::awaitTask(old.close());
    ASSERT_TRUE(QFile::exists(folder.filePath(QString::fromLatin1(kDatabaseFileName))));
    QFile file(folder.filePath(QString::fromLatin1(kDatabaseFileName)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    original = file.readAll();
  }
  QByteArray original;
};

TEST_F(SignInAfterALostKeyTest, TheUnreadableFileIsKeptAsideAndSignInSaysSo) {
  EXPECT_EQ(text("login-error-text"), QString::fromLatin1(kUnreadableDataSetAside));
  const QStringList aside =
      QDir(folder.path())
          .entryList({QString::fromLatin1(kDatabaseFileName) + QStringLiteral(".unreadable-*")},
                     QDir::Files);
  ASSERT_EQ(aside.size(), 1) << aside.join(u' ').toStdString();
  EXPECT_TRUE(aside.front().contains(QRegularExpression(QStringLiteral(
      R"(\.unreadable-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}(\d{3})?Z$)"))))
      << aside.front().toStdString();
  QFile kept(folder.filePath(aside.front()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), original) << "the unreadable file was changed";
  EXPECT_TRUE(QFile::exists(folder.filePath(QString::fromLatin1(kDatabaseFileName))));

  typeInto("login-username-input", QStringLiteral("ada"));
  typeInto("login-password-input", QStringLiteral("lovelace-demo"));
  typeInto("login-account-name-input", QStringLiteral("Quillmarsh Demo"));
  click("login-primary");
  ASSERT_TRUE(spinUntil([&] { return shown("softphone-desktop"); }, 30s))
      << "error box: " << text("login-error-text").toStdString();
}

TEST_F(SignInTest, TheShutDownUnloadsTheViewsBeforeTheSessionGoes) {
  typeInto("login-username-input", QStringLiteral("ada"));
  typeInto("login-password-input", QStringLiteral("lovelace-demo"));
  typeInto("login-account-name-input", QStringLiteral("Quillmarsh Demo"));
  click("login-primary");
  ASSERT_TRUE(spinUntil([&] { return shown("softphone-desktop"); }, 30s));
  QQuickItem* rootView = item("softphone-app");
  ASSERT_NE(rootView, nullptr);
  std::vector<std::string> gone;
  const QObject listening;
  QObject::connect(rootView, &QObject::destroyed, &listening,
                   [&gone] { gone.emplace_back("root view"); });
  QObject::connect(running.bootstrap->sessionController(), &QObject::destroyed, &listening,
                   [&gone] { gone.emplace_back("session controller"); });

  // The program's end, as the host runs it once its event loop has returned.
  running.window->hide();
  ASSERT_TRUE(running.bootstrap->finishDisposal(10s));
  settle();

  EXPECT_EQ(gone, (std::vector<std::string>{"root view", "session controller"}));
}

// A system whose locale is German: the program still formats as in the United States.
class OtherSystemLocaleTest : public SignInTest {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    startProgram();
  }
  void TearDown() override {
    SignInTest::TearDown();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  QString evaluated(const QString& expression) {
    QQmlExpression script(engine.rootContext(), nullptr, expression);
    const QVariant value = script.evaluate();
    EXPECT_FALSE(script.hasError()) << script.error().toString().toStdString();
    return value.toString();
  }
};

TEST_F(OtherSystemLocaleTest, DatesTimesAndFiguresAreFormattedForTheUnitedStates) {
  EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
  EXPECT_EQ(evaluated(QStringLiteral("Qt.locale().name")), QStringLiteral("en_US"));
  EXPECT_EQ(evaluated(QStringLiteral("new Date(2026, 11, 1).toLocaleDateString(Qt.locale(), 1)")),
            QStringLiteral("12/1/26"));
  EXPECT_EQ(
      evaluated(QStringLiteral("new Date(2026, 11, 1, 13, 5).toLocaleTimeString(Qt.locale(), 1)")),
      QStringLiteral("1:05 PM"));
  EXPECT_EQ(evaluated(QStringLiteral("Number(1234.5).toLocaleString(Qt.locale(), 'f', 1)")),
            QStringLiteral("1,234.5"));
  // The program's own date and duration texts.
  VoicemailMessage message;
  message.timestamp = 1764579600;  // 2025-12-01 09:00 UTC
  message.durationMs = 754'000;
  EXPECT_EQ(message.date(WallTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1))),
            QStringLiteral("Dec 1"));
  EXPECT_EQ(message.duration(), QStringLiteral("12:34"));
}

// The appearance a previous run stored, and the theme the root view shows once the start-up
// shell has handed over.
struct StoredAppearance {
  AppAppearance appearance;
  bool dark;
};

class StoredAppearanceTest : public SignInTest,
                             public ::testing::WithParamInterface<StoredAppearance> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    {
      const std::shared_ptr<AppBootstrap> previous =
          testing::awaitTask(AppBootstrap::create(environment()));
      ASSERT_NE(previous->sessionController(), nullptr);
      testing::awaitTask(previous->sessionController()->setAppearance(GetParam().appearance));
      testing::awaitTask(previous->dispose());
    }
    startProgram();
  }
};

TEST_P(StoredAppearanceTest, TheRootViewKeepsItAfterTheStartUpShell) {
  EXPECT_EQ(running.bootstrap->sessionController()->appearance(), GetParam().appearance);
  EXPECT_EQ(darkTheme(), GetParam().dark);
  // The next change of the session (an attempt that fails) leaves it as it is.
  typeInto("login-username-input", QStringLiteral("ada"));
  typeInto("login-password-input", QStringLiteral("not-her-password"));
  typeInto("login-account-name-input", QStringLiteral("Quillmarsh Demo"));
  click("login-primary");
  ASSERT_TRUE(spinUntil([&] { return shown("login-error-text"); }, 20s));
  EXPECT_EQ(darkTheme(), GetParam().dark);
}

// "auto" follows the desktop, which states no preference here: light.
INSTANTIATE_TEST_SUITE_P(
    LightDarkAndAuto, StoredAppearanceTest,
    ::testing::Values(StoredAppearance{AppAppearance::light, false},
                      StoredAppearance{AppAppearance::dark, true},
                      StoredAppearance{AppAppearance::auto_, false}),
    [](const ::testing::TestParamInfo<StoredAppearance>& info) {
      switch (info.param.appearance) {
        case AppAppearance::light:
          return std::string("Light");
        case AppAppearance::dark:
          return std::string("Dark");
        case AppAppearance::auto_:
          return std::string("Auto");
      }
      return std::string("Unknown");
    });

}  // namespace
}  // namespace quillmarsh
