// The voice service's call legs: placing a call, binding every SIP call the facade reports to a
// leg, following its states into the published snapshots, refusing a second call, and the
// history record of a finished call.

#include <stdexcept>
#include <utility>

#include <QRegularExpression>

#include <corvane/event_manager/internal_events.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>

#include "core/audio/audio_capture_constraints.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "features/voice/data/sip_call_termination.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

using voice_service_detail::enumName;
using voice_service_detail::fromStd;
using voice_service_detail::grammarOf;
using voice_service_detail::toStd;

namespace {

// outboundFailed publishes this general text for a consult, primary or still pending attempt; the
// underlying error goes to the log.
const QString kMediaFailure =
    QStringLiteral("The call could not be started. Check microphone permission and audio devices.");

// Either state is final for a leg: callStateChanged then stops its probe, works out the
// termination and lets go of its id.
bool isEnd(corvane::CallStateEnum state) {
  return state == corvane::CallStateEnum::ENDED || state == corvane::CallStateEnum::FAILED;
}

// Returns the peer as the call shows it: a SIP caller's user, or a tel: caller (a carrier
// gateway's) by its number, the text before its parameters (RFC 3966); any other URI by its whole
// text.
QString callerText(const QString& remote) {
  // The scheme is matched in any letter case. "tel:+15551234567;phone-context=x" loses its first
  // four characters and everything from the first semicolon, which leaves "+15551234567";
  // "tel:;ext=5" would leave nothing, so the whole text is returned instead.
  if (!remote.startsWith(QStringLiteral("tel:"), Qt::CaseInsensitive)) return remote;
  const QString number = remote.mid(4).section(u';', 0, 0);
  return number.isEmpty() ? remote : number;
}

QString describe(std::exception_ptr error) {
  return fromStd(describeException(error));
}

// Gives statisticsOf a task to return when there is no connection, because its lambda returns a
// task without being a coroutine itself.
QCoro::Task<std::vector<webrtc::RTCStatsReport>> noStatistics() {
  co_return {};
}

// Returns the source of the leg's peer-connection statistics, which gives none while the leg has
// no peer connection.
VoiceAudioRouting::StatsSource statisticsOf(const std::shared_ptr<corvane::Call>& call) {
  // The source may be held longer than the call lives; a strong pointer here would keep the ended
  // call and its peer connection alive.
  const std::weak_ptr<corvane::Call> weak = call;
  return [weak]() -> QCoro::Task<std::vector<webrtc::RTCStatsReport>> {
    const auto leg = weak.lock();
    const auto connection = leg ? leg->peerConnection() : nullptr;
    return connection ? connection->getStats() : noStatistics();
  };
}

// Stops every track, then disposes the stream (a failure of the disposal is ignored); answers
// the failure of the stopping, if any.
std::exception_ptr closeStream(const webrtc::MediaStreamPtr& stream) {
  std::exception_ptr failure;
  try {
    for (const auto& track : stream->getTracks()) track->stop();
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after a failed stop as well, because the exception was caught above. The disposal is
  // detached, so plain functions such as releaseOutboundMedia can close a stream without awaiting
  // it.
  detach(stream->dispose(), [](std::exception_ptr) {});
  return failure;
}

}  // namespace

// ---------------------------------------------------------------- destinations

QString SipUaVoiceService::normalizeDestination(const QString& destination) {
  // The forms are told apart in order: star codes, SIP addresses, then phone numbers with an
  // optional extension. An empty result means the input is refused, and makeCall turns it into an
  // error message.
  const QString trimmed = destination.trimmed();
  // A star code must leave here, since the digit filter below would turn "*67" into "67".
  if (trimmed.startsWith(u'*')) return trimmed;
  if (trimmed.contains(u'@')) {
    // A SIP address goes into the request as it is: line breaks or angle brackets in it could
    // end the header or the URI early and add text of the caller's choosing.
    for (const QChar c : trimmed) {
      if (c == u'\r' || c == u'\n' || c == u'<' || c == u'>') return {};
    }
    return trimmed;
  }
  // The first group is lazy, so the split falls at the earliest marker followed by nothing but
  // digits. "555-123-4567 ext 89" gives the base "555-123-4567 " and the extension "89". The
  // expression is static, so it is compiled once.
  static const QRegularExpression extension(QStringLiteral(R"(^(.*?)(?:ext|x)\s*(\d+)\s*$)"),
                                            QRegularExpression::CaseInsensitiveOption);
  QString base = trimmed;
  QString extensionDigits;
  if (const auto match = extension.match(trimmed); match.hasMatch()) {
    base = match.captured(1);
    extensionDigits = match.captured(2);
  }
  QString digits;
  for (const QChar c : base) {
    // Compares with ASCII digits, so digits of other scripts are dropped like punctuation.
    if (c >= u'0' && c <= u'9') digits.append(c);
  }
  // A plain user name such as "alice" has no digits and stays as typed. So does "x123", whose base
  // is empty once the extension is split off.
  if (digits.isEmpty()) return trimmed;
  QString out;
  qsizetype start = 0;
  while (start < base.size() && base.at(start).isSpace()) ++start;
  // A leading plus means the country code is already there, whatever the length: "+44 20 1234"
  // becomes "+44201234".
  if (base.mid(start).startsWith(u'+')) {
    out = u'+' + digits;
  } else if (digits.size() == 10) {
    // Ten digits are taken as a number without its country code 1: "(555) 123-4567" becomes
    // "+15551234567".
    out = QStringLiteral("+1") + digits;
  } else if (digits.size() == 11 && digits.startsWith(u'1')) {
    // Eleven digits starting with 1 lack just the plus: "1 555 123 4567" gives the same
    // "+15551234567".
    out = u'+' + digits;
  } else {
    // Other lengths get no plus, so a short internal number such as "1024" is dialled as it is.
    out = digits;
  }
  // The extension follows the number as a parameter: "555-123-4567 x89" ends as
  // "+15551234567;ext=89".
  if (!extensionDigits.isEmpty()) out += QStringLiteral(";ext=") + extensionDigits;
  return out;
}

// ---------------------------------------------------------------- legs and snapshots

QString SipUaVoiceService::idFor(const CallPtr& call) {
  // The first id given to a call is kept, so later states find the same one in ignoredCallIds_,
  // declinedCallIds_ and the snapshots. The key is the raw address, which a later call may reuse,
  // so the entry has to be erased when the call ends.
  if (const auto it = callIds_.find(call.get()); it != callIds_.end()) return it->second;
  QString id;
  if (!call->id.call_id.empty()) {
    id = fromStd(call->id.call_id) + u';' + fromStd(call->id.tag);
  } else {
    // Without a SIP call id the object's address in hexadecimal serves, which is unique among
    // calls alive at the same time.
    id = QStringLiteral("sip-call-") + QString::number(reinterpret_cast<quintptr>(call.get()), 16);
  }
  callIds_.emplace(call.get(), id);
  return id;
}

// Takes the first letter of at most two words: "mary ann lee" gives "MA", and a blank name gives
// "?".
QString SipUaVoiceService::initials(const QString& name) {
  const QStringList parts =
      name.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  QString out;
  for (qsizetype i = 0; i < parts.size() && i < 2; ++i) out += parts[i].left(1).toUpper();
  return out.isEmpty() ? QStringLiteral("?") : out;
}

// Builds a snapshot from nothing, for a leg that is just being bound. Later states change a copy
// of the stored snapshot instead, which keeps its start time, hold and mute flags and streams.
VoiceCall SipUaVoiceService::snapshotFor(const CallPtr& call, const QString& id,
                                         VoiceCallPhase phase,
                                         const std::optional<QString>& outboundName,
                                         const std::optional<QString>& outboundNumber) const {
  const bool incoming = call->direction() == corvane::Direction::incoming;
  const QString remote = callerText(fromStd(call->remoteIdentity()));
  const QString display = fromStd(call->remoteDisplayName()).trimmed();
  // A name of spaces counts as missing, so the next source in the chain is tried.
  const auto nonBlank = [](const std::optional<QString>& text) -> std::optional<QString> {
    if (text && !text->trimmed().isEmpty()) return text->trimmed();
    return std::nullopt;
  };
  VoiceCall snapshot;
  snapshot.id = id;
  snapshot.direction = incoming ? VoiceCallDirection::incoming : VoiceCallDirection::outgoing;
  snapshot.phase = phase;
  if (incoming) {
    snapshot.number = remote;
    snapshot.name = display.isEmpty() ? snapshot.number : display;
  } else {
    // The number as dialled, without the realm makeCall adds, comes before the remote identity,
    // which is the last resort.
    snapshot.number = outboundNumber ? *outboundNumber : outboundNumber_.value_or(remote);
    // The order is the name passed in, the name of the pending attempt, the peer's own display
    // name, then the number.
    snapshot.name =
        nonBlank(outboundName)
            .value_or(
                nonBlank(outboundName_).value_or(display.isEmpty() ? snapshot.number : display));
  }
  snapshot.initials = initials(snapshot.name);
  return snapshot;
}

// Reads back the number that outboundOptions stored in the session data. Nothing is returned for a
// call without a session or without that entry, which is how bindNewCall tells calls this service
// did not place.
std::optional<int> SipUaVoiceService::attemptOf(const CallPtr& call) {
  if (!call || !call->session) return std::nullopt;
  const corvane::GrammarValue* value = call->session->data().find("appAttempt");
  if (!value || !value->isInteger()) return std::nullopt;
  return static_cast<int>(value->integer());
}

bool SipUaVoiceService::isPendingAttempt(std::optional<int> attempt) const {
  // The test for a value comes first because two empty optionals compare equal: without it, a call
  // with no attempt number would match whenever one of the pending fields is empty.
  return attempt && (attempt == pendingOutboundAttempt_ || attempt == pendingConsultAttempt_ ||
                     attempt == pendingBridgeAttempt_);
}

// The active call is usually the primary or consult leg as well, so duplicates are dropped and a
// caller handles a leg once. The order is primary, consult, active.
QList<SipUaVoiceService::CallPtr> SipUaVoiceService::distinctLegs() const {
  QList<CallPtr> legs;
  for (const CallPtr& call : {primaryCall_, consultCall_, activeCall_}) {
    if (call && !legs.contains(call)) legs.append(call);
  }
  return legs;
}

// An exception from the action stops here: it is logged, published as an error and not passed on.
// Callers rely on this to finish their own cleanup after a hangup that throws.
void SipUaVoiceService::tryCallAction(const QString& failureText,
                                      const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service._tryCallAction"), error);
    publish({.error = failureText + QStringLiteral(": ") + describe(error)});
  }
}

