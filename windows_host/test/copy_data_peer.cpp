// A second program for the tests: like a second start of the program with a link, it finds the
// main window by its class and hands it the link (its command line, as UTF-8) by copy-data, sent
// with a time-out of 2000 ms. Exit codes: 0 accepted (answer 1), 1 refused (another answer),
// 2 no such window, 3 the send failed or timed out, 4 the link could not be converted.
#include <windows.h>

#include <string>

#include "phone_link_copy_data.h"
#include "win32_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, commandLine, -1, nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 1) return 4;
  std::string record(static_cast<std::size_t>(size), '\0');  // the link and its NUL
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, commandLine, -1, record.data(), size, nullptr,
                      nullptr);

  HWND window = FindWindowW(quillmarsh::host::kMainWindowClassName, nullptr);
  if (window == nullptr) return 2;
  COPYDATASTRUCT data{};
  data.dwData = quillmarsh::host::kPhoneLinkCopyDataTag;
  data.cbData = static_cast<DWORD>(record.size());
  data.lpData = record.data();
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                          SMTO_BLOCK | SMTO_ABORTIFHUNG, 2000, &answer) == 0) {
    return 3;
  }
  return answer == 1 ? 0 : 1;
}
