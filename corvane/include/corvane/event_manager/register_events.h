#pragma once
// Registration records, emitted on the user agent by the registrator.
#include <corvane/event_manager/events.h>

namespace corvane {

// The first 2xx of a registration: the code, the cause "registered" and the reason phrase.
struct EventRegistered final : EventType {
  CORVANE_EVENT(EventRegistered)
  std::optional<ErrorCause> cause;
};

// The registration ended; cause "unregistered" unless the caller gave one.
struct EventUnregister final : EventType {
  CORVANE_EVENT(EventUnregister)
  std::optional<ErrorCause> cause;
};

// A REGISTER attempt failed.
struct EventRegistrationFailed final : EventType {
  CORVANE_EVENT(EventRegistrationFailed)
  std::optional<ErrorCause> cause;
};

// The refresh time came and someone listens for it (who then refreshes).
struct EventRegistrationExpiring final : EventType {
  CORVANE_EVENT(EventRegistrationExpiring)
};

}  // namespace corvane
