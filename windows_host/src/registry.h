#pragma once
// The registry as the phone-link registration uses it: text values under one root key, read,
// written and checked for presence. The Win32 form works on a real key (win32_phone_links.h);
// tests give a registry of their own that can fail on any call.

#include <string>

#include "windows_error.h"

namespace quillmarsh::host {

struct RegistryText {
  WindowsError code = kErrorSuccess;  // the text is meaningful only on success
  std::wstring text;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens the key with the right to query values and closes it again: 0 when it exists, 2 or 3
  // when it is missing, or the failure's code.
  virtual WindowsError probeKey(const std::wstring& keyPath) = 0;

  // Reads a string value (an empty name is the key's default value), with the rules of
  // ReadRegistryText: 2 or 3 when the key or value is missing, 1630 for another type, 13 for a
  // value too large or of an odd byte count; the text ends at its first NUL.
  virtual RegistryText readText(const std::wstring& keyPath, const std::wstring& valueName) = 0;

  // Creates or opens the key (non-volatile, with the right to set values), stores the text as a
  // string value with its terminating NUL and closes the key; the first failing call's code.
  virtual WindowsError writeText(const std::wstring& keyPath, const std::wstring& valueName,
                                 const std::wstring& text) = 0;
};

}  // namespace quillmarsh::host
