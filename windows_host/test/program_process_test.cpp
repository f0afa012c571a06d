// Quillmarsh.exe as real processes under Wine: a first instance runs, later starts hand it their
// link or bring it up and end; the lock, the legacy window, two starts at once, and the message
// boxes found on screen by their caption, read and dismissed. Every process started is ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host_window.h"
#include "instance_lock.h"
#include "program_entry.h"
#include "running_instance.h"
#include "stub_engine.h"
#include "win32_test_support.h"
#include "win32_window.h"
#include "window_messages.h"

namespace quillmarsh::host {
namespace {

using testing::ThisProgramsFolder;

// Dispatches this thread's messages until `done` holds, looking at least every 50 ms: what it
// waits for happens in another process, which wakes no wait of ours. False on time-out.
template <typename Done>
bool PumpMessagesUntil(Done done, DWORD timeoutMs = 10000) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!done()) {
    if (GetTickCount64() >= deadline) return false;
    testing::PumpMessagesUntil([] { return false; }, 50);
  }
  return true;
}

// Sets an environment variable for the processes started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* name_;
};

// One run of Quillmarsh.exe; ended when the object goes, whatever happened.
class Program {
 public:
  explicit Program(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + ThisProgramsFolder() + L"Quillmarsh.exe\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
      id_ = process.dwProcessId;
    }
  }
  ~Program() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return process_ != nullptr; }
  DWORD id() const { return id_; }
  bool running() const {
    return process_ != nullptr && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0;
  }

  // Dispatches this thread's messages until the program ends, calling `whileWaiting` between
  // turns; its exit code, or nothing when it is still running after `timeoutMs`.
  std::optional<DWORD> WaitForExit(DWORD timeoutMs = 30000,
                                   const std::function<void()>& whileWaiting = {}) {
    if (process_ == nullptr) return std::nullopt;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return std::nullopt;
      const DWORD waited = MsgWaitForMultipleObjects(
          1, &process_, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50)),
          QS_ALLINPUT);
      if (waited == WAIT_OBJECT_0) break;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (whileWaiting) whileWaiting();
    }
    DWORD code = ~0u;
    GetExitCodeProcess(process_, &code);
    return code;
  }

  // The main window of this process, once it exists.
  HWND WaitForMainWindow(DWORD timeoutMs = 30000) {
    HWND found = nullptr;
    PumpMessagesUntil(
        [&] {
          found = FindWindowW(kMainWindowClassName, nullptr);
          if (found == nullptr) return false;
          DWORD owner = 0;
          GetWindowThreadProcessId(found, &owner);
          if (owner != id_) found = nullptr;
          return found != nullptr || !running();
        },
        timeoutMs);
    return found;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

// A message box as it stands on screen.
struct DialogContents {
  std::vector<std::wstring> texts;  // its static controls' non-empty texts
  struct Button {
    int id;
    std::wstring text;
  };
  std::vector<Button> buttons;  // the visible ones
};

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// The dialog of process `process` with this caption, or nothing.
HWND FindDialog(DWORD process, const std::wstring& caption) {
  struct Search {
    DWORD process;
    const std::wstring& caption;
    HWND found;
  } search{process, caption, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == search.process && ClassOf(window) == L"#32770" &&
            WindowText(window) == search.caption) {
          search.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

DialogContents ReadDialog(HWND dialog) {
  DialogContents contents;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        auto& contents = *reinterpret_cast<DialogContents*>(data);
        const std::wstring name = ClassOf(child);
        const std::wstring text = WindowText(child);
        if (name == L"Static" && !text.empty()) contents.texts.push_back(text);
        if (name == L"Button" && IsWindowVisible(child)) {
          contents.buttons.push_back({GetDlgCtrlID(child), text});
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&contents));
  return contents;
}

// Waits for `program`'s message box with `caption`, checks its text and its one OK button,
// presses OK and returns the program's exit code.
std::optional<DWORD> DismissBoxAndWait(Program& program, const std::wstring& caption,
                                       const std::wstring& text, DWORD timeoutMs = 30000) {
  bool seen = false;
  const std::optional<DWORD> code = program.WaitForExit(timeoutMs, [&] {
    if (seen) return;
    HWND dialog = FindDialog(program.id(), caption);
    if (dialog == nullptr || !IsWindowVisible(dialog)) return;
    seen = true;
    const DialogContents contents = ReadDialog(dialog);
    EXPECT_EQ(std::count(contents.texts.begin(), contents.texts.end(), text), 1) << caption;
    ASSERT_EQ(contents.buttons.size(), 1u);
    EXPECT_EQ(contents.buttons[0].id, IDOK);
    EXPECT_EQ(contents.buttons[0].text, L"OK");
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  });
  EXPECT_TRUE(seen) << "no box \"" << std::string(caption.begin(), caption.end()) << "\"";
  return code;
}

// A file in the temporary folder that the first instance's application writes its links to.
class LinkFile {
 public:
  LinkFile() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = std::wstring(base) + L"quillmarsh-links-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(++counter) + L".txt";
    DeleteFileW(path_.c_str());
  }
  ~LinkFile() { DeleteFileW(path_.c_str()); }

  const std::wstring& path() const { return path_; }
  std::string Read() const {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text(4096, '\0');
    DWORD read = 0;
    ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    text.resize(read);
    return text;
  }

 private:
  std::wstring path_;
};

class ProgramProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr);
    InstanceLock probe;
    ASSERT_EQ(probe.Acquire(), InstanceLockState::Acquired) << "another instance runs";
  }
};

