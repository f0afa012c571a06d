/*
 * Finds the main window of an instance that already runs by its window class, then raises it or
 * sends it a link, and turns the outcome into the second start's exit code.
 * HandOverToRunningInstance repeats either step with pauses, which covers an instance that has not
 * made its window yet. It calls its services unchecked, so WithDefaults has to fill the empty ones
 * first.
 */
#include "running_instance.h"

#include <utility>

#include "phone_link_copy_data.h"
#include "win32_window.h"
#include "window_messages.h"

namespace quillmarsh::host {
namespace {

void AllowForegroundFor(HWND window) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // The right to take the foreground is passed on before the other window is raised; the id stays
  // 0 if that window has gone meanwhile.
  if (process != 0) AllowSetForegroundWindow(process);
}

}  // namespace

bool ActivateRunningInstance(const std::wstring& legacyWindowClass) {
  HWND window = FindWindowW(kMainWindowClassName, nullptr);
  if (window == nullptr && !legacyWindowClass.empty()) {
    window = FindWindowW(legacyWindowClass.c_str(), kLegacyWindowTitle);
  }
  if (window == nullptr) return false;
  AllowForegroundFor(window);
  if (const UINT message = ShowWindowMessage(); message != 0) PostMessageW(window, message, 0, 0);
  // Asynchronous: a running instance that hangs cannot hang this start.
  ShowWindowAsync(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
  return true;
}

int ForwardLinkToRunningInstance(const std::string& link) {
  HWND window = FindWindowW(kMainWindowClassName, nullptr);
  if (window == nullptr) return 0;
  AllowForegroundFor(window);
  std::string record = link;
  record.push_back('\0');
  COPYDATASTRUCT data{};
  data.dwData = kPhoneLinkCopyDataTag;
  // The NUL is part of the count: a link of 20 bytes is sent as 21.
  data.cbData = static_cast<DWORD>(record.size());
  data.lpData = record.data();
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                          SMTO_BLOCK | SMTO_ABORTIFHUNG, kForwardTimeoutMs, &answer) == 0) {
    return -1;
  }
  return answer == 1 ? 1 : 0;
}

int HandOverToRunningInstance(const std::string& link, const HandOverServices& services) {
  if (link.empty()) {
    for (int attempt = 0; attempt < kActivateAttempts; ++attempt) {
      if (ActivateRunningInstance(services.legacyWindowClass)) break;
      services.wait(kHandOverRetryMs);
    }
    return 0;
  }
  for (int attempt = 1; attempt <= kForwardAttempts; ++attempt) {
    const int forwarded = ForwardLinkToRunningInstance(link);
    if (forwarded == 1) return 0;
    // A timed-out send has already cost about 2 s; repeating it 50 times would hold this start for
    // over 100 s.
    if (forwarded < 0) break;
    // No pause follows the last refusal: 50 attempts make 49 pauses, about 4.9 s in all.
    if (attempt < kForwardAttempts) services.wait(kHandOverRetryMs);
  }
  services.showMessageBox(nullptr, kHandOverFailedText, kProgramCaption, kProgramMessageBoxType);
  return 1;
}

HandOverServices WithDefaults(HandOverServices services) {
  if (!services.showMessageBox) {
    services.showMessageBox = [](HWND owner, const std::wstring& text, const std::wstring& caption,
                                 UINT type) {
      MessageBoxW(owner, text.c_str(), caption.c_str(), type);
    };
  }
  if (!services.wait) services.wait = [](DWORD ms) { Sleep(ms); };
  return services;
}

}  // namespace quillmarsh::host
