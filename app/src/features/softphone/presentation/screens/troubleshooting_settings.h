#pragma once
// The troubleshooting panel of the settings screen (TroubleshootingSettings.qml): detailed log
// capture and its level, the account refresh, the troubleshooting report copied to the clipboard
// or saved as a file, clearing the retained logs, and the local log timeline with its search and
// filters. The panel owns no log data: it reads and drives the environment's AppLog and
// AppDiagnostics (settings_environment.h) and reads the session controller.
//
//   TroubleshootingSettingsModel { id: panel; controller: session }
//   panel.copyDiagnostics()            // one action at a time; the result is panel.statusMessage
//   panel.searchText = "register"      // the list (panel.logs) follows at once
//   panel.levelFilter = LogSeverity.Warning   // undefined for all levels
//
// Its menus' choices are rows of a text and the value it stands for (captureLevelOptions,
// sourceOptions, levelOptions; roles "text" and "value"), the value a LogSeverity or LogSource as
// QML holds it (LogSeverity.Warning), none (undefined) for "All sources" and "All levels".
//
// The rules beside it are pure and tested as tables: the status label of the connection, the
// filter over the entries, the report's parts and the saved file's name.

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QAbstractItemModel>
#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "core/platform/app_version.h"
#include "features/auth/presentation/session_controller.h"
#include "core/lifetime/still_current.h"
#include "core/models/keyed_list_model.h"
#include "core/models/keyed_row_model.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

// The log's enumerations as QML reads them: LogSeverity.Warning, LogSource.Sip.
namespace log_severity_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::log_severity_enum)
QML_NAMED_ELEMENT(LogSeverity)
}  // namespace log_severity_qml
namespace log_source_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::log_source_enum)
QML_NAMED_ELEMENT(LogSource)
}  // namespace log_source_qml

class AppDiagnostics;
class FileSaving;

// ---- the rules

// One choice of the panel's menus: the text shown and the value it stands for; none for a
// filter's choice of everything ("All sources", "All levels").
template <class Value>
struct LogMenuOption {
  QString text;
  std::optional<Value> value;
  friend bool operator==(const LogMenuOption&, const LogMenuOption&) = default;
};

// The capture level's choices: each severity by its name, trace … error.
QList<LogMenuOption<LogSeverity>> captureLevelOptions();
// "All sources", then each source by its name.
QList<LogMenuOption<LogSource>> sourceFilterOptions();
// "All levels", then "<severity> and above" for each severity, trace … error.
QList<LogMenuOption<LogSeverity>> levelFilterOptions();
// The source (or severity) a value from QML holds; none for an empty value and for any value that
// is no source (severity).
std::optional<LogSource> logSourceOf(const QVariant& value);
std::optional<LogSeverity> logSeverityOf(const QVariant& value);


struct LogFilter {
  // The entry's source is this one; none lets every source through (and `level` none, every
  // severity).
  std::optional<LogSource> source{};
  // The entry's severity is this one or a later one in the order trace … error.
  std::optional<LogSeverity> level{};
  // Lower-cased (not trimmed) and looked for in the lower-cased full text of the entry.
  QString search{};
};

struct LogSelection {
  // The first `limit` matching entries, newest first.
  QList<AppLogEntry> shown;
  qsizetype matching = 0;
};

inline constexpr int kShownLogEntries = 200;

// `entries` oldest first, as AppLog gives them.
LogSelection selectLogEntries(const QList<AppLogEntry>& entries, const LogFilter& filter,
                              int limit = kShownLogEntries);

// "refreshing" while syncing; "unverified" without a refresh that ended without errors;
// "connected" without a sync message; else "cached".
QString apiStatusName(bool syncing, const std::optional<WallTime>& lastSyncedAt,
                      const std::optional<QString>& syncMessage);

// The report's "connection" object, its eight keys in order.
Json connectionReport(const VoiceState& voice, const QString& apiStatus);

// The journal's report (JSON text of an object) with "version" and "build" replaced in place,
// then "generatedAt", "connection" and "troubleshooting", as JSON text indented by two spaces.
// Raises std::runtime_error when the journal's text is not a JSON object.
QString composeTroubleshootingReport(const QString& journalReport, const AppVersion& version,
                                     WallTime generatedAt, const Json& connection,
                                     const Json& troubleshooting);

// "quillmarsh-diagnostics-2026-03-05T14-07-09.125Z.json": the UTC time with "-" for ":".
QString diagnosticsFileName(WallTime now);

// ---- the log list

