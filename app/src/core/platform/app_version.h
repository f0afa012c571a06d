#pragma once
// The application's version and build texts for the diagnostics and the settings screen.

#include <functional>

#include <QString>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

// What the platform says about the installed package.
struct PackageInfo {
  QString version;
  QString buildNumber;
};

using PackageInfoReader = std::function<QCoro::Task<PackageInfo>()>;

// The version this program carries: the application version Qt reports (on Windows, the
// executable's version resource) or the one it was built with, and the build number it was built
// with (the CMake cache variable QUILLMARSH_BUILD_NUMBER; empty by default).
QCoro::Task<PackageInfo> readPackageInfo();

class AppVersion {
 public:
  static constexpr char kUnavailable[] = "unavailable";

  // A version whose both fields read "unavailable".
  AppVersion();
  // Each value is kept when it matches the valid-value pattern, else becomes "unavailable".
  AppVersion(const QString& version, const QString& build);

  // Returns a version whose both fields read "unavailable".
  static AppVersion unavailable();

  // Reads the package information with a time-out of 2 seconds. Never fails: an error or the
  // time-out gives unavailable().
  static QCoro::Task<AppVersion> load(PackageInfoReader reader = readPackageInfo,
                                      Clock& clock = Clock::system());

  // A digit, then at most 63 ASCII letters, digits, ".", "+", "_" or "-".
  static bool isValidValue(const QString& value);

  const QString& version() const { return version_; }
  const QString& build() const { return build_; }

  // "Version unavailable", "Version 1.4.2" or "Version 1.4.2 (build 57)".
  QString label() const;
  // {"version": …, "build": …}
  Json toJson() const;

  bool operator==(const AppVersion& other) const = default;

 private:
  QString version_;
  QString build_;
};

}  // namespace quillmarsh