void SipUaVoiceService::hangupCall(const CallPtr& call, const QString& failureText,
                                   const std::optional<corvane::GrammarMap>& options) {
  // The action runs before tryCallAction returns, so capturing by reference is enough.
  tryCallAction(failureText, [&] { call->hangup(options); });
}

// ---------------------------------------------------------------- placing a call

QCoro::Task<bool> SipUaVoiceService::makeCall(QString destination, QString displayName, bool) {
  // Taken before the first suspension. Afterwards it is the one thing that can be asked whether
  // the service still exists, before any member is touched.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (!credentials_ || !connectionReady() || !userAgentRegistered()) {
    publish({.error = QStringLiteral("The softphone is not registered.")});
    co_return false;
  }
  // activeCall_ is set only once the facade reports the call, so the pending attempt has to be
  // checked too; otherwise a second request made while the microphone opens would start a second
  // call.
  if (activeCall_ || pendingOutboundAttempt_) {
    publish({.error = QStringLiteral("Another call is already in progress.")});
    co_return false;
  }
  const QString normalized = normalizeDestination(destination);
  if (normalized.isEmpty()) {
    publish({.error = QStringLiteral("Enter a valid number or SIP address.")});
    co_return false;
  }
  // A bare number or user name gets the account's realm: "1024" becomes "1024", an at sign and the
  // realm. A full SIP address keeps its own host.
  const QString target =
      normalized.contains(u'@') ? normalized : normalized + u'@' + credentials_->realm;
  // The number identifies this attempt in the stream map, the session data and the failure
  // handlers. It has to be pending before startOutboundSession runs, which gives up on an attempt
  // that is not.
  const int attempt = ++attemptCounter_;
  pendingOutboundAttempt_ = attempt;
  // Kept for bindNewCall, which labels the call with them when the facade reports it.
  outboundName_ = displayName;
  outboundNumber_ = normalized;
  publish({.clearError = true});

  // Named outside the co_await: g++ 12 destroys a capturing lambda written inside one twice.
  // Only the attempt's first failure counts (a failed offer also fails the call's own work); one
  // that comes before the facade's answer also answers for the attempt.
  const auto failed = std::make_shared<bool>(false);
  AttemptFailure onFailure = firstFailureOf(attempt, failed);
  bool started = false;
  std::exception_ptr failure;
  try {
    started = co_await startOutboundSession(target, attempt, std::move(onFailure));
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed start reaches it too, and answers false (not a throw) once the service is
  // gone
  if (!wanted) co_return false;
  // The counter has moved if invalidatePendingCalls ran or a newer attempt began, and the flag is
  // set if outboundFailed already dealt with the failure. In these cases the attempt ends quietly,
  // so it neither clears another attempt's fields nor replaces a message already shown.
  const bool superseded = attemptCounter_ != attempt || stopped_ || *failed;
  if (failure) {
    log_.error(LogSource::sip, QStringLiteral("corvane_voice_service.makeCall"), failure);
    if (superseded) co_return false;
    pendingOutboundAttempt_.reset();
    outboundName_.reset();
    outboundNumber_.reset();
    publish({.error = QStringLiteral("The call could not be started: ") + describe(failure)});
    co_return false;
  }
  if (superseded) co_return false;
  if (!started) {
    // bindNewCall clears the pending attempt without raising the counter, for instance when an
    // incoming call takes over, so it may already be gone.
    if (pendingOutboundAttempt_ == attempt) {
      pendingOutboundAttempt_.reset();
      outboundName_.reset();
      outboundNumber_.reset();
    }
    publish({.error = QStringLiteral("The call could not be started.")});
    co_return false;
  }
  // True means the facade accepted the call, not that it was answered; the rest arrives through
  // callStateChanged.
  co_return true;
}

