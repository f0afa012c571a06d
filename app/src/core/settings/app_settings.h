#pragma once
// Every endpoint and constant the clients and controllers read, in one record: the compiled-in
// defaults, then "endpoints.json" in the application-support folder, then the QUILLMARSH_*
// variables (named as `local_platform` prints them), each layer overriding the last.
//
//   AppSettings settings = loadAppSettings();          // throws AppSettingsException
//   KazooApi api(vault, kazooApiOptions(settings));    // app_settings_clients.h
//
// A malformed file or value fails the load with one sentence naming the file or variable and the
// key; the file is only ever read. An unknown key of the file is logged as a warning and ignored,
// so a newer version's file still loads. The one secret is the TURN server's credential, which is
// registered with the log's redactor (with the TURN user name) before anything is logged; the
// cloud API key is a public project key, and the log shows only its first four characters.

#include <functional>
#include <cstdint>
#include <exception>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

namespace quillmarsh {

class AppLog;

// The failure of a load; `message` is the one sentence shown and logged.
class AppSettingsException : public std::exception {
 public:
  explicit AppSettingsException(QString message)
      : message_(std::move(message)), what_(message_.toUtf8()) {}
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return what_.constData(); }

 private:
  QString message_;
  QByteArray what_;
};

struct AppSettings {
  // The file of the middle layer, in the application-support folder (the diagnostics folder keeps
  // its own "settings.json").
  static constexpr auto kFileName = "endpoints.json";
  // The platform's WebRTC SIP proxy is a secure WebSocket on this port unless the host names
  // another.
  static constexpr std::uint16_t kSipProxyPort = 5065;

  // The telephony platform's REST API: HTTPS, port 8443, path "/v2".
  QString kazooUrl = QStringLiteral("https://api.quillmarsh.example:8443/v2");
  // The dashboard sent with a password recovery ("ui_url"); empty when there is none.
  QString dashboardUrl{};

  // The cloud project (empty: the cloud contacts and photos are not configured), its public web
  // API key and the region of its functions.
  QString cloudProject{};
  QString cloudApiKey{};
  QString functionsRegion = QStringLiteral("us-central1");
  // Origins of the identity service, its token service, the document database and the file
  // storage; QUILLMARSH_CLOUD_ORIGIN sets all four.
  QString identityOrigin = QStringLiteral("https://identitytoolkit.googleapis.com");
  QString tokenOrigin = QStringLiteral("https://securetoken.googleapis.com");
  QString firestoreOrigin = QStringLiteral("https://firestore.googleapis.com");
  QString storageOrigin = QStringLiteral("https://firebasestorage.googleapis.com");
  // The base URL of the cloud functions; "{region}" and "{project}" stand for the values above.
  QString functionsUrl = QStringLiteral("https://{region}-{project}.cloudfunctions.net");

  // The queue-events socket: "wss://" + host + ":5443", no path.
  QString queueEventsUrl = QStringLiteral("wss://queue.quillmarsh.example:5443");
  // The WebRTC SIP proxy's host and port.
  QString sipProxyHost = QStringLiteral("sip.quillmarsh.example");
  std::uint16_t sipProxyPort = kSipProxyPort;
  // The three-way conference service's base URL and the support site.
  QString conferenceUrl = QStringLiteral("https://conference.quillmarsh.example");
  QString supportUrl = QStringLiteral("https://support.quillmarsh.example");

  // CA files (PEM) whose certificates are trusted in addition to the system's roots: for the
  // HTTPS services, the queue-events socket and the SIP proxy. Empty: the system's roots only.
  QString caFile{};
  QString queueCaFile{};
  QString sipCaFile{};
  // Their certificates, read when the settings were loaded.
  QList<QSslCertificate> caCertificates{};
  QList<QSslCertificate> queueCaCertificates{};
  QList<QSslCertificate> sipCaCertificates{};

  // The ICE servers of every call's peer connections. None by default: a call then offers the
  // machine's own addresses and those the platform's media server learns from them, and no
  // server the user did not name is asked for anything. A STUN server is "stun:", host and
  // optional port; a TURN server "turn:" or "turns:", host, optional port and an optional
  // "?transport=udp" or "tcp", and needs its user name and credential. The value "none" in a
  // later layer clears a server an earlier one set.
  QString stunUrl{};
  QString turnUrl{};
  QString turnUsername{};
  // A secret: registered with the log's redactor as the settings load, never logged, never part
  // of a failure's sentence.
  QString turnCredential{};

  // The layers that set something, in order: "defaults", the file's path, "environment".
  QStringList sources{};
};

struct AppSettingsSources {
  // The folder of "endpoints.json"; when empty, applicationSupportFolder(). A missing file is no
  // error.
  QString supportFolder{};
  // The environment variables to read; when empty, the process's own.
  std::optional<QProcessEnvironment> environment{};
  // Warnings (unknown keys) and the summary of what was loaded; AppLog::instance() when null.
  AppLog* log = nullptr;
};

// The three layers; throws AppSettingsException with the sentence of the first bad input.
AppSettings loadAppSettings(const AppSettingsSources& sources = {});

// "https://…" and "http://…" only to 127.0.0.0/8 or ::1; "wss://…" and "ws://…" likewise. Exposed
// for the clients that take one more URL of the same kind later.
bool isSecureOrLoopbackUrl(const QString& text, bool webSocket);

// The API key as the log may show it: its first four characters and an ellipsis.
QString abbreviatedApiKey(const QString& key);

// The certificates of the CA file at `path` as it reads at each call, beginning with
// `certificates` (what the settings read at load). A file that cannot be read at that moment, or
// holds no PEM certificate (while it is being written), leaves the last good certificates.
std::function<QList<QSslCertificate>()> caFileReader(const QString& path,
                                                     QList<QSslCertificate> certificates);

}  // namespace quillmarsh
