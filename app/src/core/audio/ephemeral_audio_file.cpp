/*
 * Gives received audio a folder of its own and sees that the folder goes away again. Creating a
 * file first clears stale folders, then makes a new one, records it in a process-wide set, locks
 * its lease and writes the audio; disposal or destruction drops the lock and deletes the folder.
 * Clean-up tells live folders from abandoned ones in two ways: the set covers this process, the
 * lease lock covers other processes. The set has no mutex, so the code must stay on one thread.
 */
#include "core/audio/ephemeral_audio_file.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {

namespace {

// The folders of this process's live files, shared by every factory.
std::set<QString>& activeDirectories() {
  static std::set<QString> folders;
  return folders;
}

WallTime modificationTime(const QFileInfo& info) {
  return WallTime(std::chrono::milliseconds(
      info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()));
}

// Deletes every entry of `folder` but the lease; folders go with all they hold, links as links.
void removeContentButLease(const QString& folder) {
  // Hidden and System bring in dot files and, on Unix, broken links and sockets, which a plain
  // listing leaves out.
  const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    // The lease file outlasts the rest, so a leased folder whose clean-up fails halfway is still
    // judged by its lock, not by its age.
    if (entry.fileName() == EphemeralAudioFileFactory::kLeaseName) continue;
    // isDir follows links, so a link to a folder needs the second test; QFile::remove then deletes
    // the link, not its target.
    if (entry.isDir() && !entry.isSymLink()) {
      removeFolder(entry.filePath());
    } else if (!QFile::remove(entry.filePath())) {
      throw AudioFileSystemError(QStringLiteral("Cannot delete"), entry.filePath(), EACCES);
    }
  }
}

}  // namespace

namespace detail {

std::optional<QString> normalizedMimeType(const std::optional<QString>& type) {
  if (!type) return std::nullopt;
  // "Audio/MPEG; rate=8000" becomes "audio/mpeg"; "; x" is cut to nothing and counts as no type.
  const qsizetype semicolon = type->indexOf(u';');
  const QString normalized = (semicolon < 0 ? *type : type->left(semicolon)).trimmed().toLower();
  if (normalized.isEmpty()) return std::nullopt;
  return normalized;
}

// A listed type wins over the content: RIFF bytes declared as audio/mpeg get "mp3". An unlisted
// type, such as application/octet-stream, falls through to the signature tests.
QString audioExtension(const QByteArray& bytes, const std::optional<QString>& normalizedType) {
  if (normalizedType) {
    static const std::pair<const char*, const char*> byType[] = {
        {"audio/mpeg", "mp3"},  {"audio/mp3", "mp3"},   {"audio/wav", "wav"},
        {"audio/x-wav", "wav"}, {"audio/wave", "wav"},  {"audio/mp4", "m4a"},
        {"audio/x-m4a", "m4a"}, {"audio/aac", "aac"},   {"audio/ogg", "ogg"},
        {"audio/flac", "flac"}, {"audio/webm", "webm"},
    };
    for (const auto& [type, extension] : byType) {
      if (*normalizedType == QLatin1String(type)) return QString::fromLatin1(extension);
    }
  }
  // Where char is signed, 0xFF would compare as -1, hence the cast. The index is not checked here,
  // so test the size first.
  const auto byte = [&](qsizetype i) { return quint8(bytes[i]); };
  if (bytes.startsWith("RIFF")) return QStringLiteral("wav");
  if (bytes.startsWith("ID3")) return QStringLiteral("mp3");
  // An MPEG audio frame starts with eleven set bits: FF FB passes, since 0xFB & 0xE0 is 0xE0.
  if (bytes.size() >= 2 && byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0)
    return QStringLiteral("mp3");
  if (bytes.startsWith("OggS")) return QStringLiteral("ogg");
  if (bytes.startsWith("fLaC")) return QStringLiteral("flac");
  // MP4 data begins with a four-byte box size, so the mark stands at offset 4.
  if (bytes.size() >= 8 && bytes.mid(4, 4) == "ftyp") return QStringLiteral("m4a");
  if (bytes.startsWith("\x1A\x45\xDF\xA3")) return QStringLiteral("webm");
  return QStringLiteral("audio");
}

}  // namespace detail

EphemeralAudioFile::EphemeralAudioFile(AudioFileSource source, QString folder, FileLease lease)
    : source_(std::move(source)), folder_(std::move(folder)), lease_(std::move(lease)) {}

EphemeralAudioFile::~EphemeralAudioFile() {
  if (disposed_) return;
  disposed_ = true;
  // An exception leaving the destructor would end the program.
  try {
    release();
  } catch (...) {
    // Left for the next clean-up, which finds the lease free.
  }
}

