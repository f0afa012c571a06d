// The settings' three layers (defaults, "endpoints.json", QUILLMARSH_* variables), the sentences
// of bad input (and the file left byte-identical), unknown keys, and the client options built
// from the record.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "core/settings/app_settings.h"
#include "core/settings/app_settings_clients.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/testing/throwaway_certificate.h"

namespace quillmarsh {
namespace {

using testing::readFile;

class AppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    log_ = std::make_unique<AppLog>(AppLogOptions{.supportFolder = folder_.filePath("log")});
    // Every line from info up, so that the summary of a load shows too.
    testing::awaitTask(log_->setCapture({.enabled = true, .level = LogSeverity::info}));
  }

  QString settingsPath() const { return QDir(folder_.path()).filePath("endpoints.json"); }

  void writeSettings(const QByteArray& bytes) {
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

  QString writeCaFile(const QString& name, const QSslCertificate& certificate) {
    const QString path = QDir(folder_.path()).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(certificate.toPem());
    return path;
  }

  AppSettings load(const QProcessEnvironment& environment = QProcessEnvironment()) {
    return loadAppSettings(
        {.supportFolder = folder_.path(), .environment = environment, .log = log_.get()});
  }

  // The sentence of a failed load, or "" when it loaded.
  QString failure(const QProcessEnvironment& environment = QProcessEnvironment()) {
    try {
      load(environment);
    } catch (const AppSettingsException& error) {
      return error.message();
    }
    return {};
  }

  bool logHas(LogSeverity severity, const QString& text) {
    for (const AppLogEntry& entry : log_->entries()) {
      if (entry.level() == severity && entry.text().contains(text)) return true;
    }
    return false;
  }

  int errorCount() {
    int count = 0;
    for (const AppLogEntry& entry : log_->entries()) {
      if (entry.level() == LogSeverity::error &&
          entry.text().contains("app_settings.load Settings not loaded: The ")) {
        ++count;
      }
    }
    return count;
  }

  QTemporaryDir folder_;
  std::unique_ptr<AppLog> log_;
};

QProcessEnvironment environmentOf(const std::vector<std::pair<QString, QString>>& values) {
  QProcessEnvironment environment;
  for (const auto& [name, value] : values) environment.insert(name, value);
  return environment;
}

// One setting through the layers: what the record shows with the defaults alone, with the file,
// and with the file and the variable.
struct LayerCase {
  const char* key;
  const char* variable;
  QString fileValue;
  QString variableValue;
  std::function<QString(const AppSettings&)> read;
  QString defaultValue;
  // What the record shows for fileValue and variableValue, when not those texts themselves.
  QString fileShown{};
  QString variableShown{};
};

TEST_F(AppSettingsTest, EachLayerOverridesTheLast) {
  const std::vector<LayerCase> cases = {
      {"kazooUrl", "QUILLMARSH_KAZOO_URL", "https://file.test:8443/v2", "http://127.0.0.1:9/v2",
       [](const AppSettings& s) { return s.kazooUrl; }, "https://api.quillmarsh.example:8443/v2"},
      {"cloudOrigin", "QUILLMARSH_CLOUD_ORIGIN", "https://cloud.file.test", "http://[::1]:7",
       [](const AppSettings& s) {
         return s.identityOrigin + ' ' + s.tokenOrigin + ' ' + s.firestoreOrigin + ' ' +
                s.storageOrigin;
       },
       "https://identitytoolkit.googleapis.com https://securetoken.googleapis.com "
       "https://firestore.googleapis.com https://firebasestorage.googleapis.com",
       "https://cloud.file.test https://cloud.file.test https://cloud.file.test "
       "https://cloud.file.test",
       "http://[::1]:7 http://[::1]:7 http://[::1]:7 http://[::1]:7"},
      {"functionsUrl", "QUILLMARSH_FUNCTIONS_URL", "https://fn.file.test/x",
       "https://127.0.0.1:5/functions/local-p", [](const AppSettings& s) { return s.functionsUrl; },
       "https://{region}-{project}.cloudfunctions.net"},
      {"cloudProject", "QUILLMARSH_CLOUD_PROJECT", "file-project", "env-project",
       [](const AppSettings& s) { return s.cloudProject; }, ""},
      {"cloudApiKey", "QUILLMARSH_CLOUD_API_KEY", "AIzaFile", "AIzaEnv",
       [](const AppSettings& s) { return s.cloudApiKey; }, ""},
      {"queueEventsUrl", "QUILLMARSH_QUEUE_EVENTS_URL", "wss://queue.file.test:5443",
       "ws://127.0.0.9:4", [](const AppSettings& s) { return s.queueEventsUrl; },
       "wss://queue.quillmarsh.example:5443"},
      {"sipProxy", "QUILLMARSH_SIP_PROXY", "Sip.File.Test", "[::1]:7443",
       [](const AppSettings& s) { return s.sipProxyHost + ' ' + QString::number(s.sipProxyPort); },
       "sip.quillmarsh.example 5065", "sip.file.test 5065", "::1 7443"},
      {"conferenceUrl", "QUILLMARSH_CONFERENCE_URL", "https://conf.file.test",
       "https://conf.env.test", [](const AppSettings& s) { return s.conferenceUrl; },
       "https://conference.quillmarsh.example"},
      {"supportUrl", "QUILLMARSH_SUPPORT_URL", "https://help.file.test",
       "https://help.env.test/desk", [](const AppSettings& s) { return s.supportUrl; },
       "https://support.quillmarsh.example"},
      // No ICE server by default; "none" clears the file's.
      {"stunUrl", "QUILLMARSH_STUN_URL", "stun:stun.file.test:3478", "none",
       [](const AppSettings& s) { return s.stunUrl.isEmpty() ? QString("(none)") : s.stunUrl; },
       "(none)", "", "(none)"},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.key);
    QFile::remove(settingsPath());
    EXPECT_EQ(c.read(load()), c.defaultValue);
    writeSettings(QByteArray("{\"") + c.key + "\": \"" + c.fileValue.toUtf8() + "\"}");
    const AppSettings fromFile = load();
    EXPECT_EQ(c.read(fromFile), c.fileShown.isEmpty() ? c.fileValue : c.fileShown);
    EXPECT_EQ(fromFile.sources, QStringList({"defaults", settingsPath()}));
    const AppSettings fromBoth = load(environmentOf({{c.variable, c.variableValue}}));
    EXPECT_EQ(c.read(fromBoth), c.variableShown.isEmpty() ? c.variableValue : c.variableShown);
    EXPECT_EQ(fromBoth.sources, QStringList({"defaults", settingsPath(), "environment"}));
  }
}

