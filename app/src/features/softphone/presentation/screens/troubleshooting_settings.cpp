/*
 * Feeds a QML settings panel with a filtered view of the application log, and runs its diagnostic
 * actions one at a time. A change of the log or of a filter goes through update, which selects the
 * entries, hands them to the list model and then calls publish; a change of the session controller
 * needs publish alone. Actions enter through start and run in perform, which owns the busy flag,
 * the status message and failure handling. They are coroutines that can outlive the panel, so what
 * they need after a suspension is held in locals or guarded by a lifetime ticket. The free
 * functions at the top hold no state.
 */
#include "features/softphone/presentation/screens/troubleshooting_settings.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/diagnostics/app_diagnostics.h"
#include "core/models/shown_value.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/core/time_text.h"
#include "quillmarsh/file_selection/file_selection.h"

namespace quillmarsh {
namespace {

// Sets both the order of the source menu and the values logSourceOf accepts. A source left out
// here could not be chosen as a filter, though its entries would still pass under "All sources".
constexpr LogSource kSources[] = {
    LogSource::app,      LogSource::sip,        LogSource::webrtc,   LogSource::network,
    LogSource::auth,     LogSource::storage,    LogSource::contacts, LogSource::avatars,
    LogSource::queue,    LogSource::conference, LogSource::audio,    LogSource::notifications,
    LogSource::settings,
};
// Serves both level menus, logSeverityOf and the check in setCaptureLevel. Filtering compares the
// enumerators themselves and not positions in this array, so the two orders have to agree for "and
// above" to match the menu.
constexpr LogSeverity kSeverities[] = {LogSeverity::trace, LogSeverity::debug, LogSeverity::info,
                                       LogSeverity::warning, LogSeverity::error};

QDateTime localTime(WallTime time) {
  return QDateTime::fromMSecsSinceEpoch(toEpochMillis(time)).toLocalTime();
}

template <class Value, std::size_t n>
bool isOneOf(Value value, const Value (&known)[n]) {
  return std::find(std::begin(known), std::end(known), value) != std::end(known);
}

// The value among `known` that `value` holds, as itself or as its number (QML's form of an
// enumeration); none for an empty value, a value of another enumeration and any other.
template <class Value, std::size_t n>
std::optional<Value> knownValueOf(const QVariant& value, const Value (&known)[n]) {
  // Tested before the conversion, so an empty value cannot end up compared as a number.
  if (!value.isValid() || value.isNull()) return std::nullopt;
  const QMetaType type = value.metaType();
  // Members of different enumerations can share a number. Without this test a LogSource would pass
  // as whichever LogSeverity has the same number.
  if (type.flags().testFlag(QMetaType::IsEnumeration) && type != QMetaType::fromType<Value>())
    return std::nullopt;
  bool ok = false;
  // A plain number from QML and a value of the enumeration's own type both arrive here. A text of
  // digits converts as well, so "2" counts as the number 2.
  const int number = value.toInt(&ok);
  if (!ok) return std::nullopt;
  for (Value candidate : known)
    if (int(candidate) == number) return candidate;
  // A number that no listed member has gives none, which the filter setters take as "no filter".
  return std::nullopt;
}

// The value as QML holds an enumeration's value (its number); invalid for none. A QVariant of the
// enumeration's own type would compare unequal to QML's number in ComboBox.indexOfValue.
template <class Value>
QVariant optionalValue(const std::optional<Value>& value) {
  return value ? QVariant(int(*value)) : QVariant();
}

// A menu's rows: "text" and "value" (invalid for none), taken whole once.
template <class Value>
KeyedRowModel<LogMenuOption<Value>>* menuModel(QList<LogMenuOption<Value>> options,
                                               QObject* parent) {
  using Row = LogMenuOption<Value>;
  auto* model =
      new KeyedRowModel<Row>({{"text", [](const Row& row) { return QVariant(row.text); }},
                              {"value", [](const Row& row) { return optionalValue(row.value); }}},
                             {}, parent);
  // The rows are moved in before the model is handed out, so a view bound to it finds the complete
  // menu.
  model->reset(std::move(options));
  return model;
}

}  // namespace

QList<LogMenuOption<LogSeverity>> captureLevelOptions() {
  QList<LogMenuOption<LogSeverity>> options;
  // There is no row without a value here, unlike in the two filter menus: capture has to have some
  // level.
  for (LogSeverity severity : kSeverities) options.append({logSeverityName(severity), severity});
  return options;
}

QList<LogMenuOption<LogSource>> sourceFilterOptions() {
  QList<LogMenuOption<LogSource>> options{{QStringLiteral("All sources"), std::nullopt}};
  for (LogSource source : kSources) options.append({logSourceName(source), source});
  return options;
}

QList<LogMenuOption<LogSeverity>> levelFilterOptions() {
  QList<LogMenuOption<LogSeverity>> options{{QStringLiteral("All levels"), std::nullopt}};
  for (LogSeverity severity : kSeverities)
    options.append({logSeverityName(severity) + QStringLiteral(" and above"), severity});
  return options;
}

std::optional<LogSource> logSourceOf(const QVariant& value) {
  return knownValueOf(value, kSources);
}

std::optional<LogSeverity> logSeverityOf(const QVariant& value) {
  return knownValueOf(value, kSeverities);
}

// Walks the oldest-first list backwards, which yields newest first without sorting. The cheap
// source and level tests come before the text search, which has to lower-case each entry that
// reaches it.
LogSelection selectLogEntries(const QList<AppLogEntry>& entries, const LogFilter& filter,
                              int limit) {
  LogSelection selection;
  const QString search = filter.search.toLower();
  for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
    const AppLogEntry& entry = *it;
    if (filter.source && entry.source() != *filter.source) continue;
    // Relies on the enumerators ascending from trace to error. With the filter at warning, an info
    // entry is skipped, while warning and error entries go on to the text search.
    if (filter.level && entry.level() < *filter.level) continue;
    if (!search.isEmpty() && !entry.text().toLower().contains(search)) continue;
    // Counted before the limit is looked at, and the loop runs on after the limit is reached, so
    // this is the full number of matches. With 250 matches and a limit of 200, shown holds the
    // newest 200 and matching is 250.
    ++selection.matching;
    if (selection.shown.size() < limit) selection.shown.append(entry);
  }
  return selection;
}

