/*
 * Takes messages from any part of the program, strips secrets from them, folds repeats into
 * counts, and keeps the result in bounded queues in memory that a delayed step copies to files. A
 * written entry goes through the gate, the redactor and the repeat check, then gets its sequence
 * number and lands in the tails and in the pending queue, which the next flush hands to a worker.
 * Nothing reaches the disk until the start step has read the earlier files and set the storage
 * folder; a failed file step clears that folder and leaves the log in memory. Reading, reporting
 * and saving first write out the repeat counts still held back, so those calls can themselves add
 * entries.
 */
#include "core/diagnostics/app_log.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include <QHashFunctions>
#include <QMetaMethod>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include "core/diagnostics/app_log_files.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

// Seven days: 604,800 seconds of 86,400 a day. The report states the same age as a plain 7, so the
// two must change together.
constexpr auto kMaxAge = Micros(604'800'000'000);
// Five minutes of tolerance for entries in the files that lie ahead of the present clock; anything
// later is refused when read.
constexpr auto kMaxAhead = Micros(300'000'000);
constexpr auto kSaveDelay = 300ms;
constexpr auto kNotifyDelay = 150ms;
// One microsecond short of 30 seconds because the checks use "greater than": a repeat exactly
// 30,000,000 µs after the window's start already falls outside it.
constexpr auto kProbeWindow = Micros(29'999'999);
constexpr int kOperationLimit = 120;
constexpr int kStackLimit = 8192;

// Indexed by the enumerator's number, so the order must follow LogSeverity. The names are also
// stored in the files and looked up again at the next start; a renamed level makes older entries
// unreadable.
constexpr std::array<const char*, 5> kSeverityNames = {"trace", "debug", "info", "warning",
                                                       "error"};
// Indexed by LogSource in the same way. An entry in a file whose source is not listed here is
// skipped on reading.
constexpr std::array<const char*, 13> kSourceNames = {
    "app",     "sip",   "webrtc",     "network", "auth",          "storage", "contacts",
    "avatars", "queue", "conference", "audio",   "notifications", "settings"};

// Severities are compared by their number, so the enumeration has to run from the least to the
// most serious.
int rank(LogSeverity severity) {
  return int(severity);
}

// Sixteen lowercase hexadecimal digits, the form readEntry demands of a session. The lowest byte
// comes first, its high digit leading: bits ending in 0x1A give an id that begins "1a".
QString makeSessionId() {
  const quint64 bits = QRandomGenerator::system()->generate64();
  QString id;
  id.reserve(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int byte = 0; byte < 8; ++byte) {
    const unsigned value = unsigned(bits >> (8 * byte)) & 0xFF;
    id += QChar(kDigits[value >> 4]);
    id += QChar(kDigits[value & 0x0F]);
  }
  return id;
}

std::string utf8(const QString& text) {
  return text.toStdString();
}
QString fromUtf8(const std::string& text) {
  return QString::fromStdString(text);
}

using EntryKey = std::pair<QString, std::int64_t>;

// Keeps the first entry of each session and sequence pair.
template <typename Range>
std::vector<AppLogEntry> firstOfEach(const Range& entries) {
  // Sequence numbers start again in each run, so the number alone does not identify an entry; the
  // session has to be part of the key. The order of the input is kept, which lets callers sort
  // before or after.
  std::vector<AppLogEntry> kept;
  QSet<EntryKey> seen;
  for (const auto& entry : entries) {
    const EntryKey key{entry.session(), entry.sequence()};
    if (seen.contains(key)) continue;
    seen.insert(key);
    kept.push_back(entry);
  }
  return kept;
}

}  // namespace

QString logSeverityName(LogSeverity severity) {
  return QString::fromLatin1(kSeverityNames.at(std::size_t(severity)));
}

QString logSourceName(LogSource source) {
  return QString::fromLatin1(kSourceNames.at(std::size_t(source)));
}

std::optional<LogSeverity> logSeverityFromName(QStringView name) {
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (name == QLatin1String(kSeverityNames[i])) return LogSeverity(i);
  }
  return std::nullopt;
}

