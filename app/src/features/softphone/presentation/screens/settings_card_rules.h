#pragma once
// What the settings screen's Calling, Audio, Your status and Support cards show, as pure
// functions over the session controller's values: the options of the four pickers with their
// selected keys, the support rows' values and the microphone meter's segments. The screen reads
// them afresh at every change of the controller.
//
//   auto options = SettingsCardRules::deviceOptions(controller.devices());
//   SettingsCardRules::apiConnectionValue(false, std::nullopt, std::nullopt) == "Not yet verified"
//   SettingsCardRules::meterSegmentLit(0, true, 1.0 / 18) == false   // strictly above

#include <optional>

#include <QList>
#include <QString>
#include <QVariantMap>

#include "features/auth/domain/session_models.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// One choice of a picker: `key` is compared with the picker's selected key, `value` is what the
// selection hands on.
template <typename T>
struct SettingsPickerOption {
  QString key;
  T value;
  QString title;
  QString subtitle;
  std::optional<QString> badge{};
};

enum class SettingsAudioDirection { speaker, microphone };

struct SettingsCardRules {
  static constexpr int kMeterSegments = 18;
  static constexpr int kCallerIdRowCap = 3;
  // The "System default" audio option follows the system's own choice, named as this system
  // names itself: "Windows" only on Windows.
#ifdef Q_OS_WIN
  static constexpr auto kSystemOutputSubtitle = "Follows Windows audio output";
  static constexpr auto kSystemInputSubtitle = "Follows Windows audio input";
#else
  static constexpr auto kSystemOutputSubtitle = "Follows the system audio output";
  static constexpr auto kSystemInputSubtitle = "Follows the system audio input";
#endif

  // One option per device in list order; the subtitle's parts joined by " · ".
  static QList<SettingsPickerOption<UserDevice>> deviceOptions(const QList<UserDevice>& devices);
  // The first selected device's id; none when no device is selected.
  static std::optional<QString> selectedDeviceKey(const QList<UserDevice>& devices);

  // "Default" (the empty key) first, then one per number of the session.
  static QList<SettingsPickerOption<QString>> callerIdOptions(
      const std::optional<UserSession>& session);
  // The session's number trimmed; empty without one or without a session.
  static QString selectedCallerIdKey(const std::optional<UserSession>& session);

  // "System default" first, then one per device id not seen before ("system" skipped).
  static QList<SettingsPickerOption<QString>> audioOptions(const QList<VoiceAudioDevice>& devices,
                                                           SettingsAudioDirection direction);

  // The "API connection" row.
  static QString apiConnectionValue(bool syncing, const std::optional<WallTime>& lastSyncedAt,
                                    const std::optional<QString>& syncMessage);
  // A palette field name: "success" without a refresh problem, "warning" with one.
  static QString apiConnectionColorRole(const std::optional<QString>& syncMessage);

  // The "Softphone registration" row's value ("Registered", not the header's "Available").
  static QString registrationValue(VoiceConnectionPhase phase);

  // Segment `index` (0 at the left) is lit when the meter is active and the level is above
  // (index + 1) / 18.
  static bool meterSegmentLit(int index, bool active, double level);
  // The palette field of a lit segment: "success" 0-11, "warning" 12-14, "danger" 15-17.
  static QString meterSegmentColorRole(int index);

  // For QML: {key, title, subtitle, badge} (badge empty when none).
  template <typename T>
  static QVariantMap optionMap(const SettingsPickerOption<T>& option) {
    return {{QStringLiteral("key"), option.key},
            {QStringLiteral("title"), option.title},
            {QStringLiteral("subtitle"), option.subtitle},
            {QStringLiteral("badge"), option.badge.value_or(QString())}};
  }
};

}  // namespace quillmarsh