QString apiStatusName(bool syncing, const std::optional<WallTime>& lastSyncedAt,
                      const std::optional<QString>& syncMessage) {
  // The order of the tests decides. A running sync hides everything else, and a sync message
  // without any recorded sync time still reads "unverified", not "cached".
  if (syncing) return QStringLiteral("refreshing");
  if (!lastSyncedAt) return QStringLiteral("unverified");
  if (!syncMessage) return QStringLiteral("connected");
  return QStringLiteral("cached");
}

Json connectionReport(const VoiceState& voice, const QString& apiStatus) {
  Json connection = Json::object();
  connection["status"] = valueName(voice.connectionPhase()).toStdString();
  connection["networkAvailable"] = voice.networkAvailable;
  connection["sleeping"] = voice.sleeping;
  connection["connectionStale"] = voice.connectionStale;
  // An absent code is written as null instead of being left out, so readers of the report find the
  // same keys every time.
  connection["registrationStatusCode"] =
      voice.registrationStatusCode ? Json(*voice.registrationStatusCode) : Json(nullptr);
  connection["registration"] = valueName(voice.registration).toStdString();
  connection["transport"] = valueName(voice.transport).toStdString();
  connection["api"] = apiStatus.toStdString();
  return connection;
}

QString composeTroubleshootingReport(const QString& journalReport, const AppVersion& version,
                                     WallTime generatedAt, const Json& connection,
                                     const Json& troubleshooting) {
  const QByteArray text = journalReport.toUtf8();
  Json report = parseJson(std::string_view(text.constData(), std::size_t(text.size())));
  // Text that does not parse comes back as a discarded value. Valid JSON of another kind, such as
  // an array, is refused too, because the assignments below need an object's keys.
  if (report.is_discarded() || !report.is_object())
    throw std::runtime_error("the event journal's report is not a JSON object");
  // Both keys stand in the journal's report already; assigning keeps their place.
  const Json versionPair = version.toJson();
  // The pair is a named object because items() only refers to it. Before C++23, looping directly
  // over version.toJson().items() would iterate over a destroyed temporary.
  for (const auto& [key, value] : versionPair.items()) report[key] = value;
  report["generatedAt"] = formatUtcTime(generatedAt);
  report["connection"] = connection;
  report["troubleshooting"] = troubleshooting;
  return QString::fromStdString(dumpJson(report, 2));
}

