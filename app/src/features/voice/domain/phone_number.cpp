/*
 * Counts digits between separators, giving up at a sixth: "(12) 3-4" has four and passes, "+123"
 * fails at the plus.
 */
#include "features/voice/domain/phone_number.h"

namespace quillmarsh {

bool isInternalExtension(const QString& dialString) {
  int digits = 0;
  for (const QChar c : dialString.trimmed()) {
    if (c.isSpace() || c == u'(' || c == u')' || c == u'.' || c == u'-') continue;
    if (c < u'0' || c > u'9') return false;
    if (++digits > 5) return false;
  }
  return digits >= 3;
}

}  // namespace quillmarsh
