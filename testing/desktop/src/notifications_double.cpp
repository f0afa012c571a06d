#include "quillmarsh/testing/notifications_double.h"

#include <algorithm>
#include <atomic>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QTimer>

namespace quillmarsh::testing {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
std::atomic<int> connectionCounter{0};
}  // namespace

NotificationsAdaptor::NotificationsAdaptor(NotificationsObject* parent, NotificationsDouble& server)
    : QDBusAbstractAdaptor(parent), object_(parent), server_(server) {
  setAutoRelaySignals(false);
}

void NotificationsAdaptor::holdReply() {
  ++server_.calls_;
  if (!server_.options_.neverAnswer) return;
  object_->setDelayedReply(true);
  server_.heldReplies_.append(object_->message());
}

QStringList NotificationsAdaptor::GetCapabilities() {
  holdReply();
  ++server_.capabilityCalls_;
  return server_.options_.capabilities;
}

uint NotificationsAdaptor::Notify(const QString& appName, uint replacesId, const QString& appIcon,
                                  const QString& summary, const QString& body,
                                  const QStringList& actions, const QVariantMap& hints,
                                  int expireTimeout) {
  holdReply();
  uint id = server_.options_.notifyAnswer.value_or(0);
  if (!server_.options_.notifyAnswer) {
    const bool known = std::any_of(server_.notifications_.begin(), server_.notifications_.end(),
                                   [&](const NotifyCall& call) { return call.id == replacesId; });
    id = replacesId != 0 && known ? replacesId : server_.nextId_++;
  }
  server_.notifications_.append(
      {id, appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
  return id;
}

void NotificationsAdaptor::CloseNotification(uint id) {
  holdReply();
  server_.closed_.append(id);
  if (!server_.options_.neverAnswer) Q_EMIT NotificationClosed(id, 3);
}

QString NotificationsAdaptor::GetServerInformation(QString& vendor, QString& version,
                                                   QString& specVersion) {
  holdReply();
  vendor = QStringLiteral("Quillmarsh tests");
  version = QStringLiteral("1");
  specVersion = QStringLiteral("1.2");
  return QStringLiteral("notifications-double");
}

NotificationsDouble::NotificationsDouble(NotificationsDoubleOptions options)
    : options_(std::move(options)) {}

NotificationsDouble::~NotificationsDouble() {
  stop();
}

bool NotificationsDouble::start() {
  stop();
  connectionName_ = QStringLiteral("quillmarsh-notifications-double-%1").arg(++connectionCounter);
  connection_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
  if (!connection_->isConnected()) return false;
  object_ = new NotificationsObject;
  adaptor_ = new NotificationsAdaptor(object_, *this);
  if (!connection_->registerObject(QString::fromLatin1(kPath), object_,
                                   QDBusConnection::ExportAdaptors)) {
    return false;
  }
  return connection_->registerService(QString::fromLatin1(kService));
}

void NotificationsDouble::stop() {
  if (!connection_) return;
  connection_->unregisterService(QString::fromLatin1(kService));
  connection_->unregisterObject(QString::fromLatin1(kPath));
  delete object_;
  object_ = nullptr;
  adaptor_ = nullptr;
  heldReplies_.clear();
  connection_.reset();
  QDBusConnection::disconnectFromBus(connectionName_);
}

bool NotificationsDouble::roundTrip() {
  QDBusMessage message = QDBusMessage::createMethodCall(
      QString::fromLatin1(kService), QString::fromLatin1(kPath),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetServerInformation"));
  QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(message, 5000));
  QEventLoop loop;
  QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  if (!watcher.isFinished()) loop.exec();
  QCoreApplication::processEvents();
  return watcher.isFinished() && !watcher.isError();
}

void NotificationsDouble::invokeAction(uint id, const QString& key) {
  if (adaptor_) Q_EMIT adaptor_->ActionInvoked(id, key);
}

void NotificationsDouble::emitClosed(uint id, uint reason) {
  if (adaptor_) Q_EMIT adaptor_->NotificationClosed(id, reason);
}

}  // namespace quillmarsh::testing
