#pragma once
// The first screen's state (BootstrapApp.qml): one bootstrap attempt at a time behind the loading
// view, the failure view with "Try again", and the hand-over of the built application to the root
// view. A result or an error that arrives after a newer attempt started, or after the screen was
// disposed, counts for nothing: a late result is disposed, a late error only logged and journalled.
//
//   BootstrapController bootstrap([&] { return AppBootstrap::create({.messenger = &messenger}); });
//   bootstrap.start();                  // loading; then ready (sessionController) or failed
//   bootstrap.retry();                  // "Try again"
//   bootstrap.dispose();                // the screen has gone
//   bootstrap.finishDisposal(5s);       // the program's end: wait for that disposal

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/app_bootstrap.h"
#include "core/lifetime/still_current.h"

namespace quillmarsh {

class AppDiagnostics;
class AppLog;
class SessionController;

class BootstrapController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the entry routine")
  // The attempt's state: running, or failed with its sentence.
  Q_PROPERTY(bool loading READ loading NOTIFY attemptChanged)
  Q_PROPERTY(bool failed READ failed NOTIFY attemptChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY attemptChanged)
  // The application it built (none while loading, after a failure and once disposed).
  Q_PROPERTY(bool ready READ ready NOTIFY resultChanged)
  Q_PROPERTY(QObject* sessionController READ sessionControllerObject NOTIFY resultChanged)
  Q_PROPERTY(QString supportUrl READ supportUrl NOTIFY resultChanged)

 public:
  using Factory = std::function<QCoro::Task<std::shared_ptr<AppBootstrap>>()>;

  // A null log stands for AppLog::instance(), a null journal for AppDiagnostics::instance().
  explicit BootstrapController(Factory factory, AppLog* log = nullptr,
                               AppDiagnostics* journal = nullptr, QObject* parent = nullptr);
  ~BootstrapController() override;

  bool loading() const { return !result_ && !error_; }
  bool failed() const { return !result_ && error_.has_value(); }
  bool ready() const { return result_ != nullptr; }
  QString errorMessage() const { return error_.value_or(QString()); }
  const std::shared_ptr<AppBootstrap>& result() const { return result_; }
  SessionController* sessionController() const;
  QString supportUrl() const;
  int generation() const { return generation_; }
  bool isDisposed() const { return disposed_; }

  // Starts one attempt now, as the screen does when it appears; "Try again" starts the same.
  void start();
  // "Try again": the attempt starts on the next turn of the event loop, so that the failure view
  // whose button was pressed is not torn down inside its own press.
  Q_INVOKABLE void retry();
  // The screen has gone: a running attempt disposes its result; the stored one is disposed.
  void dispose();
  // Whether an attempt has not yet settled or a disposal has not yet finished.
  bool busy() const { return pending_->count > 0; }
  // The program's end, after its event loop has returned: disposes, then runs the event loop
  // until that work and then the log's writing of everything it holds (AppLog::flushAll) are
  // done, or `limit` has passed. The database closes on its worker and the user agent closes
  // after the answers to its last requests; a process that left without waiting would cut both
  // short. Then the SIP stack's pending timers are cancelled, so nothing of it outlives the
  // application object. True when everything finished in time.
  bool finishDisposal(std::chrono::milliseconds limit);

  // One attempt, awaitable by tests.
  QCoro::Task<> startBootstrap();

  // The sentence the failure view shows for `error`: a settings error's message, an exception's
  // what(), or "Quillmarsh could not start." when there is neither.
  static QString describe(const std::exception_ptr& error);

 Q_SIGNALS:
  // Emitted after either group changed (the program's start-up waits on it).
  void changed();
  void attemptChanged();
  void resultChanged();

 private:
  QObject* sessionControllerObject() const;
  // Called when the error or the result was replaced: emits the signals of the groups whose
  // values changed, then `changed`.
  void announce(bool resultReplaced);

  Factory factory_;
  AppLog& log_;
  AppDiagnostics& journal_;
  std::shared_ptr<AppBootstrap> result_;
  std::optional<QString> error_;
  int generation_ = 0;
  bool disposed_ = false;
  // Ended on dispose; an attempt's ticket also answers no once a newer attempt has begun.
  Lifetime lifetime_;
  // Shared with the coroutines, which may outlive the controller.
  struct PendingWork {
    int count = 0;
    std::function<void()> idle;  // set while finishDisposal waits
  };
  std::shared_ptr<PendingWork> pending_ = std::make_shared<PendingWork>();

  // Counts one piece of work for as long as it lives.
  class PendingGuard {
   public:
    explicit PendingGuard(std::shared_ptr<PendingWork> work);
    ~PendingGuard();
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;

   private:
    std::shared_ptr<PendingWork> work_;
  };
  // Disposes a result nobody will show; its failure is only logged.
  static QCoro::Task<> disposeLate(std::shared_ptr<AppBootstrap> result, AppLog* log,
                                   std::shared_ptr<PendingWork> pending);
  static QCoro::Task<> flushLog(AppLog* log, std::shared_ptr<PendingWork> pending);
  // Runs the event loop until no work is pending or the deadline has passed; true when idle.
  bool waitUntilIdle(const QDeadlineTimer& deadline);
};

}  // namespace quillmarsh
