#pragma once
// The program's mark as a square icon for the desktop (the notification area, the window list):
// the quill of the logo in white on a rounded square of the theme's strong accent, drawn anew at
// every size asked for (the notification area asks for 16 to 256 px). The wide logo with the name
// would shrink to a line in a square slot. The accent square stands out on light and dark panels
// alike, and the white quill on it.

#include <QColor>
#include <QIcon>
#include <QImage>

namespace quillmarsh {

// The square's colour: the strong accent, about 5:1 against white and 4:1 against black.
inline constexpr QRgb kAppMarkColour = 0xFF1F7592;

// The mark at `size` × `size` pixels (at least 1), transparent outside the rounded square.
QImage drawAppMark(int size);

// An icon that draws the mark at whatever size it is asked for.
QIcon appMarkIcon();

}  // namespace quillmarsh
