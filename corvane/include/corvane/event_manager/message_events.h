#pragma once
// MESSAGE records, emitted on the user agent.
#include <corvane/event_manager/events.h>

namespace corvane {

class IncomingRequest;
class Message;

// An incoming MESSAGE was accepted.
struct EventNewMessage final : EventType {
  CORVANE_EVENT(EventNewMessage)
  std::shared_ptr<IncomingRequest> request;
  std::optional<Originator> originator;
  std::shared_ptr<Message> message;
};

}  // namespace corvane
