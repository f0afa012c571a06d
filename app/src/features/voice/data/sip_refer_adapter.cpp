/*
 * Transfers a call with a REFER and reports how it ended. For an attended transfer it first takes
 * the Call-ID and tags of the consult call, to be named as the dialog to replace. The REFER's own
 * events, the end of the call and a timeout then compete to settle one outcome, which `send`
 * awaits. Exceptions on the way are logged and become an ordinary result.
 */
#include "features/voice/data/sip_refer_adapter.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include <corvane/event_manager/refer_events.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/sip_session_outcome.h"

namespace quillmarsh {

namespace {

// `unconfirmed` separates "no" from "not known": it is set when the wait ended without a verdict,
// so the transfer may still have taken place.
SipReferResult result(bool success, bool unconfirmed, std::optional<int> statusCode,
                      const char* message) {
  SipReferResult out;
  out.success = success;
  out.unconfirmed = unconfirmed;
  out.statusCode = statusCode;
  if (message) out.message = QString::fromUtf8(message);
  return out;
}

SipReferResult accepted(std::optional<int> code) {
  return result(true, false, code, nullptr);
}
SipReferResult refusedByDestination(std::optional<int> code) {
  return result(false, false, code, "The destination did not accept the transfer.");
}
SipReferResult requestRejected(std::optional<int> code) {
  return result(false, false, code, "The transfer request was rejected.");
}
SipReferResult interrupted() {
  return result(false, true, std::nullopt, "Transfer confirmation was interrupted.");
}
SipReferResult dialogEnded() {
  return result(false, true, std::nullopt, "The dialog ended before transfer confirmation.");
}
SipReferResult dialogFailed() {
  return result(false, true, std::nullopt, "The dialog failed before transfer confirmation.");
}
SipReferResult timedOut() {
  return result(false, true, std::nullopt, "Transfer confirmation timed out.");
}
SipReferResult cannotBeTransferred() {
  return result(false, false, std::nullopt, "The call cannot be transferred.");
}
SipReferResult couldNotBeStarted() {
  return result(false, false, std::nullopt, "The transfer could not be started.");
}
SipReferResult notFullyConnected() {
  return result(false, false, std::nullopt,
                "The consult call is not fully connected yet. Please try again.");
}

// Tests plain ASCII, independent of the locale; the standard isspace is undefined for negative
// char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns the status code of a sipfrag status line: "SIP/2.0", white space, then three digits
// (exactly that case); none for any other line.
std::optional<int> sipfragStatus(const std::optional<std::string>& line) {
  static constexpr std::string_view kVersion = "SIP/2.0";
  if (!line || !line->starts_with(kVersion)) return std::nullopt;
  std::size_t at = kVersion.size();
  const std::size_t spaces = at;
  while (at < line->size() && isSpace((*line)[at])) ++at;
  // At least one space is required and three characters must remain. "SIP/2.0 200 OK" moves `at`
  // from 7 to 8 and builds 2, 20, 200; "SIP/2.0200" gives none. Text after the third digit is not
  // looked at.
  if (at == spaces || line->size() < at + 3) return std::nullopt;
  int code = 0;
  for (std::size_t i = at; i < at + 3; ++i) {
    if (!isDigit((*line)[i])) return std::nullopt;
    code = code * 10 + ((*line)[i] - '0');
  }
  return code;
}

// A control character (a line break above all) belongs in no target; a bare user part holding
// one would still be taken, escaped, and the call transferred to an address nobody named.
bool hasControlCharacter(const QString& text) {
  return std::any_of(text.begin(), text.end(),
                     [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// Call it only from a catch block: it logs the exception being handled at that moment.
void logFailure(const char* operation) {
  AppLog::instance().write(
      LogSeverity::warning, LogSource::sip, QStringLiteral("Operation failed"),
      {.operation = QString::fromUtf8(operation), .error = std::current_exception()});
}

// Returns the Call-ID of the session's initial INVITE (ours or the received one); none without one.
std::optional<std::string> callIdFrom(const corvane::WebRtcSession& session) {
  try {
    if (const auto sent = session.outgoingRequest()) return sent->call_id;
    if (const auto received = session.incomingRequest()) return received->call_id;
  } catch (...) {
    logFailure("sip_refer_adapter._callIdFrom");
  }
  return std::nullopt;
}

}  // namespace

std::optional<SipReplacesDialog> SipReferAdapter::replacementDialogFor(
    const std::shared_ptr<corvane::Call>& call) {
  // Answers none unless the Call-ID and both tags are there, because a dialog can be named only by
  // all three.
  if (!call || !call->session) return std::nullopt;
  const corvane::WebRtcSession& session = *call->session;
  const std::optional<std::string> callId = callIdFrom(session);
  // The session keeps the tags of its INVITE's From and To; on a call the other side placed,
  // ours is the To tag.
  const bool ours = session.direction() == corvane::Direction::outgoing;
  // Local and remote depend on who placed the call: with From tag "a" and To tag "b", an outgoing
  // call has local "a" and remote "b", an incoming one the reverse.
  const std::string& local = ours ? session.fromTag() : session.toTag();
  const std::string& remote = ours ? session.toTag() : session.fromTag();
  if (!callId || callId->empty() || local.empty() || remote.empty()) return std::nullopt;
  return SipReplacesDialog{QString::fromStdString(*callId), QString::fromStdString(local),
                           QString::fromStdString(remote)};
}

QCoro::Task<SipReferResult> SipReferAdapter::send(std::shared_ptr<corvane::Call> call,
                                                  QString target,
                                                  std::shared_ptr<corvane::Call> replaces) {
  std::optional<SipReplacesDialog> dialog;
  if (replaces) {
    // Done before anything is sent: without a complete dialog the REFER would go out as a plain
    // transfer, leaving the consult call out.
    dialog = replacementDialogFor(replaces);
    if (!dialog) co_return notFullyConnected();
  }

  SipReferResult answer;
  try {
    if (!call || !call->session) throw std::invalid_argument("the call has no session");
    // Checked before the target reaches the session; the exception is caught below and answered as
    // a transfer that could not be started.
    if (hasControlCharacter(target)) {
      throw std::invalid_argument("the transfer target holds a control character");
    }
    const std::shared_ptr<corvane::WebRtcSession> session = call->session;
    const detail::FirstOutcome<SipReferResult> outcome;
    detail::ScopedTimeout timeout;

    // The REFER's own events; the subscriber shares these handlers and drops them with itself.
    auto referEvents = std::make_shared<corvane::EventManager>();
    // Each handler holds its own copy of `outcome`, and all are in place before refer() runs, so
    // an event raised during that call is not missed.
    referEvents->on<corvane::EventReferAccepted>([outcome](const corvane::EventReferAccepted& e) {
      outcome.settle(accepted(sipfragStatus(e.statusLine)));
    });
    referEvents->on<corvane::EventReferFailed>([outcome](const corvane::EventReferFailed& e) {
      outcome.settle(refusedByDestination(sipfragStatus(e.statusLine)));
    });
    referEvents->on<corvane::EventReferRequestFailed>(
        [outcome](const corvane::EventReferRequestFailed& e) {
          // A response with a status is a clear refusal. Without one nobody has said no, so the
          // result is left unconfirmed.
          if (e.response && e.response->status_code) {
            outcome.settle(requestRejected(static_cast<int>(*e.response->status_code)));
          } else {
            outcome.settle(interrupted());
          }
        });

    // The call itself may end before the REFER is decided; without these listeners such a transfer
    // would wait for the full timeout.
    detail::ScopedListeners listeners(session);
    listeners.on<corvane::EventCallEnded>(
        [outcome](const corvane::EventCallEnded&) { outcome.settle(dialogEnded()); });
    listeners.on<corvane::EventCallFailed>(
        [outcome](const corvane::EventCallFailed&) { outcome.settle(dialogFailed()); });

    corvane::ReferOptions options{.eventHandlers = referEvents};
    if (dialog) {
      options.replaces =
          corvane::ReplacesTarget{dialog->call_id.toStdString(), dialog->to_tag.toStdString(),
                                  dialog->from_tag.toStdString()};
    }
    const std::shared_ptr<corvane::ReferSubscriber> subscriber =
        session->refer(target.toStdString(), options);
    // Without a subscriber no REFER event can be expected, so the outcome is settled here for the
    // wait below to finish.
    if (!subscriber) {
      outcome.settle(cannotBeTransferred());
    } else if (!outcome.settled()) {
      // The timer starts only while the result is still open, since a handler may have settled it
      // inside refer().
      timeout.start(kConfirmationTimeout, [outcome] { outcome.settle(timedOut()); });
    }
    // The subscriber, listeners and timer are locals of this block, so they live through the wait
    // and go once it is over.
    answer = co_await outcome;
  } catch (...) {
    logFailure("sip_refer_adapter.send");
    answer = couldNotBeStarted();
  }
  co_return answer;
}

}  // namespace quillmarsh
