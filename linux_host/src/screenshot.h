#pragma once

#include <QString>

class QQuickWindow;

namespace quillmarsh::host {

// Saves a PNG of `window` once it has drawn its first frame, then quits the application with
// exit code 0, or 1 when the picture could not be taken within the time limit.
void saveScreenshotAfterFirstFrame(QQuickWindow* window, const QString& path);

}  // namespace quillmarsh::host
