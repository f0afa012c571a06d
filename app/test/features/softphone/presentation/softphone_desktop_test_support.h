#pragma once
// What the signed-in window's tests share: the real SessionController over an in-memory account
// store, the real directory and photo controllers over unconfigured clients, and doubles of the
// voice service, the three-way conference, the queue session and the power notices; the real
// phone-link coordinator; a recording browser launcher; recorded call tones and toasts; one fake
// clock for all of it. QML reaches the world through the singleton "ShellTest.World".
//
//   ShellWorld world;
//   world.signIn();
//   QmlFixture shell(world.shellQml(), world.shellImports());

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QObject>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml>

#include "call_controller_test_support.h"
#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "core/platform/app_lifecycle_source.h"
#include "core/platform/desktop_network_changes.h"
#include "core/platform/desktop_power_events.h"
#include "core/platform/external_dial_coordinator.h"
#include "fake_cloud_contacts_client.h"
#include "fake_connectivity.h"
#include "features/auth/presentation/session_controller.h"
#include "features/auth/presentation/session_repository.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/avatars/data/firebase_avatar_api.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/queue/application/queue_agent_session.h"
#include "features/softphone/presentation/softphone_desktop_environment.h"
#include "features/softphone/presentation/softphone_desktop_state.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "qml_fixture.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/url_launcher/url_launcher.h"
#include "scripted_three_way_controller.h"
#include "scripted_voice_service.h"
#include "screens/voicemail_test_support.h"

namespace quillmarsh::testing {

// Lists that deliver their value on the next turn of the loop, and again on every change.
template <typename T>
class MemoryList {
 public:
  class Subscription final : public CachedDataSubscription {
   public:
    explicit Subscription(std::shared_ptr<bool> live) : live_(std::move(live)) {}
    ~Subscription() override { cancel(); }
    void cancel() override { *live_ = false; }

   private:
    std::shared_ptr<bool> live_;
  };

  std::unique_ptr<CachedDataSubscription> watch(std::function<void(const T&)> onData) {
    auto live = std::make_shared<bool>(true);
    listeners_.push_back({live, onData});
    QTimer::singleShot(0, [live, onData, this] {
      if (*live) onData(value_);
    });
    return std::make_unique<Subscription>(live);
  }
  void set(T value) {
    value_ = std::move(value);
    for (auto& listener : listeners_)
      if (*listener.first) listener.second(value_);
  }
  const T& value() const { return value_; }

 private:
  T value_{};
  std::vector<std::pair<std::shared_ptr<bool>, std::function<void(const T&)>>> listeners_;
};

class MemorySessionRepository final : public SessionRepository {
 public:
  MemorySessionRepository() {
    user.userId = QStringLiteral("u-ada");
    user.accountId = QStringLiteral("a-demo");
    user.accountName = QStringLiteral("Quillmarsh Demo");
    user.username = QStringLiteral("ada");
    user.firstName = QStringLiteral("Ada");
    user.lastName = QStringLiteral("Lovelace");
    user.realm = QStringLiteral("demo.example");
  }

