#pragma once
// What the settings screen's tests share: the real SessionController over the signed-in window's
// doubles (an in-memory account store, scripted voice service, queue and three-way conference),
// the real AppLog and AppDiagnostics in a temporary folder on one fake clock, a save dialog the
// test answers, and the screen built in a QmlFixture's window as the main window builds it.
//
//   SettingsWorld world;
//   world.startLogs();
//   world.signIn();
//   auto screen = world.buildScreen(qml, {1400, 900});

#include <memory>
#include <optional>

#include <QQmlComponent>
#include <QQuickItem>
#include <QTemporaryDir>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "qml_fixture.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/file_selection/file_selection.h"
#include "screen_host.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh::testing {

// The save dialog: answers with `answer` (none: cancelled), or waits for the test's `release`.
class ScriptedSaving final : public FileSaving {
 public:
  QCoro::Task<std::optional<QString>> saveFile(SaveFileOptions options) override {
    asked.push_back(options);
    if (gate) co_await gate->future();
    co_return answer;
  }
  std::optional<QString> answer;
  std::shared_ptr<Completer<void>> gate;
  std::vector<SaveFileOptions> asked;
};

struct SettingsWorld {
  // 2026-03-05T14:07:09.125Z
  static WallTime startTime() {
    using namespace std::chrono;
    return WallTime(sys_days(year(2026) / March / 5)) + hours(14) + minutes(7) + seconds(9) +
           milliseconds(125);
  }

  SettingsWorld()
      : clock(startTime()),
        log(AppLogOptions{.clock = &clock, .supportFolder = folder.path()}),
        journal(AppDiagnosticsOptions{
            .clock = &clock,
            .supportFolder = folder.path(),
            .log = &log,
            .loadVersion = []() -> QCoro::Task<AppVersion> { co_return AppVersion("1.4.2", "57"); },
            .processId = 4242}),
        avatars(std::make_shared<NoAvatarApi>(), &clock, &log),
        cloudClient(std::make_shared<FakeCloudContactsClient>()),
        cloud(cloudClient, &clock, &log),
        saving(std::make_shared<ScriptedSaving>()) {
    cloudClient->isConfigured = false;
    voice.publish({.registration = VoiceRegistrationPhase::registered,
                   .transport = VoiceTransportPhase::connected});
    controller = std::make_unique<SessionController>(
        repository, avatars, cloud, power, desktopNetworkChanges(network.factory(), &log), queue,
        threeWay, voice,
        SessionControllerOptions{.sipProxyHost = QStringLiteral("127.0.0.1"),
                                 .sipProxyPort = 7443,
                                 .clock = &clock,
                                 .log = &log,
                                 .diagnostics = &journal});
    environment = SettingsEnvironment{.clock = &clock,
                                      .log = &log,
                                      .diagnostics = &journal,
                                      .loadVersion = [this]() -> QCoro::Task<AppVersion> {
                                        if (versionGate) co_await versionGate->future();
                                        co_return AppVersion("1.4.2", "57");
                                      },
                                      .saving = saving};
    SettingsEnvironment::install(&environment);
    snackBars.setClock(clock);
  }

  ~SettingsWorld() {
    SettingsEnvironment::install(nullptr);
    if (controller && !controller->disposed()) controller->dispose();
    cloudClient->failAll();
    ShellWorld::spin([] { return false; }, 20);
  }

  void startLogs() {
    QCoro::waitFor(log.start());
    QCoro::waitFor(journal.start());
  }

  void signIn() { signInDemo(*controller); }

  // The screen as the main window builds it, at `size` in the fixture's window.
  std::unique_ptr<QQuickItem> buildScreen(
      QmlFixture& qml, QSizeF size, QString* errors = nullptr,
      const QString& file = QStringLiteral("SettingsScreen.qml")) {
    QVariantMap properties{
        {QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}};
    if (file == QStringLiteral("SettingsScreen.qml"))
      properties.insert(QStringLiteral("snackBars"), QVariant::fromValue<QObject*>(&snackBars));
    return quillmarsh::testing::buildScreen(qml, file, properties, size, errors);
  }

  QList<AppLogEntry> logged(const QString& operation) { return loggedEntries(log, operation); }

  QTemporaryDir folder;
  FakeClock clock;
  AppLog log;
  AppDiagnostics journal;
  MemorySessionRepository repository;
  AvatarController avatars;
  std::shared_ptr<FakeCloudContactsClient> cloudClient;
  CloudContactsController cloud;
  QuietPowerEvents power;
  FakeConnectivity network;
  ScriptedQueue queue;
  ScriptedThreeWayController threeWay;
  ScriptedVoiceService voice;
  std::unique_ptr<SessionController> controller;
  SpSnackBarHost snackBars;
  std::shared_ptr<ScriptedSaving> saving;
  std::shared_ptr<Completer<void>> versionGate;
  SettingsEnvironment environment;
};

}  // namespace quillmarsh::testing
