/*
 * Reads the desktop's colour scheme and animation settings over D-Bus and follows their changes.
 * load() subscribes to the change signal and then sends two asynchronous reads; replies and
 * signals meet in take(), which unwraps the value, checks its type and emits only when the stored
 * setting differs. pending_ counts the unanswered reads, so that loaded() follows the last one.
 */
#include "core/platform/desktop_portal_reader.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quillmarsh {

namespace {

// The portal's Read answers a variant holding the value's variant; unwrap every layer.
QVariant unwrapped(QVariant value) {
  // The exact type test ends the loop at the first plain value, and the cap bounds the nesting. A
  // number wrapped twice takes two turns.
  for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>() &&
                      value.metaType() == QMetaType::fromType<QDBusVariant>();
       ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

}  // namespace

DesktopPortalReader::DesktopPortalReader(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void DesktopPortalReader::load() {
  // Later calls do nothing, so loaded() is not emitted again for them.
  if (started_) return;
  started_ = true;
  if (!bus_.isConnected()) {
    // Without a bus this is emitted inside load(), so listeners have to connect before calling it.
    Q_EMIT loaded();
    return;
  }
  // Subscribed before the reads are sent, so that a change made while they are under way is not
  // missed.
  bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
               QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QDBusMessage)));
  read(kAppearance, kColorScheme);
  read(kGnomeInterface, kEnableAnimations);
}

void DesktopPortalReader::read(const char* space, const char* key) {
  QDBusMessage message =
      QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                     QString::fromLatin1(kInterface), QStringLiteral("Read"));
  message << QString::fromLatin1(space) << QString::fromLatin1(key);
  // Both reads are counted before control returns to the event loop, where replies are handled;
  // the first reply thus leaves 1, and only the second reaches 0.
  ++pending_;
  // A call that times out also finishes, as an error, so a silent portal cannot hold loaded() back
  // for good.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kReadTimeoutMs), this);
  const QString spaceName = QString::fromLatin1(space);
  const QString keyName = QString::fromLatin1(key);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, spaceName, keyName](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *call;
            // An error (no portal, an unknown key) leaves the default.
            if (!reply.isError()) take(spaceName, keyName, reply.argumentAt(0));
            // Counted down on errors too, and after take(), so that listeners of loaded() find the
            // values already stored.
            if (--pending_ == 0) Q_EMIT loaded();
          });
}

void DesktopPortalReader::settingChanged(const QDBusMessage& message) {
  // (namespace, key, value); anything else is not the portal's signal.
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() != 3 || arguments[0].metaType() != QMetaType::fromType<QString>() ||
      arguments[1].metaType() != QMetaType::fromType<QString>()) {
    return;
  }
  take(arguments[0].toString(), arguments[1].toString(), arguments[2]);
}

void DesktopPortalReader::take(const QString& space, const QString& key, const QVariant& raw) {
  const QVariant value = unwrapped(raw);
  if (space == QLatin1String(kAppearance) && key == QLatin1String(kColorScheme)) {
    // A number of another type, or out of range, is no preference.
    DesktopColorScheme scheme = DesktopColorScheme::noPreference;
    // The type is tested because toInt() would also convert a text such as "1". With a proper
    // number, 1 gives dark, 2 gives light and 5 leaves no preference, which also replaces an
    // earlier choice.
    if (value.metaType() == QMetaType::fromType<uint>() ||
        value.metaType() == QMetaType::fromType<int>()) {
      const int number = value.toInt();
      if (number == 1) scheme = DesktopColorScheme::preferDark;
      if (number == 2) scheme = DesktopColorScheme::preferLight;
    }
    if (scheme != colorScheme_) {
      // Compared across the assignment, since a new scheme need not alter prefersDark(); changed()
      // follows either way.
      const bool wasDark = prefersDark();
      colorScheme_ = scheme;
      if (prefersDark() != wasDark) Q_EMIT prefersDarkChanged();
      Q_EMIT changed();
    }
  } else if (space == QLatin1String(kGnomeInterface) && key == QLatin1String(kEnableAnimations)) {
    // Anything but a boolean counts as animations enabled, even if they were off before.
    const bool enabled = value.metaType() == QMetaType::fromType<bool>() ? value.toBool() : true;
    if (enabled != animations_) {
      animations_ = enabled;
      Q_EMIT animationsEnabledChanged();
      Q_EMIT changed();
    }
  }
}

}  // namespace quillmarsh
