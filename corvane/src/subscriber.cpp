/*
 * Runs one SIP subscription to the "dialog" event of a target, from the first SUBSCRIBE to its
 * end. The first 2xx creates the dialog, releases the SUBSCRIBEs queued meanwhile and registers
 * the subscriber with the user agent under its Call-ID; NOTIFYs then drive state_ and the events
 * given to listeners. A timer refreshes the subscription halfway through the granted lifetime.
 * Failed requests, bad or final NOTIFYs and an unanswered unsubscribe all end in
 * dialogTerminated(), which cleans up once and reports the end.
 */
#include <corvane/data.h>
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/subscriber_events.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/request_sender.h>
#include <corvane/subscriber.h>
#include <corvane/utils.h>

#include <algorithm>

#include "message_headers.h"

namespace corvane {

namespace {

// The "id" parameter of a parsed Event value, as text; none without one.
std::optional<std::string> eventIdOf(const ParsedData& event) {
  if (!event.params) return std::nullopt;
  const GrammarValue* id = event.params->find("id");
  if (!id || id->isAbsent()) return std::nullopt;
  return id->toText();
}

// The match is exact and case-sensitive. For any other text receiveRequest() logs a warning and
// keeps the current state.
std::optional<SubscriberState> parseStateString(std::string_view text) {
  if (text == "pending") return SubscriberState::pending;
  if (text == "active") return SubscriberState::active;
  if (text == "terminated") return SubscriberState::terminated;
  if (text == "init") return SubscriberState::init;
  if (text == "notify_wait") return SubscriberState::notifyWait;
  return std::nullopt;
}

}  // namespace

std::string toString(SubscriberState state) {
  switch (state) {
    case SubscriberState::pending:
      return "SubscriberState.pending";
    case SubscriberState::active:
      return "SubscriberState.active";
    case SubscriberState::terminated:
      return "SubscriberState.terminated";
    case SubscriberState::init:
      return "SubscriberState.init";
    case SubscriberState::notifyWait:
      return "SubscriberState.notifyWait";
  }
  return "SubscriberState.unknown";
}

std::string toString(SubscriberTerminationCode code) {
  using enum SubscriberTerminationCode;
  switch (code) {
    case subscribeResponseTimeout:
      return "SubscriberTerminationCode.subscribeResponseTimeout";
    case subscribeTransportError:
      return "SubscriberTerminationCode.subscribeTransportError";
    case subscribeNonOkResponse:
      return "SubscriberTerminationCode.subscribeNonOkResponse";
    case subscribeBadOkResponse:
      return "SubscriberTerminationCode.subscribeBadOkResponse";
    case subscribeFailedAuthentication:
      return "SubscriberTerminationCode.subscribeFailedAuthentication";
    case unsubscribeTimeout:
      return "SubscriberTerminationCode.unsubscribeTimeout";
    case receiveFinalNotify:
      return "SubscriberTerminationCode.receiveFinalNotify";
    case receiveBadNotify:
      return "SubscriberTerminationCode.receiveBadNotify";
  }
  return "SubscriberTerminationCode.unknown";
}

// The tag and Call-ID are made once here and reused by sendOutsideDialog(), so the requests it
// sends share them.
Subscriber::Subscriber(UA& ua, std::string target)
    : ua_(&ua),
      target_(std::move(target)),
      fromTag_(utils::newTag()),
      callId_(utils::createRandomToken(20)) {
  logger().debug("new");
  // Parsed with the same grammar as incoming Event headers, so that receiveRequest() compares like
  // with like. "dialog" carries no id, which makes the header line "Event: dialog".
  const GrammarValue event = Grammar::parse("dialog", "Event");
  const auto& parsed = event.parsedData();
  eventName_ = parsed->event.value_or("");
  eventId_ = eventIdOf(*parsed);

  std::string eventText = eventName_;
  if (eventId_) eventText += ";id=" + *eventId_;
  // These lines serve the first SUBSCRIBE and the refreshes alike; terminate() works on a copy
  // with a changed Expires.
  headers_.push_back("Event: " + eventText);
  headers_.push_back("Expires: " + std::to_string(expires_));
  headers_.push_back("Contact: " + ua.contact().toString());
}

// The timers hold weak references, so the subscriber can go while they are still pending.
Subscriber::~Subscriber() {
  timers::clearTimeout(refreshTimer_);
  timers::clearTimeout(unsubscribeTimer_);
}

// The object must be owned by a shared_ptr from the start, because sending a request calls
// shared_from_this().
std::shared_ptr<Subscriber> Subscriber::create(UA& ua, std::string target) {
  logger().debug("subscribe()");
  return std::shared_ptr<Subscriber>(new Subscriber(ua, std::move(target)));
}

// The first call opens the subscription; a later one acts as a refresh, and waits in queue_ as
// long as there is no dialog.
void Subscriber::subscribe() {
  logger().debug("subscribe()");
  if (state_ == SubscriberState::init) {
    sendInitialSubscribe(headers_);
  } else {
    sendSubsequentSubscribe(std::nullopt, headers_);
  }
}

// Builds a fresh set of handlers per request. An answer goes to receiveSubscribeResponse(), while
// a timeout or a transport error ends the subscription.
std::shared_ptr<EventManager> Subscriber::responseHandlers() {
  // The handlers keep the subscriber alive while its requests can still be answered.
  auto self = shared_from_this();
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnReceiveResponse>([self](const EventOnReceiveResponse& event) {
    self->receiveSubscribeResponse(event.response);
  });
  handlers->on<EventOnRequestTimeout>(
      [self](const EventOnRequestTimeout&) { self->onRequestTimeout(); });
  handlers->on<EventOnTransportError>(
      [self](const EventOnTransportError&) { self->onTransportError(); });
  return handlers;
}

void Subscriber::sendOutsideDialog(const std::vector<std::string>& headers,
                                   std::shared_ptr<EventManager> handlers) {
  auto target = ua_->normalizeTarget(target_);
  if (!target) throw TypeError("Invalid target: " + target_);
  OutgoingRequestParams params;
  params.from_tag = fromTag_;
  params.call_id = callId_;
  auto request = std::make_shared<OutgoingRequest>(SipMethod::SUBSCRIBE, std::move(target), ua_,
                                                   params, headers);
  RequestSender::create(ua_, std::move(request), std::move(handlers))->send();
}

void Subscriber::sendInitialSubscribe(const std::vector<std::string>& headers) {
  // Checked before the state changes: a bad target throws here and leaves the subscriber in init,
  // not waiting for a NOTIFY that no request could bring.
  if (!ua_->normalizeTarget(target_)) throw TypeError("Invalid target: " + target_);
  // Set before sending, so that a failure reported during the send finds a started subscription
  // and its terminated state is not overwritten afterwards.
  state_ = SubscriberState::notifyWait;
  sendOutsideDialog(headers, responseHandlers());
}

void Subscriber::sendSubsequentSubscribe(const std::optional<std::string>& body,
                                         const std::vector<std::string>& headers) {
  if (state_ == SubscriberState::terminated) return;
  // Until the first 2xx there is no dialog to send in. The entry waits in queue_, and
  // receiveSubscribeResponse() sends it once the dialog exists.
  if (!dialog_) {
    logger().debug("enqueue subscribe");
    queue_.push_back({body, headers});
    return;
  }
  auto handlers = responseHandlers();
  sendOutsideDialog(headers, handlers);
  if (dialog_) {
    dialog_->sendRequest(
        SipMethod::SUBSCRIBE,
        {.extraHeaders = headers, .eventHandlers = handlers, .body = std::nullopt});
  }
}

// Provisional answers match none of the branches below and change nothing. A 2xx sets up or renews
// the subscription, and any status from 300 up ends it.
void Subscriber::receiveSubscribeResponse(const std::shared_ptr<IncomingResponse>& response) {
  // An answer that comes after the end must not bring the subscription back.
  if (state_ == SubscriberState::terminated || !response || !response->status_code) return;
  const std::int64_t status = *response->status_code;
  if (status >= 200 && status < 300) {
    // Keeps the subscriber alive through the listeners and sends below, and is the reference
    // handed to the dialog and the user agent.
    auto self = shared_from_this();
    if (!dialog_) {
      id_ = response->call_id;
      try {
        dialog_ = Dialog::create(self, response, Dialog::Type::UAC);
      } catch (const std::exception& error) {
        logger().warning(error.what());
        dialogTerminated(SubscriberTerminationCode::subscribeBadOkResponse);
        return;
      }
      logger().debug("emit \"accepted\"");
      emit(EventAccepted{});
      // Copied: a replayed refresh may queue nothing now, but stays safe if it did.
      const auto queued = queue_;
      for (const QueuedSubscribe& entry : queued) {
        logger().debug("dequeue subscribe");
        sendSubsequentSubscribe(entry.body, entry.headers);
      }
      // A listener or a failed send above may have ended the subscription; registering it again
      // would undo the cleanup.
      if (state_ == SubscriberState::terminated) return;
    } else {
      // The answer to a refresh may carry another Call-ID, so the old entry goes before the new
      // one is made.
      if (id_) ua_->destroySubscriber(*id_);
      id_ = response->call_id;
    }
    ua_->newSubscriber(*id_, self);

    std::string expires = response->getHeader("Expires").value_or("");
    // Missing and "0" are treated alike: kExpires stands in, and a refresh is planned from it.
    if (expires.empty() || expires == "0") {
      logger().warning("response without Expires header");
      expires = std::to_string(kExpires);
    }
    // Text that yields no positive whole number plans no new refresh; a timer already running
    // stays.
    const auto seconds = detail::wholeInteger(expires);
    if (seconds && *seconds > 0) scheduleSubscribe(*seconds);
    return;
  }
  if (status == 401 || status == 407) {
    dialogTerminated(SubscriberTerminationCode::subscribeFailedAuthentication);
  } else if (status >= 300) {
    dialogTerminated(SubscriberTerminationCode::subscribeNonOkResponse);
  }
}

// Refreshes at half the lifetime to leave time for the request before the server drops the
// subscription: 600 seconds give a refresh after 300. The timer counts whole seconds, so 91 gives
// 45. The lifetime is capped first, and the full capped value goes into expiresTimestamp_ for
// receiveRequest() to compare with.
void Subscriber::scheduleSubscribe(std::int64_t seconds) {
  seconds = std::min(seconds, detail::kMaxGrantedLifetime);
  expiresTimestamp_ = timerService().now() + std::chrono::seconds(seconds);
  if (logger().enabled(LogLevel::debug)) {
    logger().debug("next SUBSCRIBE will be sent in " + std::to_string(seconds / 2) +
                   (seconds % 2 ? ".5" : ".0") + " sec");
  }
  // The previous timer goes first, so that one refresh at most is pending.
  timers::clearTimeout(refreshTimer_);
  std::weak_ptr<Subscriber> weak = weak_from_this();
  refreshTimer_ = timers::setTimeout(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // This timer has fired; the handle is dropped so that nobody cancels it later.
        self->refreshTimer_ = {};
        self->sendSubsequentSubscribe(std::nullopt, self->headers_);
      },
      std::chrono::seconds(seconds / 2));
}