// ICE servers: none unless named; a TURN server with its user name and credential, the
// credential registered with the log's redactor before the load is logged; each server of the
// record becomes one entry of the voice service's list.
TEST_F(AppSettingsTest, IceServersAreNoneUnlessNamed) {
  const AppSettings defaults = load();
  EXPECT_TRUE(defaults.stunUrl.isEmpty());
  EXPECT_TRUE(defaults.turnUrl.isEmpty());
  EXPECT_TRUE(voiceIceServers(defaults).isEmpty());
  EXPECT_TRUE(logHas(LogSeverity::info, "STUN none, TURN none"));

  const QString credential = "turn-Cr3dential-91x";
  writeSettings(
      R"({"stunUrl": "stun:[2001:db8::5]:3478", "turnUrl": "turns:turn.test:5349?transport=tcp",
                    "turnUsername": "quill-user"})");
  const AppSettings settings = load(environmentOf({{"QUILLMARSH_TURN_CREDENTIAL", credential}}));
  EXPECT_EQ(voiceIceServers(settings), (QList<VoiceIceServer>{
                                           {.url = "stun:[2001:db8::5]:3478"},
                                           {.url = "turns:turn.test:5349?transport=tcp",
                                            .username = "quill-user",
                                            .credential = credential},
                                       }));
  EXPECT_TRUE(log_->redactor().hasSecret(credential));
  for (const AppLogEntry& entry : log_->entries()) {
    EXPECT_FALSE(entry.text().contains(credential)) << entry.text().toStdString();
  }
}

