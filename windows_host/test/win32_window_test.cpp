// The reusable top-level window on its own: its class, its size scaled by the monitor's DPI, and
// the title bar that follows the user's app theme. Then the main window on the real shell and
// DWM calls, and a picture of it as the program shows it here (over the stub engine).
#include "win32_window.h"

#include <dwmapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wincodec.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_window.h"
#include "stub_engine.h"
#include "win32_test_support.h"

namespace quillmarsh::host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PumpMessagesUntil;
using testing::ScratchRegistryKey;

// One recorded attribute write. The value itself is kept rather than the pointer that came with
// it, so a record can be read after the call has returned.
struct AttributeCall {
  DWORD attribute;
  BOOL value;
};

// Fixture whose windows get a chosen DPI, a recording attribute setter and a private registry root
// in place of the user's own theme settings. The windows are locals of the test bodies, so they
// are gone before the members they refer to.
class Win32WindowTest : public ::testing::Test {
 protected:
  // The setter captures this fixture and themeRoot borrows the handle owned by scratch, so the
  // result must not be used once the fixture is gone. The DPI is captured by value, which lets
  // each call build services for a different monitor.
  WindowServices services(UINT dpi = 96) {
    WindowServices services;
    services.monitorDpi = [dpi](HMONITOR) { return dpi; };
    services.setWindowAttribute = [this](HWND, DWORD attribute, const void* value, DWORD size) {
      EXPECT_EQ(size, sizeof(BOOL));
      calls.push_back({attribute, *static_cast<const BOOL*>(value)});
      return S_OK;
    };
    services.themeRoot = scratch.key();
    return services;
  }

  // Returns the recorded values in call order and checks on the way that each call carried
  // attribute 20, so a write of another attribute fails the test instead of passing as a theme
  // change.
  std::vector<BOOL> darkModeValues() const {
    std::vector<BOOL> values;
    for (const AttributeCall& call : calls) {
      EXPECT_EQ(call.attribute, 20u);
      values.push_back(call.value);
    }
    return values;
  }

  // GoogleTest builds a new fixture for each test, and the destructor deletes the whole tree, so a
  // test starts without a theme value. Within one test, values stay until they are overwritten or
  // removed.
  ScratchRegistryKey scratch;
  // Grows across all windows made from services(), so a test clears it before a step whose calls
  // it wants to count alone.
  std::vector<AttributeCall> calls;
};

// Small requests: Windows caps a new window near the screen's size.
TEST_F(Win32WindowTest, ScalesItsRequestByTheMonitorsDpiTruncatedTowardsZero) {
  // Origin and size are scaled and truncated separately. At 100 DPI the right edge is 10 + 346 =
  // 356, whereas scaling the edge 343 as a whole would give 357.
  struct Case {
    UINT dpi;
    RECT expected;  // left, top, right, bottom for origin (10, 10) and 333 × 222
  } cases[] = {
      {96, {10, 10, 10 + 333, 10 + 222}},
      {120, {12, 12, 12 + 416, 12 + 277}},  // 416.25 and 277.5
      {144, {15, 15, 15 + 499, 15 + 333}},  // 499.5
      {192, {20, 20, 20 + 666, 20 + 444}},
      {100, {10, 10, 10 + 346, 10 + 231}},  // 10.41, 346.875 and 231.25
  };
  for (const Case& c : cases) {
    Win32Window window(services(c.dpi));
    ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222})) << c.dpi;
    // Create must leave the window hidden; showing it is a separate step.
    EXPECT_FALSE(IsWindowVisible(window.GetHandle()));
    RECT rect{};
    GetWindowRect(window.GetHandle(), &rect);
    EXPECT_EQ(rect.left, c.expected.left) << c.dpi;
    EXPECT_EQ(rect.top, c.expected.top) << c.dpi;
    // Width and height are compared instead of the right and bottom edges, so a wrong origin does
    // not fail these checks as well.
    EXPECT_EQ(rect.right - rect.left, c.expected.right - c.expected.left) << c.dpi;
    EXPECT_EQ(rect.bottom - rect.top, c.expected.bottom - c.expected.top) << c.dpi;
  }

  // The main window asks the engine for the DPI.
  StubHostEngine engine;
  // Differs from the 96 given to the window services below, so the result shows which source was
  // used: 416 × 277 from the engine, 333 × 222 from the monitor.
  engine.script.dpi = 120;
  HostWindowServices hostServices;
  hostServices.window = services(96);  // not asked
  // Every tray call is refused, so this test puts no icon into the real tray.
  hostServices.tray.notifyIcon = [](DWORD, NOTIFYICONDATAW*) { return FALSE; };
  HostWindow window(engine, EngineProject{}, "", std::move(hostServices));
  ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222}));
  RECT rect{};
  GetWindowRect(window.GetHandle(), &rect);
  EXPECT_EQ(rect.right - rect.left, 416);
  EXPECT_EQ(rect.bottom - rect.top, 277);
}

