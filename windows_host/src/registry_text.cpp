#include "registry_text.h"

#include <vector>

namespace quillmarsh::host {
namespace {

// Large enough for any path or command the program stores, small enough that a hostile value
// cannot make it allocate without bound.
constexpr DWORD kMaxTextBytes = 131072;

}  // namespace

RegistryText ReadRegistryText(HKEY root, const std::wstring& keyPath, const wchar_t* valueName) {
  RegistryText result;
  DWORD size = 0;
  result.code = RegGetValueW(root, keyPath.c_str(), valueName, RRF_RT_REG_SZ, nullptr, nullptr,
                             &size);
  if (result.code != ERROR_SUCCESS) return result;
  if (size > kMaxTextBytes || size % sizeof(wchar_t) != 0) {
    result.code = ERROR_INVALID_DATA;
    return result;
  }
  // Two spare zero bytes: the text is terminated even if the stored data was not.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  DWORD readSize = size;
  result.code = RegGetValueW(root, keyPath.c_str(), valueName, RRF_RT_REG_SZ, nullptr,
                             buffer.data(), &readSize);
  if (result.code == ERROR_SUCCESS) result.text = buffer.data();
  return result;
}

LONG WriteRegistryText(HKEY root, const std::wstring& keyPath, const wchar_t* valueName,
                       const std::wstring& text) {
  // REG_SZ sizes are 32-bit byte counts including the NUL.
  if (text.size() >= kMaxTextBytes / sizeof(wchar_t)) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG code = RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
  if (code != ERROR_SUCCESS) return code;
  const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  code = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        bytes);
  RegCloseKey(key);
  return code;
}

}  // namespace quillmarsh::host
