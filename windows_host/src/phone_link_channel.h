#pragma once
// The program's side of the two method channels to the application: the phone-links channel,
// answered from the pending-link queue and by the per-user registration, and the power-events
// channel, on which the program only sends.

#include <cstdint>
#include <functional>
#include <string>

#include "pending_link_queue.h"
#include "phone_link_registration.h"
#include "quillmarsh/engine/method_channel.h"

namespace quillmarsh::host {

inline constexpr char kPhoneLinksChannel[] = "quillmarsh.desktop/phone_links";
inline constexpr char kPowerEventsChannel[] = "quillmarsh.desktop/power_events";

// Where the user picks the default handler; "registeredAppUser" is the name under
// Software\RegisteredApplications.
inline constexpr wchar_t kDefaultAppsSettingsAddress[] =
    L"ms-settings:defaultapps?registeredAppUser=Quillmarsh.Softphone";

// What "chooseDefault" does beyond the channel.
struct PhoneLinkServices {
  // Runs the per-user registration (PhoneLinkRegistration).
  std::function<RegistrationResult()> registerPhoneLinks;
  // Opens an address through the shell (verb "open", shown normally) and returns the shell's
  // result, which counts as success above 32.
  std::function<std::intptr_t(const std::wstring& address)> openInShell;
};

// Answers one call of the phone-links channel, exactly once: "getPending" (the waiting links,
// queue unchanged), "acknowledge" (a list of ids leave the queue), "chooseDefault" (registration,
// then the Default Apps page); anything else is not implemented.
void HandlePhoneLinkCall(const MethodCall& call, MethodResultSink result, PendingLinkQueue& queue,
                         const PhoneLinkServices& services);

// Tells the application that a link was queued; no answer is expected.
void SendLinkAvailable(MethodChannel& phoneLinks);

// Sends "willSleep" or "didWake" with null arguments and without waiting for an answer; nothing
// when the channel does not exist (before the window is created or after it is gone).
void SendPowerEvent(MethodChannel* powerEvents, const std::string& method);

}  // namespace quillmarsh::host
