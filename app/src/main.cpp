#include "main.h"

#include <memory>

#include <QColor>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_error_handlers.h"
#include "core/diagnostics/webrtc_diagnostics.h"
#include "core/platform/desktop_phone_links.h"
#include "core/platform/desktop_window_lifecycle.h"
#include "core/platform/external_dial_coordinator.h"
#include "core/platform/live_call_guard.h"
#include "core/platform/phone_link_defaults.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/gstreamer_start.h"
#include "quillmarsh/window_manager/window_manager.h"

namespace quillmarsh {

namespace {

void logStartupFailure(std::exception_ptr error) {
  AppLog::instance().error(LogSource::app, QStringLiteral("main.main"),
                           QString::fromStdString(describeException(error)));
}

// The objects of the run that nothing else owns; a child of the engine.
class ApplicationObjects : public QObject {
 public:
  ApplicationObjects(BinaryMessenger& messenger, AppDiagnostics* journal, QObject* parent)
      : QObject(parent), coordinator(new ExternalDialCoordinator({.journal = journal}, this)),
        phoneLinks(*coordinator, messenger), callGuard(new LiveCallGuard(nullptr, this)) {}

  ExternalDialCoordinator* coordinator;
  DesktopPhoneLinks phoneLinks;
  LiveCallGuard* callGuard;
  std::unique_ptr<DesktopWindowLifecycle> lifecycle;
};

WindowOptions mainWindowOptions() {
  return WindowOptions{.titleBarHidden = true,
                       .size = QSize(1280, 910),
                       .center = true,
                       .minimumSize = QSize(980, 680),
                       .backgroundColor = QColor(11, 20, 24, 255),
                       .title = QStringLiteral("Quillmarsh")};
}

QCoro::Task<> prepareWindow(QPointer<QQuickWindow> window, ApplicationObjects* objects) {
  if (!window) co_return;
  WindowManager* manager = WindowManager::of(*window);
  co_await manager->ensureInitialized();
  objects->lifecycle = std::make_unique<DesktopWindowLifecycle>(*window);
  co_await objects->lifecycle->initialize();
  QPointer<WindowManager> held = manager;
  // Named, not temporaries of the await: g++ 12 destroys those twice.
  WindowOptions windowOptions = mainWindowOptions();
  std::function<void()> showAndFocus = [held] {
    if (!held) return;
    detach(held->show(), logStartupFailure);
    detach(held->focus(), logStartupFailure);
  };
  co_await manager->waitUntilReadyToShow(std::move(windowOptions), std::move(showAndFocus));
}

// The calls the quit and sign-out questions ask about: those of the signed-in session.
LiveCallGuard::Calls sessionCalls(QPointer<BootstrapController> bootstrap) {
  const auto liveController = [bootstrap]() -> SessionController* {
    SessionController* controller = bootstrap ? bootstrap->sessionController() : nullptr;
    return controller && !controller->disposed() ? controller : nullptr;
  };
  LiveCallGuard::Calls calls;
  calls.inProgress = [liveController] {
    SessionController* controller = liveController();
    if (!controller) return false;
    const VoiceState& voice = controller->voiceState();
    return voice.currentCall || voice.primaryCall || voice.consultCall;
  };
  calls.end = [liveController]() -> QCoro::Task<> {
    SessionController* controller = liveController();
    if (!controller) co_return;
    auto disconnecting = controller->voiceService().disconnect();
    co_await std::move(disconnecting);
  };
  return calls;
}

}  // namespace

QUrl rootViewUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/qml/Main.qml")); }

RunningApplication runApplication(QQmlApplicationEngine& engine, BinaryMessenger& messenger,
                                  ApplicationOptions options) {
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  // English (United States) is the one supported locale: numbers, dates and times read the same
  // whatever the system's locale is.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  engine.setUiLanguage(QStringLiteral("en_US"));
  // The application's QML modules live under this resource path (Qt 6.4 does not search it).
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));

  // The coordinator and its channel client first, so that a link that launched the program is
  // received before anything else is built.
  auto* objects = new ApplicationObjects(messenger, options.journal, &engine);
  detach(objects->phoneLinks.initialize(), logStartupFailure);
  // The settings screen's "Choose default" asks the host over the same messenger.
  PhoneLinkDefaults::install(&messenger);
  BinaryMessenger* installedMessenger = &messenger;
  QObject::connect(&engine, &QObject::destroyed, [installedMessenger] {
    if (PhoneLinkDefaults::installed() == installedMessenger) PhoneLinkDefaults::install(nullptr);
  });

  AppDiagnostics& journal = options.journal ? *options.journal : AppDiagnostics::instance();
  AppLog& log = options.log ? *options.log : AppLog::instance();
  if (options.startDiagnostics) {
    installDiagnosticErrorHandlers(journal);
    journal.record(DiagnosticEvent::startup, {.result = DiagnosticResult::started});
    detach(journal.start(), logStartupFailure);
    detach(log.start(), logStartupFailure);
    // The WebRTC log bridge needs GStreamer, which starts with the media engine's first use.
    static bool bridgeQueued = false;
    if (!bridgeQueued) {
      bridgeQueued = true;
      AppLog* bridged = &log;
      webrtc::afterGStreamerStarts([bridged] { installWebRtcDiagnostics(*bridged); });
    }
  }

  BootstrapController::Factory factory = std::move(options.bootstrapFactory);
  if (!factory) {
    BinaryMessenger* channels = &messenger;
    AppLog* logTo = &log;
    AppDiagnostics* journalTo = &journal;
    factory = [channels, logTo, journalTo] {
      AppBootstrapEnvironment environment;
      environment.messenger = channels;
      environment.log = logTo;
      environment.diagnostics = journalTo;
      return AppBootstrap::create(std::move(environment));
    };
  }
  auto* bootstrap = new BootstrapController(std::move(factory), &log, &journal, objects);
  objects->callGuard->setCalls(sessionCalls(bootstrap));
  // The sign-out actions ask the run's guard before a call is ended.
  LiveCallGuard::install(objects->callGuard);

  engine.setInitialProperties({{QStringLiteral("bootstrap"), QVariant::fromValue<QObject*>(bootstrap)},
                               {QStringLiteral("externalDial"),
                                QVariant::fromValue<QObject*>(objects->coordinator)},
                               {QStringLiteral("callGuard"),
                                QVariant::fromValue<QObject*>(objects->callGuard)}});
  engine.load(rootViewUrl());
  RunningApplication running{.coordinator = objects->coordinator,
                             .bootstrap = bootstrap,
                             .callGuard = objects->callGuard};
  if (engine.rootObjects().isEmpty()) return running;
  running.window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (!running.window) return running;
  // Before the engine's objects go, the bootstrap disposes what it holds.
  QObject::connect(&engine, &QObject::destroyed, bootstrap, [bootstrap] { bootstrap->dispose(); });
  detach(prepareWindow(running.window, objects), logStartupFailure);
  bootstrap->start();
  return running;
}

}  // namespace quillmarsh
