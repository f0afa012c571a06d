/*
 * Puts one listener interface in front of the SIP user agent and its sessions. start() turns the
 * settings into a user agent and hooks handlers to it; a session it announces becomes a Call in
 * calls_, whose later events find that entry by session id, update its state and reach the
 * listeners through forEachListener(). Failed and ended calls leave the map after the listeners
 * were told. Handlers are wrapped in whileAlive(), because sessions can outlive this object.
 * start() has to come before calls, subscriptions and unregistering; without it they are refused.
 */
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/event_manager/register_events.h>
#include <corvane/event_manager/subscriber_events.h>
#include <corvane/event_manager/transport_events.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/subscriber.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/transports/web_socket.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

#include <algorithm>

#include <QUrl>

#include "quillmarsh/core/detach.h"

namespace corvane {

namespace {

// The event of the unsolicited NOTIFYs a voicemail box sends (RFC 3842).
constexpr std::string_view kMessageSummary = "message-summary";

std::string textOf(const SessionKey& id) {
  return id.call_id + ";" + id.tag;
}

GrammarValue mapValue(GrammarMap map) {
  return GrammarValue(std::make_shared<GrammarMap>(std::move(map)));
}

// Needs transportType to be set, since it is dereferenced here; start() tests that first. For TCP
// the web socket URL setting supplies host and port: a URL without a port gets 5060, one ending in
// :5070 keeps 5070. A URL that does not parse or has no host throws instead of yielding a socket.
SocketList defaultSockets(const UaSettings& settings) {
  if (*settings.transportType == TransportType::TCP) {
    const std::string address =
        settings.webSocketUrl.value_or(std::string(UaSettings::kDefaultWebSocketUrl));
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
      throw AssertionError("Invalid argument: " + address);
    }
    return {std::make_shared<SIPUATcpSocket>(url.host().toStdString(),
                                             static_cast<std::uint16_t>(url.port(5060)))};
  }
  return {std::make_shared<SIPUAWebSocket>(
      settings.webSocketUrl.value_or(std::string(UaSettings::kDefaultWebSocketUrl)),
      settings.webSocketSettings)};
}

// Adds "name" or "name=value" to the parameters as a URI parameter.
void addUriParam(UriParams& params, const std::string& text) {
  // Only the first equals sign splits, so "a=b=c" sets a to "b=c". A text such as "ob" becomes a
  // parameter without a value, while "ob=" gets an empty one.
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    params.set(text, std::nullopt);
  } else {
    params.set(text.substr(0, equals), text.substr(equals + 1));
  }
}

CallState callState(CallStateEnum state, std::optional<ErrorCause> cause = std::nullopt,
                    std::optional<Originator> originator = std::nullopt) {
  CallState record;
  record.state = state;
  record.cause = std::move(cause);
  record.originator = originator;
  return record;
}

CallState muteState(CallStateEnum state, std::optional<bool> audio) {
  CallState record = callState(state);
  record.audio = audio;
  return record;
}

// The capture constraints of a call: audio, and video at 640x480 and 30 frames a second from
// the front camera unless the call is voice only.
GrammarMap captureConstraints(bool voiceOnly) {
  GrammarMap mediaConstraints{{"audio", GrammarValue(true)}};
  if (voiceOnly) {
    mediaConstraints.set("video", GrammarValue(false));
  } else {
    mediaConstraints.set(
        "video",
        mapValue({{"mandatory",
                   mapValue({{"minWidth", "640"}, {"minHeight", "480"}, {"minFrameRate", "30"}})},
                  {"facingMode", "user"},
                  {"optional", GrammarValue::list(GrammarList{})}}));
  }
  return mediaConstraints;
}

// The offer and answer constraints of a call: it receives audio, and video unless it is voice
// only.
GrammarValue offerAnswerConstraints(bool voiceOnly) {
  return mapValue({{"mandatory", mapValue({{"OfferToReceiveAudio", GrammarValue(true)},
                                           {"OfferToReceiveVideo", GrammarValue(!voiceOnly)}})},
                   {"optional", GrammarValue::list(GrammarList{})}});
}

std::string describe(std::exception_ptr error) {
  return quillmarsh::describeException(error);
}

}  // namespace

