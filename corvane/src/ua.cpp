/*
 * Ties one SIP transport to the sessions, dialogs, subscriptions and transactions that use it.
 * Received text passes from onTransportData() to routeData(), which parses and checks it, then to
 * routeResponse() for a waiting client transaction or to receiveRequest(), which answers or routes
 * by method and To tag. The maps of live objects are filled and emptied through the new and
 * destroy methods. start() installs the transport callbacks and connects; stop() ends what is live
 * and may delay the disconnect so that last answers still arrive. status_ decides what each of
 * these steps may still do.
 */
#include <corvane/errors.h>
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/event_manager/options_events.h>
#include <corvane/event_manager/transport_events.h>
#include <corvane/logger.h>
#include <corvane/parser.h>
#include <corvane/registrator.h>
#include <corvane/sanity_check.h>
#include <corvane/subscriber.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

#include <algorithm>

namespace corvane {

using namespace std::chrono_literals;

namespace {

// The event packages the phone serves as a notifier: "refer", for the subscriptions a received
// REFER makes (RFC 3515 2.4.4).
constexpr std::string_view kServedEvents = "refer";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Different lengths cannot match, and the check also keeps b[i] within range in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folds ASCII letters only, by the fixed distance of 32 between 'A' and 'a', so the result
    // does not depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether a q-value reads as zero ("0", "0.", "0.000"): a range the sender refuses.
bool zeroQuality(std::string_view q) {
  if (q.empty() || q[0] != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q[0] != '.') return false;
  // Only zeros may follow the dot. "0.000" leaves nothing to find and is zero; "0.05" stops at the
  // 5 and is not. "0." has nothing after the dot and also counts as zero.
  return q.find_first_not_of('0', 1) == std::string_view::npos;
}

// Whether the answer to a request may carry SDP, the one body our answers and offers are
// written in. Without Accept the sender takes application/sdp; an empty Accept takes nothing
// (RFC 3261 20.1); a media range takes it when it names application/sdp, application/* or */*,
// unless its q is 0.
bool acceptsSdp(const IncomingMessage& request) {
  const std::vector<std::string> values = request.getHeaders("Accept");
  if (values.empty()) return true;
  // Goes through each Accept header and each comma-separated range in it, and stops at the first
  // that takes SDP. "text/plain, application/sdp;q=0" gives false: the first range is another
  // type, the second names SDP but refuses it.
  for (const std::string& value : values) {
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // Without a comma the position is npos and substr() takes the whole rest, so the last range
      // needs no special case. The semicolon below works the same way.
      std::string_view range = rest.substr(0, comma);
      const std::size_t semicolon = range.find(';');
      const std::string_view type = utils::trim(range.substr(0, semicolon));
      const std::size_t slash = type.find('/');
      bool named = false;
      if (slash != std::string_view::npos) {
        const std::string_view major = utils::trim(type.substr(0, slash));
        const std::string_view minor = utils::trim(type.substr(slash + 1));
        named = (equalsIgnoringCase(major, "application") &&
                 (equalsIgnoringCase(minor, "sdp") || minor == "*")) ||
                (major == "*" && minor == "*");
      }
      bool refused = false;
      std::string_view params =
          semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
      // Parameters matter only for a range that names SDP. For "application/sdp;level=1;q=0" the
      // first pass skips level and the second finds the q that refuses the range.
      while (named && !params.empty()) {
        const std::size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        const std::size_t equals = param.find('=');
        if (equals != std::string_view::npos &&
            equalsIgnoringCase(utils::trim(param.substr(0, equals)), "q")) {
          refused = zeroQuality(utils::trim(param.substr(equals + 1)));
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      if (named && !refused) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Runs `body` on the user agent while it exists. A user agent held by a shared_ptr is kept
// alive through the whole callback; when the callback ends up holding its last reference, the
// reference is dropped on the next turn of the loop, once the transport's own code that called
// back has returned. A user agent that is not shared (tools, message tests) is called as is.
template <class Body>
void withUserAgent(const std::weak_ptr<UA>& weak, UA* unshared, Body&& body) {
  if (unshared) {
    body(*unshared);
    return;
  }
  std::shared_ptr<UA> self = weak.lock();
  if (!self) return;
  body(*self);
  // A count of 1 means that self is the last owner. The timer's copy raises it to 2, so leaving
  // this function does not destroy the user agent; that happens when the timer lets go of its
  // copy.
  if (self.use_count() == 1) timers::setTimeout([self] {}, 0ms);
}

std::string textOf(const SessionKey& key) {
  return key.call_id + ";" + key.tag;
}

// An applicant of the kind takes the request when the application listens for its record;
// otherwise the user agent answers it with the code.
template <class Record, class Kind>
void takeOrAnswer(UA& ua, const std::shared_ptr<IncomingRequest>& request, int otherwise) {
  if (ua.hasListeners<Record>()) {
    std::make_shared<Kind>(ua)->initIncoming(request);
  } else {
    request->reply(otherwise);
  }
}

// stop() skips such sessions, and an INVITE with Replaces that names one is declined.
bool isEnded(const RTCSession& session) {
  return session.status() == RtcSessionState::canceled ||
         session.status() == RtcSessionState::terminated;
}

}  // namespace

std::string toString(UAStatus status) {
  switch (status) {
    case UAStatus::init:
      return "UAStatus.init";
    case UAStatus::ready:
      return "UAStatus.ready";
    case UAStatus::userClosed:
      return "UAStatus.userClosed";
    case UAStatus::notReady:
      return "UAStatus.notReady";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "UAStatus.unknown";
}

std::string toString(RtcSessionState state) {
  static const char* const kNames[] = {"none",           "inviteSent",       "provisionalResponse",
                                       "inviteReceived", "waitingForAnswer", "answered",
                                       "waitingForAck",  "canceled",         "terminated",
                                       "confirmed"};
  // The state's number is the index, so kNames must list the names in the order of the
  // enumerators. A state added to the enum needs its name at the same position.
  return std::string("RtcSessionState.") + kNames[static_cast<int>(state)];
}

// ---- construction

UA::UA(const Settings& given) : transactions_(std::make_shared<TransactionBag>()) {
  // A configuration has no text form of its own: the line names the record, never a value.
  logger().debug("new() [configuration:Settings]");
  try {
    transport_ = config::loadConfig(given, configuration_);
  } catch (...) {
    status_ = UAStatus::notReady;
    throw;
  }
  // Copied after loadConfig(), which is handed configuration_ to fill in.
  contact_.uri = configuration_.contact_uri;
  registrator_ = Registrator::create(*this);
}

// Takes settings that are already resolved and a ready transport, and fills in only a missing
// Call-ID prefix and contact. It creates no registrator, which is why the other methods test
// registrator_ before using it.
UA::UA(Settings resolved, std::shared_ptr<SocketTransport> given)
    : configuration_(std::move(resolved)),
      transport_(std::move(given)),
      transactions_(std::make_shared<TransactionBag>()) {
  if (!configuration_.call_id_prefix) configuration_.call_id_prefix = utils::createRandomToken(5);
  if (!configuration_.contact_uri) {
    const bool tcp = configuration_.transport_type == TransportType::TCP;
    // The contact gets a random user of 8 characters at the Via host. receiveRequest() accepts
    // requests addressed to this user as well as to the configured one.
    configuration_.contact_uri = std::make_shared<URI>(
        "sip", utils::createRandomToken(8), configuration_.via_host, std::nullopt,
        UriParams{{"transport", std::string(tcp ? "TCP" : "WS")}});
  }
  contact_.uri = configuration_.contact_uri;
}

UA::~UA() {
  // The pending close captures this object's raw pointer, so it must not fire after destruction. A
  // shared user agent is also held by that timer, an unshared one is not.
  cancelStopTimer();
  // Lets whoever still awaits the close resume, with false because the stop did not run to its
  // end.
  closed_.complete(false);
  // The transport is shared and can outlive this object, and for an unshared user agent its
  // callbacks hold a raw pointer to it.
  if (transport_ && callbacksInstalled_) {
    transport_->setOnConnecting(nullptr);
    transport_->setOnConnect(nullptr);
    transport_->setOnDisconnect(nullptr);
    transport_->setOnData(nullptr);
  }
}

void UA::installTransportCallbacks() {
  // Runs once for the object's life; later calls of start() keep the callbacks already installed.
  if (callbacksInstalled_ || !transport_) return;
  callbacksInstalled_ = true;
  const std::weak_ptr<UA> weak = weak_from_this();
  // weak_from_this() is empty inside a constructor and for an object that no shared_ptr owns. That
  // is why the callbacks are installed from start(), and why only an unshared user agent is
  // reached through the raw pointer.
  UA* const unshared = weak.expired() ? this : nullptr;
  transport_->setOnConnecting([weak, unshared](SIPUASocketInterface& socket, int attempts) {
    withUserAgent(weak, unshared, [&](UA& ua) { ua.onTransportConnecting(socket, attempts); });
  });
  transport_->setOnConnect([weak, unshared](SocketTransport& t) {
    withUserAgent(weak, unshared, [&](UA& ua) { ua.onTransportConnect(t); });
  });
  transport_->setOnDisconnect(
      [weak, unshared](SIPUASocketInterface& socket, const ErrorCause& cause) {
        withUserAgent(weak, unshared, [&](UA& ua) { ua.onTransportDisconnect(socket, cause); });
      });
  transport_->setOnData([weak, unshared](SocketTransport& t, const std::string& text) {
    withUserAgent(weak, unshared, [&](UA& ua) { ua.onTransportData(t, text); });
  });
}

// ---- start and stop

void UA::start() {
  logger().debug("start()");
  if (!transport_) {
    logger().error("start() | this user agent has no transport");
    return;
  }
  // Must come before connect(), or the first transport events would have no one to receive them.
  installTransportCallbacks();
  transactions_ = std::make_shared<TransactionBag>();
  switch (status_) {
    case UAStatus::init:
      transport_->connect();
      break;
    case UAStatus::userClosed:
      logger().debug("restarting UA");
      // A restart within the stop delay finishes the pending close now. Otherwise the old timer
      // would later disconnect the new run.
      if (stopTimer_) {
        cancelStopTimer();
        transport_->disconnect();
        closed_.complete(true);
      }
      // A fresh future for the next stop. It replaces the old one only after that was completed
      // above, so those who awaited the previous close are not left hanging.
      closed_ = Future<bool>{};
      // Incoming MESSAGE and OPTIONS reach the application again.
      stopping_ = false;
      // Set before connect(), because onTransportConnect() ignores a connection while the status
      // is userClosed.
      status_ = UAStatus::init;
      transport_->connect();
      break;
    case UAStatus::ready:
      logger().debug("UA is in READY status, not restarted");
      break;
    case UAStatus::notReady:
      logger().debug("ERROR: connection is down, Auto-Recovery system is trying to reconnect");
      break;
  }
  // Restores the configured choice, which unregister() may have switched off during the previous
  // run.
  dynamicSettings_.register_ = configuration_.register_;
}

void UA::stop() {
  logger().debug("stop()");
  // A second stop() does nothing, so the close timer is not set twice.
  if (status_ == UAStatus::userClosed) {
    logger().debug("UA already closed");
    return;
  }
  if (registrator_) registrator_->close();

  // Counted before the sessions are ended, since ending one can remove it from the map. With one
  // call that removes itself at once the map is empty below, yet the count of 1 still delays the
  // disconnect.
  const std::size_t sessionCount = sessions_.size();
  // The keys are copied because terminate() may lead to destroyRTCSession(), which would
  // invalidate an iterator over sessions_. Each key is looked up again, as ending one session may
  // have removed another.
  std::vector<SessionKey> sessionIds;
  for (const auto& [id, session] : sessions_) sessionIds.push_back(id);
  for (const SessionKey& id : sessionIds) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    logger().debug("closing session " + textOf(id));
    // Holds the session through terminate(), even if its entry in the map is erased meanwhile.
    const std::shared_ptr<RTCSession> session = it->second;
    if (isEnded(*session)) continue;
    try {
      session->terminate();
    } catch (const std::exception& e) {
      // One session that fails to end must not keep the remaining sessions, subscriptions and the
      // transport open.
      logger().error("stop() | closing session " + textOf(id) + " failed", e.what());
    }
  }

  // Same pattern as for the sessions: copied keys, a new lookup for each, and a reference held
  // while terminate() may erase the entry.
  std::vector<std::string> subscriberIds;
  for (const auto& [id, subscriber] : subscribers_) subscriberIds.push_back(id);
  for (const std::string& id : subscriberIds) {
    const auto it = subscribers_.find(id);
    if (it == subscribers_.end()) continue;
    logger().debug("closing subscription " + id);
    const std::shared_ptr<SubscriberRole> subscriber = it->second;
    try {
      subscriber->terminate();
    } catch (const std::exception& e) {
      logger().error("stop() | closing subscription " + id + " failed", e.what());
    }
  }

  // From here newMessage() and newOptions() take nothing more and destroyMessage() leaves
  // applicants_ alone, until start() runs after this stop.
  stopping_ = true;
  // Walks a copy, so a change to applicants_ made while one closes does not disturb the loop.
  for (const auto& applicant : std::vector(applicants_)) {
    try {
      applicant->close();
    } catch (...) {
      // An applicant that cannot close is gone with the user agent all the same.
    }
  }
  // From now on routeData() drops requests but still passes responses on, which is what the
  // transactions left over need during the delay.
  status_ = UAStatus::userClosed;

  if (!transport_) {
    closed_.complete(true);
    return;
  }
  // Either condition is enough: transactions still await answers, or there were sessions when
  // stop() began. Otherwise nothing is left to wait for and the transport is let go at once.
  if (transactions_->countTransactions() > 0 || sessionCount != 0) {
    // The user agent lives until the close, so that the answers to what the sessions sent
    // last still reach their transactions. Whoever awaits the close resumes last, with the
    // user agent still held here.
    std::shared_ptr<UA> keep = weak_from_this().lock();
    stopTimer_ = timers::setTimeout(
        [this, keep] {
          logger().info("Closing connection");
          // Cleared before disconnect(), because start() reads a set timer as a close still
          // pending and would carry it out a second time.
          stopTimer_ = Timer{};
          transport_->disconnect();
          closed_.complete(true);
        },
        kStopDelay);
  } else {
    transport_->disconnect();
    closed_.complete(true);
  }
}

void UA::cancelStopTimer() {
  if (!stopTimer_) return;
  timers::clearTimeout(stopTimer_);
  stopTimer_ = Timer{};
}

// ---- sessions

std::shared_ptr<RTCSession> UA::call(const std::string& target, const GrammarMap& options) {
  logger().debug("call()");
  if (!sessionFactory_) throw NotSupportedError("call() | no call sessions can be made here");
  // The session comes from the application's factory. An exception from connect() goes on to the
  // caller, who then gets no session.
  std::shared_ptr<RTCSession> session = sessionFactory_(*this);
  session->connect(target, options);
  return session;
}

bool UA::isConnected() const {
  return transport_ && transport_->isConnected();
}

Future<bool> UA::unregister() {
  logger().debug("unregister()");
  // Cleared first, so that a reconnect does not register again in onTransportConnect(). The next
  // start() sets it from the configuration.
  dynamicSettings_.register_ = false;
  if (registrator_) return registrator_->unregister();
  // With no registrator there is nothing to withdraw, and the caller gets a future that is already
  // complete.
  Future<bool> done;
  done.complete(true);
  return done;
}

bool UA::isRegistered() const {
  return registrator_ && registrator_->isRegistered();
}

std::shared_ptr<Subscriber> UA::subscribe(std::string target) {
  return Subscriber::create(*this, std::move(target));
}

std::shared_ptr<URI> UA::normalizeTarget(std::string_view target) const {
  return utils::normalizeTarget(target,
                                configuration_.target_domain
                                    ? std::optional<std::string_view>(*configuration_.target_domain)
                                    : std::nullopt);
}

void UA::newRTCSession(const std::shared_ptr<RTCSession>& session) {
  // Stored before the event, so that a listener can already find the session. An entry with the
  // same id is replaced.
  sessions_[session->id()] = session;
  EventNewRTCSession record;
  record.session = session;
  emit(record);
}

void UA::destroyRTCSession(const RTCSession& session) {
  sessions_.erase(session.id());
}

// A session's key holds the Call-ID and one tag. Either tag of a message may be that one, so the
// From tag is tried first and then the To tag. A missing tag is looked up as an empty string.
std::shared_ptr<RTCSession> UA::findSession(const std::string& call_id,
                                            const std::optional<std::string>& from_tag,
                                            const std::optional<std::string>& to_tag) const {
  if (auto it = sessions_.find({call_id, from_tag.value_or("")}); it != sessions_.end()) {
    return it->second;
  }
  if (auto it = sessions_.find({call_id, to_tag.value_or("")}); it != sessions_.end()) {
    return it->second;
  }
  return nullptr;
}

// ---- transactions, dialogs, subscribers, applicants

void UA::newTransaction(const std::shared_ptr<TransactionBase>& transaction) {
  // Added before the event is sent, so that a listener finds the transaction in the bag.
  transactions_->addTransaction(transaction);
  emit(EventNewTransaction{});
}

void UA::destroyTransaction(const TransactionBase& transaction) {
  // The bag may hold the transaction's last reference while it runs this from its own code;
  // callers keep it alive (every entry point of a transaction holds a reference to itself).
  transactions_->removeTransaction(transaction);
  emit(EventTransactionDestroyed{});
}

void UA::newDialog(const DialogKey& id, std::shared_ptr<DialogRole> dialog) {
  dialogs_[id] = std::move(dialog);
}

void UA::destroyDialog(const DialogKey& id) {
  dialogs_.erase(id);
}

// Tries the tags in both orders, because From and To swap with the direction of a request. A
// dialog stored under tags a, b is found for a, b by the first lookup and for b, a by the second.
std::shared_ptr<DialogRole> UA::findDialog(const std::string& call_id, const std::string& from_tag,
                                           const std::string& to_tag) const {
  if (auto it = dialogs_.find({call_id, from_tag, to_tag}); it != dialogs_.end()) return it->second;
  if (auto it = dialogs_.find({call_id, to_tag, from_tag}); it != dialogs_.end()) return it->second;
  return nullptr;
}

void UA::newSubscriber(const std::string& id, std::shared_ptr<SubscriberRole> subscriber) {
  subscribers_[id] = std::move(subscriber);
}

void UA::destroySubscriber(const std::string& id) {
  subscribers_.erase(id);
}

// routeInDialog() passes the Call-ID as the id, so a NOTIFY reaches a subscriber through here only
// if it was stored under its Call-ID.
std::shared_ptr<SubscriberRole> UA::findSubscriber(const std::string& id) const {
  const auto it = subscribers_.find(id);
  return it == subscribers_.end() ? nullptr : it->second;
}

void UA::newMessage(const std::shared_ptr<Message>& message, Originator originator,
                    const std::shared_ptr<IncomingRequest>& request) {
  if (stopping_) return;
  // The list keeps the message alive while it is being handled, until destroyMessage() removes it.
  // It is filled before the event, so a listener may finish the message at once.
  applicants_.push_back(message);
  EventNewMessage record;
  record.request = request;
  record.originator = originator;
  record.message = message;
  emit(record);
}

void UA::newOptions(const std::shared_ptr<Options>& options,
                    const std::shared_ptr<IncomingRequest>& request) {
  if (stopping_) return;
  applicants_.push_back(options);
  EventNewOptions record;
  record.request = request;
  record.options = options;
  emit(record);
}

void UA::destroyMessage(const Applicant& applicant) {
  if (stopping_) return;
  // The list holds messages and options alike, and the caller passes only a reference, so the
  // entry is found by its address. An applicant that is not in the list changes nothing.
  std::erase_if(applicants_, [&](const auto& live) { return live.get() == &applicant; });
}

bool UA::set(std::string_view parameter, const config::SetValue& value) {
  return config::set(configuration_, parameter, value);
}

// ---- the transport

void UA::onTransportConnecting(SIPUASocketInterface&, int) {
  logger().debug("Transport connecting");
  emit(EventSocketConnecting{});
}

void UA::onTransportConnect(SocketTransport&) {
  logger().debug("Transport connected");
  // A connection that comes up after stop() must neither turn the status back to ready nor
  // register.
  if (status_ == UAStatus::userClosed) return;
  // Set before the event, so that a listener asking for the status sees ready.
  status_ = UAStatus::ready;
  emit(EventSocketConnected{});
  if (dynamicSettings_.register_ && registrator_) registrator_->register_();
}

void UA::onTransportDisconnect(SIPUASocketInterface&, const ErrorCause& cause) {
  // The bag of this run: a transaction's error handlers may start another run.
  const std::shared_ptr<TransactionBag> bag = transactions_;
  // removeAll() empties the bag before the first handler runs, so a handler that ends its
  // transaction does not change the list being walked.
  for (const auto& transaction : bag->removeAll()) transaction->onTransportError();
  EventSocketDisconnected record;
  record.cause = cause;
  emit(record);
  if (registrator_) registrator_->onTransportClosed();
  // userClosed has to survive the disconnect that stop() causes, because start() recognises a
  // restart by it. Any other loss of the connection becomes notReady, which start() leaves to the
  // transport's own recovery.
  if (status_ != UAStatus::userClosed) status_ = UAStatus::notReady;
}

void UA::onTransportData(SocketTransport& from, const std::string& text) {
  // Keeps exceptions from handlers and listeners out of the transport's code. The message at hand
  // is given up, and the next one is handled as usual.
  try {
    routeData(from, text);
  } catch (const std::exception& e) {
    logger().error("onTransportData() | a received message could not be handled", e.what());
  } catch (...) {
    logger().error("onTransportData() | a received message could not be handled");
  }
}

void UA::routeData(SocketTransport&, const std::string& text) {
  // Comes before parsing, so an oversized request is never parsed in full here. After a stop it is
  // dropped without an answer.
  if (sanity_check::isOversizedRequest(text)) {
    if (status_ != UAStatus::userClosed) sanity_check::answerOversized(text, *this, transport_);
    return;
  }
  // Filled in by the parser for a request it refuses but that can still be answered. If it stays
  // empty, the text is dropped without a reply.
  parser::RefusedRequest refused;
  const std::shared_ptr<IncomingMessage> message = parser::parseMessage(text, this, &refused);
  if (!message) {
    if (refused.request && status_ != UAStatus::userClosed) {
      sanity_check::answerRefused(refused, transport_);
    }
    return;
  }
  // Null for a response, which the branches below use to tell the two kinds apart.
  auto request = std::dynamic_pointer_cast<IncomingRequest>(message);
  // After a stop only responses go on, so that a BYE sent by a closing session can still get its
  // answer during the delay.
  if (status_ == UAStatus::userClosed && request) return;
  if (!sanity_check::sanityCheck(message, *this, transport_)) {
    logger().warning("Incoming message did not pass sanity test, dumping it: \n\n " + text);
    return;
  }
  if (request) {
    request->transport = transport_;
    receiveRequest(request);
    return;
  }
  routeResponse(std::static_pointer_cast<IncomingResponse>(message));
}

// Matches by the Via branch alone and drops a response for which no client transaction is found. A
// missing branch is looked up as an empty string and a missing status code is passed as 0.
void UA::routeResponse(const std::shared_ptr<IncomingResponse>& response) {
  const std::string branch = response->via_branch.value_or("");
  const int code = static_cast<int>(response->status_code.value_or(0));
  // INVITE has its own type of client transaction, so the CSeq method chooses which type to look
  // for. ACK is left out because no response belongs to it.
  if (response->method == SipMethod::INVITE) {
    if (auto t = transactions_->getTransaction<InviteClientTransaction>(branch)) {
      t->receiveResponse(code, response);
    }
  } else if (response->method != SipMethod::ACK) {
    auto t = transactions_->getTransaction<NonInviteClientTransaction>(branch);
    // The CSeq method must be the one of the request the transaction sent (RFC 3261 17.1.3).
    if (t && (!t->request() || response->method == t->request()->method)) {
      t->receiveResponse(code, response);
    } else if (t) {
      logger().debug("the response's CSeq method is not its request's, dropping the response");
    }
  }
}

// ---- received requests

void UA::receiveRequest(const std::shared_ptr<IncomingRequest>& request) {
  const std::optional<SipMethod> method = request->method;
  const std::optional<std::string> ruriUser =
      request->ruri ? request->ruri->user : std::optional<std::string>();
  const std::optional<std::string> ownUser =
      configuration_.uri ? configuration_.uri->user : std::optional<std::string>();
  const std::optional<std::string> contactUser =
      contact_.uri ? contact_.uri->user : std::optional<std::string>();
  // Only the user part is compared, not the host. With the configured user "alice" and the contact
  // user "k3x9", requests to either pass and one to "bob" gets 404. A missing user equals only
  // another missing user.
  if (ruriUser != ownUser && ruriUser != contactUser) {
    logger().debug("Request-URI does not point to us");
    // An ACK never gets a response. The other replies here are stateless because no server
    // transaction exists yet.
    if (method != SipMethod::ACK) request->replyStateless(404);
    return;
  }
  if (request->ruri && request->ruri->scheme() == "sips") {
    request->replyStateless(416);
    return;
  }
  // A true result means the transactions have dealt with the request, so it must not reach a
  // session or listener again.
  if (checkTransaction(*transactions_, request)) return;

  // The transaction has to exist before the first reply() below. ACK and CANCEL get none of their
  // own; an unknown method is an empty optional, differs from both and so gets one for its 501.
  if (method == SipMethod::INVITE) {
    InviteServerTransaction::create(this, transport_, request);
  } else if (method != SipMethod::ACK && method != SipMethod::CANCEL) {
    NonInviteServerTransaction::create(this, transport_, request);
  }

  // A method that is no token we implement (RFC 3261 8.2.1, 21.5.2): 501, inside a dialog or
  // not. 405 stays for a method we know but do not take here.
  if (!method) {
    request->reply(501);
    return;
  }
  if (method == SipMethod::OPTIONS) {
    // Without a listener OPTIONS still gets 200, while MESSAGE below gets 405. Both are decided
    // before the To tag is looked at, so they take the same path inside and outside a dialog.
    takeOrAnswer<EventNewOptions, Options>(*this, request, 200);
    return;
  }
  if (method == SipMethod::MESSAGE) {
    takeOrAnswer<EventNewMessage, Message>(*this, request, 405);
    return;
  }
  if (method == SipMethod::SUBSCRIBE && !hasListeners<EventOnNewSubscribe>()) {
    // SUBSCRIBE is a method we know; what nobody serves here is the event package (RFC 6665
    // 4.2.1): 489 with the packages the phone does serve, those of the subscriptions REFER makes
    // implicitly (RFC 3515). A SUBSCRIBE without an Event header is malformed (RFC 6665 8.2.1).
    if (!request->hasHeader("Event")) {
      request->reply(400, std::string("Missing Event header"));
    } else {
      request->reply(489, std::nullopt, {std::string("Allow-Events: ") + std::string(kServedEvents)});
    }
    return;
  }
  // Applies only to an INVITE that starts a call; one with a To tag goes on to its dialog. The
  // check also guarantees routeOutsideDialog() a session factory.
  if (method == SipMethod::INVITE && !request->to_tag &&
      (!hasListeners<EventNewRTCSession>() || !sessionFactory_)) {
    if (!sessionFactory_) logger().debug("receiveRequest() | no call sessions can be made here");
    request->reply(405);
    return;
  }
  // Our answer to an INVITE, and the offer of an INVITE without one, is SDP: a sender that does
  // not accept it gets 406 with what we write (RFC 3261 21.4.7), before any session rings.
  if (method == SipMethod::INVITE && !acceptsSdp(*request)) {
    request->reply(406);
    return;
  }
  // A To tag marks a request as part of an existing dialog. routeInDialog() relies on this test
  // when it reads the tag.
  if (!request->to_tag) {
    routeOutsideDialog(request);
  } else {
    routeInDialog(request);
  }
}

void UA::routeOutsideDialog(const std::shared_ptr<IncomingRequest>& request) {
  // The switch below reads the optional's value, so an empty one must be answered before it.
  if (!request->method) {
    request->reply(501);
    return;
  }
  switch (*request->method) {
    case SipMethod::INVITE: {
      // An INVITE with Replaces goes to the session it names instead of making a new one here.
      // That needs the Call-ID and both tags; if one is missing, or the dialog has no owner, the
      // answer is 481. A session that has already ended gives 603.
      if (const auto& replaces = request->replaces) {
        std::shared_ptr<DialogRole> dialog;
        if (replaces->has_call_id() && replaces->from_tag && replaces->to_tag) {
          dialog = findDialog(replaces->call_id(), *replaces->from_tag, *replaces->to_tag);
        }
        const std::shared_ptr<RTCSession> session = dialog ? dialog->owner() : nullptr;
        if (!session) {
          request->reply(481);
        } else if (isEnded(*session)) {
          request->reply(603);
        } else {
          session->receiveRequest(request);
        }
        return;
      }
      // The factory is called without a test because receiveRequest() has already answered 405
      // when there is none.
      sessionFactory_(*this)->initIncoming(request);
      return;
    }
    case SipMethod::BYE:
      request->reply(481);
      return;
    case SipMethod::CANCEL: {
      // A CANCEL repeats the INVITE's Call-ID and From tag but has no To tag here, so those two
      // find the session. Without a match it is only logged, as it has no server transaction to
      // reply through.
      if (auto session = findSession(request->call_id, request->from_tag, std::nullopt)) {
        session->receiveRequest(request);
      } else {
        logger().debug("received CANCEL request for a non existent session");
      }
      return;
    }
    case SipMethod::ACK:
      return;
    case SipMethod::NOTIFY: {
      EventSipEvent record;
      record.request = request;
      // Listeners see the NOTIFY before the 200 is sent, so an exception from one of them leaves
      // it unanswered here.
      emit(record);
      request->reply(200);
      return;
    }
    // Reached only when the application listens for EventOnNewSubscribe, since receiveRequest()
    // answers the other case. No reply is sent here after the event.
    case SipMethod::SUBSCRIBE: {
      EventOnNewSubscribe record;
      record.request = request;
      emit(record);
      return;
    }
    // Methods that are known but cannot start anything outside a dialog.
    default:
      request->reply(405);
      return;
  }
}

void UA::routeInDialog(const std::shared_ptr<IncomingRequest>& request) {
  // The dialog is tried first for every method. Reading to_tag without a test is allowed because
  // the caller has checked it; a missing From tag is looked up as an empty string.
  if (auto dialog =
          findDialog(request->call_id, request->from_tag.value_or(""), *request->to_tag)) {
    dialog->receiveRequest(request);
    return;
  }
  // A subscription may be known without a stored dialog, so a NOTIFY gets a second lookup by
  // Call-ID. The 481 tells the notifier that the subscription is gone.
  if (request->method == SipMethod::NOTIFY) {
    if (auto subscriber = findSubscriber(request->call_id)) {
      subscriber->receiveRequest(request);
    } else {
      logger().debug("received NOTIFY request for a non existent subscription");
      request->reply(481, "Subscription does not exist");
    }
    return;
  }
  // An ACK for an unknown dialog is dropped silently, since it must not be answered. Everything
  // else that is left gets 481.
  if (request->method == SipMethod::ACK) return;
  request->reply(481);
}

}  // namespace corvane
