/*
 * Holds the single-instance lock as one open file handle. Acquire takes the base folder from
 * folder_, makes the program's folder below it and keeps the handle in handle_, which Held and
 * Release go by. Release leaves state_ as the last Acquire set it, so Held tells whether the lock
 * is held now.
 */
#include "instance_lock.h"

#include <shlobj.h>

#include <utility>

namespace quillmarsh::host {

std::optional<std::wstring> KnownLocalAppDataFolder() {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::optional<std::wstring> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::wstring(path);
  // The shell's buffer must be freed even when the call failed; null is accepted.
  CoTaskMemFree(path);
  return folder;
}

InstanceLock::InstanceLock(LocalAppDataFolder folder)
    : folder_(folder ? std::move(folder) : LocalAppDataFolder(KnownLocalAppDataFolder)) {}

InstanceLock::~InstanceLock() {
  Release();
}

InstanceLockState InstanceLock::Acquire() {
  state_ = InstanceLockState::Failed;
  // While the lock is held, a second open would fail against this object's own handle and
  // overwrite handle_, so the open is not repeated.
  if (Held()) return state_ = InstanceLockState::Acquired;
  const std::optional<std::wstring> base = folder_();
  if (!base || base->empty()) return state_;
  const std::wstring folder = *base + L"\\" + kInstanceLockFolderName;
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return state_;
  }
  // ERROR_ALREADY_EXISTS also comes for a file of the folder's name: the open below then fails
  // with a path error, which counts as Failed.
  const std::wstring file = folder + L"\\" + kInstanceLockFileName;
  handle_ = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ != INVALID_HANDLE_VALUE) return state_ = InstanceLockState::Acquired;
  const DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    state_ = InstanceLockState::HeldElsewhere;
  }
  return state_;
}

void InstanceLock::Release() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
}

}  // namespace quillmarsh::host
