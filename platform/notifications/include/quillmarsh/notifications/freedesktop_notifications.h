#pragma once
// Desktop toasts over the freedesktop Notifications interface ("org.freedesktop.Notifications" on
// the session bus), through Qt D-Bus.
//
// Initialising reads the server's capabilities and listens to its ActionInvoked and
// NotificationClosed signals (Qt accepts them only from the current owner of the service name).
// A toast's id maps to the id the server gave it while the server shows it; a server's ids do not
// outlive its run, so a toast left by an earlier run of the program cannot be found again.
//
// A response is an ActionInvoked for an id this layer was given, while the toast is held: key
// "default" is a click on the toast itself, any other key a pressed button. Signals for other
// ids, and closings, give none.
//
// Bodies are plain text: for a server that reads markup in bodies, "&", "<" and ">" are sent as
// entities, so that a caller's name can neither format the text nor make the server load a link
// or an image. A server reads markup when it says "body-markup", and also when it says
// "body-hyperlinks" or "body-images" (links and images are markup; dunst 1.9 reads markup and
// says only "body-hyperlinks").

#include <chrono>
#include <map>
#include <memory>

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include "quillmarsh/core/still_current.h"
#include "quillmarsh/notifications/desktop_notifications.h"

namespace quillmarsh {

struct FreedesktopNotificationsOptions {
  // The bus the server is reached on; the session bus when absent.
  std::optional<QDBusConnection> connection{};
  // Every call to the server fails when it is not answered within this time.
  std::chrono::milliseconds callTimeout{5000};
};

class FreedesktopNotifications final : public QObject, public DesktopNotifications {
  Q_OBJECT

 public:
  static constexpr char kService[] = "org.freedesktop.Notifications";
  static constexpr char kPath[] = "/org/freedesktop/Notifications";
  static constexpr char kInterface[] = "org.freedesktop.Notifications";
  // At most this many capabilities (of at most kMaxCapabilityLength characters) are kept.
  static constexpr int kMaxCapabilities = 64;
  static constexpr int kMaxCapabilityLength = 64;

  explicit FreedesktopNotifications(FreedesktopNotificationsOptions options = {},
                                    QObject* parent = nullptr);
  ~FreedesktopNotifications() override;

  QCoro::Task<> initialize(NotificationIdentity identity, ResponseHandler onResponse) override;
  QCoro::Task<> show(NotificationRequest request) override;
  QCoro::Task<NotificationUpdateResult> updateBody(int id, QString body) override;
  QCoro::Task<> cancelAll() override;

  bool initialized() const { return initialized_; }
  // What the server said it supports, as read by the last initialisation.
  const QStringList& capabilities() const { return capabilities_; }
  // Whether the server reads markup in bodies (see above).
  bool readsMarkup() const;
  // The server's id of the shown toast `id`, 0 when none is held.
  uint serverIdOf(int id) const;

  // The body text as the server is sent it: markup characters escaped when it reads markup.
  static QString bodyForServer(const QString& body, bool markup);

 private Q_SLOTS:
  void onActionInvoked(uint serverId, const QString& key);
  void onNotificationClosed(uint serverId, uint reason);

 private:
  struct Held {
    uint serverId = 0;
    NotificationRequest request;
  };

  // Sends the toast (replacing `replaces` when not 0) and returns the server's id.
  QCoro::Task<uint> notify(const NotificationRequest& request, uint replaces);
  QCoro::Task<QDBusMessage> call(QDBusMessage message);
  void ensureSignals();
  void forgetServerId(uint serverId);

  QDBusConnection connection_;
  std::chrono::milliseconds callTimeout_;
  NotificationIdentity identity_;
  ResponseHandler onResponse_;
  QStringList capabilities_;
  bool initialized_ = false;
  bool signalsConnected_ = false;
  std::map<int, Held> held_;
  core::Lifetime lifetime_;
};

}  // namespace quillmarsh
