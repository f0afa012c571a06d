// The Win32 services the program stands on, exercised for real (under Wine on the build machine):
// registered window messages, windows of our own class and their message routing, a second
// process finding a window and posting to it, and text values under the user's registry key.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "registry_text.h"
#include "window_messages.h"

namespace quillmarsh::host {
namespace {

// What a test window saw, reached from its window procedure through GWLP_USERDATA.
struct WindowLog {
  UINT showWindowMessage = 0;
  int created = 0;
  int showWindowReceived = 0;
  int destroyed = 0;
};

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* log = reinterpret_cast<WindowLog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (log != nullptr) {
    if (message == WM_CREATE) ++log->created;
    if (message == WM_DESTROY) ++log->destroyed;
    if (message != 0 && message == log->showWindowMessage) {
      ++log->showWindowReceived;
      return 1;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A window class unique to this test process (tests run in parallel, each in its own process),
// unregistered at the end.
class TestWindowClass {
 public:
  TestWindowClass()
      : name_(L"Quillmarsh_Test_Window_" + std::to_wstring(GetCurrentProcessId())) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = TestWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = name_.c_str();
    atom_ = RegisterClassExW(&windowClass);
  }
  ~TestWindowClass() {
    if (atom_ != 0) UnregisterClassW(name_.c_str(), GetModuleHandleW(nullptr));
  }
  TestWindowClass(const TestWindowClass&) = delete;
  TestWindowClass& operator=(const TestWindowClass&) = delete;

  bool registered() const { return atom_ != 0; }
  const std::wstring& name() const { return name_; }

  HWND create(WindowLog* log) const {
    return CreateWindowExW(0, name_.c_str(), L"Quillmarsh", WS_OVERLAPPEDWINDOW, 10, 10, 640, 480,
                           nullptr, nullptr, GetModuleHandleW(nullptr), log);
  }

 private:
  std::wstring name_;
  ATOM atom_ = 0;
};

// Dispatches this thread's messages until `done` holds or the time is up; false on time-out.
template <typename Done>
bool PumpMessagesUntil(Done done, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  MSG msg;
  while (!done()) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
  }
  return true;
}

std::wstring ThisProgramsFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      std::wstring text(path.data(), length);
      return text.substr(0, text.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

TEST(ShowWindowMessage, IsOneRegisteredNumberForTheName) {
  const UINT message = ShowWindowMessage();
  ASSERT_NE(message, 0u) << "RegisterWindowMessageW failed: " << GetLastError();
  EXPECT_GE(message, 0xC000u);
  EXPECT_LE(message, 0xFFFFu);
  EXPECT_EQ(ShowWindowMessage(), message);
  EXPECT_EQ(RegisterWindowMessageW(L"Quillmarsh.TarnwickV2.ShowWindow"), message);
  EXPECT_NE(RegisterWindowMessageW(L"Quillmarsh.TarnwickV2.Other"), message);
}

TEST(TestWindow, IsCreatedShownRoutedAndDestroyed) {
  TestWindowClass windowClass;
  ASSERT_TRUE(windowClass.registered()) << "RegisterClassExW failed: " << GetLastError();
  WindowLog log;
  log.showWindowMessage = ShowWindowMessage();
  HWND window = windowClass.create(&log);
  ASSERT_NE(window, nullptr) << "CreateWindowExW failed: " << GetLastError();
  EXPECT_EQ(log.created, 1);

  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  EXPECT_TRUE(IsWindowVisible(window));
  RECT client{};
  ASSERT_TRUE(GetClientRect(window, &client));
  EXPECT_GT(client.right - client.left, 0);
  EXPECT_GT(client.bottom - client.top, 0);
  EXPECT_EQ(FindWindowW(windowClass.name().c_str(), nullptr), window);

  // Sent: handled synchronously by our procedure, whose result comes back.
  EXPECT_EQ(SendMessageW(window, log.showWindowMessage, 0, 0), 1);
  EXPECT_EQ(log.showWindowReceived, 1);
  // Posted: waits in the queue until the loop dispatches it.
  ASSERT_TRUE(PostMessageW(window, log.showWindowMessage, 0, 0));
  EXPECT_EQ(log.showWindowReceived, 1);
  EXPECT_TRUE(PumpMessagesUntil([&] { return log.showWindowReceived == 2; }, 10000));

  ASSERT_TRUE(DestroyWindow(window));
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindWindowW(windowClass.name().c_str(), nullptr), nullptr);
}

// What a second start does to bring the running instance up, across two real processes.
TEST(TestWindow, ReceivesTheShowWindowMessageFromAnotherProcess) {
  TestWindowClass windowClass;
  ASSERT_TRUE(windowClass.registered()) << GetLastError();
  WindowLog log;
  log.showWindowMessage = ShowWindowMessage();
  HWND window = windowClass.create(&log);
  ASSERT_NE(window, nullptr) << GetLastError();

  std::wstring commandLine =
      L"\"" + ThisProgramsFolder() + L"show_window_peer.exe\" " + windowClass.name();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << "cannot start the peer: " << GetLastError();
  CloseHandle(process.hThread);
  const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD exitCode = 99;
  GetExitCodeProcess(process.hProcess, &exitCode);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the peer did not end";
  ASSERT_EQ(exitCode, 0u) << "the peer failed (2: no window, 3: no message, 4: post failed)";

  EXPECT_TRUE(PumpMessagesUntil([&] { return log.showWindowReceived == 1; }, 10000));
  DestroyWindow(window);
}

// Each test process works under a key of its own below Software\Quillmarsh and removes it, so
// parallel runs and a developer's own Wine prefix keep their entries.
class RegistryTextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillmarsh");  // only succeeds once empty
  }

