#pragma once
// How the idle dialer tells an internal extension from an outside number.

#include <QString>

namespace quillmarsh {

// Whether the dial string, without its blanks, parentheses, points and dashes, is 3 to 5 ASCII
// digits.
bool isInternalExtension(const QString& dialString);

}  // namespace quillmarsh
