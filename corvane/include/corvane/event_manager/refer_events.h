#pragma once
// REFER records, emitted on the REFER subscriber of an outgoing REFER.
#include <corvane/event_manager/events.h>

namespace corvane {

class IncomingRequest;
class IncomingResponse;

// The NOTIFY's sipfrag status is 100.
struct EventReferTrying final : EventType {
  CORVANE_EVENT(EventReferTrying)
  std::shared_ptr<IncomingRequest> request;
};

// The sipfrag status is another 1xx.
struct EventReferProgress final : EventType {
  CORVANE_EVENT(EventReferProgress)
  std::shared_ptr<IncomingRequest> request;
};

// The sipfrag status is 2xx.
struct EventReferAccepted final : EventType {
  CORVANE_EVENT(EventReferAccepted)
  std::optional<std::string> statusLine;
  std::shared_ptr<IncomingRequest> request;
};

// The sipfrag status is 300 or above.
struct EventReferFailed final : EventType {
  CORVANE_EVENT(EventReferFailed)
  std::shared_ptr<IncomingRequest> request;
  std::optional<std::string> statusLine;
};

// The REFER request got a 2xx.
struct EventReferRequestSucceeded final : EventType {
  CORVANE_EVENT(EventReferRequestSucceeded)
};

// The REFER request failed; no response on time-out, transport or dialog error.
struct EventReferRequestFailed final : EventType {
  CORVANE_EVENT(EventReferRequestFailed)
  std::shared_ptr<IncomingResponse> response;
};

}  // namespace corvane
