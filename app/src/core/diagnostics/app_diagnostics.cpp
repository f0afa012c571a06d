/*
 * Keeps a bounded list of application events in memory, mirrors it to one JSON file per launch and
 * builds a text report from it. The start sequence loads the version, scans the folder for earlier
 * journals, takes over the newest one's validated events and only then names this launch's file.
 * Until that point, and after a failed write, events stay in memory alone. Each recorded event can
 * arm a short timer, whose flush rewrites the whole list on a worker thread. Overlapping flushes
 * share one completer, and clearing waits for both the start and a running write.
 */
#include "core/diagnostics/app_diagnostics.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <QtGlobal>

#include <QCoro/QCoroFuture>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/core/time_text.h"

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

constexpr auto kSaveDelay = 250ms;
// In microseconds: 7 days x 86,400 s x 1,000,000 = 604,800,000,000.
constexpr auto kMaxAge = Micros(604'800'000'000);
// One day: 24 x 3,600 x 1,000 ms.
constexpr std::int64_t kMaxDurationMs = 86'400'000;

// The position of a name is the numeric value of its enumerator, so the order must follow
// DiagnosticEvent. The names are also what journals store: after a rename, events under the old
// name in earlier files fail validation and are dropped.
constexpr std::array<const char*, 18> kEventNames = {
    "startup",         "bootstrap",           "accountSync",         "authentication",
    "tokenRenewal",    "sipRegistration",     "sipTransport",        "sipError",
    "queueConnection", "queueSnapshot",       "queueCommand",        "conferenceProvisioning",
    "conferenceOperation", "conferenceCleanup", "power",             "phoneLink",
    "frameworkError",  "platformError"};
// Ordered like DiagnosticResult, as the states below are like DiagnosticState. An unknown name in
// an earlier file costs only that field, not the event.
constexpr std::array<const char*, 5> kResultNames = {"started", "succeeded", "failed",
                                                     "incomplete", "stopped"};
constexpr std::array<const char*, 17> kStateNames = {
    "idle",    "connecting",   "connected",       "disconnected",    "registered",
    "unregistered", "failed",  "live",            "reconnecting",    "offline",
    "error",   "willSleep",    "didWake",         "conferenceArmed", "conferenceHostPresent",
    "conferenceConsulting",    "conferenceMerged"};

// The index of the matching entry becomes the enumerator. The comparison is exact, so "Failed"
// does not find "failed".
template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char*, N>& names, QStringView name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return Enum(i);
  }
  return std::nullopt;
}

// Gives the text only when it equals an entry of the table; a missing key, a value that is not a
// string and an unknown name all give none. This keeps free text in a journal file out of the
// report.
template <std::size_t N>
std::optional<std::string> knownName(const Json& object, const char* key,
                                     const std::array<const char*, N>& names) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  for (const char* name : names) {
    if (text == name) return text;
  }
  return std::nullopt;
}

