#pragma once
// The per-user single-instance lock: a file in the user's local application-data folder, opened
// exclusively and held open until the program ends. Mutual exclusion is the exclusive open alone:
// a file left by a program that ended abnormally blocks nothing, since no handle is open on it.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace quillmarsh::host {

inline constexpr wchar_t kInstanceLockFolderName[] = L"Quillmarsh-Softphone";
inline constexpr wchar_t kInstanceLockFileName[] = L"instance.lock";

enum class InstanceLockState { Acquired, HeldElsewhere, Failed };

// The user's local application-data folder; nothing when the shell cannot tell.
using LocalAppDataFolder = std::function<std::optional<std::wstring>()>;
// The known folder for local application data (SHGetKnownFolderPath).
std::optional<std::wstring> KnownLocalAppDataFolder();

class InstanceLock {
 public:
  // `folder` is KnownLocalAppDataFolder by default; tests point it elsewhere.
  explicit InstanceLock(LocalAppDataFolder folder = {});
  // Releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Creates the folder "Quillmarsh-Softphone" when needed and opens "instance.lock" in it for
  // reading and writing, without sharing, opening or creating it. Error 32 or 33 on the open:
  // another process holds it. Anything else that fails: Failed. Only once per object.
  InstanceLockState Acquire();
  // Closes the handle when one is open; the file stays.
  void Release();

  InstanceLockState State() const { return state_; }
  bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  LocalAppDataFolder folder_;
  InstanceLockState state_ = InstanceLockState::Failed;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace quillmarsh::host
