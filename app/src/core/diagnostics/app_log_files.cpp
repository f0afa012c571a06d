/*
 * Does the log's blocking file work: creating and reading its folder, appending to rotating
 * timeline files, rewriting the two tail files and the settings, and deleting logs. runOnWorker
 * carries a step to a single worker thread and posts its completion back to the application's
 * thread. The other entry points do their work directly on the calling thread and report failure
 * by throwing, with settings that can't be read as the exception. Timeline files hold one JSON
 * entry per line and shift from generation 0 up to 3 as they fill, while tails and settings are
 * replaced whole through a temporary file.
 */
#include "core/diagnostics/app_log_files.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRunnable>
#include <QThreadPool>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quillmarsh::detail {

namespace {

using namespace std::chrono_literals;

// Seven days in microseconds: 7 × 86,400 s = 604,800 s.
constexpr auto kMaxFileAge = std::chrono::microseconds(604'800'000'000);
constexpr qint64 kSettingsSizeLimit = 4096;

QThreadPool& workerPool() {
  // One thread is enough: the file steps run one at a time anyway, and in order.
  static QThreadPool pool;
  // A function-local static runs its initialiser once, so the limit is set before the first caller
  // gets the pool.
  static const bool configured = [] {
    pool.setMaxThreadCount(1);
    return true;
  }();
  (void)configured;
  return pool;
}

[[noreturn]] void fail(const QString& what, const QString& path) {
  throw std::runtime_error((what + u' ' + path).toStdString());
}

QString pathIn(const QString& folder, const char* name) {
  return folder + u'/' + QLatin1String(name);
}

QString timelinePath(const QString& folder, int generation) {
  return folder + QStringLiteral("/timeline-%1.jsonl").arg(generation);
}

// Goes through UTF-16 so that non-ASCII folder names don't depend on the narrow code page on
// Windows.
std::filesystem::path fsPath(const QString& path) {
  return std::filesystem::path(path.toStdU16String());
}

// The order matters: flush hands Qt's buffer to the system, and only then can the system call push
// those bytes to the disk.
void syncToDisk(QFile& file) {
  if (!file.flush()) fail(QStringLiteral("Cannot write"), file.fileName());
#ifdef Q_OS_WIN
  const int synced = _commit(file.handle());
#else
  const int synced = ::fsync(file.handle());
#endif
  if (synced != 0) fail(QStringLiteral("Cannot flush"), file.fileName());
}

void writeAll(QFile& file, const std::string& bytes) {
  if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
    fail(QStringLiteral("Cannot write"), file.fileName());
  }
}

void appendToFile(const QString& path, const std::string& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
    fail(QStringLiteral("Cannot open"), path);
  writeAll(file, bytes);
  syncToDisk(file);
}

// std::filesystem::rename replaces an existing target, which replaceFile relies on; QFile::rename
// would refuse.
void moveFile(const QString& from, const QString& to) {
  std::error_code error;
  std::filesystem::rename(fsPath(from), fsPath(to), error);
  if (error) fail(QStringLiteral("Cannot move"), from);
}

// A missing file counts as removed. QFile::exists follows links and is false for a dangling one,
// hence the separate link check.
void removeFile(const QString& path) {
  if (!QFile::exists(path) && !QFileInfo(path).isSymLink()) return;
  if (!QFile::remove(path)) fail(QStringLiteral("Cannot delete"), path);
}

// Writes the whole file through `tmp`, which then replaces `target` by a move.
void replaceFile(const QString& tmp, const QString& target, const std::string& bytes) {
  {
    // The inner scope closes the file before the move, since Windows may refuse to rename an open
    // file.
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      fail(QStringLiteral("Cannot open"), tmp);
    writeAll(file, bytes);
    syncToDisk(file);
  }
  moveFile(tmp, target);
}

// Puts line feeds between entries but none after the last; decodeLines accepts such an ending.
std::string joinLines(const std::vector<AppLogEntry>& entries) {
  std::string text;
  std::size_t size = 0;
  for (const auto& entry : entries) size += entry.encoded().size() + 1;
  text.reserve(size);
  for (const auto& entry : entries) {
    if (!text.empty()) text += '\n';
    text += entry.encoded();
  }
  return text;
}

// Works from the oldest down, so each move finds its target free: 3 is deleted, then 2 becomes 3,
// 1 becomes 2 and 0 becomes 1. Afterwards no generation 0 exists, and the next append creates it.
void rotateTimeline(const QString& folder) {
  for (int generation = 3; generation >= 0; --generation) {
    const QString path = timelinePath(folder, generation);
    if (!QFile::exists(path)) continue;
    if (generation == 3) {
      removeFile(path);
    } else {
      moveFile(path, timelinePath(folder, generation + 1));
    }
  }
}

// Splits at line feeds, CR LF pairs and lone carriage returns.
void decodeLines(const QByteArray& bytes, std::vector<Json>& out) {
  qsizetype start = 0;
  const qsizetype n = bytes.size();
  // Blank lines and lines that don't parse are skipped, so one damaged line doesn't cost the rest
  // of the file.
  auto take = [&](qsizetype end) {
    if (end > start) {
      Json value = parseJson(std::string_view(bytes.constData() + start, std::size_t(end - start)));
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
  };
  for (qsizetype i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    take(i);
    if (c == '\r' && i + 1 < n && bytes[i + 1] == '\n') ++i;
    start = i + 1;
  }
  take(n);
}

}  // namespace

// Without an application object there is no loop to return to, so both calls run at once on the
// caller's thread. Otherwise `work` must keep its exceptions to itself, because `done` is queued
// only after it returns.
void runOnWorker(std::function<void()> work, std::function<void()> done) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    work();
    done();
    return;
  }
  workerPool().start([work = std::move(work), done = std::move(done), app]() mutable {
    work();
    QMetaObject::invokeMethod(app, std::move(done), Qt::QueuedConnection);
  });
}

