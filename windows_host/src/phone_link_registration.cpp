/*
 * Registers the program as phone-link handler in an order that checks ownership before it writes.
 * PhoneLinkRegistration finds the program's path and passes it to RegisterPerUser, which checks
 * the path, the two marked keys and the Default Apps entry, then writes the table from
 * RegistrationValues and reads it back. The first failure ends the run with its code; values
 * already written stay.
 */
#include "phone_link_registration.h"

#include <string_view>
#include <utility>

namespace quillmarsh::host {
namespace {

bool IsMissing(WindowsError code) {
  return code == kErrorFileNotFound || code == kErrorPathNotFound;
}

// Data that cannot be read as text. The ownership checks count it as another owner's entry, not as
// a read failure.
bool IsInvalidText(WindowsError code) {
  return code == kErrorInvalidData || code == kErrorUnsupportedType;
}

constexpr RegistrationResult kConflict{kErrorAlreadyExists, true};

RegistrationResult Failure(WindowsError code) {
  return {code, false};
}

// Only a full path that the shell can run as it stands: a drive ("C:\") or a network share
// ("\\server"), and nothing that could break out of the quotes of the open command.
bool IsUsableProgramPath(const std::wstring& path) {
  // Keeps the reads of path[0] to path[2] within the text; "C:\" is the shortest drive path that
  // passes.
  if (path.size() < 3) return false;
  const bool drive = path[1] == L':' && path[2] == L'\\';
  const bool share = path[0] == L'\\' && path[1] == L'\\';
  if (!drive && !share) return false;
  // The explicit length 2 makes the NUL part of the searched set; without it the literal would end
  // at the quote.
  return path.find_first_of(std::wstring_view(L"\"\0", 2)) == std::wstring::npos;
}

}  // namespace

std::array<RegistrationValue, kRegistrationValueCount> RegistrationValues(
    const std::wstring& programPath) {
  const std::wstring quotedPath = L"\"" + programPath + L"\"";
  const std::wstring iconText = quotedPath + L",0";
  // The link arrives behind the switch and in quotes, so that it is one argument whatever it holds.
  const std::wstring openCommand = quotedPath + L" --phone-link \"%1\"";
  const std::wstring handlerClass = kHandlerClassKey;
  // The two owner markers come first, so that a run which fails further on leaves keys that the
  // next run recognises as its own. The Default Apps entry comes last, when the capabilities it
  // points to are already written.
  return {{
      {kApplicationKey, kRegistrationOwnerValue, kRegistrationOwnerData},
      {handlerClass, kRegistrationOwnerValue, kRegistrationOwnerData},
      {handlerClass, L"", L"Quillmarsh phone link"},
      {handlerClass, L"URL Protocol", L""},
      {handlerClass + L"\\DefaultIcon", L"", iconText},
      {handlerClass + L"\\shell\\open\\command", L"", openCommand},
      {kCapabilitiesKey, L"ApplicationName", L"Quillmarsh"},
      {kCapabilitiesKey, L"ApplicationDescription", L"Make calls with Quillmarsh."},
      {kCapabilitiesKey, L"ApplicationIcon", iconText},
      {kUrlAssociationsKey, L"tel", kHandlerClassName},
      {kUrlAssociationsKey, L"callto", kHandlerClassName},
      {kRegisteredApplicationsKey, kRegisteredApplicationName, kCapabilitiesKey},
  }};
}

RegistrationResult PhoneLinkRegistration(Registry& currentUser, RegistrationSystem& system) {
  std::wstring path;
  // The capacity doubles from 512 to 32768, seven tries at most. A path of 600 characters fills
  // the first buffer and fits the second, of 1024.
  for (std::size_t capacity = kFirstModulePathCapacity;; capacity *= 2) {
    RegistrationSystem::ModulePath found = system.modulePath(capacity);
    if (found.code != kErrorSuccess) return Failure(found.code);
    // A path that fills the whole buffer may have been cut.
    if (found.length < capacity) {
      path = std::move(found.path);
      break;
    }
    if (capacity >= kLastModulePathCapacity) return Failure(kErrorFilenameExceedsRange);
  }
  const RegistrationResult result = RegisterPerUser(currentUser, system, path);
  if (result.code == kErrorSuccess) system.notifyAssociationsChanged();
  return result;
}

RegistrationResult RegisterPerUser(Registry& root, RegistrationSystem& system,
                                   const std::wstring& programPath) {
  if (!IsUsableProgramPath(programPath)) return Failure(kErrorInvalidParameter);
  const RegistrationSystem::FileAttributes attributes = system.fileAttributes(programPath);
  if (attributes.code != kErrorSuccess) return Failure(attributes.code);
  if (attributes.folder) return Failure(kErrorInvalidParameter);

  // Both keys are checked before the first write, so a conflict on the second leaves the first
  // untouched.
  for (const wchar_t* ownedKey : {kApplicationKey, kHandlerClassKey}) {
    const RegistrationResult owner = CheckRegistrationOwner(root, ownedKey);
    if (owner.code != kErrorSuccess) return owner;
  }

  const RegistryText listed = root.readText(kRegisteredApplicationsKey, kRegisteredApplicationName);
  if (listed.code == kErrorSuccess) {
    // This entry lies in a key shared with other programs and has no marker; pointing to this
    // program's capabilities key is what proves ownership.
    if (listed.text != kCapabilitiesKey) return kConflict;
  } else if (IsInvalidText(listed.code)) {
    return kConflict;
  } else if (!IsMissing(listed.code)) {
    return Failure(listed.code);
  }

  const auto values = RegistrationValues(programPath);
  for (const RegistrationValue& value : values) {
    const WindowsError code = root.writeText(value.keyPath, value.valueName, value.data);
    if (code != kErrorSuccess) return Failure(code);
  }
  // A second pass over the same table, after the last write, so that the values are compared as
  // they stand at the end.
  for (const RegistrationValue& value : values) {
    const RegistryText stored = root.readText(value.keyPath, value.valueName);
    if (stored.code != kErrorSuccess) return Failure(stored.code);
    if (stored.text != value.data) return Failure(kErrorInvalidData);
  }
  return {};
}

RegistrationResult CheckRegistrationOwner(Registry& root, const std::wstring& keyPath) {
  const WindowsError opened = root.probeKey(keyPath);
  // A missing key is free to take, as on a first registration.
  if (IsMissing(opened)) return {};
  if (opened != kErrorSuccess) return Failure(opened);
  const RegistryText marker = root.readText(keyPath, kRegistrationOwnerValue);
  if (marker.code == kErrorSuccess) {
    return marker.text == kRegistrationOwnerData ? RegistrationResult{} : kConflict;
  }
  // The key exists but has no readable marker, so somebody else may have made it: a conflict, not
  // a free key.
  if (IsMissing(marker.code) || IsInvalidText(marker.code)) return kConflict;
  // Other read errors, such as denied access, say nothing about the owner and keep their own code,
  // from which ChooseDefault picks its message.
  return Failure(marker.code);
}

}  // namespace quillmarsh::host
