#pragma once
// Helpers for tests that drive real windows under Wine: turning the message loop, starting a
// second program, and a scratch key under the user's registry.

#include <windows.h>

#include <string>
#include <vector>

namespace quillmarsh::host::testing {

// Dispatches this thread's messages (sent ones from other processes too) until `done` holds or
// the time is up; false on time-out.
template <typename Done>
bool PumpMessagesUntil(Done done, DWORD timeoutMs = 10000) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  MSG msg;
  while (!done()) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (done()) return true;
    }
    if (done()) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
  }
  return true;
}

inline std::wstring ThisProgramsFolder() {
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

// Starts a program beside the test executable and dispatches this thread's messages until it
// ends (a peer that sends to our windows waits for us). Its exit code, or ~0u when it did not
// start or end within a minute.
inline DWORD RunPeerWhilePumping(const std::wstring& program, const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + ThisProgramsFolder() + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return ~0u;
  }
  CloseHandle(process.hThread);
  const ULONGLONG deadline = GetTickCount64() + 60000;
  bool ended = false;
  while (!ended) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const DWORD waited = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE,
                                                   static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (waited == WAIT_OBJECT_0) {
      ended = true;
    } else if (waited == WAIT_OBJECT_0 + 1) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else {
      break;
    }
  }
  DWORD exitCode = ~0u;
  if (ended) {
    GetExitCodeProcess(process.hProcess, &exitCode);
  } else {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hProcess);
  return exitCode;
}

// A key of this process's own below HKCU\Software\Quillmarsh, removed with everything under it.
class ScratchRegistryKey {
 public:
  ScratchRegistryKey()
      : path_(L"Software\\Quillmarsh\\Test-" + std::to_wstring(GetCurrentProcessId())) {
    RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, &key_, nullptr);
  }
  ~ScratchRegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillmarsh");  // only succeeds once empty
  }
  ScratchRegistryKey(const ScratchRegistryKey&) = delete;
  ScratchRegistryKey& operator=(const ScratchRegistryKey&) = delete;

  HKEY key() const { return key_; }

  LONG setNumber(const wchar_t* subKey, const wchar_t* name, DWORD value) {
    return RegSetKeyValueW(key_, subKey, name, REG_DWORD, &value, sizeof(value));
  }
  LONG removeValue(const wchar_t* subKey, const wchar_t* name) {
    return RegDeleteKeyValueW(key_, subKey, name);
  }

 private:
  std::wstring path_;
  HKEY key_ = nullptr;
};

}  // namespace quillmarsh::host::testing