SIPUAHelper::SIPUAHelper(quillmarsh::webrtc::MediaEngine& engine, LogSink logSink)
    : socketFactory_(defaultSockets),
      engine_(&engine),
      alive_(std::make_shared<SIPUAHelper*>(this)) {
  if (logSink) logger().setSink(std::move(logSink));
}

SIPUAHelper::~SIPUAHelper() {
  // Dropped before the timers are cleared, so that handlers wrapped in whileAlive() no longer find
  // this object.
  alive_.reset();
  for (const std::uint64_t id : streamTimers_) timers::clearTimeout(Timer{id});
}

// ---- the user agent

Settings SIPUAHelper::stackSettings(const UaSettings& given) const {
  Settings s;
  s.sockets = socketFactory_(given);
  s.transport_type = given.transportType;
  s.uri = given.uri ? utils::normalizeTarget(*given.uri) : nullptr;
  s.realm = given.realm;
  s.password = given.password;
  s.display_name = given.displayName;
  s.authorization_user = given.authorizationUser;
  if (given.userAgent) s.user_agent = *given.userAgent;
  if (given.register_) s.register_ = *given.register_;
  UriParams contactParams;
  for (const std::string& param : given.registerParams.extraContactUriParams) {
    addUriParam(contactParams, param);
  }
  s.register_extra_contact_uri_params = std::move(contactParams);
  std::vector<std::string> headers;
  // The stack takes whole header lines, so a name X-Id with the value 7 becomes "X-Id: 7".
  for (const auto& [name, value] : given.registerParams.extraHeaders) {
    headers.push_back(name + ": " + value.toText());
  }
  s.register_extra_headers = std::move(headers);
  s.dtmf_mode = given.dtmfMode;
  s.session_timers = given.sessionTimers;
  s.ice_gathering_timeout = given.iceGatheringTimeout;
  s.session_timers_refresh_method = given.sessionTimersRefreshMethodEnum();
  s.connection_recovery_max_interval = given.maxReconnectionInterval;
  s.connection_recovery_min_interval = given.minReconnectionInterval;
  s.log_call_statistics = false;
  return s;
}

// Throws for a missing transport type before a running user agent is touched. Errors from
// stackSettings() reach the caller too, but those from creating and starting the user agent are
// just logged, so a normal return does not prove that the agent runs.
void SIPUAHelper::start(const UaSettings& given) {
  if (!given.transportType) throw TypeError("UaSettings.transportType is required");
  if (ua_) {
    logger().warning("UA instance already exist!, stopping UA and creating a one...");
    // The old user agent keeps our handlers: what it reports while it stops (its transport
    // going down) still reaches the listeners. It is let go once its transport is down.
    const std::shared_ptr<UA> old = std::move(ua_);
    // ua_ is empty from here until the new agent is stored, so connected() and registered() answer
    // false while the old one stops.
    retired_.push_back(old);
    UA* oldRaw = old.get();
    // Hooked up before stop(), which may bring the event at once. The handler captures a raw
    // pointer, as a shared one stored in the agent's own handler would keep that agent alive. The
    // local variable old holds the agent until stop() returns, even if the handler has already
    // erased it from retired_.
    old->on<EventSocketDisconnected>(
        whileAlive([oldRaw](SIPUAHelper& h, const EventSocketDisconnected&) {
          std::erase_if(h.retired_, [oldRaw](const auto& ua) { return ua.get() == oldRaw; });
        }));
    old->stop();
  }

  uaSettings_ = given;
  // The sockets are made first, so a URL the transport refuses fails start before any user
  // agent exists.
  Settings settings = stackSettings(given);
  settings_ = settings;

  try {
    auto ua = std::make_shared<UA>(settings);
    ua->setSessionFactory(WebRtcSession::factory(*engine_));
    subscribeTo(*ua);
    // Stored after the handlers are attached and before start(), so a listener called while the
    // agent starts already reaches it through this facade.
    ua_ = ua;
    ua->start();
  } catch (...) {
    logger().error("start() | the user agent could not be started",
                   describe(std::current_exception()));
  }
}

