/*
 * Turns logind's PrepareForSleep signal into messages for `send_` and delays each sleep by holding
 * a descriptor from logind. start subscribes and then asks for the descriptor without blocking;
 * the reply fills `inhibitor_` later, from the event loop. From then on prepareForSleep drives the
 * cycle, giving the descriptor up before sleep and asking for a new one after waking.
 */
#include "logind_power_source.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quillmarsh::host {
namespace {

constexpr char kSystemBusName[] = "quillmarsh-system-bus";

}  // namespace

LogindPowerSource::LogindPowerSource(QDBusConnection bus,
                                     std::function<void(const std::string&)> send,
                                     std::function<void(const QString&)> log, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), send_(std::move(send)), log_(std::move(log)) {}

LogindPowerSource::~LogindPowerSource() {
  if (bus_.isConnected()) {
    // The arguments must match those of the connect call in start, or the subscription is not
    // found.
    bus_.disconnect(QString::fromUtf8(kLogindService), QString::fromUtf8(kLogindPath),
                    QString::fromUtf8(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                    SLOT(prepareForSleep(bool)));
  }
}

QDBusConnection LogindPowerSource::systemBus() {
  const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address.isEmpty()) {
    // Qt keeps connections by name, so a repeated call returns the one already open under this
    // name.
    return QDBusConnection::connectToBus(QString::fromUtf8(address),
                                         QString::fromUtf8(kSystemBusName));
  }
  return QDBusConnection::systemBus();
}

bool LogindPowerSource::start() {
  if (!bus_.isConnected()) {
    log_(QStringLiteral("power: no system bus (%1); sleep and wake-up are not followed")
             .arg(bus_.lastError().message()));
    return false;
  }
  // The slot is looked up by its text at run time: renaming prepareForSleep or changing its
  // parameter still compiles, but the subscription then fails.
  const bool subscribed =
      bus_.connect(QString::fromUtf8(kLogindService), QString::fromUtf8(kLogindPath),
                   QString::fromUtf8(kLogindManager), QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepareForSleep(bool)));
  if (!subscribed) {
    log_(QStringLiteral("power: PrepareForSleep could not be followed (%1)")
             .arg(bus_.lastError().message()));
    return false;
  }
  // The result of start does not depend on the delay: holdsInhibitor stays false until the reply
  // arrives, and a refusal is only logged.
  takeInhibitor();
  return true;
}

void LogindPowerSource::takeInhibitor() {
  QDBusMessage inhibit = QDBusMessage::createMethodCall(
      QString::fromUtf8(kLogindService), QString::fromUtf8(kLogindPath),
      QString::fromUtf8(kLogindManager), QStringLiteral("Inhibit"));
  // The arguments are what to inhibit, who asks, why, and the mode. "delay" postpones the sleep
  // for a limited time, where "block" would forbid it.
  inhibit << QStringLiteral("sleep") << QStringLiteral("Quillmarsh")
          << QStringLiteral("Telling the phone that the machine sleeps") << QStringLiteral("delay");
  // As a child of this object the watcher is destroyed with it, so a late reply cannot reach a
  // dead object.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(inhibit), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
      log_(QStringLiteral("power: no sleep delay from logind (%1)").arg(reply.error().message()));
      return;
    }
    inhibitor_ = reply.value();
  });
}

void LogindPowerSource::prepareForSleep(bool sleeping) {
  if (sleeping) {
    send_("willSleep");
    // Closing our copy of the descriptor lets logind go on with the sleep.
    inhibitor_ = QDBusUnixFileDescriptor();
    return;
  }
  send_("didWake");
  // A wake-up notice without a sleep before it finds the descriptor still held, and no second one
  // is requested.
  if (!inhibitor_.isValid()) takeInhibitor();
}

}  // namespace quillmarsh::host
