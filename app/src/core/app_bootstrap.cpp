#include "core/app_bootstrap.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/audio/ephemeral_audio_file.h"
#include "core/audio/local_audio_test_factory.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/network/firebase_user_client.h"
#include "core/network/kazoo_api.h"
#include "core/platform/desktop_network_changes.h"
#include "core/platform/desktop_power_events.h"
#include "core/settings/app_settings_clients.h"
#include "core/storage/app_database.h"
#include "core/storage/secure_session_store.h"
// The bootstrap puts the application together, so it is the one file of core/ that builds every
// feature's services (scripts/check-dependencies lets core/ read features/ only at the places
// it lists).
#include "features/auth/data/app_data_repository.h"
#include "features/auth/presentation/session_controller.h"
#include "features/auth/presentation/session_repository.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/avatars/data/firebase_avatar_api.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/data/firebase_contacts_api.h"
#include "features/queue/application/queue_session_manager.h"
#include "features/three_way/application/three_way_controller.h"
#include "features/three_way/data/three_way_api.h"
#include "features/three_way/data/three_way_recovery_store.h"
#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/http/trust_anchors.h"
#include "quillmarsh/secure_storage/keychain_secure_storage.h"
#ifdef QUILLMARSH_HAVE_GST_ENGINE
#include "quillmarsh/webrtc/gst_media_engine.h"
#endif

namespace quillmarsh {

// Everything the bootstrap built, declared in construction order so that it is destroyed in the
// reverse order: each object goes before the ones it was given.
struct AppBootstrap::Graph {
  // The run's log: it outlives the graph.
  AppLog* log = nullptr;
  AppSettings settings;
  std::shared_ptr<PlatformSecureSessionStore> vault;
  std::shared_ptr<AppDatabase> database;
  std::shared_ptr<KazooApi> api;
  std::shared_ptr<AppDataRepository> repository;
  std::unique_ptr<AppDataSessionRepository> sessionRepository;
  std::unique_ptr<MethodChannelDesktopPowerEventSource> powerEvents;
  std::unique_ptr<webrtc::MediaEngine> mediaEngine;
  // The run's speaker selection goes to this graph's engine while the graph lives.
  struct AudioOutputBinding {
    AudioOutputBinding() = default;
    AudioOutputBinding(const AudioOutputBinding&) = delete;
    AudioOutputBinding& operator=(const AudioOutputBinding&) = delete;
    ~AudioOutputBinding() {
      if (bound) WindowsAudioOutput::instance().setSelectFunction({});
    }
    bool bound = false;
  } audioOutput;
  std::unique_ptr<SipUaVoiceService> voice;
  std::shared_ptr<FirebaseUserClient> identity;
  std::shared_ptr<FirebaseContactsApi> contactsApi;
  std::shared_ptr<ThreeWayApi> threeWayApi;
  std::shared_ptr<DatabaseThreeWayRecoveryStore> threeWayStore;
  std::unique_ptr<ThreeWayController> threeWay;
  std::unique_ptr<CloudContactsController> cloudContacts;
  std::unique_ptr<AvatarController> avatars;
  std::unique_ptr<QueueSessionManager> queue;
  std::unique_ptr<SessionController> session;
  bool databaseOpen = false;
  // The settings screen's audio tests run over this graph's media engine while it lives.
  int audioTests = 0;
};

AppBootstrap::AppBootstrap() = default;
AppBootstrap::AppBootstrap(std::unique_ptr<Graph> graph) : graph_(std::move(graph)) {
  if (graph_ && graph_->mediaEngine) {
    webrtc::MediaEngine* engine = graph_->mediaEngine.get();
    graph_->audioTests = LocalAudioTestFactory::install([engine] {
      return std::make_unique<LocalAudioDiagnostics>(WindowsAudioDiagnostics::instance(), *engine);
    });
  }
}

AppBootstrap::~AppBootstrap() {
  if (graph_) LocalAudioTestFactory::uninstall(graph_->audioTests);
  // Disposal is asynchronous (the database closes on its worker); an owner that let go without
  // it still stops the session's work before the objects go.
  if (graph_ && !disposed_ && graph_->session && !graph_->session->disposed()) {
    graph_->session->dispose();
  }
}

SessionController* AppBootstrap::sessionController() const {
  return graph_ ? graph_->session.get() : nullptr;
}

AppDatabase* AppBootstrap::database() const {
  return graph_ ? graph_->database.get() : nullptr;
}

const AppSettings& AppBootstrap::settings() const {
  static const AppSettings defaults{};
  return graph_ ? graph_->settings : defaults;
}

QCoro::Task<> AppBootstrap::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  if (!graph_) co_return;
  if (graph_->session) {
    if (!graph_->session->disposed()) graph_->session->dispose();
    // A sign-out that the shut-down cut short still clears the stored session before the
    // database closes.
    co_await graph_->session->storedSessionCleared();
  }
  std::exception_ptr closing;
  if (graph_->database && graph_->databaseOpen) {
    graph_->databaseOpen = false;
    try {
      co_await graph_->database->close();
    } catch (...) {
      closing = std::current_exception();
    }
  }
  // The user agent's close (the un-REGISTER answered, or its stop delay run out) ran beside the
  // database's: it ends on this loop, not after it.
  if (graph_->voice) co_await graph_->voice->userAgentsClosed();
  // Last the log: the repeats it has counted and still holds, and the entries of the disposal,
  // reach its files before the program ends (a failed close too, which its caller logs).
  if (graph_->log) co_await graph_->log->flushAll();
  if (closing) std::rethrow_exception(closing);
}

