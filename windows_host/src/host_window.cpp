/*
 * Runs the main window around the engine's view controller, two method channels and a tray icon.
 * OnCreate builds them in that order and leaves the window hidden until the engine has drawn;
 * OnDestroy releases them. In between, MessageHandler answers hand-overs, registered messages and
 * tray events itself, offers other messages to the engine, and passes what remains to the base
 * window. Links from the command line and from copy-data meet in pendingLinks_, which the
 * phone-links channel's handler works on.
 */
#include "host_window.h"

#include <algorithm>
#include <utility>

#include "phone_link_copy_data.h"
#include "win32_phone_links.h"

namespace quillmarsh::host {
namespace {

BOOL SystemNotifyIcon(DWORD message, NOTIFYICONDATAW* data) {
  return Shell_NotifyIconW(message, data);
}

UINT SystemTrackMenu(HMENU menu, int x, int y, HWND owner) {
  return static_cast<UINT>(
      TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, x, y, owner, nullptr));
}

// The base window's services, with the engine's DPI.
WindowServices WithEngineDpi(WindowServices services, HostEngine& engine) {
  services.monitorDpi = [&engine](HMONITOR monitor) { return engine.dpiForMonitor(monitor); };
  return services;
}

TrayShell WithDefaults(TrayShell tray) {
  if (!tray.notifyIcon) tray.notifyIcon = SystemNotifyIcon;
  if (!tray.trackMenu) tray.trackMenu = SystemTrackMenu;
  return tray;
}

PhoneLinkServices WithDefaults(PhoneLinkServices services) {
  // The pair is replaced as a whole: supplying only one function loses it, unlike the tray's
  // calls, which are filled in one by one.
  if (!services.registerPhoneLinks || !services.openInShell) return Win32PhoneLinkServices();
  return services;
}

FileTimeClock WithDefaults(FileTimeClock clock) {
  if (!clock) return CurrentFileTime;
  return clock;
}

}  // namespace

HMENU BuildTrayMenu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  // The first failed append stops the chain, and the half-built menu is destroyed here because the
  // caller gets no handle to free.
  if (!AppendMenuW(menu, MF_STRING, kTrayOpenCommand, kTrayOpenItem) ||
      !AppendMenuW(menu, MF_SEPARATOR, 0, nullptr) ||
      !AppendMenuW(menu, MF_STRING, kTrayQuitCommand, kTrayQuitItem)) {
    DestroyMenu(menu);
    return nullptr;
  }
  return menu;
}

HostWindow::HostWindow(HostEngine& engine, const EngineProject& project,
                       std::string_view initialLink, HostWindowServices services)
    : Win32Window(WithEngineDpi(std::move(services.window), engine)),
      engine_(engine),
      tray_(WithDefaults(std::move(services.tray))),
      phoneLinkServices_(WithDefaults(std::move(services.phoneLinks))),
      messages_(ProgramWindowMessages()),
      pendingLinks_(WithDefaults(std::move(services.clock))),
      project_(project) {
  // No notice is sent, as the channels do not exist before OnCreate; the link waits in the queue.
  if (!initialLink.empty()) pendingLinks_.add(initialLink);
}

// Member destruction alone would not do: phoneLinks_ is declared before viewController_ and would
// be destroyed after it. If OnDestroy has already run, this second run finds nothing left to
// release.
HostWindow::~HostWindow() {
  // Whatever OnDestroy has not released yet, in its order: the channels go before the engine
  // whose messenger they are registered with, and the tray icon does not outlive its window.
  HostWindow::OnDestroy();
}

void HostWindow::ShowAndActivate() {
  HWND window = GetHandle();
  if (window == nullptr) return;
  // A maximised window that the application hid comes back maximised.
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
}

void HostWindow::AddTrayIcon() {
  trayIcon_ = NOTIFYICONDATAW{};
  trayIcon_.cbSize = sizeof(trayIcon_);
  trayIcon_.hWnd = GetHandle();
  trayIcon_.uID = kTrayIconId;
  trayIcon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  trayIcon_.uCallbackMessage = kTrayCallbackMessage;
  trayIcon_.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconId));
  const std::wstring_view tip = kTrayIconTip;
  static_assert(std::size(kTrayIconTip) <= std::size(NOTIFYICONDATAW{}.szTip));
  // The view leaves out the closing NUL; the record cleared above supplies it, and the assertion
  // counts it.
  std::copy(tip.begin(), tip.end(), trayIcon_.szTip);

  trayIconPresent_ = tray_.notifyIcon(NIM_ADD, &trayIcon_) != FALSE;
  if (trayIconPresent_) {
    trayIcon_.uVersion = NOTIFYICON_VERSION_4;
    tray_.notifyIcon(NIM_SETVERSION, &trayIcon_);
  }
}

void HostWindow::SendPowerEvent(const std::string& method) {
  // The host:: prefix is needed: the bare name would find this member function, not the free one.
  host::SendPowerEvent(powerEvents_.get(), method);
}

