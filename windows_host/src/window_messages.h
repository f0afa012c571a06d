#pragma once
// Window messages that instances of the program exchange, and those the shell broadcasts.

#include <windows.h>

namespace quillmarsh::host {

// A second start posts this registered message (both parameters 0) to the running instance's
// main window to bring it to the front. Registered messages are shared by every process of the
// user's session, so both sides get the same number from the name.
inline constexpr wchar_t kShowWindowMessageName[] = L"Quillmarsh.TarnwickV2.ShowWindow";
// Broadcast by the shell when the taskbar is created again (Explorer restarted): tray icons
// must be added anew.
inline constexpr wchar_t kTaskbarCreatedMessageName[] = L"TaskbarCreated";

// The session's number for kShowWindowMessageName (0xC000 to 0xFFFF), or 0 when it cannot be
// registered (GetLastError tells why).
UINT ShowWindowMessage();

// The numbers the main window listens for, registered once, at the first call (0 for a message
// that could not be registered, which then matches nothing).
struct RegisteredWindowMessages {
  UINT showWindow = 0;
  UINT taskbarCreated = 0;
};
const RegisteredWindowMessages& ProgramWindowMessages();

}  // namespace quillmarsh::host
