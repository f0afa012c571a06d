/*
 * Turns the configured session refresh method text into a SipMethod.
 */
#include <corvane/facade/ua_settings.h>
#include <corvane/utils.h>

namespace corvane {

// Case is ignored: "invite" gives INVITE; any other text, even empty, silently gives UPDATE.
SipMethod UaSettings::sessionTimersRefreshMethodEnum() const {
  return utils::toUpperAscii(sessionTimersRefreshMethod) == "INVITE" ? SipMethod::INVITE
                                                                     : SipMethod::UPDATE;
}

}  // namespace corvane