// An integer of any JSON integer kind, clamped into the range of int64.
std::optional<std::int64_t> integerOf(const Json& value) {
  // Tested first, because is_number_integer is true for unsigned values as well. A value of 2^63
  // or more becomes 2^63 - 1 instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto big = value.get<std::uint64_t>();
    return big > std::uint64_t(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : std::int64_t(big);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Accepts names such as diagnostics-123-45.json. It must stay in step with the name built in
// runStart, since the scan and clear find journals only through it and leave other files in the
// folder alone.
const QRegularExpression& journalNamePattern() {
  static const QRegularExpression pattern(QStringLiteral("^diagnostics-\\d+-\\d+\\.json$"));
  return pattern;
}

WallTime modificationTime(const QFileInfo& info) {
  return WallTime(std::chrono::milliseconds(
      info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch()));
}

// The journal files of the folder: plain files (not links) whose names match.
QFileInfoList journalFiles(const QString& folder) {
  QFileInfoList found;
  const QDir dir(folder);
  for (const QFileInfo& info :
       dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot)) {
    if (info.isSymLink() || !info.isFile()) continue;
    if (!journalNamePattern().match(info.fileName()).hasMatch()) continue;
    found << info;
  }
  return found;
}

struct EarlierFile {
  QString path;
  WallTime modified;
};

// ok stays false only when the folder cannot be created, and runStart then opens no journal. An
// empty folder gives ok with nothing kept; newest is also missing when the newest file could not
// be opened.
struct FolderScan {
  bool ok = false;
  std::vector<EarlierFile> kept;  // newest first
  std::optional<QByteArray> newest;
};

// Creates the folder, deletes the journal files that are too large or too old, and reads the
// newest of the others.
FolderScan scanFolder(const QString& folder, WallTime now) {
  FolderScan scan;
  if (!QDir().mkpath(folder)) return scan;
  for (const QFileInfo& info : journalFiles(folder)) {
    const WallTime modified = modificationTime(info);
    // A file exactly at the size limit or exactly 7 days old stays. A modification time in the
    // future gives a negative age, so that file stays too.
    if (info.size() > AppDiagnostics::kFileSizeLimit || now - modified > kMaxAge) {
      QFile::remove(info.filePath());  // a failed deletion is ignored
      continue;
    }
    scan.kept.push_back({info.filePath(), modified});
  }
  // Newest first matters twice: the front file is the one read below, and runStart deletes from
  // the tail by index.
  std::stable_sort(scan.kept.begin(), scan.kept.end(),
                   [](const EarlierFile& a, const EarlierFile& b) { return a.modified > b.modified; });
  if (!scan.kept.empty()) {
    QFile file(scan.kept.front().path);
    // The size is checked again because the file may have grown since the listing, and the read
    // itself is bounded for the same reason.
    if (file.size() <= AppDiagnostics::kFileSizeLimit && file.open(QIODevice::ReadOnly)) {
      scan.newest = file.read(AppDiagnostics::kFileSizeLimit + 1);
    }
  }
  scan.ok = true;
  return scan;
}

// Replaces the whole content of the file, flushed to the disk.
bool writeJournal(const QString& path, const std::string& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) return false;
  // QFile's own buffer has to reach the system first, as the call on the handle below can only
  // commit what the system has been given.
  if (!file.flush()) return false;
#ifdef Q_OS_WIN
  return _commit(file.handle()) == 0;
#else
  return ::fsync(file.handle()) == 0;
#endif
}

// Deletes every journal file of the folder; the first failure ends the deletions.
void deleteJournals(const QString& folder) {
  // This includes the running launch's own file, which clear then writes again.
  for (const QFileInfo& info : journalFiles(folder)) {
    if (!QFile::remove(info.filePath())) return;
  }
}

// The platform this program runs on, as the report names it.
QString platformName() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return QSysInfo::kernelType();
#endif
}

QString buildMode() {
#ifdef NDEBUG
  return QStringLiteral("release");
#else
  return QStringLiteral("debug");
#endif
}

// The first blank-separated word of the version of the runtime (Qt) the library runs on.
QString runtimeVersion() {
  return QString::fromLatin1(qVersion()).section(u' ', 0, 0);
}

}  // namespace

QString diagnosticEventName(DiagnosticEvent event) {
  // A value outside the table makes at() throw std::out_of_range. In record that happens inside
  // the try block and costs only the event.
  return QString::fromLatin1(kEventNames.at(std::size_t(event)));
}
QString diagnosticResultName(DiagnosticResult result) {
  return QString::fromLatin1(kResultNames.at(std::size_t(result)));
}
QString diagnosticStateName(DiagnosticState state) {
  return QString::fromLatin1(kStateNames.at(std::size_t(state)));
}
std::optional<DiagnosticEvent> diagnosticEventFromName(QStringView name) {
  return fromName<DiagnosticEvent>(kEventNames, name);
}
std::optional<DiagnosticResult> diagnosticResultFromName(QStringView name) {
  return fromName<DiagnosticResult>(kResultNames, name);
}
std::optional<DiagnosticState> diagnosticStateFromName(QStringView name) {
  return fromName<DiagnosticState>(kStateNames, name);
}