  QCoro::Task<std::optional<UserSession>> restoreSession() override { co_return std::nullopt; }
  QCoro::Task<AppAppearance> loadAppearance() override { co_return AppAppearance::light; }
  QCoro::Task<AudioDevicePreferences> loadAudioDevicePreferences() override { co_return {}; }
  QCoro::Task<std::optional<RememberedLoginIdentity>> loadRememberedLogin() override {
    co_return std::nullopt;
  }
  QCoro::Task<UserSession> signIn(LoginCredentials, bool) override {
    UserSession signedIn = user;
    co_return signedIn;
  }
  QCoro::Task<PasswordRecoveryResult> requestPasswordRecovery(QString, QString) override {
    co_return PasswordRecoveryResult::sent;
  }
  QCoro::Task<> clearRememberedLogin() override { co_return; }
  QCoro::Task<> signOut() override {
    ++signOuts;
    auto gate = signOutGate;
    if (gate) co_await gate->future();
    if (failSignOut) throw KazooApiException(QStringLiteral("The vault could not be cleared."));
  }
  void invalidateAuthentication() override {}
  void cancelRequests() override {}
  QCoro::Task<DataSyncReport> synchronize(UserSession session) override {
    auto gate = syncGate;
    if (gate) co_await gate->future();
    co_return DataSyncReport{.session = session};
  }
  QCoro::Task<std::optional<DeviceSecret>> loadDeviceSecret(UserSession) override {
    co_return DeviceSecret{QStringLiteral("d-1"), QStringLiteral("ada-sip"),
                           QStringLiteral("sip-secret")};
  }
  QCoro::Task<> selectDevice(UserDevice device, UserSession, bool allowTakeover) override {
    deviceChoices.append({device.id, allowTakeover});
    if (failAccountChanges) throw KazooApiException(*failAccountChanges, 500);
    co_return;
  }
  QCoro::Task<UserSession> setCallerId(QString number, UserSession session) override {
    callerIdChoices.append(number);
    if (failAccountChanges) throw KazooApiException(*failAccountChanges, 500);
    session.callerIdNumber = number.isEmpty() ? std::nullopt : std::optional(number);
    co_return session;
  }
  QCoro::Task<UserSession> setDnd(bool enabled, UserSession session) override {
    dndChoices.append(enabled);
    if (failAccountChanges) throw KazooApiException(*failAccountChanges, 500);
    session.dndEnabled = enabled;
    co_return session;
  }
  QCoro::Task<VoicemailDetails> loadVoicemailDetails(QString messageId, UserSession) override {
    detailsAsked.append(messageId);
    co_return voicemailDetails.value(messageId, VoicemailDetails{});
  }
  QCoro::Task<> updateVoicemailFolder(QString folder, QString messageId, UserSession) override {
    moves.append(messageId + QStringLiteral(" -> ") + folder);
    if (failVoicemail)
      throw KazooApiException(QStringLiteral("The voicemail box is not reachable."), 503);
    co_return;
  }
  QCoro::Task<> deleteVoicemail(QString messageId, UserSession) override {
    deletions.append(messageId);
    if (failVoicemail)
      throw KazooApiException(QStringLiteral("The voicemail box is not reachable."), 503);
    co_return;
  }
  QCoro::Task<> saveCompletedCall(QString, CompletedVoiceCall, QString) override { co_return; }
  QCoro::Task<> saveAppearance(AppAppearance) override {
    // The settings screen's tests: a store that refuses the appearance.
    if (appearanceFailure) throw KazooApiException(*appearanceFailure);
    co_return;
  }
  QCoro::Task<> saveSpeakerPreference(QString) override { co_return; }
  QCoro::Task<> saveMicrophonePreference(QString) override { co_return; }

  std::unique_ptr<CachedDataSubscription> watchContacts(const QString&,
                                                        OnData<QList<Contact>> onData,
                                                        OnError) override {
    return contacts.watch(std::move(onData));
  }
  std::unique_ptr<CachedDataSubscription> watchDevices(const QString&,
                                                       OnData<QList<UserDevice>> onData,
                                                       OnError) override {
    return devices.watch(std::move(onData));
  }
  std::unique_ptr<CachedDataSubscription> watchVoicemails(const QString&,
                                                          OnData<QList<VoicemailMessage>> onData,
                                                          OnError) override {
    return voicemails.watch(std::move(onData));
  }
  std::unique_ptr<CachedDataSubscription> watchCallHistory(const QString&,
                                                           OnData<QList<RecentCall>> onData,
                                                           OnError) override {
    return calls.watch(std::move(onData));
  }

  // `unread` messages in "new", the rest in "saved".
  void setVoicemails(int unread, int total) {
    QList<VoicemailMessage> list;
    for (int i = 0; i < total; ++i) {
      VoicemailMessage message;
      message.id = QStringLiteral("vm-%1").arg(i);
      message.callerNumber = QStringLiteral("20%1").arg(i);
      message.folder = i < unread ? QStringLiteral("new") : QStringLiteral("saved");
      list.append(message);
    }
    voicemails.set(list);
  }

