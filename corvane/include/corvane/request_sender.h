#pragma once
// Sends one request in a client transaction of the kind its method needs, answers a digest
// challenge (401 or 407) by sending a copy with credentials, and hands every other outcome to
// the event handlers of the request's owner:
//
//   auto sender = RequestSender::create(ua, request, handlers);
//   sender->send();
//   // handlers: EventOnReceiveResponse, EventOnAuthenticated (just before an authenticated
//   // re-send), EventOnRequestTimeout, EventOnTransportError
//
// A request is answered with credentials at most twice: for the first challenge, and once
// more when a later challenge says the nonce was stale while no challenge carrying the stale
// parameter has been answered yet. Any other challenge reaches the owner as a response. After
// a computation the user agent keeps the realm and the HA1 and forgets the plain password.
//
// The sender keeps itself alive through the handlers it registers on its transactions, so an
// owner may drop it once it has sent.
#include <corvane/digest_authentication.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/sip_message.h>

#include <memory>

namespace corvane {

class UA;
class ClientTransaction;

class RequestSender : public std::enable_shared_from_this<RequestSender> {
 public:
  // When the user agent is closed (`userClosed`), EventOnTransportError is emitted on the
  // owner's handlers at once, and the request is never sent.
  static std::shared_ptr<RequestSender> create(UA* ua, std::shared_ptr<OutgoingRequest> request,
                                               std::shared_ptr<EventManager> eventHandlers);

  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;

  // Sends (or sends again) the current request in a new client transaction.
  void send();

  // The current request; a modified copy after each authenticated re-send.
  const std::shared_ptr<OutgoingRequest>& request() const { return request_; }
  // The transaction of the latest send while it is alive (the user agent's bag holds the
  // stateful kinds until they terminate); null before the first send.
  std::shared_ptr<ClientTransaction> clientTransaction() const { return clientTransaction_.lock(); }

 private:
  RequestSender(UA* ua, std::shared_ptr<OutgoingRequest> request,
                std::shared_ptr<EventManager> eventHandlers);
  // What the sender does with each response its transaction passes up.
  void receiveResponse(const std::shared_ptr<IncomingResponse>& response);

  UA* ua_;
  std::shared_ptr<EventManager> eventHandlers_;
  SipMethod method_;
  std::shared_ptr<OutgoingRequest> request_;
  std::unique_ptr<DigestAuthentication> auth_;
  bool challenged_ = false;
  bool staled_ = false;
  std::weak_ptr<ClientTransaction> clientTransaction_;
  // Made while the user agent was closed: reported at once, never sent.
  bool closedAtCreation_ = false;
};

}  // namespace corvane
