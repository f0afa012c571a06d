#pragma once
// The base of every event record, the failure record `ErrorCause`, the base of call records and
// the two enumerations records carry.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class RTCSession;

// Who caused an event.
enum class Originator { local, remote, system };
// The direction of a call or a MESSAGE.
enum class Direction { outgoing, incoming };

// The base of all event records. Records are plain values made for one emission and shared by
// all its handlers; every record type can be made empty, so that an empty record selects the
// type (`on`, `remove`, `hasListeners`).
class EventType {
 public:
  virtual ~EventType() = default;
  // The record's type name, as log lines print it ("EventRegistered").
  virtual std::string_view typeName() const = 0;
  // The record's self-check, run by `emit` before delivery; nothing by default.
  virtual void sanityCheck() const {}
};

// Declares a record type's name; put it first in the record's body.
#define CORVANE_EVENT(Name)                            \
  static constexpr std::string_view kTypeName = #Name; \
  std::string_view typeName() const override {         \
    return kTypeName;                                  \
  }

// Status code, cause text and reason phrase of a failure. The cause is one of the stack's cause
// texts (constants.h) or a text of the emitting part.
struct ErrorCause {
  std::optional<std::int64_t> status_code;
  std::optional<std::string> cause;
  std::optional<std::string> reason_phrase;

  // "Code: [408], Cause: Request Timeout, Reason: Request Timeout"; an absent field prints null.
  std::string toString() const;
};

// The base of call-level records: the session the event concerns.
class CallEvent : public EventType {
 public:
  std::shared_ptr<RTCSession> session;
};

}  // namespace corvane
