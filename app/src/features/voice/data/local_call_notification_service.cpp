#include "features/voice/data/local_call_notification_service.h"

#include <exception>
#include <utility>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/guarded_wait.h"
#include "features/voice/data/call_notification_wire_format.h"
#include "quillmarsh/notifications/freedesktop_notifications.h"

namespace quillmarsh {

LocalCallNotificationService* LocalCallNotificationService::active_ = nullptr;

LocalCallNotificationService::LocalCallNotificationService(
    LocalCallNotificationServiceOptions options, QObject* parent)
    : CallNotificationService(parent),
      client_(options.client ? std::move(options.client)
                             : std::make_unique<FreedesktopNotifications>()),
      log_(options.log ? *options.log : AppLog::instance()) {}

LocalCallNotificationService::~LocalCallNotificationService() {
  lifetime_.end();
  if (active_ == this) active_ = nullptr;
}

QString LocalCallNotificationService::callerDetails(const QString& callerName,
                                                    const QString& callerNumber) {
  const QString name = callerName.trimmed();
  const QString number = callerNumber.trimmed();
  QString text = QStringLiteral("Call from ") + (name.isEmpty() ? QStringLiteral("Unknown") : name);
  if (!number.isEmpty()) text += QLatin1Char('\n') + number;
  return text;
}

NotificationRequest LocalCallNotificationService::toast(const QString& callId,
                                                        const QString& text) const {
  return {
      .id = kNotificationId,
      .title = QString::fromLatin1(kTitle),
      .body = text,
      .payload = callId,
      .actions = {{CallNotificationWireFormat::encodeWindowsAction(
                       CallNotificationActionType::answer, callId),
                   QStringLiteral("Answer")},
                  {CallNotificationWireFormat::encodeWindowsAction(
                       CallNotificationActionType::decline, callId),
                   QStringLiteral("Decline")}},
      .urgency = NotificationUrgency::critical,
      .silent = true,  // the ringtone is the call tones' own
      .persistent = true,
      .category = QString::fromLatin1(kCategory),
  };
}

// When disposed the job never runs. Otherwise it runs after every earlier one; its failure goes
// to this caller only, and the jobs behind it still run.
template <typename Job>
QCoro::Task<> LocalCallNotificationService::enqueue(Job job) {
  if (disposed_) return []() -> QCoro::Task<> { co_return; }();
  return chain_.run(std::move(job));
}

QCoro::Task<> LocalCallNotificationService::initialize() {
  auto prepare = [this, wanted = lifetime_.ticket()]() -> QCoro::Task<> {
    if (wanted) co_await ensureInitialized();
  };
  // Queued outside the co_await: g++ 12 destroys a lambda passed inside its operand twice.
  QCoro::Task<> queued = enqueue(std::move(prepare));
  co_await std::move(queued);
}

QCoro::Task<> LocalCallNotificationService::ensureInitialized() {
  if (const auto running = initialization_) {
    co_await running->future();
    co_return;
  }
  const auto mine = std::make_shared<Completer<>>();
  initialization_ = mine;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  std::exception_ptr failure;
  try {
    co_await initializeClient();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    mine->complete();
    co_return;
  }
  if (wanted) {
    log_.write(LogSeverity::warning, LogSource::notifications, QStringLiteral("Operation failed"),
               {.operation = QStringLiteral("local_call_notification_service._ensureInitialized"),
                .error = failure});
    if (initialization_ == mine) initialization_.reset();
  }
  mine->completeError(failure);
  std::rethrow_exception(failure);
}

QCoro::Task<> LocalCallNotificationService::initializeClient() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Arguments are made before the co_await: g++ 12 destroys some temporaries of its operand twice.
  NotificationIdentity identity{
      .applicationName = QString::fromLatin1(kApplicationName),
      .windowsAppUserModelId = QString::fromLatin1(kApplicationUserModelId),
      .windowsActivatorClassId = QString::fromLatin1(kToastActivatorClassId)};
  DesktopNotifications::ResponseHandler onResponse = &LocalCallNotificationService::deliver;
  QCoro::Task<> initializing = client_->initialize(std::move(identity), std::move(onResponse));
  co_await core::guarded(wanted, std::move(initializing));
  active_ = this;
  // Toasts of an earlier run are the server's and cannot be found again: this removes what the
  // client still holds.
  co_await client_->cancelAll();
}

