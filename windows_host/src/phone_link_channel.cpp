/*
 * Joins the "chooseDefault" call to the registration and the Default Apps page.
 * HandlePhoneLinkCall gives the shared overload a callback that runs ChooseDefault, which moves
 * through registration, then the page, and answers the sink once on whichever path it leaves by.
 */
#include "phone_link_channel.h"

#include <utility>

namespace quillmarsh::host {
namespace {

void ChooseDefault(MethodResultSink result, const PhoneLinkServices& services) {
  const RegistrationResult registration = services.registerPhoneLinks();
  const EncodableValue details = std::int32_t{registration.code};
  // Tested before the codes: a conflict carries a failure code too and would otherwise get the
  // general "Could not set up" text.
  if (registration.conflict) {
    result.error("phone_link_registration_conflict",
                 "Another Quillmarsh installation owns this phone-link setup. Contact support to "
                 "switch installations.",
                 details);
    return;
  }
  if (registration.code == kErrorAccessDenied) {
    result.error("phone_link_registration_failed",
                 "Windows blocked phone-link setup. Check your account permissions or contact "
                 "your administrator.",
                 details);
    return;
  }
  if (registration.code != kErrorSuccess) {
    result.error("phone_link_registration_failed",
                 "Could not set up phone links. Try again or contact support.", details);
    return;
  }
  // The registration stays whether or not the page opens.
  if (services.openInShell(kDefaultAppsSettingsAddress) > 32) {
    result.success("Choose Quillmarsh for TEL and CALLTO in Default Apps.");
    return;
  }
  // Registration has succeeded here, so the message gives the manual way to the page and no error
  // code.
  result.error("settings_failed",
               "Phone links are ready. Open Windows Settings > Apps > Default apps and choose "
               "Quillmarsh for TEL and CALLTO.");
}

}  // namespace

void HandlePhoneLinkCall(const MethodCall& call, MethodResultSink result, PendingLinkQueue& queue,
                         const PhoneLinkServices& services) {
  // The callback holds services by reference, so it may run only while the caller's object lives.
  HandlePhoneLinkCall(call, std::move(result), queue, [&services](MethodResultSink sink) {
    ChooseDefault(std::move(sink), services);
  });
}

}  // namespace quillmarsh::host
