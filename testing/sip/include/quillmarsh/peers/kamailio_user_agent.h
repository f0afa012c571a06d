#pragma once
// The settings of a user agent that registers one of a private Kamailio's users over its plain
// WebSocket, as the tests' own phones do. Header-only: only the targets that link corvane use it.

#include <string>

#include <corvane/facade/ua_settings.h>

#include "quillmarsh/peers/kamailio_fixture.h"

namespace quillmarsh::peers {

// A user agent for `username` (one of the fixture's users): its own address and password, the
// fixture's domain as the realm, and no ICE servers (everything is on the loopback).
inline corvane::UaSettings userAgentSettingsFor(const KamailioFixture& kamailio,
                                                const std::string& username) {
  corvane::UaSettings settings;
  settings.uri = kamailio.addressOf(username);
  settings.webSocketUrl = kamailio.wsUrl();
  settings.transportType = corvane::TransportType::WS;
  settings.realm = kamailio.domain();
  settings.authorizationUser = username;
  settings.password = kamailio.user(username).password;
  settings.displayName = username;
  settings.iceServers.clear();
  return settings;
}

}  // namespace quillmarsh::peers
