#pragma once
// The log's file work, private to the log: what runs on the worker thread. Nothing here touches
// the log object; each function takes what it needs and raises on any file failure.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh::detail {

// Runs `work` on the log's worker thread, then `done` on the event loop. Without an application
// object (a plain program) both run at once on the caller's thread.
void runOnWorker(std::function<void()> work, std::function<void()> done);

// Awaitable form of runOnWorker. The result (or the failure) comes back on the loop; when
// `owner` has expired by then, the awaiting coroutine is never resumed.
template <typename T>
QCoro::Task<T> offLoop(std::weak_ptr<bool> owner, std::function<T()> work) {
  auto completer = std::make_shared<Completer<T>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto result = std::make_shared<std::optional<detail::StoredValue<T>>>();
  runOnWorker(
      [work = std::move(work), error, result]() {
        try {
          if constexpr (std::is_void_v<T>) {
            work();
            result->emplace();
          } else {
            result->emplace(work());
          }
        } catch (...) {
          *error = std::current_exception();
        }
      },
      [owner = std::move(owner), completer, error, result]() {
        if (owner.expired()) return;
        if (*error) {
          completer->completeError(*error);
        } else if constexpr (std::is_void_v<T>) {
          completer->complete();
        } else {
          completer->complete(std::move(**result));
        }
      });
  co_return co_await completer->future();
}

struct LogFolderContent {
  // The decoded settings file, when it exists, is shorter than 4,096 bytes and decodes.
  std::optional<Json> settings;
  // The decoded lines of the timeline generations 3 to 0, then "errors.jsonl" and
  // "events.jsonl", in file order; lines that do not decode are left out.
  std::vector<Json> lines;
};

// Creates the folder, reads the settings, reads the log files of at most 524,288 bytes modified
// at most 7 days before `now` and deletes the others.
LogFolderContent readLogFolder(const QString& folder, WallTime now);

struct WriteBatch {
  std::optional<std::string> settings;  // the settings file's new text
  std::vector<AppLogEntry> timeline;    // entries to append, oldest first
  bool rewriteTails = false;
  std::vector<AppLogEntry> errors;
  std::vector<AppLogEntry> events;
};

// Writes the settings through "settings.tmp", appends the timeline lines (rotating the
// generations before a file would pass 524,288 bytes) and rewrites "errors.jsonl" and
// "events.jsonl" through their ".tmp" files. Every write is flushed to the disk.
void writeLogFiles(const QString& folder, const WriteBatch& batch);

// Deletes the timeline generations, the tail files and their ".tmp" files; the settings stay.
void deleteLogFiles(const QString& folder);

}  // namespace quillmarsh::detail
