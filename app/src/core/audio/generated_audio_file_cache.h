#pragma once
// Files for generated tones (ringtone, hang-up tone, DTMF key tones). Each distinct content is
// written once, as "<lowercase hex SHA-256>.wav" in the folder "quillmarsh-generated-audio" of the
// user's private audio folder, and reused for the rest of the run and by later runs once its
// content is checked against its name.
//
//   GeneratedAudioFileCache cache;
//   AudioFileSource ringtone = co_await cache.wavSource(wavBytes);   // MIME type "audio/wav"
//
// Concurrent calls with the same bytes share one write; a failed write is forgotten, so the next
// call writes again. Everything runs on the event loop.

#include <map>
#include <memory>

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/audio/audio_file_system.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {

class AppLog;

struct GeneratedAudioFileCacheOptions {
  // The folder the tone folder is made in; the user's private audio folder when empty.
  TemporaryFolderProvider temporaryFolder{};
  // AppLog::instance() when null.
  AppLog* log = nullptr;
};

class GeneratedAudioFileCache {
 public:
  static constexpr char kFolderName[] = "quillmarsh-generated-audio";

  explicit GeneratedAudioFileCache(GeneratedAudioFileCacheOptions options = {});

  // The file of a complete WAV file's bytes. The cache never looks into them.
  QCoro::Task<AudioFileSource> wavSource(QByteArray bytes);

 private:
  struct State {
    TemporaryFolderProvider temporaryFolder;
    AppLog* log;
    // The write that yields each key's file; a write stays here once it has succeeded.
    std::map<QString, std::shared_ptr<Completer<AudioFileSource>>> writes;
  };

  static QCoro::Task<AudioFileSource> run(std::shared_ptr<State> state, QByteArray bytes);
  static QCoro::Task<AudioFileSource> write(std::shared_ptr<State> state, QString key,
                                            QByteArray bytes);

  std::shared_ptr<State> state_;
};

}  // namespace quillmarsh
