// The demo platform as a newcomer meets it: `local_platform --sip` is started as a program, and
// only the QUILLMARSH_* lines it prints configure the application's clients (through the
// settings' environment layer and the option builders). ada signs in through the account
// repository, her device registers over WSS with digest on the demo's Kamailio, a call to "1002"
// is answered by the answering peer with audio both ways on the real GStreamer engine, the call
// leaves one history record, and the queue session opens on the queue-events double. A SIP CA
// that did not sign the proxy's certificate fails the registration with a TLS error. In the
// private loopback network; real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "../demo_program_test_support.h"
#include "../platform/fake_connectivity.h"
#include "../storage/fake_secure_storage.h"
#include "core/diagnostics/app_log.h"
#include "core/network/firebase_user_client.h"
#include "core/network/kazoo_api.h"
#include "core/platform/desktop_network_changes.h"
#include "core/settings/app_settings.h"
#include "core/settings/app_settings_clients.h"
#include "core/storage/app_database.h"
#include "core/storage/secure_session_store.h"
#include "features/auth/data/app_data_repository.h"
#include "features/queue/application/queue_session_manager.h"
#include "features/three_way/data/three_way_api.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/voice_state_recorder.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/testing/test_files.h"
#include "quillmarsh/testing/throwaway_certificate.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

const QStringList kVariables = {
    "QUILLMARSH_KAZOO_URL",        "QUILLMARSH_CLOUD_ORIGIN",  "QUILLMARSH_FUNCTIONS_URL",
    "QUILLMARSH_CLOUD_PROJECT",    "QUILLMARSH_CLOUD_API_KEY", "QUILLMARSH_CA_FILE",
    "QUILLMARSH_QUEUE_EVENTS_URL", "QUILLMARSH_QUEUE_CA_FILE", "QUILLMARSH_SIP_PROXY",
    "QUILLMARSH_SIP_CA_FILE",      "QUILLMARSH_STUN_URL",      "QUILLMARSH_TURN_URL",
    "QUILLMARSH_CONFERENCE_URL"};

// `local_platform --sip` as a child program; its variables once it printed them all.
class DemoPlatformProgram {
 public:
  // Waits (turning the loop) for every variable; false with the program's output otherwise.
  ::testing::AssertionResult started() {
    const bool all = spinUntil(
        [&] {
          readOutput();
          return variables_.size() == std::size_t(kVariables.size()) ||
                 program_.process().state() == QProcess::NotRunning;
        },
        40s);
    if (all && variables_.size() == std::size_t(kVariables.size())) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "local_platform --sip printed " << variables_.size()
                                         << " of " << kVariables.size() << " variables:\n"
                                         << errors().toStdString();
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables_) environment.insert(name, value);
    return environment;
  }
  const std::map<QString, QString>& variables() const { return variables_; }
  // What it (and the answering peer) wrote to standard error so far.
  QString errors() {
    errors_ += QString::fromUtf8(program_.process().readAllStandardError());
    return errors_;
  }

 private:
  void readOutput() {
    out_ += program_.process().readAllStandardOutput();
    qsizetype end;
    while ((end = out_.indexOf('\n')) >= 0) {
      const QString line = QString::fromUtf8(out_.left(end));
      out_.remove(0, end + 1);
      const qsizetype equals = line.indexOf(u'=');
      if (equals > 0 && kVariables.contains(line.left(equals))) {
        variables_[line.left(equals)] = line.mid(equals + 1);
      }
    }
  }

  ChildProgram program_{QStringLiteral(QUILLMARSH_LOCAL_PLATFORM), {QStringLiteral("--sip")}};
  QByteArray out_;
  QString errors_;
  std::map<QString, QString> variables_;
};

class DemoPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    if (auto problem = networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_TRUE(folder_.isValid());
    log_ = std::make_unique<AppLog>(AppLogOptions{.supportFolder = folder_.filePath("support")});
    ASSERT_TRUE(platform_.started());
  }

  void TearDown() override {
    if (voice_) {
      awaitTask(voice_->disconnect());
      voice_->dispose();
      // A stopped user agent lives on for its close delay.
      spinUntil([] { return false; }, 500ms);
      voice_.reset();
    }
    if (queue_) queue_->dispose();
    if (database_) awaitTask(database_->close());
  }

  // The settings exactly as the program printed them (no file: an empty support folder).
  AppSettings settingsFrom(const QProcessEnvironment& environment) {
    settings_ = loadAppSettings({.supportFolder = folder_.filePath("empty"),
                                 .environment = environment,
                                 .log = log_.get()});
    return settings_;
  }

  // The account layer over the settings: REST client, vault, encrypted database, repository.
  void buildAccountLayer(const AppSettings& settings) {
    vault_ = std::make_shared<PlatformSecureSessionStore>(storage_, log_.get());
    KazooApiOptions options = kazooApiOptions(settings);
    options.log = log_.get();
    api_ = std::make_shared<KazooApi>(vault_, options);
    const QString key = awaitTask(vault_->readOrCreateDatabaseKey());
    database_ = std::make_shared<AppDatabase>(
        awaitTask(openEncryptedDatabase(
            key, {.supportFolder = folder_.filePath("database"), .log = log_.get()})),
        Clock::system());
    repository_ = std::make_shared<AppDataRepository>(api_, database_, vault_, log_.get());
  }

  // ada signed in with her device chosen; her device's credentials on the settings' proxy.
  VoiceCredentials signInAda(const AppSettings& settings) {
    const UserSession session =
        awaitTask(repository_->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, false));
    session_ = session;
    awaitTask(repository_->synchronize(session));
    const std::optional<DeviceSecret> secret = awaitTask(repository_->loadDeviceSecret(session));
    EXPECT_TRUE(secret.has_value()) << "no device secret for ada";
    VoiceCredentials credentials;
    if (!secret) return credentials;
    credentials.deviceId = secret->deviceId;
    credentials.username = secret->username.toLower();
    credentials.password = secret->password;
    credentials.realm = session.realm.value_or(QString()).trimmed();
    credentials.webSocketUrl = sipWebSocketUrl(settings);
    credentials.displayName = QStringLiteral("Ada Lovelace");
    return credentials;
  }

  // `tls`: the SIP proxy's TLS configuration of each attempt (sipTlsConfiguration); none uses
  // the process's default.
  void buildVoice(std::function<QSslConfiguration()> tls = {}) {
    webrtc::GstMediaEngineOptions media;
    media.testMedia = true;
    engine_ = std::make_unique<webrtc::GstMediaEngine>(media);
    voice_ = std::make_unique<SipUaVoiceService>(
        *engine_, SipUaVoiceServiceOptions{.log = log_.get(),
                                           .iceServers = voiceIceServers(settings_),
                                           .sipTlsConfiguration = std::move(tls)});
    recorder_ = std::make_unique<VoiceStateRecorder>(*voice_, "ada");
  }

  // Whether a transport entry of the log holds the text (the stack's own cause).
  bool logHoldsTransportCause(const QString& text) const {
    for (const AppLogEntry& entry : log_->entries()) {
      if (entry.operation() == QLatin1String("transport") && entry.text().contains(text)) {
        return true;
      }
    }
    return false;
  }

  QTemporaryDir folder_;
  std::unique_ptr<AppLog> log_;
  DemoPlatformProgram platform_;
  AppSettings settings_;
  std::shared_ptr<FakeSecureStorage> storage_ = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<PlatformSecureSessionStore> vault_;
  std::shared_ptr<KazooApi> api_;
  std::shared_ptr<AppDatabase> database_;
  std::shared_ptr<AppDataRepository> repository_;
  std::optional<UserSession> session_;
  std::unique_ptr<webrtc::GstMediaEngine> engine_;
  std::unique_ptr<SipUaVoiceService> voice_;
  std::unique_ptr<VoiceStateRecorder> recorder_;
  FakeConnectivity connectivity_;
  std::unique_ptr<QueueSessionManager> queue_;
};