// Checks a NOTIFY step by step: method, Event, then Subscription-State. Another method gets 405
// and leaves the subscription alone, while a NOTIFY with a missing or foreign header gets an error
// answer and ends it.
void Subscriber::receiveRequest(std::shared_ptr<IncomingRequest> request) {
  if (!request) return;
  if (request->method != SipMethod::NOTIFY) {
    logger().warning("received non-NOTIFY request");
    request->reply(405);
    return;
  }

  std::shared_ptr<ParsedData> event = request->event;
  if (!event) {
    if (const auto parsed = request->parseHeader("Event"); parsed && parsed->isParsedData()) {
      event = parsed->parsedData();
    }
  }
  if (!event) {
    logger().warning("missed Event header");
    request->reply(400);
    dialogTerminated(SubscriberTerminationCode::receiveBadNotify);
    return;
  }
  // Name and id must both match, and a missing id equals only a missing id. As the subscription
  // has none, "dialog;id=5" is refused with 489.
  if (event->event.value_or("") != eventName_ || eventIdOf(*event) != eventId_) {
    logger().warning("Event header does not match SUBSCRIBE");
    request->reply(489);
    dialogTerminated(SubscriberTerminationCode::receiveBadNotify);
    return;
  }

  const auto parsed = request->parseHeader("Subscription-State");
  if (!parsed || !parsed->isParsedData()) {
    logger().warning("missed Subscription-State header");
    request->reply(400);
    dialogTerminated(SubscriberTerminationCode::receiveBadNotify);
    return;
  }
  const auto& subscriptionState = *parsed->parsedData();

  // Answered before any listener runs, so the sender need not wait for what they do.
  request->reply(200);

  const auto newState = parseStateString(subscriptionState.state.value_or(""));
  if (!newState) {
    // The 200 is out already; an unknown value leaves the subscription as it is.
    logger().warning("wrong state value \"" + subscriptionState.state.value_or("") + "\"");
    return;
  }

  const SubscriberState previous = state_;
  // The terminated state is not stored here: dialogTerminated() sets it, and would return without
  // cleanup or event if it found it already set.
  if (previous != SubscriberState::terminated && *newState != SubscriberState::terminated) {
    state_ = *newState;
    if (subscriptionState.expires && *subscriptionState.expires > 0) {
      const std::int64_t expires =
          std::min(*subscriptionState.expires, detail::kMaxGrantedLifetime);
      const auto expiresAt = timerService().now() + std::chrono::seconds(expires);
      // Without a lifetime from the 2xx the NOTIFY's is the only one there is.
      if (!expiresTimestamp_ || *expiresTimestamp_ > expiresAt + std::chrono::seconds(2)) {
        logger().debug("update sending re-SUBSCRIBE time");
        scheduleSubscribe(expires);
      }
    }
  }

  // Compared with the state before this NOTIFY, so that a repeated "active" does not raise the
  // event again.
  if (previous != SubscriberState::pending && *newState == SubscriberState::pending) {
    logger().debug("emit \"pending\"");
    emit(EventPending{});
  } else if (previous != SubscriberState::active && *newState == SubscriberState::active) {
    logger().debug("emit \"active\"");
    emit(EventActive{});
  }

  // Comes before the end is handled, so that the body of a final NOTIFY still reaches the
  // listeners ahead of the terminated event.
  if (request->body && !request->body->empty()) {
    logger().debug("emit \"notify\"");
    EventNotify notify;
    notify.request = request;
    emit(notify);
  }

  if (*newState == SubscriberState::terminated) {
    dialogTerminated(SubscriberTerminationCode::receiveFinalNotify, subscriptionState.reason);
  }
}

