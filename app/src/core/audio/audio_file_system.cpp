/*
 * Keeps audio files in a folder that only the current user can enter, and takes file locks as
 * leases. Files and the folder are opened without following a link in the last path component,
 * then checked through the open descriptor, so the object checked is the one used. Most failures
 * throw AudioFileSystemError with the errno value; reading instead answers with no value.
 */
#include "core/audio/audio_file_system.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace quillmarsh {

namespace {

constexpr char kPrivateFolderName[] = "quillmarsh-audio";

// The default argument reads errno at the call, so call this straight after the failed system
// call. Pass 0 when a check failed rather than a system call.
[[noreturn]] void fail(const QString& what, const QString& path, int errorNumber = errno) {
  throw AudioFileSystemError(what, path, errorNumber);
}

QByteArray native(const QString& path) {
  return QFile::encodeName(path);
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A signal can interrupt open, hence the retry on EINTR. O_CLOEXEC keeps the descriptor out of
// programs started later.
int openRetrying(const QByteArray& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.constData(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One write may take only part of the bytes: of 10, a return of 4 advances data by 4 and leaves 6.
// The fsync reports errors that surface only when the data reaches the device.
void writeAll(int fd, const QByteArray& bytes, const QString& path) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, std::size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(QStringLiteral("Cannot write"), path);
    data += n;
    left -= n;
  }
  if (::fsync(fd) != 0) fail(QStringLiteral("Cannot flush"), path);
}

}  // namespace

// "Cannot open", "/a/b" and ENOENT give "Cannot open /a/b: No such file or directory"; with 0 the
// text ends after the path.
AudioFileSystemError::AudioFileSystemError(const QString& what, const QString& path,
                                           int errorNumber)
    : std::runtime_error(
          (what + u' ' + path +
           (errorNumber ? QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errorNumber))
                        : QString()))
              .toStdString()),
      errorNumber_(errorNumber) {}

// An existing folder is accepted, but must pass the same checks as a new one.
void ensurePrivateFolder(const QString& path) {
  const QByteArray name = native(path);
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    fail(QStringLiteral("Cannot create"), path);
  }
  Descriptor folder{openRetrying(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)};
  if (folder.fd < 0) fail(QStringLiteral("Not a private folder (a link or not a folder):"), path);
  struct stat info {};
  if (::fstat(folder.fd, &info) != 0) fail(QStringLiteral("Cannot read the attributes of"), path);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    fail(QStringLiteral("Not a private folder (owned by another user):"), path, 0);
  }
  // Mode 0750 & 077 leaves 050, so the folder is tightened to 0700; 0700 leaves 0 and is not
  // touched.
  if ((info.st_mode & 077) != 0 && ::fchmod(folder.fd, 0700) != 0) {
    fail(QStringLiteral("Cannot make private"), path);
  }
}

QString privateAudioFolder() {
  // The runtime folder is the user's own by definition (and memory-backed); it is used only when
  // it is an absolute path, as its standard asks.
  QString root = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (root.isEmpty() || !QDir::isAbsolutePath(root) || !QFileInfo(root).isDir()) {
    root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (root.isEmpty()) fail(QStringLiteral("No per-user folder for"), kPrivateFolderName, 0);
    if (!QDir().mkpath(root)) fail(QStringLiteral("Cannot create"), root);
  }
  const QString folder = QDir(root).filePath(kPrivateFolderName);
  ensurePrivateFolder(folder);
  return folder;
}

QCoro::Task<QString> privateAudioFolderTask() {
  co_return privateAudioFolder();
}

// With replaceLink false, a link at the path makes the write throw.
void writeFileNoFollow(const QString& path, const QByteArray& bytes, bool replaceLink) {
  const QByteArray name = native(path);
  // Non-blocking, so that a planted pipe fails instead of waiting for a reader.
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK;
  Descriptor file{openRetrying(name, flags, 0600)};
  if (file.fd < 0 && errno == ELOOP && replaceLink) {
    // Only the link goes; what it points at is never touched.
    if (::unlink(name.constData()) != 0) fail(QStringLiteral("Cannot remove the link"), path);
    // O_EXCL demands that this call creates the file, so anything that took the name after the
    // unlink makes it fail.
    file.fd = openRetrying(name, flags | O_EXCL, 0600);
  }
  if (file.fd < 0) fail(QStringLiteral("Cannot open"), path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) fail(QStringLiteral("Cannot read the attributes of"), path);
  if (!S_ISREG(info.st_mode)) fail(QStringLiteral("Not a regular file:"), path, 0);
  writeAll(file.fd, bytes, path);
}

// Gives the whole file or nothing: a missing file, a link or a size other than expectedLength
// yields no value.
std::optional<QByteArray> readFileNoFollow(const QString& path, qint64 expectedLength) {
  Descriptor file{openRetrying(native(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != expectedLength) {
    return std::nullopt;
  }
  QByteArray bytes(qsizetype(expectedLength), Qt::Uninitialized);
  qsizetype got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, std::size_t(bytes.size() - got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after the size check; the partial bytes are dropped.
    if (n <= 0) return std::nullopt;
    got += n;
  }
  return bytes;
}

void removeFolder(const QString& path) {
  const QFileInfo info(path);
  // exists() follows links, so a dangling link needs the second test to be refused below instead
  // of counting as absent.
  if (!info.exists() && !info.isSymLink()) return;
  if (info.isSymLink() || !info.isDir()) fail(QStringLiteral("Not a folder:"), path, ENOTDIR);
  // Qt removes links inside as links: it never descends through one.
  if (!QDir(path).removeRecursively()) fail(QStringLiteral("Cannot delete"), path, EACCES);
}

// Releases the lease held so far, then leaves -1 in the source so that only one object closes the
// descriptor.
FileLease& FileLease::operator=(FileLease&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Does not wait: a lock held through another open of the file, even in this process, makes it
// throw. Existing content stays, since nothing truncates it.
FileLease FileLease::acquire(const QString& path) {
  const int fd = openRetrying(native(path), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) fail(QStringLiteral("Cannot open the lease"), path);
  FileLease lease(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) fail(QStringLiteral("Cannot lock the lease"), path);
  return lease;
}

// Closing the descriptor gives up the lock; the file stays. The -1 makes a second call harmless.
void FileLease::close() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quillmarsh