// The colons of the time are replaced because Windows does not allow them in file names.
QString diagnosticsFileName(WallTime now) {
  return QStringLiteral("quillmarsh-diagnostics-") +
         QString::fromStdString(formatUtcTime(now)).replace(u':', u'-') + QStringLiteral(".json");
}

// ---- TroubleshootingLogModel

TroubleshootingLogModel::TroubleshootingLogModel(QObject* parent) : KeyedMergeListModel(parent) {}

// A flat list: rows have no children, so a valid parent has none to count.
int TroubleshootingLogModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(entries_.size());
}

// The session is part of the key because a sequence number may occur in more than one session:
// "a:7" and "b:7" are two rows.
QString TroubleshootingLogModel::keyOf(const AppLogEntry& entry) {
  return entry.session() + u':' + QString::number(entry.sequence());
}

// Shows the time of day without a date, so entries of different days can have the same title.
QString TroubleshootingLogModel::titleOf(const AppLogEntry& entry) {
  return logSeverityName(entry.level()).toUpper() + QStringLiteral(" · ") +
         logSourceName(entry.source()) + QStringLiteral(" · ") +
         localTime(entry.at()).toString(QStringLiteral("HH:mm:ss"));
}

// An index outside the list gives an empty value. Expansion is looked up by the entry's key and
// not by its row, so it follows the entry when newer ones push it down.
QVariant TroubleshootingLogModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= entries_.size()) return {};
  const AppLogEntry& entry = entries_.at(index.row());
  switch (role) {
    case KeyRole:
      return keyOf(entry);
    case TitleRole:
      return titleOf(entry);
    case TitleColorRole:
      return entry.level() == LogSeverity::error     ? QStringLiteral("danger")
             : entry.level() == LogSeverity::warning ? QStringLiteral("warning")
                                                     : QStringLiteral("textSecondary");
    case MessageRole:
      return entry.message();
    case TextRole:
      return entry.text();
    case ExpandedRole:
      return expanded_.contains(keyOf(entry));
    default:
      return {};
  }
}

QHash<int, QByteArray> TroubleshootingLogModel::roleNames() const {
  return {{KeyRole, "key"},         {TitleRole, "title"}, {TitleColorRole, "titleColor"},
          {MessageRole, "message"}, {TextRole, "text"},   {ExpandedRole, "expanded"}};
}

// Brings the rows to the given list, by single row changes where the merge allows it, then drops
// the expansion of entries that have left.
void TroubleshootingLogModel::setEntries(QList<AppLogEntry> entries) {
  // An entry never changes once made: the rows that stay need no announcement. New entries come
  // in at the top and old ones leave at the bottom, each by its own row.
  const auto unchanged = [](int, const AppLogEntry&) {};
  // When the merge reports false, the whole list is replaced inside a model reset. The assignment
  // has to stay between the begin and end calls, as views must not read the rows while they
  // change.
  if (!mergeRows(entries_, entries, &TroubleshootingLogModel::keyOf, unchanged)) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
  }
  // Keeps expanded_ a subset of the present keys. If it holds "s:1" and "s:9" and only "s:9" is
  // still listed, "s:1" goes. The set cannot grow without bound, and an entry that a filter hid
  // comes back collapsed.
  QSet<QString> kept;
  for (const AppLogEntry& entry : entries_)
    if (expanded_.contains(keyOf(entry))) kept.insert(keyOf(entry));
  expanded_ = std::move(kept);
}

