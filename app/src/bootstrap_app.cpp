#include "bootstrap_app.h"

#include <exception>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <corvane/timers.h>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/settings/app_settings.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

BootstrapController::PendingGuard::PendingGuard(std::shared_ptr<PendingWork> work)
    : work_(std::move(work)) {
  ++work_->count;
}

BootstrapController::PendingGuard::~PendingGuard() {
  if (--work_->count == 0 && work_->idle) work_->idle();
}

QCoro::Task<> BootstrapController::disposeLate(std::shared_ptr<AppBootstrap> result, AppLog* log,
                                               std::shared_ptr<PendingWork> pending) {
  const PendingGuard counted(std::move(pending));
  try {
    co_await result->dispose();
  } catch (...) {
    log->error(LogSource::app, QStringLiteral("bootstrap_app._startBootstrap"),
               BootstrapController::describe(std::current_exception()));
  }
}

BootstrapController::BootstrapController(Factory factory, AppLog* log, AppDiagnostics* journal,
                                         QObject* parent)
    : QObject(parent),
      factory_(std::move(factory)),
      log_(log ? *log : AppLog::instance()),
      journal_(journal ? *journal : AppDiagnostics::instance()) {}

BootstrapController::~BootstrapController() {
  lifetime_.end();
  dispose();
}

SessionController* BootstrapController::sessionController() const {
  return result_ ? result_->sessionController() : nullptr;
}

QObject* BootstrapController::sessionControllerObject() const {
  return sessionController();
}

QString BootstrapController::supportUrl() const {
  return result_ ? result_->settings().supportUrl : AppSettings{}.supportUrl;
}

QString BootstrapController::describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppSettingsException& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    const QString text = QString::fromUtf8(failure.what());
    return text.isEmpty() ? QStringLiteral("Quillmarsh could not start.") : text;
  } catch (...) {
    return QStringLiteral("Quillmarsh could not start.");
  }
}

void BootstrapController::start() {
  if (disposed_) return;
  detach(startBootstrap(), [log = &log_](std::exception_ptr error) {
    log->error(LogSource::app, QStringLiteral("bootstrap_app._startBootstrap"),
               BootstrapController::describe(error));
  });
}

void BootstrapController::retry() {
  QMetaObject::invokeMethod(this, &BootstrapController::start, Qt::QueuedConnection);
}

QCoro::Task<> BootstrapController::startBootstrap() {
  const PendingGuard counted(pending_);
  ++generation_;
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  journal_.record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
  if (error_) {
    error_.reset();
    announce(false);
  }
  const auto pending = pending_;
  AppLog* log = &log_;
  AppDiagnostics* journal = &journal_;
  std::shared_ptr<AppBootstrap> result;
  std::exception_ptr failure;
  try {
    result = co_await factory_();
    if (!result) throw std::runtime_error("the bootstrap produced nothing");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (!wanted) {
      co_await disposeLate(std::move(result), log, pending);
      co_return;
    }
    journal_.record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::succeeded});
    result_ = std::move(result);
    announce(true);
    co_return;
  }
  const QString text = describe(failure);
  log->error(LogSource::app, QStringLiteral("bootstrap_app._startBootstrap"), text);
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::failed});
  // explicit: reached after a failure, which is logged and journalled whatever the ticket says
  if (!wanted) co_return;
  error_ = text;
  announce(false);
}

void BootstrapController::announce(bool resultReplaced) {
  // Loading and failed follow both the error and the result.
  Q_EMIT attemptChanged();
  if (resultReplaced) Q_EMIT resultChanged();
  Q_EMIT changed();
}

void BootstrapController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  lifetime_.end();
  ++generation_;
  if (!result_) return;
  std::shared_ptr<AppBootstrap> result = std::move(result_);
  result_.reset();
  // The views let go of the graph (the root view unloads, every binding to the session
  // controller reads null) before it is disposed and destroyed.
  announce(true);
  detach(disposeLate(std::move(result), &log_, pending_));
}

QCoro::Task<> BootstrapController::flushLog(AppLog* log, std::shared_ptr<PendingWork> pending) {
  const PendingGuard counted(std::move(pending));
  co_await log->flushAll();
}

bool BootstrapController::waitUntilIdle(const QDeadlineTimer& deadline) {
  if (!busy()) return true;
  QEventLoop loop;
  QTimer::singleShot(std::chrono::milliseconds(deadline.remainingTime()), &loop,
                     &QEventLoop::quit);
  pending_->idle = [&loop] { loop.quit(); };
  loop.exec();
  pending_->idle = nullptr;
  return !busy();
}

bool BootstrapController::finishDisposal(std::chrono::milliseconds limit) {
  const QDeadlineTimer deadline(limit);
  dispose();
  const bool disposedInTime = waitUntilIdle(deadline);
  // Then the log: what the disposal wrote and the repeats it still counts reach its files, also
  // when there was nothing to dispose (a start-up that failed, retried and failed again).
  detach(flushLog(&log_, pending_));
  const bool flushedInTime = waitUntilIdle(deadline);
  // What the SIP stack still has pending (a user agent's delayed close that the limit cut
  // short) goes now, while the application object exists, not with the stack's timers at exit.
  corvane::timers::cancelAll();
  return flushedInTime && disposedInTime;
}

}  // namespace quillmarsh