TEST_F(DemoPlatformTest, AdaSignsInRegistersCallsGraceAndOpensHerQueueSession) {
  const AppSettings settings = settingsFrom(platform_.environment());
  // The demo names no ICE server: its calls ask no host beyond this machine.
  EXPECT_EQ(platform_.variables().at("QUILLMARSH_STUN_URL"), "none");
  EXPECT_EQ(platform_.variables().at("QUILLMARSH_TURN_URL"), "none");
  EXPECT_TRUE(voiceIceServers(settings).isEmpty());
  ASSERT_TRUE(installSipTrust(settings));
  buildAccountLayer(settings);
  const VoiceCredentials credentials = signInAda(settings);
  ASSERT_FALSE(credentials.password.isEmpty());
  EXPECT_EQ(session_->accountId, "acc-demo");

  buildVoice();
  awaitTask(voice_->configure(credentials));
  ASSERT_TRUE(recorder_->waitFor(isAvailable, "ada's registration (\"Available\")"));
  // Every call's peer connection is configured without an ICE server.
  ASSERT_TRUE(voice_->helper().uaSettings());
  EXPECT_TRUE(voice_->helper().uaSettings()->iceServers.empty());

  std::vector<QList<RecentCall>> history;
  auto subscription =
      database_->watchCallHistory(session_->accountId).listen([&](const QList<RecentCall>& list) {
        history.push_back(list);
      });
  QObject context;
  QObject::connect(voice_.get(), &VoiceService::completedCall, &context,
                   [&](const CompletedVoiceCall& call) {
                     startTask(repository_->saveCompletedCall(session_->accountId, call,
                                                              QStringLiteral("Grace Hopper")));
                   });

  ASSERT_TRUE(awaitTask(voice_->makeCall(QStringLiteral("1002"), QStringLiteral("Grace Hopper"))));
  ASSERT_TRUE(recorder_->waitFor(callInPhase(VoiceCallPhase::active), "grace's answer", 20s))
      << platform_.errors().toStdString();
  const auto call = confirmedCall(*voice_);
  ASSERT_TRUE(call);
  // ada hears the peer's tone, and the peer hears ada's (it says so when the call ends).
  EXPECT_TRUE(receivesThePeersAudio(*recorder_, *call));
  EXPECT_TRUE(recorder_->waitUntil([&] { return peerHeardTheCaller(platform_.errors()); },
                                   "the peer hearing ada"))
      << platform_.errors().toStdString();
  voice_->hangup();
  ASSERT_TRUE(recorder_->waitFor(noCall, "the end of the call"));
  ASSERT_TRUE(recorder_->waitForCompleted(1));
  EXPECT_EQ(recorder_->completed[0].disposition, VoiceCallDisposition::outgoing);
  EXPECT_EQ(recorder_->completed[0].number, "1002");
  EXPECT_TRUE(recorder_->waitUntil([&] { return !history.empty() && history.back().size() == 1; },
                                   "one history record"));
  // The peer saw the caller hang up.
  EXPECT_TRUE(recorder_->waitUntil(
      [&] { return platform_.errors().contains(QStringLiteral("answering peer: call ended")); },
      "the peer's end of the call"))
      << platform_.errors().toStdString();

  // The queue session on the queue-events double, from the same settings.
  QueueSessionManagerOptions queueOptions = queueSessionManagerOptions(settings);
  queueOptions.gateway = api_;
  queueOptions.network = desktopNetworkChanges(connectivity_.factory(), log_.get());
  queueOptions.log = log_.get();
  queue_ = std::make_unique<QueueSessionManager>(std::move(queueOptions));
  queue_->start(session_->accountId, session_->userId);
  EXPECT_TRUE(spinUntil(
      [&] { return queue_->state().connection == QueueConnection::live && queue_->lastPong(); },
      20s))
      << "queue connection " << int(queue_->state().connection);

  // Nothing secret reached the log: the SIP password, nor the API key beyond its first four
  // characters.
  const QString apiKey = platform_.variables().at("QUILLMARSH_CLOUD_API_KEY");
  for (const AppLogEntry& entry : log_->entries()) {
    EXPECT_FALSE(entry.text().contains(credentials.password)) << entry.sequence();
    EXPECT_FALSE(entry.text().contains(apiKey.left(5))) << entry.sequence();
  }
}

