/*
 * Starts the host's default-handler request as a detached coroutine and signals the text it
 * answers with, while a failure ends in a log warning and no signal.
 */
#include "features/softphone/presentation/screens/phone_link_default_action.h"

#include "core/diagnostics/app_log.h"
#include "core/platform/phone_link_defaults.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

PhoneLinkDefaultAction::PhoneLinkDefaultAction(QObject* parent) : QObject(parent) {}

PhoneLinkDefaultAction::~PhoneLinkDefaultAction() = default;

void PhoneLinkDefaultAction::choose() {
  detach(chooseNow());
}

QCoro::Task<> PhoneLinkDefaultAction::chooseNow() {
  // Taken before the first wait, so that the guarded wait can tell afterwards whether this
  // object's lifetime has ended.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Fetched before the wait too, so the catch block touches no member of this object.
  AppLog& log = SettingsEnvironment::current().logOrDefault();
  QString text;
  try {
    QCoro::Task<QString> choosing = PhoneLinkDefaults::chooseDefault();
    text = co_await core::guarded(wanted, std::move(choosing));
  } catch (...) {
    log.write(LogSeverity::warning, LogSource::settings, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("phone_link_default_button._choose"),
               .error = std::current_exception()});
    co_return;
  }
  Q_EMIT answered(text);
}

}  // namespace quillmarsh