LogFolderContent readLogFolder(const QString& folder, WallTime now) {
  if (!QDir().mkpath(folder)) fail(QStringLiteral("Cannot create"), folder);
  LogFolderContent content;

  try {
    const QFileInfo settings(pathIn(folder, "settings.json"));
    if (settings.isFile() && settings.size() < kSettingsSizeLimit) {
      QFile file(settings.filePath());
      if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.read(kSettingsSizeLimit);
        Json value = parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
        if (!value.is_discarded()) content.settings = std::move(value);
      }
    }
  } catch (...) {
    // Unreadable settings count as absent and don't stop the log lines from loading.
    content.settings.reset();
  }

  QStringList paths;
  for (int generation = 3; generation >= 0; --generation) paths << timelinePath(folder, generation);
  paths << pathIn(folder, "errors.jsonl") << pathIn(folder, "events.jsonl");
  for (const QString& path : paths) {
    const QFileInfo info(path);
    if (!info.exists()) continue;
    const auto modified = WallTime(std::chrono::milliseconds(
        info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()));
    // A file of exactly 524,288 bytes is still read; one byte more and it is deleted. Age goes by
    // the last modification, so a recently appended file stays even if its first lines are older.
    if (!info.isFile() || info.size() > AppLog::kTimelineFileLimit || now - modified > kMaxFileAge) {
      removeFile(path);
      continue;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("Cannot read"), path);
    decodeLines(file.read(AppLog::kTimelineFileLimit), content.lines);
  }
  return content;
}

void writeLogFiles(const QString& folder, const WriteBatch& batch) {
  if (batch.settings) {
    replaceFile(pathIn(folder, "settings.tmp"), pathIn(folder, "settings.json"), *batch.settings);
  }

  const QString current = timelinePath(folder, 0);
  const QFileInfo info(current);
  std::int64_t size = info.exists() ? info.size() : 0;
  std::string gathered;
  for (const auto& entry : batch.timeline) {
    const std::int64_t n = entry.byteLength();
    // With 524,000 bytes in the file, a 300-byte entry would make 524,300, over the limit of
    // 524,288. What was gathered still belongs to the old file, so it is appended before the
    // rotation renames that file.
    if (size + n > AppLog::kTimelineFileLimit) {
      if (!gathered.empty()) appendToFile(current, gathered);
      gathered.clear();
      rotateTimeline(folder);
      size = 0;
    }
    gathered += entry.encoded();
    gathered += '\n';
    size += n;
  }
  if (!gathered.empty()) appendToFile(current, gathered);

  if (batch.rewriteTails) {
    replaceFile(pathIn(folder, "errors.tmp"), pathIn(folder, "errors.jsonl"),
                joinLines(batch.errors));
    replaceFile(pathIn(folder, "events.tmp"), pathIn(folder, "events.jsonl"),
                joinLines(batch.events));
  }
}

// Leaves the settings file in place. Files already gone are no error, but the first failed
// deletion throws and leaves the rest.
void deleteLogFiles(const QString& folder) {
  for (int generation = 0; generation <= 3; ++generation)
    removeFile(timelinePath(folder, generation));
  for (const char* name : {"errors.jsonl", "errors.tmp", "events.jsonl", "events.tmp"}) {
    removeFile(pathIn(folder, name));
  }
}

}  // namespace quillmarsh::detail
