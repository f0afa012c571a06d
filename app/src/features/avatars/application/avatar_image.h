#pragma once
// The one routine that checks a PNG photo and scales it down: at most 256 pixels on its longer
// edge, never enlarged, encoded again as PNG. The image's header size is read before anything is
// decoded, and more than 16 megapixels is refused there; the decode then runs at the target size
// on a worker thread (a 16-megapixel decode would stall the screens), touching only its own data.
//
//   QByteArray thumbnail = co_await avatarThumbnail(fileBytes);   // AvatarException on refusal
//
// Call initializeAvatarImageDecoding() once at start-up: the decoder's allocation limit is
// process-wide, and it must admit the largest accepted photo (4096 × 4096 at 16 bits per
// channel).

#include <QByteArray>
#include <QSize>

#include <QCoro/QCoroTask>

namespace quillmarsh {

class AppLog;

// Pixels at most (4096 × 4096).
inline constexpr qint64 kMaxAvatarPixels = 16777216;
// The longer edge of a thumbnail.
inline constexpr int kAvatarThumbnailEdge = 256;

// Raises the image decoder's process-wide allocation limit to admit the largest accepted photo.
void initializeAvatarImageDecoding();

// The thumbnail's size for an image of `size`: scaled by 256 / max(w, h) when that is below 1,
// each side rounded half away from zero and kept in 1..256.
QSize avatarThumbnailSize(QSize size);

// The check and the scaling, on the calling thread: PNG bytes, or AvatarException.
QByteArray avatarThumbnailNow(const QByteArray& bytes, AppLog* log = nullptr);

// avatarThumbnailNow on a worker thread; the result comes back to the caller's loop.
QCoro::Task<QByteArray> avatarThumbnail(QByteArray bytes, AppLog* log = nullptr);

}  // namespace quillmarsh
