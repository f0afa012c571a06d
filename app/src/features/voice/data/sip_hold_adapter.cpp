/*
 * Asks the session to hold or resume and waits for the first of four events: the confirmation, the
 * call's failure, its end, or the timeout. All of them settle one shared outcome, which the
 * coroutine awaits and returns.
 */
#include "features/voice/data/sip_hold_adapter.h"

#include <exception>
#include <stdexcept>

#include <corvane/rtc_session/web_rtc_session.h>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/sip_session_outcome.h"

namespace quillmarsh {

QCoro::Task<bool> SipHoldAdapter::setHeld(std::shared_ptr<corvane::Call> call, bool held) {
  bool result = false;
  try {
    if (!call || !call->session) throw std::invalid_argument("the call has no session");
    const std::shared_ptr<corvane::WebRtcSession> session = call->session;
    const detail::FirstOutcome<bool> outcome;
    detail::ScopedListeners listeners(session);
    detail::ScopedTimeout timeout;
    // Registered before the request goes out, so that a call ending while it is being sent still
    // settles the outcome.
    listeners.on<corvane::EventCallFailed>(
        [outcome](const corvane::EventCallFailed&) { outcome.settle(false); });
    listeners.on<corvane::EventCallEnded>(
        [outcome](const corvane::EventCallEnded&) { outcome.settle(false); });

    if (session->status() == corvane::RtcSessionState::canceled ||
        session->status() == corvane::RtcSessionState::terminated) {
      co_return false;
    }
    if (session->localHold() == held) co_return true;
    const corvane::WebRtcSession::HoldDone done =
        [outcome](std::shared_ptr<corvane::IncomingResponse>) { outcome.settle(true); };
    const bool sent = held ? session->hold({}, done) : session->unhold({}, done);
    // After a refusal no confirmation is awaited, so waiting would only run into the timeout.
    if (!sent) co_return false;
    // The session may have answered or ended on the way already.
    if (!outcome.settled())
      timeout.start(kConfirmationTimeout, [outcome] { outcome.settle(false); });
    result = co_await outcome;
  } catch (...) {
    // Also catches the missing session thrown above, so the caller gets false instead of an
    // exception.
    AppLog::instance().write(LogSeverity::warning, LogSource::sip,
                             QStringLiteral("Operation failed"),
                             {.operation = QStringLiteral("sip_hold_adapter.setHeld"),
                              .error = std::current_exception()});
    result = false;
  }
  co_return result;
}

}  // namespace quillmarsh
