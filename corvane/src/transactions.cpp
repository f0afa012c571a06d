/*
 * Implements the SIP transactions, which tie one request to its responses and absorb repeats.
 * Client kinds give their request a Via branch, send it, and turn responses, timeouts and
 * transport failures into events for their handlers. Server kinds send the responses they are
 * given and keep the last one for repeated requests. Timers named after SIP's letters bound the
 * waits, and a finished transaction leaves the user agent through destroy(). TransactionBag stores
 * transactions by class and id, and checkTransaction() uses it to decide whether an incoming
 * request belongs to one it already holds.
 */
#include <corvane/logger.h>
#include <corvane/random.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

#include <stdexcept>

namespace corvane {

namespace {

// Indexed by the numeric value of TransactionState, so the order here must follow the enum;
// toString() does no range check.
const char* const kStateNames[] = {"TRYING",    "PROCEEDING", "CALLING",  "ACCEPTED",
                                   "COMPLETED", "TERMINATED", "CONFIRMED"};

void emitResponse(const EventManager& handlers, const std::shared_ptr<IncomingResponse>& response) {
  EventOnReceiveResponse record;
  record.response = response;
  handlers.emit(record);
}

}  // namespace

std::string toString(TransactionState state) {
  return std::string("TransactionState.") + kStateNames[static_cast<int>(state)];
}

// ---- TransactionBase

TransactionBase::TransactionBase(UA* ua, std::shared_ptr<SocketTransport> transport, std::string id)
    : id_(std::move(id)), ua_(ua), transport_(std::move(transport)) {}

TransactionBase::~TransactionBase() = default;

// The state is stored before the event goes out, so listeners that ask for it see the new one.
void TransactionBase::stateChanged(TransactionState newState) {
  state_ = newState;
  emit(EventStateChanged{});
}

// Folds the ways a send can fail into one false: no transport, a message the transport refuses, or
// an exception. Callers thus need a single failure path.
bool TransactionBase::sendText(const std::string& text) {
  if (!transport_) return false;
  try {
    return transport_->send(std::string_view(text));
  } catch (const std::exception& e) {
    logger().error("send() | the transport failed: " + std::string(e.what()));
    return false;
  }
}

// Takes the handle by reference and empties it, so that a later test of it tells truly whether a
// timer is set.
void TransactionBase::clear(Timer& timer) {
  if (timer) timers::clearTimeout(timer);
  timer = Timer{};
}

void TransactionBase::destroy() {
  ua_->destroyTransaction(*this);
}

// Makes the transaction id and writes it into the request's Via header as the branch. It must run
// before the request is turned into text. INVITE kinds multiply the random number: 1234 gives
// z9hG4bK12340000000 there and z9hG4bK1234 otherwise. Without a transport the Via names WSS.
void TransactionBase::makeClientId(bool inviteKind, OutgoingRequest& request) {
  const std::int64_t r = Math::random();
  id_ = "z9hG4bK" + std::to_string(inviteKind ? r * 10000000 : r);
  const std::string viaTransport = transport_ ? transport_->socket().viaTransport() : "WSS";
  request.setHeader(
      "via", "SIP/2.0/" + viaTransport + " " + ua_->configuration().via_host + ";branch=" + id_);
}

ClientTransaction::ClientTransaction(UA* ua, std::shared_ptr<SocketTransport> transport,
                                     std::shared_ptr<OutgoingRequest> request,
                                     std::shared_ptr<EventManager> eventHandlers)
    : TransactionBase(ua, std::move(transport)),
      request_(std::move(request)),
      eventHandlers_(std::move(eventHandlers)) {}

// ---- INVITE client

std::shared_ptr<InviteClientTransaction> InviteClientTransaction::create(
    UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<OutgoingRequest> request,
    std::shared_ptr<EventManager> handlers) {
  // Built in two steps, because registration needs a shared_ptr, which does not exist yet inside
  // the constructor.
  std::shared_ptr<InviteClientTransaction> t(new InviteClientTransaction(
      ua, std::move(transport), std::move(request), std::move(handlers)));
  t->makeClientId(true, *t->request());
  t->request()->transaction = t;
  // Registered last, when the id that the user agent files it under has been made.
  ua->newTransaction(t);
  return t;
}

void InviteClientTransaction::send() {
  // A failed send leads to destroy(), which may drop the user agent's reference while this method
  // still runs.
  auto self = shared_from_this();
  stateChanged(TransactionState::CALLING);
  // Started before the send, so that onTransportError() finds the timer and can clear it.
  startTimer(timerB_, &InviteClientTransaction::onTimerB, transaction_timers::kTimerB);
  if (!sendText(request()->toString())) onTransportError();
}

// Works from the status code in the response, not from the first argument; a response without one
// counts as 0 and is ignored. Responses that do not fit the current state are dropped, such as a
// 180 arriving after the 200.
void InviteClientTransaction::receiveResponse(int, std::shared_ptr<IncomingResponse> response) {
  auto self = shared_from_this();
  const std::int64_t code = response->status_code.value_or(0);
  if (code >= 100 && code <= 199) {
    if (state() == TransactionState::CALLING) {
      stateChanged(TransactionState::PROCEEDING);
      emitResponse(eventHandlers(), response);
    } else if (state() == TransactionState::PROCEEDING) {
      emitResponse(eventHandlers(), response);
    }
  } else if (code >= 200 && code <= 299) {
    if (state() == TransactionState::CALLING || state() == TransactionState::PROCEEDING) {
      stateChanged(TransactionState::ACCEPTED);
      // After a 2xx the transaction stays until Timer M, so that repeats of that 2xx still find
      // it.
      startTimer(timerM_, &InviteClientTransaction::onTimerM, transaction_timers::kTimerM);
      emitResponse(eventHandlers(), response);
    } else if (state() == TransactionState::ACCEPTED) {
      // A repeated 2xx is passed on, because its ACK is not sent here but is left to the handlers'
      // side.
      emitResponse(eventHandlers(), response);
    }
  } else if (code >= 300 && code <= 699) {
    if (state() == TransactionState::CALLING || state() == TransactionState::PROCEEDING) {
      stateChanged(TransactionState::COMPLETED);
      // A refusal is acknowledged by the transaction itself. Its repeats get another ACK but are
      // not reported again.
      sendACK(*response);
      emitResponse(eventHandlers(), response);
    } else if (state() == TransactionState::COMPLETED) {
      sendACK(*response);
    }
  }
}

void InviteClientTransaction::onTimerB() {
  timerB_ = Timer{};
  logger().debug("Timer B expired for transaction " + id());
  // Timer B is not stopped by a response, so it may fire in a later state, where it has no say.
  if (state() != TransactionState::CALLING) return;
  stateChanged(TransactionState::TERMINATED);
  // Removed before the handlers hear of the timeout, so they find the transaction gone.
  destroy();
  eventHandlers().emit(EventOnRequestTimeout{});
}

// ACK and CANCEL must be recognised by the server as belonging to this INVITE, so they copy its
// URI, routes, Call-ID, CSeq number, From and Via, the branch included. The callers set To, where
// the two differ.
OutgoingRequest InviteClientTransaction::buildFollower(SipMethod method) const {
  OutgoingRequestParams params;
  const OutgoingRequest& invite = *request();
  const std::vector<std::string> routes = invite.getHeaders("route");
  if (!routes.empty()) params.route_set = routes;
  params.call_id = invite.getHeader("call-id").value_or(invite.call_id);
  params.cseq = invite.cseq;
  OutgoingRequest follower(method, invite.ruri, &userAgent(), params);
  follower.setHeader("from", invite.getHeader("from").value_or(""));
  follower.setHeader("via", invite.getHeader("via").value_or(""));
  return follower;
}

void InviteClientTransaction::sendACK(const IncomingResponse& response) {
  OutgoingRequest ack = buildFollower(SipMethod::ACK);
  // Taken from the response, since the tag added by the answering side appears there and not in
  // the INVITE.
  ack.setHeader("to", response.getHeader("to").value_or(""));
  startTimer(timerD_, &InviteClientTransaction::onTimerD, transaction_timers::kTimerD);
  // The result is not checked: if the ACK is lost, the server repeats its response and
  // receiveResponse() sends another.
  sendText(ack.toString());
}

void InviteClientTransaction::onTimerD() {
  timerD_ = Timer{};
  logger().debug("Timer D expired for transaction " + id());
  // Timer B may still be pending, as no response stops it.
  clear(timerB_);
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

void InviteClientTransaction::onTimerM() {
  timerM_ = Timer{};
  logger().debug("Timer M expired for transaction " + id());
  if (state() != TransactionState::ACCEPTED) return;
  clear(timerB_);
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

// Sends a CANCEL while a provisional response is in and no final one. In other states nothing is
// sent and the wish is not kept for later. The state stays as it is: the INVITE still ends through
// its own final response.
void InviteClientTransaction::cancel(std::optional<std::string> reason) {
  if (state() != TransactionState::PROCEEDING) return;
  OutgoingRequest cancelRequest = buildFollower(SipMethod::CANCEL);
  cancelRequest.setHeader("to", request()->getHeader("to").value_or(""));
  if (reason) cancelRequest.setHeader("reason", *reason);
  sendText(cancelRequest.toString());
}

void InviteClientTransaction::onTransportError() {
  auto self = shared_from_this();
  clear(timerB_);
  clear(timerD_);
  clear(timerM_);
  // In ACCEPTED the handlers already have their 2xx, so a failure after it is not reported as a
  // failed request.
  if (state() != TransactionState::ACCEPTED) {
    logger().debug("transport error occurred, deleting transaction " + id());
    eventHandlers().emit(EventOnTransportError{});
  }
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

// ---- non-INVITE client

std::shared_ptr<NonInviteClientTransaction> NonInviteClientTransaction::create(
    UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<OutgoingRequest> request,
    std::shared_ptr<EventManager> handlers) {
  std::shared_ptr<NonInviteClientTransaction> t(new NonInviteClientTransaction(
      ua, std::move(transport), std::move(request), std::move(handlers)));
  // Unlike an INVITE, the request gets no link back to its transaction.
  t->makeClientId(false, *t->request());
  ua->newTransaction(t);
  return t;
}

void NonInviteClientTransaction::send() {
  auto self = shared_from_this();
  stateChanged(TransactionState::TRYING);
  // Runs before the send for the same reason as Timer B: a failed send has to clear it.
  startTimer(timerF_, &NonInviteClientTransaction::onTimerF, transaction_timers::kTimerF);
  if (!sendText(request()->toString())) onTransportError();
}

// Decides by the status_code argument, unlike the INVITE kind. The first final response closes the
// transaction to the handlers; repeats find it completed and are dropped.
void NonInviteClientTransaction::receiveResponse(int status_code,
                                                 std::shared_ptr<IncomingResponse> response) {
  auto self = shared_from_this();
  const bool open = state() == TransactionState::TRYING || state() == TransactionState::PROCEEDING;
  if (!open) return;
  if (status_code < 200) {
    stateChanged(TransactionState::PROCEEDING);
    emitResponse(eventHandlers(), response);
    return;
  }
  stateChanged(TransactionState::COMPLETED);
  // Stopped here, so that onTimerF() needs no check of the state.
  clear(timerF_);
  // A 408 from the other side is reported as the same event as a local Timer F, so handlers treat
  // both alike.
  if (status_code == 408) {
    eventHandlers().emit(EventOnRequestTimeout{});
  } else {
    emitResponse(eventHandlers(), response);
  }
  // Keeps the completed transaction for a while to swallow late repeats of the response.
  startTimer(timerK_, &NonInviteClientTransaction::onTimerK, transaction_timers::kTimerK);
}

void NonInviteClientTransaction::onTimerF() {
  timerF_ = Timer{};
  logger().debug("Timer F expired for transaction " + id());
  stateChanged(TransactionState::TERMINATED);
  destroy();
  eventHandlers().emit(EventOnRequestTimeout{});
}

void NonInviteClientTransaction::onTimerK() {
  timerK_ = Timer{};
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

// The handlers are told last, when timers and registration are gone, so they may start a new
// request at once.
void NonInviteClientTransaction::onTransportError() {
  auto self = shared_from_this();
  logger().debug("transport error occurred, deleting transaction " + id());
  clear(timerF_);
  clear(timerK_);
  stateChanged(TransactionState::TERMINATED);
  destroy();
  eventHandlers().emit(EventOnTransportError{});
}

// ---- ACK sender

std::shared_ptr<AckClientTransaction> AckClientTransaction::create(
    UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<OutgoingRequest> request,
    std::shared_ptr<EventManager> handlers) {
  // This kind is neither registered nor given timers, as no response to an ACK is expected. It
  // gets a branch of its own, whereas sendACK() above reuses that of the INVITE.
  std::shared_ptr<AckClientTransaction> t(
      new AckClientTransaction(ua, std::move(transport), std::move(request), std::move(handlers)));
  t->makeClientId(true, *t->request());
  return t;
}

void AckClientTransaction::send() {
  if (!sendText(request()->toString())) onTransportError();
}

// There is no state to end and no entry to remove; the handlers are just told.
void AckClientTransaction::onTransportError() {
  logger().debug("transport error occurred for transaction " + id());
  eventHandlers().emit(EventOnTransportError{});
}

// ---- server kinds

ServerTransactionBase::ServerTransactionBase(UA* ua, std::shared_ptr<SocketTransport> transport,
                                             std::shared_ptr<IncomingRequest> request)
    : TransactionBase(ua, std::move(transport), serverTransactionId(*request)),
      request_(std::move(request)) {}

// Called from the create() functions and not from a constructor, because shared_from_this() needs
// an owning shared_ptr. It links the request to its transaction and registers the transaction with
// the user agent.
void ServerTransactionBase::attach() {
  request_->server_transaction =
      std::static_pointer_cast<ServerTransactionBase>(shared_from_this());
  userAgent().newTransaction(shared_from_this());
}

// Answers a repeated request with the response sent before. A failure is swallowed, and the
// transaction goes on. lastResponse_ must be set by then: there is no check for null.
void ServerTransactionBase::resendLastResponse() {
  if (!transport()) return;
  try {
    transport()->send(std::string_view(lastResponse_->toString()));
  } catch (const std::exception&) {
  }
}

void ServerTransactionBase::onTransportError() {
  // Failed sends can bring several calls; the flag lets the first one do the work, so that the
  // transaction is destroyed once.
  if (transportError_) return;
  auto self = shared_from_this();
  transportError_ = true;
  logger().debug("transport error occurred, deleting transaction " + id());
  // Each server kind clears its own timers here, so none fires on a transaction that has ended.
  clearTimers();
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

std::shared_ptr<InviteServerTransaction> InviteServerTransaction::create(
    UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<IncomingRequest> request) {
  std::shared_ptr<InviteServerTransaction> t(
      new InviteServerTransaction(ua, std::move(transport), request));
  t->setState(TransactionState::PROCEEDING);
  t->attach();
  // Sent once attach() has linked request and transaction. It tells the caller at once that the
  // INVITE arrived, long before a user may answer.
  request->reply(100);
  return t;
}

// Sends a response if the state allows it. Provisional ones leave the callbacks unused; a final
// one calls onSuccess or onFailure once it has been sent or has failed. A response that comes too
// late, such as a 486 after the 200, is dropped without calling either.
void InviteServerTransaction::receiveResponse(int status_code,
                                              std::shared_ptr<IncomingMessage> response,
                                              std::function<void()> onSuccess,
                                              std::function<void()> onFailure) {
  auto self = shared_from_this();
  const auto fail = [&] {
    onTransportError();
    if (onFailure) onFailure();
  };
  if (status_code >= 100 && status_code <= 199) {
    if (state() != TransactionState::PROCEEDING) return;
    setLastResponse(response);
    if (!sendText(response->toString())) onTransportError();
    // The state is checked again because a failed send just above has ended the transaction. A 100
    // starts no resending, while a 180 does.
    if (status_code > 100 && !resendProvisionalTimer_ && state() == TransactionState::PROCEEDING) {
      startTimer(resendProvisionalTimer_, &InviteServerTransaction::resendProvisional,
                 transaction_timers::kProvisional, true);
    }
  } else if (status_code >= 200 && status_code <= 299) {
    if (state() == TransactionState::PROCEEDING) {
      stateChanged(TransactionState::ACCEPTED);
      setLastResponse(response);
      startTimer(timerL_, &InviteServerTransaction::onTimerL, transaction_timers::kTimerL);
      clear(resendProvisionalTimer_);
    }
    // A 2xx may be given again while ACCEPTED and is then sent again; the setup above runs for the
    // first one only.
    if (state() != TransactionState::ACCEPTED) return;
    if (!sendText(response->toString())) {
      fail();
    } else if (onSuccess) {
      onSuccess();
    }
  } else if (status_code >= 300 && status_code <= 699) {
    if (state() != TransactionState::PROCEEDING) return;
    clear(resendProvisionalTimer_);
    // Stored and marked completed after the send has worked. If it fails, the transaction goes
    // straight to terminated.
    if (sendText(response->toString())) {
      setLastResponse(response);
      stateChanged(TransactionState::COMPLETED);
      startTimer(timerH_, &InviteServerTransaction::onTimerH, transaction_timers::kTimerH);
      if (onSuccess) onSuccess();
    } else {
      fail();
    }
  }
}

// Sends whatever response was stored last, so after a 180 and then a 183 it is the 183 that is
// repeated.
void InviteServerTransaction::resendProvisional() {
  if (!sendText(lastResponse()->toString())) onTransportError();
}

// Bounds the wait for the ACK to a refusal.
void InviteServerTransaction::onTimerH() {
  timerH_ = Timer{};
  logger().debug("Timer H expired for transaction " + id());
  if (state() == TransactionState::COMPLETED) {
    logger().debug("ACK not received, dialog will be terminated");
  }
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

void InviteServerTransaction::onTimerL() {
  timerL_ = Timer{};
  logger().debug("Timer L expired for transaction " + id());
  // Timer L ends the time in which a 2xx may be sent again.
  if (state() != TransactionState::ACCEPTED) return;
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

void InviteServerTransaction::onTimerI() {
  timerI_ = Timer{};
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

void InviteServerTransaction::confirm() {
  setState(TransactionState::CONFIRMED);
  startTimer(timerI_, &InviteServerTransaction::onTimerI, transaction_timers::kTimerI);
}

void InviteServerTransaction::clearTimers() {
  clear(resendProvisionalTimer_);
  clear(timerL_);
  clear(timerH_);
  clear(timerI_);
}

std::shared_ptr<NonInviteServerTransaction> NonInviteServerTransaction::create(
    UA* ua, std::shared_ptr<SocketTransport> transport, std::shared_ptr<IncomingRequest> request) {
  std::shared_ptr<NonInviteServerTransaction> t(
      new NonInviteServerTransaction(ua, std::move(transport), std::move(request)));
  // Starts in TRYING and sends nothing by itself, unlike the INVITE kind with its 100.
  t->setState(TransactionState::TRYING);
  t->attach();
  return t;
}

// Takes a 100 or one final response; other provisional codes send nothing. Once completed, further
// responses are dropped and their callbacks are not called.
void NonInviteServerTransaction::receiveResponse(int status_code,
                                                 std::shared_ptr<IncomingMessage> response,
                                                 std::function<void()> onSuccess,
                                                 std::function<void()> onFailure) {
  auto self = shared_from_this();
  const auto sendWithCallbacks = [&] {
    if (!sendText(response->toString())) {
      onTransportError();
      if (onFailure) onFailure();
    } else if (onSuccess) {
      onSuccess();
    }
  };
  if (status_code == 100) {
    if (state() == TransactionState::TRYING) {
      stateChanged(TransactionState::PROCEEDING);
      setLastResponse(response);
      if (!sendText(response->toString())) onTransportError();
    } else if (state() == TransactionState::PROCEEDING) {
      setLastResponse(response);
      sendWithCallbacks();
    }
  } else if (status_code >= 200 && status_code <= 699) {
    if (state() != TransactionState::TRYING && state() != TransactionState::PROCEEDING) return;
    // State, stored response and Timer J are set before the send. A repeated request then finds
    // something to resend, and a failed send finds the timer to clear.
    stateChanged(TransactionState::COMPLETED);
    setLastResponse(response);
    startTimer(timerJ_, &NonInviteServerTransaction::onTimerJ, transaction_timers::kTimerJ);
    sendWithCallbacks();
  }
}

// Until this fires, repeats of the request are answered from the stored response.
void NonInviteServerTransaction::onTimerJ() {
  timerJ_ = Timer{};
  logger().debug("Timer J expired for transaction " + id());
  stateChanged(TransactionState::TERMINATED);
  destroy();
}

void NonInviteServerTransaction::clearTimers() {
  clear(timerJ_);
}

// ---- bag

void TransactionBag::addTransaction(std::shared_ptr<TransactionBase> transaction) {
  const TransactionBase& object = *transaction;
  // The class of the object itself, not the base, is half of the key. Two transactions of
  // different kinds may thus share one id without hiding each other.
  const std::type_index kind = typeid(object);
  for (Entry& entry : entries_) {
    if (entry.kind == kind && entry.id == transaction->id()) {
      // A second transaction of the same kind and id takes over the entry, so a pair is found once
      // at most.
      entry.transaction = std::move(transaction);
      return;
    }
  }
  // Copied first, because the pointer is moved away in the next line.
  const std::string id = transaction->id();
  entries_.push_back({kind, id, std::move(transaction)});
}

std::shared_ptr<TransactionBase> TransactionBag::find(std::type_index kind,
                                                      const std::string& id) const {
  for (const Entry& entry : entries_) {
    if (entry.kind == kind && entry.id == id) return entry.transaction;
  }
  return nullptr;
}

// Looks for the same kind and id, and does nothing if there is no such entry.
void TransactionBag::removeTransaction(const TransactionBase& transaction) {
  const std::type_index kind = typeid(transaction);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->kind == kind && it->id == transaction.id()) {
      // The entry may hold the last reference: release it after the erase.
      std::shared_ptr<TransactionBase> keep = std::move(it->transaction);
      entries_.erase(it);
      return;
    }
  }
}

// Hands the references to the caller and empties the bag before any transaction is destroyed, so
// that a destructor reaching back to the bag finds it consistent.
std::vector<std::shared_ptr<TransactionBase>> TransactionBag::removeAll() {
  std::vector<std::shared_ptr<TransactionBase>> out;
  out.reserve(entries_.size());
  for (Entry& entry : entries_) out.push_back(std::move(entry.transaction));
  entries_.clear();
  return out;
}

// ---- checkTransaction

std::string serverTransactionId(const IncomingRequest& request) {
  const std::optional<std::string>& branch = request.via_branch;
  if (branch && branch->size() > 7 && branch->compare(0, 7, "z9hG4bK") == 0) return *branch;
  // The parts are joined by line breaks, which none of them can hold, so that two different
  // requests never give one name.
  std::string id = "rfc2543\n";
  if (request.ruri) id += request.ruri->toString();
  id += '\n';
  id += request.from_tag.value_or("");
  id += '\n';
  id += request.call_id;
  id += '\n';
  id += std::to_string(request.cseq);
  id += '\n';
  if (const std::optional<std::string> via = request.getHeader("Via")) {
    // The topmost via-parm of the first Via line.
    id += utils::trim(std::string_view(*via).substr(0, via->find(',')));
  }
  return id;
}

namespace {

// A request of no INVITE kind: a retransmission is absorbed, and the last response is sent
// again while the transaction is proceeding or completed.
bool absorbNonInvite(TransactionBag& bag, const std::string& branch) {
  auto t = bag.getTransaction<NonInviteServerTransaction>(branch);
  if (!t) return false;
  if (t->state() == TransactionState::PROCEEDING || t->state() == TransactionState::COMPLETED) {
    // In TRYING there is no response yet to send, so the repeat is just swallowed.
    t->resendLastResponse();
  }
  return true;
}

}  // namespace

// True means the request has been dealt with here; false leaves it to the caller as a new request
// or one for a dialog.
bool checkTransaction(TransactionBag& bag, const std::shared_ptr<IncomingRequest>& request) {
  const std::string branch = serverTransactionId(*request);
  // A method that is no token we implement is matched as a non-INVITE request.
  if (!request->method) return absorbNonInvite(bag, branch);
  switch (*request->method) {
    case SipMethod::INVITE: {
      auto t = bag.getTransaction<InviteServerTransaction>(branch);
      if (!t) return false;
      // An INVITE repeated before a final response gets the latest provisional one again.
      if (t->state() == TransactionState::PROCEEDING) t->resendLastResponse();
      return true;
    }
    case SipMethod::ACK: {
      auto t = bag.getTransaction<InviteServerTransaction>(branch);
      // An ACK to a 2xx does not belong to the transaction, and false lets it go on.
      if (!t || t->state() != TransactionState::COMPLETED) return false;
      t->confirm();
      return true;
    }
    case SipMethod::CANCEL: {
      auto t = bag.getTransaction<InviteServerTransaction>(branch);
      if (!t) {
        // Answered without a transaction, since none is made for a CANCEL on this path.
        request->replyStateless(481);
        return true;
      }
      request->replyStateless(200);
      // While the INVITE is unanswered, false lets the caller go on and cancel it. After a final
      // response the CANCEL comes too late: it has its 200, and nothing more happens.
      return t->state() != TransactionState::PROCEEDING;
    }
    default:
      return absorbNonInvite(bag, branch);
  }
}

}  // namespace corvane
