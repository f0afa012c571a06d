#pragma once
// The journal of the application's lifecycle milestones: start-up, bootstrap, sign-in, token
// renewal, synchronisation, SIP registration and transport, queue and conference steps, power
// notices, phone links and unhandled errors.
//
//   auto& journal = AppDiagnostics::instance();
//   journal.record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
//   journal.record(DiagnosticEvent::conferenceProvisioning,
//                  {.result = DiagnosticResult::failed, .httpStatus = 503});
//   // A phase of another enumeration, mapped by its name (raises when there is no namesake):
//   journal.record(DiagnosticEvent::sipRegistration,
//                  {.state = diagnosticStateFromName(u"registered").value()});
//
// `record` never raises and never waits for a file. Every record is also an essential entry of
// the structured log (source app; error when the result is failed, else info). The journal keeps
// the last 256 events of the run, writes them to "diagnostics-<µs>-<pid>.json" in the folder
// "diagnostics" under the application-support folder 250 ms after a record, reads the newest
// earlier journal at start as the previous launch, and keeps the five newest earlier files.
//
// Everything here runs on the application's event loop; file work runs on a worker thread and
// its results come back to the loop.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QStringView>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "core/lifetime/still_current.h"
#include "core/platform/app_version.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

enum class DiagnosticEvent {
  startup,
  bootstrap,
  accountSync,
  authentication,
  tokenRenewal,
  sipRegistration,
  sipTransport,
  sipError,
  queueConnection,
  queueSnapshot,
  queueCommand,
  conferenceProvisioning,
  conferenceOperation,
  conferenceCleanup,
  power,
  phoneLink,
  frameworkError,
  platformError,
};

enum class DiagnosticResult { started, succeeded, failed, incomplete, stopped };

// Holds by name every phase of the voice registration (idle, connecting, registered,
// unregistered, failed), of the voice transport (idle, connecting, connected, disconnected) and
// of the queue connection (connecting, live, reconnecting, offline, error): their users map a
// phase here by looking its name up.
enum class DiagnosticState {
  idle,
  connecting,
  connected,
  disconnected,
  registered,
  unregistered,
  failed,
  live,
  reconnecting,
  offline,
  error,
  willSleep,
  didWake,
  conferenceArmed,
  conferenceHostPresent,
  conferenceConsulting,
  conferenceMerged,
};

QString diagnosticEventName(DiagnosticEvent event);
QString diagnosticResultName(DiagnosticResult result);
QString diagnosticStateName(DiagnosticState state);
std::optional<DiagnosticEvent> diagnosticEventFromName(QStringView name);
std::optional<DiagnosticResult> diagnosticResultFromName(QStringView name);
std::optional<DiagnosticState> diagnosticStateFromName(QStringView name);

// The named details of `AppDiagnostics::record`.
struct DiagnosticDetails {
  std::optional<DiagnosticResult> result{};
  std::optional<DiagnosticState> state{};
  // Shown in the log line whatever its value; kept in the event only from 100 to 599.
  std::optional<int> httpStatus{};
};

// The events of an earlier journal as they may be trusted: at most the last 256 elements of its
// "events", each an object with a known "event" and a readable "at", rewritten with "at" in UTC
// and only the known "result", "state", an "httpStatus" from 100 to 599 and a "durationMs"
// clamped to 0..86,400,000. Anything that is not such a journal gives an empty list.
Json validatePreviousJournal(const Json& journal);

struct AppDiagnosticsOptions {
  // The clock for every time read and timer; the system clock when null.
  Clock* clock = nullptr;
  // The application-support folder; the journal lives in its "diagnostics". When empty, the
  // platform's per-user application-support folder, looked up at start.
  QString supportFolder{};
  // The log every record also goes to; AppLog::instance() when null.
  AppLog* log = nullptr;
  // Loads the version at start; AppVersion::load on the journal's clock when empty.
  std::function<QCoro::Task<AppVersion>()> loadVersion{};
  // The process id in the journal's file name; the running process's when unset.
  std::optional<std::int64_t> processId{};
};

class AppDiagnostics {
 public:
  static constexpr std::size_t kEventLimit = 256;
  static constexpr std::int64_t kFileSizeLimit = 131072;
  static constexpr int kKeptEarlierFiles = 5;

  // The one journal of the run, on the system clock, the platform's application-support folder
  // and AppLog::instance(). Never destroyed.
  static AppDiagnostics& instance();

  // A journal of its own (tests). Destroy it only when no start, flush or clear is in flight.
  explicit AppDiagnostics(AppDiagnosticsOptions options = {});
  ~AppDiagnostics();
  AppDiagnostics(const AppDiagnostics&) = delete;
  AppDiagnostics& operator=(const AppDiagnostics&) = delete;

  void record(DiagnosticEvent event, const DiagnosticDetails& details = {}) noexcept;

  // Loads the version, clears out old journal files, reads the previous launch and opens this
  // run's file, writing what was recorded before. Called once by the entry routine, which does
  // not wait for it; later calls wait for the same start. Never raises: a failure leaves the
  // journal memory-only.
  QCoro::Task<> start();
  // Completes when this run's file holds every event recorded before the call (at once without
  // a file). While a write is in flight, waits for that one: it writes again until no record
  // came in while it wrote.
  QCoro::Task<> flush();
  // Empties the events and the previous launch, deletes every journal file and writes this
  // run's file again, empty.
  QCoro::Task<> clear();

  // The journal's part of the troubleshooting report, as JSON text indented by two spaces.
  QString report() const;

  // This run's events, oldest first, as written to the file.
  const std::deque<Json>& events() const { return events_; }
  const Json& previousLaunch() const { return previousLaunch_; }
  const AppVersion& version() const { return version_; }
  // This run's journal file, or none before start, after a failed start or a failed write.
  const std::optional<QString>& journalFile() const { return journalFile_; }
  AppLog& log() const { return log_; }

 private:
  std::shared_ptr<Completer<>> startFlush();
  QCoro::Task<> runFlush(std::shared_ptr<Completer<>> done);
  QCoro::Task<> runStart(std::shared_ptr<Completer<>> done);
  QString journalFolder() const;

  Clock& clock_;
  AppLog& log_;
  QString supportFolder_;
  std::function<QCoro::Task<AppVersion>()> loadVersion_;
  std::int64_t processId_;

  AppVersion version_;
  std::deque<Json> events_;
  Json previousLaunch_ = Json::array();
  std::optional<QString> journalFile_;
  std::uint64_t recordCount_ = 0;

  Timer saveTimer_;
  std::shared_ptr<Completer<>> writeInFlight_;
  std::shared_ptr<Completer<>> startDone_;
  // Tells a coroutine that resumes after a file operation on a worker whether the journal still
  // exists.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
