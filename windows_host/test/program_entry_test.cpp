// The program's start-up in-process, over its seams: the malformed link, the lock's failures, a
// failed window creation, a lock file left from an earlier run, the retries of a start that finds
// the lock held, and a receiver that never answers. Real windows and a real lock file under Wine.
#include "program_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance_lock.h"
#include "running_instance.h"
#include "stub_engine.h"
#include "win32_test_support.h"
#include "win32_window.h"

namespace quillmarsh::host {
namespace {

// One recorded call of the message box seam. The strings are copies, so they can be checked after
// the run that showed the box has returned.
struct ShownBox {
  HWND owner;
  std::wstring text;
  std::wstring caption;
  UINT type;
};

// A folder of this test's own in the temporary folder, standing for the local application data.
class ScratchFolder {
 public:
  // The process id keeps test processes running side by side apart, the counter keeps the folders
  // of one process apart. The lock folder inside is not made here: some tests check that it never
  // appears, or put a file in its place.
  ScratchFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    path_ = std::wstring(base) + L"quillmarsh-entry-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(++counter);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  // RemoveDirectoryW takes only an empty folder, so the deletion goes from the inside out: lock
  // file, lock folder, then the folder itself. The locks a test holds are locals of its body and
  // are gone before the fixture destroys this member.
  ~ScratchFolder() {
    const std::wstring lockFolder = path_ + L"\\" + kInstanceLockFolderName;
    DeleteFileW((lockFolder + L"\\" + kInstanceLockFileName).c_str());
    RemoveDirectoryW(lockFolder.c_str());
    // Has an effect only when a test put a plain file under the lock folder's name. In the other
    // cases the call just fails, and without it the outer folder would stay behind non-empty.
    DeleteFileW(lockFolder.c_str());
    RemoveDirectoryW(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring lockFile() const {
    return path_ + L"\\" + kInstanceLockFolderName + L"\\" + kInstanceLockFileName;
  }
  // Captures a copy of the path, so the callable does not depend on this object's lifetime.
  LocalAppDataFolder folder() const {
    return [path = path_] { return std::optional<std::wstring>(path); };
  }

 private:
  std::wstring path_;
};

// Runs the program with seams that record into the fixture's members. The seams capture `this`, so
// the services must not outlive the test.
class ProgramEntryTest : public ::testing::Test {
 protected:
  // Without an argument the engine factory stays an empty function. Tests that stop before the
  // window use it so, but a window can be created that way too, as the tests that only set
  // onWindowCreated show.
  ProgramServices Services(std::function<std::unique_ptr<HostEngine>()> makeEngine = {}) {
    ProgramServices services;
    services.makeEngine = std::move(makeEngine);
    services.localAppData = [this] {
      ++folderQueries;
      return std::optional<std::wstring>(folder.path());
    };
    services.handOver.showMessageBox = [this](HWND owner, const std::wstring& text,
                                              const std::wstring& caption, UINT type) {
      boxes.push_back({owner, text, caption, type});
    };
    // Records the wait instead of sleeping, so 49 waits of 100 ms cost no real time and can be
    // compared exactly.
    services.handOver.wait = [this](DWORD ms) { waits.push_back(ms); };
    return services;
  }

  // The fatal size check guards the indexing below, but it leaves only this function, not the
  // calling test. The type is compared as a whole, so an additional flag would fail too.
  void ExpectOneBox(const wchar_t* text, const wchar_t* caption) {
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, text);
    EXPECT_EQ(boxes[0].caption, caption);
    EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
  }

  // Tries the lock by really taking it; the probe gives it back on return. Taking it creates the
  // lock file, so a check that the file is absent must not come after this call. The probe has its
  // own folder callable and leaves folderQueries alone.
  bool LockIsFree() {
    InstanceLock probe(folder.folder());
    return probe.Acquire() == InstanceLockState::Acquired;
  }

  // FindWindowW looks across the whole desktop, so a main window left by another test or process
  // would be taken for a running instance. A fatal failure here makes GoogleTest skip the test
  // body.
  void SetUp() override { ASSERT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr); }