// Finds the row by its key, since row numbers shift as entries arrive. An unknown key, for
// instance of an entry that has just left, changes nothing.
void TroubleshootingLogModel::toggleExpanded(const QString& key) {
  for (qsizetype row = 0; row < entries_.size(); ++row) {
    if (keyOf(entries_[row]) != key) continue;
    // remove tells whether the key was there: if so the row is now collapsed, if not it gets
    // expanded.
    if (!expanded_.remove(key)) expanded_.insert(key);
    const QModelIndex at = index(int(row));
    Q_EMIT dataChanged(at, at, {ExpandedRole});
    return;
  }
}

// ---- TroubleshootingSettingsModel

TroubleshootingSettingsModel::TroubleshootingSettingsModel(QObject* parent)
    : QObject(parent),
      clock_(SettingsEnvironment::current().clockOrSystem()),
      log_(SettingsEnvironment::current().logOrDefault()),
      diagnostics_(SettingsEnvironment::current().diagnostics),
      saving_(SettingsEnvironment::current().saving),
      logs_(new TroubleshootingLogModel(this)),
      captureLevelOptions_(menuModel(captureLevelOptions(), this)),
      sourceOptions_(menuModel(sourceFilterOptions(), this)),
      levelOptions_(menuModel(levelFilterOptions(), this)) {
  connect(&log_, &AppLog::changed, this, &TroubleshootingSettingsModel::update);
  // Fills the list and the last announced values at once, without waiting for the log's first
  // change. It needs logs_, so it has to run after the initializers.
  update();
}

TroubleshootingSettingsModel::~TroubleshootingSettingsModel() {
  // From here on the tickets held by running actions test false, so an action that resumes later
  // returns before it touches a member of this object.
  lifetime_.end();
  QObject::disconnect(controllerConnection_);
}

// Resolved at each call, so the shared instance is not touched by merely creating the panel.
AppDiagnostics& TroubleshootingSettingsModel::diagnostics() const {
  return diagnostics_ ? *diagnostics_ : AppDiagnostics::instance();
}

// Drops the old controller's connection before making the new one, so only the current controller
// triggers publish. Null is allowed and makes the status texts fall back to their idle forms.
void TroubleshootingSettingsModel::setController(SessionController* controller) {
  if (controller_ == controller) return;
  QObject::disconnect(controllerConnection_);
  controller_ = controller;
  if (controller_) {
    controllerConnection_ = connect(controller_, &SessionController::changed, this,
                                    &TroubleshootingSettingsModel::publish);
  }
  publish();
}

// Each list holds the current values of the properties that share one notify signal. A property
// added to a group in the header has to be added to its list here too, or a change of it alone
// would not be announced to QML. Calling this with nothing changed is harmless, so callers need
// not work out what they affected.
void TroubleshootingSettingsModel::publish() {
  announceGroup(this, shownController_, controller_,
                &TroubleshootingSettingsModel::controllerChanged);
  announceGroup(
      this, shownAction_,
      QVariantList{busy(), statusMessageText(), captureControlsEnabled(), refreshEnabled()},
      &TroubleshootingSettingsModel::actionChanged);
  announceGroup(this, shownConnection_,
                QVariantList{softphoneText(), registrationText(), transportText(), storageText()},
                &TroubleshootingSettingsModel::connectionChanged);
  announceGroup(
      this, shownCapture_,
      QVariantList{captureEnabled(), captureSubtitle(), QVariant::fromValue(captureLevel())},
      &TroubleshootingSettingsModel::captureChanged);
  announceGroup(
      this, shownLogs_,
      QVariantList{droppedText(), evictedText(), recentTitle(), showingText(), shownCount()},
      &TroubleshootingSettingsModel::logsChanged);
  announceGroup(this, shownFilter_,
                QVariantList{sourceFilterValue(), levelFilterValue(), searchText()},
                &TroubleshootingSettingsModel::filterChanged);
}