// A bad ICE value is named by its file or variable and key; a credential is never repeated.
TEST_F(AppSettingsTest, BadIceServersFailWithTheirSentence) {
  const QString file = settingsPath();
  struct BadCase {
    QByteArray fileText;
    std::vector<std::pair<QString, QString>> variables;
    QString sentence;
  };
  const QString stunRule =
      " must be a STUN address (stun:, a host and an optional port) or none, not ";
  const QString turnRule =
      " must be a TURN address (turn: or turns:, a host, an optional port and an optional "
      "?transport=udp or tcp) or none, not ";
  const std::vector<BadCase> cases = {
      {"{\"stunUrl\": \"stun.l.example.test:19302\"}",
       {},
       "The setting \"stunUrl\" in " + file + stunRule + "\"stun.l.example.test:19302\"."},
      {"{}",
       {{"QUILLMARSH_STUN_URL", "turn:turn.test"}},
       "The variable QUILLMARSH_STUN_URL" + stunRule + "\"turn:turn.test\"."},
      {"{}",
       {{"QUILLMARSH_STUN_URL", "stun:stun.test:0"}},
       "The variable QUILLMARSH_STUN_URL" + stunRule + "\"stun:stun.test:0\"."},
      {"{}",
       {{"QUILLMARSH_STUN_URL", "stun:stun.test?transport=tcp"}},
       "The variable QUILLMARSH_STUN_URL" + stunRule + "\"stun:stun.test?transport=tcp\"."},
      {"{}",
       {{"QUILLMARSH_TURN_URL", "turn:[::1:3478"}},
       "The variable QUILLMARSH_TURN_URL" + turnRule + "\"turn:[::1:3478\"."},
      {"{\"turnUrl\": \"turn:turn.test\", \"turnUsername\": \"u\"}",
       {},
       "The setting \"turnUrl\" in " + file +
           " names a TURN server, which needs turnUsername and turnCredential "
           "(QUILLMARSH_TURN_USERNAME and QUILLMARSH_TURN_CREDENTIAL) too."},
      {"{}",
       {{"QUILLMARSH_TURN_CREDENTIAL", "s3cret-only"}},
       "The variable QUILLMARSH_TURN_CREDENTIAL is set, but no TURN server is (turnUrl or "
       "QUILLMARSH_TURN_URL)."},
      {"{}",
       {{"QUILLMARSH_TURN_CREDENTIAL", "line\nbreak-s3cret"}},
       "The variable QUILLMARSH_TURN_CREDENTIAL must be printable text of at most 512 "
       "characters."},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.fileText.toStdString());
    writeSettings(c.fileText);
    EXPECT_EQ(failure(environmentOf(c.variables)), c.sentence);
  }
  for (const AppLogEntry& entry : log_->entries()) {
    EXPECT_FALSE(entry.text().contains("s3cret")) << entry.text().toStdString();
  }
}