// The caller must have made the attempt pending first. False means it was given up or refused, and
// an exception passes through; in both cases a microphone stream that was opened is released.
QCoro::Task<bool> SipUaVoiceService::startOutboundSession(QString target, int attempt,
                                                          AttemptFailure onFailure) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (!connectionReady()) co_return false;
  // Kept in the coroutine's frame because captureMicrophone refers to it while suspended. The same
  // constraints are then handed to the session.
  const Json constraints = captureRequest();
  webrtc::MediaStreamPtr stream = co_await captureMicrophone(constraints);
  if (!wanted) {
    // The service is gone; the microphone it opened is closed all the same.
    if (stream) closeStream(stream);
    co_return false;
  }
  audioDiagnostics_.stream("call.captured", stream);
  // The user may have hung up, or the connection may have been lost, while the microphone was
  // opening, so everything is checked again before dialling.
  if (stopped_ || disposed_ || !connectionReady() || !isPendingAttempt(attempt)) {
    // Stored just so that releaseOutboundMedia closes it and logs a failure in the usual way.
    outboundStreams_[attempt] = stream;
    releaseOutboundMedia(attempt);
    co_return false;
  }
  // Stored before dialling, so that a failure reported from inside the call below already finds
  // the stream to release.
  outboundStreams_[attempt] = stream;
  const corvane::GrammarMap custom = outboundOptions(attempt, constraints, std::move(onFailure));
  bool started = false;
  try {
    // Throws for a target the stack cannot read.
    started = helper_->call(toStd(target), true, stream, {}, custom);
  } catch (...) {
    // No session took over the stream, so the microphone would stay open without this. The
    // exception goes on to makeCall, which publishes it.
    releaseOutboundMedia(attempt);
    throw;
  }
  // After a successful start the stream stays in the map until the attempt fails or
  // invalidatePendingCalls runs, as it does when the call finishes.
  if (!started) releaseOutboundMedia(attempt);
  co_return started;
}