// An object of another type casts to null and so clears the controller.
void TroubleshootingSettingsModel::setControllerObject(QObject* controller) {
  setController(qobject_cast<SessionController*>(controller));
}

// total_ counts the retained entries before filtering and matching_ those that pass the filter.
// The rows are set before publish because showingText and shownCount read the row count from the
// list model.
void TroubleshootingSettingsModel::update() {
  const QList<AppLogEntry> entries = log_.entries();
  total_ = entries.size();
  LogSelection selection = selectLogEntries(entries, filter_);
  matching_ = selection.matching;
  logs_->setEntries(std::move(selection.shown));
  publish();
}

// Without a controller the phase is notConfigured, while the registration and transport lines
// below use idle.
QString TroubleshootingSettingsModel::softphoneText() const {
  const VoiceConnectionPhase phase =
      controller_ ? controller_->voiceConnectionPhase() : VoiceConnectionPhase::notConfigured;
  return QStringLiteral("Softphone: ") + registrationLabel(phase);
}

QString TroubleshootingSettingsModel::registrationText() const {
  return QStringLiteral("Registration: ") + valueName(controller_
                                                          ? controller_->voiceState().registration
                                                          : VoiceRegistrationPhase::idle);
}

QString TroubleshootingSettingsModel::transportText() const {
  return QStringLiteral("Transport: ") +
         valueName(controller_ ? controller_->voiceState().transport : VoiceTransportPhase::idle);
}

QString TroubleshootingSettingsModel::storageText() const {
  return QStringLiteral("Storage: ") +
         (log_.hasStorage() ? QStringLiteral("local files") : QStringLiteral("memory only"));
}

QString TroubleshootingSettingsModel::captureSubtitle() const {
  if (!log_.captureEnabled())
    return QStringLiteral("Detailed capture is off. Previously captured logs remain available.");
  // The start time can be absent while capture is on; the text then says "this launch" instead of
  // a time.
  const std::optional<WallTime> since = log_.captureStartedAt();
  const QString when = since ? localTime(*since).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                             : QStringLiteral("this launch");
  return QStringLiteral("Capturing since ") + when +
         QStringLiteral(". Settings persist across restarts.");
}

// Without a controller this is true: refresh can then be started, and it ends in the failure
// message.
bool TroubleshootingSettingsModel::refreshEnabled() const {
  return !busy_ && !(controller_ && controller_->isSyncing());
}

QString TroubleshootingSettingsModel::droppedText() const {
  const std::int64_t dropped = log_.droppedEntries();
  if (dropped <= 0) return {};
  return QString::number(dropped) +
         QStringLiteral(" entries dropped because the write buffer was full.");
}

// Either count above zero is enough. The text gives no number, so further evictions do not change
// it.
QString TroubleshootingSettingsModel::evictedText() const {
  if (log_.timelineEvictionsThisRun() <= 0 && log_.timelineExpirationsThisRun() <= 0) return {};
  return QString::fromUtf8(kEvictedText);
}

QString TroubleshootingSettingsModel::recentTitle() const {
  return QStringLiteral("Recent logs (%1)").arg(total_);
}

// With 1000 retained entries, 250 matching and the default limit, this reads "Showing 200 of 250
// matching entries", while recentTitle reads "Recent logs (1000)".
QString TroubleshootingSettingsModel::showingText() const {
  return QStringLiteral("Showing %1 of %2 matching entries · newest first")
      .arg(logs_->rowCount())
      .arg(matching_);
}

QVariant TroubleshootingSettingsModel::sourceFilterValue() const {
  return optionalValue(filter_.source);
}

// An equal value returns early, which spares a rebuild of the list when a bound control writes
// back what it has just read. The level and search setters do the same. Otherwise update refilters
// and its publish announces the filter.
void TroubleshootingSettingsModel::setSourceFilter(std::optional<LogSource> source) {
  if (source == filter_.source) return;
  filter_.source = source;
  update();
}

