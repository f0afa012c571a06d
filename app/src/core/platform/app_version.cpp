/*
 * Builds the version and build texts and replaces whatever fails validation with a fixed fallback.
 * load() is a race between the detached read() and a timer: both hold the same one-shot outcome,
 * the first to complete it decides, and load() turns the result into a value or the fallback.
 */
#include "core/platform/app_version.h"

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QRegularExpression>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"

#ifndef QUILLMARSH_APP_VERSION
#define QUILLMARSH_APP_VERSION ""
#endif
#ifndef QUILLMARSH_APP_BUILD
#define QUILLMARSH_APP_BUILD ""
#endif

namespace quillmarsh {

namespace {

using Outcome = Completer<std::optional<PackageInfo>>;

constexpr Micros kLoadTimeout = std::chrono::seconds(2);

// The fallback text begins with a letter, so it can never pass isValidValue(); label() can
// therefore compare against it without mistaking a real version for it.
QString validOrUnavailable(const QString& value) {
  return AppVersion::isValidValue(value) ? value : QString::fromLatin1(AppVersion::kUnavailable);
}

// Reads the package information into `outcome` unless the time-out got there first.
QCoro::Task<> read(PackageInfoReader reader, Outcome outcome) {
  std::optional<PackageInfo> info;
  try {
    // Caught here so that a failing reader completes the outcome at once with no value, instead of
    // leaving load() to wait for the time-out.
    info = co_await reader();
  } catch (...) {
    info.reset();
  }
  if (!outcome.isCompleted()) outcome.complete(std::move(info));
}

}  // namespace

QCoro::Task<PackageInfo> readPackageInfo() {
  QString version = QCoreApplication::applicationVersion();
  if (version.isEmpty()) version = QStringLiteral(QUILLMARSH_APP_VERSION);
  co_return PackageInfo{version, QStringLiteral(QUILLMARSH_APP_BUILD)};
}

AppVersion::AppVersion(const QString& version, const QString& build)
    : version_(validOrUnavailable(version)), build_(validOrUnavailable(build)) {}

AppVersion::AppVersion()
    : version_(QString::fromLatin1(kUnavailable)), build_(QString::fromLatin1(kUnavailable)) {}

AppVersion AppVersion::unavailable() { return AppVersion(); }

// "1.4.2" passes, "v1.4.2" fails on its first character, and so does an empty text.
bool AppVersion::isValidValue(const QString& value) {
  // Anchored to the whole text: "$" alone would also accept a trailing line feed.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[0-9][a-zA-Z0-9.+_-]{0,63}")));
  return pattern.match(value).hasMatch();
}

QCoro::Task<AppVersion> AppVersion::load(PackageInfoReader reader, Clock& clock) {
  Outcome outcome;
  Timer timeout(clock);
  // Started before the reader, so the limit covers its whole run. A reader that is slower is not
  // stopped; its late answer is dropped by the check in read().
  timeout.startSingleShot(kLoadTimeout, [outcome]() mutable {
    if (!outcome.isCompleted()) outcome.complete(std::nullopt);
  });
  if (reader) {
    detach(read(std::move(reader), outcome));
  } else {
    outcome.complete(std::nullopt);
  }
  const std::optional<PackageInfo> info = co_await outcome.future();
  if (!info) co_return unavailable();
  co_return AppVersion(info->version, info->buildNumber);
}

QString AppVersion::label() const {
  // A missing version hides the build even when that is valid: build "57" without a version still
  // gives "Version unavailable".
  if (version_ == QLatin1String(kUnavailable)) return QStringLiteral("Version unavailable");
  if (build_ == QLatin1String(kUnavailable)) return QStringLiteral("Version ") + version_;
  return QStringLiteral("Version %1 (build %2)").arg(version_, build_);
}

Json AppVersion::toJson() const {
  Json object = Json::object();
  object["version"] = version_;
  object["build"] = build_;
  return object;
}

}  // namespace quillmarsh
