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

#include <functional>

#include <QSslConfiguration>
#include <QString>

#include "core/network/kazoo_api.h"
#include "core/settings/app_settings.h"
// One function per client builds its options from the settings record, the features' clients'
// options among them: one of the few places core/ reads features/ (scripts/check-dependencies
// lists them).
#include "features/contacts/data/firebase_contacts_config.h"
#include "features/queue/application/queue_session_manager.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

// The REST client reads the CA file again before each new connection (caFileReader).
KazooApiOptions kazooApiOptions(const AppSettings& settings);
// Serves the cloud identity client, the cloud contacts client and the profile-photo client;
// "configured" only when a cloud project and its API key are set. The CA file is read again
// before each new connection (caFileReader), as the REST client does; so does the queue socket
// with the queue CA file.
FirebaseContactsConfig firebaseContactsConfig(const AppSettings& settings);
QueueSessionManagerOptions queueSessionManagerOptions(const AppSettings& settings);
// "wss://" + the proxy host + ":" + its port (an IPv6 address in brackets): the voice
// credentials' WebSocket URL.
QString sipWebSocketUrl(const AppSettings& settings);

// The STUN and TURN servers of the settings, in that order; empty when none is set.
QList<VoiceIceServer> voiceIceServers(const AppSettings& settings);

// The TLS configuration of each connection attempt to the SIP proxy: the system's roots and the
// certificates of the SIP CA file as it reads now, so that a file put right at the same path is
// taken at the next attempt without a restart (caFileReader). Without a SIP CA file: none (the
// process's default configuration serves).
std::function<QSslConfiguration()> sipTlsConfiguration(const AppSettings& settings);

// Adds the SIP CA's certificates to the process's default TLS configuration, which the SIP
// stack's secure WebSocket verifies against, beside the system's roots (never instead of them).
// Only the first call changes anything; later ones return false. Call it before the first
// connection.
bool installSipTrust(const AppSettings& settings);

}  // namespace quillmarsh