QVariant TroubleshootingSettingsModel::levelFilterValue() const {
  return optionalValue(filter_.level);
}

void TroubleshootingSettingsModel::setLevelFilter(std::optional<LogSeverity> level) {
  if (level == filter_.level) return;
  filter_.level = level;
  update();
}

void TroubleshootingSettingsModel::setSearchText(const QString& text) {
  if (text == filter_.search) return;
  filter_.search = text;
  update();
}

// ---- the actions

QCoro::Task<> TroubleshootingSettingsModel::perform(
    std::function<QCoro::Task<std::optional<QString>>()> action) {
  // A second action is dropped, not queued. Nothing suspends between this test and setting the
  // flag, so two actions cannot both get past it.
  if (busy_) co_return;
  busy_ = true;
  statusMessage_.reset();
  // Announced before the action starts, so QML sees the controls disabled and the previous message
  // gone while it runs.
  publish();
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // The log is reached through a local after the suspension, because the panel, and with it log_,
  // may be gone by then. The log itself has to outlive running actions.
  AppLog& log = log_;
  std::optional<QString> result;
  std::exception_ptr failure;
  try {
    // action is a by-value parameter and so lives in this coroutine's frame. That keeps the
    // captures of the lambda coroutines below alive until they finish.
    result = co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  // Comes before the ticket test, so a failure is recorded even when the panel has been closed
  // meanwhile.
  if (failure) log.error(LogSource::settings, QStringLiteral("troubleshooting"), failure);
  // explicit: a failed action, logged above, stops here too
  if (!wanted) co_return;
  // An action that returns none leaves the message empty, as after a cancelled save dialog.
  statusMessage_ = failure ? std::optional(QString::fromUtf8(kFailedMessage)) : result;
  busy_ = false;
  publish();
}

void TroubleshootingSettingsModel::start(
    std::function<QCoro::Task<std::optional<QString>>()> action) {
  // perform logs every failure itself; what reaches here is a fault of its own.
  const auto logFault = [this, wanted = lifetime_.ticket()](std::exception_ptr failure) {
    if (wanted) log_.error(LogSource::settings, QStringLiteral("troubleshooting"), failure);
  };
  detach(perform(std::move(action)), logFault);
}

// Takes all it needs from the panel before the first suspension and uses only locals afterwards.
// Both flushes come before the two reports are read.
QCoro::Task<QString> TroubleshootingSettingsModel::report() {
  QPointer<SessionController> controller = controller_;
  AppLog& log = log_;
  AppDiagnostics& diagnostics = this->diagnostics();
  Clock& clock = clock_;
  co_await log.flush();
  co_await diagnostics.flush();
  const QString journal = diagnostics.report();
  const AppVersion version = co_await SettingsEnvironment::current().version();
  // These defaults stand when there is no controller or it was destroyed during the awaits above,
  // which the QPointer shows as null. The "api" value is then "unverified".
  VoiceState voice;
  QString api = apiStatusName(false, std::nullopt, std::nullopt);
  if (controller) {
    voice = controller->voiceState();
    api = apiStatusName(controller->isSyncing(), controller->lastSyncedAt(),
                        controller->syncMessage());
  }
  // The clock is read here, after the waiting, so "generatedAt" is the time the report was put
  // together and not the time of the click.
  co_return composeTroubleshootingReport(journal, version, clock.now(),
                                         connectionReport(voice, api), log.report());
}

// Creates the file dialog on first use unless the environment supplied one, and keeps it for later
// saves. The engine is asked for here because QML has not yet attached one while the constructor
// runs. The window stays null if the parent is not a QQuickItem or is in no window.
FileSaving& TroubleshootingSettingsModel::saving() {
  if (!saving_) {
    QQmlEngine* engine = qmlEngine(this);
    QWindow* window = nullptr;
    if (auto* item = qobject_cast<QQuickItem*>(parent())) window = item->window();
    saving_ = std::make_shared<QmlFileSelection>(engine, window);
  }
  return *saving_;
}

QCoro::Task<bool> TroubleshootingSettingsModel::save(QString report) {
  // Called for its effect of filling saving_, which the next statement copies.
  saving();
  // Held across the dialog, so a panel that goes meanwhile does not take the dialog with it.
  const std::shared_ptr<FileSaving> holding = saving_;
  // The name is made before the dialog opens, so it carries the time of asking, and clock_ is not
  // needed after the suspension.
  SaveFileOptions options{.suggestedName = diagnosticsFileName(clock_.now()),
                          .typeLabel = QStringLiteral("Diagnostics JSON"),
                          .extensions = {QStringLiteral("json")}};
  const std::optional<QString> path = co_await holding->saveFile(std::move(options));
  if (!path) co_return false;
  co_await writeFileReplacing(*path, report.toUtf8());
  co_return true;
}

// Sets neither the busy flag nor the status message: that is perform's work, so a direct call
// bypasses the one-at-a-time rule. The same holds for saveAction.
QCoro::Task<std::optional<QString>> TroubleshootingSettingsModel::copyAction() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const QString text = co_await core::guarded(wanted, report()).orReturn(std::optional<QString>());
  QGuiApplication::clipboard()->setText(text);
  co_return QString::fromUtf8(kCopied);
}