// The shown entries as rows keyed "<session>:<sequence>"; a row's expansion is kept by its key
// while it stays in the list.
class TroubleshootingLogModel : public KeyedMergeListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,
    TitleRole,
    // The palette field of the title: "danger", "warning" or "textSecondary".
    TitleColorRole,
    MessageRole,
    TextRole,
    ExpandedRole,
  };

  explicit TroubleshootingLogModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setEntries(QList<AppLogEntry> entries);
  const QList<AppLogEntry>& entries() const { return entries_; }
  Q_INVOKABLE void toggleExpanded(const QString& key);

  static QString keyOf(const AppLogEntry& entry);
  // "WARNING · sip · 15:07:09", in local time.
  static QString titleOf(const AppLogEntry& entry);

 private:
  QList<AppLogEntry> entries_;
  QSet<QString> expanded_;
};

// ---- the panel

class TroubleshootingSettingsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY controllerChanged)
  // The running action and its result.
  Q_PROPERTY(bool busy READ busy NOTIFY actionChanged)
  Q_PROPERTY(QString statusMessage READ statusMessageText NOTIFY actionChanged)
  Q_PROPERTY(bool captureControlsEnabled READ captureControlsEnabled NOTIFY actionChanged)
  Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY actionChanged)
  // The connection's status lines.
  Q_PROPERTY(QString softphoneText READ softphoneText NOTIFY connectionChanged)
  Q_PROPERTY(QString registrationText READ registrationText NOTIFY connectionChanged)
  Q_PROPERTY(QString transportText READ transportText NOTIFY connectionChanged)
  Q_PROPERTY(QString storageText READ storageText NOTIFY connectionChanged)
  // The detailed capture.
  Q_PROPERTY(bool captureEnabled READ captureEnabled NOTIFY captureChanged)
  Q_PROPERTY(QString captureSubtitle READ captureSubtitle NOTIFY captureChanged)
  // Written by the capture level's menu: the change is an action of the panel (setCaptureLevel).
  Q_PROPERTY(quillmarsh::log_severity_enum::LogSeverity captureLevel READ captureLevel WRITE
                 setCaptureLevel NOTIFY captureChanged)
  // The log timeline's texts around the list.
  Q_PROPERTY(QString droppedText READ droppedText NOTIFY logsChanged)
  Q_PROPERTY(QString evictedText READ evictedText NOTIFY logsChanged)
  Q_PROPERTY(QString recentTitle READ recentTitle NOTIFY logsChanged)
  Q_PROPERTY(QString showingText READ showingText NOTIFY logsChanged)
  Q_PROPERTY(int shownCount READ shownCount NOTIFY logsChanged)
  // A LogSource (a LogSeverity) as QML holds it, or undefined for all sources (all levels);
  // undefined written resets the filter to all.
  Q_PROPERTY(QVariant sourceFilter READ sourceFilterValue WRITE setSourceFilterValue RESET
                 resetSourceFilter NOTIFY filterChanged)
  Q_PROPERTY(QVariant levelFilter READ levelFilterValue WRITE setLevelFilterValue RESET
                 resetLevelFilter NOTIFY filterChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY filterChanged)
  // The menus' choices (see above), in the order they are shown.
  Q_PROPERTY(QAbstractItemModel* captureLevelOptions READ captureLevelOptionRows CONSTANT)
  Q_PROPERTY(QAbstractItemModel* sourceOptions READ sourceOptionRows CONSTANT)
  Q_PROPERTY(QAbstractItemModel* levelOptions READ levelOptionRows CONSTANT)
  Q_PROPERTY(quillmarsh::TroubleshootingLogModel* logs READ logs CONSTANT)

 public:
  static constexpr auto kIntroText =
      "Capture detailed activity, reproduce the issue, then save the logs for support. Warnings, "
      "errors, and connection events are always retained locally.";
  static constexpr auto kPrivacyText =
      "Logs are sanitized before storage and export. History is limited by age and size; older "
      "entries may no longer be available even within seven days. Call and audio events have a "
      "separate bounded history. Nothing is uploaded automatically.";
  static constexpr auto kFailedMessage = "The action could not be completed. Please try again.";
  static constexpr auto kCaptureSaved = "Capture settings saved";
  static constexpr auto kCaptureMemoryOnly =
      "Capture updated for this session; local storage is unavailable";
  static constexpr auto kLevelUpdated = "Capture level updated";
  static constexpr auto kRefreshed = "Account data refreshed";
  static constexpr auto kCopied = "Diagnostics copied";
  static constexpr auto kSaved = "Logs saved";
  static constexpr auto kCleared = "Retained logs cleared";
  static constexpr auto kClearedMemoryOnly = "In-memory logs cleared; local storage is unavailable";
  static constexpr auto kEvictedText =
      "Older timeline entries have been removed. Some remain in the separate event and error "
      "histories.";

  explicit TroubleshootingSettingsModel(QObject* parent = nullptr);
  ~TroubleshootingSettingsModel() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  AppLog& log() const { return log_; }
  // The environment's journal, else AppDiagnostics::instance(), looked up when first needed.
  AppDiagnostics& diagnostics() const;

  bool busy() const { return busy_; }
  const std::optional<QString>& statusMessage() const { return statusMessage_; }
  QString softphoneText() const;
  QString registrationText() const;
  QString transportText() const;
  QString storageText() const;
  bool captureEnabled() const { return log_.captureEnabled(); }
  QString captureSubtitle() const;
  LogSeverity captureLevel() const { return log_.level(); }
  bool captureControlsEnabled() const { return !busy_ && log_.started(); }
  bool refreshEnabled() const;
  QString droppedText() const;
  QString evictedText() const;
  QString recentTitle() const;
  QString showingText() const;
  int shownCount() const { return int(logs_->rowCount()); }
  // None: all sources (all levels).
  const std::optional<LogSource>& sourceFilter() const { return filter_.source; }
  void setSourceFilter(std::optional<LogSource> source);
  const std::optional<LogSeverity>& levelFilter() const { return filter_.level; }
  void setLevelFilter(std::optional<LogSeverity> level);
  const QString& searchText() const { return filter_.search; }
  void setSearchText(const QString& text);
  TroubleshootingLogModel* logs() const { return logs_; }

  // The panel's actions, started without waiting; one at a time.
  Q_INVOKABLE void setCaptureEnabled(bool enabled);
  void setCaptureLevel(LogSeverity level);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void copyDiagnostics();
  Q_INVOKABLE void saveLogs();
  Q_INVOKABLE void clearLogs();

  // One action at a time: nothing while one runs; the action's text (or nothing) becomes the
  // status message; a failure is logged and shown as kFailedMessage.
  QCoro::Task<> perform(std::function<QCoro::Task<std::optional<QString>>()> action);
  // The troubleshooting report as JSON text, after both logs have written what they hold.
  QCoro::Task<QString> report();
  // Asks where to save the report and writes it there; false when the user cancels.
  QCoro::Task<bool> save(QString report);

  // The actions' bodies, for tests that await them.
  QCoro::Task<std::optional<QString>> copyAction();
  QCoro::Task<std::optional<QString>> saveAction();

  // Rebuilds the list from the log and announces the change.
  void update();

 Q_SIGNALS:
  void controllerChanged();
  void actionChanged();
  void connectionChanged();
  void captureChanged();
  void logsChanged();
  void filterChanged();

 private:
  QObject* controllerObject() const { return controller_; }
  void setControllerObject(QObject* controller);
  QString statusMessageText() const { return statusMessage_.value_or(QString()); }
  QVariant sourceFilterValue() const;
  void setSourceFilterValue(const QVariant& source) { setSourceFilter(logSourceOf(source)); }
  void resetSourceFilter() { setSourceFilter(std::nullopt); }
  QVariant levelFilterValue() const;
  void setLevelFilterValue(const QVariant& level) { setLevelFilter(logSeverityOf(level)); }
  void resetLevelFilter() { setLevelFilter(std::nullopt); }
  QAbstractItemModel* captureLevelOptionRows() const { return captureLevelOptions_; }
  QAbstractItemModel* sourceOptionRows() const { return sourceOptions_; }
  QAbstractItemModel* levelOptionRows() const { return levelOptions_; }
  FileSaving& saving();
  void start(std::function<QCoro::Task<std::optional<QString>>()> action);
  // Announces the groups whose values differ from the last announced ones.
  void publish();

  QPointer<SessionController> controller_;
  QMetaObject::Connection controllerConnection_;
  Clock& clock_;
  AppLog& log_;
  AppDiagnostics* diagnostics_;
  std::shared_ptr<FileSaving> saving_;
  bool busy_ = false;
  std::optional<QString> statusMessage_;
  LogFilter filter_;
  qsizetype matching_ = 0;
  qsizetype total_ = 0;
  TroubleshootingLogModel* logs_;
  KeyedRowModel<LogMenuOption<LogSeverity>>* captureLevelOptions_;
  KeyedRowModel<LogMenuOption<LogSource>>* sourceOptions_;
  KeyedRowModel<LogMenuOption<LogSeverity>>* levelOptions_;
  Lifetime lifetime_;
  QPointer<SessionController> shownController_;
  QVariantList shownAction_;
  QVariantList shownConnection_;
  QVariantList shownCapture_;
  QVariantList shownLogs_;
  QVariantList shownFilter_;
};

}  // namespace quillmarsh
