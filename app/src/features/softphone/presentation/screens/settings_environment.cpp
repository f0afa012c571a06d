/*
 * Resolves what the settings screen depends on to the installed override, or to the
 * application-wide default where a field is empty, each time it is asked for.
 */
#include "features/softphone/presentation/screens/settings_environment.h"

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {
namespace {

// Shared by the whole process and only pointed to, so an installed environment has to stay alive
// until another one, or null, is installed.
const SettingsEnvironment* installed = nullptr;

}  // namespace

Clock& SettingsEnvironment::clockOrSystem() const {
  return clock ? *clock : Clock::system();
}

AppLog& SettingsEnvironment::logOrDefault() const {
  return log ? *log : AppLog::instance();
}

AppDiagnostics& SettingsEnvironment::diagnosticsOrDefault() const {
  return diagnostics ? *diagnostics : AppDiagnostics::instance();
}

QCoro::Task<AppVersion> SettingsEnvironment::version() const {
  if (loadVersion) return loadVersion();
  return AppVersion::load(readPackageInfo, clockOrSystem());
}

const SettingsEnvironment& SettingsEnvironment::current() {
  static const SettingsEnvironment defaults{};
  return installed ? *installed : defaults;
}

void SettingsEnvironment::install(const SettingsEnvironment* environment) {
  installed = environment;
}

}  // namespace quillmarsh
