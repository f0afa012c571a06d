// A second program for the tests: like a second start of the program, it finds a window by its
// class and posts the registered show-window message to it. The class name is its command line.
// Exit codes: 0 posted, 2 no such window, 3 message not registered, 4 post failed.
#include <windows.h>

#include "window_messages.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  const UINT message = quillmarsh::host::ShowWindowMessage();
  if (message == 0) return 3;
  HWND window = FindWindowW(commandLine, nullptr);
  if (window == nullptr) return 2;
  return PostMessageW(window, message, 0, 0) ? 0 : 4;
}