TEST_F(Win32WindowTest, TheTitleBarFollowsTheAppThemeAtCreationAndAfterAColourSetChange) {
  // Each window is expected to make at most one call, with the opposite of the light setting: 0
  // gives TRUE, any other number FALSE. With no value stored, the attribute is left alone.
  struct Case {
    const char* what;
    std::optional<DWORD> light;
    std::vector<BOOL> expected;
  } cases[] = {
      {"dark apps", 0, {TRUE}},
      {"light apps", 1, {FALSE}},
      {"any other number is light", 2, {FALSE}},
      {"no choice", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Both the recorded calls and the registry value outlive the previous case, so each case sets
    // up both again.
    calls.clear();
    if (c.light) {
      ASSERT_EQ(scratch.setNumber(kPersonalizeKey, kAppsUseLightThemeValue, *c.light),
                ERROR_SUCCESS);
    } else {
      // The case before left a 2 here; if it stayed, the window would make a call with FALSE where
      // none is expected.
      scratch.removeValue(kPersonalizeKey, kAppsUseLightThemeValue);
    }
    Win32Window window(services());
    ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222}));
    EXPECT_EQ(darkModeValues(), c.expected) << c.what;
  }

  // A text where a number belongs cannot be read: no call.
  calls.clear();
  // The character and its terminator take 4 bytes, just like a DWORD. A reader that checked the
  // size but not the type would see 48 and report a light theme.
  ASSERT_EQ(RegSetKeyValueW(scratch.key(), kPersonalizeKey, kAppsUseLightThemeValue, REG_SZ, L"0",
                            2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  {
    Win32Window window(services());
    ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222}));
    EXPECT_THAT(darkModeValues(), IsEmpty());
  }

  // The user switches while the window is open.
  calls.clear();
  // Starts light so that each later step flips the value: a repeated entry in the list would mean
  // that the window had not read the registry again.
  ASSERT_EQ(scratch.setNumber(kPersonalizeKey, kAppsUseLightThemeValue, 1), ERROR_SUCCESS);
  Win32Window window(services());
  ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222}));
  HWND handle = window.GetHandle();
  ASSERT_EQ(scratch.setNumber(kPersonalizeKey, kAppsUseLightThemeValue, 0), ERROR_SUCCESS);
  // The registry is written first because the message carries only a name, not the new setting.
  // Sending to a window of the same thread runs its procedure directly, so the call is already
  // recorded when this returns and no pumping is needed.
  SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  EXPECT_THAT(darkModeValues(), ElementsAre(FALSE, TRUE));
  // Neither another setting's name nor a message with a null text may trigger a new read. The
  // second also requires the window to check lParam before comparing it as a string.
  SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"intl"));
  SendMessageW(handle, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0);
  EXPECT_EQ(calls.size(), 2u);
  ASSERT_EQ(scratch.setNumber(kPersonalizeKey, kAppsUseLightThemeValue, 1), ERROR_SUCCESS);
  // The second trigger for reading the theme again; the value has just gone back to 1, which adds
  // the final FALSE.
  EXPECT_EQ(SendMessageW(handle, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0), 0);
  EXPECT_THAT(darkModeValues(), ElementsAre(FALSE, TRUE, FALSE));
  // With the value gone, a change message makes no further call, so the count stays at three and
  // the title bar keeps its last state.
  scratch.removeValue(kPersonalizeKey, kAppsUseLightThemeValue);
  SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(Win32WindowTest, TheClassIsUnregisteredOnlyWithTheLastWindowObject) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW info{};
  info.cbSize = sizeof(info);
  // Class registration is shared by the whole process, so this also checks that the tests run
  // before in it left no window object behind.
  EXPECT_FALSE(GetClassInfoExW(instance, kMainWindowClassName, &info));

  auto first = std::make_unique<Win32Window>(services());
  auto second = std::make_unique<Win32Window>(services());
  ASSERT_TRUE(first->Create(L"Quillmarsh", {10, 10}, {333, 222}));
  ASSERT_TRUE(second->Create(L"Quillmarsh", {20, 20}, {333, 222}));
  ASSERT_TRUE(GetClassInfoExW(instance, kMainWindowClassName, &info));
  // The two styles repaint the whole client area when the width or height changes, and the null
  // brush below means that Windows does not erase the background itself.
  EXPECT_EQ(info.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
  EXPECT_EQ(info.hCursor, LoadCursorW(nullptr, IDC_ARROW));
  EXPECT_EQ(info.hbrBackground, nullptr);
  EXPECT_EQ(info.lpszMenuName, nullptr);
  // FindWindowW also finds hidden top-level windows, so neither window has to be shown.
  EXPECT_EQ(FindWindowW(kMainWindowClassName, nullptr) != nullptr, true);

  first.reset();
  EXPECT_TRUE(Win32Window::ClassRegistered());
  EXPECT_TRUE(GetClassInfoExW(instance, kMainWindowClassName, &info));
  // The native window goes, the object stays: still registered.
  HWND secondHandle = second->GetHandle();
  second->Destroy();
  EXPECT_FALSE(IsWindow(secondHandle));
  EXPECT_TRUE(GetClassInfoExW(instance, kMainWindowClassName, &info));
  // The registration follows the window objects, not the native windows. Windows refuses to
  // unregister a class while a window of it exists, so the native window has to be gone by the
  // time the last object gives the class up.
  second.reset();
  EXPECT_FALSE(Win32Window::ClassRegistered());
  EXPECT_FALSE(GetClassInfoExW(instance, kMainWindowClassName, &info));

  // A later window registers it again.
  Win32Window third(services());
  EXPECT_TRUE(third.Create(L"Quillmarsh", {10, 10}, {333, 222}));
  EXPECT_TRUE(GetClassInfoExW(instance, kMainWindowClassName, &info));
}

