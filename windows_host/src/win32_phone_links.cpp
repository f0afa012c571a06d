/*
 * Carries out the registry, module path, file, shell and clock requests of the phone-link code
 * with direct Win32 calls, and reports failures as codes in the results instead of throwing them.
 * Win32PhoneLinkServices bundles the registration and the shell call for the channel. Nothing is
 * cached, so each call sees the system as it is.
 */
#include "win32_phone_links.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <vector>

#include "registry_text.h"

namespace quillmarsh::host {

WindowsError Win32Registry::probeKey(const std::wstring& keyPath) {
  HKEY key = nullptr;
  const LONG code = RegOpenKeyExW(root_, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (code == ERROR_SUCCESS) RegCloseKey(key);
  return code;
}

RegistryText Win32Registry::readText(const std::wstring& keyPath, const std::wstring& valueName) {
  return ReadRegistryText(root_, keyPath, valueName.c_str());
}

WindowsError Win32Registry::writeText(const std::wstring& keyPath, const std::wstring& valueName,
                                      const std::wstring& text) {
  return WriteRegistryText(root_, keyPath, valueName.c_str(), text);
}

RegistrationSystem::ModulePath Win32RegistrationSystem::modulePath(std::size_t capacity) {
  std::vector<wchar_t> buffer(capacity, L'\0');
  // Cleared first so that a code left by an earlier call is not taken for this one's. A length of
  // 0 with no error then counts as success with an empty path.
  SetLastError(ERROR_SUCCESS);
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0) {
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS) return {static_cast<WindowsError>(error), 0, {}};
  }
  // A cut path fills the buffer, terminated (Windows) or not (older systems, Wine): take no more
  // than the buffer and stop at a NUL. The length tells that it was cut.
  const wchar_t* begin = buffer.data();
  const wchar_t* end = std::find(begin, begin + std::min<std::size_t>(length, capacity), L'\0');
  return {kErrorSuccess, length, std::wstring(begin, end)};
}

RegistrationSystem::FileAttributes Win32RegistrationSystem::fileAttributes(
    const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return {static_cast<WindowsError>(GetLastError()), false};
  }
  return {kErrorSuccess, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

void Win32RegistrationSystem::notifyAssociationsChanged() {
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

RegistrationResult PhoneLinkRegistration() {
  Win32Registry currentUser(HKEY_CURRENT_USER);
  Win32RegistrationSystem system;
  // This is the overload that takes its services as arguments, not a call back into this function;
  // both objects need to live only for the call.
  return PhoneLinkRegistration(currentUser, system);
}

std::intptr_t OpenInShell(const std::wstring& address) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // The value is a status number and not a real handle: above 32 the shell succeeded, otherwise it
  // is an error code.
  return reinterpret_cast<std::intptr_t>(result);
}

std::uint64_t CurrentFileTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Widened before the shift, because shifting a 32-bit value by 32 places is undefined.
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

PhoneLinkServices Win32PhoneLinkServices() {
  return {[] { return PhoneLinkRegistration(); }, OpenInShell};
}

}  // namespace quillmarsh::host
