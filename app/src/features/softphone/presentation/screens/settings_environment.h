#pragma once
// What the settings screen and its troubleshooting panel take from their surroundings beside the
// session controller: time, the log and the event journal they read and drive, the version
// loader and the save dialog. The application uses the defaults (the system clock,
// AppLog::instance(), AppDiagnostics::instance(), AppVersion::load, the toolkit's dialog over the
// screen's window); tests install their own before the screen is created.
//
//   SettingsEnvironment environment{.clock = &fakeClock, .log = &log, .diagnostics = &journal};
//   SettingsEnvironment::install(&environment);

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "core/platform/app_version.h"

namespace quillmarsh {

class AppDiagnostics;
class AppLog;
class Clock;
class FileSaving;

struct SettingsEnvironment {
  Clock* clock = nullptr;
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
  // When empty, AppVersion::load runs on the environment's clock.
  std::function<QCoro::Task<AppVersion>()> loadVersion{};
  // When null, the toolkit's save dialog over the panel's window is used.
  std::shared_ptr<FileSaving> saving{};

  Clock& clockOrSystem() const;
  AppLog& logOrDefault() const;
  AppDiagnostics& diagnosticsOrDefault() const;
  QCoro::Task<AppVersion> version() const;

  // The installed environment, or the defaults.
  static const SettingsEnvironment& current();
  // Not owned; null goes back to the defaults.
  static void install(const SettingsEnvironment* environment);
};

}  // namespace quillmarsh