  LONG writeRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    LONG code = RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (code != ERROR_SUCCESS) return code;
    code = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return code;
  }

  const std::wstring key_ =
      L"Software\\Quillmarsh\\Test-" + std::to_wstring(GetCurrentProcessId());
};

TEST_F(RegistryTextTest, WritesAndReadsBackTexts) {
  struct Case {
    const wchar_t* name;
    std::wstring text;
  } cases[] = {
      {L"RegistrationOwner", L"Quillmarsh local phone-link setup v1"},
      {nullptr, L"Quillmarsh phone link"},  // the key's default value
      {L"URL Protocol", L""},
      {L"Command", L"\"C:\\Program Files\\Quillmarsh\\Quillmarsh.exe\" --phone-link \"%1\""},
      {L"Unicode", L"Gr\u00fc\u00dfe \u260e \U0001F4DE"},  // beyond the BMP: a surrogate pair
      {L"Largest", std::wstring(65535, L'x')},             // 131072 bytes with its NUL
  };
  for (const auto& c : cases) {
    ASSERT_EQ(WriteRegistryText(HKEY_CURRENT_USER, key_, c.name, c.text), ERROR_SUCCESS);
  }
  for (const auto& c : cases) {
    const RegistryText read = ReadRegistryText(HKEY_CURRENT_USER, key_, c.name);
    EXPECT_EQ(read.code, ERROR_SUCCESS) << (c.name ? c.name : L"(default)");
    EXPECT_TRUE(read.text == c.text) << "value " << (c.name ? c.name : L"(default)")
                                     << " read back with " << read.text.size() << " units";
  }
  // Written again, a value is replaced, not appended to.
  ASSERT_EQ(WriteRegistryText(HKEY_CURRENT_USER, key_, L"Unicode", L"v2"), ERROR_SUCCESS);
  EXPECT_TRUE(ReadRegistryText(HKEY_CURRENT_USER, key_, L"Unicode").text == L"v2");

  // Removed, the entries are gone for good.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"RegistrationOwner").code,
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTextTest, RefusesWhatIsNotAUsableText) {
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"Missing").code, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(WriteRegistryText(HKEY_CURRENT_USER, key_, L"Present", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"Missing").code, ERROR_FILE_NOT_FOUND);

  const DWORD number = 1;
  ASSERT_EQ(writeRaw(L"Number", REG_DWORD, &number, sizeof(number)), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"Number").code, ERROR_UNSUPPORTED_TYPE);

  const std::wstring tooLong(65536, L'y');  // 131074 bytes with its NUL
  ASSERT_EQ(writeRaw(L"TooLong", REG_SZ, tooLong.c_str(),
                     static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"TooLong").code, ERROR_INVALID_DATA);
  EXPECT_EQ(WriteRegistryText(HKEY_CURRENT_USER, key_, L"TooLong2", tooLong),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"TooLong2").code, ERROR_FILE_NOT_FOUND);

  const char odd[] = {'a', 'b', 'c'};  // not a whole number of UTF-16 units
  ASSERT_EQ(writeRaw(L"Odd", REG_SZ, odd, sizeof(odd)), ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistryText(HKEY_CURRENT_USER, key_, L"Odd").code, ERROR_INVALID_DATA);
}

}  // namespace
}  // namespace quillmarsh::host
