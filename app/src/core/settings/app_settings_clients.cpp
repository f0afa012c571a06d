/*
 * Translates one AppSettings record into the options, URLs and TLS settings that the REST, cloud
 * contacts, queue and SIP clients take. The option builders copy fields and hold no state; where a
 * CA file is configured they also pass on a callback from caFileReader beside the list already
 * loaded. SIP trust has two routes: sipTlsConfiguration builds a configuration for each attempt,
 * while installSipTrust changes the process default once, guarded by a static flag.
 */
#include "core/settings/app_settings_clients.h"

#include <memory>

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include "quillmarsh/http/trust_anchors.h"

namespace quillmarsh {

KazooApiOptions kazooApiOptions(const AppSettings& settings) {
  KazooApiOptions options;
  options.baseUrl = settings.kazooUrl;
  options.dashboardUrl = settings.dashboardUrl;
  options.extraCaCertificates = settings.caCertificates;
  if (!settings.caFile.isEmpty()) {
    options.extraCaCertificatesSource = caFileReader(settings.caFile, settings.caCertificates);
  }
  return options;
}

FirebaseContactsConfig firebaseContactsConfig(const AppSettings& settings) {
  FirebaseContactsConfig config;
  config.projectId = settings.cloudProject;
  config.apiKey = settings.cloudApiKey;
  config.functionsRegion = settings.functionsRegion;
  config.identityOrigin = settings.identityOrigin;
  config.tokenOrigin = settings.tokenOrigin;
  config.firestoreOrigin = settings.firestoreOrigin;
  config.storageOrigin = settings.storageOrigin;
  config.functionsBaseUrl = settings.functionsUrl;
  // Both values are needed: a project without an API key, or a key without a project, counts as
  // not configured even though the other fields are filled.
  config.configured = !settings.cloudProject.isEmpty() && !settings.cloudApiKey.isEmpty();
  config.extraCaCertificates = settings.caCertificates;
  if (!settings.caFile.isEmpty()) {
    config.extraCaCertificatesSource = caFileReader(settings.caFile, settings.caCertificates);
  }
  return config;
}

QueueSessionManagerOptions queueSessionManagerOptions(const AppSettings& settings) {
  QueueSessionManagerOptions options;
  options.socketUrl = settings.queueEventsUrl;
  options.extraCaCertificates = settings.queueCaCertificates;
  if (!settings.queueCaFile.isEmpty()) {
    options.extraCaCertificatesSource =
        caFileReader(settings.queueCaFile, settings.queueCaCertificates);
  }
  return options;
}

QString sipWebSocketUrl(const AppSettings& settings) {
  QHostAddress address;
  const bool v6 = address.setAddress(settings.sipProxyHost) &&
                  address.protocol() == QAbstractSocket::IPv6Protocol;
  const QString host = v6 ? u'[' + settings.sipProxyHost + u']' : settings.sipProxyHost;
  return QStringLiteral("wss://") + host + u':' + QString::number(settings.sipProxyPort);
}

QList<VoiceIceServer> voiceIceServers(const AppSettings& settings) {
  QList<VoiceIceServer> servers;
  if (!settings.stunUrl.isEmpty()) servers.append(VoiceIceServer{.url = settings.stunUrl});
  if (!settings.turnUrl.isEmpty()) {
    servers.append(VoiceIceServer{.url = settings.turnUrl,
                                  .username = settings.turnUsername,
                                  .credential = settings.turnCredential});
  }
  return servers;
}

std::function<QSslConfiguration()> sipTlsConfiguration(const AppSettings& settings) {
  // The empty function means "use the default configuration"; a caller must test it before calling
  // it.
  if (settings.sipCaFile.isEmpty()) return {};
  return [anchors = caFileReader(settings.sipCaFile, settings.sipCaCertificates)] {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // In place of every anchor the default configuration names: the system's and the file's.
    configuration.setCaCertificates(systemTrustAnchorsWith(anchors()));
    return configuration;
  };
}

bool installSipTrust(const AppSettings& settings) {
  static bool installed = false;
  if (installed) return false;
  // Set before the certificates are looked at, so a first call without any also uses up the single
  // installation and still returns true.
  installed = true;
  if (settings.sipCaCertificates.isEmpty()) return true;
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  // Setting anchors ends the on-demand loading of the system's roots: name them explicitly.
  configuration.setCaCertificates(systemTrustAnchorsWith(settings.sipCaCertificates));
  // Qt applies a new default only to sockets created afterwards, hence the need to run before the
  // first connection.
  QSslConfiguration::setDefaultConfiguration(configuration);
  return true;
}

}  // namespace quillmarsh