QCoro::Task<> LocalCallNotificationService::showIncomingCall(QString callId, QString callerName,
                                                             QString callerNumber) {
  if (disposed_) co_return;
  currentCallId_ = callId;
  auto show = [this, wanted = lifetime_.ticket(), stillServing = lifetime_.servingTicket(), callId,
               text = callerDetails(callerName, callerNumber)]() -> QCoro::Task<> {
    // explicit: the start of a queued job; one queued before dispose() still initialises the
    // client
    if (!wanted) co_return;
    QCoro::Task<> initializing = ensureInitialized();
    co_await core::guarded(stillServing, std::move(initializing));
    if (currentCallId_ != callId) co_return;
    QCoro::Task<> showing = client_->show(toast(callId, text));
    co_await std::move(showing);
  };
  // Queued outside the co_await: g++ 12 destroys a lambda passed inside its operand twice.
  QCoro::Task<> queued = enqueue(std::move(show));
  co_await std::move(queued);
}

QCoro::Task<> LocalCallNotificationService::updateIncomingCall(QString callId, QString callerName,
                                                               QString callerNumber) {
  auto update = [this, wanted = lifetime_.servingTicket(), callId,
                 text = callerDetails(callerName, callerNumber)]() -> QCoro::Task<> {
    // explicit: the start of a queued job, which also asks that the toast is still this call's
    if (!wanted || currentCallId_ != callId) co_return;
    // A toast the client did not find or could not replace keeps its first text, which still
    // names the right caller.
    co_await client_->updateBody(kNotificationId, text);
  };
  // Queued outside the co_await: g++ 12 destroys a lambda passed inside its operand twice.
  QCoro::Task<> queued = enqueue(std::move(update));
  co_await std::move(queued);
}

QCoro::Task<> LocalCallNotificationService::dismissIncomingCall() {
  if (disposed_) co_return;
  currentCallId_.reset();
  auto dismiss = [this, wanted = lifetime_.ticket()]() -> QCoro::Task<> {
    // explicit: the start of a queued job, which also asks for a client; one queued before
    // dispose() still removes the toast
    if (!wanted || !initialization_) co_return;
    const auto started = initialization_;
    co_await started->future();
    if (wanted) co_await client_->cancelAll();
  };
  // Queued outside the co_await: g++ 12 destroys a lambda passed inside its operand twice.
  QCoro::Task<> queued = enqueue(std::move(dismiss));
  co_await std::move(queued);
}

QCoro::Task<> LocalCallNotificationService::dispose() {
  if (disposed_) co_return;
  // Only the serving tickets end here: this disposal itself goes on after its waits.
  disposed_ = true;
  lifetime_.dispose();
  currentCallId_.reset();
  const Lifetime::Ticket wanted = lifetime_.ticket();
  std::exception_ptr failure;
  try {
    auto drained = []() -> QCoro::Task<> { co_return; };
    QCoro::Task<> queued = chain_.run(drained);
    co_await std::move(queued);
    if (wanted && initialization_) {
      const auto started = initialization_;
      co_await started->future();
      if (wanted) co_await client_->cancelAll();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (wanted) {
    if (active_ == this) active_ = nullptr;
    // No panel handler is ever installed here; a desktop with the panel removes its own here.
    panelHandlerInstalled_ = false;
    if (!closed_) {
      closed_ = true;
      Q_EMIT actionsClosed();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void LocalCallNotificationService::deliver(const NotificationResponse& response) {
  if (active_) active_->onResponse(response);
}

void LocalCallNotificationService::onResponse(const NotificationResponse& response) {
  if (disposed_) return;
  if (const auto action = CallNotificationWireFormat::decode(response)) Q_EMIT actions(*action);
}

}  // namespace quillmarsh
