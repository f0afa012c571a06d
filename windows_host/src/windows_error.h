#pragma once
// Win32 error codes as the program's portable code speaks them (without <windows.h>, so that the
// same rules build and are tested on any system). 0 is success.

#include <cstdint>

namespace quillmarsh::host {

// A Win32 error code (GetLastError, LSTATUS), carried as the 32-bit integer that channel errors
// hold in their details.
using WindowsError = std::int32_t;

inline constexpr WindowsError kErrorSuccess = 0;
inline constexpr WindowsError kErrorFileNotFound = 2;
inline constexpr WindowsError kErrorPathNotFound = 3;
inline constexpr WindowsError kErrorAccessDenied = 5;
inline constexpr WindowsError kErrorInvalidData = 13;
inline constexpr WindowsError kErrorInvalidParameter = 87;
inline constexpr WindowsError kErrorAlreadyExists = 183;
inline constexpr WindowsError kErrorFilenameExceedsRange = 206;
inline constexpr WindowsError kErrorUnsupportedType = 1630;

}  // namespace quillmarsh::host