void SIPUAHelper::subscribeTo(UA& ua) {
  // The record is built by the caller, so a transport state without a cause never makes an
  // optional cause to copy.
  const auto transport = whileAlive([](SIPUAHelper& h, const TransportState& record) {
    h.forEachListener("transportStateChanged",
                      [&](SipUaHelperListener& l) { l.transportStateChanged(record); });
  });
  const auto registration = whileAlive(
      [](SIPUAHelper& h, RegistrationStateEnum state, const std::optional<ErrorCause>& cause) {
        RegistrationState record;
        record.state = state;
        record.cause = cause;
        h.forEachListener("registrationStateChanged",
                          [&](SipUaHelperListener& l) { l.registrationStateChanged(record); });
      });

  ua.on<EventSocketConnecting>([transport](const EventSocketConnecting&) {
    TransportState record;
    record.state = TransportStateEnum::CONNECTING;
    transport(record);
  });
  ua.on<EventSocketConnected>([transport](const EventSocketConnected&) {
    TransportState record;
    record.state = TransportStateEnum::CONNECTED;
    transport(record);
  });
  ua.on<EventSocketDisconnected>([transport](const EventSocketDisconnected& e) {
    TransportState record;
    record.state = TransportStateEnum::DISCONNECTED;
    record.cause = e.cause;
    transport(record);
  });
  ua.on<EventRegistered>([registration](const EventRegistered& e) {
    registration(RegistrationStateEnum::REGISTERED, e.cause);
  });
  ua.on<EventUnregister>([registration](const EventUnregister& e) {
    registration(RegistrationStateEnum::UNREGISTERED, e.cause);
  });
  ua.on<EventRegistrationFailed>([registration](const EventRegistrationFailed& e) {
    registration(RegistrationStateEnum::REGISTRATION_FAILED, e.cause);
  });
  ua.on<EventNewRTCSession>(
      whileAlive([](SIPUAHelper& h, const EventNewRTCSession& e) { h.onNewSession(e.session); }));
  ua.on<EventNewMessage>(whileAlive([](SIPUAHelper& h, const EventNewMessage& e) {
    if (e.originator != Originator::remote) return;
    h.forEachListener("onNewMessage", [&](SipUaHelperListener& l) { l.onNewMessage(e); });
  }));
  // A NOTIFY outside any dialog is the voicemail box's message summary. Other events arrive
  // only on our own subscriptions, so an unsolicited one is answered (by the user agent) and
  // dropped.
  ua.on<EventSipEvent>(whileAlive([](SIPUAHelper& h, const EventSipEvent& e) {
    if (!e.request) return;
    // The event header and the event name can each be missing, so they are tested in that order
    // before the name is read. Case does not matter: "Message-Summary" matches too.
    const bool summary = e.request->event && e.request->event->event &&
                         utils::toLowerAscii(*e.request->event->event) == kMessageSummary;
    if (!summary) {
      logger().debug("an unsolicited NOTIFY that is no message summary, not handed on");
      return;
    }
    h.forEachListener("onNewNotify",
                      [&](SipUaHelperListener& l) { l.onNewNotify(Notify{e.request}); });
  }));
}

// Without a user agent the future is already completed with true, as there is nothing to wait for.
// Otherwise it is the agent's own closed() future. ua_ stays set after a stop, so the next start()
// goes through its replacement branch.
Future<bool> SIPUAHelper::stop() {
  if (!ua_) {
    logger().warning("ERROR: stop called but not started, call start first.");
    Future<bool> none;
    none.complete(true);
    return none;
  }
  ua_->stop();
  return ua_->closed();
}

Future<bool> SIPUAHelper::unregister() {
  if (!ua_) {
    logger().error("ERROR: unregister called, you must call start first.");
    Future<bool> refused;
    refused.complete(false);
    return refused;
  }
  return ua_->unregister();
}

bool SIPUAHelper::connected() const {
  return ua_ && ua_->isConnected();
}

bool SIPUAHelper::connecting() const {
  return ua_ && ua_->transport() && ua_->transport()->isConnecting();
}

bool SIPUAHelper::registered() const {
  return ua_ && ua_->isRegistered();
}

// ---- calls