void EphemeralAudioFile::release() {
  lease_.close();
  removeFolder(folder_);
  activeDirectories().erase(folder_);
}

QCoro::Task<> EphemeralAudioFile::dispose() {
  if (disposed_) co_return;
  // Set before the release, so after a failed deletion neither a second call nor the destructor
  // tries again.
  disposed_ = true;
  release();
}

EphemeralAudioFileFactory::EphemeralAudioFileFactory(EphemeralAudioFileFactoryOptions options)
    : temporaryFolder_(options.temporaryFolder ? std::move(options.temporaryFolder)
                                               : TemporaryFolderProvider(privateAudioFolderTask)),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log) {}

bool EphemeralAudioFileFactory::isActive(const QString& folder) {
  // Compares path strings as they are. It works because create and cleanupStale both build the
  // path from the provider's base folder; another spelling of the same folder would not match.
  return activeDirectories().count(folder) > 0;
}

QCoro::Task<std::unique_ptr<EphemeralAudioFile>> EphemeralAudioFileFactory::create(
    QByteArray bytes, std::optional<QString> mimeType) {
  co_await cleanupStale();
  const QString base = co_await temporaryFolder_();
  QByteArray pattern =
      QFile::encodeName(QDir(base).filePath(QString::fromLatin1(kFolderPrefix) + "XXXXXX"));
  // mkdtemp overwrites the six X's in the buffer itself and makes the folder with mode 0700. The
  // base folder must already exist.
  if (!::mkdtemp(pattern.data())) {
    throw AudioFileSystemError(QStringLiteral("Cannot create a folder in"), base, errno);
  }
  const QString folder = QFile::decodeName(pattern);

  const std::optional<QString> type = detail::normalizedMimeType(mimeType);
  const QString audioPath =
      QDir(folder).filePath(QStringLiteral("audio.") + detail::audioExtension(bytes, type));
  // There is no co_await from mkdtemp to the end, so no other task on the event loop sees the
  // folder half made. Other processes are kept off by the grace period until the lease is locked,
  // which is why that comes before the audio is written.
  activeDirectories().insert(folder);
  FileLease lease;
  try {
    lease = FileLease::acquire(QDir(folder).filePath(QString::fromLatin1(kLeaseName)));
    writeFileNoFollow(audioPath, bytes, false);
    // The generic type tells a player nothing, so the source then carries no type, though the
    // extension may still come from the bytes.
    AudioFileSource source{audioPath, type == u"application/octet-stream" ? std::nullopt : type};
    co_return std::make_unique<EphemeralAudioFile>(std::move(source), folder, std::move(lease));
  } catch (...) {
    AppLog& log = log_ ? *log_ : AppLog::instance();
    log.write(LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("ephemeral_audio_file.create"),
               .error = std::current_exception()});
    lease.close();
    // Forgotten before the deletion, so that if this fails, a later clean-up does not skip the
    // folder as active.
    activeDirectories().erase(folder);
    try {
      removeFolder(folder);
    } catch (...) {
      // The clean-up of a later run takes it; the first failure is the one to report.
    }
    throw;
  }
}

QCoro::Task<> EphemeralAudioFileFactory::cleanupStale() {
  const QString base = co_await temporaryFolder_();
  const QFileInfo baseInfo(base);
  if (!baseInfo.isDir()) co_return;
  const QFileInfoList entries = QDir(base).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                         QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    // A link is not a folder, whatever it points at.
    if (entry.isSymLink() || !entry.isDir() ||
        !entry.fileName().startsWith(QLatin1String(kFolderPrefix))) {
      continue;
    }
    const QString folder = entry.filePath();
    if (isActive(folder)) continue;
    FileLease lease;
    try {
      const QString leasePath = QDir(folder).filePath(QString::fromLatin1(kLeaseName));
      const QFileInfo leaseInfo(leasePath);
      // exists() is false for a broken link, so isSymLink sends that case to acquire, which
      // refuses links, and the folder is skipped. Without a lease the age decides: a folder
      // changed 20 seconds ago stays, one of 60 seconds or more goes.
      if (!leaseInfo.exists() && !leaseInfo.isSymLink()) {
        // Another instance may be making this folder this very moment.
        if (clock_.now() - modificationTime(entry) < kLeaselessGrace) continue;
      } else {
        lease = FileLease::acquire(leasePath);  // fails at once while another process holds it
      }
      // The content goes while the lock is held, so another process's clean-up fails at acquire
      // meanwhile. The lease file itself goes last, with the folder.
      removeContentButLease(folder);
      lease.close();
      removeFolder(folder);
    } catch (const AudioFileSystemError&) {
      lease.close();
    }
  }
}

}  // namespace quillmarsh
