#pragma once
// Records the stack's own parts emit to one another (transactions, request senders, dialogs,
// call sessions). Two names keep their historical spelling: EventOnFialed and
// EventCreateAnswerFialed.
#include <corvane/event_manager/events.h>

#include <exception>
#include <functional>

namespace corvane {

class IncomingRequest;
class IncomingResponse;
class OutgoingRequest;

// A transaction changed its state (emitted on the transaction).
struct EventStateChanged final : EventType {
  CORVANE_EVENT(EventStateChanged)
};

struct EventNewTransaction final : EventType {
  CORVANE_EVENT(EventNewTransaction)
};

struct EventTransactionDestroyed final : EventType {
  CORVANE_EVENT(EventTransactionDestroyed)
};

// A NOTIFY outside any dialog, before the user agent answers it 200.
struct EventSipEvent final : EventType {
  CORVANE_EVENT(EventSipEvent)
  std::shared_ptr<IncomingRequest> request;
};

// An incoming SUBSCRIBE outside a dialog that the user agent does not refuse.
struct EventOnNewSubscribe final : EventType {
  CORVANE_EVENT(EventOnNewSubscribe)
  std::shared_ptr<IncomingRequest> request;
};

struct EventOnReceiveResponse final : EventType {
  CORVANE_EVENT(EventOnReceiveResponse)
  std::shared_ptr<IncomingResponse> response;
};

// The request about to be sent again with credentials.
struct EventOnAuthenticated final : EventType {
  CORVANE_EVENT(EventOnAuthenticated)
  std::shared_ptr<OutgoingRequest> request;
};

struct EventOnRequestTimeout final : EventType {
  CORVANE_EVENT(EventOnRequestTimeout)
};

struct EventOnTransportError final : EventType {
  CORVANE_EVENT(EventOnTransportError)
};

struct EventOnSuccessResponse final : EventType {
  CORVANE_EVENT(EventOnSuccessResponse)
  std::shared_ptr<IncomingResponse> response;
};

struct EventOnErrorResponse final : EventType {
  CORVANE_EVENT(EventOnErrorResponse)
  std::shared_ptr<IncomingResponse> response;
};

struct EventOnDialogError final : EventType {
  CORVANE_EVENT(EventOnDialogError)
};

struct EventSucceeded final : EventType {
  CORVANE_EVENT(EventSucceeded)
  std::shared_ptr<IncomingResponse> response;
};

// DTMF sending failed.
struct EventOnFialed final : EventType {
  CORVANE_EVENT(EventOnFialed)
};

// Just before the initial INVITE is sent.
struct EventSending final : EventType {
  CORVANE_EVENT(EventSending)
  std::shared_ptr<OutgoingRequest> request;
};

struct EventSdp final : EventType {
  CORVANE_EVENT(EventSdp)
};

struct EventIceCandidate final : EventType {
  CORVANE_EVENT(EventIceCandidate)
};

struct EventPeerConnection final : EventType {
  CORVANE_EVENT(EventPeerConnection)
};

struct EventGetUserMediaFailed final : EventType {
  CORVANE_EVENT(EventGetUserMediaFailed)
};

struct EventCreateOfferFailed final : EventType {
  CORVANE_EVENT(EventCreateOfferFailed)
};

struct EventCreateAnswerFialed final : EventType {
  CORVANE_EVENT(EventCreateAnswerFialed)
};

struct EventSetLocalDescriptionFailed final : EventType {
  CORVANE_EVENT(EventSetLocalDescriptionFailed)
};

struct EventSetRemoteDescriptionFailed final : EventType {
  CORVANE_EVENT(EventSetRemoteDescriptionFailed)
};

// The outgoing call's own work failed after connect() had returned (emitted on the session, whose
// handlers the call options gave): the caller learns of a failure nothing else reports, such as a
// peer connection the engine could not make before the call was announced.
struct EventConnectFailed final : EventType {
  CORVANE_EVENT(EventConnectFailed)
  std::exception_ptr error;
};

// Just before EventCallFailed.
struct EventFailedUnderScore final : EventType {
  CORVANE_EVENT(EventFailedUnderScore)
  std::optional<ErrorCause> cause;
};

struct EventNewDTMF final : EventType {
  CORVANE_EVENT(EventNewDTMF)
  std::shared_ptr<IncomingRequest> request;
};

struct EventNewInfo final : EventType {
  CORVANE_EVENT(EventNewInfo)
  std::shared_ptr<IncomingRequest> request;
};

struct EventUpdate final : EventType {
  CORVANE_EVENT(EventUpdate)
  std::shared_ptr<IncomingRequest> request;
};

struct EventReplaces final : EventType {
  CORVANE_EVENT(EventReplaces)
  std::shared_ptr<IncomingRequest> request;
};

// An incoming re-INVITE with an SDP offer, and the operations that accept or reject it.
struct EventReInvite final : EventType {
  CORVANE_EVENT(EventReInvite)
  std::shared_ptr<IncomingRequest> request;
  std::optional<bool> hasAudio;
  std::optional<bool> hasVideo;
  std::function<void()> accept;
  std::function<void()> reject;
};

}  // namespace corvane
