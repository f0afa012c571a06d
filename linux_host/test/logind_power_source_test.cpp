// The power source against a login1 double on a private bus of its own (a dbus-daemon started for
// the test, standing in for the system bus): the inhibitor taken, PrepareForSleep both ways as
// "willSleep" and "didWake", the inhibitor let go for the sleep and taken again on waking.
#include "logind_power_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>

#include <string>
#include <vector>

#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::spinUntil;

// org.freedesktop.login1.Manager as far as the power source uses it.
class Login1Double : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~Login1Double() override {
    for (int fd : held_) ::close(fd);
  }
  int inhibits = 0;
  QStringList lastInhibit;

  // True while some descriptor handed out is still open on the other side.
  bool inhibitorHeld() {
    // Each entry is the reading end of a pipe whose writing end was handed out. Once the last copy
    // of the writing end is closed, poll() reports POLLHUP; the zero time-out makes this a check
    // without waiting. Ends found closed are dropped, so calling this also tidies the list.
    for (auto it = held_.begin(); it != held_.end();) {
      pollfd waiting{*it, POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLHUP | POLLIN))) {
        ::close(*it);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    return !held_.empty();
  }

 public Q_SLOTS:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    // Counted before the pipe is made, so this is the number of requests, not of descriptors
    // handed out.
    ++inhibits;
    lastInhibit = {what, who, why, mode};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    held_.push_back(ends[0]);
    // The double must keep no writing end of its own. With ends[1] left open the pipe would never
    // hang up, and inhibitorHeld() would stay true after the power source let go.
    QDBusUnixFileDescriptor handed(ends[1]);  // dups it
    ::close(ends[1]);
    return handed;
  }

 Q_SIGNALS:
  void PrepareForSleep(bool start);

 private:
  std::vector<int> held_;
};

class LogindPowerSourceTest : public ::testing::Test {
 protected:
  // The order matters: the daemon prints its address once it runs, the double connects to that
  // address, and the name and object must be registered before a test starts its power source.
  void SetUp() override {
    quillmarsh::testing::testApplication();
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted()) << "dbus-daemon did not start (Debian package dbus)";
    ASSERT_TRUE(spinUntil([this] { return daemon.canReadLine(); }));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    service = QDBusConnection::connectToBus(address, QStringLiteral("login1-double"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerService(QString::fromUtf8(kLogindService)));
    // Exporting the signals as well puts an emitted PrepareForSleep on the bus, so a test only has
    // to emit it on the object.
    ASSERT_TRUE(service.registerObject(
        QString::fromUtf8(kLogindPath), &login1,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
  }

  void TearDown() override {
    // Connection names are shared by the whole process. A name left in place would give the next
    // test the old connection, whose daemon is gone.
    QDBusConnection::disconnectFromBus(QStringLiteral("login1-double"));
    QDBusConnection::disconnectFromBus(QStringLiteral("power-source"));
    daemon.kill();
    daemon.waitForFinished();
  }

  QProcess daemon;
  QString address;
  Login1Double login1;
  // QDBusConnection has no default constructor, so this one holds the place until SetUp assigns
  // the real connection.
  QDBusConnection service{QString()};
  std::vector<std::string> sent;
  QStringList logged;
};

TEST_F(LogindPowerSourceTest, SleepAndWakeReachTheChannelAndTheDelayIsHeldUntilSleepIsTold) {
  LogindPowerSource power(
      QDBusConnection::connectToBus(address, QStringLiteral("power-source")),
      [this](const std::string& method) {
        // Told while logind still waits on us.
        if (method == "willSleep") {
          // Checked inside the callback because the inhibitor is let go soon after it; a check
          // after the callback could come too late to prove the order.
          EXPECT_TRUE(login1.inhibitorHeld());
        }
        sent.push_back(method);
      },
      [this](const QString& line) { logged << line; });
  ASSERT_TRUE(power.start());
  // The descriptor comes in a reply over the bus, so start() can return before it is held.
  ASSERT_TRUE(spinUntil([&] { return power.holdsInhibitor(); }));
  EXPECT_EQ(login1.inhibits, 1);
  EXPECT_EQ(login1.lastInhibit.value(0), QStringLiteral("sleep"));
  // The list holds what, who, why and mode, so 0 is the thing inhibited and 3 the mode.
  EXPECT_EQ(login1.lastInhibit.value(3), QStringLiteral("delay"));

  Q_EMIT login1.PrepareForSleep(true);
  ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
  EXPECT_EQ(sent, std::vector<std::string>{"willSleep"});
  // Polled, since the closing of the last writing end may reach the double a little after
  // "willSleep" was recorded.
  EXPECT_TRUE(spinUntil([&] { return !login1.inhibitorHeld(); }));

  Q_EMIT login1.PrepareForSleep(false);
  ASSERT_TRUE(spinUntil([&] { return sent.size() == 2; }));
  EXPECT_EQ(sent.back(), "didWake");
  // The count shows that a second Inhibit call was made for the wake; holdsInhibitor() shows that
  // its reply arrived.
  EXPECT_TRUE(spinUntil([&] { return login1.inhibits == 2 && power.holdsInhibitor(); }));
  EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
}

TEST_F(LogindPowerSourceTest, WithoutABusOrWithoutLogindItIsLoggedAndNothingIsSent) {
  LogindPowerSource noBus(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                    QStringLiteral("power-source")),
      [this](const std::string& method) { sent.push_back(method); },
      [this](const QString& line) { logged << line; });
  EXPECT_FALSE(noBus.start());
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("power: no system bus")))
      << logged[0].toStdString();
  // Frees the name: the next connectToBus uses it again and would otherwise get the failed
  // connection back.
  QDBusConnection::disconnectFromBus(QStringLiteral("power-source"));

  // A bus without logind: the subscription stands, the inhibitor is refused and logged.
  service.unregisterService(QString::fromUtf8(kLogindService));
  service.unregisterObject(QString::fromUtf8(kLogindPath));
  // Drops the line about the missing bus, so that the wait below can only be ended by a new one.
  logged.clear();
  LogindPowerSource noLogind(
      QDBusConnection::connectToBus(address, QStringLiteral("power-source")),
      [this](const std::string& method) { sent.push_back(method); },
      [this](const QString& line) { logged << line; });
  noLogind.start();
  // The refusal arrives through the event loop, so the log is awaited and not read straight after
  // start().
  EXPECT_TRUE(spinUntil([&] { return !logged.isEmpty(); }));
  EXPECT_FALSE(noLogind.holdsInhibitor());
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace quillmarsh::host

#include "logind_power_source_test.moc"
