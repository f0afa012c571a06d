#pragma once
// A reusable top-level window: registers its class, creates the window scaled for the monitor's
// DPI, routes messages to a virtual handler, keeps one child sized to its client area, follows
// the user's light or dark title-bar choice, and can end the message loop when destroyed.

#include <windows.h>

#include <functional>
#include <string>

namespace quillmarsh::host {

inline constexpr wchar_t kMainWindowClassName[] = L"Quillmarsh_Softphone_Window";
// The program's icon group: window-class icon and tray icon.
inline constexpr int kProgramIconId = 101;

// Where the user's app theme choice lives, below the current user's root.
inline constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kAppsUseLightThemeValue[] = L"AppsUseLightTheme";
// DWMWA_USE_IMMERSIVE_DARK_MODE (Windows 10 20H1 and later; not in mingw-w64's headers).
inline constexpr DWORD kImmersiveDarkModeAttribute = 20;

// The system services the window uses that tests replace: the real ones by default.
struct WindowServices {
  // The monitor's DPI; by default GetDpiForMonitor's effective DPI (96 when it fails).
  std::function<UINT(HMONITOR)> monitorDpi;
  // DwmSetWindowAttribute.
  std::function<HRESULT(HWND, DWORD attribute, const void* value, DWORD size)> setWindowAttribute;
  // The root under which the theme choice is read; HKEY_CURRENT_USER by default.
  HKEY themeRoot = HKEY_CURRENT_USER;
};

// GetDpiForMonitor (MDT_EFFECTIVE_DPI), 96 when it fails.
UINT SystemMonitorDpi(HMONITOR monitor);

class Win32Window {
 public:
  struct Point {
    unsigned int x = 0;
    unsigned int y = 0;
  };
  struct Size {
    unsigned int width = 0;
    unsigned int height = 0;
  };

  explicit Win32Window(WindowServices services = {});
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the native window, hidden, at `origin` and `size` in logical pixels (scaled by the
  // DPI of the monitor nearest to `origin`), then its content (OnCreate). False when either fails;
  // the native window may then exist and is destroyed with Destroy or the object.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  // Shows the window in its normal state.
  void Show();
  // Runs OnDestroy, destroys the native window and, when no window object lives any more,
  // unregisters the class.
  void Destroy();
  // Makes `content` the child that fills the client area and gives it the focus.
  void SetChildContent(HWND content);
  // Post the quit message (code 0) when the window is destroyed.
  void SetQuitOnClose(bool quitOnClose) { quitOnClose_ = quitOnClose; }

  HWND GetHandle() const { return window_; }
  RECT GetClientArea() const;

  // Whether the window class is registered (by this process), for tests.
  static bool ClassRegistered();

 protected:
  virtual LRESULT MessageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  // Called once the native window exists; false fails Create.
  virtual bool OnCreate();
  // Called from Destroy, before the native window goes.
  virtual void OnDestroy();

  // Dark title bar when the user's app theme is dark; nothing when the choice cannot be read.
  void ApplyTitleBarTheme();

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept;
  static Win32Window* FromWindow(HWND window);

  WindowServices services_;
  bool quitOnClose_ = false;
  HWND window_ = nullptr;
  HWND childContent_ = nullptr;
};

}  // namespace quillmarsh::host
