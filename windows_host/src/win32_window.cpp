/*
 * Wraps a top-level window in an object that receives its messages, scales it for its monitor,
 * keeps child content fitted to it and matches the title bar to the light or dark setting. Create
 * passes the object to Windows, WindowProc stores it with the window at WM_NCCREATE, and from then
 * on messages go to that object's MessageHandler. Closing from either side ends in Destroy, which
 * may be entered again from inside itself. The window class and the count of living objects are
 * shared by the whole process without a lock, so windows belong on one thread.
 */
#include "win32_window.h"

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <cwchar>
#include <utility>

namespace quillmarsh::host {
namespace {

// Process-wide: living window objects, and whether the class is registered.
int gWindowObjects = 0;
bool gClassRegistered = false;

// Windows announces a switch between light and dark apps with this setting name.
constexpr wchar_t kImmersiveColorSet[] = L"ImmersiveColorSet";

HRESULT SystemSetWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size) {
  return DwmSetWindowAttribute(window, attribute, value, size);
}

void EnableNonClientDpiScalingWhenOffered(HWND window) {
  // Windows 10 1607 and later; looked up at run time so that the program also starts without it.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);
  const auto enable = reinterpret_cast<EnableNonClientDpiScalingFunction>(
      reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
}

int Scale(unsigned int logical, double scale) {
  return static_cast<int>(logical * scale);  // towards zero
}

}  // namespace

UINT SystemMonitorDpi(HMONITOR monitor) {
  UINT dpiX = 0;
  UINT dpiY = 0;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0) {
    // 96 DPI, which gives callers a scale of exactly 1.
    return USER_DEFAULT_SCREEN_DPI;
  }
  return dpiX;
}

Win32Window::Win32Window(WindowServices services) : services_(std::move(services)) {
  if (!services_.monitorDpi) services_.monitorDpi = SystemMonitorDpi;
  if (!services_.setWindowAttribute) services_.setWindowAttribute = SystemSetWindowAttribute;
  ++gWindowObjects;
}

Win32Window::~Win32Window() {
  --gWindowObjects;
  // In a destructor the virtual OnDestroy resolves to this class's empty version. A derived class
  // that needs its own cleanup has to run it before its part of the object is gone.
  Destroy();
}

bool Win32Window::ClassRegistered() {
  return gClassRegistered;
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  // A second Create replaces the first window. OnDestroy therefore runs here even when there was
  // no window yet.
  Destroy();

  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!gClassRegistered) {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kProgramIconId));
    // With no background brush Windows does not fill the client area before painting, which would
    // flash behind the child content.
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kMainWindowClassName;
    RegisterClassW(&windowClass);
    gClassRegistered = true;
  }

  const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
  HMONITOR monitor = MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
  // Position and size are logical units at 96 DPI. On a 144 DPI monitor the scale is 1.5, so an
  // origin of 10 becomes 15 and a width of 1280 becomes 1920; the monitor itself is looked up with
  // the unscaled origin.
  const double scale = services_.monitorDpi(monitor) / 96.0;

  HWND window =
      CreateWindowExW(0, kMainWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                      Scale(origin.x, scale), Scale(origin.y, scale), Scale(size.width, scale),
                      Scale(size.height, scale), nullptr, nullptr, instance, this);
  if (window == nullptr) {
    window_ = nullptr;  // WM_NCCREATE may have remembered a window that did not survive
    return false;
  }

  // The window is made without WS_VISIBLE, so the title bar has its colour before Show.
  ApplyTitleBarTheme();
  // When OnCreate answers false the window still exists and stays until Destroy or the destructor.
  return OnCreate();
}

void Win32Window::Show() {
  if (window_ != nullptr) ShowWindow(window_, SW_SHOWNORMAL);
}

void Win32Window::Destroy() {
  // An override must bear repeated calls: destroying a live window runs it once here and again
  // when WM_DESTROY calls Destroy from inside DestroyWindow.
  OnDestroy();
  if (window_ != nullptr) {
    // Forgotten first: WM_DESTROY, sent from inside DestroyWindow, comes back here.
    HWND window = window_;
    window_ = nullptr;
    DestroyWindow(window);
  }
  if (gWindowObjects == 0 && gClassRegistered) {
    UnregisterClassW(kMainWindowClassName, GetModuleHandleW(nullptr));
    gClassRegistered = false;
  }
}

void Win32Window::SetChildContent(HWND content) {
  childContent_ = content;
  // The content may come from another parent, so its position is set anew right after the move.
  SetParent(content, window_);
  const RECT frame = GetClientArea();
  MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
             TRUE);
  SetFocus(childContent_);
}

RECT Win32Window::GetClientArea() const {
  RECT frame{};
  if (window_ != nullptr) GetClientRect(window_, &frame);
  return frame;
}

void Win32Window::ApplyTitleBarTheme() {
  DWORD light = 0;
  DWORD size = sizeof(light);
  // When the value is missing or has another type, the title bar keeps the look it has.
  if (RegGetValueW(services_.themeRoot, kPersonalizeKey, kAppsUseLightThemeValue, RRF_RT_REG_DWORD,
                   nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  // The stored value says light and the attribute says dark, so the sense is turned round: 0 gives
  // TRUE, 1 gives FALSE.
  const BOOL dark = light == 0 ? TRUE : FALSE;
  services_.setWindowAttribute(window_, kImmersiveDarkModeAttribute, &dark, sizeof(dark));
}

bool Win32Window::OnCreate() {
  return true;
}

void Win32Window::OnDestroy() {}

LRESULT Win32Window::MessageHandler(HWND window, UINT message, WPARAM wparam,
                                    LPARAM lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // Windows is already destroying this window; with the handle forgotten, Destroy does the
      // remaining cleanup without calling DestroyWindow again.
      window_ = nullptr;
      Destroy();
      if (quitOnClose_) PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // Windows supplies a rectangle already sized for the new DPI, so no scaling is done here;
      // moving to it also sends WM_SIZE when the size changes, which refits the child.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE: {
      if (childContent_ != nullptr) {
        const RECT frame = GetClientArea();
        MoveWindow(childContent_, frame.left, frame.top, frame.right - frame.left,
                   frame.bottom - frame.top, TRUE);
      }
      return 0;
    }
    case WM_ACTIVATE:
      // Default handling would put the keyboard focus on this outer window, so the focus goes to
      // the content and the message ends here.
      if (childContent_ != nullptr) SetFocus(childContent_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme();
      return 0;
    case WM_SETTINGCHANGE:
      // The switch between light and dark apps comes as this setting change, not as a
      // colorization change; the title bar follows it too.
      if (lparam != 0 &&
          std::wcscmp(reinterpret_cast<const wchar_t*>(lparam), kImmersiveColorSet) == 0) {
        ApplyTitleBarTheme();
      }
      // Unlike the cases above, this one goes on to the default handling whether or not the theme
      // was applied.
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Win32Window* Win32Window::FromWindow(HWND window) {
  return reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wparam,
                                         LPARAM lparam) noexcept {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    // Messages that arrive before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object and get
    // the default handling below.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    EnableNonClientDpiScalingWhenOffered(window);
    // Set here and not after CreateWindowExW returns, because messages sent during creation
    // already reach MessageHandler and may use window_.
    self->window_ = window;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  if (Win32Window* self = FromWindow(window)) {
    return self->MessageHandler(window, message, wparam, lparam);
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace quillmarsh::host