namespace {

QString failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppSettingsException& error) {
    return error.message();
  } catch (const std::exception& error) {
    return QString::fromStdString(error.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

ThreeWayApiOptions threeWayApiOptions(const AppSettings& settings, AppLog* log) {
  ThreeWayApiOptions options = quillmarsh::threeWayApiOptions(settings);
  options.log = log;
  return options;
}

// The token operations of the REST client for the clients built after it; plain functions, so
// that no coroutine outlives a lambda's captures.
QCoro::Task<QString> readQueueToken(std::weak_ptr<KazooApi> api) {
  auto held = api.lock();
  if (!held) throw std::runtime_error("the telephony client has gone");
  co_return co_await held->readQueueToken();
}

QCoro::Task<> renewQueueToken(std::weak_ptr<KazooApi> api, QString rejected) {
  auto held = api.lock();
  if (!held) throw std::runtime_error("the telephony client has gone");
  co_await held->renewQueueToken(std::move(rejected));
}

QCoro::Task<QString> givenFolder(QString folder) {
  co_return folder;
}

using Graph = AppBootstrap::Graph;

// Reads the settings. A CA file of the settings joins the system's roots, which are then read in
// full: on a worker, while the loop draws the start-up shell. Throws when the environment has no
// messenger or the settings cannot be read.
QCoro::Task<> loadSettings(Graph& g, const AppBootstrapEnvironment& environment, AppLog& log) {
  if (!environment.messenger) {
    throw std::invalid_argument("the bootstrap needs the host's channel messenger");
  }
  AppSettingsSources sources = environment.settings;
  if (!sources.log) sources.log = &log;
  g.settings = loadAppSettings(sources);
  if (!g.settings.caCertificates.isEmpty() || !g.settings.queueCaCertificates.isEmpty() ||
      !g.settings.sipCaCertificates.isEmpty()) {
    co_await readSystemTrustAnchors();
  }
  installSipTrust(g.settings);
}

// Opens the credential vault.
void openVault(Graph& g, const AppBootstrapEnvironment& environment, AppLog& log) {
  std::shared_ptr<SecureStorage> storage = environment.makeSecureStorage
                                               ? environment.makeSecureStorage()
                                               : std::make_shared<KeychainSecureStorage>();
  g.vault = std::make_shared<PlatformSecureSessionStore>(std::move(storage), &log);
}

// Removes the stale voicemail audio of earlier runs; the factory is not kept.
QCoro::Task<> removeStaleAudio(const AppBootstrapEnvironment& environment, AppLog& log) {
  EphemeralAudioFileFactoryOptions audio;
  if (!environment.temporaryFolder.isEmpty()) {
    audio.temporaryFolder = [folder = environment.temporaryFolder] { return givenFolder(folder); };
  }
  audio.log = &log;
  EphemeralAudioFileFactory files(std::move(audio));
  co_await files.cleanupStale();
}

// Reads the database key from the vault (made on first use), then opens the database under it.
// A file the key no longer opens is set aside and a new one started (the account's data comes
// back from the platform at sign-in); the result is then the notice the sign-in screen shows,
// else none.
QCoro::Task<std::optional<QString>> openDatabase(Graph& g,
                                                 const AppBootstrapEnvironment& environment,
                                                 AppLog& log) {
  const QString key = co_await g.vault->readOrCreateDatabaseKey();
  // A named options record: g++ 12 destroys a temporary inside a co_await expression twice.
  OpenDatabaseOptions databaseOptions;
  databaseOptions.supportFolder = environment.supportFolder;
  databaseOptions.log = &log;
  ReadableDatabase readable = co_await openReadableDatabase(key, std::move(databaseOptions));
  g.database = std::make_shared<AppDatabase>(std::move(readable.connection));
  g.databaseOpen = true;
  std::optional<QString> startupNotice;
  if (readable.setAsideAt) startupNotice = QString::fromUtf8(kUnreadableDataSetAside);
  co_return startupNotice;
}

// The REST client, then the repository over it.
void buildRestClient(Graph& g, AppLog& log, AppDiagnostics* journal) {
  KazooApiOptions apiOptions = kazooApiOptions(g.settings);
  apiOptions.log = &log;
  apiOptions.diagnostics = journal;
  g.api = std::make_shared<KazooApi>(g.vault, apiOptions);
  g.repository = std::make_shared<AppDataRepository>(g.api, g.database, g.vault, &log);
  g.sessionRepository = std::make_unique<AppDataSessionRepository>(g.repository);
}

// The voice service over the media engine. Throws when the environment gives no engine
// and this build has none of its own.
void buildVoice(Graph& g, const AppBootstrapEnvironment& environment, AppLog& log) {
  if (environment.makeMediaEngine) {
    g.mediaEngine = environment.makeMediaEngine();
  } else {
#ifdef QUILLMARSH_HAVE_GST_ENGINE
    g.mediaEngine = std::make_unique<webrtc::GstMediaEngine>();
#else
    throw std::runtime_error("This build has no media engine.");
#endif
  }
  WindowsAudioOutput::instance().useEngine(*g.mediaEngine);
  g.audioOutput.bound = true;
  g.voice = std::make_unique<SipUaVoiceService>(
      *g.mediaEngine, SipUaVoiceServiceOptions{
                          .log = &log,
                          .iceServers = voiceIceServers(g.settings),
                          .sipTlsConfiguration = sipTlsConfiguration(g.settings),
                      });
}

// The cloud identity and contacts clients, both on the REST client's queue token.
void buildCloudClients(Graph& g, AppLog& log) {
  std::weak_ptr<KazooApi> api = g.api;
  g.identity = std::make_shared<FirebaseUserClient>(
      firebaseContactsConfig(g.settings), [api] { return readQueueToken(api); },
      [api](QString rejected) { return renewQueueToken(api, std::move(rejected)); }, nullptr,
      &log);
  g.contactsApi = std::make_shared<FirebaseContactsApi>(g.identity);
}

// The three-way conference.
void buildThreeWay(Graph& g, AppLog& log, AppDiagnostics* journal) {
  std::weak_ptr<KazooApi> api = g.api;
  g.threeWayApi = std::make_shared<ThreeWayApi>(
      [api] {
        auto held = api.lock();
        return held ? held->authenticationGeneration() : -1;
      },
      [api] { return readQueueToken(api); },
      [api](QString rejected) { return renewQueueToken(api, std::move(rejected)); },
      threeWayApiOptions(g.settings, &log));
  g.threeWayStore = std::make_shared<DatabaseThreeWayRecoveryStore>(*g.database);
  g.threeWay = std::make_unique<ThreeWayController>(
      g.threeWayApi, g.threeWayStore, *g.voice,
      ThreeWayControllerOptions{.log = &log, .diagnostics = journal});
}

// The directory, then the profile photos.
void buildDirectory(Graph& g, AppLog& log) {
  g.cloudContacts = std::make_unique<CloudContactsController>(g.contactsApi, nullptr, &log);
  g.avatars = std::make_unique<AvatarController>(std::make_shared<FirebaseAvatarApi>(g.identity),
                                                 nullptr, &log);
}

// Two network streams (the queue listens to the second from now on), then the queue, the session
// controller, and the restoration of the stored session.
QCoro::Task<> startSession(Graph& g, const AppBootstrapEnvironment& environment, AppLog& log,
                           const std::optional<QString>& startupNotice) {
  AppDiagnostics* journal = environment.diagnostics;
  NetworkChangeStream sessionNetwork = desktopNetworkChanges(environment.connectivity, &log);
  NetworkChangeStream queueNetwork = desktopNetworkChanges(environment.connectivity, &log);
  QueueSessionManagerOptions queueOptions = queueSessionManagerOptions(g.settings);
  queueOptions.gateway = g.api;
  queueOptions.network = queueNetwork;
  queueOptions.log = &log;
  queueOptions.diagnostics = journal;
  g.queue = std::make_unique<QueueSessionManager>(std::move(queueOptions));

  SessionControllerOptions sessionOptions = sessionControllerOptions(g.settings);
  sessionOptions.log = &log;
  sessionOptions.diagnostics = journal;
  sessionOptions.startupNotice = startupNotice;
  g.session = std::make_unique<SessionController>(
      *g.sessionRepository, *g.avatars, *g.cloudContacts, *g.powerEvents, sessionNetwork,
      *g.queue, *g.threeWay, *g.voice, sessionOptions);
  co_await g.session->initialize();
}

// Builds the graph in its fixed order; throws the error of the step that failed, leaving what
// was built in `g`.
QCoro::Task<> buildGraph(Graph& g, const AppBootstrapEnvironment& environment, AppLog& log) {
  co_await loadSettings(g, environment, log);
  openVault(g, environment, log);
  co_await removeStaleAudio(environment, log);
  const std::optional<QString> startupNotice = co_await openDatabase(g, environment, log);
  buildRestClient(g, log, environment.diagnostics);
  // The power notices, after the repository and before the voice service.
  g.powerEvents = std::make_unique<MethodChannelDesktopPowerEventSource>(*environment.messenger);
  co_await g.powerEvents->initialize();
  buildVoice(g, environment, log);
  buildCloudClients(g, log);
  buildThreeWay(g, log, environment.diagnostics);
  buildDirectory(g, log);
  co_await startSession(g, environment, log, startupNotice);
}

// After a failed build: logs the failure, disposes the session controller when it was built
// (else the power-events source when that was built) and awaits the closing of the database
// when it was opened; a failure to close is logged too.
QCoro::Task<> releaseFailedGraph(Graph& g, AppLog& log, const std::exception_ptr& failure) {
  log.write(LogSeverity::warning, LogSource::app, QStringLiteral("Operation failed"),
            {.operation = QStringLiteral("app_bootstrap.create"), .error = failureText(failure)});
  if (g.session) {
    g.session->dispose();
  } else if (g.powerEvents) {
    g.powerEvents->dispose();
  }
  if (g.database && g.databaseOpen) {
    g.databaseOpen = false;
    try {
      co_await g.database->close();
    } catch (...) {
      log.error(LogSource::app, QStringLiteral("app_bootstrap.create"),
                failureText(std::current_exception()));
    }
  }
}

}  // namespace

QCoro::Task<std::shared_ptr<AppBootstrap>> AppBootstrap::create(
    AppBootstrapEnvironment environment) {
  AppLog& log = environment.log ? *environment.log : AppLog::instance();
  auto graph = std::make_unique<Graph>();
  graph->log = &log;
  std::exception_ptr failure;
  try {
    co_await buildGraph(*graph, environment, log);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::shared_ptr<AppBootstrap>(new AppBootstrap(std::move(graph)));
  co_await releaseFailedGraph(*graph, log, failure);
  std::rethrow_exception(failure);
}

}  // namespace quillmarsh
