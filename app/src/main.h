#pragma once
// The application's entry: what a host calls once its engine (the QML engine) and its channel
// messenger exist. In order: the phone-link coordinator and its channel client (whose first drain
// runs at once, not awaited), the error hooks, the journal's start-up record, the journal and the
// log started without waiting, the WebRTC log bridge, the main window prepared through the window
// control (closing hides it; frameless, 1280 × 910 centred, at least 980 × 680, the dark page
// colour, "Quillmarsh"; shown and focused once ready), then the bootstrap screen.

#include <QUrl>

#include "bootstrap_app.h"

class QQmlApplicationEngine;
class QQuickWindow;

namespace quillmarsh {

class AppDiagnostics;
class AppLog;
class BinaryMessenger;
class ExternalDialCoordinator;
class LiveCallGuard;

struct ApplicationOptions {
  // Builds the application; when empty, AppBootstrap::create over the messenger.
  BootstrapController::Factory bootstrapFactory{};
  // False in tests that keep the process-wide hooks, journal and log files out of it.
  bool startDiagnostics = true;
  // A null log stands for AppLog::instance(), a null journal for AppDiagnostics::instance().
  AppLog* log = nullptr;
  AppDiagnostics* journal = nullptr;
};

// What runApplication made; it lives as long as the engine.
struct RunningApplication {
  QQuickWindow* window = nullptr;
  ExternalDialCoordinator* coordinator = nullptr;
  BootstrapController* bootstrap = nullptr;
  // Asks before quitting or signing out ends a call in progress.
  LiveCallGuard* callGuard = nullptr;
};

// Where the root view lives in the "Quillmarsh" QML module.
QUrl rootViewUrl();

// Runs the application inside `engine`, talking to the host through `messenger`. Returns an
// empty window when the root view could not be created.
RunningApplication runApplication(QQmlApplicationEngine& engine, BinaryMessenger& messenger,
                                  ApplicationOptions options = {});

}  // namespace quillmarsh
