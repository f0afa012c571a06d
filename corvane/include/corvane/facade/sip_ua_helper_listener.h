#pragma once
// What the facade (`SIPUAHelper`) tells its listener, the voice service: transport,
// registration and call notifications as plain records, NOTIFYs of its subscriptions, MESSAGEs
// and re-INVITE offers. The facade calls every listener in the order they were added, on a copy
// of the set, synchronously on the event loop.
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/facade/enums.h>

#include <memory>
#include <optional>

namespace corvane {

class Call;
class IncomingRefer;
class IncomingRequest;

// The stream type the session's stream events carry.
using CallMediaStreamPtr = decltype(EventStream::stream);

// One call notification. Unset fields are absent.
struct CallState {
  CallStateEnum state = CallStateEnum::CALL_INITIATION;
  // Set for PROGRESS, FAILED and ENDED.
  std::optional<ErrorCause> cause;
  // Set for PROGRESS, FAILED, ENDED, HOLD and STREAM.
  std::optional<Originator> originator;
  // Set for MUTED and UNMUTED: the audio flag of the mute event.
  std::optional<bool> audio;
  // Set for STREAM: the local or remote stream that became available.
  CallMediaStreamPtr stream;
};

struct RegistrationState {
  RegistrationStateEnum state = RegistrationStateEnum::NONE;
  // Absent for NONE.
  std::optional<ErrorCause> cause;
};

struct TransportState {
  TransportStateEnum state = TransportStateEnum::NONE;
  // Set for DISCONNECTED when the transport gave a cause.
  std::optional<ErrorCause> cause;
};

// A NOTIFY received on a subscription made through the facade.
struct Notify {
  std::shared_ptr<IncomingRequest> request;
};

class SipUaHelperListener {
 public:
  virtual ~SipUaHelperListener() = default;

  // The transport is connecting, connected or disconnected.
  virtual void transportStateChanged(const TransportState& state) = 0;
  // Registered, unregistered, or the registration failed.
  virtual void registrationStateChanged(const RegistrationState& state) = 0;
  // Every call event; the call already carries the new state.
  virtual void callStateChanged(const std::shared_ptr<Call>& call, const CallState& state) = 0;
  // A SIP MESSAGE arrived (the user agent's record of it).
  virtual void onNewMessage(const EventNewMessage& message) = 0;
  virtual void onNewNotify(const Notify& notify) = 0;
  // The peer sent a re-INVITE with an SDP offer; the event carries its accept and reject.
  virtual void onNewReinvite(const EventReInvite& event) = 0;
  // The peer asks to transfer the call to another party. The REFER is declined unless a
  // listener accepts it (now, or later while it keeps the handle); by default nobody does.
  virtual void onNewRefer(const std::shared_ptr<Call>& call,
                          const std::shared_ptr<IncomingRefer>& refer) {
    (void)call;
    (void)refer;
  }
};

}  // namespace corvane
