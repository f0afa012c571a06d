#include "window_messages.h"

namespace quillmarsh::host {

UINT ShowWindowMessage() { return RegisterWindowMessageW(kShowWindowMessageName); }

}  // namespace quillmarsh::host