TEST_F(Win32WindowTest, QuitOnCloseDecidesWhetherDestructionEndsTheLoop) {
  for (bool quitOnClose : {false, true}) {
    Win32Window window(services());
    window.SetQuitOnClose(quitOnClose);
    ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {333, 222}));
    // Destroys the native window directly instead of through Destroy(), so the object can learn of
    // it only from its messages. The null handle below shows that it did.
    DestroyWindow(window.GetHandle());
    EXPECT_EQ(window.GetHandle(), nullptr);
    MSG quit{};
    // The filter picks out WM_QUIT alone, and PM_REMOVE takes it off the thread's queue so that it
    // cannot reach a message loop in a later test.
    const bool posted = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    EXPECT_EQ(posted, quitOnClose);
    if (posted) {
      EXPECT_EQ(quit.wParam, 0u);
    }
  }
}

// Wine's shell and DWM answer as they do; the window takes their answers.
TEST(HostWindowOnTheRealShell, RunsTheRealTrayAndDwmCallsAndFollowsTheirAnswers) {
  // Declared before the window, as are the answer lists and the engine: locals are destroyed in
  // reverse order, so the window can still use them while it closes.
  ScratchRegistryKey scratch;
  ASSERT_EQ(scratch.setNumber(kPersonalizeKey, kAppsUseLightThemeValue, 0), ERROR_SUCCESS);
  std::vector<std::pair<DWORD, BOOL>> trayAnswers;
  std::vector<HRESULT> dwmAnswers;
  HostWindowServices services;
  services.tray.notifyIcon = [&](DWORD message, NOTIFYICONDATAW* data) {
    const BOOL answer = Shell_NotifyIconW(message, data);
    trayAnswers.emplace_back(message, answer);
    return answer;
  };
  services.window.setWindowAttribute = [&](HWND window, DWORD attribute, const void* value,
                                           DWORD size) {
    const HRESULT answer = DwmSetWindowAttribute(window, attribute, value, size);
    dwmAnswers.push_back(answer);
    return answer;
  };
  services.window.themeRoot = scratch.key();
  // The phone link calls get fixed answers; only the tray and the DWM are real here.
  services.phoneLinks = {[] { return RegistrationResult{}; },
                         [](const std::wstring&) { return std::intptr_t{42}; }};
  StubHostEngine engine;
  HostWindow window(engine, EngineProject{}, "", std::move(services));
  ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {640, 480}));

  // Stops the test before the first answer is indexed.
  ASSERT_FALSE(trayAnswers.empty());
  EXPECT_EQ(trayAnswers[0].first, static_cast<DWORD>(NIM_ADD));
  // Whether the shell accepts the icon depends on the system, so the test takes either answer.
  // Accepted means NIM_ADD followed by NIM_SETVERSION, two calls; refused means one call and no
  // icon reported.
  const bool added = trayAnswers[0].second != FALSE;
  EXPECT_EQ(window.TrayIconPresent(), added);
  EXPECT_EQ(trayAnswers.size(), added ? 2u : 1u);
  if (added) {
    EXPECT_EQ(trayAnswers[1].first, static_cast<DWORD>(NIM_SETVERSION));
  }
  // The stored 0 asks for a dark title bar, so exactly one call is due, whatever the DWM answers.
  // The answer itself is printed, not checked.
  EXPECT_EQ(dwmAnswers.size(), 1u);
  std::cout << "Wine's answers: tray add " << trayAnswers[0].second << ", dark title bar 0x"
            << std::hex << (dwmAnswers.empty() ? 0 : static_cast<unsigned long>(dwmAnswers[0]))
            << std::dec << "\n";

  // Leaves only the calls made by Destroy to count: one NIM_DELETE if the icon was added, none if
  // it was refused.
  trayAnswers.clear();
  window.Destroy();
  if (added) {
    ASSERT_EQ(trayAnswers.size(), 1u);
    EXPECT_EQ(trayAnswers[0].first, static_cast<DWORD>(NIM_DELETE));
  } else {
    EXPECT_TRUE(trayAnswers.empty());
  }
}

