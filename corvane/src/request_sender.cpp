/*
 * Sends one request through the client transaction that fits its method and passes the outcome to
 * the owner's handlers. A 401 or 407 is answered here when the settings hold a password or HA1:
 * the request is cloned with credentials and the next CSeq, and sent in a new transaction. The
 * owner then hears of the authentication instead of the challenge. Other answers, and challenges
 * that cannot be met, reach it unchanged.
 */
#include <corvane/logger.h>
#include <corvane/request_sender.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>

namespace corvane {

// With a closed user agent the transport error is emitted before this returns, so the owner's
// handlers and state must be ready by the time of the call.
std::shared_ptr<RequestSender> RequestSender::create(UA* ua,
                                                     std::shared_ptr<OutgoingRequest> request,
                                                     std::shared_ptr<EventManager> eventHandlers) {
  std::shared_ptr<RequestSender> sender(
      new RequestSender(ua, std::move(request), std::move(eventHandlers)));
  if (ua->status() == UAStatus::userClosed) {
    sender->closedAtCreation_ = true;
    sender->eventHandlers_->emit(EventOnTransportError{});
  }
  return sender;
}

// Members are initialised in the order the class declares them, so method_ must be declared ahead
// of request_: moving the pointer leaves the parameter null.
RequestSender::RequestSender(UA* ua, std::shared_ptr<OutgoingRequest> request,
                             std::shared_ptr<EventManager> eventHandlers)
    : ua_(ua),
      eventHandlers_(eventHandlers ? std::move(eventHandlers) : std::make_shared<EventManager>()),
      method_(request->method),
      request_(std::move(request)) {}

void RequestSender::send() {
  // The owner already heard of the failure; sending later would report twice.
  if (closedAtCreation_) {
    logger().debug("send() | user agent closed, request not sent");
    return;
  }
  auto self = shared_from_this();
  // One bag of handlers per send: the transaction keeps it, and through it this sender.
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnRequestTimeout>(
      [self](const EventOnRequestTimeout& record) { self->eventHandlers_->emit(record); });
  handlers->on<EventOnTransportError>(
      [self](const EventOnTransportError& record) { self->eventHandlers_->emit(record); });
  handlers->on<EventOnReceiveResponse>(
      [self](const EventOnReceiveResponse& record) { self->receiveResponse(record.response); });

  std::shared_ptr<ClientTransaction> transaction;
  switch (method_) {
    case SipMethod::INVITE:
      transaction = InviteClientTransaction::create(ua_, ua_->transport(), request_, handlers);
      break;
    case SipMethod::ACK:
      transaction = AckClientTransaction::create(ua_, ua_->transport(), request_, handlers);
      break;
    default:
      transaction = NonInviteClientTransaction::create(ua_, ua_->transport(), request_, handlers);
      break;
  }
  // After a challenge send() runs again, and this then replaces the transaction of the first try.
  clientTransaction_ = transaction;
  transaction->send();
}

void RequestSender::receiveResponse(const std::shared_ptr<IncomingResponse>& response) {
  const std::int64_t code = response->status_code.value_or(0);
  const Settings& settings = ua_->configuration();
  const bool challenge = code == 401 || code == 407;

  if (challenge && (settings.password || settings.ha1)) {
    const std::string_view challengeHeader =
        code == 401 ? "www-authenticate" : "proxy-authenticate";
    const std::string_view credentialsHeader =
        code == 401 ? "authorization" : "proxy-authorization";
    const std::optional<GrammarValue> parsed = response->parseHeader(challengeHeader);
    const std::shared_ptr<ParsedData> digest =
        parsed && parsed->isParsedData() ? parsed->parsedData() : nullptr;

    if (!digest) {
      logger().debug(std::to_string(code) +
                     " with wrong or missing challenge, cannot authenticate");
    } else if (!challenged_ || (!staled_ && digest->stale == true)) {
      // The first challenge is answered. A later one is answered only if it says stale=true and
      // staled_ is not yet set, which bounds the retries; otherwise repeated refusals would loop.
      if (!auth_) {
        auth_ = std::make_unique<DigestAuthentication>(Credentials{
            settings.authorization_user, settings.password, settings.realm, settings.ha1});
      }
      Challenge offered;
      offered.algorithm = digest->algorithm;
      offered.realm = digest->realm;
      offered.nonce = digest->nonce;
      offered.opaque = digest->opaque;
      offered.stale = digest->stale;
      // offered.qop stays unset when the challenge names none, and entries without a value are
      // skipped.
      if (!digest->qop.empty()) {
        std::vector<std::string> qop;
        for (const auto& value : digest->qop) {
          if (value) qop.push_back(*value);
        }
        offered.qop = std::move(qop);
      }

      if (auth_->authenticate(request_->method, offered, request_->ruri, request_->body)) {
        challenged_ = true;
        ua_->set("realm", auth_->realm().value_or(""));
        ua_->set("ha1", auth_->ha1());
        if (offered.stale) staled_ = true;

        // The change is made on a clone, so the request held by the earlier transaction stays as
        // sent. Number and header move together: after CSeq 5 the REGISTER goes out with 6 in
        // both.
        std::shared_ptr<OutgoingRequest> retry = request_->clone();
        retry->cseq += 1;
        retry->setHeader("cseq", std::to_string(retry->cseq) + " " +
                                     std::string(SipMethodHelper::getName(retry->method)));
        retry->setHeader(credentialsHeader, auth_->toString());
        request_ = std::move(retry);

        EventOnAuthenticated authenticated;
        authenticated.request = request_;
        // Emitted before sending, so an owner that counts CSeq itself has caught up when the
        // answer arrives.
        eventHandlers_->emit(authenticated);
        send();
        // Ends here so that the owner does not take the answered challenge for the final result.
        return;
      }
    }
  }

  EventOnReceiveResponse record;
  record.response = response;
  eventHandlers_->emit(record);
}

}  // namespace corvane
