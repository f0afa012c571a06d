// FreedesktopNotifications against a real notification server: Debian's dunst, on the test's
// private session bus and drawing on its X server. The screenshots of the shown and the updated
// toast are saved in <build>/platform/notifications/screenshots (or $QUILLMARSH_SCREENSHOT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "quillmarsh/notifications/freedesktop_notifications.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

// `dunstctl count <what>` ("displayed", "history"), or -1 when it cannot be read.
int dunstCount(const char* what) {
  QProcess process;
  process.start(QStringLiteral("dunstctl"), {QStringLiteral("count"), QString::fromLatin1(what)});
  // A program that cannot be started or hangs for 5 seconds ends here as well. The -1 matches
  // neither count the test waits for, so a poll simply tries again.
  if (!process.waitForFinished(5000) || process.exitCode() != 0) return -1;
  bool ok = false;
  const int count = process.readAllStandardOutput().trimmed().toInt(&ok);
  return ok ? count : -1;
}

QString screenshotFolder() {
  // A variable that is set but empty counts as unset and gives the build folder.
  const QString chosen = qEnvironmentVariable("QUILLMARSH_SCREENSHOT_DIR");
  return chosen.isEmpty() ? QStringLiteral(QUILLMARSH_NOTIFICATIONS_SCREENSHOTS) : chosen;
}

// Runs a dunst process of its own for each test and stops it afterwards. The client object exists
// from construction on, but has to be initialised by the test once the server is up.
class DunstNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
        << "this test needs an X server (LABELS x11)";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("dunst")).isEmpty())
        << "dunst is not installed (scripts/setup)";
    auto* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr) << "no session bus (LABELS session_bus)";
    // Only one process can own the name. With another server in place, the toasts would go there
    // while dunst could not take over.
    ASSERT_FALSE(bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")))
        << "a notification server already runs on this bus";

    // Its own home and an empty configuration: dunst's built-in defaults, nothing of the user's.
    QFile config(home.filePath(QStringLiteral("dunstrc")));
    // Opening for writing creates the file, and closing it at once leaves it empty.
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    dunst.setProcessEnvironment(environment);
    dunst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dunst.start(QStringLiteral("dunst"), {QStringLiteral("-config"), config.fileName()});
    ASSERT_TRUE(dunst.waitForStarted(5000)) << dunst.errorString().toStdString();
    // Also ends when dunst exits, so a crash at start is reported at once rather than after 10
    // seconds. The check after it tells the two outcomes apart.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return bus->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")) ||
                 dunst.state() != QProcess::Running;
        },
        10000));
    ASSERT_EQ(dunst.state(), QProcess::Running) << "dunst ended at start";
  }

  void TearDown() override {
    // The client goes first, so that it disconnects its signals while the server still runs.
    toasts.reset();
    // False when SetUp stopped before dunst was started. A process that ignores the polite request
    // for 5 seconds is killed and then waited for.
    if (dunst.state() == QProcess::Running) {
      dunst.terminate();
      if (!dunst.waitForFinished(5000)) dunst.kill();
      dunst.waitForFinished(5000);
    }
  }

  QImage screenshot(const QString& name) {
    QCoreApplication::processEvents();
    // Window 0 is the whole screen, so the picture shows the toast wherever dunst places it.
    // Repeated calls with one name overwrite the file, which leaves the last picture of a poll.
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    QDir().mkpath(screenshotFolder());
    const QString path = QDir(screenshotFolder()).filePath(name);
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    std::cout << "screenshot: " << path.toStdString() << std::endl;
    return image;
  }

  // Declared before the process, and therefore removed only after the process object is destroyed.
  QTemporaryDir home;
  QProcess dunst;
  std::unique_ptr<FreedesktopNotifications> toasts = std::make_unique<FreedesktopNotifications>();
};

// Takes one toast through its whole life and checks each step three ways: the id held by the
// client, dunst's own count, and the pixels on the screen.
TEST_F(DunstNotificationsTest, ShowsReplacesAndClosesTheToast) {
  // An empty handler is allowed, as it is tested before each use; this test presses no button.
  testing::waitFor(toasts->initialize({.applicationName = QStringLiteral("Quillmarsh")}, {}));
  EXPECT_TRUE(toasts->capabilities().contains(QStringLiteral("actions")));
  // dunst draws "<b>" as bold: the name below must reach it as text (see the screenshot).
  EXPECT_TRUE(toasts->readsMarkup());
  // The screen without a toast is the baseline for telling whether anything was drawn.
  const QImage empty = screenshot(QStringLiteral("dunst-empty.png"));

  testing::waitFor(
      toasts->show({.id = 1001,
                    .title = QStringLiteral("Incoming Call"),
                    .body = QStringLiteral("Call from <b>Eve</b> & Co\n+15550100"),
                    .payload = QStringLiteral("call-1"),
                    .actions = {{QStringLiteral("answer"), QStringLiteral("Answer")},
                                {QStringLiteral("decline"), QStringLiteral("Decline")}},
                    .urgency = NotificationUrgency::critical,
                    .silent = true,
                    .persistent = true}));
  // Kept to show below that the update went into the same toast: a new one would have another id.
  const uint id = toasts->serverIdOf(1001);
  EXPECT_NE(id, 0u);
  ASSERT_TRUE(QTest::qWaitFor([] { return dunstCount("displayed") == 1; }, 10000));
  QImage shown;
  // dunst draws a moment after it counts the toast as displayed.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return (shown = screenshot(QStringLiteral("dunst-incoming-call.png"))) != empty; },
      5000))
      << "nothing was drawn";

  EXPECT_EQ(
      testing::waitFor(toasts->updateBody(1001, QStringLiteral("Call from Eve Adams\n+15550100"))),
      NotificationUpdateResult::updated);
  EXPECT_EQ(toasts->serverIdOf(1001), id);  // replaced, not a second toast
  EXPECT_EQ(dunstCount("displayed"), 1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // Must differ from both earlier pictures: equal to the first means the old text is still
        // there, equal to the empty one means the toast has vanished.
        const QImage updated = screenshot(QStringLiteral("dunst-incoming-call-updated.png"));
        return updated != shown && updated != empty;
      },
      5000))
      << "the body was not redrawn";

  testing::waitFor(toasts->cancelAll());
  // Closing takes effect on the screen side in its own time, so the count is polled, while the
  // client forgets the toast as soon as cancelAll begins.
  EXPECT_TRUE(QTest::qWaitFor([] { return dunstCount("displayed") == 0; }, 10000));
  EXPECT_EQ(toasts->serverIdOf(1001), 0u);
}

}  // namespace
}  // namespace quillmarsh
