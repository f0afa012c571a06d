/*
 * Turns the shared message names into session numbers, looking the listened-for pair up once and
 * keeping it in a function-local static.
 */
#include "window_messages.h"

namespace quillmarsh::host {

UINT ShowWindowMessage() {
  return RegisterWindowMessageW(kShowWindowMessageName);
}

const RegisteredWindowMessages& ProgramWindowMessages() {
  static const RegisteredWindowMessages messages{
      ShowWindowMessage(), RegisterWindowMessageW(kTaskbarCreatedMessageName)};
  return messages;
}

}  // namespace quillmarsh::host
