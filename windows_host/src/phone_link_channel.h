#pragma once
// The program's side of the two method channels to the application: the phone-links channel,
// answered from the pending-link queue (quillmarsh_phone_links, shared with the Linux host) and,
// for "chooseDefault", by the per-user registration; and the power-events channel, on which the
// program only sends.

#include <cstdint>
#include <functional>
#include <string>

#include "phone_link_registration.h"
#include "quillmarsh/engine/method_channel.h"
#include "quillmarsh/phone_links/pending_link_queue.h"
#include "quillmarsh/phone_links/phone_link_calls.h"

namespace quillmarsh::host {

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

}  // namespace quillmarsh::host