// Builds new objects from checked fields instead of copying the elements, so unknown keys
// disappear. An element without a known event name or a readable time is dropped whole, while a
// bad optional field is merely left out. Input of the wrong shape gives an empty array.
Json validatePreviousJournal(const Json& journal) {
  Json kept = Json::array();
  if (!journal.is_object()) return kept;
  const auto events = journal.find("events");
  if (events == journal.end() || !events->is_array()) return kept;
  const std::size_t size = events->size();
  // Only the last elements count: were the limit 100, a file with 130 would be read from index 30.
  // Elements dropped below are not made up for with older ones.
  const std::size_t first = size > AppDiagnostics::kEventLimit ? size - AppDiagnostics::kEventLimit : 0;
  for (std::size_t i = first; i < size; ++i) {
    const Json& element = (*events)[i];
    if (!element.is_object()) continue;
    const auto event = knownName(element, "event", kEventNames);
    if (!event) continue;
    const auto at = element.find("at");
    if (at == element.end() || !at->is_string()) continue;
    const auto time = parseTime(at->get_ref<const std::string&>());
    if (!time) continue;

    Json object = Json::object();
    // Parsed and formatted again, so the time has the same form as those record writes.
    object["at"] = formatUtcTime(*time);
    object["event"] = *event;
    if (const auto result = knownName(element, "result", kResultNames)) object["result"] = *result;
    if (const auto state = knownName(element, "state", kStateNames)) object["state"] = *state;
    if (const auto status = element.find("httpStatus"); status != element.end()) {
      const auto value = integerOf(*status);
      // A status out of range is left out, whereas a duration is clamped: 600 vanishes, but -5 ms
      // becomes 0 and 90,000,000 ms becomes 86,400,000.
      if (value && *value >= 100 && *value <= 599) object["httpStatus"] = *value;
    }
    if (const auto duration = element.find("durationMs"); duration != element.end()) {
      if (const auto value = integerOf(*duration)) {
        object["durationMs"] = std::clamp<std::int64_t>(*value, 0, kMaxDurationMs);
      }
    }
    kept.push_back(std::move(object));
  }
  return kept;
}

// ---------------------------------------------------------------------------------------------

AppDiagnostics& AppDiagnostics::instance() {
  // Never deleted, so its destructor does not run at program exit and late callers still find a
  // live object.
  static AppDiagnostics* const journal = new AppDiagnostics();
  return *journal;
}

AppDiagnostics::AppDiagnostics(AppDiagnosticsOptions options)
    : clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      supportFolder_(std::move(options.supportFolder)),
      loadVersion_(std::move(options.loadVersion)),
      processId_(options.processId ? *options.processId
                                   : std::int64_t(QCoreApplication::applicationPid())),
      saveTimer_(clock_) {
  if (!loadVersion_) {
    Clock* clock = &clock_;
    loadVersion_ = [clock]() { return AppVersion::load(readPackageInfo, *clock); };
  }
}

AppDiagnostics::~AppDiagnostics() = default;

