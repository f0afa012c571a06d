#pragma once
// A freedesktop Notifications server for tests: a Qt D-Bus adaptor that owns
// "org.freedesktop.Notifications" on a connection of its own, records every call and emits the
// server's signals on request. Run it on a private session bus (label session_bus).
//
//   NotificationsDouble server({.capabilities = {"actions", "body-markup"}});
//   ASSERT_TRUE(server.start());
//   ... the client calls Notify ...
//   server.invokeAction(server.notifications().back().id, "default");

#include <optional>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace quillmarsh::testing {

struct NotifyCall {
  uint id = 0;  // the id the double answered
  QString appName;
  uint replacesId = 0;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expireTimeout = 0;
};

struct NotificationsDoubleOptions {
  QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
  // Misbehaviour: Notify answers this id (0 is invalid) instead of a fresh one.
  std::optional<uint> notifyAnswer{};
  // Misbehaviour: calls are received but never answered.
  bool neverAnswer = false;
};

class NotificationsDouble;

// The object the adaptor serves; Qt D-Bus gives it the context of the call being handled.
class NotificationsObject : public QObject, public QDBusContext {
  Q_OBJECT
};

class NotificationsAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  NotificationsAdaptor(NotificationsObject* parent, NotificationsDouble& server);

 public Q_SLOTS:
  QStringList GetCapabilities();
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout);
  void CloseNotification(uint id);
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

 Q_SIGNALS:
  void ActionInvoked(uint id, const QString& actionKey);
  void NotificationClosed(uint id, uint reason);

 private:
  void holdReply();

  NotificationsObject* object_;
  NotificationsDouble& server_;
};

class NotificationsDouble {
 public:
  explicit NotificationsDouble(NotificationsDoubleOptions options = {});
  ~NotificationsDouble();
  NotificationsDouble(const NotificationsDouble&) = delete;
  NotificationsDouble& operator=(const NotificationsDouble&) = delete;

  // Connects to the session bus and takes the service name. False when either fails.
  bool start();
  // Gives the name up and leaves the bus.
  void stop();

  NotificationsDoubleOptions& options() { return options_; }
  const QList<NotifyCall>& notifications() const { return notifications_; }
  const QList<uint>& closed() const { return closed_; }
  int capabilityCalls() const { return capabilityCalls_; }
  // Calls received (answered or held) of every method.
  int calls() const { return calls_; }

  // Waits (at most 5 s) until the double answered a call sent on the session bus after
  // everything before it, so that what it sent earlier has reached the session bus's clients.
  bool roundTrip();

  void invokeAction(uint id, const QString& key);
  void emitClosed(uint id, uint reason = 2);

 private:
  friend class NotificationsAdaptor;

  NotificationsDoubleOptions options_;
  QString connectionName_;
  std::optional<QDBusConnection> connection_;
  NotificationsObject* object_ = nullptr;
  NotificationsAdaptor* adaptor_ = nullptr;
  QList<NotifyCall> notifications_;
  QList<uint> closed_;
  QList<QDBusMessage> heldReplies_;
  int capabilityCalls_ = 0;
  int calls_ = 0;
  uint nextId_ = 1;
};

}  // namespace quillmarsh::testing