// The first instance, running with its application draining into `links`.
struct FirstInstance {
  FirstInstance(const LinkFile& links, bool acknowledge)
      : file(L"QUILLMARSH_STUB_LINK_FILE", links.path()),
        acknowledgeSetting(L"QUILLMARSH_STUB_ACKNOWLEDGE_LINKS", acknowledge ? L"1" : L"0"),
        program(L"") {
    window = program.WaitForMainWindow();
  }
  ScopedEnvironment file;
  ScopedEnvironment acknowledgeSetting;
  Program program;
  HWND window = nullptr;
};

TEST_F(ProgramProcessTest, ASecondStartHandsItsLinkToTheFirstAndEnds) {
  LinkFile links;
  FirstInstance first(links, true);
  ASSERT_NE(first.window, nullptr);

  Program second(L"--phone-link tel:100");
  EXPECT_EQ(second.WaitForExit(), 0u);
  EXPECT_TRUE(PumpMessagesUntil([&] { return links.Read() == "1\ttel:100\n"; })) << links.Read();
  EXPECT_TRUE(first.program.running());
}

TEST_F(ProgramProcessTest, ASecondStartWithoutALinkRestoresTheMinimisedFirstWindow) {
  LinkFile links;
  FirstInstance first(links, true);
  ASSERT_NE(first.window, nullptr);
  ShowWindow(first.window, SW_MINIMIZE);
  ASSERT_TRUE(PumpMessagesUntil([&] { return IsIconic(first.window) != FALSE; }));

  Program second(L"");
  EXPECT_EQ(second.WaitForExit(), 0u);
  EXPECT_TRUE(
      PumpMessagesUntil([&] { return !IsIconic(first.window) && IsWindowVisible(first.window); }));
  EXPECT_TRUE(first.program.running());
  EXPECT_EQ(links.Read(), "");
}