TEST_F(AppSettingsTest, AnEmptyVariableLeavesTheFileValue) {
  writeSettings(R"({"kazooUrl": "https://file.test/v2"})");
  EXPECT_EQ(load(environmentOf({{"QUILLMARSH_KAZOO_URL", ""}})).kazooUrl, "https://file.test/v2");
}

TEST_F(AppSettingsTest, CaFilesAddTheirCertificates) {
  const testing::ThrowawayCertificate first;
  const testing::ThrowawayCertificate second;
  ASSERT_TRUE(first.isValid() && second.isValid());
  const QString firstFile = writeCaFile("first.pem", first.certificate);
  const QString secondFile = writeCaFile("second.pem", second.certificate);
  writeSettings(QByteArray(R"({"caFile": ")") + firstFile.toUtf8() + R"(", "sipCaFile": ")" +
                firstFile.toUtf8() + "\"}");
  const AppSettings settings = load(environmentOf(
      {{"QUILLMARSH_SIP_CA_FILE", secondFile}, {"QUILLMARSH_QUEUE_CA_FILE", secondFile}}));
  EXPECT_EQ(settings.caCertificates, QList<QSslCertificate>{first.certificate});
  EXPECT_EQ(settings.queueCaCertificates, QList<QSslCertificate>{second.certificate});
  EXPECT_EQ(settings.sipCaCertificates, QList<QSslCertificate>{second.certificate});
  // The clients trust them beside the system's roots (their HTTP and socket layers add these to
  // the system's list).
  EXPECT_EQ(kazooApiOptions(settings).extraCaCertificates, settings.caCertificates);
  EXPECT_EQ(firebaseContactsConfig(settings).extraCaCertificates, settings.caCertificates);
  EXPECT_EQ(queueSessionManagerOptions(settings).extraCaCertificates, settings.queueCaCertificates);
}

// Every bad input: the sentence names the file or variable and the key; the file stays as it was.
TEST_F(AppSettingsTest, BadInputFailsWithItsSentenceAndLeavesTheFile) {
  const QString missing = QDir(folder_.path()).filePath("missing.pem");
  const QString notPem = QDir(folder_.path()).filePath("not.pem");
  {
    QFile file(notPem);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a certificate\n");
  }
  const QString file = settingsPath();
  struct BadCase {
    QByteArray fileText;
    std::vector<std::pair<QString, QString>> variables;
    QString sentence;
  };
  const std::vector<BadCase> cases = {
      {"{\"kazooUrl\": \"https://x.test\",",
       {},
       "The settings file " + file + " is not valid JSON."},
      {"[\"kazooUrl\"]",
       {},
       "The settings file " + file + " must hold one JSON object of settings."},
      {"{\"kazooUrl\": 8443}",
       {},
       "The setting \"kazooUrl\" in " + file + " must be a text, not number."},
      {"{\"sipProxy\": {\"host\": \"x\"}}",
       {},
       "The setting \"sipProxy\" in " + file + " must be a text, not object."},
      {"{\"kazooUrl\": \"http://api.example.test/v2\"}",
       {},
       "The setting \"kazooUrl\" in " + file +
           " must be an https address (http only to 127.0.0.0/8 or ::1), not "
           "\"http://api.example.test/v2\"."},
      {"{\"supportUrl\": \"ftp://127.0.0.1/\"}",
       {},
       "The setting \"supportUrl\" in " + file +
           " must be an https address (http only to 127.0.0.0/8 or ::1), not "
           "\"ftp://127.0.0.1/\"."},
      {"{\"cloudOrigin\": \"https://cloud.test/v1\"}",
       {},
       "The setting \"cloudOrigin\" in " + file +
           " must be an https origin without a path (http only to 127.0.0.0/8 or ::1), not "
           "\"https://cloud.test/v1\"."},
      {"{\"conferenceUrl\": \"https://user:pw@conf.test\"}",
       {},
       "The setting \"conferenceUrl\" in " + file +
           " must be an https address (http only to 127.0.0.0/8 or ::1), not "
           "\"https://user:pw@conf.test\"."},
      {"{\"queueEventsUrl\": \"ws://queue.test:5443\"}",
       {},
       "The setting \"queueEventsUrl\" in " + file +
           " must be a wss address (ws only to 127.0.0.0/8 or ::1), not "
           "\"ws://queue.test:5443\"."},
      {"{\"sipProxy\": \"sip.test:0\"}",
       {},
       "The setting \"sipProxy\" in " + file +
           " must be a host name or address with an optional port from 1 to 65535, not "
           "\"sip.test:0\"."},
      {"{}",
       {{"QUILLMARSH_SIP_PROXY", "sip.test:65536"}},
       "The variable QUILLMARSH_SIP_PROXY must be a host name or address with an optional port "
       "from 1 to 65535, not \"sip.test:65536\"."},
      {"{}",
       {{"QUILLMARSH_SIP_PROXY", "wss://sip.test"}},
       "The variable QUILLMARSH_SIP_PROXY must be a host name or address with an optional port "
       "from 1 to 65535, not \"wss://sip.test\"."},
      {"{}",
       {{"QUILLMARSH_KAZOO_URL", "https://127.0.0.1:70000/v2"}},
       "The variable QUILLMARSH_KAZOO_URL must be an https address (http only to 127.0.0.0/8 or "
       "::1), not \"https://127.0.0.1:70000/v2\"."},
      // An address that does not parse is called malformed, not one of the wrong kind.
      {"{}",
       {{"QUILLMARSH_KAZOO_URL", "https://[::1"}},
       "The variable QUILLMARSH_KAZOO_URL is a malformed address: \"https://[::1\"."},
      {"{}",
       {{"QUILLMARSH_KAZOO_URL", "https://[::1:8443/v2"}},
       "The variable QUILLMARSH_KAZOO_URL is a malformed address: \"https://[::1:8443/v2\"."},
      {"{\"cloudOrigin\": \"https://cloud test\"}",
       {},
       "The setting \"cloudOrigin\" in " + file +
           " is a malformed address: \"https://cloud test\"."},
      {"{}",
       {{"QUILLMARSH_QUEUE_EVENTS_URL", "wss://[fe80::1%eth0:5443"}},
       "The variable QUILLMARSH_QUEUE_EVENTS_URL is a malformed address: "
       "\"wss://[fe80::1%eth0:5443\"."},
      {"{}",
       {{"QUILLMARSH_QUEUE_EVENTS_URL", "https://queue.test"}},
       "The variable QUILLMARSH_QUEUE_EVENTS_URL must be a wss address (ws only to 127.0.0.0/8 "
       "or ::1), not \"https://queue.test\"."},
      {"{\"caFile\": \"" + missing.toUtf8() + "\"}",
       {},
       "The setting \"caFile\" in " + file + " names " + missing + ", which cannot be read."},
      {"{}",
       {{"QUILLMARSH_SIP_CA_FILE", notPem}},
       "The variable QUILLMARSH_SIP_CA_FILE names " + notPem + ", which holds no PEM certificate."},
  };
  int failures = 0;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.fileText.toStdString());
    writeSettings(c.fileText);
    EXPECT_EQ(failure(environmentOf(c.variables)), c.sentence);
    EXPECT_EQ(readFile(file), c.fileText);
    // Logged too (the log masks the addresses in it).
    ++failures;
    EXPECT_EQ(errorCount(), failures);
  }
}