Json SipUaVoiceService::captureRequest() const {
  return Json{{"audio", audioConstraints()}, {"video", false}};
}

QCoro::Task<webrtc::MediaStreamPtr> SipUaVoiceService::captureMicrophone(const Json& constraints) {
  const std::string selected = toStd(state_.selectedInputId);
  // Holds the constraints by reference, so the caller must keep them alive until the returned task
  // is done.
  auto capture = [this, &constraints]() { return engine_.getUserMedia(constraints); };
  // The diagnostics receive a token for the selected device in place of its id.
  return audioDiagnostics_.observe("call.capture", capture,
                                   Json{{"requested", toStd(audioDiagnostics_.token(selected))}});
}

corvane::GrammarMap SipUaVoiceService::outboundOptions(int attempt, const Json& constraints,
                                                       AttemptFailure onFailure) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // The facade's own handlers, and the attempt's failure channel beside them: a media failure
  // of the session after the facade took the call reaches the attempt's handler.
  corvane::GrammarMap options = helper_->buildCallOptions(true);
  // This is the facade's own event manager, shared and not copied, so handlers added here run
  // beside its own. The options must contain the entry, as it is used without a check.
  auto handlers =
      options.find(corvane::call_option::eventHandlers)->objectAs<corvane::EventManager>();
  // Makes a handler with a fixed message; the generic parameter lets it serve several event types.
  // The ticket is tested because the session can outlive the service.
  const auto report = [wanted, onFailure](const char* what) {
    return [wanted, onFailure, what](const auto&) {
      if (wanted) onFailure(std::make_exception_ptr(std::runtime_error(what)));
    };
  };
  handlers->on<corvane::EventCreateOfferFailed>(report("The offer could not be created"));
  handlers->on<corvane::EventSetLocalDescriptionFailed>(
      report("The local description could not be set"));
  handlers->on<corvane::EventGetUserMediaFailed>(report("The microphone could not be opened"));
  // This event carries its own error, which is passed on in place of a fixed text.
  handlers->on<corvane::EventConnectFailed>(
      [wanted, onFailure](const corvane::EventConnectFailed& e) {
        if (wanted) onFailure(e.error);
      });
  auto data = std::make_shared<corvane::GrammarMap>();
  // attemptOf reads this back to match the reported call with its pending attempt.
  data->set("appAttempt", corvane::GrammarValue(attempt));
  data->set("video", corvane::GrammarValue(false));
  // A new map: from the facade's options just the event manager is carried over.
  corvane::GrammarMap custom;
  custom.set(std::string(corvane::call_option::audioOnly), corvane::GrammarValue(true));
  custom.set(std::string(corvane::call_option::data), corvane::GrammarValue(std::move(data)));
  custom.set(std::string(corvane::call_option::mediaConstraints), grammarOf(constraints));
  custom.set(std::string(corvane::call_option::eventHandlers),
             corvane::GrammarValue::object(handlers));
  return custom;
}

