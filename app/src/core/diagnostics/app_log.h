#pragma once
// The application's one structured diagnostic log.
//
// Writing an entry (from anywhere in the application, on the event loop):
//
//   auto& log = AppLog::instance();
//   // A caught failure the caller survives:
//   log.write(LogSeverity::warning, LogSource::auth, "Operation failed",
//             {.operation = "app_data_repository.signIn", .error = std::current_exception()});
//   // The same as an error entry:
//   log.error(LogSource::network, "kazoo_api._request", std::current_exception());
//   // A lifecycle line that must be kept whatever the capture setting:
//   log.write(LogSeverity::info, LogSource::sip, "Registered",
//             {.operation = "corvane_voice_service.register", .essential = true});
//   // A request line tied to its request id (only a hash of the id is stored):
//   log.write(LogSeverity::debug, LogSource::network, "GET started",
//             {.operation = "kazoo /v2/accounts/:id", .correlationId = "kazoo-10"});
//
// `write` and `error` never raise and never wait for a file. Warnings and errors are always
// kept; trace, debug and info entries only while detailed capture is on at or below their
// severity, or when `essential` is set (which also keeps the entry in the event tail, as
// `retain` does). Every text passes through the redactor; register secrets with
// `AppLog::instance().redactor().registerSecrets({...})` (see log_redactor.h) as soon as a
// component holds them.
//
// An entry that says the same as one written in the last 30 s (severity, source, message,
// operation, correlation and stack alike), unless it is retained as an event, is counted, not
// written. When the window has run, when the log is read, saved or reported, or at the run's end
// (flushAll), one summary entry "Repeated <n> more times since <time>: <message>" at the time of
// the last repeat keeps the count.
//
// Everything here runs on the application's event loop; file work runs on a worker thread, one
// step at a time, and its results come back to the loop.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/diagnostics/log_redactor.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/core/serial_chain.h"

namespace quillmarsh {

// Both are meta-enumerations, each in a namespace of its own, their values repeated under the
// capitalised names QML reads (LogSeverity.Warning, LogSource.Sip).

// In rank order; every comparison of severities is by this order.
namespace log_severity_enum {
Q_NAMESPACE
enum class LogSeverity {
  trace,
  debug,
  info,
  warning,
  error,
  Trace = trace,
  Debug = debug,
  Info = info,
  Warning = warning,
  Error = error
};
Q_ENUM_NS(LogSeverity)
}  // namespace log_severity_enum
using log_severity_enum::LogSeverity;

namespace log_source_enum {
Q_NAMESPACE
enum class LogSource {
  app,
  sip,
  webrtc,
  network,
  auth,
  storage,
  contacts,
  avatars,
  queue,
  conference,
  audio,
  notifications,
  settings,
  App = app,
  Sip = sip,
  Webrtc = webrtc,
  Network = network,
  Auth = auth,
  Storage = storage,
  Contacts = contacts,
  Avatars = avatars,
  Queue = queue,
  Conference = conference,
  Audio = audio,
  Notifications = notifications,
  Settings = settings
};
Q_ENUM_NS(LogSource)
}  // namespace log_source_enum
using log_source_enum::LogSource;

QString logSeverityName(LogSeverity severity);
QString logSourceName(LogSource source);
std::optional<LogSeverity> logSeverityFromName(QStringView name);
std::optional<LogSource> logSourceFromName(QStringView name);

// One log entry, immutable once built; copies share it.
class AppLogEntry {
 public:
  struct Fields {
    WallTime at;
    QString session;
    std::int64_t sequence = 0;
    LogSeverity level = LogSeverity::info;
    LogSource source = LogSource::app;
    QString message;
    std::optional<QString> operation;
    std::optional<QString> correlation;
    std::optional<QString> stack;
    bool retain = false;
  };

  explicit AppLogEntry(Fields fields);

  WallTime at() const { return d_->fields.at; }
  const QString& session() const { return d_->fields.session; }
  std::int64_t sequence() const { return d_->fields.sequence; }
  LogSeverity level() const { return d_->fields.level; }
  LogSource source() const { return d_->fields.source; }
  const QString& message() const { return d_->fields.message; }
  const std::optional<QString>& operation() const { return d_->fields.operation; }
  const std::optional<QString>& correlation() const { return d_->fields.correlation; }
  const std::optional<QString>& stack() const { return d_->fields.stack; }
  bool retain() const { return d_->fields.retain; }

  // The entry's JSON object: "at", "session", "sequence", "level", "source", "message", then
  // "operation", "correlation" and "stack" when present and "retained": true when retained.
  Json toJson() const;
  // That object as compact UTF-8 JSON text, and its byte count plus one for its line feed.
  const std::string& encoded() const { return d_->encoded; }
  std::int64_t byteLength() const { return std::int64_t(d_->encoded.size()) + 1; }

  // Local time, severity in capitals, "[source]", the operation, "#" and the correlation id, the
  // message, and the stack trace on the following lines.
  QString text() const;

