#include "features/avatars/application/avatar_image.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "core/diagnostics/app_log.h"
#include "features/avatars/data/firebase_avatar_api.h"

namespace quillmarsh {

namespace {

const QString kInvalid = QStringLiteral("Choose a valid PNG photo smaller than 5 MB.");
const QString kTooManyPixels = QStringLiteral("Choose a photo with no more than 16 megapixels.");
const QString kNoData = QStringLiteral("This PNG photo could not be opened.");
const QString kUndecodable =
    QStringLiteral("This PNG photo could not be opened. Choose another image.");

constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// The reader's failure, as the log shows it.
class DecodeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

QByteArray scaled(const QByteArray& bytes) {
  QByteArray input = bytes;  // the buffer reads a copy it owns
  QBuffer buffer(&input);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) {
    throw DecodeFailure("PNG header unreadable: " + reader.errorString().toStdString());
  }
  if (qint64(size.width()) * qint64(size.height()) > kMaxAvatarPixels) {
    throw AvatarException(kTooManyPixels);
  }
  const QSize target = avatarThumbnailSize(size);
  if (target != size) reader.setScaledSize(target);
  QImage image = reader.read();
  if (image.isNull()) {
    throw DecodeFailure("PNG not decoded: " + reader.errorString().toStdString());
  }
  QByteArray encoded;
  QBuffer output(&encoded);
  output.open(QIODevice::WriteOnly);
  if (!image.save(&output, "PNG") || encoded.isEmpty()) throw AvatarException(kNoData);
  return encoded;
}

// The whole check and scaling; AvatarException for what the user can mend, anything else for a
// decoder failure.
QByteArray checked(const QByteArray& bytes) {
  if (bytes.size() < 24 || bytes.size() > FirebaseAvatarApi::kMaxPhotoBytes ||
      !std::equal(std::begin(kSignature), std::end(kSignature),
                  reinterpret_cast<const unsigned char*>(bytes.constData()))) {
    throw AvatarException(kInvalid);
  }
  return scaled(bytes);
}

void logFailure(AppLog* log, std::exception_ptr failure) {
  (log ? *log : AppLog::instance())
      .write(LogSeverity::warning, LogSource::avatars, QStringLiteral("Operation failed"),
             {.operation = QStringLiteral("avatar_image.initialize"), .error = failure});
}

}  // namespace

void initializeAvatarImageDecoding() {
  // 4096 × 4096 pixels at 16 bits per channel with alpha, in MiB, and a little room.
  const int limit = int(kMaxAvatarPixels * 8 / (1024 * 1024)) + 16;
  if (QImageReader::allocationLimit() < limit) QImageReader::setAllocationLimit(limit);
}

QSize avatarThumbnailSize(QSize size) {
  const double s = double(kAvatarThumbnailEdge) / double(std::max(size.width(), size.height()));
  if (s >= 1.0) return size;
  const auto side = [s](int length) {
    return int(std::clamp<long>(std::lround(double(length) * s), 1, kAvatarThumbnailEdge));
  };
  return {side(size.width()), side(size.height())};
}

QByteArray avatarThumbnailNow(const QByteArray& bytes, AppLog* log) {
  std::exception_ptr failure;
  try {
    return checked(bytes);
  } catch (const AvatarException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  logFailure(log, failure);
  throw AvatarException(kUndecodable);
}

QCoro::Task<QByteArray> avatarThumbnail(QByteArray bytes, AppLog* log) {
  // The worker gives back the bytes or the failure; the log is written here, on the loop.
  struct Outcome {
    QByteArray bytes;
    std::exception_ptr failure;
    bool decoderFailed = false;
  };
  // On the loop, before any worker decodes: the limit is process-wide (the start-up sets it
  // too; this keeps a photo decodable where it did not).
  static const bool limited = (initializeAvatarImageDecoding(), true);
  (void)limited;
  auto working = QtConcurrent::run([input = std::move(bytes)]() {
    Outcome outcome;
    try {
      outcome.bytes = checked(input);
    } catch (const AvatarException&) {
      outcome.failure = std::current_exception();
    } catch (...) {
      outcome.failure = std::current_exception();
      outcome.decoderFailed = true;
    }
    return outcome;
  });
  Outcome outcome = co_await working;
  if (outcome.decoderFailed) {
    logFailure(log, outcome.failure);
    throw AvatarException(kUndecodable);
  }
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return outcome.bytes;
}

}  // namespace quillmarsh
