#pragma once
// A second start's side of the exchange with the instance that already runs: bringing its main
// window to the front, handing it a phone link by copy-data, and the retries around both.

#include <windows.h>

#include <functional>
#include <string>

namespace quillmarsh::host {

// The title that a window of the legacy host-window class must carry to count as a running
// instance (activation only).
inline constexpr wchar_t kLegacyWindowTitle[] = L"Quillmarsh";
inline constexpr DWORD kForwardTimeoutMs = 2000;
inline constexpr int kForwardAttempts = 50;
inline constexpr int kActivateAttempts = 20;
inline constexpr DWORD kHandOverRetryMs = 100;

inline constexpr wchar_t kProgramCaption[] = L"Quillmarsh";
inline constexpr wchar_t kHandOverFailedText[] =
    L"The running phone could not receive the link. Reopen it to try again.";

// MessageBoxW's arguments.
using MessageBoxCall = std::function<void(HWND owner, const std::wstring& text,
                                          const std::wstring& caption, UINT type)>;
// Every box of the program: no owner, an OK button, the error icon.
inline constexpr UINT kProgramMessageBoxType = MB_OK | MB_ICONERROR;

// What the hand-over uses that tests replace: the real ones by default.
struct HandOverServices {
  MessageBoxCall showMessageBox;       // MessageBoxW
  std::function<void(DWORD ms)> wait;  // Sleep
  // The host-window class of earlier builds, tried (with the title "Quillmarsh") when no main
  // window exists; empty: there are no earlier builds to find.
  std::wstring legacyWindowClass;
};

// Finds the running main window (else a legacy window titled "Quillmarsh" when a legacy class is
// set), lets its process take the foreground, posts it the show-window message, restores or shows
// it asynchronously and makes it the foreground window. False when there is none.
bool ActivateRunningInstance(const std::wstring& legacyWindowClass);

// Hands `link` (1 to 2048 bytes) to the running main window (the main class only) by copy-data,
// waiting at most 2000 ms for an answer: 1 accepted, 0 no window or not accepted (try again),
// -1 the send failed or timed out.
int ForwardLinkToRunningInstance(const std::string& link);

// The exit code of a start that found another instance: with a link, up to 50 forwards 100 ms
// apart (accepted: 0; a failed send or 50 refusals: the hand-over box and 1); without, up to 20
// activations 100 ms apart, then 0 whatever happened.
int HandOverToRunningInstance(const std::string& link, const HandOverServices& services);

// Fills the services left empty with the real ones.
HandOverServices WithDefaults(HandOverServices services);

}  // namespace quillmarsh::host