// This holds for refreshes too: one unanswered SUBSCRIBE ends a subscription that was active until
// then.
void Subscriber::onRequestTimeout() {
  dialogTerminated(SubscriberTerminationCode::subscribeResponseTimeout);
}

void Subscriber::onTransportError() {
  dialogTerminated(SubscriberTerminationCode::subscribeTransportError);
}

// The single way out, reached from answers, NOTIFYs and timers. The first caller wins and later
// calls return at once, so the terminated event is emitted once.
void Subscriber::dialogTerminated(SubscriberTerminationCode code,
                                  std::optional<std::string> reason) {
  if (state_ == SubscriberState::terminated) return;
  // Dropping the dialog and the user agent's entry may release the last other references while
  // this method still runs.
  auto keepAlive = shared_from_this();
  // Set before the cleanup, so that a nested call during it returns at the check above.
  state_ = SubscriberState::terminated;
  timers::clearTimeout(refreshTimer_);
  timers::clearTimeout(unsubscribeTimer_);
  refreshTimer_ = {};
  unsubscribeTimer_ = {};
  if (dialog_) {
    dialog_->terminate();
    dialog_.reset();
  }
  // An ended subscription leaves the user agent, so that NOTIFYs still on their way are
  // answered 481 instead of being reported.
  if (id_) {
    const auto entry = ua_->subscribers().find(*id_);
    // The id may by now belong to another subscriber, whose entry must stay.
    if (entry != ua_->subscribers().end() && entry->second.get() == this) {
      ua_->destroySubscriber(*id_);
    }
  }
  logger().debug("emit \"terminated\" code=" + toString(code));
  EventTerminated event;
  event.reason = std::move(reason);
  emit(event);
}

// Asks the server to end the subscription by a SUBSCRIBE with Expires 0. The subscriber is not
// ended here: that happens with the final NOTIFY, a failure or the guard timer. Further calls do
// nothing.
void Subscriber::terminate() {
  logger().debug("terminate()");
  if (terminated_) return;
  terminated_ = true;

  std::vector<std::string> headers = headers_;
  for (std::string& line : headers) {
    if (line.starts_with("Expires")) line = "Expires: 0";
  }
  // Without an earlier subscribe() the request with Expires 0 is itself the first SUBSCRIBE.
  if (state_ == SubscriberState::init) {
    sendInitialSubscribe(headers);
  } else {
    sendSubsequentSubscribe(std::nullopt, headers);
  }

  // If no final NOTIFY comes within kUnsubscribeGuard, the subscription is ended locally. If it
  // has ended already, dialogTerminated() returns at once.
  std::weak_ptr<Subscriber> weak = weak_from_this();
  unsubscribeTimer_ = timers::setTimeout(
      [weak] {
        if (auto self = weak.lock()) {
          self->unsubscribeTimer_ = {};
          self->dialogTerminated(SubscriberTerminationCode::unsubscribeTimeout);
        }
      },
      kUnsubscribeGuard);
}

}  // namespace corvane