bool HostWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const RECT frame = GetClientArea();
  viewController_ =
      engine_.createViewController(frame.right - frame.left, frame.bottom - frame.top, project_);
  if (viewController_ == nullptr || viewController_->engine() == nullptr ||
      viewController_->view() == nullptr) {
    return false;
  }
  EngineInstance& engine = *viewController_->engine();
  EngineView& view = *viewController_->view();

  for (const NativePlugin& plugin : kNativePlugins) {
    PluginRegistrar& registrar = engine.registrarForPlugin(plugin.name);
    if (plugin.registerWith != nullptr) plugin.registerWith(registrar);
  }

  phoneLinks_ = std::make_unique<MethodChannel>(engine.messenger(), kPhoneLinksChannel);
  phoneLinks_->setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
    HandlePhoneLinkCall(call, std::move(result), pendingLinks_, phoneLinkServices_);
  });
  powerEvents_ = std::make_unique<MethodChannel>(engine.messenger(), kPowerEventsChannel);

  SetChildContent(view.nativeWindow());
  AddTrayIcon();
  // Hidden until the engine has drawn: no empty frame is ever shown.
  engine.setNextFrameCallback([this] { Show(); });
  // Asked for after the callback is set, so that the frame it brings about is the one that shows
  // the window.
  view.forceRedraw();
  return true;
}

void HostWindow::OnDestroy() {
  if (trayIconPresent_) {
    tray_.notifyIcon(NIM_DELETE, &trayIcon_);
    trayIconPresent_ = false;
  }
  powerEvents_.reset();
  phoneLinks_.reset();
  viewController_.reset();
}

LRESULT HostWindow::HandleCopyData(const COPYDATASTRUCT* record) {
  // The channel is missing before OnCreate and after OnDestroy; a hand-over then gets 0, the same
  // answer as a refused link.
  if (phoneLinks_ == nullptr || record == nullptr) return 0;
  const std::optional<std::string> link =
      PhoneLinkFromCopyData(record->dwData, record->lpData, record->cbData);
  if (!link || !pendingLinks_.add(*link)) return 0;
  // The link is queued before the notice goes out, so a request made in answer finds it.
  SendLinkAvailable(*phoneLinks_);
  ShowAndActivate();
  return 1;
}

void HostWindow::ShowTrayMenu() {
  HMENU menu = BuildTrayMenu();
  if (menu == nullptr) return;
  POINT cursor{};
  GetCursorPos(&cursor);
  HWND window = GetHandle();
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window);
  // A nested message loop: copy-data hand-overs and everything else are handled meanwhile.
  const UINT command = tray_.trackMenu(menu, cursor.x, cursor.y, window);
  DestroyMenu(menu);
  if (command == kTrayQuitCommand) {
    // The handle is read afresh, because the window may have been destroyed while the menu's loop
    // ran.
    if (GetHandle() != nullptr) DestroyWindow(GetHandle());
    return;
  }
  if (command == kTrayOpenCommand) ShowAndActivate();
  if (command == kTrayOpenCommand || command == 0) {
    if (GetHandle() == nullptr) return;  // destroyed while the menu was open
    // Gives keyboard focus back to the notification area. The empty message posted next is the
    // customary follow-up to a tray menu, so that the next one opens properly.
    tray_.notifyIcon(NIM_SETFOCUS, &trayIcon_);
    PostMessageW(GetHandle(), WM_NULL, 0, 0);
  }
}

void HostWindow::HandleTrayEvent(UINT event) {
  switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
      ShowAndActivate();
      break;
    case WM_CONTEXTMENU:
      ShowTrayMenu();
      break;
    default:
      break;
  }
}

LRESULT HostWindow::MessageHandler(HWND window, UINT message, WPARAM wparam,
                                   LPARAM lparam) noexcept {
  // A hand-over is answered here and only here: neither the engine nor the default processing
  // sees it.
  if (message == WM_COPYDATA) {
    return HandleCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lparam));
  }
  // An id of 0 is passed over: it would otherwise match WM_NULL, which ShowTrayMenu posts.
  if (messages_.showWindow != 0 && message == messages_.showWindow) {
    ShowAndActivate();
    return 0;
  }
  // The shell sends this when the taskbar is created anew, as after an Explorer restart, which
  // loses the earlier icons.
  if (messages_.taskbarCreated != 0 && message == messages_.taskbarCreated) {
    AddTrayIcon();
    return 0;
  }
  if (message == WM_CLOSE && !trayIconPresent_) {
    // Without a tray icon nothing could bring a hidden window back: it only minimises.
    ShowWindow(window, SW_MINIMIZE);
    return 0;
  }
  if (message == kTrayCallbackMessage) {
    // Under NOTIFYICON_VERSION_4 the low word of lparam is the event and the high word the icon's
    // id.
    HandleTrayEvent(LOWORD(lparam));
    return 0;
  }
  // This only notifies the application: the message still goes on to the engine, and TRUE is
  // returned at the end unless the engine answers first.
  if (message == WM_POWERBROADCAST) {
    if (wparam == kPowerSuspend) {
      SendPowerEvent("willSleep");
    } else if (wparam == kPowerResumeCritical || wparam == kPowerResumeSuspend ||
               wparam == kPowerResumeAutomatic) {
      SendPowerEvent("didWake");
    }
  }
  if (viewController_ != nullptr) {
    if (const std::optional<LRESULT> result =
            viewController_->handleTopLevelWindowMessage(window, message, wparam, lparam)) {
      return *result;
    }
  }
  if (message == WM_FONTCHANGE && viewController_ != nullptr &&
      viewController_->engine() != nullptr) {
    viewController_->engine()->reloadSystemFonts();
  }
  if (message == WM_POWERBROADCAST) return TRUE;
  return Win32Window::MessageHandler(window, message, wparam, lparam);
}

}  // namespace quillmarsh::host
