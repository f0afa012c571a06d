#pragma once
// The enumerations the facade and the call sessions share, each with its text form: the
// enumeration's name, a point and the value's name ("CallStateEnum.CONFIRMED"), as log lines
// print them. Declaration orders are fixed, since each text form is found by the value's
// position in its declaration.
//
// Also declared elsewhere and given their text forms here: `Originator` and `Direction`
// (event records), `DtmfMode` (settings). `TransportType` has its own in config.h.
#include <corvane/event_manager/events.h>
#include <corvane/settings.h>

#include <string>

namespace corvane {

// The kind of a call notification (`CallState::state`).
enum class CallStateEnum {
  STREAM,
  UNMUTED,
  MUTED,
  CONNECTING,
  PROGRESS,
  FAILED,
  ENDED,
  ACCEPTED,
  CONFIRMED,
  REFER,
  HOLD,
  UNHOLD,
  CALL_INITIATION
};

enum class RegistrationStateEnum { NONE, REGISTRATION_FAILED, REGISTERED, UNREGISTERED };

enum class TransportStateEnum { NONE, CONNECTING, CONNECTED, DISCONNECTED };

// The role of a local description in a negotiation.
enum class SdpType { offer, answer };

std::string toString(CallStateEnum value);
std::string toString(RegistrationStateEnum value);
std::string toString(TransportStateEnum value);
std::string toString(SdpType value);
std::string toString(Originator value);
std::string toString(Direction value);
std::string toString(DtmfMode value);

}  // namespace corvane