// May be called before start: the event then waits in the list, and the flush at the end of
// runStart writes it.
void AppDiagnostics::record(DiagnosticEvent event, const DiagnosticDetails& details) noexcept {
  try {
    QString line = diagnosticEventName(event);
    if (details.result) line += u' ' + diagnosticResultName(*details.result);
    if (details.state) line += u' ' + diagnosticStateName(*details.state);
    if (details.httpStatus) line += QStringLiteral(" HTTP ") + QString::number(*details.httpStatus);
    LogDetails logDetails;
    logDetails.essential = true;
    log_.write(details.result == DiagnosticResult::failed ? LogSeverity::error : LogSeverity::info,
               LogSource::app, line, logDetails);

    // Tells a running flush that its snapshot is out of date; runFlush compares this count after
    // each write.
    ++recordCount_;

    Json object = Json::object();
    object["at"] = formatUtcTime(clock_.now());
    object["event"] = kEventNames.at(std::size_t(event));
    if (details.result) object["result"] = kResultNames.at(std::size_t(*details.result));
    if (details.state) object["state"] = kStateNames.at(std::size_t(*details.state));
    // The log line above carries the status as given; only the journal is limited to 100 to 599.
    if (details.httpStatus && *details.httpStatus >= 100 && *details.httpStatus <= 599) {
      object["httpStatus"] = *details.httpStatus;
    }
    events_.push_back(std::move(object));
    while (events_.size() > kEventLimit) events_.pop_front();

    // A timer already running is left alone, so a steady stream of events cannot keep putting the
    // save off. Without a journal file there is nothing to save to.
    if (journalFile_ && !saveTimer_.isActive()) {
      saveTimer_.startSingleShot(kSaveDelay, [this]() { startFlush(); });
    }
  } catch (...) {
    // A record must never fail its caller; the event is lost.
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

QCoro::Task<> AppDiagnostics::flush() {
  // Keeps its own reference to the completer, because runFlush drops writeInFlight_ before
  // completing it.
  const auto done = startFlush();
  co_await done->future();
}

// Joins the write in flight when there is one. That covers newer events too, because the loop in
// runFlush goes round again for them. Without a journal file the completer comes back already
// completed, so callers do not hang.
std::shared_ptr<Completer<>> AppDiagnostics::startFlush() {
  saveTimer_.stop();
  if (writeInFlight_) return writeInFlight_;
  auto done = std::make_shared<Completer<>>();
  if (!journalFile_) {
    done->complete();
    return done;
  }
  // Set before the call, because a QCoro task starts running at once and runFlush resets this
  // field at its end.
  writeInFlight_ = done;
  detach(runFlush(done), [](std::exception_ptr) {});
  return done;
}

QCoro::Task<> AppDiagnostics::runFlush(std::shared_ptr<Completer<>> done) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  while (journalFile_) {
    // Count, path and events are taken without a suspension in between, so the count describes
    // exactly what this snapshot holds.
    const std::uint64_t count = recordCount_;
    const QString file = *journalFile_;
    Json content = Json::object();
    content["events"] = Json::array();
    for (const Json& event : events_) content["events"].push_back(event);
    std::string bytes = dumpJson(content);

    // The worker gets its own path and bytes and touches no member, so record may change the list
    // meanwhile.
    auto writing = QtConcurrent::run(
        [file, bytes = std::move(bytes)]() { return writeJournal(file, bytes); });
    const bool written = co_await core::guarded(wanted, writing);

    if (!written) {
      // One failed write ends saving for this launch: record arms no more timers and the report
      // says "memory". The events themselves stay.
      journalFile_.reset();
      break;
    }
    // With a count of 7 at the snapshot and 9 after the write, the loop writes the whole list
    // again, so a caller that joined late is not told too early that its event is saved.
    if (recordCount_ == count || journalFile_ != file) break;
  }
  // Cleared before completing, so a resumed waiter that flushes again starts a new write instead
  // of joining the finished one.
  if (writeInFlight_ == done) writeInFlight_.reset();
  done->complete();
}

// ---------------------------------------------------------------------------------------------
// Start and clearing

QString AppDiagnostics::journalFolder() const {
  // A folder given in the options wins over the platform's. The exception below is caught in
  // runStart, which then goes on without a file.
  QString support = supportFolder_;
  if (support.isEmpty()) support = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  // Without a support folder the path would fall back to the file system's root.
  if (support.isEmpty()) throw std::runtime_error("No application-support folder");
  return support + QStringLiteral("/diagnostics");
}

QCoro::Task<> AppDiagnostics::start() {
  // The completer is kept for good, so the start sequence runs once and later calls wait for that
  // same run.
  if (!startDone_) {
    startDone_ = std::make_shared<Completer<>>();
    detach(runStart(startDone_), [](std::exception_ptr) {});
  }
  const auto done = startDone_;
  co_await done->future();
}

QCoro::Task<> AppDiagnostics::runStart(std::shared_ptr<Completer<>> done) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  AppVersion version = AppVersion::unavailable();
  try {
    // The loader is called inside the try block, so one that throws before returning its task is
    // caught as well.
    auto loading = loadVersion_();
    version = co_await std::move(loading);
  } catch (...) {
    // The version stays unavailable; the journal starts all the same.
  }
  // explicit: a failed load, swallowed above, stops here too
  if (!wanted) co_return;
  version_ = std::move(version);

  std::optional<QString> opened;
  try {
    const QString folder = journalFolder();
    // Read here and handed over, so the worker does not use the clock itself.
    const WallTime now = clock_.now();
    auto scanning = QtConcurrent::run([folder, now]() { return scanFolder(folder, now); });
    const FolderScan scan = co_await core::guarded(wanted, scanning);

    if (scan.ok) {
      if (scan.newest) {
        previousLaunch_ = validatePreviousJournal(parseJson(
            std::string_view(scan.newest->constData(), std::size_t(scan.newest->size()))));
      }
      // The five newest remain while they are at most 7 days old now; the others go.
      const WallTime later = clock_.now();
      QStringList doomed;
      for (std::size_t i = 0; i < scan.kept.size(); ++i) {
        // The index is the rank by age: with five to keep and seven found, those at 5 and 6 go
        // however young they are. Age is measured again because time has passed since the scan.
        if (i >= std::size_t(kKeptEarlierFiles) || later - scan.kept[i].modified > kMaxAge) {
          doomed << scan.kept[i].path;
        }
      }
      if (!doomed.isEmpty()) {
        auto deleting = QtConcurrent::run([doomed]() {
          for (const QString& path : doomed) QFile::remove(path);  // failures are ignored
        });
        co_await core::guarded(wanted, deleting);
      }
      // The process id keeps two processes that start at the same instant apart. The name must
      // match journalNamePattern, or later launches would neither read nor delete the file.
      opened = QStringLiteral("%1/diagnostics-%2-%3.json")
                   .arg(folder)
                   .arg(clock_.now().time_since_epoch().count())
                   .arg(processId_);
    }
  } catch (...) {
    // A failure anywhere in the block leaves this launch without a file.
    opened.reset();
  }

  journalFile_ = opened;
  // The first flush creates the file at once, with the events recorded while the start was under
  // way.
  if (journalFile_) {
    auto flushing = flush();
    co_await core::guarded(wanted, std::move(flushing));
  }
  done->complete();
}

