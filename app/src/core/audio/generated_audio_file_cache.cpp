/*
 * Turns the bytes of a generated tone into a file named by their hash, and lets equal bytes share
 * one file. A call looks up the hash in a map of writes: a known one is awaited, a new one is
 * entered and then checked against the disk or written. Successful entries stay and answer later
 * calls without touching the disk; failed ones are taken out. The coroutines hold the shared state
 * themselves, so the cache object may be destroyed while they run.
 */
#include "core/audio/generated_audio_file_cache.h"

#include <QCryptographicHash>
#include <QDir>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {

namespace {

QString keyOf(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

GeneratedAudioFileCache::GeneratedAudioFileCache(GeneratedAudioFileCacheOptions options)
    : state_(std::make_shared<State>(State{options.temporaryFolder
                                               ? std::move(options.temporaryFolder)
                                               : TemporaryFolderProvider(privateAudioFolderTask),
                                           options.log,
                                           {}})) {}

QCoro::Task<AudioFileSource> GeneratedAudioFileCache::wavSource(QByteArray bytes) {
  return run(state_, std::move(bytes));
}

QCoro::Task<AudioFileSource> GeneratedAudioFileCache::run(std::shared_ptr<State> state,
                                                          QByteArray bytes) {
  const QString key = keyOf(bytes);
  if (const auto found = state->writes.find(key); found != state->writes.end()) {
    // This copy keeps the completer alive while waiting, even if a failure erases the map entry.
    const std::shared_ptr<Completer<AudioFileSource>> running = found->second;
    co_return co_await running->future();
  }
  const auto operation = std::make_shared<Completer<AudioFileSource>>();
  // Entered before the first co_await, so a call with the same bytes that arrives while the write
  // is suspended joins it.
  state->writes.emplace(key, operation);
  std::exception_ptr failure;
  try {
    AudioFileSource source = co_await write(state, key, std::move(bytes));
    operation->complete(source);
    co_return source;
  } catch (...) {
    failure = std::current_exception();
  }
  AppLog& log = state->log ? *state->log : AppLog::instance();
  log.write(
      LogSeverity::warning, LogSource::audio, QStringLiteral("Operation failed"),
      {.operation = QStringLiteral("generated_audio_file_cache.wavSource"), .error = failure});
  // Erased before the waiters hear of the failure, so one that retries at once starts a new write.
  // The comparison makes sure that just this operation's own entry goes.
  if (const auto found = state->writes.find(key);
      found != state->writes.end() && found->second == operation) {
    state->writes.erase(found);
  }
  operation->completeError(failure);
  std::rethrow_exception(failure);
}

QCoro::Task<AudioFileSource> GeneratedAudioFileCache::write(std::shared_ptr<State> state,
                                                            QString key, QByteArray bytes) {
  const QString base = co_await state->temporaryFolder();
  const QString folder = QDir(base).filePath(QString::fromLatin1(kFolderName));
  // ensurePrivateFolder makes a single level, so the base and its parents must exist first; mkpath
  // also succeeds when they already do.
  if (!QDir().mkpath(base)) throw AudioFileSystemError(QStringLiteral("Cannot create"), base);
  ensurePrivateFolder(folder);
  const QString path = QDir(folder).filePath(key + QStringLiteral(".wav"));
  // A file of the right length is reused only when its content is what its name says: a
  // truncated or foreign file is written again.
  const std::optional<QByteArray> present = readFileNoFollow(path, bytes.size());
  // A link at the path reads as absent, so the write must be allowed to replace it, or this tone
  // would fail each time.
  if (!present || keyOf(*present) != key) writeFileNoFollow(path, bytes, true);
  co_return AudioFileSource{path, QStringLiteral("audio/wav")};
}

}  // namespace quillmarsh