  UserSession user;
  MemoryList<QList<Contact>> contacts;
  MemoryList<QList<UserDevice>> devices;
  MemoryList<QList<VoicemailMessage>> voicemails;
  MemoryList<QList<RecentCall>> calls;
  bool failSignOut = false;
  std::optional<QString> appearanceFailure;
  bool failVoicemail = false;
  std::shared_ptr<Completer<void>> signOutGate;
  int signOuts = 0;
  // The settings cards' account changes: what was asked, and a failure text for all of them.
  QList<std::pair<QString, bool>> deviceChoices;
  QStringList callerIdChoices;
  QList<bool> dndChoices;
  std::optional<QString> failAccountChanges;
  // Holds refreshes until completed.
  std::shared_ptr<Completer<void>> syncGate;
  QStringList deletions;
  QStringList moves;
  // ---- the voicemail section: the details each message answers with, and the asks
  QHash<QString, VoicemailDetails> voicemailDetails;
  QStringList detailsAsked;
};

// A photo service with no photos. Unconfigured, the photo controller leaves it alone; a test that
// watches the directory reads configures it, and one that saves a photo says where it is stored.
class NoAvatarApi final : public AvatarApi {
 public:
  void setSession(std::optional<UserSession>) override {}
  bool configured() const override { return isConfigured; }
  QCoro::Task<AvatarMetadata> upload(QByteArray) override {
    co_return storedAs.value_or(AvatarMetadata{});
  }
  QCoro::Task<AvatarMetadata> remove() override { co_return AvatarMetadata{}; }
  QCoro::Task<AvatarDirectory> loadDirectory() override {
    ++directoryReads;
    co_return AvatarDirectory{};
  }
  QCoro::Task<std::optional<QByteArray>> loadImage(QString) override { co_return std::nullopt; }

  bool isConfigured = false;
  int directoryReads = 0;
  std::optional<AvatarMetadata> storedAs;
};

// A queue agent session whose state the test sets; a refused command leaves its reason in the
// state, as the queue session manager does.
class ScriptedQueue final : public QueueAgentSession {
 public:
  const QueueState& state() const override { return state_; }
  void setState(QueueState state) {
    state_ = std::move(state);
    Q_EMIT changed();
  }
  void start(const QString&, const QString&) override {}
  void stop() override {}
  void suspend() override {}
  void handleResume() override {}
  QCoro::Task<> command(QueueCommand command) override {
    commands.append(valueName(command));
    if (refusal) {
      if (!refusal->isEmpty()) setState(state_.copyWith({.error = *refusal}));
      throw std::runtime_error("queue command refused");
    }
    co_return;
  }
  void dispose() override {}

  std::optional<QString> refusal;
  QStringList commands;

