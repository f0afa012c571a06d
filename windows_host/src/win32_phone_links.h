#pragma once
// The Win32 services under the phone-link queue, channel and registration: the real registry,
// the program's module path and file attributes, the shell, and the system clock.

#include <windows.h>

#include <cstdint>
#include <string>

#include "phone_link_channel.h"
#include "phone_link_registration.h"
#include "registry.h"

namespace quillmarsh::host {

// The registry below `root` (HKEY_CURRENT_USER for the program, a scratch key in tests); the
// root handle stays the caller's.
class Win32Registry final : public Registry {
 public:
  explicit Win32Registry(HKEY root) : root_(root) {}

  WindowsError probeKey(const std::wstring& keyPath) override;
  RegistryText readText(const std::wstring& keyPath, const std::wstring& valueName) override;
  WindowsError writeText(const std::wstring& keyPath, const std::wstring& valueName,
                         const std::wstring& text) override;

 private:
  HKEY root_;
};

class Win32RegistrationSystem final : public RegistrationSystem {
 public:
  ModulePath modulePath(std::size_t capacity) override;
  FileAttributes fileAttributes(const std::wstring& path) override;
  void notifyAssociationsChanged() override;
};

// The registration for the current user, from this program's own path.
RegistrationResult PhoneLinkRegistration();

// ShellExecuteW with the verb "open", no parameters or folder, shown normally; the shell's result.
std::intptr_t OpenInShell(const std::wstring& address);

// GetSystemTimeAsFileTime as one number.
std::uint64_t CurrentFileTime();

// The registration and the shell of this system, for HandlePhoneLinkCall.
PhoneLinkServices Win32PhoneLinkServices();

}  // namespace quillmarsh::host