// An owned COM interface.
template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  // A copy would release the same reference twice.
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // For creation functions that store an already counted reference, hence no AddRef. The old
  // pointer is not released, so call this only on an empty holder.
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Balances CoInitializeEx only when it succeeded; S_FALSE, for a thread already initialised,
// counts as success and needs its CoUninitialize too. Declare it before any Com holder so that the
// interfaces are released first.
struct ComScope {
  ComScope() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result)) CoUninitialize();
  }
  HRESULT result;
};

// Writes 32-bit BGRA rows as a PNG through WIC.
HRESULT WritePng(IWICImagingFactory* factory, const std::wstring& path, UINT width, UINT height,
                 std::vector<std::uint8_t>& pixels) {
  // Each step runs only if all before it succeeded, so the first failure passes through unchanged
  // to the return.
  Com<IWICStream> stream;
  HRESULT result = factory->CreateStream(stream.out());
  if (SUCCEEDED(result)) result = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE);
  Com<IWICBitmapEncoder> encoder;
  if (SUCCEEDED(result))
    result = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out());
  if (SUCCEEDED(result)) result = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> properties;
  if (SUCCEEDED(result)) result = encoder->CreateNewFrame(frame.out(), properties.out());
  if (SUCCEEDED(result)) result = frame->Initialize(properties.get());
  if (SUCCEEDED(result)) result = frame->SetSize(width, height);
  // SetPixelFormat writes back the format that the encoder will really use, which may differ from
  // the one requested. The rows are laid out as BGRA, so any other answer ends the write.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (SUCCEEDED(result)) result = frame->SetPixelFormat(&format);
  if (SUCCEEDED(result) && !IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA)) return E_FAIL;
  if (SUCCEEDED(result)) {
    // The stride is width × 4 without padding: 2560 bytes a row for 640 pixels.
    result = frame->WritePixels(height, width * 4, static_cast<UINT>(pixels.size()), pixels.data());
  }
  // The frame has to be committed before the encoder, whose own commit finishes the file.
  if (SUCCEEDED(result)) result = frame->Commit();
  if (SUCCEEDED(result)) result = encoder->Commit();
  return result;
}

