#pragma once
// Registers the program for the current user, without administrator rights, as the handler of
// tel and callto links and as an application that Windows lists under Default Apps.
//
// An ownership marker keeps two installations from taking each other's registration: nothing is
// written unless every entry is absent or carries this program's marker, and every value written
// is read back before the registration counts as done. A conflict is reported, never repaired by
// writing over another owner's keys. The registration is never removed by the program.
//
// The rules here make no Win32 call; win32_phone_links.h gives them the real registry, module
// path, file attributes and shell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "registry.h"
#include "windows_error.h"

namespace quillmarsh::host {

struct RegistrationResult {
  WindowsError code = kErrorSuccess;
  bool conflict = false;  // another installation owns an entry (code 183 then)

  friend bool operator==(const RegistrationResult&, const RegistrationResult&) = default;
};

// Names under the current user's root, and the texts the registration writes.
inline constexpr wchar_t kRegistrationOwnerValue[] = L"RegistrationOwner";
inline constexpr wchar_t kRegistrationOwnerData[] = L"Quillmarsh local phone-link setup v1";
inline constexpr wchar_t kApplicationKey[] = L"Software\\Quillmarsh\\LocalPhoneLinks";
inline constexpr wchar_t kCapabilitiesKey[] =
    L"Software\\Quillmarsh\\LocalPhoneLinks\\Capabilities";
inline constexpr wchar_t kUrlAssociationsKey[] =
    L"Software\\Quillmarsh\\LocalPhoneLinks\\Capabilities\\URLAssociations";
inline constexpr wchar_t kHandlerClassKey[] = L"Software\\Classes\\Quillmarsh.Softphone.PhoneLink";
inline constexpr wchar_t kHandlerClassName[] = L"Quillmarsh.Softphone.PhoneLink";
inline constexpr wchar_t kRegisteredApplicationsKey[] = L"Software\\RegisteredApplications";
inline constexpr wchar_t kRegisteredApplicationName[] = L"Quillmarsh.Softphone";

// One value of the registration: where it goes and what it holds.
struct RegistrationValue {
  std::wstring keyPath;
  std::wstring valueName;  // empty: the key's default value
  std::wstring data;
};

inline constexpr std::size_t kRegistrationValueCount = 12;

// The twelve values for a program at `programPath`, in the order they are written and read back.
std::array<RegistrationValue, kRegistrationValueCount> RegistrationValues(
    const std::wstring& programPath);

// What the registration asks of the system besides the registry.
class RegistrationSystem {
 public:
  struct ModulePath {
    WindowsError code = kErrorSuccess;
    std::size_t length = 0;  // characters the system reported; `capacity` when the path was cut
    std::wstring path;
  };
  struct FileAttributes {
    WindowsError code = kErrorSuccess;
    bool folder = false;
  };

  virtual ~RegistrationSystem() = default;
  // The program's own full path, asked into a buffer of `capacity` characters (GetModuleFileName).
  virtual ModulePath modulePath(std::size_t capacity) = 0;
  virtual FileAttributes fileAttributes(const std::wstring& path) = 0;
  // Tells the shell that file associations changed.
  virtual void notifyAssociationsChanged() = 0;
};

inline constexpr std::size_t kFirstModulePathCapacity = 512;
inline constexpr std::size_t kLastModulePathCapacity = 32768;

// Finds the program's path, registers it under `currentUser` and, on success only, tells the
// shell that associations changed.
RegistrationResult PhoneLinkRegistration(Registry& currentUser, RegistrationSystem& system);

// Checks the path (absolute with a drive or a network share, no double quote, no NUL, not a
// folder: else 87), checks both owner markers and the Default Apps entry, writes the twelve values
// and reads them back (13 on a difference).
RegistrationResult RegisterPerUser(Registry& root, RegistrationSystem& system,
                                   const std::wstring& programPath);

// 0 when the key is missing or carries this program's marker; 183 with conflict when it exists
// without it or with another or an invalid one; any other failure's code without conflict.
RegistrationResult CheckRegistrationOwner(Registry& root, const std::wstring& keyPath);

}  // namespace quillmarsh::host
