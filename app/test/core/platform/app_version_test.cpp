/*
 * Checks how a version and build pair becomes a label and JSON, and how loading that pair copes
 * with a reader that answers, throws or stays silent. Readers are passed in as coroutines and time
 * comes from a fake clock, so the time-out is tested without real waiting. The last test uses the
 * program's own version instead, which is process-wide state.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "core/platform/app_version.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

TEST(AppVersion, LabelAndValidation) {
  struct Case {
    QString version;
    QString build;
    QString label;
  };
  // One digit and 63 letters make 64 characters, the longest version accepted here; one more "a"
  // makes the whole label unavailable.
  const QString sixtyFour = QStringLiteral("1") + QString(63, QLatin1Char('a'));
  const std::vector<Case> cases{
      {"1.4.2", "57", "Version 1.4.2 (build 57)"},
      {"1.4.2", "b57", "Version 1.4.2"},
      {"", "57", "Version unavailable"},
      {"unavailable", "57", "Version unavailable"},
      {sixtyFour, "1", "Version " + sixtyFour + " (build 1)"},
      {sixtyFour + "a", "1", "Version unavailable"},
      {"v1.4.2", "1", "Version unavailable"},
      {"1.4.2\n", "1", "Version unavailable"},
      {"1.4.2 beta", "1", "Version unavailable"},
      {"1.0.0+57_rc-1", "0", "Version 1.0.0+57_rc-1 (build 0)"},
  };
  // The two parts fail differently: a bad build such as "b57" only drops the bracketed part, while
  // a bad version discards a good build too.
  for (const Case& c : cases) {
    EXPECT_EQ(AppVersion(c.version, c.build).label(), c.label) << c.version.toStdString();
  }
  EXPECT_EQ(AppVersion::unavailable().label(), "Version unavailable");
}

TEST(AppVersion, JsonHasExactlyVersionThenBuild) {
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(dumpJson(AppVersion("1.4.2", "57").toJson()), R"({"version":"1.4.2","build":"57"})");
  EXPECT_EQ(dumpJson(AppVersion::unavailable().toJson()),
            R"({"version":"unavailable","build":"unavailable"})");
}

TEST(AppVersion, LoadKeepsWhatThePackageSays) {
  FakeClock clock;
  auto reader = []() -> QCoro::Task<PackageInfo> { co_return PackageInfo{"1.4.2", "57"}; };
  EXPECT_EQ(QCoro::waitFor(AppVersion::load(reader, clock)), AppVersion("1.4.2", "57"));
}

TEST(AppVersion, LoadNeverFails) {
  FakeClock clock;
  auto failing = []() -> QCoro::Task<PackageInfo> {
    // The `co_return` below is never reached but makes the lambda a coroutine, so the exception is
    // kept in the task and surfaces when it is awaited.
    throw std::runtime_error("package information is not available");
    co_return PackageInfo{};
  };
  EXPECT_EQ(QCoro::waitFor(AppVersion::load(failing, clock)), AppVersion::unavailable());
}

TEST(AppVersion, ASilentPlatformGivesUnavailableAfterTwoSeconds) {
  FakeClock clock;
  Completer<PackageInfo> answer;
  auto silent = [answer]() -> QCoro::Task<PackageInfo> { co_return co_await answer.future(); };
  auto loading = AppVersion::load(silent, clock);
  // The limit is pinned from both sides: still waiting at 1999 ms, finished at 2000 ms.
  clock.advance(1999ms);
  EXPECT_FALSE(loading.isReady());
  clock.advance(1ms);
  ASSERT_TRUE(loading.isReady());
  // An answer after the time-out changes nothing.
  answer.complete(PackageInfo{"1.4.2", "57"});
  EXPECT_EQ(QCoro::waitFor(std::move(loading)), AppVersion::unavailable());
}

TEST(AppVersion, TheProgramsOwnVersion) {
  const AppVersion built = QCoro::waitFor(AppVersion::load());
  EXPECT_TRUE(AppVersion::isValidValue(built.version())) << built.version().toStdString();

  QCoreApplication::setApplicationVersion(QStringLiteral("2.5.0"));
  // The second load must see the value just set, so an earlier result may not be reused.
  EXPECT_EQ(QCoro::waitFor(AppVersion::load()).version(), "2.5.0");
  // Cleared so that 2.5.0 does not leak into later tests in the same process.
  QCoreApplication::setApplicationVersion(QString());
}

}  // namespace
}  // namespace quillmarsh