 private:
  struct Data {
    Fields fields;
    std::string encoded;
  };
  std::shared_ptr<const Data> d_;
};

// The named details of `AppLog::write`.
struct LogDetails {
  // By convention the source file's stem, a point and the method: "kazoo_api._request".
  std::optional<QString> operation{};
  // Any value that identifies a request or call; the log keeps only its correlation id.
  LogValue correlationId{};
  // The failure; its text follows the message after ": ".
  LogValue error{};
  LogValue stackTrace{};
  // Also keep the entry in the event tail.
  bool retain = false;
  // Keep the entry whatever the capture setting (and in the event tail).
  bool essential = false;
};

// The named values of `AppLog::setCapture`; a missing value keeps the current one.
struct CaptureChange {
  std::optional<bool> enabled{};
  std::optional<LogSeverity> level{};
};

// The platform's per-user application-support folder (QStandardPaths::AppLocalDataLocation),
// under which the log keeps "diagnostics/troubleshooting". Empty when the platform has none.
QString applicationSupportFolder();

struct AppLogOptions {
  // The clock for every time read and timer; the system clock when null.
  Clock* clock = nullptr;
  // The application-support folder; the log lives in its "diagnostics/troubleshooting". When
  // empty, the platform's per-user application-support folder, looked up at start.
  QString supportFolder{};
};

class AppLog : public QObject {
  Q_OBJECT
  // The detailed capture.
  Q_PROPERTY(bool captureEnabled READ captureEnabled NOTIFY captureChanged)
  Q_PROPERTY(QString level READ levelName NOTIFY captureChanged)
  // Where the log stands: started, and kept in files or in memory only.
  Q_PROPERTY(bool started READ started NOTIFY storageChanged)
  Q_PROPERTY(bool persistent READ hasStorage NOTIFY storageChanged)

 public:
  // Queue limits: entries and bytes (the sum of the entries' byteLength).
  static constexpr std::size_t kTimelineEntryLimit = 2000;
  static constexpr std::int64_t kTimelineByteLimit = 2097152;
  static constexpr std::size_t kTailEntryLimit = 200;
  static constexpr std::int64_t kTailByteLimit = 524288;
  // A timeline file never grows past this many bytes.
  static constexpr std::int64_t kTimelineFileLimit = 524288;
  static constexpr int kMaxRepeatRecords = 64;

  // The one log of the run, created on first use with the system clock and the platform's
  // application-support folder. Never destroyed.
  static AppLog& instance();

  // A log of its own (tests). Destroy it only when no start, flush or clear is in flight.
  explicit AppLog(AppLogOptions options = {}, QObject* parent = nullptr);
  ~AppLog() override;

  void write(LogSeverity severity, LogSource source, const QString& message,
             const LogDetails& details = {}) noexcept;
  // `write` at severity error with the message "Operation failed".
  void error(LogSource source, const QString& operation, const LogValue& error,
             const LogValue& stackTrace = {}) noexcept;

  // Writes the pending entries (and changed capture settings) to the files. While a write is in
  // flight, waits for that one instead; entries written meanwhile go with the next save.
  QCoro::Task<> flush();
  // Called at the run's end: writes the summaries of every repeat counted so far (repeated
  // entries and network-probe lines alike), then everything pending, and completes once the files
  // hold it (after the start, when one runs, and after a write already in flight, which took only
  // what was pending when it began). The log stays usable.
  QCoro::Task<> flushAll();
  // Creates the folder, loads the capture settings and the entries of the last 7 days, then
  // saves what was written before. Called once by the entry routine, which does not wait for it;
  // later calls wait for the same start. Never raises: a failure leaves the log memory-only.
  QCoro::Task<> start();
  // Changes capture, writes "Detailed capture enabled (<level>)" or "Detailed capture stopped",
  // calls the capture listeners, and completes when that is saved.
  QCoro::Task<> setCapture(CaptureChange change);
  // Empties the tails, the pending queue, the repeat records and the counters, and deletes the
  // log files; the capture settings stay.
  QCoro::Task<> clear();

  // The retained entries, oldest first, each once; drops entries older than 7 days first and
  // writes the summaries of the repeats counted so far.
  QList<AppLogEntry> entries();
  // The log's part of the troubleshooting report (not yet encoded).
  Json report();

  // A network-probe failure line of the kind `key`: the first of a kind is written at once, its
  // repeats are counted and summarised at most every 30 s.
  void writeNetworkProbe(const QString& key, const QString& line) noexcept;

  // Called at the end of start and after every capture change, in the order added.
  void addCaptureListener(std::function<void()> listener);

  bool captureEnabled() const { return captureEnabled_; }
  LogSeverity level() const { return level_; }
  QString levelName() const { return logSeverityName(level_); }
  std::optional<WallTime> captureStartedAt() const { return captureStartedAt_; }
  bool hasStorage() const { return storageDirectory_.has_value(); }
  std::optional<QString> storageDirectory() const { return storageDirectory_; }
  bool started() const { return started_; }
  const QString& session() const { return session_; }
  LogRedactor& redactor() { return redactor_; }