 private:
  QueueState state_{};
};

class QuietPowerEvents final : public DesktopPowerEventSource {};

// The entries `log` holds of one operation.
inline QList<AppLogEntry> loggedEntries(AppLog& log, const QString& operation) {
  QList<AppLogEntry> found;
  for (const AppLogEntry& entry : log.entries())
    if (entry.operation() == operation) found.append(entry);
  return found;
}

class RecordingUrlLauncher final : public UrlLauncher {
 public:
  QCoro::Task<bool> launch(QUrl url) override {
    opened.append(url.toString());
    if (raise) throw std::runtime_error("no browser is installed");
    co_return answer;
  }
  QStringList opened;
  bool answer = true;
  bool raise = false;
};

struct ShellWorld {
  ShellWorld()
      : log(AppLogOptions{.clock = &clock, .supportFolder = folder.path()}),
        avatars(avatarApi, &clock, &log),
        cloudClient(std::make_shared<FakeCloudContactsClient>()),
        cloud(cloudClient, &clock, &log),
        coordinator(ExternalDialCoordinatorOptions{.clock = &clock}) {
    cloudClient->isConfigured = false;
    voice.publish({.registration = VoiceRegistrationPhase::registered,
                   .transport = VoiceTransportPhase::connected});
    controller = std::make_unique<SessionController>(
        repository, avatars, cloud, power, desktopNetworkChanges(network.factory(), &log), queue,
        threeWay, voice,
        SessionControllerOptions{.sipProxyHost = QStringLiteral("127.0.0.1"),
                                 .sipProxyPort = 7443,
                                 .clock = &clock,
                                 .log = &log});
    environment = SoftphoneDesktopEnvironment{
        .clock = &clock,
        .log = &log,
        .lifecycle = &lifecycle,
        .makeFeedback =
            [this] {
              auto made = std::make_unique<RecordingCallAudioFeedback>();
              feedback = made.get();
              return made;
            },
        .makeNotifications =
            [this] {
              auto made = std::make_unique<RecordingCallNotifications>();
              notifications = made.get();
              return made;
            },
        // ---- the voicemail section: a scripted player, the files in the test's folder
        .makeVoicemailPlayer = [this]() -> std::unique_ptr<VoicemailAudioPlayer> {
          auto made = std::make_unique<FakeVoicemailPlayer>(playerScript);
          voicemailPlayer = made.get();
          return made;
        },
        .voicemailFiles = {.temporaryFolder = [this] {
          QDir().mkpath(audioFolder());
          return folderTask(audioFolder());
        }}};
    SoftphoneDesktopEnvironment::install(&environment);
    // The settings screen: the world's clock and log, and a version read at once.
    settingsEnvironment = SettingsEnvironment{
        .clock = &clock, .log = &log, .loadVersion = []() -> QCoro::Task<AppVersion> {
          co_return AppVersion("1.0.0", "1");
        }};
    SettingsEnvironment::install(&settingsEnvironment);
    UrlLauncher::setInstance(&launcher);
    world().insert(QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get()));
    world().insert(QStringLiteral("coordinator"), QVariant::fromValue<QObject*>(&coordinator));
  }

  ~ShellWorld() {
    SoftphoneDesktopEnvironment::install(nullptr);
    SettingsEnvironment::install(nullptr);
    UrlLauncher::setInstance(nullptr);
    world().insert(QStringLiteral("controller"), QVariant::fromValue<QObject*>(nullptr));
    world().insert(QStringLiteral("coordinator"), QVariant::fromValue<QObject*>(nullptr));
    if (controller && !controller->disposed()) controller->dispose();
    // A caller lookup the test left unanswered would keep its coroutines suspended for good.
    cloudClient->failAll();
    spin([] { return false; }, 20);
  }

  // What QML reads of the world: "controller" and "coordinator", as they are when an engine
  // first asks (each engine gets a map of its own).
  static QQmlPropertyMap& world() {
    static QQmlPropertyMap* current = [] {
      auto* made = new QQmlPropertyMap;
      qmlRegisterSingletonType<QQmlPropertyMap>("ShellTest", 1, 0, "World",
                                                [](QQmlEngine*, QJSEngine*) -> QObject* {
                                                  auto* copy = new QQmlPropertyMap;
                                                  for (const QString& key : current->keys())
                                                    copy->insert(key, current->value(key));
                                                  return copy;
                                                });
      return made;
    }();
    return *current;
  }

