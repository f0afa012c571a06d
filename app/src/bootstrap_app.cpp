#include "bootstrap_app.h"

#include <exception>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/settings/app_settings.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

// Disposes a result nobody will show; its failure is only logged.
QCoro::Task<> disposeLate(std::shared_ptr<AppBootstrap> result, AppLog* log) {
  try {
    co_await result->dispose();
  } catch (...) {
    log->error(LogSource::app, QStringLiteral("bootstrap_app._startBootstrap"),
               BootstrapController::describe(std::current_exception()));
  }
}

}  // namespace

BootstrapController::BootstrapController(Factory factory, AppLog* log, AppDiagnostics* journal,
                                         QObject* parent)
    : QObject(parent),
      factory_(std::move(factory)),
      log_(log ? *log : AppLog::instance()),
      journal_(journal ? *journal : AppDiagnostics::instance()) {}

BootstrapController::~BootstrapController() {
  *alive_ = false;
  dispose();
}

SessionController* BootstrapController::sessionController() const {
  return result_ ? result_->sessionController() : nullptr;
}

QObject* BootstrapController::sessionControllerObject() const { return sessionController(); }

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
  const int attempt = ++generation_;
  journal_.record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::started});
  if (error_) {
    error_.reset();
    Q_EMIT changed();
  }
  const auto alive = alive_;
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
    if (!*alive || disposed_ || generation_ != attempt) {
      co_await disposeLate(std::move(result), log);
      co_return;
    }
    journal_.record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::succeeded});
    result_ = std::move(result);
    Q_EMIT changed();
    co_return;
  }
  const QString text = describe(failure);
  log->error(LogSource::app, QStringLiteral("bootstrap_app._startBootstrap"), text);
  journal->record(DiagnosticEvent::bootstrap, {.result = DiagnosticResult::failed});
  if (!*alive || disposed_ || generation_ != attempt) co_return;
  error_ = text;
  Q_EMIT changed();
}

void BootstrapController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  if (result_) {
    detach(disposeLate(std::move(result_), &log_));
    result_.reset();
  }
}

}  // namespace quillmarsh
