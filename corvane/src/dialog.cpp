/*
 * Holds the state of a SIP dialog and moves requests through it in both directions. create() fills
 * the dialog from the message that establishes it and enters it in the user agent's table;
 * terminate() takes it out again. Outgoing requests are built from the stored tags, route set and
 * sequence number, then handed to a DialogRequestSender, which reports the outcome through event
 * handlers. Incoming requests must pass checkInDialogRequest before the owner sees them. Both
 * directions share uacPendingReply_ and uasPendingReply_, which mark an offer still unanswered;
 * while either is set, a further offer from the peer is refused.
 */
#include <corvane/dialog.h>
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/logger.h>
#include <corvane/random.h>
#include <corvane/request_sender.h>
#include <corvane/transactions/transactions.h>

#include <cmath>

#include "message_headers.h"

namespace corvane {

namespace {

// Gives the dialog its own URI object, so that a later change to the source does not reach it, nor
// the other way round. Null stays null.
std::shared_ptr<URI> copyOf(const std::shared_ptr<URI>& uri) {
  return uri ? std::make_shared<URI>(uri->clone()) : nullptr;
}

// An empty state equals none of the three values, so a transaction that has no state yet counts as
// unfinished.
bool finished(std::optional<TransactionState> state) {
  return state == TransactionState::ACCEPTED || state == TransactionState::COMPLETED ||
         state == TransactionState::TERMINATED;
}

// The transaction layer's object behind a request's server transaction; null without one.
std::shared_ptr<TransactionBase> serverTransactionOf(const IncomingRequest& request) {
  // The result is null both when the weak reference has expired and when the object has another
  // type, so callers test it before use.
  return std::dynamic_pointer_cast<TransactionBase>(request.server_transaction.lock());
}

// An offer of ours: every INVITE, and an UPDATE with a body.
bool carriesOffer(const OutgoingRequest& request) {
  return request.method == SipMethod::INVITE ||
         (request.method == SipMethod::UPDATE && request.body && !request.body->empty());
}

// An offer the peer sent. An UPDATE without a body carries none (RFC 3311), so it cannot
// collide with one.
bool carriesOffer(const IncomingRequest& request) {
  return request.method == SipMethod::INVITE ||
         (request.method == SipMethod::UPDATE && request.body && !request.body->empty());
}

}  // namespace

// Serves the log lines here; the user agent's dialog table is searched with the Id itself.
std::string toString(const Dialog::Id& id) {
  return id.call_id + id.local_tag + id.remote_tag;
}

// ---- Dialog

Dialog::Dialog(const std::shared_ptr<DialogOwner>& owner, UA& ua) : owner_(owner), ua_(&ua) {}

// Destruction does not touch the user agent's table; removing the entry is the work of
// terminate().
Dialog::~Dialog() = default;

std::shared_ptr<Dialog> Dialog::create(const std::shared_ptr<DialogOwner>& owner,
                                       const std::shared_ptr<IncomingMessage>& message, Type type,
                                       std::optional<int> state) {
  if (!owner || !message) throw TypeError("Dialog: owner and message are required");
  std::shared_ptr<Dialog> dialog(new Dialog(owner, owner->userAgent()));
  // init() throws on an unsuitable message before newDialog() runs, so a refused dialog does not
  // get into the table.
  dialog->init(*message, type, state);
  dialog->ua_->newDialog(dialog->id_, dialog);
  if (logger().enabled(LogLevel::debug)) {
    logger().debug(std::string(type == Type::UAS ? "UAS" : "UAC") + " dialog created with status " +
                   (dialog->state_ == kEarly ? "EARLY" : "CONFIRMED"));
  }
  return dialog;
}

void Dialog::init(IncomingMessage& message, Type type, std::optional<int> state) {
  // A peer of RFC 2543 may send its INVITE without Contact and without a From tag (the sanity
  // checks let only such a peer's INVITE through without Contact): its From address stands for
  // the remote target and its tag is empty (RFC 3261 12.1.1, 12.2.1.1).
  const bool fromRfc2543Peer =
      type == Type::UAS && !message.hasHeader("Contact") && message.from && message.from->uri;
  const auto contact = detail::firstContact(message);
  if (!contact && !fromRfc2543Peer) {
    throw TypeError("unable to create a Dialog without Contact header field");
  }
  // For a UAS a missing From tag is tolerated and becomes an empty remote tag in the id. The
  // dereferences of to_tag, from and to further down rely on this check.
  if (message.call_id.empty() || (!message.from_tag && type != Type::UAS) || !message.to_tag ||
      !message.from || !message.to) {
    throw TypeError("unable to create a Dialog without Call-ID, From tag and To tag");
  }

  state_ = state.value_or(kConfirmed);
  // The status of a response overrides the state argument: 180 gives kEarly, 200 gives kConfirmed.
  // A message without a status keeps the argument, or kConfirmed when none was passed.
  if (message.status_code) state_ = *message.status_code < 200 ? kEarly : kConfirmed;
  remoteTarget_ = copyOf(contact ? contact->uri : message.from->uri);

  std::vector<std::string> recordRoute = message.getHeaders("Record-Route");
  if (type == Type::UAS) {
    // Our own tag is in To when we answered and in From when we called, so the two branches fill
    // the id the opposite way round.
    id_ = Id{message.call_id, *message.to_tag, message.from_tag.value_or("")};
    remoteSeqnum_ = message.cseq;
    // Remembers which number an ACK is still due for, so that checkInDialogRequest can let that
    // ACK through even after higher numbers have arrived.
    ackSeqnum_ = message.cseq;
    localUri_ = copyOf(message.to->uri);
    remoteUri_ = copyOf(message.from->uri);
    routeSet_ = std::move(recordRoute);
  } else {
    id_ = Id{message.call_id, *message.from_tag, *message.to_tag};
    // remoteSeqnum_ stays unset on this side; the first request from the peer supplies it.
    localSeqnum_ = message.cseq;
    localUri_ = copyOf(message.from->uri);
    remoteUri_ = copyOf(message.to->uri);
    // The caller sees the proxies in the opposite order: Record-Route p3, p2, p1 in the response
    // becomes the route p1, p2, p3.
    routeSet_.assign(recordRoute.rbegin(), recordRoute.rend());
  }
}

void Dialog::update(const IncomingMessage& message, Type type) {
  state_ = kConfirmed;
  logger().debug("dialog " + toString(id_) + "  changed to CONFIRMED state");
  // A UAC takes the route set again from the confirming message, replacing what an early response
  // gave. A UAS keeps the one from the original request.
  if (type == Type::UAC) {
    std::vector<std::string> recordRoute = message.getHeaders("Record-Route");
    routeSet_.assign(recordRoute.rbegin(), recordRoute.rend());
  }
}

void Dialog::terminate() {
  logger().debug("dialog " + toString(id_) + " deleted");
  // Another dialog may have taken the same key since; only this one's entry goes.
  const auto entry = ua_->dialogs().find(id_);
  if (entry != ua_->dialogs().end() && entry->second.get() == this) ua_->destroyDialog(id_);
}

// Null once the owner is gone, since the dialog refers to it weakly and does not keep it alive.
std::shared_ptr<RTCSession> Dialog::owner() const {
  const auto owner = owner_.lock();
  return owner ? owner->session() : nullptr;
}

std::shared_ptr<OutgoingRequest> Dialog::sendRequest(SipMethod method,
                                                     DialogRequestOptions options) {
  auto handlers = options.eventHandlers ? options.eventHandlers : std::make_shared<EventManager>();
  auto request = createRequest(method, std::move(options.extraHeaders), std::move(options.body));

  // The request sent again with credentials took the next CSeq number.
  std::weak_ptr<Dialog> weak = weak_from_this();
  // Keeps the counter in step with the wire: if a request went out as 5001 and its repeat as 5002,
  // counting here makes the next one 5003.
  handlers->on<EventOnAuthenticated>([weak](const EventOnAuthenticated&) {
    if (auto dialog = weak.lock(); dialog && dialog->localSeqnum_) ++*dialog->localSeqnum_;
  });

  // No variable here keeps the sender; the callbacks it registers in send() hold it for as long as
  // they exist.
  DialogRequestSender::create(shared_from_this(), request, handlers)->send();
  return request;
}

std::shared_ptr<OutgoingRequest> Dialog::createRequest(SipMethod method,
                                                       std::vector<std::string> extraHeaders,
                                                       std::optional<std::string> body) {
  // A dialog made from an incoming request has no local number until its first own request. The
  // start lies between 0 and 9999, and the increment below applies to it too, so 5000 goes out as
  // 5001.
  if (!localSeqnum_) {
    localSeqnum_ = static_cast<std::int64_t>(std::floor(Math::randomDouble() * 10000));
  }
  // ACK and CANCEL carry the number of the request they belong to, so the counter must not move
  // for them.
  if (method != SipMethod::CANCEL && method != SipMethod::ACK) ++*localSeqnum_;

  OutgoingRequestParams params;
  if (!routeSet_.empty()) params.route_set = routeSet_;
  params.to_uri = copyOf(remoteUri_);
  params.to_tag = id_.remote_tag;
  params.from_uri = copyOf(localUri_);
  params.from_tag = id_.local_tag;
  params.call_id = id_.call_id;
  params.cseq = *localSeqnum_;
  return std::make_shared<OutgoingRequest>(method, copyOf(remoteTarget_), ua_, params,
                                           std::move(extraHeaders), std::move(body));
}

void Dialog::receiveRequest(std::shared_ptr<IncomingRequest> request) {
  // The owner may end the dialog while it handles the request.
  auto self = shared_from_this();
  if (!request || !checkInDialogRequest(request)) return;
  // This has to follow the check above, which still needs the old ackSeqnum_ to recognise a late
  // ACK. A new INVITE replaces the awaited number.
  if (request->method == SipMethod::ACK && ackSeqnum_) {
    ackSeqnum_.reset();
  } else if (request->method == SipMethod::INVITE) {
    ackSeqnum_ = request->cseq;
  }
  if (auto owner = owner_.lock()) owner->receiveRequest(std::move(request));
}

// Returns true when the owner should get the request. On false it has been answered here, or it
// was an ACK, which takes no answer, and is dropped. A number equal to the last one passes, as
// does a jump upwards.
bool Dialog::checkInDialogRequest(const std::shared_ptr<IncomingRequest>& request) {
  if (!remoteSeqnum_) {
    remoteSeqnum_ = request->cseq;
  } else if (request->cseq < *remoteSeqnum_) {
    if (request->method != SipMethod::ACK) {
      request->reply(500);
      return false;
    }
    // With INVITE 10 followed by INFO 11, the ACK for 10 arrives below remoteSeqnum_ 11 and passes
    // because ackSeqnum_ is still 10. After that ACK the number is cleared, and a repeat is
    // dropped.
    if (!ackSeqnum_ || *ackSeqnum_ != request->cseq) return false;
  } else if (request->cseq > *remoteSeqnum_) {
    remoteSeqnum_ = request->cseq;
  }

  std::weak_ptr<Dialog> weak = weak_from_this();
  if (carriesOffer(*request)) {
    // Both sides have made an offer at once; 491 tells the peer that ours is pending.
    if (uacPendingReply_) {
      request->reply(491);
      return false;
    }
    if (uasPendingReply_) {
      // Yields a whole number from 1 to 10: a draw of 0.0 gives 1 and 0.95 gives 10.
      const int retryAfter = static_cast<int>(std::floor(Math::randomDouble() * 10)) + 1;
      request->reply(500, std::nullopt, {"Retry-After:" + std::to_string(retryAfter)});
      return false;
    }
    // Without a server transaction nothing would ever clear the flag.
    if (const auto transaction = serverTransactionOf(*request)) {
      uasPendingReply_ = true;
      // The handler is stored in the transaction itself, so a shared pointer in it would keep the
      // transaction alive for ever. The raw one is used just while the transaction is reporting
      // its state.
      TransactionBase* raw = transaction.get();
      // Lets this transaction clear the flag once. Its later change, such as COMPLETED to
      // TERMINATED, could otherwise clear a flag that a newer offer has set.
      auto done = std::make_shared<bool>(false);
      transaction->on<EventStateChanged>([weak, raw, done](const EventStateChanged&) {
        if (*done || !finished(raw->state())) return;
        *done = true;
        if (auto dialog = weak.lock()) dialog->uasPendingReply_ = false;
      });
      if (request->hasHeader("Contact")) {
        // A 2xx sent to a target refresh makes its Contact the remote target.
        transaction->on<EventStateChanged>([weak, raw, request](const EventStateChanged&) {
          if (raw->state() != TransactionState::ACCEPTED) return;
          const auto contact = detail::firstContact(*request);
          if (auto dialog = weak.lock(); dialog && contact) {
            dialog->remoteTarget_ = copyOf(contact->uri);
          }
        });
      }
    }
  }

  // The remote target moves once the transaction reaches COMPLETED, which a non-INVITE server
  // transaction enters with its final response.
  if (request->method == SipMethod::NOTIFY && request->hasHeader("Contact")) {
    if (const auto transaction = serverTransactionOf(*request)) {
      TransactionBase* raw = transaction.get();
      transaction->on<EventStateChanged>([weak, raw, request](const EventStateChanged&) {
        if (raw->state() != TransactionState::COMPLETED) return;
        const auto contact = detail::firstContact(*request);
        if (auto dialog = weak.lock(); dialog && contact) {
          dialog->remoteTarget_ = copyOf(contact->uri);
        }
      });
    }
  }
  return true;
}

// ---- DialogRequestSender

DialogRequestSender::DialogRequestSender(const std::shared_ptr<Dialog>& dialog,
                                         std::shared_ptr<OutgoingRequest> request,
                                         std::shared_ptr<EventManager> eventHandlers)
    : dialog_(dialog),
      ua_(&dialog->userAgent()),
      request_(std::move(request)),
      eventHandlers_(std::move(eventHandlers)) {}

std::shared_ptr<DialogRequestSender> DialogRequestSender::create(
    const std::shared_ptr<Dialog>& dialog, std::shared_ptr<OutgoingRequest> request,
    std::shared_ptr<EventManager> eventHandlers) {
  return std::shared_ptr<DialogRequestSender>(
      new DialogRequestSender(dialog, std::move(request), std::move(eventHandlers)));
}

// Passes the events of the RequestSender on to the caller's handlers, sorting responses on the
// way. Each callback captures self, so this object outlives the call. They are registered before
// sending because a failure may be reported during send() itself.
void DialogRequestSender::send() {
  auto self = shared_from_this();
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnRequestTimeout>([self](const EventOnRequestTimeout&) {
    self->eventHandlers_->emit(EventOnRequestTimeout{});
  });
  handlers->on<EventOnTransportError>([self](const EventOnTransportError&) {
    self->eventHandlers_->emit(EventOnTransportError{});
  });
  handlers->on<EventOnAuthenticated>([self](const EventOnAuthenticated& event) {
    EventOnAuthenticated again;
    again.request = event.request;
    self->eventHandlers_->emit(again);
  });
  handlers->on<EventOnReceiveResponse>(
      [self](const EventOnReceiveResponse& event) { self->receiveResponse(event.response); });

  auto sender = RequestSender::create(ua_, request_, handlers);
  requestSender_ = sender;
  sender->send();

  if (!carriesOffer(*request_)) return;
  const auto transaction = sender->clientTransaction();
  // The transport refused the send: no answer will come.
  if (!transaction || transaction->state() == TransactionState::TERMINATED) return;
  const auto dialog = dialog_.lock();
  if (!dialog) return;
  // Set after the send, once a live transaction is known to exist, because the state handler below
  // is what clears it.
  dialog->uacPendingReply_ = true;
  std::weak_ptr<Dialog> weakDialog = dialog;
  std::weak_ptr<RequestSender> weakSender = sender;
  auto done = std::make_shared<bool>(false);
  transaction->on<EventStateChanged>([weakDialog, weakSender, done](const EventStateChanged&) {
    if (*done) return;
    // The sender's current transaction: a newer one after a re-send with credentials.
    const auto current = weakSender.lock();
    const auto latest = current ? current->clientTransaction() : nullptr;
    // With credentials the first transaction finishes while its successor is still running, so the
    // flag stays set until the newest one has finished. If the sender is gone, nothing is left to
    // wait for and the flag is cleared.
    if (latest && !finished(latest->state())) return;
    *done = true;
    if (auto d = weakDialog.lock()) d->uacPendingReply_ = false;
  });
}

void DialogRequestSender::receiveResponse(const std::shared_ptr<IncomingResponse>& response) {
  if (!response || !response->status_code) return;
  const std::int64_t status = *response->status_code;
  // 408 and 481 are tested ahead of the general error branch, since they mean the dialog itself is
  // lost, not just this request. Provisional responses below 200 match no branch and raise no
  // event.
  if (status == 408 || status == 481) {
    eventHandlers_->emit(EventOnDialogError{});
  } else if (status >= 200 && status < 300) {
    EventOnSuccessResponse event;
    event.response = response;
    eventHandlers_->emit(event);
  } else if (status >= 300) {
    EventOnErrorResponse event;
    event.response = response;
    eventHandlers_->emit(event);
  }
}

}  // namespace corvane