bool SIPUAHelper::call(const std::string& target, bool voiceOnly,
                       quillmarsh::webrtc::MediaStreamPtr mediaStream,
                       const std::vector<std::string>& headers,
                       const std::optional<GrammarMap>& customOptions) {
  if (!connected()) {
    logger().error("Not connected, you will need to register.");
    return false;
  }
  // The options are layered, and later steps win: the defaults, then customOptions, then the
  // stream passed as an argument.
  GrammarMap options = buildCallOptions(voiceOnly);
  if (customOptions) MapHelper::merge(options, *customOptions);
  if (mediaStream) options.set("mediaStream", GrammarValue::object(std::move(mediaStream)));
  if (!headers.empty()) {
    GrammarList lines;
    // Headers from customOptions are kept and the argument's lines go after them: one there and
    // two here make three. A value that is not a list is replaced.
    if (const GrammarValue* given = options.find("extraHeaders"); given && given->isList()) {
      lines = given->items();
    }
    for (const std::string& line : headers) lines.emplace_back(line);
    options.set("extraHeaders", GrammarValue::list(std::move(lines)));
  }
  ua_->call(target, options);
  return true;
}

std::shared_ptr<Call> SIPUAHelper::findCall(const SessionKey& id) const {
  const auto it = calls_.find(id);
  return it == calls_.end() ? nullptr : it->second;
}

// The voice choice shows in several entries that have to agree. With voiceOnly true, audioOnly is
// true, the capture constraints say video false, and OfferToReceiveVideo is false in both the
// offer and the answer constraints.
GrammarMap SIPUAHelper::buildCallOptions(bool voiceOnly) const {
  GrammarMap options;
  options.set("audioOnly", GrammarValue(voiceOnly));
  // A new EventManager is made for each set of options, so handlers added for one call do not show
  // up in another.
  options.set("eventHandlers", GrammarValue::object(callEventHandlers()));
  options.set("extraHeaders", GrammarValue::list(GrammarList{}));
  options.set("pcConfig", mapValue(peerConnectionConfig()));
  options.set("mediaConstraints", mapValue(captureConstraints(voiceOnly)));
  options.set("rtcOfferConstraints", offerAnswerConstraints(voiceOnly));
  options.set("rtcAnswerConstraints", offerAnswerConstraints(voiceOnly));
  options.set(
      "rtcConstraints",
      mapValue({{"mandatory", mapValue({})},
                {"optional",
                 GrammarValue::list(mapValue({{"DtlsSrtpKeyAgreement", GrammarValue(true)}}))}}));
  options.set("sessionTimersExpires", GrammarValue(120));
  return options;
}

// Maps session events to call states. Most go to notifyCallState(), while failure and end go to
// endCall(), which also forgets the call. Streams and REFERs need extra steps and have methods of
// their own.
std::shared_ptr<EventManager> SIPUAHelper::callEventHandlers() const {
  // Each handler looks its facade up again, since a session can outlive it.
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventCallConnecting>(whileAlive([](SIPUAHelper& h, const EventCallConnecting& e) {
    h.notifyCallState(e, callState(CallStateEnum::CONNECTING));
  }));
  handlers->on<EventCallProgress>(whileAlive([](SIPUAHelper& h, const EventCallProgress& e) {
    h.notifyCallState(e, callState(CallStateEnum::PROGRESS, e.cause, e.originator));
  }));
  handlers->on<EventCallFailed>(whileAlive([](SIPUAHelper& h, const EventCallFailed& e) {
    h.endCall(e, callState(CallStateEnum::FAILED, e.cause, e.originator));
  }));
  handlers->on<EventCallEnded>(whileAlive([](SIPUAHelper& h, const EventCallEnded& e) {
    h.endCall(e, callState(CallStateEnum::ENDED, e.cause, e.originator));
  }));
  handlers->on<EventCallAccepted>(whileAlive([](SIPUAHelper& h, const EventCallAccepted& e) {
    h.notifyCallState(e, callState(CallStateEnum::ACCEPTED));
  }));
  handlers->on<EventCallConfirmed>(whileAlive([](SIPUAHelper& h, const EventCallConfirmed& e) {
    h.notifyCallState(e, callState(CallStateEnum::CONFIRMED));
  }));
  handlers->on<EventCallHold>(whileAlive([](SIPUAHelper& h, const EventCallHold& e) {
    h.notifyCallState(e, callState(CallStateEnum::HOLD, std::nullopt, e.originator));
  }));
  handlers->on<EventCallUnhold>(whileAlive([](SIPUAHelper& h, const EventCallUnhold& e) {
    h.notifyCallState(e, callState(CallStateEnum::UNHOLD));
  }));
  handlers->on<EventCallMuted>(whileAlive([](SIPUAHelper& h, const EventCallMuted& e) {
    h.notifyCallState(e, muteState(CallStateEnum::MUTED, e.audio));
  }));
  handlers->on<EventCallUnmuted>(whileAlive([](SIPUAHelper& h, const EventCallUnmuted& e) {
    h.notifyCallState(e, muteState(CallStateEnum::UNMUTED, e.audio));
  }));
  handlers->on<EventStream>(
      whileAlive([](SIPUAHelper& h, const EventStream& e) { h.onStream(e); }));
  handlers->on<EventReInvite>(whileAlive([](SIPUAHelper& h, const EventReInvite& e) {
    h.forEachListener("onNewReinvite", [&](SipUaHelperListener& l) { l.onNewReinvite(e); });
  }));
  handlers->on<EventCallRefer>(
      whileAlive([](SIPUAHelper& h, const EventCallRefer& e) { h.onRefer(e); }));
  return handlers;
}

