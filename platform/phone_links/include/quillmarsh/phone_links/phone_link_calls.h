#pragma once
// A host's side of the phone-links channel, the same on every system: "getPending" answered from
// the pending-link queue (unchanged), "acknowledge" taking a list of ids out of it, and the
// notices a host sends on its own ("available" on the phone-links channel, "willSleep" and
// "didWake" on the power-events channel). How a host makes itself the default handler of phone
// links ("chooseDefault") is its own.

#include <functional>
#include <string>

#include "quillmarsh/engine/method_channel.h"
#include "quillmarsh/phone_links/pending_link_queue.h"

namespace quillmarsh::host {

inline constexpr char kPhoneLinksChannel[] = "quillmarsh.desktop/phone_links";
inline constexpr char kPowerEventsChannel[] = "quillmarsh.desktop/power_events";

// Answers "chooseDefault", exactly once.
using ChooseDefaultHandler = std::function<void(MethodResultSink result)>;

// Answers one call of the phone-links channel, exactly once: "getPending" (the waiting links in
// queue order, each with "id", "uri" and "receivedAt"; the queue unchanged), "acknowledge" (every
// text of a list leaves the queue; anything else removes nothing), "chooseDefault" through
// `chooseDefault` (not implemented when it is empty); anything else is not implemented.
void HandlePhoneLinkCall(const MethodCall& call, MethodResultSink result, PendingLinkQueue& queue,
                         const ChooseDefaultHandler& chooseDefault);

// Tells the application that a link was queued; no answer is expected.
void SendLinkAvailable(MethodChannel& phoneLinks);

// Sends "willSleep" or "didWake" with null arguments and without waiting for an answer; nothing
// when the channel does not exist (before the window is created or after it is gone).
void SendPowerEvent(MethodChannel* powerEvents, const std::string& method);

}  // namespace quillmarsh::host
