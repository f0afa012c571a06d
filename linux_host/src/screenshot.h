#pragma once

#include <QString>

class QQuickWindow;

namespace quillmarsh::host {

// Saves a PNG of `window` once it has drawn its first frame, or `delayMs` after that frame (a
// picture of the window once its start has settled: theme transitions run, the phone
// registered), then quits the application with exit code 0, or 1 when the picture could not be
// taken within the time limit.
void saveScreenshotAfterFirstFrame(QQuickWindow* window, const QString& path, int delayMs = 0);

}  // namespace quillmarsh::host
