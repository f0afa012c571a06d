#pragma once
// OPTIONS records, emitted on the user agent.
#include <corvane/event_manager/events.h>

namespace corvane {

class IncomingRequest;
class Options;

// An incoming OPTIONS was accepted.
struct EventNewOptions final : EventType {
  CORVANE_EVENT(EventNewOptions)
  std::shared_ptr<IncomingRequest> request;
  std::shared_ptr<Options> options;
};

}  // namespace corvane