// The BGRA pixel at (x, y) of a PNG, read back through WIC.
std::optional<std::uint32_t> ReadPngPixel(IWICImagingFactory* factory, const std::wstring& path,
                                          int x, int y, UINT* width, UINT* height) {
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ,
                                                WICDecodeMetadataCacheOnDemand, decoder.out()))) {
    return std::nullopt;
  }
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return std::nullopt;
  // Fills the caller's width and height before the pixel is read, so they can be set even when the
  // result is empty.
  if (FAILED(frame->GetSize(width, height))) return std::nullopt;
  Com<IWICBitmapSource> converted;
  // The decoder chooses its own pixel format, so the frame is converted before four bytes are
  // taken as one BGRA pixel.
  if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.out()))) {
    return std::nullopt;
  }
  // One pixel fills a whole row, so the stride and the buffer size are both 4. On little-endian
  // Windows the bytes B, G, R, A then read as 0xAARRGGBB.
  const WICRect one{x, y, 1, 1};
  std::uint32_t pixel = 0;
  if (FAILED(converted->CopyPixels(&one, 4, 4, reinterpret_cast<BYTE*>(&pixel)))) {
    return std::nullopt;
  }
  return pixel;
}

// Drops the alpha byte, so 0xFF112233 becomes 0x112233 and can be compared with a plain colour.
std::uint32_t Bgr(std::uint32_t pixel) {
  return pixel & 0xFFFFFF;
}

// screenshots\ beside the test executable, or $QUILLMARSH_SCREENSHOT_DIR (Wine maps a Unix path
// onto its drive Z:).
std::wstring ScreenshotFolder() {
  wchar_t chosen[MAX_PATH] = {};
  const DWORD length =
      GetEnvironmentVariableW(L"QUILLMARSH_SCREENSHOT_DIR", chosen, static_cast<DWORD>(MAX_PATH));
  // Zero means unset or empty. If the buffer is too small, the call returns the size needed, which
  // is at least MAX_PATH, and the default folder is used.
  if (length > 0 && length < MAX_PATH) return chosen;
  return testing::ThisProgramsFolder() + L"screenshots";
}

