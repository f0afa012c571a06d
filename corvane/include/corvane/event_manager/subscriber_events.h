#pragma once
// Subscription records, emitted on the subscriber.
#include <corvane/event_manager/events.h>

namespace corvane {

class IncomingRequest;

// The first 2xx to the SUBSCRIBE created the dialog.
struct EventAccepted final : EventType {
  CORVANE_EVENT(EventAccepted)
};

// A NOTIFY moved the subscription to pending.
struct EventPending final : EventType {
  CORVANE_EVENT(EventPending)
};

// A NOTIFY moved the subscription to active.
struct EventActive final : EventType {
  CORVANE_EVENT(EventActive)
};

// A NOTIFY with a body was accepted.
struct EventNotify final : EventType {
  CORVANE_EVENT(EventNotify)
  std::shared_ptr<IncomingRequest> request;
};

// The subscription ended; the "reason" of the final Subscription-State when there was one.
struct EventTerminated final : EventType {
  CORVANE_EVENT(EventTerminated)
  std::optional<std::string> reason;
};

}  // namespace corvane
