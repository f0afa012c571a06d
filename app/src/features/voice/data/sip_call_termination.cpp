/*
 * Turns the final state of a call into one sentence and a failure flag. The cause text is brought
 * to one form first, then a chain of checks runs and the first match decides: a decline on this
 * side, ends before the call was connected, then an ordinary hang-up. Whatever falls through is a
 * failure, and a second chain picks its sentence from the cause and the status. Nothing is kept
 * between calls, so the result depends on the arguments alone.
 */
#include "features/voice/data/sip_call_termination.h"

#include <cstdint>
#include <initializer_list>
#include <optional>

#include <QStringView>

namespace quillmarsh {

namespace {

using Status = std::optional<std::int64_t>;

// Causes that tell of a fault in the connection, the media or the stack rather than of what a
// person did; they never read as a normal end.
constexpr std::u16string_view kTechnicalCauses[] = {
    u"connection error",      u"request timeout",  u"internal error", u"webrtc error",
    u"authentication error",  u"no ack",           u"dialog error",   u"user denied media access",
    u"bad media description", u"incompatible sdp", u"missing sdp",    u"rtp timeout",
};

// Compares whole texts, so the cause must already be trimmed and in lower case, as `from` makes
// it. An absent cause is not technical.
bool isTechnical(const std::optional<QString>& cause) {
  if (!cause) return false;
  for (std::u16string_view technical : kTechnicalCauses) {
    if (QStringView(*cause) == QStringView(technical)) return true;
  }
  return false;
}

bool is(const std::optional<QString>& cause, std::initializer_list<std::u16string_view> texts) {
  if (!cause) return false;
  for (std::u16string_view text : texts) {
    if (QStringView(*cause) == QStringView(text)) return true;
  }
  return false;
}

bool isStatus(Status status, std::initializer_list<std::int64_t> codes) {
  if (!status) return false;
  for (std::int64_t code : codes) {
    if (*status == code) return true;
  }
  return false;
}

// Whether the status is absent or one of the codes.
bool noneOr(Status status, std::initializer_list<std::int64_t> codes) {
  // An absent status passes because the cause text alone may tell the end; a status outside the
  // list contradicts that text and lets the later checks decide.
  return !status || isStatus(status, codes);
}

// The first match wins, so the order ranks the reasons. Media causes stand before every status
// check: a denied microphone with status 403 still gets the microphone sentence, not the one about
// calling permissions.
QString failureMessage(Status status, const std::optional<QString>& cause) {
  if (is(cause, {u"user denied media access"})) {
    return QStringLiteral("Microphone access was denied. Allow microphone access and try again.");
  }
  if (is(cause, {u"rtp timeout"})) {
    return QStringLiteral("Call audio was lost. Check your connection and try again.");
  }
  if (is(cause, {u"webrtc error"})) {
    return QStringLiteral(
        "Call audio could not be started. Check your audio devices and try again.");
  }
  if (isStatus(status, {401, 407}) || is(cause, {u"authentication error"})) {
    return QStringLiteral("Phone authentication failed. Reconnect or check your account settings.");
  }
  if (isStatus(status, {403})) {
    return QStringLiteral(
        "This call is not allowed by your phone system. Check your calling permissions.");
  }
  if (isStatus(status, {404, 410, 424, 430, 484, 604}) ||
      is(cause, {u"not found", u"address incomplete"})) {
    return QStringLiteral("The number or address could not be reached. Check it and try again.");
  }
  if (isStatus(status, {488, 606}) ||
      is(cause, {u"incompatible sdp", u"missing sdp", u"bad media description"})) {
    return QStringLiteral(
        "The phone systems could not agree on an audio connection. Contact support if this "
        "continues.");
  }
  if (isStatus(status, {408}) || is(cause, {u"request timeout", u"no ack"})) {
    return QStringLiteral(
        "The phone service did not respond. Check your connection and try again.");
  }
  // Takes the whole 5xx class, so 503 lands here without a cause. The 6xx codes are not covered:
  // 604 and 606 were matched above, others go on to the general sentence.
  if (is(cause, {u"connection error", u"dialog error"}) ||
      (status && *status >= 500 && *status <= 599)) {
    return QStringLiteral("The phone connection failed. Check your connection and try again.");
  }
  // Also reached by codes that are normal only before an answer: a connected call that ends with
  // 486 and no known cause gets this sentence.
  return QStringLiteral("The call could not be completed. Try again.");
}

// Builds an end that is no failure. The text must be null-terminated, since no length is passed
// on.
SipCallTermination normal(const char16_t* text) {
  return {QString::fromUtf16(text), false};
}

}  // namespace

SipCallTermination SipCallTermination::from(const corvane::CallState& state, bool declinedLocally,
                                            bool wasConnected, bool wasRinging) {
  std::optional<QString> cause;
  Status status;
  if (state.cause) {
    // All later comparisons are exact and use lower-case texts, so " Busy " has to become "busy"
    // here to be recognised.
    if (state.cause->cause) cause = QString::fromStdString(*state.cause->cause).trimmed().toLower();
    status = state.cause->status_code;
  }
  const std::optional<corvane::Originator> originator = state.originator;
  const bool technical = isTechnical(cause);

  // Stands first so that the user's own decline wins over any cause or status, even a technical
  // one.
  if (declinedLocally) return normal(u"Call declined.");
  // Also recognises a local rejection when the caller's flag is not set. With another status, such
  // as 403, it falls through and ends as a failure.
  if (originator == corvane::Originator::local && is(cause, {u"rejected"}) &&
      noneOr(status, {480, 486, 600, 603})) {
    return normal(u"Call declined.");
  }
  // These ends make sense only for a call that was not answered; after an answer the same causes
  // and codes are judged by the checks below.
  if (!wasConnected) {
    if (is(cause, {u"canceled", u"cancelled"}) && noneOr(status, {100, 487})) {
      return normal(u"Call cancelled.");
    }
    if (is(cause, {u"no answer", u"expires"}) && noneOr(status, {408, 480, 487})) {
      return normal(u"No answer.");
    }
    if (originator == corvane::Originator::remote && !technical) {
      // The cause counts only when there is no status. "busy" with 503 is therefore not a busy
      // destination: it passes every check here and becomes a failure with the connection
      // sentence.
      if (isStatus(status, {486, 600}) || (!status && is(cause, {u"busy"}))) {
        return normal(u"Destination busy.");
      }
      if (isStatus(status, {603}) || (!status && is(cause, {u"rejected"}))) {
        return normal(u"Call declined.");
      }
      if (isStatus(status, {487})) return normal(u"Call cancelled.");
      if (isStatus(status, {480}) || (!status && is(cause, {u"unavailable"}))) {
        return normal(u"Destination unavailable.");
      }
      // A 408 means an unanswered call only if the far end was ringing. Without ringing it falls
      // through to the failure that says the phone service did not respond.
      if (isStatus(status, {408}) && wasRinging) return normal(u"No answer.");
    }
  }
  // A plain hang-up: no status, or one below 400 such as 200. FAILED does not pass even without a
  // status, so it is reported as a failure.
  if (state.state == corvane::CallStateEnum::ENDED && !technical && (!status || *status < 400)) {
    return normal(u"Call ended.");
  }
  return {failureMessage(status, cause), true};
}

}  // namespace quillmarsh