TEST_F(DemoPlatformTest, AnotherSipCaFailsTheRegistrationWithATlsError) {
  const ThrowawayCertificate stranger;
  ASSERT_TRUE(stranger.isValid());
  const QString strangerFile = folder_.filePath("stranger.pem");
  {
    QFile file(strangerFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(stranger.certificate.toPem());
  }
  QProcessEnvironment environment = platform_.environment();
  environment.insert(QStringLiteral("QUILLMARSH_SIP_CA_FILE"), strangerFile);
  const AppSettings settings = settingsFrom(environment);
  ASSERT_TRUE(installSipTrust(settings));
  buildAccountLayer(settings);
  const VoiceCredentials credentials = signInAda(settings);
  ASSERT_FALSE(credentials.password.isEmpty());

  buildVoice();
  awaitTask(voice_->configure(credentials));
  ASSERT_TRUE(recorder_->waitFor(
      [](const VoiceState& state) {
        return state.error.has_value() || state.registration == VoiceRegistrationPhase::failed;
      },
      "the failed connection"));
  // It never connected, nor registered.
  for (const auto& published : recorder_->published) {
    EXPECT_NE(published.state.transport, VoiceTransportPhase::connected);
    EXPECT_NE(published.state.registration, VoiceRegistrationPhase::registered);
  }
  // The failure the service shows names the untrusted certificate and the proxy's host; the
  // log keeps the TLS verification's own words: the proxy's certificate has no trusted issuer.
  const std::optional<QString> error = voice_->state().error;
  ASSERT_TRUE(error.has_value()) << describeVoiceState(voice_->state());
  EXPECT_EQ(*error, untrustedCertificateText(QUrl(credentials.webSocketUrl).host()));
  EXPECT_TRUE(logHoldsTransportCause(QStringLiteral("verified")));
}

// A SIP CA file that did not sign the proxy's certificate: the connection status and the error
// line name the untrusted certificate with the proxy's host. Once the right CA is written to the
// same path, the next attempt (the one the connection supervisor makes at its slowest step)
// reads the file again and registers, without a restart.
TEST_F(DemoPlatformTest, AnUntrustedProxyRegistersOnceTheRightCaIsAtTheSamePath) {
  const ThrowawayCertificate stranger;
  ASSERT_TRUE(stranger.isValid());
  const QString caPath = folder_.filePath("sip-ca.pem");
  const auto writeCa = [&](const QByteArray& pem) {
    QFile file(caPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(pem);
  };
  writeCa(stranger.certificate.toPem());
  QProcessEnvironment environment = platform_.environment();
  environment.insert(QStringLiteral("QUILLMARSH_SIP_CA_FILE"), caPath);
  const AppSettings settings = settingsFrom(environment);
  buildAccountLayer(settings);
  const VoiceCredentials credentials = signInAda(settings);
  ASSERT_FALSE(credentials.password.isEmpty());

  buildVoice(sipTlsConfiguration(settings));
  awaitTask(voice_->configure(credentials));
  ASSERT_TRUE(recorder_->waitFor(
      [](const VoiceState& state) {
        return state.connectionPhase() == VoiceConnectionPhase::untrusted;
      },
      "the untrusted certificate"));
  const QString host = QUrl(credentials.webSocketUrl).host();
  EXPECT_EQ(availabilityLabel(voice_->state().connectionPhase()), "Certificate not trusted");
  EXPECT_EQ(voice_->state().error, untrustedCertificateText(host));
  EXPECT_EQ(voice_->state().registrationError, untrustedCertificateText(host));
  EXPECT_TRUE(logHoldsTransportCause(QStringLiteral("certificate")));

  // The right CA, at the same path.
  writeCa(readFile(platform_.variables().at("QUILLMARSH_SIP_CA_FILE")));
  awaitTask(voice_->reconnect());
  ASSERT_TRUE(recorder_->waitFor(isAvailable, "ada's registration with the right CA"))
      << describeVoiceState(voice_->state());
  EXPECT_FALSE(voice_->state().untrustedHost);
  EXPECT_FALSE(voice_->state().error);
}

// The cloud services' client, the conference client and the queue socket read their CA files
// again before each new connection, as the REST client and the SIP transport do: a CA file that
// changed on disk after the settings were loaded counts from the next connection, each client
// made once and kept.
TEST_F(DemoPlatformTest, EveryTlsClientTakesItsCaFileAsItReadsAtEachNewConnection) {
  const ThrowawayCertificate stranger;
  ASSERT_TRUE(stranger.isValid());
  const QString caPath = folder_.filePath("ca.pem");
  const QString queueCaPath = folder_.filePath("queue-ca.pem");
  const QByteArray rightCa = readFile(platform_.variables().at("QUILLMARSH_CA_FILE"));
  const QByteArray rightQueueCa = readFile(platform_.variables().at("QUILLMARSH_QUEUE_CA_FILE"));
  const auto write = [](const QString& path, const QByteArray& pem) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(pem);
  };
  write(caPath, rightCa);
  write(queueCaPath, rightQueueCa);
  QProcessEnvironment environment = platform_.environment();
  environment.insert(QStringLiteral("QUILLMARSH_CA_FILE"), caPath);
  environment.insert(QStringLiteral("QUILLMARSH_QUEUE_CA_FILE"), queueCaPath);
  const AppSettings settings = settingsFrom(environment);
  buildAccountLayer(settings);
  signInAda(settings);
  ASSERT_TRUE(session_);
  const std::weak_ptr<KazooApi> api = api_;
  const auto readToken = [api]() -> QCoro::Task<QString> {
    auto held = api.lock();
    if (!held) throw std::runtime_error("the telephony client has gone");
    co_return co_await held->readQueueToken();
  };
  const auto renewToken = [api](QString rejected) -> QCoro::Task<> {
    auto held = api.lock();
    if (!held) throw std::runtime_error("the telephony client has gone");
    co_await held->renewQueueToken(std::move(rejected));
  };

  // The platform's CA changes on disk: from here on, the file names a CA nobody signed with.
  write(caPath, stranger.certificate.toPem());
  write(queueCaPath, stranger.certificate.toPem());

  auto identity = std::make_shared<FirebaseUserClient>(firebaseContactsConfig(settings), readToken,
                                                       renewToken, nullptr, log_.get());
  identity->setSession(*session_);
  ThreeWayApiOptions conferenceOptions = threeWayApiOptions(settings);
  conferenceOptions.log = log_.get();
  auto conference = std::make_shared<ThreeWayApi>([] { return 1; }, readToken, renewToken,
                                                  conferenceOptions);
  QueueSessionManagerOptions queueOptions = queueSessionManagerOptions(settings);
  queueOptions.gateway = api_;
  queueOptions.network = desktopNetworkChanges(connectivity_.factory(), log_.get());
  queueOptions.log = log_.get();
  queue_ = std::make_unique<QueueSessionManager>(std::move(queueOptions));

  struct Client {
    const char* name;
    // One attempt that needs a new connection: empty when it got through, else its failure.
    std::function<std::string()> attempt;
  };
  const auto failureOf = [](auto task) -> std::string {
    try {
      awaitTask(std::move(task));
    } catch (const std::exception& error) {
      return error.what()[0] ? error.what() : "failed";
    }
    return {};
  };
  const std::vector<Client> clients = {
      {"cloud services",
       [&] {
         return failureOf(identity->firestoreRequest(identity->current(), "companies/acc-demo",
                                                     {.allowNotFound = true}));
       }},
      {"conference service", [&] { return failureOf(conference->capabilities()); }},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    EXPECT_NE(client.attempt(), "") << "got through with a CA file that names another CA";
  }
  queue_->start(session_->accountId, session_->userId);
  EXPECT_TRUE(spinUntil(
      [&] { return queue_->state().connection == QueueConnection::reconnecting; }, 20s))
      << "queue connection " << int(queue_->state().connection);
  EXPECT_NE(queue_->state().connection, QueueConnection::live)
      << "the queue socket opened with a CA file that names another CA";

  // The right CA at the same paths: each client's next connection takes it.
  write(caPath, rightCa);
  write(queueCaPath, rightQueueCa);
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    EXPECT_EQ(client.attempt(), "");
  }
  EXPECT_TRUE(spinUntil(
      [&] { return queue_->state().connection == QueueConnection::live && queue_->lastPong(); },
      30s))
      << "queue connection " << int(queue_->state().connection);
  identity->dispose();
}

}  // namespace
}  // namespace quillmarsh::testing