TEST_F(AppSettingsTest, AnUnknownKeyIsAWarningAndTheRestLoads) {
  writeSettings(R"({"kazooUrl": "https://new.test/v2", "presenceServer": "https://p.test"})");
  const QByteArray before = readFile(settingsPath());
  EXPECT_EQ(load().kazooUrl, "https://new.test/v2");
  EXPECT_TRUE(logHas(LogSeverity::warning,
                     "Unknown setting \"presenceServer\" in " + settingsPath() + " ignored"));
  EXPECT_EQ(readFile(settingsPath()), before);
}

TEST_F(AppSettingsTest, NoFileIsTheDefaults) {
  const AppSettings settings = load();
  EXPECT_EQ(settings.sources, QStringList{"defaults"});
  EXPECT_FALSE(firebaseContactsConfig(settings).configured);
  EXPECT_EQ(sipWebSocketUrl(settings), "wss://sip.quillmarsh.example:5065");
  EXPECT_FALSE(QFile::exists(settingsPath()));
}

TEST_F(AppSettingsTest, TheApiKeyIsLoggedByItsFirstFourCharacters) {
  const QString key = "AIzaSyExampleExampleExampleExample12345";
  load(environmentOf({{"QUILLMARSH_CLOUD_API_KEY", key}}));
  EXPECT_TRUE(logHas(LogSeverity::info, "API key AIza\u2026"));
  for (const AppLogEntry& entry : log_->entries()) {
    EXPECT_FALSE(entry.text().contains("AIzaS")) << entry.text().toStdString();
  }
}

TEST_F(AppSettingsTest, ClientOptionsComeFromTheRecord) {
  const AppSettings settings = load(environmentOf({
      {"QUILLMARSH_KAZOO_URL", "https://127.0.0.1:4443/v2"},
      {"QUILLMARSH_CLOUD_ORIGIN", "https://127.0.0.1:4443"},
      {"QUILLMARSH_FUNCTIONS_URL", "https://127.0.0.1:4443/functions/local-demo"},
      {"QUILLMARSH_CLOUD_PROJECT", "demo"},
      {"QUILLMARSH_CLOUD_API_KEY", "AIzaLocalPlatformKey0000000000000000000"},
      {"QUILLMARSH_QUEUE_EVENTS_URL", "wss://127.0.0.1:5443"},
      {"QUILLMARSH_SIP_PROXY", "127.0.0.1:7443"},
  }));
  EXPECT_EQ(kazooApiOptions(settings).baseUrl, "https://127.0.0.1:4443/v2");
  const FirebaseContactsConfig cloud = firebaseContactsConfig(settings);
  EXPECT_TRUE(cloud.configured);
  EXPECT_EQ(cloud.projectId, "demo");
  EXPECT_EQ(cloud.functionUrl(), "https://127.0.0.1:4443/functions/local-demo/bootstrapAccount");
  EXPECT_TRUE(cloud.isCloudUrl(QUrl("https://127.0.0.1:4443/v1/accounts:lookup")));
  EXPECT_FALSE(cloud.isCloudUrl(QUrl("https://identitytoolkit.googleapis.com/v1/accounts:lookup")));
  EXPECT_EQ(queueSessionManagerOptions(settings).socketUrl, "wss://127.0.0.1:5443");
  EXPECT_EQ(sipWebSocketUrl(settings), "wss://127.0.0.1:7443");
  EXPECT_EQ(sipWebSocketUrl(load(environmentOf({{"QUILLMARSH_SIP_PROXY", "[::1]"}}))),
            "wss://[::1]:5065");
}

// The SIP proxy's and the REST client's CA files are read again for each new connection: a file
// put right at the same path counts at once; one being written (no PEM yet) or gone leaves the
// last good certificates; the system's roots stay beside them.
TEST_F(AppSettingsTest, CaFilesAreReadAgainForEachConnection) {
  const testing::ThrowawayCertificate first;
  const testing::ThrowawayCertificate second;
  ASSERT_TRUE(first.isValid() && second.isValid());
  const QString path = writeCaFile("ca.pem", first.certificate);
  const AppSettings settings =
      load(environmentOf({{"QUILLMARSH_SIP_CA_FILE", path}, {"QUILLMARSH_CA_FILE", path}}));
  const auto sip = sipTlsConfiguration(settings);
  const auto rest = kazooApiOptions(settings).extraCaCertificatesSource;
  ASSERT_TRUE(sip && rest);
  const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
  const auto sipTrusts = [&](const QSslCertificate& certificate) {
    const QList<QSslCertificate> anchors = sip().caCertificates();
    for (const QSslCertificate& root : system) EXPECT_TRUE(anchors.contains(root));
    return anchors.contains(certificate);
  };
  EXPECT_TRUE(sipTrusts(first.certificate));
  EXPECT_EQ(rest(), QList<QSslCertificate>{first.certificate});

  writeCaFile("ca.pem", second.certificate);
  EXPECT_TRUE(sipTrusts(second.certificate));
  EXPECT_FALSE(sipTrusts(first.certificate));
  EXPECT_EQ(rest(), QList<QSslCertificate>{second.certificate});

  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("-----BEGIN CERT");
  }
  EXPECT_TRUE(sipTrusts(second.certificate));
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_EQ(rest(), QList<QSslCertificate>{second.certificate});

  // Without a SIP CA file the process's default configuration serves.
  EXPECT_FALSE(sipTlsConfiguration(load()));
  EXPECT_FALSE(kazooApiOptions(load()).extraCaCertificatesSource);
}

// The SIP stack verifies against the process's default TLS configuration: the SIP CA joins the
// system's roots there, once.
TEST_F(AppSettingsTest, TheSipCaJoinsTheSystemRootsOnce) {
  const testing::ThrowawayCertificate first;
  const testing::ThrowawayCertificate second;
  ASSERT_TRUE(first.isValid() && second.isValid());
  AppSettings settings;
  settings.sipCaCertificates = {first.certificate};
  const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
  EXPECT_TRUE(installSipTrust(settings));
  const QList<QSslCertificate> trusted = QSslConfiguration::defaultConfiguration().caCertificates();
  EXPECT_TRUE(trusted.contains(first.certificate));
  for (const QSslCertificate& root : system) EXPECT_TRUE(trusted.contains(root));
  settings.sipCaCertificates = {second.certificate};
  EXPECT_FALSE(installSipTrust(settings));
  EXPECT_FALSE(
      QSslConfiguration::defaultConfiguration().caCertificates().contains(second.certificate));
}

}  // namespace
}  // namespace quillmarsh
