#pragma once
// The program's main window: hosts the UI engine's view, registers the native plug-ins, opens the
// phone-links and power-events channels, keeps the tray icon with its menu, and receives the
// links that a second start hands over by copy-data.

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host_engine.h"
#include "quillmarsh/phone_links/pending_link_queue.h"
#include "phone_link_channel.h"
#include "quillmarsh/engine/method_channel.h"
#include "win32_window.h"
#include "window_messages.h"

namespace quillmarsh::host {

// The tray icon.
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayCallbackMessage = WM_APP + 20;
inline constexpr wchar_t kTrayIconTip[] = L"Quillmarsh - open phone";
// The tray menu's items.
inline constexpr wchar_t kTrayOpenItem[] = L"Open Quillmarsh";
inline constexpr wchar_t kTrayQuitItem[] = L"Quit Quillmarsh";
inline constexpr UINT kTrayOpenCommand = 1;
inline constexpr UINT kTrayQuitCommand = 2;

// Power broadcast events (WM_POWERBROADCAST's first parameter).
inline constexpr WPARAM kPowerSuspend = 4;           // PBT_APMSUSPEND
inline constexpr WPARAM kPowerResumeCritical = 6;    // PBT_APMRESUMECRITICAL
inline constexpr WPARAM kPowerResumeSuspend = 7;     // PBT_APMRESUMESUSPEND
inline constexpr WPARAM kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC

// The native plug-ins, registered in this order, by their registration names (the folders of
// platform/ that hold them).
struct NativePlugin {
  const char* name;
  // Nothing in this build: the plug-in libraries are built for the application's own platform
  // only, so their registrars are asked for and left without a plug-in.
  PluginRegistration registerWith;
};
inline constexpr std::array<NativePlugin, 8> kNativePlugins = {{
    {"audio_playback", nullptr},
    {"connectivity", nullptr},
    {"file_selection", nullptr},
    {"secure_storage", nullptr},
    {"webrtc", nullptr},
    {"screen", nullptr},
    {"url_launcher", nullptr},
    {"window_manager", nullptr},
}};

// The shell's calls that the window makes; the real ones by default (Wine's tray and menus are
// partial, so tests replace them).
struct TrayShell {
  // Shell_NotifyIconW.
  std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)> notifyIcon;
  // TrackPopupMenuEx with TPM_RETURNCMD | TPM_RIGHTBUTTON: the chosen command, 0 for none.
  std::function<UINT(HMENU menu, int x, int y, HWND owner)> trackMenu;
};

struct HostWindowServices {
  WindowServices window;  // its monitorDpi is always the engine's
  TrayShell tray;
  PhoneLinkServices phoneLinks;  // Win32PhoneLinkServices() by default
  FileTimeClock clock;           // CurrentFileTime by default
};

// The tray menu as the window builds it at each opening: "Open Quillmarsh" (1), a separator,
// "Quit Quillmarsh" (2). The caller destroys it.
HMENU BuildTrayMenu();

class HostWindow : public Win32Window {
 public:
  // `engine` outlives the window. A non-empty `initialLink` is queued at once (id "1"); whether
  // the queue takes it is not checked, since the command line's rules are stricter.
  HostWindow(HostEngine& engine, const EngineProject& project, std::string_view initialLink,
             HostWindowServices services = {});
  ~HostWindow() override;

  // Restores the window when it is minimised, else shows it; then brings it to the front.
  void ShowAndActivate();
  // Adds the tray icon from a cleared record; the present flag follows the shell's answer.
  void AddTrayIcon();
  // Sends "willSleep" or "didWake" on the power-events channel, when it exists.
  void SendPowerEvent(const std::string& method);

  bool TrayIconPresent() const { return trayIconPresent_; }
  const PendingLinkQueue& PendingLinks() const { return pendingLinks_; }

 protected:
  LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
  bool OnCreate() override;
  void OnDestroy() override;

 private:
  LRESULT HandleCopyData(const COPYDATASTRUCT* record);
  void HandleTrayEvent(UINT event);
  void ShowTrayMenu();

  HostEngine& engine_;
  TrayShell tray_;
  PhoneLinkServices phoneLinkServices_;
  const RegisteredWindowMessages& messages_;

  NOTIFYICONDATAW trayIcon_{};
  bool trayIconPresent_ = false;
  PendingLinkQueue pendingLinks_;
  std::unique_ptr<MethodChannel> phoneLinks_;
  EngineProject project_;
  std::unique_ptr<EngineViewController> viewController_;
  std::unique_ptr<MethodChannel> powerEvents_;
};

}  // namespace quillmarsh::host
