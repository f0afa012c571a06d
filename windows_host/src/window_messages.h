#pragma once
// Window messages that instances of the program exchange.

#include <windows.h>

namespace quillmarsh::host {

// A second start posts this registered message (both parameters 0) to the running instance's
// main window to bring it to the front. Registered messages are shared by every process of the
// user's session, so both sides get the same number from the name.
inline constexpr wchar_t kShowWindowMessageName[] = L"Quillmarsh.TarnwickV2.ShowWindow";

// The session's number for kShowWindowMessageName (0xC000 to 0xFFFF), or 0 when it cannot be
// registered (GetLastError tells why).
UINT ShowWindowMessage();

}  // namespace quillmarsh::host