// The flag is shared with makeCall, which sees through it that the failure was already handled. It
// is set before the ticket is tested, and the service is touched only while the ticket holds.
SipUaVoiceService::AttemptFailure SipUaVoiceService::firstFailureOf(int attempt,
                                                                    std::shared_ptr<bool> failed) {
  return [this, wanted = lifetime_.ticket(), attempt, failed](std::exception_ptr error) {
    if (*failed) return;
    *failed = true;
    if (wanted) outboundFailed(attempt, error);
  };
}

// Finds the role the attempt has now and ends just that: a bound bridge, consult or primary leg,
// or an attempt still pending. The log entry and the release of the microphone come first, so they
// happen even when the service is stopped.
void SipUaVoiceService::outboundFailed(int attempt, std::exception_ptr error) {
  log_.error(LogSource::webrtc, QStringLiteral("outboundMedia"), error);
  releaseOutboundMedia(attempt);
  if (disposed_ || stopped_) return;
  if ((bridgeCall_ && attemptOf(bridgeCall_) == attempt) || pendingBridgeAttempt_ == attempt) {
    abandonConferenceBridge();
  } else if (consultCall_ && attemptOf(consultCall_) == attempt) {
    // A copy of the pointer, because ending the consult can reset consultCall_ while the call is
    // still needed.
    const CallPtr call = consultCall_;
    // Its end state is then skipped by callStateChanged, which would otherwise finish the consult
    // a second time with another message.
    ignoredCallIds_.insert(idFor(call));
    hangupCall(call, QStringLiteral("The failed consult could not be ended"));
    if (consultCall_ == call && state_.consultCall) finishConsultCall(kMediaFailure, true);
  } else if (primaryCall_ && attemptOf(primaryCall_) == attempt) {
    const CallPtr call = primaryCall_;
    // Copied before the hangup, since finishCall takes a reference and its publish clears the
    // primary call in the state.
    const std::optional<VoiceCall> snapshot = state_.primaryCall;
    // The end the session reports next would hide the reason: the call ends here.
    const QString id = idFor(call);
    ignoredCallIds_.insert(id);
    hangupCall(call, QStringLiteral("The failed call could not be ended"));
    // Checked again in case the hangup itself already led to the leg being replaced or finished.
    if (primaryCall_ == call && snapshot) finishCall(*snapshot, kMediaFailure, true);
  } else if (pendingConsultAttempt_ == attempt) {
    // No consult leg exists yet, so all that is left is to bring the primary call back.
    detachTransferWork(resumePrimaryAfterConsult(kMediaFailure), "outboundMedia");
  } else if (pendingOutboundAttempt_ == attempt) {
    // The facade reported no call, so there is nothing to hang up or record in the history.
    pendingOutboundAttempt_.reset();
    outboundName_.reset();
    outboundNumber_.reset();
    publish({.error = kMediaFailure});
  }
}

// Does nothing for an empty or unknown attempt, so the paths that end an attempt can each call it
// without checking the others.
void SipUaVoiceService::releaseOutboundMedia(std::optional<int> attempt) {
  if (!attempt) return;
  const auto it = outboundStreams_.find(*attempt);
  if (it == outboundStreams_.end()) return;
  const webrtc::MediaStreamPtr stream = it->second;
  // Removed before it is closed, so a repeated release of the same attempt finds nothing.
  outboundStreams_.erase(it);
  if (!stream) return;
  if (const std::exception_ptr failure = closeStream(stream)) {
    warn(QStringLiteral("corvane_voice_service._disposeOutboundStream"), failure);
  }
}

void SipUaVoiceService::invalidatePendingCalls() {
  std::vector<int> attempts;
  // The keys are copied first because releaseOutboundMedia erases from the map being walked.
  for (const auto& [attempt, stream] : outboundStreams_) attempts.push_back(attempt);
  for (const int attempt : attempts) releaseOutboundMedia(attempt);
  // A makeCall still suspended sees from this that it is superseded: attempt 4 wakes up, finds the
  // counter at 5 and returns false without publishing.
  ++attemptCounter_;
  ++transferGeneration_;
  pendingOutboundAttempt_.reset();
  pendingConsultAttempt_.reset();
  consultPending_ = false;
  outboundName_.reset();
  outboundNumber_.reset();
}

// ---------------------------------------------------------------- call events

void SipUaVoiceService::callStateChanged(const CallPtr& call, const corvane::CallState& state) {
  const QString id = idFor(call);
  const bool ending = isEnd(state.state);
  // Comes before the check for ignored calls, so the probe of a call hung up by this service is
  // stopped too.
  followLegProbe(call, id, state, ending);
  const std::optional<VoiceCall> snapshot = legSnapshot(call);
  std::optional<SipCallTermination> end;
  if (ending) {
    // Whether the call was declined here, was answered or was still ringing is taken from the
    // state before this event changes anything.
    end = SipCallTermination::from(state, declinedCallIds_.contains(id),
                                   snapshot && snapshot->startedAt.has_value(),
                                   snapshot && snapshot->phase == VoiceCallPhase::ringing);
  }
  logCallState(id, state, end && end->isFailure);

  // An ignored call was already dealt with. It stays listed until its end arrives, and then both
  // entries go, so a later call at the same address starts fresh.
  if (ignoredCallIds_.contains(id)) {
    if (ending) {
      ignoredCallIds_.remove(id);
      callIds_.erase(call.get());
    }
    return;
  }

  // A new call belongs to no leg yet, so it has to be bound before the leg checks below, which
  // would drop it.
  if (state.state == corvane::CallStateEnum::CALL_INITIATION) {
    bindNewCall(call, id);
    return;
  }

  if (bridgeCall_ && call == bridgeCall_) {
    bridgeStateChanged(call, state);
    return;
  }
  // While a conference runs, the end of one participant's leg does not finish the whole call, so
  // the normal ending is bypassed.
  if (conferenceMode_ && ending && (call == primaryCall_ || call == consultCall_)) {
    conferenceLegEnded(call);
    return;
  }

  const bool primaryLeg = call == primaryCall_;
  const bool consultLeg = !primaryLeg && call == consultCall_;
  // The ids are compared because legSnapshot can fall back to the current call, which may describe
  // another leg.
  if (!(primaryLeg || consultLeg) || !snapshot || snapshot->id != id) {
    if (ending) callIds_.erase(call.get());
    return;
  }
  if (ending) {
    endLeg(call, state, *snapshot, *end, primaryLeg);
  } else {
    followLegState(call, state, *snapshot, consultLeg);
  }
}

void SipUaVoiceService::followLegProbe(const CallPtr& call, const QString& id,
                                       const corvane::CallState& state, bool ending) {
  const bool leg = call == consultCall_ || call == primaryCall_ || call == bridgeCall_;
  if (ending) {
    audio_->stopProbe(call.get(), id);
  } else if (!stopped_ && !disposed_ && leg && state.state == corvane::CallStateEnum::STREAM &&
             state.originator == corvane::Originator::local && state.stream) {
    audio_->startProbe(call.get(), id, state.stream, statisticsOf(call));
  }
}

std::optional<VoiceCall> SipUaVoiceService::legSnapshot(const CallPtr& call) const {
  if (call == consultCall_) return state_.consultCall;
  if (call == bridgeCall_) return bridgeVoiceCall_;
  // Falls back to the current call when no primary snapshot is published; callStateChanged checks
  // that the id fits.
  if (call == primaryCall_) return state_.primaryCall ? state_.primaryCall : state_.currentCall;
  return std::nullopt;
}

void SipUaVoiceService::logCallState(const QString& id, const corvane::CallState& state,
                                     bool failure) const {
  QString line = QStringLiteral("Call ") + enumName(corvane::toString(state.state)) + u' ' +
                 (state.originator ? enumName(corvane::toString(*state.originator)) : QString());
  // The call's id links the lines of one call; a failed end differs just in its severity.
  log_.write(failure ? LogSeverity::error : LogSeverity::info, LogSource::sip, line,
             {.operation = QStringLiteral("call"),
              .correlationId = id,
              .error = state.cause ? LogValue(state.cause->toString()) : LogValue(),
              .essential = true});
}

void SipUaVoiceService::followLegState(const CallPtr& call, const corvane::CallState& state,
                                       VoiceCall next, bool consultLeg) {
  using corvane::CallStateEnum;
  switch (state.state) {
    case CallStateEnum::STREAM:
    case CallStateEnum::UNMUTED:
    case CallStateEnum::MUTED:
      if (!applyMediaChange(call, state, next)) return;
      break;
    case CallStateEnum::CONNECTING:
      next.phase = VoiceCallPhase::connecting;
      break;
    case CallStateEnum::PROGRESS:
      next.phase = next.direction == VoiceCallDirection::incoming ? VoiceCallPhase::incoming
                                                                  : VoiceCallPhase::ringing;
      // A ringing consult also moves the transfer phase, so both go out in one publish. The
      // current call follows only if the consult leg is the active one.
      if (consultLeg) {
        VoiceState::Changes changes{.consultCall = next,
                                    .transferPhase = VoiceTransferPhase::consultRinging,
                                    .clearTransferError = true};
        if (call == activeCall_) changes.currentCall = next;
        publish(changes);
        return;
      }
      break;
    case CallStateEnum::ACCEPTED:
    case CallStateEnum::CONFIRMED:
      next.phase = VoiceCallPhase::active;
      // Both ACCEPTED and CONFIRMED come here, and the first one sets the time. A call accepted at
      // second 10, confirmed at 11 and ended at 70 lasts 60 seconds.
      if (!next.startedAt) next.startedAt = clock_.now();
      if (consultLeg) {
        // Publishes the leg as active with its start time before the transfer switches over to it.
        updateLegCall(call, next);
        activateTransferLeg(VoiceTransferLeg::consult, VoiceTransferPhase::consultConnected);
        return;
      }
      break;
    case CallStateEnum::HOLD:
      next.phase = VoiceCallPhase::held;
      next.isHeld = true;
      break;
    case CallStateEnum::UNHOLD:
      next.phase = VoiceCallPhase::active;
      next.isHeld = false;
      break;
    default:
      return;
  }
  updateLegCall(call, next);
}

void SipUaVoiceService::endLeg(const CallPtr& call, const corvane::CallState& state,
                               const VoiceCall& snapshot, const SipCallTermination& end,
                               bool primaryLeg) {
  if (primaryLeg) {
    const QString cause =
        state.cause && state.cause->cause ? fromStd(*state.cause->cause).toLower() : QString();
    // Counts as declined by the user only if this side ended the call, the cause is "rejected" and
    // the end is no failure; a refusal by the peer does not.
    const bool rejectedLocally =
        !end.isFailure && state.originator == corvane::Originator::local && cause == u"rejected";
    finishCall(snapshot, end.message, end.isFailure, rejectedLocally);
  } else {
    // A consult call that ended before it was answered (busy, declined, no answer) failed as a
    // consultation even when its end is no failure of its own: the user is told why.
    finishConsultCall(end.message, end.isFailure || !snapshot.startedAt);
  }
  // Last, once the leg is finished: the address may be reused, and a stale entry would give the
  // next call this id.
  callIds_.erase(call.get());
}

// Answers whether the snapshot changed; on false followLegState publishes nothing.
bool SipUaVoiceService::applyMediaChange(const CallPtr& call, const corvane::CallState& state,
                                         VoiceCall& next) {
  using corvane::CallStateEnum;
  if (state.state == CallStateEnum::STREAM) {
    if (!state.stream) return false;
    if (state.originator == corvane::Originator::remote) {
      // Only the active leg is played. The stream of another leg is just kept in its snapshot.
      if (call == activeCall_) attachRemoteStream(state.stream);
      next.remoteStream = state.stream;
    } else {
      next.localStream = state.stream;
    }
    return true;
  }
  // A mute event that does not name audio leaves the microphone's flag alone.
  if (!state.audio.value_or(false)) return false;
  next.isMuted = state.state == CallStateEnum::MUTED;
  return true;
}

// The order of the checks matters: cancelled attempts go first, then the bridge and consult legs,
// which would otherwise be refused as a second call, and what remains becomes the primary call.
void SipUaVoiceService::bindNewCall(const CallPtr& call, const QString& id) {
  const bool outgoing = call->direction() == corvane::Direction::outgoing;
  if (outgoing && (stopped_ || !isPendingAttempt(attemptOf(call)))) {
    // A cancelled or superseded attempt, or a call this service never placed, is hung up unseen.
    ignoredCallIds_.insert(id);
    hangupCall(call, QStringLiteral("The cancelled call could not be ended"));
    return;
  }
  if (outgoing && conferenceMode_ && pendingBridgeAttempt_ &&
      attemptOf(call) == pendingBridgeAttempt_) {
    bindBridgeCall(call, id);
    return;
  }
  if (outgoing && consultPending_ && primaryCall_) {
    bindConsultCall(call, id);
    return;
  }
  // One call at a time: with a conference running or another primary call present, the new one is
  // refused and its later end ignored.
  if (conferenceMode_ || (primaryCall_ && primaryCall_ != call)) {
    ignoredCallIds_.insert(id);
    // Recorded here because an ignored call does not reach finishCall, which writes the record for
    // other calls.
    emitCompleted(snapshotFor(call, id, VoiceCallPhase::incoming), VoiceCallDisposition::rejected);
    corvane::GrammarMap busy;
    // 486 is SIP's Busy Here, so the caller hears that the line is busy.
    busy.set("status_code", corvane::GrammarValue(486));
    hangupCall(call, QStringLiteral("The call could not be refused"), busy);
    emitState(state_);
    return;
  }
  // A single call is both the primary and the active leg; the two differ once a consult leg
  // becomes active.
  primaryCall_ = call;
  activeCall_ = call;
  // Also for an incoming call: a makeCall still opening the microphone gives way to it.
  pendingOutboundAttempt_.reset();
  const VoiceCall snapshot =
      snapshotFor(call, id, outgoing ? VoiceCallPhase::connecting : VoiceCallPhase::incoming,
                  outboundName_, outboundNumber_);
  publish({.currentCall = snapshot,
           .primaryCall = snapshot,
           .transferPhase = VoiceTransferPhase::idle,
           .activeTransferLeg = VoiceTransferLeg::primary,
           .clearConsultCall = true,
           .clearTransferError = true,
           .clearError = true});
}

void SipUaVoiceService::updateLegCall(const CallPtr& call, const VoiceCall& snapshot) {
  if (call == bridgeCall_) {
    // The bridge leg has no field of its own in the published state, so its snapshot is kept
    // beside it, and the unchanged state is emitted when the bridge is not active.
    bridgeVoiceCall_ = snapshot;
    if (call == activeCall_) {
      publish({.currentCall = snapshot});
    } else {
      emitState(state_);
    }
  } else if (call == consultCall_) {
    VoiceState::Changes changes{.consultCall = snapshot};
    if (call == activeCall_) changes.currentCall = snapshot;
    publish(changes);
  } else if (call == primaryCall_) {
    // The current call mirrors the active leg, so both are updated in one publish and listeners do
    // not see them disagree.
    VoiceState::Changes changes{.primaryCall = snapshot};
    if (call == activeCall_) changes.currentCall = snapshot;
    publish(changes);
  }
}

// ---------------------------------------------------------------- finishing

void SipUaVoiceService::finishCall(const VoiceCall& snapshot, const QString& sentence, bool failure,
                                   bool rejectedLocally) {
  // Removing the id also answers whether the user declined this call, which overrides the flag
  // passed in.
  if (declinedCallIds_.remove(snapshot.id)) rejectedLocally = true;
  VoiceCallDisposition disposition = VoiceCallDisposition::failed;
  if (rejectedLocally) {
    disposition = VoiceCallDisposition::rejected;
  } else if (snapshot.direction == VoiceCallDirection::incoming && !snapshot.startedAt) {
    // Tested before the failure flag: an incoming call that was never answered is missed, even if
    // it ended with an error.
    disposition = VoiceCallDisposition::missed;
  } else if (!failure) {
    disposition = snapshot.direction == VoiceCallDirection::incoming
                      ? VoiceCallDisposition::incoming
                      : VoiceCallDisposition::outgoing;
  }
  // The record is sent before the legs and the state are cleared.
  emitCompleted(snapshot, disposition);
  // Also closes the microphone streams opened for outgoing attempts, this call's included.
  invalidatePendingCalls();
  // The consult leg depends on the primary call, so it ends with it. It has to be hung up before
  // forgetCallLegs drops the pointer.
  if (consultCall_) {
    hangupCall(consultCall_, QStringLiteral("The consult call could not be ended"));
  }
  forgetCallLegs();
  detachRemoteStream();
  VoiceState::Changes changes{.transferPhase = VoiceTransferPhase::idle,
                              .clearCurrentCall = true,
                              .clearPrimaryCall = true,
                              .clearConsultCall = true,
                              .clearActiveTransferLeg = true,
                              .clearTransferError = true};
  // A declined or normally ended call shows no error and clears an older one.
  if (failure && !rejectedLocally) {
    changes.error = sentence;
  } else {
    changes.clearError = true;
  }
  publish(changes);
}

void SipUaVoiceService::emitCompleted(const VoiceCall& snapshot, VoiceCallDisposition disposition) {
  if (disposed_) return;
  CompletedVoiceCall record;
  record.id = snapshot.id;
  record.direction = snapshot.direction;
  record.disposition = disposition;
  record.name = snapshot.name;
  record.number = snapshot.number;
  record.endedAt = clock_.now();
  // Counted from the answer; a call that was not answered has a duration of zero.
  record.duration = snapshot.startedAt ? record.endedAt - *snapshot.startedAt : Micros{0};
  Q_EMIT completedCall(record);
}

void SipUaVoiceService::forgetCallLegs() {
  activeCall_.reset();
  primaryCall_.reset();
  consultCall_.reset();
  consultPending_ = false;
  consultCancelled_ = false;
  transferCompleting_ = false;
  // snapshotFor falls back to these for an outgoing leg, so values left over could label a later
  // call.
  outboundName_.reset();
  outboundNumber_.reset();
  consultName_.reset();
  consultNumber_.reset();
}

}  // namespace quillmarsh
