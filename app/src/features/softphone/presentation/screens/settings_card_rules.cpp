/*
 * Turns devices, session and connection facts into the option lists, selected keys, labels and
 * palette names of the settings cards. Nothing is kept between calls: each result depends on the
 * arguments alone, so a caller simply asks again after a change. A selected key is matched against
 * the keys of the options built from the same data, which is why both sides live here.
 */
#include "features/softphone/presentation/screens/settings_card_rules.h"

#include <QSet>
#include <QStringList>

namespace quillmarsh {

QList<SettingsPickerOption<UserDevice>> SettingsCardRules::deviceOptions(
    const QList<UserDevice>& devices) {
  QList<SettingsPickerOption<UserDevice>> options;
  options.reserve(devices.size());
  for (const UserDevice& device : devices) {
    QStringList parts;
    // A device without a username shows its state alone, with no leading separator: "ann · this
    // computer" against "this computer".
    if (!device.username.isEmpty()) parts.append(device.username);
    // Tested before isInUse, so a device that is both selected and in use reads "this computer";
    // the badge below follows the same precedence.
    if (device.isSelected) {
      parts.append(QStringLiteral("this computer"));
    } else if (device.isInUse) {
      parts.append(QStringLiteral("registered elsewhere"));
    } else {
      parts.append(QStringLiteral("available softphone"));
    }
    SettingsPickerOption<UserDevice> option{device.id, device, device.name,
                                            parts.join(QStringLiteral(" · "))};
    if (device.isInUse && !device.isSelected) option.badge = QStringLiteral("In use");
    options.append(std::move(option));
  }
  return options;
}

std::optional<QString> SettingsCardRules::selectedDeviceKey(const QList<UserDevice>& devices) {
  for (const UserDevice& device : devices)
    if (device.isSelected) return device.id;
  return std::nullopt;
}

QList<SettingsPickerOption<QString>> SettingsCardRules::callerIdOptions(
    const std::optional<UserSession>& session) {
  QList<SettingsPickerOption<QString>> options{{QString(), QString(), QStringLiteral("Default"),
                                                QStringLiteral("Follows your account caller ID")}};
  if (!session) return options;
  for (const QString& number : session->callerIdOptions)
    options.append({number, number, number, QStringLiteral("Outbound number")});
  return options;
}

QString SettingsCardRules::selectedCallerIdKey(const std::optional<UserSession>& session) {
  if (!session || !session->callerIdNumber) return QString();
  // A number of blanks only trims to the empty string, which is the key of "Default".
  return session->callerIdNumber->trimmed();
}

QList<SettingsPickerOption<QString>> SettingsCardRules::audioOptions(
    const QList<VoiceAudioDevice>& devices, SettingsAudioDirection direction) {
  const bool speaker = direction == SettingsAudioDirection::speaker;
  const QString system = QString::fromLatin1(kSystemAudioDeviceId);
  QList<SettingsPickerOption<QString>> options{
      {system, system, QStringLiteral("System default"),
       speaker ? QString::fromLatin1(kSystemOutputSubtitle)
               : QString::fromLatin1(kSystemInputSubtitle)}};
  // Keys have to stay unique, because a choice is looked up by its key and the first match wins.
  QSet<QString> seen{system};
  for (const VoiceAudioDevice& device : devices) {
    if (seen.contains(device.deviceId)) continue;
    seen.insert(device.deviceId);
    options.append({device.deviceId, device.deviceId, device.label,
                    speaker ? QStringLiteral("Speaker") : QStringLiteral("Microphone")});
  }
  return options;
}

QString SettingsCardRules::apiConnectionValue(bool syncing,
                                              const std::optional<WallTime>& lastSyncedAt,
                                              const std::optional<QString>& syncMessage) {
  // The order decides: a running refresh hides an earlier message, and before the first sync a
  // message does not change the text. "Saved data" needs both a past sync and a message.
  if (syncing) return QStringLiteral("Refreshing");
  if (!lastSyncedAt) return QStringLiteral("Not yet verified");
  if (!syncMessage) return QStringLiteral("Connected");
  return QStringLiteral("Saved data");
}

QString SettingsCardRules::apiConnectionColorRole(const std::optional<QString>& syncMessage) {
  return syncMessage ? QStringLiteral("warning") : QStringLiteral("success");
}

QString SettingsCardRules::registrationValue(VoiceConnectionPhase phase) {
  return registrationLabel(phase);
}

bool SettingsCardRules::meterSegmentLit(int index, bool active, double level) {
  // The cast keeps the division fractional. A level of 0.5 lights segments 0 to 7; segment 8 needs
  // more than 9 / 18 and stays dark.
  return active && level > double(index + 1) / kMeterSegments;
}

QString SettingsCardRules::meterSegmentColorRole(int index) {
  // Tested from the top down: 16 would also pass the next test.
  if (index >= 15) return QStringLiteral("danger");
  if (index >= 12) return QStringLiteral("warning");
  return QStringLiteral("success");
}

}  // namespace quillmarsh
