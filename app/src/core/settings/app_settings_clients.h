#pragma once
// The options of each client, built from the settings record, so that no caller spells an
// endpoint twice. Collaborators that are not settings (the gateway, the network stream, clocks,
// logs) are left for the caller to fill.
//
//   KazooApi api(vault, kazooApiOptions(settings));
//   auto identity = std::make_shared<FirebaseUserClient>(firebaseContactsConfig(settings), ...);
//   QueueSessionManagerOptions queue = queueSessionManagerOptions(settings);
//   queue.gateway = api; queue.network = ...;
//   installSipTrust(settings);                      // once, before the first SIP connection
//   credentials.webSocketUrl = sipWebSocketUrl(settings);

#include <QString>

#include "core/network/kazoo_api.h"
#include "core/settings/app_settings.h"
#include "features/contacts/data/firebase_contacts_config.h"
#include "features/queue/application/queue_session_manager.h"

namespace quillmarsh {

KazooApiOptions kazooApiOptions(const AppSettings& settings);
// Serves the cloud identity client, the cloud contacts client and the profile-photo client;
// "configured" only when a cloud project and its API key are set.
FirebaseContactsConfig firebaseContactsConfig(const AppSettings& settings);
QueueSessionManagerOptions queueSessionManagerOptions(const AppSettings& settings);
// "wss://" + the proxy host + ":" + its port (an IPv6 address in brackets): the voice
// credentials' WebSocket URL.
QString sipWebSocketUrl(const AppSettings& settings);

// Adds the SIP CA's certificates to the process's default TLS configuration, which the SIP
// stack's secure WebSocket verifies against, beside the system's roots (never instead of them).
// Only the first call changes anything; later ones return false. Call it before the first
// connection.
bool installSipTrust(const AppSettings& settings);

}  // namespace quillmarsh
