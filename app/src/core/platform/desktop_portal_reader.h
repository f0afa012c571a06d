#pragma once
// The desktop's appearance settings as the screens follow them, read over D-Bus from the
// freedesktop settings portal ("org.freedesktop.portal.Desktop", interface
// "org.freedesktop.portal.Settings"): "color-scheme" of "org.freedesktop.appearance" (0 no
// preference, 1 prefer dark, 2 prefer light) and "enable-animations" of
// "org.gnome.desktop.interface". Its SettingChanged signal keeps them current. When nothing
// answers (no portal, no bus, a malformed or late answer), the defaults stand: no preference and
// animations on.
//
//   DesktopPortalReader portal;                      // the session bus
//   portal.load();                                   // asks once; `changed` when values move
//   theme.setSystemDark(portal.prefersDark());

#include <cstdint>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace quillmarsh {

enum class DesktopColorScheme { noPreference, preferDark, preferLight };

class DesktopPortalReader : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool prefersDark READ prefersDark NOTIFY prefersDarkChanged)
  Q_PROPERTY(bool animationsEnabled READ animationsEnabled NOTIFY animationsEnabledChanged)

 public:
  static constexpr auto kService = "org.freedesktop.portal.Desktop";
  static constexpr auto kPath = "/org/freedesktop/portal/desktop";
  static constexpr auto kInterface = "org.freedesktop.portal.Settings";
  static constexpr auto kAppearance = "org.freedesktop.appearance";
  static constexpr auto kColorScheme = "color-scheme";
  static constexpr auto kGnomeInterface = "org.gnome.desktop.interface";
  static constexpr auto kEnableAnimations = "enable-animations";
  // How long one read may take before the default stands.
  static constexpr int kReadTimeoutMs = 2000;

  explicit DesktopPortalReader(QDBusConnection bus = QDBusConnection::sessionBus(),
                               QObject* parent = nullptr);

  // Subscribes to the portal's changes and reads both settings, without waiting; `loaded`
  // follows once both reads answered or failed.
  void load();

  DesktopColorScheme colorScheme() const { return colorScheme_; }
  bool prefersDark() const { return colorScheme_ == DesktopColorScheme::preferDark; }
  bool animationsEnabled() const { return animations_; }
  bool isLoaded() const { return pending_ == 0 && started_; }

 Q_SIGNALS:
  // Either setting changed (the colour scheme is three-valued: it may change while
  // `prefersDark` stays).
  void changed();
  void prefersDarkChanged();
  void animationsEnabledChanged();
  void loaded();

 private Q_SLOTS:
  void settingChanged(const QDBusMessage& message);

 private:
  void read(const char* space, const char* key);
  // Takes one value as the portal gives it (a variant, maybe inside another).
  void take(const QString& space, const QString& key, const QVariant& value);

  QDBusConnection bus_;
  DesktopColorScheme colorScheme_ = DesktopColorScheme::noPreference;
  bool animations_ = true;
  int pending_ = 0;
  bool started_ = false;
};

}  // namespace quillmarsh
