#pragma once
// Transport records, emitted on the user agent.
#include <corvane/event_manager/events.h>

namespace corvane {

// The transport starts connecting.
struct EventSocketConnecting final : EventType {
  CORVANE_EVENT(EventSocketConnecting)
};

// The transport connected.
struct EventSocketConnected final : EventType {
  CORVANE_EVENT(EventSocketConnected)
};

// The transport was lost or closed.
struct EventSocketDisconnected final : EventType {
  CORVANE_EVENT(EventSocketDisconnected)
  std::optional<ErrorCause> cause;
};

}  // namespace corvane
