#pragma once
// The file work under the temporary and generated audio files: the private per-user folder they
// live in, file writes that never follow a symbolic link, and the exclusive lease lock.
//
// Voicemail audio is personal data, and the system's temporary folder is shared by every local
// user, who could plant the fixed-name tone folder or symbolic links there. So the audio files
// live in a folder of this user only ("quillmarsh-audio", mode 0700, owned by the user, not a
// link) under the user's runtime folder (XDG_RUNTIME_DIR) or, without one, the user's cache folder.

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

// What the audio player plays: a path and, when known, its MIME type.
struct AudioFileSource {
  QString path;
  std::optional<QString> mimeType;

  friend bool operator==(const AudioFileSource&, const AudioFileSource&) = default;
};

// Yields the folder in which the audio files are made.
using TemporaryFolderProvider = std::function<QCoro::Task<QString>()>;

// A failure of the file system (not found, access denied, in use, locked, not private, ...).
class AudioFileSystemError : public std::runtime_error {
 public:
  // "<what> <path>: <the system's text for errorNumber>" (or without the colon part when 0).
  AudioFileSystemError(const QString& what, const QString& path, int errorNumber = 0);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// Makes `path` (its parents must exist) unless it exists, and checks that it is a folder of this
// user alone: not a link, owned by the effective user, no access for anybody else (wider rights
// on the user's own folder are narrowed to 0700). Raises AudioFileSystemError otherwise.
void ensurePrivateFolder(const QString& path);

// The user's private audio folder, made when missing (see above).
QString privateAudioFolder();
// The same as the default provider of the audio file services.
QCoro::Task<QString> privateAudioFolderTask();

// Writes `bytes` to `path` (created with mode 0600, or emptied) and flushes them to disk. A
// symbolic link at `path` is never followed: when `replaceLink`, the link itself is removed and a
// new file made in its place, otherwise the write fails.
void writeFileNoFollow(const QString& path, const QByteArray& bytes, bool replaceLink);
// The content of the regular file at `path` when its length is `expectedLength`; none when it
// is missing, is a link or something else than a regular file, or has another length.
std::optional<QByteArray> readFileNoFollow(const QString& path, qint64 expectedLength);

// Deletes the folder at `path` with all it holds, without following links; a missing folder is
// no failure.
void removeFolder(const QString& path);

// An exclusive lock on a whole file that the operating system drops when the holder ends, taken
// without waiting. The file is opened for appending (made when missing, never through a link)
// and stays open while the lease is held.
class FileLease {
 public:
  FileLease() = default;
  ~FileLease() { close(); }
  FileLease(FileLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLease& operator=(FileLease&& other) noexcept;
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

  // Raises AudioFileSystemError when the file cannot be opened or another holder has the lock.
  static FileLease acquire(const QString& path);
  bool held() const { return fd_ >= 0; }
  // Closes the file, which releases the lock. Closing an unheld lease does nothing.
  void close() noexcept;

 private:
  explicit FileLease(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quillmarsh