  std::int64_t droppedEntries() const { return droppedEntries_; }
  std::int64_t timelineEvictionsThisRun() const { return timelineEvictions_; }
  std::int64_t timelineExpirationsThisRun() const { return timelineExpirations_; }
  std::int64_t coalescedEntriesThisRun() const { return coalescedEntries_; }
  std::size_t pendingCount() const { return pending_.entries.size(); }

 Q_SIGNALS:
  // Emitted at most once per 150 ms after writes, capture changes, the end of start, clearing
  // and a switch to memory-only storage.
  void changed();
  // Emitted with the same delay, and only when the properties of the group changed.
  void captureChanged();
  void storageChanged();

 private:
  struct Queue {
    Queue(std::size_t entryLimit, std::int64_t byteLimit)
        : maxEntries(entryLimit), maxBytes(byteLimit) {}
    std::size_t maxEntries;
    std::int64_t maxBytes;
    std::deque<AppLogEntry> entries;
    std::int64_t bytes = 0;
    // Appends, then drops the oldest while a limit is exceeded; returns how many went.
    std::int64_t push(AppLogEntry entry);
    void clear();
  };

  struct RepeatedLog {
    QString key;
    WallTime windowStart;
    QString firstSample;
    std::int64_t repeats = 0;
  };

  // An entry written in the last window, and how often it came again since: identical entries
  // within the window are that entry and one summary with the count.
  struct RepeatedEntry {
    AppLogEntry::Fields fields;
    WallTime windowStart;
    WallTime lastAt;
    std::int64_t repeats = 0;
  };

  bool passesGate(LogSeverity severity, bool essential) const;
  void writeFields(AppLogEntry::Fields fields);
  // Writes the summary of the record's uncounted repeats, if any, and starts its next window.
  void summariseRepeats(RepeatedEntry& record);
  // Summarises every record whose window has run by `now` and forgets the quiet ones.
  void closeRepeatWindows(WallTime now);
  // Summarises every record now; `forget` then drops them all.
  void summariseAllRepeats(bool forget);
  void scheduleRepeatSummary();
  void appendToTails(const AppLogEntry& entry);
  void scheduleSave();
  void scheduleNotification();
  std::shared_ptr<Completer<>> startFlush();
  QCoro::Task<> runFlush(std::shared_ptr<Completer<>> done);
  QCoro::Task<> runStart(std::shared_ptr<Completer<>> done);
  // Runs a file step on the serial chain; a failure switches the log to memory-only.
  QCoro::Task<> fileStep(std::function<QCoro::Task<>()> step);
  QCoro::Task<> writeStep();
  QCoro::Task<> deleteStep();
  void callCaptureListeners();
  std::optional<AppLogEntry> readEntry(const Json& value, WallTime now) const;
  void summarise(RepeatedLog& record);
  // Summarises every network-probe record; the records remain.
  void summariseProbeRepeats();
  Json settingsJson() const;
  QString logFolder() const;
  // Emits the signal of each property group that changed since it was last announced, then
  // `changed`.
  void announce();
  struct Shown {
    bool captureEnabled = false;
    LogSeverity level = LogSeverity::debug;
    bool started = false;
    bool persistent = false;
  };
  Shown shownNow() const;

  Clock& clock_;
  QString supportFolder_;
  QString session_;
  LogRedactor redactor_;

  bool captureEnabled_ = false;
  LogSeverity level_ = LogSeverity::debug;
  std::optional<WallTime> captureStartedAt_;
  bool settingsDirty_ = false;
  std::optional<QString> storageDirectory_;
  bool started_ = false;

  Queue timeline_{kTimelineEntryLimit, kTimelineByteLimit};
  Queue errorTail_{kTailEntryLimit, kTailByteLimit};
  Queue eventTail_{kTailEntryLimit, kTailByteLimit};
  Queue pending_{kTimelineEntryLimit, kTimelineByteLimit};

  std::int64_t lastSequence_ = 0;
  std::int64_t droppedEntries_ = 0;
  std::int64_t timelineEvictions_ = 0;
  std::int64_t timelineExpirations_ = 0;
  std::int64_t coalescedEntries_ = 0;

  std::vector<RepeatedLog> repeats_;         // oldest first
  std::deque<RepeatedEntry> recentEntries_;  // oldest first, at most kMaxRepeatRecords
  std::vector<std::function<void()>> captureListeners_;

  Timer saveTimer_;
  Timer notifyTimer_;
  Shown shown_;
  Timer repeatTimer_;  // the end of the first window that holds repeats
  WallTime repeatDue_{};
  std::shared_ptr<Completer<>> startDone_;
  std::shared_ptr<Completer<>> flushInFlight_;
  SerialChain chain_;
  // Lets work that comes back from the worker thread see whether the log still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillmarsh
