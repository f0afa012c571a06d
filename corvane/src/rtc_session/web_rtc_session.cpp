// The call session's model, its life cycle, the outgoing call, the incoming call and its answer,
// termination, the session timer and the in-dialog dispatcher. The media half (peer connection,
// ICE supervision, local descriptions) is in media.cpp.
#include <corvane/constants.h>
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/request_sender.h>
#include <corvane/rtc_session/media_policy.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "quillmarsh/core/detach.h"
#include "rtc_session/session_support.h"

namespace corvane {

using namespace std::chrono_literals;
using webrtc::RTCSdpType;
using webrtc::RTCSessionDescription;

// Every co_await here awaits a named task: g++ 12 destroys a temporary of a co_await operand
// (a description, a constraints map, a callback) twice.

namespace {

// The longest session interval and INVITE Expires taken from a peer, in seconds: the timers run
// on the event loop, whose intervals are 32-bit milliseconds, and a day keeps a refresh every
// 12 hours.
constexpr std::int64_t kMaxSessionExpires = 86400;
// The most early dialogs (forks ringing at once) a call keeps.
constexpr std::size_t kMaxEarlyDialogs = 16;

// Returns the status name as "Invalid status: ..." messages print it ("inviteSent").
std::string statusName(RtcSessionState state) {
  const std::string text = toString(state);
  // Works for a name without a dot too: find gives npos, npos + 1 wraps to 0, and the whole text
  // is returned.
  return text.substr(text.find('.') + 1);
}

std::string errorText(std::exception_ptr error) {
  return quillmarsh::describeException(error);
}

// A transaction that no longer exists counts as terminated. endWithBye relies on this: with no
// transaction left to wait for, the BYE goes out at once.
bool isTerminatedTransaction(const IncomingRequest& request) {
  const auto transaction =
      std::dynamic_pointer_cast<TransactionBase>(request.server_transaction.lock());
  return !transaction || transaction->state() == TransactionState::TERMINATED;
}

}  // namespace

// ---- construction

WebRtcSession::WebRtcSession(UA& ua, webrtc::MediaEngine& engine) : ua_(&ua), engine_(&engine) {
  sessionTimers_.refreshMethod = ua.configuration().session_timers_refresh_method;
  // The handler is a replaceable function because sendByeAfterAck swaps it for one that waits for
  // the ACK alone. Capturing the bare this is enough, as the session itself holds the function; a
  // shared pointer here would make the session own itself.
  requestHandler_ = [this](std::shared_ptr<IncomingRequest> request) {
    dispatch(std::move(request));
  };
  iceRestartOffer = [this](const Json& offerConstraints) {
    renegotiate({.rtcOfferConstraints = offerConstraints});
  };
}

// A session can be released without close() having run, so its timers are cancelled here as well.
WebRtcSession::~WebRtcSession() {
  timers::clearTimeout(timers_.ackTimer);
  timers::clearTimeout(timers_.expiresTimer);
  timers::clearTimeout(timers_.invite2xxTimer);
  timers::clearTimeout(timers_.userNoAnswerTimer);
  timers::clearTimeout(sessionTimers_.timer);
  timers::clearTimeout(iceDisconnectTimer_);
  if (pendingDescription_) timers::clearTimeout(pendingDescription_->timer);
}

void WebRtcSession::throwIfTerminated() const {
  if (terminated()) throw InvalidStateError("Invalid status: terminated");
}

// Entry check for delayed callbacks: gives null both for a session that is gone and for one that
// has terminated, so a callback needs a single test before it touches the session.
std::shared_ptr<WebRtcSession> WebRtcSession::openSession(
    const std::weak_ptr<WebRtcSession>& weak) {
  auto session = weak.lock();
  return session && !session->terminated() ? session : nullptr;
}

std::shared_ptr<WebRtcSession> WebRtcSession::create(UA& ua, webrtc::MediaEngine& engine) {
  session_support::installSdpReader();
  // The session must belong to a shared_ptr from the start, because the event methods call
  // shared_from_this(), which throws for an object that no shared_ptr owns.
  return std::shared_ptr<WebRtcSession>(new WebRtcSession(ua, engine));
}

RTCSessionFactory WebRtcSession::factory(webrtc::MediaEngine& engine) {
  session_support::installSdpReader();
  // The engine is captured by reference, and each session made here keeps a plain pointer to it,
  // so the engine must outlive both the factory and its sessions.
  return [&engine](UA& ua) -> std::shared_ptr<RTCSession> { return create(ua, engine); };
}

void WebRtcSession::receiveRequest(std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  // Called through a copy, because handling the request can lead to terminate() and from there to
  // sendByeAfterAck, which assigns requestHandler_. Without the copy that would destroy the
  // function while it is still running.
  auto handler = requestHandler_;
  handler(std::move(request));
}

void WebRtcSession::connect(const std::string& target, const GrammarMap& options) {
  // What the caller can mend is refused here, in its own call: once the work is detached its
  // errors reach only the log and the session's handlers (EventConnectFailed), and the caller
  // would take a call that never starts for one placed.
  if (status_ != RtcSessionState::none) {
    throw InvalidStateError("Invalid status: " + statusName(status_));
  }
  if (!ua_->normalizeTarget(target)) throw TypeError("Invalid target: " + target);
  // The error callback holds the session, so it still exists to emit EventConnectFailed when the
  // coroutine fails late. The empty last argument means that no hook runs before the call is
  // announced.
  quillmarsh::detach(connect(target, options, {}), [session = self()](std::exception_ptr e) {
    logger().error("connect() failed", errorText(e));
    EventConnectFailed failure;
    failure.error = e;
    session->emit(failure);
  });
}

// ---- the outgoing call

QCoro::Task<> WebRtcSession::connect(std::string target, GrammarMap given,
                                     InitCallback initCallback) {
  // Holds a reference to the session across each suspension. Without it the last outside owner
  // could let go during a co_await, and the code after it would use a destroyed object. The other
  // coroutines here do the same.
  auto keep = self();
  // The user agent is not told of the call before it is announced, so a stop() meanwhile cannot
  // end it: the call keeps the user agent while it connects, and a stopped one fails the INVITE.
  const std::shared_ptr<UA> keepUserAgent = ua_->weak_from_this().lock();
  logger().debug("connect()");
  const CallOptions options = CallOptions::read(given, CallOptionsUse::connect);
  std::vector<std::string> extraHeaders = options.extraHeaders;
  Json mediaConstraints = rtc_session::toEngineJson(options.mediaConstraints);
  audioOnly_ = options.audioOnly;
  // Audio-only wins over a "video" entry given by the caller, and it has to be applied before the
  // video flag is worked out below.
  if (audioOnly_) mediaConstraints["video"] = false;
  Json pcConfig = rtc_session::toEngineJson(options.pcConfig);
  Json rtcConstraints = rtc_session::toEngineJson(options.rtcConstraints);
  rtcOfferConstraints_ =
      rtc_session::toEngineJson(options.rtcOfferConstraints.value_or(GrammarMap{}));
  rtcAnswerConstraints_ = rtc_session::toEngineJson(options.rtcAnswerConstraints);
  if (options.data) data_ = *options.data;
  // Video counts as wanted unless it is exactly false: {"audio": true} gives true, {"video":
  // false} gives false. Checking contains first keeps operator[] from adding a null entry to the
  // constraints.
  const bool video = !(mediaConstraints.contains("video") && mediaConstraints["video"] == false);
  data_.set("video", GrammarValue(video));

  if (status_ != RtcSessionState::none) {
    throw InvalidStateError("Invalid status: " + statusName(status_));
  }
  std::shared_ptr<URI> normalized = ua_->normalizeTarget(target);
  if (!normalized) throw TypeError("Invalid target: " + target);

  sessionTimers_.defaultExpires = options.sessionTimersExpires;
  addAllEventHandlers(*options.eventHandlers);

  fromTag_ = utils::newTag();
  const bool anonymous = options.anonymous;
  OutgoingRequestParams params;
  params.from_tag = fromTag_;
  params.to_display_name = options.to_display_name;
  params.call_id = options.call_id;

  ua_->setContactAnonymous(anonymous);
  ua_->setContactOutbound(true);
  // Read after both setters, so the stored text reflects the anonymous and outbound choice of this
  // call. The same text then goes into the INVITE's Contact line.
  contact_ = ua_->contact().toString();
  const std::string configuredUri =
      ua_->configuration().uri ? ua_->configuration().uri->toString() : std::string();

  if (const auto& fromUri = options.from_uri) {
    params.from_display_name = options.from_display_name.value_or("");
    params.from_uri = URI::parse(*fromUri);
    // A From that is no SIP URI would silently fall back to the configured identity.
    if (!params.from_uri) throw TypeError("Invalid from_uri: " + *fromUri);
    // The From line no longer shows the configured identity, so that identity travels in this
    // header instead.
    extraHeaders.push_back("P-Preferred-Identity: " + configuredUri);
  }
  // Runs after the from_uri block, so with both options given the anonymous name and address are
  // the ones that stay.
  if (anonymous) {
    params.from_display_name = "Anonymous";
    params.from_uri = URI::parse("sip:anonymous@anonymous.invalid");
    extraHeaders.push_back("P-Preferred-Identity: " + configuredUri);
    extraHeaders.push_back("Privacy: id");
  }
  extraHeaders.push_back("Contact: " + contact_);
  extraHeaders.push_back("Content-Type: application/sdp");
  extraHeaders.push_back("Session-Expires: " + std::to_string(sessionTimers_.defaultExpires));

  request_ = std::make_shared<InitialOutgoingInviteRequest>(normalized, ua_, params,
                                                            std::move(extraHeaders));
  // A call is identified by Call-ID and From tag: our own tag here, the peer's tag in
  // initIncoming.
  id_ = {request_->call_id, fromTag_};

  auto creating = createRTCConnection(pcConfig, rtcConstraints);
  co_await std::move(creating);
  // The session may have ended while the connection was being made. Leaving here keeps a dead call
  // from being announced and from reaching sendInitialRequest.
  if (terminated()) co_return;

  // Direction and remote identity are set before initCallback and newRTCSession(), so whoever is
  // told of the call there already finds them filled in.
  direction_ = Direction::outgoing;
  remoteIdentity_ = request_->to;
  if (initCallback) initCallback(*this);
  newRTCSession();

  auto sending = sendInitialRequest(std::move(pcConfig), std::move(mediaConstraints),
                                    options.mediaStreamAs<webrtc::MediaStream>());
  co_await std::move(sending);
}

// Gets the local stream, from the caller or by capture, and hands its tracks to the peer
// connection. True means the call can go on, also when no media was asked for; false means the
// session ended while tracks were being added. A failed capture is reported through
// onCaptureFailed and then rethrown, so the caller chooses the SIP side of the failure.
QCoro::Task<bool> WebRtcSession::attachLocalMedia(const Json& pcConfig,
                                                  const Json& mediaConstraints,
                                                  webrtc::MediaStreamPtr mediaStream,
                                                  const std::function<void()>& onCaptureFailed) {
  auto keep = self();
  const std::string semantics = session_support::sdpSemantics(pcConfig);
  webrtc::MediaStreamPtr stream = mediaStream;
  if (!stream && session_support::asksForMedia(mediaConstraints)) {
    // Marks the stream as opened by the session, which is what lets close() dispose it. A stream
    // passed in by the caller leaves the flag alone and stays the caller's to release.
    ownsLocalMediaStream_ = true;
    std::exception_ptr captureError;
    try {
      auto capturing = engine_->getUserMedia(mediaConstraints);
      stream = co_await std::move(capturing);
    } catch (...) {
      // Carried out of the catch block, because the handling below emits events and rethrows, and
      // a coroutine may not suspend inside a handler.
      captureError = std::current_exception();
    }
    if (captureError) {
      // If the session ended during the capture, its end has been reported already. Throwing here
      // skips onCaptureFailed, which would send a reply or report a failure for a closed call.
      throwIfTerminated();
      onCaptureFailed();
      logger().error("emit \"getusermediafailed\" [error:" + errorText(captureError) + "]");
      emit(EventGetUserMediaFailed{});
      std::rethrow_exception(captureError);
    }
    if (terminated()) {
      // The session ended while the microphone was being opened. It never stored this stream,
      // so close() cannot release it, and it is released here.
      co_await stream->dispose();
      throw InvalidStateError("Invalid status: terminated");
    }
    emitStream(Originator::local, stream);
  } else if (stream) {
    emitStream(Originator::local, stream);
  }
  throwIfTerminated();
  localMediaStream_ = stream;
  if (!stream) co_return true;
  // A mute asked for before the microphone was there (while ringing, or as the call was
  // announced) found no track to switch off, so it is applied to this one before any sound is
  // sent.
  if (audioMuted_) toggleMuteAudio(true);

  if (semantics == "unified-plan") {
    // Under unified-plan the tracks are added one by one and their senders kept in rtpSenders_;
    // under plan-b the stream is added as a whole and no sender is recorded. sdpSemantics gives
    // "unified-plan" when the configuration names none, so that is the usual branch.
    for (const auto& track : stream->getTracks()) {
      auto adding = connection_->addTrack(track, stream);
      auto sender = co_await std::move(adding);
      // Must be tested after each await: close() moves connection_ away, and the next round of the
      // loop would then call through a null pointer.
      if (terminated()) co_return false;
      rtpSenders_.push_back(std::move(sender));
    }
  } else if (semantics == "plan-b") {
    auto adding = connection_->addStream(stream);
    co_await std::move(adding);
  } else {
    logger().error("Unkown sdp semantics " + semantics);
    throw NotReadyError("Unkown sdp semantics " + semantics);
  }
  co_return !terminated();
}

// Sets up the response handlers, attaches local media, builds the offer and sends the INVITE, in
// that order. Each await is followed by a check that the call is still wanted, since the user can
// hang up while the microphone opens or the offer is being made.
QCoro::Task<> WebRtcSession::sendInitialRequest(Json pcConfig, Json mediaConstraints,
                                                webrtc::MediaStreamPtr mediaStream) {
  auto keep = self();
  // The handlers go to requestSender_, which the session owns. With strong pointers the session
  // and its sender could keep each other alive, so they lock a weak one for each event.
  std::weak_ptr<WebRtcSession> weak = keep;
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnRequestTimeout>([weak](const EventOnRequestTimeout&) {
    if (auto s = weak.lock()) s->onRequestTimeout();
  });
  handlers->on<EventOnTransportError>([weak](const EventOnTransportError&) {
    if (auto s = weak.lock()) s->onTransportError();
  });
  handlers->on<EventOnAuthenticated>([weak](const EventOnAuthenticated& event) {
    // The authenticated request takes the place of the first one, so that a later cancel acts on
    // the request now in use.
    if (auto s = weak.lock()) s->request_ = event.request;
  });
  handlers->on<EventOnReceiveResponse>([weak](const EventOnReceiveResponse& event) {
    if (auto s = weak.lock()) {
      // Responses are handled in a coroutine that may suspend while a description is applied, so
      // another response can arrive in between. The status and dialog_ checks in
      // receiveInviteResponse sort those out.
      quillmarsh::detach(s->receiveInviteResponse(event.response), [](std::exception_ptr e) {
        logger().error("receiveInviteResponse() failed", errorText(e));
      });
    }
  });
  requestSender_ = RequestSender::create(ua_, request_, handlers);

  const std::function<void()> onCaptureFailed = [this] {
    failed(Originator::local, nullptr, 500, "User Denied Media Access", "User Denied Media Access");
  };
  auto attaching = attachLocalMedia(pcConfig, mediaConstraints, mediaStream, onCaptureFailed);
  const bool attached = co_await std::move(attaching);
  // False needs no report here, because it means that the session ended on another path.
  if (!attached || terminated()) co_return;

  connecting();
  std::exception_ptr failure;
  try {
    auto creating = createLocalDescription(SdpType::offer, rtcOfferConstraints_);
    RTCSessionDescription offer = co_await std::move(creating);
    // cancelInvite sets isCanceled_ when the user hangs up before a provisional response. Caught
    // here, the INVITE has not gone out, so nothing is left to cancel on the wire.
    if (isCanceled_ || terminated()) co_return;
    request_->setBody(offer.sdp);
    // Set before send(), because receiveInviteResponse drops responses that arrive in a status
    // other than inviteSent or provisionalResponse.
    status_ = RtcSessionState::inviteSent;
    EventSending sending;
    sending.request = request_;
    // Emitted with the SDP already in the request and just before it is sent, so listeners see the
    // complete INVITE.
    emit(sending);
    requestSender_->send();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger().error("sendInitialRequest()", errorText(failure));
    // A session that ended meanwhile has reported its end, so the error is swallowed instead of
    // reporting a second failure.
    if (terminated()) co_return;
    failed(Originator::local, nullptr, 500, "WebRTC Error", "Can't create local SDP");
    logger().error("Failed to _sendInitialRequest: " + errorText(failure));
    // Reaches the error callback that the public connect() passed to detach, so listeners get
    // EventConnectFailed in addition to the EventCallFailed from failed().
    std::rethrow_exception(failure);
  }
}

// Sorts the responses to the INVITE. The order of the checks matters: a 2xx after the call is
// answered comes first, then the cancelled call, then the status check, which would have dropped
// both. A response without a status code is treated as 0 and matches none of the branches.
QCoro::Task<> WebRtcSession::receiveInviteResponse(std::shared_ptr<IncomingResponse> response) {
  auto keep = self();
  const std::int64_t code = response->status_code.value_or(0);
  const bool success = code >= 200 && code <= 299;

  // A set dialog_ means an earlier 2xx was taken, so this one is either a repeat of it or the
  // answer of another fork.
  if (success && dialog_) {
    receiveLaterSuccess(response);
    co_return;
  }
  if (isCanceled_) {
    receiveAfterCancel(response, code);
    co_return;
  }
  // Drops what arrives late, such as a 180 that was overtaken by the 200.
  if (status_ != RtcSessionState::inviteSent && status_ != RtcSessionState::provisionalResponse) {
    co_return;
  }

  if (code == 100) {
    // A 100 moves the status on but raises no progress event. The new status also tells
    // cancelInvite that it may send a CANCEL right away.
    status_ = RtcSessionState::provisionalResponse;
  } else if (code >= 101 && code <= 199) {
    auto receiving = receiveProvisional(response, code);
    co_await std::move(receiving);
  } else if (success) {
    auto receiving = receiveSuccess(response);
    co_await std::move(receiving);
  } else if (code >= 300 && code <= 699) {
    failed(Originator::remote, nullptr, code, std::string(utils::sipErrorCause(code)),
           response->reason_phrase);
  }
}

void WebRtcSession::receiveLaterSuccess(const std::shared_ptr<IncomingResponse>& response) {
  const Dialog::Id& dialogId = dialog_->id();
  // We sent the INVITE, so our tag is in From and the peer's is in To. When all three parts match,
  // the peer is repeating its 200 because it has not seen our ACK, and the ACK is sent again.
  if (dialogId.call_id == response->call_id &&
      dialogId.local_tag == response->from_tag.value_or("") &&
      dialogId.remote_tag == response->to_tag.value_or("")) {
    sendRequest(SipMethod::ACK);
    return;
  }
  // Another fork answered too, so its 2xx is acknowledged and that leg ended in its own dialog.
  std::shared_ptr<Dialog> fork;
  try {
    fork = Dialog::create(self(), response, Dialog::Type::UAC);
  } catch (const std::exception& e) {
    logger().error("receiveInviteResponse() | a 2xx of another fork has no usable dialog",
                   e.what());
    return;
  }
  // The ACK comes first: it completes the INVITE exchange and stops the fork from repeating its
  // 2xx, and the BYE then ends the dialog this set up.
  fork->sendRequest(SipMethod::ACK);
  fork->sendRequest(SipMethod::BYE);
  // The leg ends with that BYE, so its dialog need not stay in the user agent.
  fork->terminate();
}

// Finishes a cancel that was asked for before a provisional response. SIP allows a CANCEL only
// once a provisional response has arrived (RFC 3261 9.1), so the stored reason is used here. If a
// 2xx wins the race, the call is acknowledged and ended with BYE. Failure codes need nothing,
// because failed() has already run.
void WebRtcSession::receiveAfterCancel(const std::shared_ptr<IncomingResponse>& response,
                                       std::int64_t code) {
  if (code >= 100 && code <= 199) {
    if (auto invite = std::dynamic_pointer_cast<InitialOutgoingInviteRequest>(request_)) {
      invite->cancel(cancelReason_);
    }
  } else if (code >= 200 && code <= 299) {
    acceptAndTerminate(response);
  }
}

QCoro::Task<> WebRtcSession::receiveProvisional(std::shared_ptr<IncomingResponse> response,
                                                std::int64_t code) {
  auto keep = self();
  // Without a To tag the response cannot be tied to a dialog, so it raises no progress event and
  // its body is not used.
  if (!response->to_tag) {
    logger().debug("1xx response received without to tag");
    co_return;
  }
  if (response->hasHeader("contact")) {
    // Stops both when too many forks ring and when the dialog could not be made. In the first case
    // the call itself goes on; in the second createDialog has already failed it. A response
    // without Contact skips the dialog but still reports progress.
    if (!createDialog(response, Dialog::Type::UAC, true)) co_return;
  }
  status_ = RtcSessionState::provisionalResponse;
  progress(Originator::remote, response, code);
  if (response->body && !response->body->empty()) {
    emit(EventSdp{});
    auto applying = applyRemoteDescription(*response->body, RTCSdpType::answer);
    // The early answer is only a preview, so the call goes on without it.
    if (auto failure = co_await std::move(applying)) remoteDescriptionFailed(*failure);
  }
}

QCoro::Task<> WebRtcSession::receiveSuccess(std::shared_ptr<IncomingResponse> response) {
  auto keep = self();
  // Set before the first await. In-dialog requests that arrive while the answer is being applied
  // are then judged as for a confirmed call, and late provisional responses are dropped.
  status_ = RtcSessionState::confirmed;
  if (!response->body || response->body->empty()) {
    // Must come before failed(): the ACK and BYE go through dialog_, which close() gives up.
    acceptAndTerminate(response, 400, std::string(causes::MISSING_SDP));
    failed(Originator::remote, nullptr, 400, "Bad Media Description",
           std::string(causes::MISSING_SDP));
    co_return;
  }
  // When the dialog cannot be made, the session has failed already.
  if (!createDialog(response, Dialog::Type::UAC)) co_return;
  emit(EventSdp{});
  const std::string answer = *response->body;

  // An answer can be applied only while a local offer is pending. If a provisional response
  // already brought an early answer, the connection is back in stable, and without a fresh local
  // offer the final answer would be refused.
  const auto signaling = connection_->signalingState();
  if (signaling == webrtc::RTCSignalingState::stable ||
      signaling == webrtc::RTCSignalingState::haveLocalOffer) {
    auto offering = renewLocalOffer(response);
    const bool renewed = co_await std::move(offering);
    // False needs no handling, because renewLocalOffer has already ended the call or found it
    // terminated.
    if (!renewed) co_return;
  }

  auto applying = applyRemoteDescription(answer, RTCSdpType::answer);
  std::optional<std::string> failure = co_await std::move(applying);
  if (!failure) {
    if (terminated()) co_return;
    try {
      // The order is fixed: the session timer starts from the response, listeners hear of the
      // acceptance, the ACK goes out, and then the call is reported as confirmed. An exception
      // from one of these steps is handled like an answer that could not be applied.
      handleSessionTimersInIncomingResponse(*response);
      accepted(response);
      sendRequest(SipMethod::ACK);
      confirmed();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    // The peer regards the call as answered, so it has to be acknowledged and ended in the dialog
    // before the failure is reported locally.
    acceptAndTerminate(response, 488, "Not Acceptable Here");
    failed(Originator::remote, nullptr, 488, "Bad Media Description", "Not Acceptable Here");
    remoteDescriptionFailed(*failure);
  }
}

// Puts a new offer on the connection so that the answer in hand can be applied. The offer stays
// local and is not sent, since the INVITE carrying ours has already been answered. On failure the
// call is acknowledged, ended with BYE and failed with 500, and false is returned.
QCoro::Task<bool> WebRtcSession::renewLocalOffer(std::shared_ptr<IncomingResponse> response) {
  auto keep = self();
  std::exception_ptr failure;
  try {
    const Json constraints = rtcOfferConstraints_.value_or(Json::object());
    auto creating = connection_->createOffer(constraints);
    RTCSessionDescription offer = co_await std::move(creating);
    offer = rtc_session::applyMediaPolicy(audioOnly_, std::move(offer));
    auto setting = connection_->setLocalDescription(offer);
    co_await std::move(setting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    acceptAndTerminate(response, 500, errorText(failure));
    failed(Originator::local, nullptr, 500, "WebRTC Error",
           "Can't create offer " + errorText(failure));
    co_return false;
  }
  co_return !terminated();
}

// Reports failure as a text instead of throwing, so callers can reply, end the call or carry on,
// as each case needs. An empty optional means the description was applied.
QCoro::Task<std::optional<std::string>> WebRtcSession::applyRemoteDescription(std::string sdp,
                                                                              RTCSdpType type) {
  auto keep = self();
  const RTCSessionDescription description{std::move(sdp), type};
  std::exception_ptr failure;
  try {
    // close() gives up the connection, so a listener that ended the call just before this point
    // leads to an ordinary error text and not to a null call.
    if (!connection_) throw NotReadyError("no peer connection");
    auto setting = connection_->setRemoteDescription(description);
    co_await std::move(setting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return errorText(failure);
  co_return std::nullopt;
}

void WebRtcSession::remoteDescriptionFailed(const std::string& error) {
  logger().error("emit \"peerconnection:setremotedescriptionfailed\" [error:" + error + "]");
  emit(EventSetRemoteDescriptionFailed{});
}

void WebRtcSession::emitStream(Originator originator, webrtc::MediaStreamPtr stream) {
  EventStream event;
  event.session = shared_from_this();
  event.originator = originator;
  event.stream = std::move(stream);
  emit(event);
}

// ---- the incoming call

void WebRtcSession::initIncoming(std::shared_ptr<IncomingRequest> request,
                                  InitCallback initCallback) {
  auto keep = self();
  logger().debug("init_incoming()");
  const bool hasBody = request->body && !request->body->empty();
  // The type must match exactly. A body without a Content-Type line is refused with 415 as well,
  // since an empty optional differs from the expected text.
  if (hasBody &&
      request->getHeader("content-type") != std::optional<std::string>("application/sdp")) {
    request->reply(415);
    return;
  }
  status_ = RtcSessionState::inviteReceived;
  fromTag_ = request->from_tag.value_or("");
  id_ = {request->call_id, fromTag_};
  incoming_ = request;
  contact_ = ua_->contact().toString();

  std::optional<std::chrono::milliseconds> expires;
  if (auto value = request->getHeader("expires")) {
    if (utils::isDecimal(std::optional<std::string_view>(*value))) {
      const double seconds = std::strtod(value->c_str(), nullptr);
      // "60" gives 60000 ms and "100000" is held to 86400 s, or 86400000 ms, which fits the loop's
      // 32-bit interval. A value outside the range leaves expires empty: the error is logged, and
      // the call rings until the no-answer timer.
      if (seconds >= 0 && seconds < 1e9) {
        // Beyond a day the no-answer timer has long ended the ringing anyway.
        expires = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min(seconds, double(kMaxSessionExpires)) * 1000));
      }
    }
    if (!expires) {
      logger().error("Invalid Expires header value: " + *value + ", error not a number");
    }
  }

  // An INVITE names where the dialog's requests go (RFC 3261 8.1.1.8): one without Contact is
  // the sender's fault, unless it comes from a peer of RFC 2543 (a branch without the magic
  // cookie), whose From address then stands for it (RFC 3261 12.1.1).
  const std::string_view branch = request->via_branch ? std::string_view(*request->via_branch) : "";
  if (!request->hasHeader("Contact") && branch.substr(0, 7) == "z9hG4bK") {
    request->reply(400, "Missing Contact header field");
    return;
  }
  // Must precede createDialog, which takes our local tag from the message's To tag when we are the
  // called side. The same tag lets answer() find this early dialog again.
  request->to_tag = utils::newTag();
  if (!createDialog(request, Dialog::Type::UAS, true)) {
    request->reply(500, "Missing Contact header field");
    return;
  }
  // With no offer in the INVITE the roles turn round: our 200 carries the offer and the ACK brings
  // the answer. answer(), fitCaptureToOffer, createAnswerDescription and receiveAck all branch on
  // this flag.
  lateSdp_ = !hasBody;
  status_ = RtcSessionState::waitingForAnswer;

  std::weak_ptr<WebRtcSession> weak = keep;
  timers_.userNoAnswerTimer = timers::setTimeout(
      [weak] {
        auto s = weak.lock();
        // The call may have been answered or ended before the timer fires. The check keeps a
        // second final response from being sent on the INVITE.
        if (!s || s->status_ != RtcSessionState::waitingForAnswer) return;
        s->incoming_->reply(408);
        s->failed(Originator::local, nullptr, 408, "No Answer", "No Answer");
      },
      std::chrono::milliseconds(ua_->configuration().no_answer_timeout));
  if (expires) {
    timers_.expiresTimer = timers::setTimeout(
        [weak] {
          auto s = weak.lock();
          // answer() clears the no-answer timer but leaves this one running, so the status check
          // is what makes it harmless once the call is answered.
          if (!s || s->status_ != RtcSessionState::waitingForAnswer) return;
          s->incoming_->reply(487);
          s->failed(Originator::system, nullptr, 487, "Expires", "Timeout");
        },
        *expires);
  }

  direction_ = Direction::incoming;
  remoteIdentity_ = request->from;
  if (initCallback) initCallback(*this);
  newRTCSession();
  // A listener may refuse the call while it is being announced. The final response has then gone
  // out, and a 180 must not follow it.
  if (terminated()) return;

  request->reply(180, std::nullopt, {"Contact: " + contact_});
  progress(Originator::local, nullptr);
}

QCoro::Task<> WebRtcSession::answer(GrammarMap given) {
  auto keep = self();
  const std::shared_ptr<UA> keepUserAgent = ua_->weak_from_this().lock();
  logger().debug("answer()");
  AnswerPlan plan = readAnswerOptions(given);
  if (direction_ == Direction::outgoing) {
    throw NotSupportedError("\"answer\" not supported for outgoing RTCSession");
  }
  if (status_ != RtcSessionState::waitingForAnswer) {
    throw InvalidStateError("Invalid status: " + statusName(status_));
  }
  sessionTimers_.defaultExpires = plan.sessionTimersExpires;

  // Moved on before the first await, so a second answer() is refused and neither ringing timer
  // acts while the media is being set up.
  status_ = RtcSessionState::answered;
  plan.request = incoming_;
  // initIncoming registered an early dialog under the same tags, so this normally promotes that
  // dialog to dialog_ and makes no new one.
  if (!createDialog(plan.request, Dialog::Type::UAS)) {
    plan.request->reply(500, "Error creating dialog");
    co_return;
  }
  timers::clearTimeout(timers_.userNoAnswerTimer);
  timers_.userNoAnswerTimer = {};
  plan.extraHeaders.insert(plan.extraHeaders.begin(), "Contact: " + contact_);
  if (earlyAnswer_) {
    // The caller has our answer from the 183 already, and the 2xx must carry that same one
    // (RFC 3264 section 4): the media is set up, nothing is negotiated again.
    auto waiting = earlyAnswer_->task();
    // Waits here if answerEarly is still at work. If that attempt fails, its error comes out of
    // this await and no 200 is sent from here.
    const RTCSessionDescription early = co_await std::move(waiting);
    throwIfTerminated();
    // From the options given to this call, only the extra headers and the session interval reach
    // the 200. The capture and connection settings were already used up by answerEarly.
    sendAnswer(plan, early.sdp);
    co_return;
  }
  // Comes before the capture, so that no camera or microphone is opened for a kind of media the
  // offer does not have.
  fitCaptureToOffer(plan);

  auto creating = createRTCConnection(plan.pcConfig, plan.rtcConstraints);
  co_await std::move(creating);
  throwIfTerminated();
  auto attaching = attachAnswerMedia(plan);
  const bool attached = co_await std::move(attaching);
  if (!attached) co_return;
  // In the late case there is no remote offer to apply; the peer's description arrives with the
  // ACK and is handled in receiveAck.
  if (!lateSdp_) {
    auto applying = applyIncomingOffer(plan.request);
    co_await std::move(applying);
  }
  connecting();
  auto describing = createAnswerDescription(plan.request);
  const RTCSessionDescription local = co_await std::move(describing);
  sendAnswer(plan, local.sdp);
}

QCoro::Task<> WebRtcSession::answerEarly(GrammarMap given) {
  auto keep = self();
  const std::shared_ptr<UA> keepUserAgent = ua_->weak_from_this().lock();
  logger().debug("answerEarly()");
  if (direction_ == Direction::outgoing) {
    throw NotSupportedError("\"answerEarly\" not supported for outgoing RTCSession");
  }
  if (status_ != RtcSessionState::waitingForAnswer) {
    throw InvalidStateError("Invalid status: " + statusName(status_));
  }
  if (earlyAnswer_) throw InvalidStateError("Invalid status: answered early already");
  // Without an offer our SDP would be an offer, and its answer would come only in the ACK.
  if (lateSdp_) throw InvalidStateError("Invalid status: no offer to answer early");
  AnswerPlan plan = readAnswerOptions(given);
  plan.request = incoming_;
  // Created before the first await: from here a second answerEarly() is refused, and an answer()
  // that arrives meanwhile waits for this result instead of building a second connection.
  earlyAnswer_.emplace();
  quillmarsh::Completer<RTCSessionDescription> made = *earlyAnswer_;
  std::exception_ptr failure;
  try {
    fitCaptureToOffer(plan);
    auto creating = createRTCConnection(plan.pcConfig, plan.rtcConstraints);
    co_await std::move(creating);
    throwIfTerminated();
    auto attaching = attachAnswerMedia(plan);
    const bool attached = co_await std::move(attaching);
    if (!attached) throw InvalidStateError("Invalid status: terminated");
    auto applying = applyIncomingOffer(plan.request);
    co_await std::move(applying);
    connecting();
    auto describing = createAnswerDescription(plan.request);
    const RTCSessionDescription local = co_await std::move(describing);
    // An answer() that came meanwhile sends the 200 at once, with no 183 before it.
    if (status_ == RtcSessionState::waitingForAnswer) {
      plan.request->reply(183, std::nullopt, {"Contact: " + contact_}, local.sdp);
      progress(Originator::local, nullptr, 183);
    }
    // Completed after the 183 has been handed over, so a waiting answer() cannot get its 200 out
    // ahead of it.
    made.complete(local);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Wakes a waiting answer() with the same error; otherwise it would hang in its await. The
    // rethrow then informs the caller of answerEarly itself.
    made.completeError(failure);
    std::rethrow_exception(failure);
  }
}

// Splits the options in two: what later negotiation also needs goes into members such as
// audioOnly_ and the offer and answer constraints, and what this one answer needs goes into the
// returned plan. The plan's request is left for the caller to fill in.
WebRtcSession::AnswerPlan WebRtcSession::readAnswerOptions(const GrammarMap& given) {
  const CallOptions options = CallOptions::read(given, CallOptionsUse::answer);
  AnswerPlan plan;
  plan.extraHeaders = options.extraHeaders;
  plan.mediaConstraints = rtc_session::toEngineJson(options.mediaConstraints);
  audioOnly_ = options.audioOnly;
  if (audioOnly_) plan.mediaConstraints["video"] = false;
  plan.mediaStream = options.mediaStreamAs<webrtc::MediaStream>();
  plan.pcConfig = rtc_session::toEngineJson(options.pcConfig);
  plan.rtcConstraints = rtc_session::toEngineJson(options.rtcConstraints);
  rtcAnswerConstraints_ = rtc_session::toEngineJson(options.rtcAnswerConstraints);
  // Emptied first, so constraints from an earlier read do not linger when this one gives none.
  rtcOfferConstraints_.reset();
  if (options.rtcOfferConstraints) {
    rtcOfferConstraints_ = rtc_session::toEngineJson(*options.rtcOfferConstraints);
  }
  if (options.data) data_ = *options.data;
  plan.sessionTimersExpires = options.sessionTimersExpires;
  return plan;
}

void WebRtcSession::fitCaptureToOffer(AnswerPlan& plan) const {
  Json& mediaConstraints = plan.mediaConstraints;
  const session_support::OfferedMedia offered = session_support::scanOffer(*plan.request);
  if (const webrtc::MediaStreamPtr& mediaStream = plan.mediaStream) {
    // Asks for an explicit false: a missing entry reads as null, which is not equal to false, and
    // the tracks stay. The tracks are removed from the very stream the caller passed in.
    if (mediaConstraints.value("audio", Json()) == false) {
      for (const auto& track : mediaStream->getAudioTracks()) mediaStream->removeTrack(track);
    }
    if (mediaConstraints.value("video", Json()) == false) {
      for (const auto& track : mediaStream->getVideoTracks()) mediaStream->removeTrack(track);
    }
  } else if (lateSdp_) {
    // With no offer to fit the capture to, the 200 carries our own offer, with audio unless the
    // options say otherwise.
    if (!mediaConstraints.contains("audio")) mediaConstraints["audio"] = true;
    if (!mediaConstraints.contains("video")) mediaConstraints["video"] = false;
  } else {
    // Example: an offer with sendrecv audio and sendonly video gives fullAudio true and fullVideo
    // false, so by default we capture audio alone. The caller's own entry takes precedence over
    // this default.
    if (!mediaConstraints.contains("audio")) mediaConstraints["audio"] = offered.fullAudio;
    if (!mediaConstraints.contains("video")) mediaConstraints["video"] = offered.fullVideo;
    // With no line of that kind in the offer there is nowhere to send the media, so this overrides
    // even an explicit wish of the caller.
    if (!offered.audioLine) mediaConstraints["audio"] = false;
    if (!offered.videoLine) mediaConstraints["video"] = false;
  }
}

// Runs attachLocalMedia with the SIP side of an incoming call added: a failed capture is answered
// with 480 and fails the session. False means the session ended meanwhile, and the caller stops
// without another reply.
QCoro::Task<bool> WebRtcSession::attachAnswerMedia(const AnswerPlan& plan) {
  auto keep = self();
  const std::shared_ptr<IncomingRequest> request = plan.request;
  bool captureFailed = false;
  bool attached = false;
  try {
    // captureFailed is captured by reference, which holds because the flag and the callback both
    // live in this coroutine's frame until the await is over.
    const std::function<void()> onCaptureFailed = [this, request, &captureFailed] {
      captureFailed = true;
      request->reply(480);
      failed(Originator::local, nullptr, 480, "User Denied Media Access",
             "User Denied Media Access");
    };
    auto attaching =
        attachLocalMedia(plan.pcConfig, plan.mediaConstraints, plan.mediaStream, onCaptureFailed);
    attached = co_await std::move(attaching);
  } catch (...) {
    // Only a capture error is turned into this one. Others, such as unknown SDP semantics or a
    // terminated session, pass through unchanged.
    if (captureFailed) throw InvalidStateError("Invalid status: getUserMedia() failed");
    throw;
  }
  co_return attached && !terminated();
}

QCoro::Task<> WebRtcSession::applyIncomingOffer(std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  emit(EventSdp{});
  const auto offer = sdpOfferToWebRTC(request->body);
  auto applying = applyRemoteDescription(offer.value_or(""), RTCSdpType::offer);
  if (auto failure = co_await std::move(applying)) {
    // A session that has ended in the meantime already has its final outcome. Throwing here avoids
    // a 488 on an INVITE that was answered otherwise.
    throwIfTerminated();
    request->reply(488);
    failed(Originator::system, nullptr, 488, "WebRTC Error", "SetRemoteDescription(offer) failed");
    remoteDescriptionFailed(*failure);
    // Ends the whole answer: the exception leaves answer() or answerEarly(), so neither goes on to
    // create a local description.
    throw TypeError("peerconnection.setRemoteDescription() failed");
  }
  throwIfTerminated();
}

QCoro::Task<RTCSessionDescription> WebRtcSession::createAnswerDescription(
    std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  RTCSessionDescription local;
  std::exception_ptr failure;
  try {
    // With a late offer we are the offering side, so both the type and the constraints switch to
    // those of an offer.
    auto creating = createLocalDescription(lateSdp_ ? SdpType::offer : SdpType::answer,
                                           lateSdp_ ? rtcOfferConstraints_ : rtcAnswerConstraints_);
    local = co_await std::move(creating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // If the failure comes from close() giving up the pending description, the call is over and
    // must not get a 500 as well.
    throwIfTerminated();
    request->reply(500);
    // The caller has its final answer, so the session must not stay behind, answered forever.
    failed(Originator::system, nullptr, 500, "WebRTC Error", "Can't create local SDP");
    throw TypeError("_createLocalDescription() failed");
  }
  throwIfTerminated();
  co_return local;
}

// Sends the 200 and moves the session to waitingForAck once the reply reports success. Exceptions
// are logged and go no further, so the caller of answer() does not see them.
void WebRtcSession::sendAnswer(AnswerPlan& plan, const std::string& sdp) {
  try {
    const std::shared_ptr<IncomingRequest> request = plan.request;
    // Appends Session-Expires to the plan's headers, so it must run before they are copied below;
    // otherwise neither the 200 nor its repeats would carry it.
    handleSessionTimersInIncomingRequest(*request, plan.extraHeaders);
    std::weak_ptr<WebRtcSession> weak = self();
    const std::vector<std::string> extraHeaders = plan.extraHeaders;
    const std::string body = sdp;
    request->reply(
        200, std::nullopt, extraHeaders, body,
        [weak, request, extraHeaders, body] {
          const auto s = openSession(weak);
          if (!s) return;
          // Set before the two timers start, since the callbacks of both do nothing in a status
          // other than waitingForAck.
          s->status_ = RtcSessionState::waitingForAck;
          s->setInvite2xxTimer(request, extraHeaders, body);
          s->setACKTimer();
          s->accepted();
        },
        [weak] {
          if (const auto s = openSession(weak)) {
            s->failed(Originator::system, nullptr, 500, "Connection Error", "Transport Error");
          }
        });
  } catch (const std::exception& e) {
    if (!terminated()) logger().error(std::string("Failed to answer(): ") + e.what());
  }
}

void WebRtcSession::handleSessionTimersInIncomingRequest(const IncomingRequest& request,
                                                         std::vector<std::string>& extraHeaders) {
  std::string refresher;
  // A missing interval, or one under 60 seconds, is replaced by our own with us refreshing.
  // Example: a request with 1800 and refresher=uac keeps 1800, and we just watch for the peer's
  // refreshes; 100000 is held to 86400.
  if (!request.session_expires || *request.session_expires < 60) {
    sessionTimers_.currentExpires = sessionTimers_.defaultExpires;
    refresher = "uas";
  } else {
    sessionTimers_.currentExpires = std::min(*request.session_expires, kMaxSessionExpires);
    refresher = request.session_expires_refresher.value_or("uas");
  }
  extraHeaders.push_back("Session-Expires: " + std::to_string(sessionTimers_.currentExpires) +
                         ";refresher=" + refresher);
  // We answer this request and so are its "uas"; in handleSessionTimersInIncomingResponse we are
  // the "uac" and the test is the other way round.
  sessionTimers_.refresher = refresher == "uas";
  runSessionTimer();
}

void WebRtcSession::setInvite2xxTimer(std::shared_ptr<IncomingRequest> request,
                                      std::vector<std::string> extraHeaders, std::string body) {
  scheduleInvite2xx(std::move(request), std::move(extraHeaders), std::move(body), 500ms);
}

// Repeats the 200 until the ACK arrives, by scheduling itself again with a longer wait. From 500
// ms the waits are 0.5, 1, 2, 4, 4 seconds and so on. The chain stops when the status leaves
// waitingForAck or when setACKTimer gives up after 32 seconds.
void WebRtcSession::scheduleInvite2xx(std::shared_ptr<IncomingRequest> request,
                                      std::vector<std::string> extraHeaders, std::string body,
                                      std::chrono::milliseconds interval) {
  // Each copy repeats the first 200's header lines, so the peer sees the same response again;
  // the interval doubles up to 4 s.
  std::weak_ptr<WebRtcSession> weak = self();
  timers_.invite2xxTimer = timers::setTimeout(
      [weak, request, extraHeaders, body, interval] {
        auto s = weak.lock();
        if (!s) return;
        // The timer has fired, so its handle is dropped before the status check; receiveAck and
        // close() then do not clear a spent one.
        s->timers_.invite2xxTimer = {};
        if (s->status_ != RtcSessionState::waitingForAck) return;
        request->reply(200, std::nullopt, extraHeaders, body);
        s->scheduleInvite2xx(request, extraHeaders, body,
                             std::min(interval * 2, std::chrono::milliseconds(4000)));
      },
      interval);
}

void WebRtcSession::setACKTimer() {
  std::weak_ptr<WebRtcSession> weak = self();
  timers_.ackTimer = timers::setTimeout(
      [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->timers_.ackTimer = {};
        if (s->status_ != RtcSessionState::waitingForAck) return;
        logger().debug("no ACK received, terminating the session");
        // The repeats of the 200 must stop before the call is given up, or the peer would go on
        // receiving an answer to a call that has ended.
        timers::clearTimeout(s->timers_.invite2xxTimer);
        s->timers_.invite2xxTimer = {};
        // Sent before ended(), whose close() drops the dialog the BYE needs.
        s->sendRequest(SipMethod::BYE);
        s->ended(Originator::remote, nullptr,
                 ErrorCause{408, "No ACK", "no ACK received, terminating the session"});
      },
      32000ms);
}

// ---- life cycle

bool WebRtcSession::createDialog(const std::shared_ptr<IncomingMessage>& message, Dialog::Type type,
                                 bool early) {
  // Our own tag is in To when we were called and in From when we called. Swapping the two would
  // give an id that does not match the early dialog already stored.
  const std::string localTag =
      (type == Dialog::Type::UAS ? message->to_tag : message->from_tag).value_or("");
  const std::string remoteTag =
      (type == Dialog::Type::UAS ? message->from_tag : message->to_tag).value_or("");
  const Dialog::Id dialogId{message->call_id, localTag, remoteTag};
  const auto found = earlyDialogs_.find(dialogId);

  if (early) {
    // Repeated provisional responses from the same fork carry the same tags, so they reuse its
    // dialog and do not count again towards the limit.
    if (found != earlyDialogs_.end()) return true;
    if (earlyDialogs_.size() >= kMaxEarlyDialogs) {
      // Each provisional answer with a new To tag would otherwise hold one more dialog.
      logger().warning("createDialog() | too many early dialogs, provisional response ignored");
      // Returns false without failing the session, unlike the error paths below, so the forks
      // already ringing can still answer.
      return false;
    }
    try {
      earlyDialogs_[dialogId] = Dialog::create(self(), message, type, Dialog::kEarly);
    } catch (const std::exception& e) {
      logger().debug(e.what());
      failed(Originator::remote, nullptr, 500, std::string(causes::INTERNAL_ERROR),
             "Can't create Early Dialog");
      return false;
    }
    return true;
  }

  fromTag_ = message->from_tag.value_or("");
  toTag_ = message->to_tag.value_or("");
  if (found != earlyDialogs_.end()) {
    // The final response may bring newer data than the provisional one, so the early dialog is
    // updated and then promoted. Taking it out of the map leaves it with one owner here, and
    // close() does not terminate it twice.
    found->second->update(*message, type);
    dialog_ = found->second;
    earlyDialogs_.erase(found);
    return true;
  }
  try {
    dialog_ = Dialog::create(self(), message, type);
  } catch (const std::exception& e) {
    logger().debug(e.what());
    failed(Originator::remote, nullptr, 500, std::string(causes::INTERNAL_ERROR),
           "Can't create Confirmed Dialog");
    return false;
  }
  return true;
}

void WebRtcSession::progress(Originator originator, std::shared_ptr<IncomingResponse> response,
                             std::optional<std::int64_t> statusCode) {
  logger().debug("session progress");
  EventCallProgress event;
  event.session = shared_from_this();
  event.originator = originator;
  event.response = std::move(response);
  event.cause = ErrorCause{statusCode, std::nullopt, std::nullopt};
  emit(event);
}

void WebRtcSession::accepted(std::shared_ptr<IncomingResponse> response) {
  logger().debug("session accepted");
  EventCallAccepted event;
  event.session = shared_from_this();
  event.response = std::move(response);
  emit(event);
}

void WebRtcSession::confirmed() {
  logger().debug("session confirmed");
  // receiveAck tests this flag, so a call that is already confirmed does not raise the event
  // again.
  isConfirmed_ = true;
  EventCallConfirmed event;
  event.session = shared_from_this();
  emit(event);
}

void WebRtcSession::connecting() {
  logger().debug("session connecting");
  EventCallConnecting event;
  event.session = shared_from_this();
  emit(event);
}

void WebRtcSession::newRTCSession() {
  ua_->newRTCSession(shared_from_this());
}

// Ends a call that was not established. The first event goes out while the session still has its
// resources, close() then releases them, and EventCallFailed follows, so its listeners find the
// session terminated. SIP messages have to be sent by the caller beforehand, because no dialog
// remains afterwards.
void WebRtcSession::failed(Originator originator, std::shared_ptr<IncomingMessage> message,
                           std::optional<std::int64_t> statusCode, std::optional<std::string> cause,
                           std::optional<std::string> reasonPhrase) {
  // close() makes the user agent let go of the session, which may have been the last owner; this
  // reference carries it through the final event.
  auto keep = self();
  logger().debug("session failed");
  ErrorCause errorCause{statusCode, std::move(cause), std::move(reasonPhrase)};
  EventFailedUnderScore notice;
  notice.cause = errorCause;
  emit(notice);
  close();
  EventCallFailed event;
  event.session = shared_from_this();
  event.originator = originator;
  event.cause = errorCause;
  event.request = std::move(message);
  emit(event);
}

// Counterpart of failed() for a call that was established: it closes in the same way, but without
// the event ahead of close(). A BYE has to be sent before this runs.
void WebRtcSession::ended(Originator originator, std::shared_ptr<IncomingMessage> message,
                          ErrorCause cause) {
  auto keep = self();
  logger().debug("session ended");
  close();
  EventCallEnded event;
  event.session = shared_from_this();
  event.originator = originator;
  event.cause = std::move(cause);
  event.request = std::move(message);
  emit(event);
}

void WebRtcSession::close() {
  if (closed_) return;
  // Set before anything is released, so a listener or callback that leads back here returns at
  // once and nothing is released twice.
  closed_ = true;
  logger().debug("close()");
  auto keep = self();
  status_ = RtcSessionState::terminated;

  if (connection_) {
    quillmarsh::detach(
        [](webrtc::RTCPeerConnectionPtr connection) -> QCoro::Task<> {
          co_await connection->close();
          co_await connection->dispose();
        }(std::move(connection_)),
        [](std::exception_ptr e) {
          logger().error("close() | error closing the RTCPeerConnection: " + errorText(e));
        });
    connection_.reset();
  }
  // Releases a stream that the session itself opened. One supplied by the caller may still be in
  // use elsewhere and is left running.
  if (ownsLocalMediaStream_ && localMediaStream_) {
    quillmarsh::detach(
        [](webrtc::MediaStreamPtr stream) -> QCoro::Task<> {
          co_await stream->dispose();
        }(std::move(localMediaStream_)),
        [](std::exception_ptr e) { logger().error("close() | stream: " + errorText(e)); });
    localMediaStream_.reset();
  }
  for (Timer* timer : {&timers_.ackTimer, &timers_.expiresTimer, &timers_.invite2xxTimer,
                       &timers_.userNoAnswerTimer, &sessionTimers_.timer}) {
    timers::clearTimeout(*timer);
    *timer = {};
  }
  sessionTimers_.running = false;
  cancelIceTimer();
  endPeerOffers();
  // A description still waiting for candidates is given up.
  if (auto run = std::move(pendingDescription_)) {
    timers::clearTimeout(run->timer);
    // The result may be completed once only. readyDone tells whether that has happened; if not,
    // the waiting coroutine is woken with an error and does not hang on a closed session.
    if (!run->readyDone) {
      run->readyDone = true;
      run->result.completeError(InvalidStateError("Invalid status: terminated"));
    }
  }
  if (dialog_) {
    dialog_->terminate();
    dialog_.reset();
  }
  for (auto& [dialogId, early] : earlyDialogs_) early->terminate();
  earlyDialogs_.clear();
  referSubscribers_.clear();
  // Comes last, when the session holds nothing more. The user agent may drop its reference here,
  // and keep holds the object until the method returns.
  ua_->destroyRTCSession(*this);
}

// Ends a call that the peer has answered but we cannot or will not use: the 2xx is acknowledged
// first and a BYE follows. It does not close the session, so the callers that still have an open
// one call failed() afterwards.
void WebRtcSession::acceptAndTerminate(const std::shared_ptr<IncomingResponse>& response,
                                       std::optional<std::int64_t> statusCode,
                                       std::optional<std::string> reasonPhrase) {
  std::vector<std::string> extraHeaders;
  if (statusCode) {
    // With 488 and "Not Acceptable Here" the line reads: Reason: SIP ;cause=488; text="Not
    // Acceptable Here".
    extraHeaders.push_back("Reason: SIP ;cause=" + std::to_string(*statusCode) + "; text=\"" +
                           reasonPhrase.value_or("") + "\"");
  }
  // Without a dialog there is no route for either request, so nothing is sent.
  if (!dialog_ && !createDialog(response, Dialog::Type::UAC)) {
    status_ = RtcSessionState::terminated;
    return;
  }
  sendRequest(SipMethod::ACK);
  sendRequest(SipMethod::BYE, {.extraHeaders = std::move(extraHeaders)});
  // This changes the status alone. close() tests closed_ and not the status, so a following
  // failed() still releases the resources.
  status_ = RtcSessionState::terminated;
  // A session that closed already (a cancelled call answered anyway) leaves no dialog behind.
  if (closed_ && dialog_) {
    dialog_->terminate();
    dialog_.reset();
  }
}

void WebRtcSession::handleSessionTimersInIncomingResponse(const IncomingResponse& response) {
  std::string refresher;
  // Example: a response with 90 and refresher=uas gives an interval of 90 seconds that the peer
  // refreshes. Without a usable value, our own interval applies and we refresh.
  if (response.session_expires && *response.session_expires >= 60) {
    sessionTimers_.currentExpires = std::min(*response.session_expires, kMaxSessionExpires);
    refresher = response.session_expires_refresher.value_or("uac");
  } else {
    sessionTimers_.currentExpires = sessionTimers_.defaultExpires;
    refresher = "uac";
  }
  sessionTimers_.refresher = refresher == "uac";
  runSessionTimer();
}

void WebRtcSession::runSessionTimer() {
  const std::int64_t expires = sessionTimers_.currentExpires;
  sessionTimers_.running = true;
  // Each completed refresh comes through here again, so the old timer goes first; otherwise it
  // would fire alongside the new one.
  timers::clearTimeout(sessionTimers_.timer);
  std::weak_ptr<WebRtcSession> weak = self();
  if (sessionTimers_.refresher) {
    // Half the interval in milliseconds: 90 seconds gives 45000. That leaves room for a refresh to
    // complete before the peer considers the session expired.
    const std::chrono::milliseconds interval(expires * 500);
    sessionTimers_.timer = timers::setInterval(
        [weak, expires, interval] {
          const auto s = openSession(weak);
          if (!s) return;
          logger().debug("runSessionTimer() | sending session refresh request with expires=" +
                         std::to_string(expires) + ", delayMs=" + std::to_string(interval.count()));
          s->sendRefresh();
        },
        interval);
  } else {
    sessionTimers_.timer = timers::setTimeout(
        [weak] {
          const auto s = openSession(weak);
          if (!s) return;
          s->sessionTimers_.timer = {};
          logger().error("runSessionTimer() | timer expired, terminating the session");
          s->terminateQuietly({{"cause", "Request Timeout"},
                               {"status_code", 408},
                               {"reason_phrase", "Session Timer Expired"}},
                              "runSessionTimer()");
        },
        std::chrono::milliseconds(expires * 1100));
  }
}

void WebRtcSession::sendRefresh() {
  // A refresh carries no options: its outcome goes to nobody, and only a time-out, a transport
  // error or a dialog error ends the call. An UPDATE refresh carries no offer (RFC 4028
  // section 7.4); an INVITE refresh is a re-INVITE with the current offer.
  if (sessionTimers_.refreshMethod == SipMethod::INVITE) {
    // No second INVITE goes out while an offer is in progress either way (RFC 3261 section
    // 14.1); the exchange in progress carries Session-Expires and restarts the timer when it
    // completes.
    if (!canReOffer()) {
      logger().debug("sendRefresh() | an offer is in progress, it refreshes the session");
      return;
    }
    sendReinvite({});
  } else {
    sendUpdate({});
  }
}

std::shared_ptr<OutgoingRequest> WebRtcSession::sendRequest(SipMethod method,
                                                            DialogRequestOptions options) {
  logger().debug("sendRequest()");
  // dialog_ is empty until the call has a confirmed dialog and again after close(), so callers
  // must send before they end the session.
  if (!dialog_) throw NotReadyError("sendRequest() | the session has no confirmed dialog");
  return dialog_->sendRequest(method, std::move(options));
}

// ---- termination

void WebRtcSession::terminate(const std::optional<GrammarMap>& given) {
  auto keep = self();
  logger().debug("terminate()");
  Termination termination = readTermination(given.value_or(GrammarMap{}));
  // Comes after the options are read but before a branch is chosen, so a second hang-up gets an
  // exception and not a second message to the peer.
  throwIfTerminated();

  // The status decides which SIP message ends the call: CANCEL while our INVITE is unanswered, a
  // final error response while the peer's INVITE is, and BYE once a 2xx is involved. In
  // inviteReceived and canceled nothing is sent.
  switch (status_) {
    case RtcSessionState::none:
    case RtcSessionState::inviteSent:
    case RtcSessionState::provisionalResponse:
      cancelInvite(termination);
      break;
    case RtcSessionState::inviteReceived:
    case RtcSessionState::canceled:
    case RtcSessionState::terminated:
      break;
    case RtcSessionState::waitingForAnswer:
    case RtcSessionState::answered:
      rejectInvite(termination);
      break;
    case RtcSessionState::waitingForAck:
    case RtcSessionState::confirmed:
      endWithBye(std::move(termination));
      break;
  }
}

WebRtcSession::Termination WebRtcSession::readTermination(const GrammarMap& options) {
  Termination termination;
  termination.cause = session_support::text(options, "cause").value_or("Terminated");
  if (auto code = session_support::number(options, "status_code")) {
    // Cuts off a fraction, so 486.7 becomes 486. The range is checked later, in the branch that
    // uses the code.
    termination.statusCode = static_cast<std::int64_t>(*code);
  }
  termination.reasonPhrase = session_support::text(options, "reason_phrase");
  termination.extraHeaders = session_support::textList(options, "extraHeaders");
  termination.body = session_support::text(options, "body");
  return termination;
}

void WebRtcSession::cancelInvite(const Termination& termination) {
  logger().debug("canceling session");
  const std::optional<std::int64_t>& statusCode = termination.statusCode;
  // Thrown before any state changes, so after a wrong code the call goes on and can be ended again
  // with a valid one.
  if (statusCode && (*statusCode < 200 || *statusCode >= 700)) {
    throw TypeError("Invalid status_code: " + std::to_string(*statusCode));
  }
  std::optional<std::string> reason;
  if (statusCode) {
    reason = "SIP ;cause=" + std::to_string(*statusCode) + " ;text=\"" +
             termination.reasonPhrase.value_or(std::string(REASON_PHRASE(*statusCode))) + "\"";
  }
  // A CANCEL may follow only a provisional response. Before one has arrived, the wish and its
  // reason are stored; sendInitialRequest then holds back an unsent INVITE, or receiveAfterCancel
  // sends the CANCEL on the first 1xx.
  if (status_ == RtcSessionState::provisionalResponse) {
    if (auto invite = std::dynamic_pointer_cast<InitialOutgoingInviteRequest>(request_)) {
      invite->cancel(reason);
    }
  } else {
    isCanceled_ = true;
    cancelReason_ = reason;
  }
  status_ = RtcSessionState::canceled;
  failed(Originator::local, nullptr, statusCode.value_or(100), "Canceled",
         reason.value_or("Canceled by local"));
}

void WebRtcSession::rejectInvite(const Termination& termination) {
  logger().debug("rejecting session");
  const std::int64_t code = termination.statusCode.value_or(480);
  // A refusal needs a final code from 300 to 699. The check comes before the reply, so a wrong
  // code leaves the call ringing.
  if (code < 300 || code >= 700) {
    throw InvalidStateError("Invalid status: Invalid status_code: " + std::to_string(code));
  }
  incoming_->reply(static_cast<int>(code), termination.reasonPhrase, termination.extraHeaders,
                   termination.body);
  failed(Originator::local, nullptr, code, std::string(causes::REJECTED), termination.reasonPhrase);
}

void WebRtcSession::endWithBye(Termination termination) {
  logger().debug("terminating session");
  const std::optional<std::int64_t>& statusCode = termination.statusCode;
  std::optional<std::string> reason = termination.reasonPhrase;
  // A code without a phrase gets the standard phrase for it, and that text is used both in the
  // Reason header and in the local event.
  if (!reason && statusCode) reason = std::string(REASON_PHRASE(*statusCode));
  if (statusCode && (*statusCode < 200 || *statusCode >= 700)) {
    throw InvalidStateError("Invalid status: Invalid status_code: " + std::to_string(*statusCode));
  }
  if (statusCode) {
    termination.extraHeaders.push_back("Reason: SIP ;cause=" + std::to_string(*statusCode) +
                                       "; text=\"" + reason.value_or("") + "\"");
  }
  // Our 200 is out but its ACK has not come. While the INVITE's transaction lives, the BYE has to
  // wait; once the transaction is gone, it is sent directly below.
  if (status_ == RtcSessionState::waitingForAck && direction_ == Direction::incoming && incoming_ &&
      !isTerminatedTransaction(*incoming_)) {
    sendByeAfterAck(termination, reason);
    return;
  }
  sendRequest(SipMethod::BYE,
              {.extraHeaders = std::move(termination.extraHeaders), .body = termination.body});
  ended(Originator::local, nullptr,
        ErrorCause{statusCode.value_or(200), termination.cause,
                   reason.value_or("Terminated by local")});
}

void WebRtcSession::sendByeAfterAck(const Termination& termination,
                                    const std::optional<std::string>& reason) {
  // The BYE must follow the ACK of our 200, or the end of its transaction, whichever comes
  // first; it goes out once.
  auto keep = self();
  // ended() makes close() drop dialog_, so this copy is what the delayed BYE is sent through.
  std::shared_ptr<Dialog> kept = dialog_;
  // Shared, because the closure is copied into both the request handler and the transaction
  // listener, and the two copies must agree on whether the BYE has gone out.
  auto sent = std::make_shared<bool>(false);
  auto sendBye = [kept, sent, extraHeaders = termination.extraHeaders, body = termination.body] {
    if (*sent || !kept) return;
    *sent = true;
    kept->sendRequest(SipMethod::BYE, {.extraHeaders = extraHeaders, .body = body});
    kept->terminate();
  };
  // Takes the place of dispatch: the session is already over for the user, so nothing but the ACK
  // is acted on any more.
  requestHandler_ = [sendBye](std::shared_ptr<IncomingRequest> request) {
    if (request->method == SipMethod::ACK) sendBye();
  };
  if (auto transaction =
          std::dynamic_pointer_cast<TransactionBase>(incoming_->server_transaction.lock())) {
    // The listener keeps the session alive until the transaction ends: the ACK reaches the
    // session through the dialog, which holds its owner only weakly.
    std::weak_ptr<TransactionBase> weakTransaction = transaction;
    transaction->on<EventStateChanged>([sendBye, keep, weakTransaction](const EventStateChanged&) {
      auto t = weakTransaction.lock();
      if (t && t->state() == TransactionState::TERMINATED) sendBye();
    });
  }
  // Reports the end right away instead of waiting for the ACK. close() runs in here and terminates
  // the dialog, which is why it is put back below.
  ended(Originator::local, nullptr, ErrorCause{termination.statusCode, termination.cause, reason});
  if (kept && !*sent) {
    dialog_ = kept;
    // Registers the dialog with the user agent again, so that the awaited ACK can still find its
    // way to requestHandler_. sendBye terminates the dialog once the BYE is out.
    ua_->newDialog(kept->id(), kept);
  }
}

// For timers and event handlers, which have no caller to catch an exception. terminate() throws
// for a session that is already over and when a request cannot be sent; here that ends in the log.
void WebRtcSession::terminateQuietly(const GrammarMap& options, std::string_view operation) {
  try {
    terminate(options);
  } catch (const std::exception& e) {
    logger().error(std::string(operation) + " | terminate() failed", e.what());
  }
}

// Shared ending for a time-out, a transport error and a dialog error. terminate() picks the
// message from the status, so the same failure leads to a cancel for an unanswered outgoing call
// and to a BYE for a confirmed one. The codes passed in, 408 and 500, lie within the ranges that
// the branches accept.
void WebRtcSession::endAfterRequestFailure(std::string_view operation, std::int64_t statusCode,
                                           std::string_view text) {
  logger().error(operation);
  if (terminated()) return;
  terminateQuietly({{"status_code", statusCode},
                    {"reason_phrase", std::string(text)},
                    {"cause", std::string(text)}},
                   operation);
}

void WebRtcSession::onDialogError() {
  endAfterRequestFailure("onDialogError()", 500, "Dialog Error");
}

void WebRtcSession::onRequestTimeout() {
  endAfterRequestFailure("onRequestTimeout()", 408, "Request Timeout");
}

void WebRtcSession::onTransportError() {
  endAfterRequestFailure("onTransportError()", 500, "Connection Error");
}

// ---- the in-dialog dispatcher

void WebRtcSession::dispatch(std::shared_ptr<IncomingRequest> request) {
  // Chooses the handling from the method and the current status. A request that does not fit the
  // status gets 403, apart from CANCEL and ACK, which are passed over without a reply here. A
  // method that was not recognised is an empty optional, matches no comparison and ends at the
  // 501.
  auto keep = self();
  logger().debug("receiveRequest()");
  const std::optional<SipMethod> method = request->method;
  const auto wrongStatus = [&] { request->reply(403, "Wrong Status"); };
  const auto in = [&](std::initializer_list<RtcSessionState> states) {
    return std::find(states.begin(), states.end(), status_) != states.end();
  };

  if (method == SipMethod::CANCEL) {
    // Once the 200 has gone out the status is waitingForAck and a CANCEL comes too late; the
    // caller then has to end the call with BYE.
    if (in({RtcSessionState::waitingForAnswer, RtcSessionState::answered})) {
      status_ = RtcSessionState::canceled;
      // Sent on the INVITE's own request, not on the CANCEL: the caller is still waiting for a
      // final answer to that INVITE.
      incoming_->reply(487);
      failed(Originator::remote, request, 487, "Canceled", std::nullopt);
    }
  } else if (method == SipMethod::ACK) {
    // Repeated ACKs fall through here, because receiveAck has already moved the status to
    // confirmed. An ACK gets no response in SIP, so there is no error reply either.
    if (status_ == RtcSessionState::waitingForAck) {
      quillmarsh::detach(receiveAck(request), [](std::exception_ptr e) {
        logger().error("receiveRequest() | ACK", errorText(e));
      });
    }
  } else if (method == SipMethod::BYE) {
    if (status_ == RtcSessionState::confirmed) {
      request->reply(200);
      ended(Originator::remote, request, ErrorCause{200, "Terminated", "BYE Received"});
    } else if (status_ == RtcSessionState::inviteReceived) {
      request->reply(200);
      incoming_->reply(487, "BYE Received");
      ended(Originator::remote, request, ErrorCause{std::nullopt, "Terminated", std::nullopt});
    } else {
      wrongStatus();
    }
  } else if (method == SipMethod::INVITE) {
    // Tested ahead of the plain INVITE, because one with Replaces asks for a different call to
    // take over and must not be handled as a re-INVITE.
    if (status_ == RtcSessionState::confirmed && request->hasHeader("replaces")) {
      receiveReplaces(request);
    } else if (status_ == RtcSessionState::confirmed) {
      quillmarsh::detach(receiveReinvite(request), [](std::exception_ptr e) {
        logger().error("receiveReinvite() failed", errorText(e));
      });
    } else {
      wrongStatus();
    }
  } else if (method == SipMethod::INFO) {
    // Unlike UPDATE, REFER and NOTIFY below, INFO is accepted before the call is confirmed, from
    // the first provisional response or while the incoming call is ringing.
    if (in({RtcSessionState::provisionalResponse, RtcSessionState::waitingForAnswer,
            RtcSessionState::answered, RtcSessionState::waitingForAck,
            RtcSessionState::confirmed})) {
      receiveInfo(request);
    } else {
      wrongStatus();
    }
  } else if (method == SipMethod::UPDATE || method == SipMethod::REFER ||
             method == SipMethod::NOTIFY) {
    if (status_ != RtcSessionState::confirmed) {
      wrongStatus();
    } else if (method == SipMethod::UPDATE) {
      quillmarsh::detach(receiveUpdate(request), [](std::exception_ptr e) {
        logger().error("receiveUpdate() failed", errorText(e));
      });
    } else if (method == SipMethod::REFER) {
      receiveRefer(request);
    } else {
      receiveNotify(request);
    }
  } else {
    request->reply(501);
  }
}

QCoro::Task<> WebRtcSession::receiveAck(std::shared_ptr<IncomingRequest> request) {
  auto keep = self();
  // Moved on before the first await, so a repeated ACK is ignored by dispatch, and a pending
  // callback of the two timers finds a status in which it does nothing.
  status_ = RtcSessionState::confirmed;
  timers::clearTimeout(timers_.ackTimer);
  timers::clearTimeout(timers_.invite2xxTimer);
  timers_.ackTimer = {};
  timers_.invite2xxTimer = {};
  if (lateSdp_) {
    // Our 200 carried the offer, so the answer has to be in this ACK. Without it there is no media
    // to set up, and the call is ended with BYE, which the confirmed status allows.
    if (!request->body || request->body->empty()) {
      terminateQuietly({{"cause", "Missing SDP"}, {"status_code", 400}}, "receiveRequest()");
      co_return;
    }
    emit(EventSdp{});
    auto applying = applyRemoteDescription(*request->body, RTCSdpType::answer);
    if (auto failure = co_await std::move(applying)) {
      // The call is ended first and the description error reported afterwards, so listeners of
      // that event find the session already closed.
      terminateQuietly({{"cause", "Bad Media Description"}, {"status_code", 488}},
                       "receiveRequest()");
      remoteDescriptionFailed(*failure);
      co_return;
    }
    // The session may have ended while the answer was being applied, and a closed call must not be
    // reported as confirmed.
    if (terminated()) co_return;
  }
  if (!isConfirmed_) confirmed();
}

}  // namespace corvane