  static bool spin(const std::function<bool()>& done, int limitMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > limitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      QTest::qWait(1);
    }
    return true;
  }

  void signIn();

  // A call the voice service reports.
  void reportCall(VoiceCallPhase phase, VoiceCallDirection direction) {
    VoiceCall call;
    call.id = QStringLiteral("call-1");
    call.direction = direction;
    call.phase = phase;
    call.number = QStringLiteral("2025550142");
    call.name = QStringLiteral("Grace Hopper");
    call.initials = QStringLiteral("GH");
    if (phase == VoiceCallPhase::active) call.startedAt = clock.now();
    voice.publish({.currentCall = call});
  }

  static QString shellImports() {
    return QStringLiteral("import Quillmarsh.Softphone\nimport ShellTest");
  }
  // The window is sized by the test (QmlFixture makes it 640 × 480).
  static QString shellQml() {
    world();
    return QStringLiteral(
        "SoftphoneDesktop { objectName: \"shell\"; anchors.fill: parent;"
        " controller: World.controller; externalDial: World.coordinator;"
        " supportUrl: \"https://help.quillmarsh.example/desk\" }");
  }

  // Signs in, then builds the signed-in window in `shell` at `size`; a window that does not load
  // is a fatal failure. The test goes on only without one (::testing::Test::HasFatalFailure()).
  void openShell(std::unique_ptr<QmlFixture>& shell, QSize size);

  // The log entries of an operation.
  QList<AppLogEntry> logged(const QString& operation) { return loggedEntries(log, operation); }

  QTemporaryDir folder;
  FakeClock clock;
  AppLog log;
  MemorySessionRepository repository;
  std::shared_ptr<NoAvatarApi> avatarApi = std::make_shared<NoAvatarApi>();
  AvatarController avatars;
  std::shared_ptr<FakeCloudContactsClient> cloudClient;
  CloudContactsController cloud;
  QuietPowerEvents power;
  FakeConnectivity network;
  ScriptedQueue queue;
  ScriptedThreeWayController threeWay;
  ScriptedVoiceService voice;
  std::unique_ptr<SessionController> controller;
  ExternalDialCoordinator coordinator;
  AppLifecycleSource lifecycle;
  RecordingUrlLauncher launcher;
  SoftphoneDesktopEnvironment environment;
  SettingsEnvironment settingsEnvironment;
  RecordingCallAudioFeedback* feedback = nullptr;
  RecordingCallNotifications* notifications = nullptr;
  // ---- the voicemail section
  QString audioFolder() const { return folder.filePath(QStringLiteral("audio")); }
  std::shared_ptr<PlayerScript> playerScript = std::make_shared<PlayerScript>();
  FakeVoicemailPlayer* voicemailPlayer = nullptr;
};

// Signs `controller` in as "ada" of "Quillmarsh Demo" and lets what that starts settle.
inline void signInDemo(SessionController& controller) {
  bool done = false;
  std::exception_ptr failure;
  auto run = [](SessionController& controller, bool& done,
                std::exception_ptr& failure) -> QCoro::Task<> {
    try {
      co_await controller.initialize();
      // Named first: g++ 12 frees a braced temporary of a co_await expression twice.
      LoginCredentials credentials{QStringLiteral("ada"), QStringLiteral("secret"),
                                   QStringLiteral("Quillmarsh Demo")};
      auto signingIn = controller.signIn(std::move(credentials), false);
      co_await std::move(signingIn);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  };
  detach(run(controller, done, failure));
  ASSERT_TRUE(ShellWorld::spin([&] { return done; }));
  ASSERT_FALSE(failure);
  ASSERT_TRUE(controller.signedIn());
  ShellWorld::spin([] { return false; }, 20);
}

inline void ShellWorld::signIn() {
  signInDemo(*controller);
}

inline void ShellWorld::openShell(std::unique_ptr<QmlFixture>& shell, QSize size) {
  signIn();
  if (::testing::Test::HasFatalFailure()) return;
  shell = std::make_unique<QmlFixture>(shellQml(), shellImports());
  ASSERT_TRUE(shell->loaded()) << shell->errors().toStdString();
  shell->window()->resize(size);
}

// A test of the signed-in window on the offscreen platform: the world, the window once the test
// has opened it, and the steps through it that its tests share.
class ShellWindowTest : public ::testing::Test {
 protected:
  QQuickItem* item(const char* name) { return shell->item(QString::fromLatin1(name)); }
  void settle(int ms = 20) {
    ShellWorld::spin([] { return false; }, ms);
  }
  void click(const char* name) {
    QQuickItem* found = item(name);
    ASSERT_NE(found, nullptr) << name;
    shell->click(found);
    settle();
  }

  ShellWorld world;
  std::unique_ptr<QmlFixture> shell;
  SoftphoneDesktopState* state = nullptr;
};

}  // namespace quillmarsh::testing
