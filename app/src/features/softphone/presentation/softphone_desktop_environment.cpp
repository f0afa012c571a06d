/*
 * Resolves the window's surroundings: a pointer left null falls back to the system clock, the
 * application's log or a default-built environment.
 */
#include "features/softphone/presentation/softphone_desktop_environment.h"

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {
namespace {

// Process-wide, so the object must stay alive until another one, or null, is installed in its
// place.
const SoftphoneDesktopEnvironment* installedEnvironment = nullptr;

}  // namespace

Clock& SoftphoneDesktopEnvironment::clockOrSystem() const {
  return clock ? *clock : Clock::system();
}

AppLog& SoftphoneDesktopEnvironment::logOrDefault() const {
  return log ? *log : AppLog::instance();
}

const SoftphoneDesktopEnvironment& SoftphoneDesktopEnvironment::current() {
  static const SoftphoneDesktopEnvironment defaults{};
  return installedEnvironment ? *installedEnvironment : defaults;
}

void SoftphoneDesktopEnvironment::install(const SoftphoneDesktopEnvironment* environment) {
  installedEnvironment = environment;
}

}  // namespace quillmarsh
