// The portal reader on a private session bus against a small double of the settings portal:
// the two settings read, their change signals followed, and the defaults when nothing (or
// something malformed) answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMap>

#include <optional>

#include "core/platform/desktop_portal_reader.h"
#include "quillmarsh/testing/notify_spies.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh {

// The connection of the portal double: a bus client of its own, as the real portal is.
QDBusConnection portalBus() {
  // Opened at the first call and shared from then on, since the static lives as long as the
  // process. What is registered on it therefore outlasts a single test.
  static QDBusConnection bus =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal-double"));
  return bus;
}

// The settings portal as the desktop serves it: Read answers the value in a variant (an unknown
// key an error), SettingChanged on request. `silent` answers nothing at all.
class PortalDouble : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // Keyed by namespace and key joined with a slash, as in
  // "org.freedesktop.appearance/color-scheme".
  QMap<QString, QVariant> values;
  bool silent = false;
  // Counts each call of Read, including those that get an error or no answer.
  int reads = 0;

  // Stores the value before signalling, so a Read made after the signal agrees with it. The signal
  // carries the namespace, the key and the value wrapped in a variant.
  void emitChange(const QString& space, const QString& key, const QVariant& value) {
    values[space + u'/' + key] = value;
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(DesktopPortalReader::kPath),
        QString::fromLatin1(DesktopPortalReader::kInterface), QStringLiteral("SettingChanged"));
    signal << space << key << QVariant::fromValue(QDBusVariant(value));
    portalBus().send(signal);
  }

 public Q_SLOTS:
  // QtDBus fills the trailing QDBusMessage with the incoming call; it is not an argument the
  // caller sends.
  QDBusVariant Read(const QString& space, const QString& key, const QDBusMessage& message) {
    ++reads;
    if (silent) {
      // Marking the reply as delayed keeps QtDBus from sending the return value. As no reply
      // follows, the caller is left to its own timeout.
      message.setDelayedReply(true);
      return {};
    }
    const auto found = values.find(space + u'/' + key);
    if (found == values.end()) {
      // The error is sent by hand, so the automatic reply must be held back or the call would be
      // answered twice.
      message.setDelayedReply(true);
      portalBus().send(message.createErrorReply(
          QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key")));
      return {};
    }
    // The value sits in two variants, one from the return type and one inside it, so a caller has
    // to unwrap twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(*found)));
  }
};

namespace {

class DesktopPortalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::testApplication();
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
        << "needs the private session bus (label session_bus)";
  }
  // The connection outlives the fixture, so a registration left behind would point at a destroyed
  // `portal_`. Also called between the cases of the table test, including after a case that
  // registered nothing.
  void TearDown() override {
    portalBus().unregisterObject(QString::fromLatin1(DesktopPortalReader::kPath));
    portalBus().unregisterService(QString::fromLatin1(DesktopPortalReader::kService));
  }

  // A failed ASSERT here leaves only this function; the calling test carries on.
  void serve() {
    ASSERT_TRUE(portalBus().registerService(QString::fromLatin1(DesktopPortalReader::kService)));
    ASSERT_TRUE(portalBus().registerObject(QString::fromLatin1(DesktopPortalReader::kPath),
                                           &portal_, QDBusConnection::ExportAllSlots));
  }

  // Spins the event loop instead of blocking, because the portal double answers on this same
  // thread. The limit lies 3000 ms above the reader's own timeout, since a silent portal lets
  // loading finish only once that has run out.
  bool loads(DesktopPortalReader& reader) {
    reader.load();
    return testing::spinUntil(
        [&] { return reader.isLoaded(); },
        std::chrono::milliseconds(DesktopPortalReader::kReadTimeoutMs + 3000));
  }

  PortalDouble portal_;
};

TEST_F(DesktopPortalReaderTest, ReadsBothSettingsAndFollowsTheirChanges) {
  // The type matters as well as the number: the setting is an unsigned integer, and a string in
  // its place is ignored, as the table test below shows.
  portal_.values["org.freedesktop.appearance/color-scheme"] = QVariant::fromValue(uint(1));
  portal_.values["org.gnome.desktop.interface/enable-animations"] = false;
  serve();
  DesktopPortalReader reader;
  ASSERT_TRUE(loads(reader));
  EXPECT_EQ(portal_.reads, 2);
  EXPECT_TRUE(reader.prefersDark());
  EXPECT_FALSE(reader.animationsEnabled());

  int changes = 0;
  // Connected after loading, so the count covers only the changes signalled from here on.
  QObject::connect(&reader, &DesktopPortalReader::changed, [&] { ++changes; });
  testing::NotifySpies spies(&reader);
  portal_.emitChange("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(uint(2)));
  ASSERT_TRUE(testing::spinUntil([&] { return changes == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(reader.colorScheme(), DesktopColorScheme::preferLight);
  portal_.emitChange("org.gnome.desktop.interface", "enable-animations", true);
  ASSERT_TRUE(testing::spinUntil([&] { return changes == 2; }, std::chrono::seconds(5)));
  EXPECT_TRUE(reader.animationsEnabled());
  // Another namespace's change, and the same value again, change nothing.
  portal_.emitChange("org.gnome.desktop.interface", "gtk-theme", QStringLiteral("Adwaita"));
  portal_.emitChange("org.gnome.desktop.interface", "enable-animations", true);
  // Sent last on purpose: signals from one connection arrive in order, so once this third change
  // is seen the two before it have been handled, and a count of 3 proves they announced nothing.
  portal_.emitChange("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(uint(0)));
  ASSERT_TRUE(testing::spinUntil([&] { return changes == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(reader.colorScheme(), DesktopColorScheme::noPreference);
  EXPECT_EQ(changes, 3);
  // Light to no preference leaves `prefersDark` as it was: announced once, for dark to light.
  EXPECT_EQ(spies.count("prefersDarkChanged"), 1);
  EXPECT_EQ(spies.count("animationsEnabledChanged"), 1);
}

TEST_F(DesktopPortalReaderTest, NothingAnsweringLeavesTheDefaults) {
  const struct {
    const char* name;
    std::function<void(PortalDouble&)> setUp;
    // False leaves the service name without an owner; true registers the double even if it has no
    // values to give.
    bool served;
  } cases[] = {
      {"no portal", [](PortalDouble&) {}, false},
      {"unknown keys", [](PortalDouble&) {}, true},
      {"no answer", [](PortalDouble& p) { p.silent = true; }, true},
      {"values of another type",
       [](PortalDouble& p) {
         p.values["org.freedesktop.appearance/color-scheme"] = QStringLiteral("dark");
         p.values["org.gnome.desktop.interface/enable-animations"] = QStringLiteral("no");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.values.clear();
    portal_.silent = false;
    c.setUp(portal_);
    if (c.served) serve();
    DesktopPortalReader reader;
    int changes = 0;
    QObject::connect(&reader, &DesktopPortalReader::changed, [&] { ++changes; });
    EXPECT_TRUE(loads(reader));
    EXPECT_EQ(reader.colorScheme(), DesktopColorScheme::noPreference);
    EXPECT_TRUE(reader.animationsEnabled());
    // Falling back to the defaults finishes the loading but is not announced as a change.
    EXPECT_EQ(changes, 0);
    // Frees the name and the object path, which the next case's serve() has to register again.
    TearDown();
  }
}

}  // namespace
}  // namespace quillmarsh

#include "desktop_portal_reader_test.moc"