QCoro::Task<> AppDiagnostics::clear() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // The start has to finish first: it fills previousLaunch_ and opens the journal, and doing so
  // after the clearing would bring old events back.
  if (const auto started = startDone_) {
    co_await core::guarded(wanted, started->future());
  }
  saveTimer_.stop();
  // A write still running could otherwise put the old events back on the disk after the deletion.
  if (const auto writing = writeInFlight_) co_await core::guarded(wanted, writing->future());

  events_.clear();
  previousLaunch_ = Json::array();
  // Clearing counts as a change, so a flush whose snapshot was taken earlier writes again with the
  // current list.
  ++recordCount_;

  if (journalFile_) {
    const QString folder = QFileInfo(*journalFile_).absolutePath();
    auto deleting = QtConcurrent::run([folder]() { deleteJournals(folder); });
    co_await core::guarded(wanted, deleting);
    auto flushing = flush();
    co_await std::move(flushing);
  }
}

// ---------------------------------------------------------------------------------------------
// Report

QString AppDiagnostics::report() const {
  // Built from memory alone, without reading the disk, so it can be asked for at any stage of the
  // start.
  Json report = Json::object();
  report["format"] = 1;
  report["app"] = "Quillmarsh";
  report["platform"] = platformName();
  const Json version = version_.toJson();
  // The version's fields go into the top level. One with the same key as a field set above
  // replaces it, while the fields set below replace the version's.
  for (const auto& item : version.items()) report[item.key()] = item.value();
  report["mode"] = buildMode();
  report["runtime"] = runtimeVersion();
  report["persistence"] = journalFile_ ? "local" : "memory";
  report["previousLaunch"] = previousLaunch_;
  report["events"] = Json::array();
  for (const Json& event : events_) report["events"].push_back(event);
  return QString::fromStdString(dumpJson(report, 2));
}

}  // namespace quillmarsh