// While no settings are stored, iceServers and iceCandidatePoolSize keep a default-made
// GrammarValue. Afterwards they are filled from the stored settings, where having no servers gives
// an empty list.
GrammarMap SIPUAHelper::peerConnectionConfig() const {
  GrammarMap pcConfig{{"sdpSemantics", "unified-plan"},
                      {"iceTransportPolicy", "all"},
                      {"iceServers", GrammarValue()},
                      {"tcpCandidatePolicy", "enabled"},
                      {"iceCandidatePoolSize", GrammarValue()}};
  if (uaSettings_) {
    GrammarList servers;
    for (const IceServer& server : uaSettings_->iceServers) {
      GrammarMap entry;
      for (const auto& [key, value] : server) entry.set(key, value);
      servers.push_back(mapValue(std::move(entry)));
    }
    pcConfig.set("iceServers", GrammarValue::list(std::move(servers)));
    pcConfig.set("iceCandidatePoolSize", GrammarValue(uaSettings_->iceCandidatePoolSize));
  }
  return pcConfig;
}

void SIPUAHelper::onNewSession(const std::shared_ptr<RTCSession>& announced) {
  const auto session = std::dynamic_pointer_cast<WebRtcSession>(announced);
  if (!session) {
    logger().error("a session the facade did not make was announced; ignored");
    return;
  }
  // An outgoing session got its handlers through the options in call(); an incoming one has not
  // seen them, so they are added here, before the listeners learn of the call. Just the
  // eventHandlers entry is used, so the voice setting of the defaults has no effect.
  if (session->direction() == Direction::incoming) {
    const GrammarMap defaults = buildCallOptions();
    session->addAllEventHandlers(*defaults.find("eventHandlers")->objectAs<EventManager>());
  }
  auto call = std::make_shared<Call>(session->id(), session, CallStateEnum::CALL_INITIATION);
  // Entered before the listeners are told, so that findCall() already works inside
  // callStateChanged().
  calls_[session->id()] = call;
  const CallState state = callState(CallStateEnum::CALL_INITIATION);
  forEachListener("callStateChanged",
                  [&](SipUaHelperListener& l) { l.callStateChanged(call, state); });
}

// Returns false when the event belongs to no known call, which includes an event without a
// session, since that is looked up under an empty key. The state is written before the listeners
// run, so a hangup() from inside an ENDED notification no longer terminates the session. The local
// pointer keeps the Call valid even if a listener causes its removal from calls_.
bool SIPUAHelper::notifyCallState(const CallEvent& event, const CallState& state) {
  const SessionKey id = event.session ? event.session->id() : SessionKey{};
  const std::shared_ptr<Call> call = findCall(id);
  if (!call) {
    logger().error("Call " + textOf(id) + " not found!");
    return false;
  }
  call->state_ = state.state;
  forEachListener("callStateChanged",
                  [&](SipUaHelperListener& l) { l.callStateChanged(call, state); });
  return true;
}

void SIPUAHelper::endCall(const CallEvent& event, const CallState& state) {
  notifyCallState(event, state);
  // Whatever the listeners did, the call is over.
  if (event.session) calls_.erase(event.session->id());
}