// The main window as this build shows it, taken by GDI from the window's own surface and kept as
// a PNG, windows_main_window.png (in <build>/windows_host/screenshots, or
// $QUILLMARSH_SCREENSHOT_DIR). Under Wine without a window manager the frame stays black.
TEST(HostWindowScreenshot, SavesTheMainWindowWithTheStubViewAsPng) {
  // First local of the test, so COM is closed only after the factory further down has been
  // released.
  ComScope com;
  ASSERT_TRUE(SUCCEEDED(com.result));
  StubHostEngine engine;
  HostWindowServices services;
  services.phoneLinks = {[] { return RegistrationResult{}; },
                         [](const std::wstring&) { return std::intptr_t{42}; }};
  HostWindow window(engine, EngineProject{}, "", std::move(services));
  ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {640, 480}));
  HWND handle = window.GetHandle();
  ASSERT_TRUE(PumpMessagesUntil([&] { return IsWindowVisible(handle) != FALSE; }));
  // Paints the frame and the child view at once instead of waiting for their paint messages.
  RedrawWindow(handle, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // The condition never holds, so this always dispatches for the full 300 ms and its false result
  // is expected; it gives remaining messages time to be handled.
  PumpMessagesUntil([] { return false; }, 300);

  RECT frame{};
  GetWindowRect(handle, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first
  info.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel, rows are already aligned to four bytes, so the section has no padding and
  // can be copied as width × height × 4 bytes.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Covers the whole window with its frame and starts at the window's corner, which matches the
  // size taken from GetWindowRect.
  HDC windowDc = GetWindowDC(handle);
  HDC memoryDc = CreateCompatibleDC(windowDc);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HGDIOBJ previous = SelectObject(memoryDc, bitmap);
  const BOOL copied = BitBlt(memoryDc, 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
  // A bitmap cannot be deleted while it is selected into a device context.
  SelectObject(memoryDc, previous);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  // The section's memory belongs to the bitmap, so the pixels are copied out before it is deleted.
  std::copy_n(static_cast<const std::uint8_t*>(bits), pixels.size(), pixels.begin());
  DeleteObject(bitmap);
  DeleteDC(memoryDc);
  ReleaseDC(handle, windowDc);
  // Checked only after the clean-up, because a failed ASSERT returns from the test at once.
  ASSERT_TRUE(copied);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;  // GDI leaves alpha 0

  Com<IWICImagingFactory> factory;
  ASSERT_TRUE(
      SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()))));
  const std::wstring folder = ScreenshotFolder();
  // The result is ignored because the folder may already exist; if it cannot be made, writing the
  // file fails below.
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = folder + L"\\windows_main_window.png";
  const HRESULT written =
      WritePng(factory.get(), path, static_cast<UINT>(width), static_cast<UINT>(height), pixels);
  ASSERT_TRUE(SUCCEEDED(written)) << std::hex << written;

  // Read back: the size, the canvas near the view's corner, and the product name's light text
  // somewhere in the middle band.
  POINT viewOrigin{0, 0};
  // Turns the view's corner into screen coordinates; subtracting the frame's corner then gives a
  // position in the picture. With the frame at 10 and the view at 13, x is 13 - 10 + 8 = 11, a
  // little inside the view.
  ClientToScreen(engine.viewWindow(), &viewOrigin);
  const int x = viewOrigin.x - frame.left + 8;
  const int y = viewOrigin.y - frame.top + 8;
  UINT pngWidth = 0;
  UINT pngHeight = 0;
  const std::optional<std::uint32_t> corner =
      ReadPngPixel(factory.get(), path, x, y, &pngWidth, &pngHeight);
  ASSERT_TRUE(corner.has_value());
  EXPECT_EQ(pngWidth, static_cast<UINT>(width));
  EXPECT_EQ(pngHeight, static_cast<UINT>(height));
  // Compares the pixel read from the file, not the one in memory, so the encoding is tested as
  // well.
  EXPECT_EQ(Bgr(*corner), kStubCanvasRgb) << std::hex << *corner;
  RECT client{};
  GetClientRect(engine.viewWindow(), &client);
  bool textSeen = false;
  const int middle = viewOrigin.y - frame.top + client.bottom / 2;
  // Scans 25 rows around the view's vertical centre and stops at the first light pixel.
  for (int row = middle - 12; row <= middle + 12 && !textSeen; ++row) {
    for (int column = 0; column < width && !textSeen; ++column) {
      const std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(row) * width + column) * 4];
      // All three channels must exceed 192, so a strong single colour does not count as light
      // text.
      textSeen = pixel[2] > 0xC0 && pixel[1] > 0xC0 && pixel[0] > 0xC0;
    }
  }
  EXPECT_TRUE(textSeen) << "no light text in the middle of the view";
}

}  // namespace
}  // namespace quillmarsh::host
