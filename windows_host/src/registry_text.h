#pragma once
// Text values in the registry, read and written the way the program's per-user entries need:
// string type only, sizes bounded, every text stored with its terminating NUL.

#include <windows.h>

#include <string>

#include "registry.h"

namespace quillmarsh::host {

// Reads a REG_SZ value (a null or empty name is the key's default value). Errors come back
// unchanged from the registry: 2 or 3 when the key or value is missing, 1630 for a value of
// another type. A value larger than 128 KiB or of an odd byte count is invalid data (13). The text
// ends at its first NUL.
RegistryText ReadRegistryText(HKEY root, const std::wstring& keyPath, const wchar_t* valueName);

// Creates or opens the key (non-volatile, with the right to set values) and stores the text as
// REG_SZ with its terminating NUL. Returns the first failing call's code, or 0. A text too long
// for ReadRegistryText to take back is refused (87) before anything is written.
LONG WriteRegistryText(HKEY root, const std::wstring& keyPath, const wchar_t* valueName,
                       const std::wstring& text);

}  // namespace quillmarsh::host
