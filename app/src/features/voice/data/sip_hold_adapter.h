#pragma once
// Puts one call on hold or takes it off hold, and tells whether the peer really confirmed it:
// the re-INVITE's 2xx within 10 seconds. The voice service serialises hold changes itself and
// shows its own text when this answers false.
//
//   const bool held = co_await SipHoldAdapter::setHeld(call, true);
//
// Never throws: a failure is logged as a warning ("sip_hold_adapter.setHeld") and answers false.

#include <chrono>
#include <memory>

#include <QCoro/QCoroTask>

#include <corvane/facade/call.h>

namespace quillmarsh {

class SipHoldAdapter {
 public:
  // How long the peer has to confirm the change.
  static constexpr std::chrono::milliseconds kConfirmationTimeout{10000};

  // True when the call ends up in the asked local hold state by a confirmed re-INVITE, or was in
  // it already (nothing is sent then). False when the session refuses (not established, another
  // offer in progress), is canceled or terminated, when the call fails or ends first, and when no
  // confirmation comes within kConfirmationTimeout; a confirmation after that changes nothing.
  static QCoro::Task<bool> setHeld(std::shared_ptr<corvane::Call> call, bool held);
};

}  // namespace quillmarsh