  ScratchFolder folder;
  int folderQueries = 0;
  std::vector<ShownBox> boxes;
  std::vector<DWORD> waits;
};

TEST_F(ProgramEntryTest, AMalformedLinkShowsItsBoxAndStopsBeforeTheLock) {
  for (const wchar_t* tail :
       {L"--phone-link", L"--phone-link  \t", L"--phone-link \"tel:1", L"tel:1 2"}) {
    // ExpectOneBox wants exactly one box, so the box of the previous tail has to go first.
    boxes.clear();
    EXPECT_EQ(RunProgram(tail, Services()), kExitFailure) << tail;
    ExpectOneBox(kMalformedLinkText, kProgramCaption);
  }
  // The count runs over all four tails: a single query for the lock's folder in any of them would
  // show here.
  EXPECT_EQ(folderQueries, 0);
  EXPECT_EQ(GetFileAttributesW(folder.lockFile().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ProgramEntryTest, AFailedWindowCreationExits1WithoutABoxAndFreesTheLock) {
  // Two ways to fail: on the first pass the engine's creation fails, on the second it comes
  // without a view. The second pass also needs the lock released by the first, or it would never
  // ask for an engine.
  for (const bool withoutView : {false, true}) {
    int engines = 0;
    auto makeEngine = [&] {
      auto engine = std::make_unique<StubHostEngine>();
      engine->script.failCreate = !withoutView;
      engine->script.withoutView = withoutView;
      ++engines;
      return engine;
    };
    EXPECT_EQ(RunProgram(L"--phone-link tel:100", Services(makeEngine)), kExitFailure);
    EXPECT_EQ(engines, 1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(LockIsFree());
    EXPECT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr);
  }
}

TEST_F(ProgramEntryTest, AFileInPlaceOfTheLockFolderGivesTheLockBox) {
  const std::wstring blocker = folder.path() + L"\\" + kInstanceLockFolderName;
  HANDLE file = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The file was opened without sharing. Closing it leaves the file's mere existence as the
  // obstacle, not a sharing conflict with this handle.
  CloseHandle(file);

  EXPECT_EQ(RunProgram(L"", Services()), kExitFailure);
  ExpectOneBox(kLockFailedText, kLockFailedCaption);
  EXPECT_EQ(FindWindowW(kMainWindowClassName, nullptr), nullptr);
}

TEST_F(ProgramEntryTest, NoLocalApplicationDataFolderGivesTheLockBox) {
  ProgramServices services = Services();
  // Replaces the counting seam with one that yields no folder, so there is no path to put a lock
  // file under.
  services.localAppData = [] { return std::optional<std::wstring>(); };
  EXPECT_EQ(RunProgram(L"--phone-link tel:1", std::move(services)), kExitFailure);
  ExpectOneBox(kLockFailedText, kLockFailedCaption);
}

TEST_F(ProgramEntryTest, ALockFileFromAnEarlierRunDoesNotBlockAndTheLinkIsQueuedFirst) {
  {
    // The inner scope ends this lock before the run below and leaves its file on disk: a held lock
    // blocks a start, an existing file does not.
    InstanceLock earlier(folder.folder());
    ASSERT_EQ(earlier.Acquire(), InstanceLockState::Acquired);
  }
  ASSERT_NE(GetFileAttributesW(folder.lockFile().c_str()), INVALID_FILE_ATTRIBUTES);

  ProgramServices services = Services();
  bool created = false;
  // Called from within RunProgram, with the link already queued. The `created` flag is checked
  // afterwards because expectations in a callback that never ran would pass unnoticed.
  services.onWindowCreated = [&](HostWindow& window) {
    created = true;
    wchar_t className[64] = {};
    GetClassNameW(window.GetHandle(), className, 64);
    EXPECT_STREQ(className, kMainWindowClassName);
    wchar_t title[32] = {};
    GetWindowTextW(window.GetHandle(), title, 32);
    EXPECT_STREQ(title, kMainWindowTitle);
    ASSERT_EQ(window.PendingLinks().entries().size(), 1u);
    EXPECT_EQ(window.PendingLinks().entries()[0].id, "1");
    EXPECT_EQ(window.PendingLinks().entries()[0].uri, "tel:100");
    // While the program runs, its lock is held.
    InstanceLock second(folder.folder());
    // The lock excludes a second holder even within the same process, which is what lets these
    // tests play both sides.
    EXPECT_EQ(second.Acquire(), InstanceLockState::HeldElsewhere);
    // The user quits: the window goes, and with it the loop.
    window.Destroy();
  };
  // The blanks around the tail and the quotes are dropped on the way: the queued entry above is
  // plain tel:100.
  EXPECT_EQ(RunProgram(L" --phone-link \"tel:100\" ", std::move(services)), kExitSuccess);
  EXPECT_TRUE(created);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(LockIsFree());
  // The file is never deleted.
  EXPECT_NE(GetFileAttributesW(folder.lockFile().c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ProgramEntryTest, TheEngineProjectCarriesTheArgumentsOnlyWithoutALink) {
  const EngineProject project = MakeEngineProject({"a", "b"});
  EXPECT_EQ(project.assetsPath, kEngineAssetsPath);
  EXPECT_EQ(project.icuDataPath, L"data\\icudtl.dat");
  EXPECT_EQ(project.applicationLibraryPath, L"data\\app.so");
  EXPECT_EQ(project.entryArguments, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::wstring_view(kEngineAssetsPath).starts_with(L"data\\"));

  // The test executable's own arguments, after its path, as the shell splits them.
  const std::vector<std::string> arguments = CommandLineArgumentsUtf8();
  // The count includes the executable's path, hence the minus one below: a path and one filter
  // option give a count of 2 and one argument.
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  ASSERT_NE(split, nullptr);
  LocalFree(split);
  EXPECT_EQ(arguments.size(), static_cast<std::size_t>(count - 1));
}

TEST_F(ProgramEntryTest, WithTheLockHeldElsewhereAndNoWindowALinkIsTried50TimesThenTheBox) {
  InstanceLock running(folder.folder());
  ASSERT_EQ(running.Acquire(), InstanceLockState::Acquired);

  EXPECT_EQ(RunProgram(L"--phone-link tel:100", Services()), kExitFailure);
  ExpectOneBox(kHandOverFailedText, kProgramCaption);
  // 50 attempts, 100 ms between each two.
  EXPECT_EQ(waits, std::vector<DWORD>(kForwardAttempts - 1, 100));
}

TEST_F(ProgramEntryTest, WithTheLockHeldElsewhereAndNoWindowAStartWithoutALinkGivesUpSilently) {
  InstanceLock running(folder.folder());
  ASSERT_EQ(running.Acquire(), InstanceLockState::Acquired);

  EXPECT_EQ(RunProgram(L"", Services()), kExitSuccess);
  EXPECT_TRUE(boxes.empty());
  // One wait for each attempt, the last included, unlike the link case with one fewer.
  EXPECT_EQ(waits, std::vector<DWORD>(kActivateAttempts, 100));
}

TEST_F(ProgramEntryTest, WithTheLockTakenAMainWindowFoundEndsAStartWithoutALink) {
  // The differing title shows that the window is found by its class. The lock is free, so the run
  // takes it and must still notice the window.
  Win32Window other;
  ASSERT_TRUE(other.Create(L"Another title", {10, 10}, {200, 100}));
  ShowWindow(other.GetHandle(), SW_MINIMIZE);

  int engines = 0;
  EXPECT_EQ(RunProgram(L"", Services([&]() -> std::unique_ptr<HostEngine> {
                         ++engines;
                         return std::make_unique<StubHostEngine>();
                       })),
            kExitSuccess);
  EXPECT_EQ(engines, 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(LockIsFree());
  // Restored asynchronously.
  EXPECT_TRUE(testing::PumpMessagesUntil([&] { return !IsIconic(other.GetHandle()); }));
}

TEST_F(ProgramEntryTest, TheWindowIsRequestedAsTheProgramsAndGetsTheArgumentsOnlyWithoutALink) {
  for (const wchar_t* tail : {L"", L"--phone-link tel:100"}) {
    // A plain view of the engine that the factory hands over. It is read only inside the callback,
    // while the window is in use.
    StubHostEngine* engine = nullptr;
    ProgramServices services = Services([&] {
      auto made = std::make_unique<StubHostEngine>();
      // 96 dpi is a scale of one, so the frame can be checked in unscaled pixels.
      made->script.dpi = 96;
      engine = made.get();
      return made;
    });
    bool created = false;
    services.onWindowCreated = [&](HostWindow& window) {
      created = true;
      RECT frame{};
      GetWindowRect(window.GetHandle(), &frame);
      EXPECT_EQ(frame.left, 10);
      EXPECT_EQ(frame.top, 10);
      EXPECT_EQ(frame.right - frame.left, 1280);
      EXPECT_EQ(frame.bottom - frame.top, 910);
      ASSERT_NE(engine, nullptr);
      const EngineProject& project = engine->log().project;
      EXPECT_EQ(project.assetsPath, kEngineAssetsPath);
      EXPECT_EQ(project.icuDataPath, kEngineIcuDataPath);
      EXPECT_EQ(project.applicationLibraryPath, kEngineApplicationLibraryPath);
      if (*tail == L'\0') {
        // The test's own arguments (CTest names the test to run).
        EXPECT_EQ(project.entryArguments, CommandLineArgumentsUtf8());
        // Two empty lists would also be equal, so the comparison above proves something only when
        // the test executable was started with arguments.
        EXPECT_FALSE(project.entryArguments.empty());
      } else {
        EXPECT_TRUE(project.entryArguments.empty());
      }
      window.Destroy();
    };
    EXPECT_EQ(RunProgram(tail, std::move(services)), kExitSuccess) << tail;
    EXPECT_TRUE(created) << tail;
    EXPECT_TRUE(LockIsFree());
  }
}

TEST_F(ProgramEntryTest, AnUnpairedSurrogateInTheCommandLineIsANormalStart) {
  // Spelled out by character to end in 0xD800, a high surrogate with no low one after it, and the
  // terminating zero. Without the surrogate this would be the valid link tel:1; with it, the start
  // queues no link and shows no malformed-link box.
  const wchar_t tail[] = {L'-', L'-', L'p', L'h', L'o', L'n', L'e', L'-', L'l',   L'i',
                          L'n', L'k', L' ', L't', L'e', L'l', L':', L'1', 0xD800, 0};
  ProgramServices services = Services();
  bool created = false;
  services.onWindowCreated = [&](HostWindow& window) {
    created = true;
    EXPECT_TRUE(window.PendingLinks().entries().empty());
    window.Destroy();
  };
  EXPECT_EQ(RunProgram(tail, std::move(services)), kExitSuccess);
  EXPECT_TRUE(created);
  EXPECT_TRUE(boxes.empty());
}

// A main window on a thread of its own that stops handling messages until released.
class HungMainWindow {
 public:
  HungMainWindow() {
    // A window's messages are handled by the thread that created it, so blocking this thread hangs
    // the window without blocking the test. The events are member initialisers and exist before
    // the thread starts.
    thread_ = std::thread([this] {
      Win32Window window;
      created_ = window.Create(L"Quillmarsh", {10, 10}, {200, 100});
      // Set even when creation failed, so the constructor does not sit out its time limit;
      // created() then tells the test.
      SetEvent(ready_);
      WaitForSingleObject(release_, INFINITE);
      // Whatever was sent meanwhile is handled now; only then does the window go.
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      // DestroyWindow works only on the thread that created the window.
      window.Destroy();
    });
    WaitForSingleObject(ready_, 10000);
  }
  // The release must come before the join, which would otherwise wait forever, and the handles may
  // close only once the thread no longer uses them.
  ~HungMainWindow() {
    SetEvent(release_);
    thread_.join();
    CloseHandle(ready_);
    CloseHandle(release_);
  }
  bool created() const { return created_; }

 private:
  // Both events are manual-reset and stay set, so a wait that begins after the signal still
  // returns at once.
  HANDLE ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> created_{false};
  std::thread thread_;
};

TEST_F(ProgramEntryTest, AReceiverThatNeverAnswersGetsOneAttemptThenTheBox) {
  HungMainWindow hung;
  ASSERT_TRUE(hung.created());

  // The wait seam does not sleep, so a long elapsed time must come from the send to the hung
  // window itself.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(RunProgram(L"--phone-link tel:100", Services()), kExitFailure);
  const ULONGLONG elapsed = GetTickCount64() - start;
  ExpectOneBox(kHandOverFailedText, kProgramCaption);
  EXPECT_TRUE(waits.empty());  // no second attempt
  // The send's own time-out, not the retries' five seconds.
  EXPECT_GE(elapsed, 1500u);
  EXPECT_LT(elapsed, 4500u);
  EXPECT_TRUE(LockIsFree());
}

}  // namespace
}  // namespace quillmarsh::host
