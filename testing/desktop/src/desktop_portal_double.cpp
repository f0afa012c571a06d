// desktop_portal_double light|dark
//
// The desktop portal's appearance setting on the session bus, for pictures of the real window in
// either look (scripts/screenshots): it owns org.freedesktop.portal.Desktop and answers the
// Settings interface's Read and ReadOne for org.freedesktop.appearance color-scheme (1 prefers
// dark, 2 prefers light); any other setting is not found, as a portal answers one it does not
// know. It prints "ready" once the name is owned and runs until it is stopped.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

namespace {

class PortalSettings : public QDBusVirtualObject {
 public:
  explicit PortalSettings(uint scheme) : scheme_(scheme) {}

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.portal.Settings")) return false;
    const bool read = message.member() == QLatin1String("Read");
    if (!read && message.member() != QLatin1String("ReadOne")) return false;
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 2 ||
        arguments[0].toString() != QLatin1String("org.freedesktop.appearance") ||
        arguments[1].toString() != QLatin1String("color-scheme")) {
      connection.send(
          message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                   QStringLiteral("Requested setting not found")));
      return true;
    }
    // Read answers the value inside one more variant than ReadOne, as the portal does.
    QVariant value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme_)));
    if (read) value = QVariant::fromValue(QDBusVariant(value));
    connection.send(message.createReply(value));
    return true;
  }

  QString introspect(const QString&) const override { return {}; }

 private:
  uint scheme_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  const QStringList arguments = application.arguments();
  if (arguments.size() != 2 ||
      (arguments[1] != QLatin1String("light") && arguments[1] != QLatin1String("dark"))) {
    std::fprintf(stderr, "usage: desktop_portal_double light|dark\n");
    return 2;
  }
  PortalSettings settings(arguments[1] == QLatin1String("dark") ? 1 : 2);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "desktop_portal_double: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}