// Reports the stream after kStreamDelay rather than at once. A call that ended in the meantime is
// no longer in calls_, so the late report is just logged as not found.
void SIPUAHelper::onStream(const EventStream& event) {
  const auto session = event.session;
  CallState state = callState(CallStateEnum::STREAM, std::nullopt, event.originator);
  state.stream = event.stream;
  // The callback needs its own timer id, which is known only once setTimeout() has returned. Both
  // sides therefore share this Timer, which is filled in after the callback captured it.
  auto timer = std::make_shared<Timer>();
  *timer = timers::setTimeout(whileAlive([session, state, timer](SIPUAHelper& h) {
                                h.streamTimers_.erase(timer->id);
                                EventStream record;
                                record.session = session;
                                h.notifyCallState(record, state);
                              }),
                              kStreamDelay);
  streamTimers_.insert(timer->id);
}

void SIPUAHelper::onRefer(const EventCallRefer& event) {
  // For an unknown call this returns before defer(), so the decision stays with the session, which
  // declines by itself.
  if (!notifyCallState(event, callState(CallStateEnum::REFER))) return;
  const std::shared_ptr<Call> call = findCall(event.session->id());
  // The transfer target is the peer's choice: the application decides whether to dial it.
  GrammarMap defaults = buildCallOptions(true);
  // The session declines a REFER nobody decided on once its handlers ran; the application may
  // decide later, so the facade keeps it open and declines it itself when nobody accepts.
  event.defer();
  const EventCallRefer decision = event;
  auto refer = std::make_shared<IncomingRefer>(
      event.target,
      [decision, defaults](const GrammarMap& custom) {
        // A copy is merged, so the captured defaults stay as they are. They describe a voice call
        // unless the custom options change that.
        GrammarMap options = defaults;
        MapHelper::merge(options, custom);
        return decision.accept([](RTCSession&) { logger().debug("session initialized."); },
                               options);
      },
      [decision] { decision.reject(603); });
  forEachListener("onNewRefer", [&](SipUaHelperListener& l) { l.onNewRefer(call, refer); });
  // When no listener kept the REFER it is declined now (by IncomingRefer's destructor), else
  // when its keeper lets it go.
}

// ---- listeners

void SIPUAHelper::addSipUaHelperListener(SipUaHelperListener* listener) {
  // A null pointer is ignored and so is a listener already in the list, which would otherwise hear
  // everything twice. The list does not own its listeners: one must be removed before it is
  // destroyed.
  if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void SIPUAHelper::removeSipUaHelperListener(SipUaHelperListener* listener) {
  std::erase(listeners_, listener);
}

void SIPUAHelper::forEachListener(const char* operation,
                                  const std::function<void(SipUaHelperListener&)>& notify) {
  // The copy lets listeners add or remove others while the round runs. With A, B and C in the
  // list, if A removes B, then B is skipped and C still gets its turn; a listener added meanwhile
  // waits for the next round.
  const std::vector<SipUaHelperListener*> snapshot = listeners_;
  for (SipUaHelperListener* listener : snapshot) {
    // A listener that an earlier one removed in this round may be gone already.
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
    // One failing listener must not keep the rest from being told, nor send its exception back
    // into the code that raised the event.
    try {
      notify(*listener);
    } catch (...) {
      logger().error(std::string(operation) + "() | a listener failed",
                     describe(std::current_exception()));
    }
  }
}

// ---- subscriptions

std::shared_ptr<Subscriber> SIPUAHelper::subscribe(const std::string& target) {
  if (!ua_) throw NotReadyError("subscribe() | the facade was not started");
  std::shared_ptr<Subscriber> subscriber = ua_->subscribe(target);
  // Attached before subscribe() is called, so that the first NOTIFY is not missed. These
  // notifications go to the same onNewNotify() as voicemail summaries, and are offered to the
  // whole listener list, not just to whoever subscribed.
  subscriber->on<EventNotify>(whileAlive([](SIPUAHelper& h, const EventNotify& e) {
    h.forEachListener("onNewNotify",
                      [&](SipUaHelperListener& l) { l.onNewNotify(Notify{e.request}); });
  }));
  subscriber->subscribe();
  return subscriber;
}

}  // namespace corvane