TEST_F(ProgramProcessTest, AMalformedLinkShowsItsBoxAndTakesNoLock) {
  Program start(L"--phone-link \"tel:1");
  bool lockFree = false;
  bool seen = false;
  const std::optional<DWORD> code = start.WaitForExit(30000, [&] {
    if (seen) return;
    HWND dialog = FindDialog(start.id(), kProgramCaption);
    if (dialog == nullptr || !IsWindowVisible(dialog)) return;
    seen = true;
    // While its box is up, the lock is free.
    InstanceLock probe;
    lockFree = probe.Acquire() == InstanceLockState::Acquired;
    const DialogContents contents = ReadDialog(dialog);
    EXPECT_EQ(
        std::count(contents.texts.begin(), contents.texts.end(), std::wstring(kMalformedLinkText)),
        1);
    ASSERT_EQ(contents.buttons.size(), 1u);
    EXPECT_EQ(contents.buttons[0].id, IDOK);
    EXPECT_EQ(contents.buttons[0].text, L"OK");
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  EXPECT_TRUE(seen);
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(code, 1u);
}

TEST_F(ProgramProcessTest, AFileInPlaceOfTheLockFolderGivesTheLockBox) {
  const std::optional<std::wstring> base = KnownLocalAppDataFolder();
  ASSERT_TRUE(base);
  const std::wstring folder = *base + L"\\" + kInstanceLockFolderName;
  // The folder of earlier runs goes (nobody holds its file: SetUp took the lock), a file of its
  // name takes its place until the test ends.
  DeleteFileW((folder + L"\\" + kInstanceLockFileName).c_str());
  RemoveDirectoryW(folder.c_str());
  HANDLE blocker = CreateFileW(folder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
  CloseHandle(blocker);
  struct Unblock {
    std::wstring path;
    ~Unblock() { DeleteFileW(path.c_str()); }
  } unblock{folder};

  Program start(L"--phone-link tel:100");
  EXPECT_EQ(DismissBoxAndWait(start, kLockFailedCaption, kLockFailedText), 1u);
  EXPECT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr);
}

TEST_F(ProgramProcessTest, ANinthLinkWhileEightWaitUnacknowledgedGetsTheHandOverBox) {
  LinkFile links;
  FirstInstance first(links, false);
  ASSERT_NE(first.window, nullptr);
  std::string expected;
  for (int i = 1; i <= 8; ++i) {
    Program start(L"--phone-link tel:10" + std::to_wstring(i));
    EXPECT_EQ(start.WaitForExit(), 0u) << i;
    expected += std::to_string(i) + "\ttel:10" + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(PumpMessagesUntil([&] { return links.Read() == expected; })) << links.Read();

  Program ninth(L"--phone-link tel:109");
  EXPECT_EQ(DismissBoxAndWait(ninth, kProgramCaption, kHandOverFailedText), 1u);
  EXPECT_EQ(links.Read(), expected);
  EXPECT_TRUE(first.program.running());
}

TEST_F(ProgramProcessTest, ALockHeldWithoutAWindowGivesTheBoxAfter50TriesAndSilenceAfter20) {
  InstanceLock held;
  ASSERT_EQ(held.Acquire(), InstanceLockState::Acquired);

  ULONGLONG start = GetTickCount64();
  Program withLink(L"--phone-link tel:100");
  EXPECT_EQ(DismissBoxAndWait(withLink, kProgramCaption, kHandOverFailedText), 1u);
  // 49 waits of 100 ms came before the box.
  EXPECT_GE(GetTickCount64() - start, 4900u);

  start = GetTickCount64();
  Program withoutLink(L"");
  EXPECT_EQ(withoutLink.WaitForExit(), 0u);
  EXPECT_GE(GetTickCount64() - start, 2000u);
  EXPECT_EQ(FindDialog(withoutLink.id(), kProgramCaption), nullptr);
}

TEST_F(ProgramProcessTest, AMainWindowWithoutTheLockIsHandedTheLink) {
  StubHostEngine engine;
  HostWindow window(engine, MakeEngineProject({}), "");
  ASSERT_TRUE(window.Create(L"Quillmarsh", {10, 10}, {400, 300}));

  Program start(L"--phone-link tel:7");
  EXPECT_EQ(start.WaitForExit(), 0u);
  ASSERT_EQ(window.PendingLinks().entries().size(), 1u);
  EXPECT_EQ(window.PendingLinks().entries()[0].uri, "tel:7");
  // The start took the free lock and released it when it ended.
  InstanceLock probe;
  EXPECT_EQ(probe.Acquire(), InstanceLockState::Acquired);
  window.Destroy();
}

// A window of a class of earlier builds, titled "Quillmarsh", that records the show-window
// message.
class LegacyWindow {
 public:
  static constexpr wchar_t kClassName[] = L"Quillmarsh_Test_Legacy_Host";

  LegacyWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClassName;
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, kClassName, kLegacyWindowTitle, WS_OVERLAPPEDWINDOW, 10, 10, 300,
                              200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    showMessages_ = 0;
  }
  ~LegacyWindow() {
    DestroyWindow(window_);
    UnregisterClassW(kClassName, GetModuleHandleW(nullptr));
  }
  HWND handle() const { return window_; }
  static int showMessages() { return showMessages_; }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != 0 && message == ShowWindowMessage()) ++showMessages_;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  HWND window_ = nullptr;
  static inline int showMessages_ = 0;
};

TEST_F(ProgramProcessTest, OnlyALegacyWindowIsActivatedButNeverHandedALink) {
  LegacyWindow legacy;
  ASSERT_NE(legacy.handle(), nullptr);
  ScopedEnvironment setting(L"QUILLMARSH_LEGACY_WINDOW_CLASS", LegacyWindow::kClassName);
  ShowWindow(legacy.handle(), SW_MINIMIZE);

  Program withoutLink(L"");
  EXPECT_EQ(withoutLink.WaitForExit(), 0u);
  EXPECT_TRUE(PumpMessagesUntil([&] {
    return LegacyWindow::showMessages() == 1 && !IsIconic(legacy.handle()) &&
           IsWindowVisible(legacy.handle());
  }));
  EXPECT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr);

  Program withLink(L"--phone-link tel:100");
  EXPECT_EQ(DismissBoxAndWait(withLink, kProgramCaption, kHandOverFailedText), 1u);
  EXPECT_GE(LegacyWindow::showMessages(), 2);
}

TEST_F(ProgramProcessTest, OfTwoStartsAtOnceExactlyOneRuns) {
  Program a(L"");
  Program b(L"");
  ASSERT_TRUE(a.started() && b.started());
  // One of them ends (having found the other), the other goes on with its window.
  ASSERT_TRUE(PumpMessagesUntil([&] { return !a.running() || !b.running(); }, 30000));
  Program& ended = a.running() ? b : a;
  Program& runs = a.running() ? a : b;
  EXPECT_EQ(ended.WaitForExit(), 0u);
  EXPECT_NE(runs.WaitForMainWindow(), nullptr);
  EXPECT_TRUE(runs.running());
}

}  // namespace
}  // namespace quillmarsh::host
