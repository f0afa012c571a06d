#pragma once
// Leased temporary files for voicemail audio. Each file lives in a folder of its own,
// "quillmarsh-voicemail-" and a unique suffix, in the user's private audio folder, beside a file
// ".lease" that this process keeps locked for as long as the file is in use. Folders left by
// earlier runs or a crashed process are removed at start-up and before every new file, but never
// while a running instance still holds the folder's lease.
//
//   EphemeralAudioFileFactory factory;
//   std::unique_ptr<EphemeralAudioFile> file = co_await factory.create(bytes, u"audio/mpeg"_s);
//   player.setSource(file->source());
//   ...
//   co_await file->dispose();
//
// Everything runs on the event loop.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/audio/audio_file_system.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;

class EphemeralAudioFile {
 public:
  EphemeralAudioFile(AudioFileSource source, QString folder, FileLease lease);
  // Releases what a missing dispose left: the lease and, quietly, the folder.
  ~EphemeralAudioFile();
  EphemeralAudioFile(const EphemeralAudioFile&) = delete;
  EphemeralAudioFile& operator=(const EphemeralAudioFile&) = delete;

  const AudioFileSource& source() const { return source_; }
  const QString& folder() const { return folder_; }
  bool disposed() const { return disposed_; }

  // Closes the lease and deletes the folder; only the first call acts. A failure to delete is
  // passed on, and the file stays disposed.
  QCoro::Task<> dispose();

 private:
  void release();

  AudioFileSource source_;
  QString folder_;
  FileLease lease_;
  bool disposed_ = false;
};

struct EphemeralAudioFileFactoryOptions {
  // The folder the files are made in; the user's private audio folder when empty.
  TemporaryFolderProvider temporaryFolder{};
  // For the age of lease-less folders; the system clock when null.
  Clock* clock = nullptr;
  // AppLog::instance() when null.
  AppLog* log = nullptr;
};

class EphemeralAudioFileFactory {
 public:
  static constexpr char kFolderPrefix[] = "quillmarsh-voicemail-";
  static constexpr char kLeaseName[] = ".lease";
  // A folder without a lease younger than this may be in the making by another instance.
  static constexpr auto kLeaselessGrace = std::chrono::seconds(60);

  // Destroy a factory only when none of its creates or clean-ups is in flight.
  explicit EphemeralAudioFileFactory(EphemeralAudioFileFactoryOptions options = {});

  // A new leased file holding `bytes`, named "audio." and an extension chosen by the MIME type
  // (a content type as received, parameters allowed) or else by the first bytes.
  QCoro::Task<std::unique_ptr<EphemeralAudioFile>> create(QByteArray bytes,
                                                          std::optional<QString> mimeType);
  // Removes the voicemail folders that nobody holds. Folders it cannot take or delete for a
  // file-system reason are skipped; other failures are raised.
  QCoro::Task<> cleanupStale();

  // The folders of this process's files that are not yet disposed (all factories share them).
  static bool isActive(const QString& folder);

 private:
  TemporaryFolderProvider temporaryFolder_;
  Clock& clock_;
  AppLog* log_;
};

namespace detail {
// Before the first ";", trimmed, in lower case; none for none or an empty result.
std::optional<QString> normalizedMimeType(const std::optional<QString>& type);
// By the normalised type, else by the first bytes; "audio" when neither tells.
QString audioExtension(const QByteArray& bytes, const std::optional<QString>& normalizedType);
}  // namespace detail

}  // namespace quillmarsh