QCoro::Task<std::optional<QString>> TroubleshootingSettingsModel::saveAction() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const QString text = co_await core::guarded(wanted, report()).orReturn(std::optional<QString>());
  const bool written = co_await save(text);
  // A cancelled dialog is no failure: none is returned, so no message appears.
  if (!written) co_return std::nullopt;
  co_return QString::fromUtf8(kSaved);
}

void TroubleshootingSettingsModel::setCaptureEnabled(bool enabled) {
  if (!captureControlsEnabled()) return;
  start([this, enabled]() -> QCoro::Task<std::optional<QString>> {
    // Held as a local because hasStorage is asked after the suspension, when the panel may be
    // gone.
    AppLog& log = log_;
    co_await log.setCapture({.enabled = enabled});
    co_return QString::fromUtf8(log.hasStorage() ? kCaptureSaved : kCaptureMemoryOnly);
  });
}

void TroubleshootingSettingsModel::setCaptureLevel(LogSeverity level) {
  // An enumeration variable can hold a number that is no member, so the level is checked against
  // the known ones before it reaches the log.
  if (!captureControlsEnabled() || !isOneOf(level, kSeverities)) return;
  start([this, level]() -> QCoro::Task<std::optional<QString>> {
    co_await log_.setCapture({.level = level});
    co_return QString::fromUtf8(kLevelUpdated);
  });
}

void TroubleshootingSettingsModel::refresh() {
  if (!refreshEnabled()) return;
  start([this]() -> QCoro::Task<std::optional<QString>> {
    QPointer<SessionController> controller = controller_;
    // Turned by perform into a log entry and the general failure message.
    if (!controller) throw std::runtime_error("no session controller");
    co_await controller->synchronize();
    // The controller is tested again because it may have been destroyed during the sync. A sync
    // message it left takes the place of the success text.
    if (controller && controller->syncMessage()) co_return *controller->syncMessage();
    co_return QString::fromUtf8(kRefreshed);
  });
}

void TroubleshootingSettingsModel::copyDiagnostics() {
  start([this] { return copyAction(); });
}

void TroubleshootingSettingsModel::saveLogs() {
  start([this] { return saveAction(); });
}

void TroubleshootingSettingsModel::clearLogs() {
  start([this]() -> QCoro::Task<std::optional<QString>> {
    AppLog& log = log_;
    // The event journal is cleared first; if that throws, the log is left as it was and the
    // failure message is shown.
    co_await diagnostics().clear();
    co_await log.clear();
    co_return QString::fromUtf8(log.hasStorage() ? kCleared : kClearedMemoryOnly);
  });
}

}  // namespace quillmarsh