std::optional<LogSource> logSourceFromName(QStringView name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (name == QLatin1String(kSourceNames[i])) return LogSource(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Entries

namespace {

// Appends `text` as a JSON string the way dumpJson writes it: UTF-8, quotes, backslashes and
// controls escaped, nothing else (a lone surrogate becomes "?", as QString::toUtf8 makes it).
void appendJsonString(std::string& out, QStringView text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  // At most six bytes for one UTF-16 code unit (an escaped control), plus the quotes.
  out.resize(start + std::size_t(text.size()) * 6 + 2);
  char* o = out.data() + start;
  *o++ = '"';
  const char16_t* p = text.utf16();
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        *o++ = char(c);
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '"':
          *o++ = '"';
          break;
        case '\\':
          *o++ = '\\';
          break;
        case '\b':
          *o++ = 'b';
          break;
        case '\f':
          *o++ = 'f';
          break;
        case '\n':
          *o++ = 'n';
          break;
        case '\r':
          *o++ = 'r';
          break;
        case '\t':
          *o++ = 't';
          break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = kHex[c >> 4];
          *o++ = kHex[c & 0xF];
      }
      continue;
    }
    // A proper pair is joined into one code point and uses up both units, hence the extra step of
    // i. A half without its partner has no UTF-8 form and is replaced.
    if (QChar::isSurrogate(c)) {
      if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
        c = QChar::surrogateToUcs4(char16_t(c), p[i + 1]);
        ++i;
      } else {
        *o++ = '?';
        continue;
      }
    }
    if (c < 0x800) {
      *o++ = char(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *o++ = char(0xE0 | (c >> 12));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
    } else {
      *o++ = char(0xF0 | (c >> 18));
      *o++ = char(0x80 | ((c >> 12) & 0x3F));
      *o++ = char(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = char(0x80 | (c & 0x3F));
  }
  *o++ = '"';
  // Cuts the space reserved for the worst case back to what was written. The pointer o is valid
  // only up to here, since a resize may move the buffer.
  out.resize(std::size_t(o - out.data()));
}

// The entry's line: the same bytes as dumpJson(entry.toJson()), written directly because this
// runs for every entry and building the JSON object first costs more than the rest of a write.
std::string encodeLine(const AppLogEntry::Fields& f) {
  // Keys, their order and the conditions for optional ones must stay in step with
  // AppLogEntry::toJson. Time, level and source are copied without escaping because they come from
  // fixed formats and names; the free texts go through appendJsonString.
  std::string out;
  out.reserve(256);
  out += "{\"at\":\"";
  out += formatUtcTime(f.at);
  out += "\",\"session\":";
  appendJsonString(out, f.session);
  out += ",\"sequence\":";
  out += std::to_string(f.sequence);
  out += ",\"level\":\"";
  out += kSeverityNames.at(std::size_t(f.level));
  out += "\",\"source\":\"";
  out += kSourceNames.at(std::size_t(f.source));
  out += "\",\"message\":";
  appendJsonString(out, f.message);
  if (f.operation) {
    out += ",\"operation\":";
    appendJsonString(out, *f.operation);
  }
  if (f.correlation) {
    out += ",\"correlation\":";
    appendJsonString(out, *f.correlation);
  }
  if (f.stack) {
    out += ",\"stack\":";
    appendJsonString(out, *f.stack);
  }
  if (f.retain) out += ",\"retained\":true";
  out += '}';
  return out;
}

}  // namespace

// The line is encoded once, from the final fields, so cleaning, masking and numbering must all be
// finished before an entry is built.
AppLogEntry::AppLogEntry(Fields fields) {
  auto data = std::make_shared<Data>();
  data->fields = std::move(fields);
  data->encoded = encodeLine(data->fields);
  d_ = std::move(data);
}

// Builds the object for the report, while the stored line comes from encodeLine. A field added
// here has to be added there too, and readEntry has to learn it to survive a restart.
Json AppLogEntry::toJson() const {
  const Fields& f = d_->fields;
  Json json = Json::object();
  json["at"] = formatUtcTime(f.at);
  json["session"] = utf8(f.session);
  json["sequence"] = f.sequence;
  json["level"] = kSeverityNames.at(std::size_t(f.level));
  json["source"] = kSourceNames.at(std::size_t(f.source));
  json["message"] = utf8(f.message);
  if (f.operation) json["operation"] = utf8(*f.operation);
  if (f.correlation) json["correlation"] = utf8(*f.correlation);
  if (f.stack) json["stack"] = utf8(*f.stack);
  if (f.retain) json["retained"] = true;
  return json;
}

namespace {

// Where the free-text fields start in an entry's text line.
struct FieldStarts {
  qsizetype operation = -1;
  qsizetype message = -1;
  qsizetype stack = -1;
};

// The text line of an entry after its time: severity in capitals, "[source]", the operation,
// "#" and the correlation id, the message, and the stack trace on the following lines.
QString joinedFields(const AppLogEntry::Fields& f, FieldStarts* starts = nullptr) {
  FieldStarts at;
  QString text = logSeverityName(f.level).toUpper();
  text += QStringLiteral(" [") + logSourceName(f.source) + u']';
  if (f.operation) {
    text += u' ';
    at.operation = text.size();
    text += *f.operation;
  }
  if (f.correlation) text += QStringLiteral(" #") + *f.correlation;
  text += u' ';
  at.message = text.size();
  text += f.message;
  if (f.stack) {
    text += u'\n';
    at.stack = text.size();
    text += *f.stack;
  }
  if (starts) *starts = at;
  return text;
}

// Each field is cleaned on its own, so a secret whose parts sit in neighbouring fields is whole
// only in the text line that joins them. Every part of it is masked in the field it lies in,
// which keeps it out of the files and the report as well. (The time at the head of the line is
// left out: digits and separators, in the reader's local time.)
void maskSecretsAcrossFields(AppLogEntry::Fields& f, const LogRedactor& redactor) {
  if (!redactor.hasJoinableSecrets()) return;
  // Masking one part cannot join new ones; a second round only confirms that.
  for (int round = 0; round < 2; ++round) {
    FieldStarts starts;
    // Both the spans found and the field starts refer to the text joined in this round, before
    // anything is masked. Shortening the operation therefore does not disturb the offsets used for
    // the message; the next round joins the text afresh.
    const auto found = redactor.findJoinedSecrets(joinedFields(f, &starts));
    if (found.empty()) return;
    bool changed = false;
    auto mask = [&](QString& field, qsizetype start) {
      // Right to left, so that the places still to mask keep their offsets.
      for (auto it = found.rbegin(); it != found.rend(); ++it) {
        // Clips the span to this field and makes it relative to the field's start. A secret at
        // 13..19 with a message starting at 16 covers offsets 0..3 of the message; for a field it
        // does not touch, from is not below to.
        const qsizetype from = std::max(it->first, start) - start;
        const qsizetype to = std::min(it->second, start + field.size()) - start;
        if (from >= to) continue;
        field.replace(from, to - from, QStringLiteral("[redacted]"));
        changed = true;
      }
    };
    if (f.operation) mask(*f.operation, starts.operation);
    mask(f.message, starts.message);
    if (f.stack) mask(*f.stack, starts.stack);
    if (!changed) return;
  }
}

// Entries that say the same: everything but the time and the sequence.
bool sameEntry(const AppLogEntry::Fields& a, const AppLogEntry::Fields& b) {
  return a.level == b.level && a.source == b.source && a.retain == b.retain &&
         a.message == b.message && a.operation == b.operation && a.correlation == b.correlation &&
         a.stack == b.stack;
}

}  // namespace

QString AppLogEntry::text() const {
  // Shows the time in the reader's local zone, unlike the files and the report, which hold UTC.
  const Fields& f = d_->fields;
  return fromUtf8(formatLocalTime(f.at)) + u' ' + joinedFields(f);
}

// ---------------------------------------------------------------------------------------------
// Queues

std::int64_t AppLog::Queue::push(AppLogEntry entry) {
  // Adds first and trims afterwards, from the oldest end, until both limits hold. An entry that
  // alone exceeds maxBytes removes itself as well and leaves the queue empty; it counts as dropped
  // like the others.
  bytes += entry.byteLength();
  entries.push_back(std::move(entry));
  std::int64_t dropped = 0;
  while (!entries.empty() && (entries.size() > maxEntries || bytes > maxBytes)) {
    bytes -= entries.front().byteLength();
    entries.pop_front();
    ++dropped;
  }
  return dropped;
}

void AppLog::Queue::clear() {
  entries.clear();
  bytes = 0;
}

// ---------------------------------------------------------------------------------------------
// The log

AppLog& AppLog::instance() {
  // Allocated once and not deleted, so code that still logs while static objects are being
  // destroyed finds a live log.
  static AppLog* const log = new AppLog();
  return *log;
}

AppLog::AppLog(AppLogOptions options, QObject* parent)
    : QObject(parent),
      clock_(options.clock ? *options.clock : Clock::system()),
      supportFolder_(std::move(options.supportFolder)),
      session_(makeSessionId()),
      redactor_(session_),
      saveTimer_(clock_),
      notifyTimer_(clock_),
      repeatTimer_(clock_) {
  // The state at construction is the baseline for announce, which emits the capture and storage
  // signals only for a difference from it.
  shown_ = shownNow();
}

AppLog::~AppLog() = default;

bool AppLog::passesGate(LogSeverity severity, bool essential) const {
  // Warnings, errors and essential entries pass even while capture is off. Anything else needs
  // capture on and at least the chosen level: at debug, info passes and trace does not.
  if (essential || rank(severity) >= rank(LogSeverity::warning)) return true;
  return captureEnabled_ && rank(severity) >= rank(level_);
}

void AppLog::write(LogSeverity severity, LogSource source, const QString& message,
                   const LogDetails& details) noexcept {
  // Checked before any text is cleaned or copied, so an entry that is not wanted costs next to
  // nothing.
  if (!passesGate(severity, details.essential)) return;
  try {
    AppLogEntry::Fields fields;
    fields.at = clock_.now();
    fields.session = session_;
    fields.level = severity;
    fields.source = source;
    // The error is made into clean text by itself, and the joined text is cleaned once more, so
    // that what takes shape only across the colon is examined too.
    if (details.error.isNone()) {
      fields.message = redactor_.clean(message);
    } else {
      fields.message =
          redactor_.clean(message + QStringLiteral(": ") + redactor_.clean(details.error));
    }
    if (details.operation) fields.operation = redactor_.clean(*details.operation, kOperationLimit);
    if (!details.correlationId.isNone()) {
      fields.correlation = redactor_.correlation(details.correlationId);
    }
    if (!details.stackTrace.isNone())
      fields.stack = redactor_.clean(details.stackTrace, kStackLimit);
    // An essential entry is also a retained one. It therefore goes into the event tail and is
    // exempt from the folding of repeats below.
    fields.retain = details.retain || details.essential;
    maskSecretsAcrossFields(fields, redactor_);

    // The same entry again within its window (a native library repeating one warning, a loop
    // of identical failures) is counted, not written: the count goes into one summary, written
    // when the window has run, when the record makes room for a newer one, or when the log is
    // read, saved or reported.
    // Events (retained entries: call and audio records, lifecycle lines) are each kept as
    // written; their data is read back entry by entry.
    closeRepeatWindows(fields.at);
    if (fields.retain) {
      writeFields(std::move(fields));
      return;
    }
    // The comparison works on cleaned and masked fields, so two messages that differ only in what
    // was masked count as the same. Windows that have run were closed just before; an entry whose
    // record was dropped there is written in full again.
    const auto found =
        std::find_if(recentEntries_.begin(), recentEntries_.end(),
                     [&](const RepeatedEntry& record) { return sameEntry(record.fields, fields); });
    if (found != recentEntries_.end()) {
      ++found->repeats;
      found->lastAt = fields.at;
      // A folded entry takes no sequence number and enters no queue; only its record and this
      // counter change. The timer makes sure the count is written even when nothing else is
      // logged.
      ++coalescedEntries_;
      scheduleRepeatSummary();
      return;
    }
    // The front is the record added first, not the one repeated least recently. It is moved out
    // before it is removed, and its summary is written before the new entry, so it gets the lower
    // sequence number.
    if (recentEntries_.size() >= std::size_t(kMaxRepeatRecords)) {
      RepeatedEntry oldest = std::move(recentEntries_.front());
      recentEntries_.pop_front();
      summariseRepeats(oldest);
    }
    // The record needs its own copy of the fields, so this has to come before they are moved into
    // writeFields.
    recentEntries_.push_back(RepeatedEntry{fields, fields.at, fields.at, 0});
    writeFields(std::move(fields));
  } catch (...) {
    // The entry is lost; the writer must never fail because of the log.
  }
}

void AppLog::writeFields(AppLogEntry::Fields fields) {
  // Numbers are given out here, after the gate and the repeat check, so those leave no gaps; the
  // first entry of a run is 1. Summaries come straight here too, past both checks, and so cannot
  // be folded themselves.
  fields.sequence = ++lastSequence_;
  const AppLogEntry entry(std::move(fields));
  appendToTails(entry);
  // Counts entries pushed out of the queue for the files before they were saved. They may still be
  // in the tails; without storage nothing empties this queue, so it runs at its limits.
  droppedEntries_ += pending_.push(entry);
  scheduleSave();
  scheduleNotification();
}

void AppLog::summariseRepeats(RepeatedEntry& record) {
  // After a summary the record stays and its next window begins at the last repeat. With the entry
  // at 0 s and repeats at 10 s and 20 s, closing at 31 s writes "Repeated 2 more times since" the
  // time of 0 s, dated 20 s, and the new window starts at 20 s.
  if (record.repeats == 0) return;
  // The count leads, so that cutting a long message never cuts the count; the summary stands
  // where the last repeat came. The message is already clean, and our own words hold nothing
  // to scrub (cleaning again would take a count of seven digits for a phone number).
  AppLogEntry::Fields fields = record.fields;
  fields.at = record.lastAt;
  QString message = QStringLiteral("Repeated ") + QString::number(record.repeats) +
                    (record.repeats == 1 ? QStringLiteral(" more time since ")
                                         : QStringLiteral(" more times since ")) +
                    fromUtf8(formatUtcTime(record.windowStart)) + QStringLiteral(": ") +
                    record.fields.message;
  // The lead-in makes the text longer than the message, which may already fill the limit. The
  // ellipsis is added after the cut, so a shortened summary is one character over it.
  if (message.size() > LogRedactor::kDefaultLimit) {
    message.truncate(LogRedactor::kDefaultLimit);
    message += QChar(0x2026);
  }
  fields.message = std::move(message);
  record.repeats = 0;
  record.windowStart = record.lastAt;
  writeFields(std::move(fields));
}

void AppLog::closeRepeatWindows(WallTime now) {
  auto hasRun = [&](const RepeatedEntry& record) {
    return now - record.windowStart > kProbeWindow;
  };
  for (auto it = recentEntries_.begin(); it != recentEntries_.end();) {
    if (!hasRun(*it)) {
      ++it;
      continue;
    }
    // Writing the summary moves windowStart to the last repeat, so the second test can differ from
    // the first. A record without repeats keeps its start and is removed.
    summariseRepeats(*it);
    // The next window starts at the last repeat; one that has run as well holds nothing.
    if (hasRun(*it)) {
      it = recentEntries_.erase(it);
    } else {
      ++it;
    }
  }
}

void AppLog::summariseAllRepeats(bool forget) {
  // Without `forget` the records stay, and further repeats of the same entry are still counted.
  // With it, the next such entry is written in full.
  for (auto& record : recentEntries_) summariseRepeats(record);
  if (forget) {
    recentEntries_.clear();
    repeatTimer_.stop();
  }
}

void AppLog::scheduleRepeatSummary() {
  std::optional<WallTime> due;
  for (const auto& record : recentEntries_) {
    if (record.repeats == 0) continue;
    // The added microsecond makes the timer fire when the "greater than" test in
    // closeRepeatWindows first holds; at windowStart + kProbeWindow exactly it would find the
    // window still open.
    const WallTime end = record.windowStart + kProbeWindow + Micros(1);
    if (!due || end < *due) due = end;
  }
  // A timer that fires sooner is left alone: its callback closes what has run and then schedules
  // the next window. A due time already past gives a delay of zero.
  if (!due || (repeatTimer_.isActive() && repeatDue_ <= *due)) return;
  repeatDue_ = *due;
  repeatTimer_.startSingleShot(std::max(Micros(0), *due - clock_.now()), [this]() {
    try {
      closeRepeatWindows(clock_.now());
      scheduleRepeatSummary();
    } catch (...) {
    }
  });
}

void AppLog::error(LogSource source, const QString& operation, const LogValue& error,
                   const LogValue& stackTrace) noexcept {
  // write catches its own failures, but copying the operation and the values into the details
  // happens before it and needs this guard to keep the promise not to raise.
  try {
    LogDetails details;
    details.operation = operation;
    details.error = error;
    details.stackTrace = stackTrace;
    write(LogSeverity::error, source, QStringLiteral("Operation failed"), details);
  } catch (...) {
  }
}

void AppLog::appendToTails(const AppLogEntry& entry) {
  // One entry can sit in three queues at once, which entries() undoes by session and sequence. The
  // separate tails keep errors and events available after a flood of ordinary entries has pushed
  // them out of the timeline. Only the timeline's evictions are reported.
  timelineEvictions_ += timeline_.push(entry);
  if (entry.retain()) eventTail_.push(entry);
  if (rank(entry.level()) >= rank(LogSeverity::warning)) errorTail_.push(entry);
}

void AppLog::scheduleSave() {
  // A running timer is not restarted, so under a steady stream the save still comes 300 ms after
  // the first unsaved entry. Without storage the entries wait in pending_, and runStart flushes
  // them once the folder is set.
  if (!storageDirectory_ || saveTimer_.isActive()) return;
  saveTimer_.startSingleShot(kSaveDelay, [this]() { startFlush(); });
}

void AppLog::scheduleNotification() {
  if (notifyTimer_.isActive()) return;
  // With no receiver connected no timer is started and shown_ stays as it was; a later
  // announcement then compares with that older state and still reports the change.
  if (!isSignalConnected(QMetaMethod::fromSignal(&AppLog::changed)) &&
      !isSignalConnected(QMetaMethod::fromSignal(&AppLog::captureChanged)) &&
      !isSignalConnected(QMetaMethod::fromSignal(&AppLog::storageChanged))) {
    return;
  }
  notifyTimer_.startSingleShot(kNotifyDelay, [this]() { announce(); });
}

AppLog::Shown AppLog::shownNow() const {
  return Shown{.captureEnabled = captureEnabled_,
               .level = level_,
               .started = started_,
               .persistent = hasStorage()};
}

void AppLog::announce() {
  // The new state is stored before any signal goes out, so a slot that causes another announcement
  // compares with current values. A setting changed and changed back within the 150 ms raises no
  // captureChanged.
  const Shown was = std::exchange(shown_, shownNow());
  if (shown_.captureEnabled != was.captureEnabled || shown_.level != was.level) {
    Q_EMIT captureChanged();
  }
  if (shown_.started != was.started || shown_.persistent != was.persistent) {
    Q_EMIT storageChanged();
  }
  Q_EMIT changed();
}

void AppLog::addCaptureListener(std::function<void()> listener) {
  if (listener) captureListeners_.push_back(std::move(listener));
}

void AppLog::callCaptureListeners() {
  // Works on a copy because a listener may add another one while it runs, which would disturb a
  // loop over the member. One added that way is first called at the next change.
  const auto listeners = captureListeners_;
  for (const auto& listener : listeners) {
    try {
      listener();
    } catch (...) {
      // One failing listener does not keep the others from hearing of the change.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Files

QString applicationSupportFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString AppLog::logFolder() const {
  QString support = supportFolder_;
  if (support.isEmpty()) support = applicationSupportFolder();
  // Without a support folder the path would fall back to the file system's root.
  if (support.isEmpty()) throw std::runtime_error("No application-support folder");
  return support + QStringLiteral("/diagnostics/troubleshooting");
}

Json AppLog::settingsJson() const {
  Json json = Json::object();
  // runStart reads these three keys back, so their names and types must match there. startedAt is
  // null while capture is off.
  json["enabled"] = captureEnabled_;
  json["level"] = kSeverityNames.at(std::size_t(level_));
  json["startedAt"] = captureStartedAt_ ? Json(formatUtcTime(*captureStartedAt_)) : Json(nullptr);
  return json;
}

QCoro::Task<> AppLog::flush() {
  // The counts are written before the flush starts, so that a new write includes them. If one is
  // already in flight, they may have to wait for the next.
  summariseAllRepeats(false);
  const auto done = startFlush();
  co_await done->future();
}

QCoro::Task<> AppLog::flushAll() {
  // The storage folder is set only during the start; without this wait, an early call would find
  // none and write nothing.
  if (const auto started = startDone_) co_await started->future();
  summariseProbeRepeats();
  summariseAllRepeats(false);
  // The first flush may be one already in flight, which leaves what came after it pending; the
  // second writes that. Without storage nothing is written, and the entries stay in memory.
  for (int round = 0; round < 2 && storageDirectory_; ++round) {
    if (round > 0 && pending_.entries.empty() && !settingsDirty_) break;
    auto flushing = flush();
    co_await std::move(flushing);
  }
}

std::shared_ptr<Completer<>> AppLog::startFlush() {
  saveTimer_.stop();
  // Callers during a write share its completer. What they logged since its batch was taken is
  // saved afterwards, through the timer set in runFlush.
  if (flushInFlight_) return flushInFlight_;
  auto done = std::make_shared<Completer<>>();
  // Has to be set before runFlush begins, because that clears it at the end and may finish at
  // once, for instance without storage. Set afterwards, it would stay forever and block every
  // later write.
  flushInFlight_ = done;
  detach(runFlush(done), [](std::exception_ptr) {});
  return done;
}

QCoro::Task<> AppLog::runFlush(std::shared_ptr<Completer<>> done) {
  auto writing = fileStep([this]() { return writeStep(); });
  co_await std::move(writing);
  // Cleared before the waiters are completed, so that one of them asking for another flush gets a
  // new write, not the finished one.
  if (flushInFlight_ == done) flushInFlight_.reset();
  // Entries and settings that arrived while the worker was writing are still waiting here. After a
  // failed write the folder is gone, and scheduleSave does nothing.
  if (!pending_.entries.empty() || settingsDirty_) scheduleSave();
  done->complete();
}

namespace {
QCoro::Task<> guarded(std::function<QCoro::Task<>()> step, std::function<void()> onFailure) {
  bool failed = false;
  try {
    // The call sits inside the try as well, so an exception thrown while the task is created is
    // treated like one from its run. It ends here: the callback reports the failure and the
    // awaiting code carries on normally.
    auto running = step();
    co_await std::move(running);
  } catch (...) {
    failed = true;
  }
  if (failed) onFailure();
}
}  // namespace

QCoro::Task<> AppLog::fileStep(std::function<QCoro::Task<>()> step) {
  // A failure in any write or delete turns storage off. Only runStart sets the folder, and it runs
  // once, so the log then stays in memory for the rest of the run.
  auto onFailure = [this]() {
    storageDirectory_.reset();
    scheduleNotification();
  };
  auto job = [step = std::move(step), onFailure]() { return guarded(step, onFailure); };
  auto running = chain_.run(std::move(job));
  co_await std::move(running);
}

QCoro::Task<> AppLog::writeStep() {
  // Tested when the step runs, not when it was requested, since an earlier step may have failed in
  // between.
  if (!storageDirectory_) co_return;
  auto batch = std::make_shared<detail::WriteBatch>();
  if (settingsDirty_) {
    batch->settings = dumpJson(settingsJson());
    // The flag and the pending queue are cleared before the worker starts, so a change or entry
    // that comes in during the write is kept for the next one.
    settingsDirty_ = false;
  }
  batch->timeline.assign(pending_.entries.begin(), pending_.entries.end());
  pending_.clear();
  if (!batch->timeline.empty()) {
    // The timeline part holds only what is new since the last batch, while errors and events are
    // passed as whole tails to be rewritten. Settings alone leave the tails untouched.
    batch->rewriteTails = true;
    batch->errors.assign(errorTail_.entries.begin(), errorTail_.entries.end());
    batch->events.assign(eventTail_.entries.begin(), eventTail_.entries.end());
  }
  // The worker gets its own copy of the folder and shares only the batch, so it touches no member
  // that the event loop may be changing.
  const QString folder = *storageDirectory_;
  std::function<void()> write = [folder, batch]() { detail::writeLogFiles(folder, *batch); };
  auto writing = detail::offLoop<void>(alive_, std::move(write));
  co_await std::move(writing);
}

// ---------------------------------------------------------------------------------------------
// Start and reload

QCoro::Task<> AppLog::start() {
  if (!startDone_) {
    // Stays set after the start has finished, so later calls find the completed one and return
    // without reading the files again.
    startDone_ = std::make_shared<Completer<>>();
    detach(runStart(startDone_), [](std::exception_ptr) {});
  }
  const auto done = startDone_;
  co_await done->future();
}

QCoro::Task<> AppLog::runStart(std::shared_ptr<Completer<>> done) {
  bool loaded = false;
  try {
    const QString folder = logFolder();
    const WallTime now = clock_.now();
    // Named, not temporaries of the co_await expression: g++ 12 mishandles those.
    std::function<detail::LogFolderContent()> read = [folder, now]() {
      return detail::readLogFolder(folder, now);
    };
    auto reading = detail::offLoop<detail::LogFolderContent>(alive_, std::move(read));
    const detail::LogFolderContent content = co_await std::move(reading);

    if (content.settings && content.settings->is_object()) {
      const Json& settings = *content.settings;
      const auto enabled = settings.find("enabled");
      // Unusable settings fall back without failing the start: "enabled" given as the text "true"
      // leaves capture off, and an unknown level name becomes debug.
      captureEnabled_ = enabled != settings.end() && enabled->is_boolean() && enabled->get<bool>();
      const auto level = settings.find("level");
      level_ = LogSeverity::debug;
      if (level != settings.end() && level->is_string()) {
        level_ =
            logSeverityFromName(fromUtf8(level->get<std::string>())).value_or(LogSeverity::debug);
      }
      const auto startedAt = settings.find("startedAt");
      captureStartedAt_.reset();
      if (startedAt != settings.end() && startedAt->is_string()) {
        captureStartedAt_ = parseTime(startedAt->get<std::string>());
      }
    }

    const WallTime readAt = clock_.now();
    std::vector<AppLogEntry> all;
    // A line that does not pass readEntry is skipped, and the rest of the file is still used.
    for (const Json& line : content.lines) {
      if (auto entry = readEntry(line, readAt)) all.push_back(std::move(*entry));
    }
    // Entries logged before or during the read join those from the files. The tails are then
    // rebuilt in time order, so that their limits drop the oldest ones; at equal times the stable
    // sort leaves the entries from the files first.
    for (const auto& entry : entries()) all.push_back(entry);
    std::stable_sort(all.begin(), all.end(),
                     [](const AppLogEntry& a, const AppLogEntry& b) { return a.at() < b.at(); });
    timeline_.clear();
    errorTail_.clear();
    eventTail_.clear();
    for (const auto& entry : firstOfEach(all)) appendToTails(entry);

    // Set only once the tails hold the earlier entries. A write before this point would rewrite
    // the error and event files from tails that lack them.
    storageDirectory_ = folder;
    loaded = true;
  } catch (...) {
    loaded = false;
  }
  if (loaded) {
    auto flushing = flush();
    co_await std::move(flushing);
  }
  if (!loaded) storageDirectory_.reset();
  // Set after a failed start as well: it means that the attempt is over, not that storage works.
  // The completer comes last, so whoever waits sees the final state.
  started_ = true;
  callCaptureListeners();
  scheduleNotification();
  done->complete();
}

std::optional<AppLogEntry> AppLog::readEntry(const Json& value, WallTime now) const {
  // Matches what makeSessionId produces. The check keeps session and sequence usable as the key by
  // which duplicates are found.
  static const QRegularExpression kSession(QStringLiteral("^[a-f0-9]{16}$"));
  static const QRegularExpression kCorrelation(QStringLiteral("^(?:ref_[a-p]{12}|[a-f0-9]{12})$"));
  if (!value.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const Json* {
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
  };
  auto text = [](const Json* json) -> std::optional<QString> {
    if (!json || !json->is_string()) return std::nullopt;
    return fromUtf8(json->get<std::string>());
  };

  const auto atText = text(field("at"));
  if (!atText) return std::nullopt;
  const auto at = parseTime(atText->toStdString());
  // An entry exactly seven days old is kept, one microsecond more drops it. On the other side, up
  // to five minutes ahead is accepted.
  if (!at || now - *at > kMaxAge || *at - now > kMaxAhead) return std::nullopt;

  const auto levelText = text(field("level"));
  const auto sourceText = text(field("source"));
  const auto level = levelText ? logSeverityFromName(*levelText) : std::nullopt;
  const auto source = sourceText ? logSourceFromName(*sourceText) : std::nullopt;
  if (!level || !source) return std::nullopt;

  const auto message = text(field("message"));
  const Json* sequence = field("sequence");
  if (!message || !sequence || !sequence->is_number_integer()) return std::nullopt;
  // A value such as 9223372036854775808 is a valid unsigned integer in JSON but does not fit the
  // signed sequence and would turn negative.
  if (sequence->is_number_unsigned() &&
      sequence->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto session = text(field("session"));
  if (!session || !kSession.match(*session).hasMatch()) return std::nullopt;

  AppLogEntry::Fields fields;
  fields.at = *at;
  fields.session = *session;
  fields.sequence = sequence->get<std::int64_t>();
  fields.level = *level;
  fields.source = *source;
  // Text from a file goes through the same cleaning, limits and masking as a new entry before it
  // can reach the tails or the report.
  fields.message = redactor_.clean(*message);
  if (const auto operation = text(field("operation"))) {
    fields.operation = redactor_.clean(*operation, kOperationLimit);
  }
  if (const Json* correlation = field("correlation")) {
    std::optional<QString> id = text(correlation);
    // An id made of twelve digits may stand in the file as a number. Its digits are taken as text
    // and must pass the same pattern, so a shorter or negative number is left out, though the
    // entry itself stays.
    if (correlation->is_number_integer()) id = fromUtf8(correlation->dump());
    if (id && kCorrelation.match(*id).hasMatch()) fields.correlation = *id;
  }
  if (const auto stack = text(field("stack"))) fields.stack = redactor_.clean(*stack, kStackLimit);
  const Json* retained = field("retained");
  fields.retain = retained && retained->is_boolean() && retained->get<bool>();
  maskSecretsAcrossFields(fields, redactor_);
  return AppLogEntry(std::move(fields));
}

// ---------------------------------------------------------------------------------------------
// Capture

QCoro::Task<> AppLog::setCapture(CaptureChange change) {
  // runStart takes the settings from the file, so a change made before it has finished would be
  // overwritten.
  if (const auto started = startDone_) co_await started->future();

  // What was counted so far is written before the settings change. The probes come first because
  // their summaries go through write and leave records of their own, which the last of these calls
  // then clears.
  summariseProbeRepeats();
  repeats_.clear();
  summariseAllRepeats(true);

  const bool wasEnabled = captureEnabled_;
  if (change.enabled) captureEnabled_ = *change.enabled;
  if (change.level) level_ = *change.level;
  // Only switching from off to on sets the time; changing the level during a capture keeps its
  // start.
  if (!wasEnabled && captureEnabled_) captureStartedAt_ = clock_.now();
  if (!captureEnabled_) captureStartedAt_.reset();
  settingsDirty_ = true;

  LogDetails details;
  // Makes the line about stopping pass the gate, which is already closed to info entries at that
  // moment.
  details.essential = true;
  write(LogSeverity::info, LogSource::app,
        captureEnabled_ ? QStringLiteral("Detailed capture enabled (") + levelName() + u')'
                        : QStringLiteral("Detailed capture stopped"),
        details);

  callCaptureListeners();
  scheduleNotification();
  auto flushing = flush();
  co_await std::move(flushing);
}

// ---------------------------------------------------------------------------------------------
// Read side

QList<AppLogEntry> AppLog::entries() {
  // What is read is exact: the repeats counted so far are written first.
  summariseAllRepeats(false);
  const WallTime now = clock_.now();
  // Removes from the front until it meets an entry that is young enough. The queues are filled in
  // time order or close to it, so the old ones stand there.
  auto expire = [&](Queue& queue) {
    std::int64_t removed = 0;
    while (!queue.entries.empty() && now - queue.entries.front().at() > kMaxAge) {
      queue.bytes -= queue.entries.front().byteLength();
      queue.entries.pop_front();
      ++removed;
    }
    return removed;
  };
  timelineExpirations_ += expire(timeline_);
  expire(errorTail_);
  expire(eventTail_);

  std::vector<AppLogEntry> all;
  all.reserve(timeline_.entries.size() + errorTail_.entries.size() + eventTail_.entries.size());
  for (const Queue* queue : {&timeline_, &errorTail_, &eventTail_}) {
    all.insert(all.end(), queue->entries.begin(), queue->entries.end());
  }
  // Copies from the timeline come first in the list and are the ones kept; the other tails add
  // what the timeline has already lost.
  auto kept = firstOfEach(all);
  std::stable_sort(kept.begin(), kept.end(), [](const AppLogEntry& a, const AppLogEntry& b) {
    // Entries with the same time are ordered by sequence, which is the order of writing within a
    // run.
    return a.at() != b.at() ? a.at() < b.at() : a.sequence() < b.sequence();
  });
  return QList<AppLogEntry>(kept.begin(), kept.end());
}

Json AppLog::report() {
  // entries() writes out only the ordinary repeats, so the probe counts have to be added before it
  // is called.
  summariseProbeRepeats();
  const auto list = entries();

  auto timeOrNull = [](std::optional<WallTime> time) {
    return time ? Json(formatUtcTime(*time)) : Json(nullptr);
  };
  Json retention = Json::object();
  retention["policy"] = "bounded tails; older entries may be unavailable";
  retention["maxAgeDays"] = 7;
  retention["timelineEntryLimit"] = kTimelineEntryLimit;
  retention["timelineByteLimit"] = kTimelineByteLimit;
  retention["eventEntryLimit"] = kTailEntryLimit;
  // The list is sorted by time, so its two ends are the oldest and newest entries; an empty list
  // gives null for both.
  retention["oldestAvailableAt"] =
      timeOrNull(list.isEmpty() ? std::nullopt : std::optional(list.constFirst().at()));
  retention["newestAvailableAt"] =
      timeOrNull(list.isEmpty() ? std::nullopt : std::optional(list.constLast().at()));
  retention["timelineEvictionsThisRun"] = timelineEvictions_;
  retention["timelineExpirationsThisRun"] = timelineExpirations_;
  retention["coalescedEntriesThisRun"] = coalescedEntries_;
  retention["droppedEntriesMeaning"] = "pending file writes lost to buffer overflow";

  Json report = Json::object();
  report["format"] = 1;
  report["captureEnabled"] = captureEnabled_;
  report["verbosity"] = kSeverityNames.at(std::size_t(level_));
  report["captureStartedAt"] = timeOrNull(captureStartedAt_);
  report["persistence"] = storageDirectory_ ? "local" : "memory";
  report["droppedEntries"] = droppedEntries_;
  report["retention"] = std::move(retention);
  Json items = Json::array();
  for (const auto& entry : list) items.push_back(entry.toJson());
  report["entries"] = std::move(items);
  return report;
}

QCoro::Task<> AppLog::clear() {
  // A start still running would fill the tails again from the files after they were emptied here.
  if (const auto started = startDone_) co_await started->future();
  saveTimer_.stop();
  timeline_.clear();
  errorTail_.clear();
  eventTail_.clear();
  pending_.clear();
  repeats_.clear();
  // Counts still held are thrown away, not summarised. lastSequence_ is not reset: the session
  // goes on, and numbers used twice would make firstOfEach drop new entries.
  recentEntries_.clear();
  repeatTimer_.stop();
  droppedEntries_ = 0;
  timelineEvictions_ = 0;
  timelineExpirations_ = 0;
  coalescedEntries_ = 0;
  scheduleNotification();
  auto removing = fileStep([this]() { return deleteStep(); });
  co_await std::move(removing);
}

QCoro::Task<> AppLog::deleteStep() {
  // The folder stays set after the files are deleted, so later entries are saved there again.
  if (!storageDirectory_) co_return;
  const QString folder = *storageDirectory_;
  std::function<void()> remove = [folder]() { detail::deleteLogFiles(folder); };
  auto removing = detail::offLoop<void>(alive_, std::move(remove));
  co_await std::move(removing);
}

// ---------------------------------------------------------------------------------------------
// Network-probe folding

void AppLog::summarise(RepeatedLog& record) {
  if (record.repeats == 0) return;
  LogDetails details;
  details.operation = QStringLiteral("network.probe.summary");
  // Written as an error, so it passes the gate even while capture is off.
  write(LogSeverity::error, LogSource::webrtc,
        QStringLiteral("Repeated network probe failure: ") + QString::number(record.repeats) +
            QStringLiteral(" additional occurrences since ") +
            fromUtf8(formatUtcTime(record.windowStart)) + QStringLiteral(". First sample: ") +
            record.firstSample,
        details);
  record.repeats = 0;
  // Unlike the ordinary repeats, the next window starts at the time of the summary, not at the
  // last occurrence.
  record.windowStart = clock_.now();
}

void AppLog::summariseProbeRepeats() {
  for (auto& record : repeats_) summarise(record);
}

void AppLog::writeNetworkProbe(const QString& key, const QString& line) noexcept {
  try {
    // Occurrences are matched by the id derived from the key, and the line plays no part: a
    // failure with another text but the same key only adds to the count, and the summary quotes
    // the first line.
    const QString id = redactor_.correlation(key);
    const WallTime now = clock_.now();
    auto found = std::find_if(repeats_.begin(), repeats_.end(),
                              [&](const RepeatedLog& record) { return record.key == id; });
    if (found == repeats_.end()) {
      if (repeats_.size() >= std::size_t(kMaxRepeatRecords)) {
        RepeatedLog oldest = std::move(repeats_.front());
        repeats_.erase(repeats_.begin());
        summarise(oldest);
      }
      // The window starts with the first failure, which is written at once and serves as the
      // sample. The count covers only those that follow.
      repeats_.push_back(RepeatedLog{id, now, redactor_.clean(line), 0});
      LogDetails details;
      details.operation = QStringLiteral("network.probe");
      write(LogSeverity::error, LogSource::webrtc, repeats_.back().firstSample, details);
      return;
    }
    ++found->repeats;
    ++coalescedEntries_;
    // No timer is used here; a summary is written when a repeat arrives after the window. Failures
    // at 0 s, 10 s and 35 s give the first entry and, at 35 s, a summary of 2. Counts without a
    // later repeat are written by a report, flushAll, setCapture or when the record makes room.
    if (now - found->windowStart > kProbeWindow) summarise(*found);
  } catch (...) {
  }
}

}  // namespace quillmarsh
