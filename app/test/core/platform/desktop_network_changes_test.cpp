/*
 * Checks the true/false stream that desktopNetworkChanges makes out of connectivity reports,
 * against a connectivity service played by the test. A test sets what the fake will answer,
 * listens, turns the event loop so that the first check can deliver, and then pushes further
 * reports by hand. The received values, the log entries and the fake's lists of live subscriptions
 * and waiting checks are then compared. The last test uses the platform's own service instead of
 * the fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/diagnostics/app_log.h"
#include "core/platform/desktop_network_changes.h"
#include "fake_connectivity.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = ConnectivityKind;
using Report = ConnectivityService::Report;
using testing::FakeConnectivity;

void turnLoop() { QCoreApplication::processEvents(); }

class NetworkChangesTest : public ::testing::Test {
 protected:
  NetworkChangesTest() {
    AppLogOptions options;
    options.clock = &clock;
    options.supportFolder = folder.path();
    log = std::make_unique<AppLog>(options);
  }

  // Appends each value to the caller's vector, which is held by reference and so must outlive the
  // subscription. The result has to be kept, because destroying it cancels the listening.
  std::unique_ptr<NetworkChangeSubscription> listen(std::vector<bool>& into) {
    return desktopNetworkChanges(connectivity.factory(), log.get()).listen([&into](bool available) {
      into.push_back(available);
    });
  }

  QTemporaryDir folder;
  FakeClock clock;
  // Declared after the folder and the clock, so it is destroyed before them; it was given the
  // clock by pointer.
  std::unique_ptr<AppLog> log;
  // A fake subscription removes itself from this object's `live` list when destroyed, so the tests
  // hold their subscriptions as locals, which go before the fixture does.
  FakeConnectivity connectivity;
};

// `firstAnswer` answers the initial check, `reports` are pushed after it, and `expected` lists the
// values from both together.
struct ReportCase {
  std::string name;
  Report firstAnswer;
  std::vector<Report> reports;
  std::vector<bool> expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class NetworkReportsTest : public NetworkChangesTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(NetworkReportsTest, EmitsOnlyWhenTheSetOfConnectionKindsChanges) {
  const ReportCase& c = GetParam();
  // An empty Report still fills the optional, so the EmptyReport case is a check answered with no
  // kinds, not one left waiting.
  connectivity.immediateAnswer = c.firstAnswer;
  std::vector<bool> values;
  auto subscription = listen(values);
  EXPECT_TRUE(values.empty());  // the first answer comes from the loop, never inside listen()
  turnLoop();
  // The fake calls the subscription's callback directly, so the values can be compared without
  // another turn of the loop.
  for (const Report& report : c.reports) connectivity.report(report);
  EXPECT_EQ(values, c.expected);
}

// In OfflineAndBack, wifi gives true, the first none gives false, the second none is the same set
// and gives nothing, and ethernet gives true. A changed set is emitted even if the value stays the
// same, hence {true, true} for wifi to mobile. None beside vpn still counts as connected.
INSTANTIATE_TEST_SUITE_P(
    Reports, NetworkReportsTest,
    ::testing::Values(
        ReportCase{"WifiThenWifiAndEthernet", {Kind::wifi}, {{Kind::wifi, Kind::ethernet}}, {true, true}},
        ReportCase{"RepeatedReport", {Kind::wifi}, {{Kind::wifi}, {Kind::wifi}}, {true}},
        ReportCase{"SameKindsInAnotherOrder", {Kind::ethernet, Kind::wifi}, {{Kind::wifi, Kind::ethernet}}, {true}},
        ReportCase{"OnlyNone", {Kind::none}, {}, {false}},
        ReportCase{"EmptyReport", {}, {}, {false}},
        ReportCase{"OfflineAndBack", {Kind::wifi}, {{Kind::none}, {Kind::none}, {Kind::ethernet}}, {true, false, true}},
        ReportCase{"OneKindForAnother", {Kind::wifi}, {{Kind::mobile}}, {true, true}},
        ReportCase{"NoneBesideAConnection", {Kind::none}, {{Kind::none, Kind::vpn}}, {false, true}}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST_F(NetworkChangesTest, AChangeReportBeforeTheFirstAnswerMakesThatAnswerBeIgnored) {
  // With no immediate answer the fake parks the check in `pendingChecks`, where the test completes
  // it at a moment of its choosing.
  connectivity.immediateAnswer.reset();
  std::vector<bool> values;
  auto subscription = listen(values);
  turnLoop();
  ASSERT_EQ(connectivity.pendingChecks.size(), 1u);
  connectivity.report({Kind::ethernet});
  // Had this overtaken answer been used, a false would follow the true.
  connectivity.pendingChecks[0].complete(Report{Kind::none});
  EXPECT_THAT(values, ElementsAre(true));
}

TEST_F(NetworkChangesTest, EveryListenerHasItsOwnServiceHandleAndFirstCheck) {
  const NetworkChangeStream stream = desktopNetworkChanges(connectivity.factory(), log.get());
  std::vector<bool> first;
  std::vector<bool> second;
  auto a = stream.listen([&](bool v) { first.push_back(v); });
  auto b = stream.listen([&](bool v) { second.push_back(v); });
  // Both services exist as soon as listen() has returned, before the loop turns.
  EXPECT_EQ(connectivity.created, 2);
  turnLoop();
  EXPECT_THAT(first, ElementsAre(true));
  EXPECT_THAT(second, ElementsAre(true));

  a->cancel();
  EXPECT_EQ(connectivity.live.size(), 1u);  // the cancelled listener's subscription is gone
  connectivity.report({Kind::none});
  EXPECT_THAT(first, ElementsAre(true));
  EXPECT_THAT(second, ElementsAre(true, false));

  b.reset();  // destroying a subscription cancels it too
  EXPECT_TRUE(connectivity.live.empty());
}

TEST_F(NetworkChangesTest, ALateAnswerAfterCancelIsDropped) {
  connectivity.immediateAnswer.reset();
  std::vector<bool> values;
  auto subscription = listen(values);
  turnLoop();
  ASSERT_EQ(connectivity.pendingChecks.size(), 1u);
  // The waiting check stays in the fake's list, so it can still be completed after its listener is
  // gone.
  subscription.reset();
  connectivity.pendingChecks[0].complete(Report{Kind::wifi});
  EXPECT_TRUE(values.empty());
}

TEST_F(NetworkChangesTest, FailuresAreLoggedAndNeverEndTheStream) {
  connectivity.failCheck = true;
  // The fake reports this error through onError but still returns a live subscription, which is
  // why the ethernet report below arrives.
  connectivity.failSubscription = true;
  std::vector<bool> values;
  auto subscription = listen(values);
  turnLoop();
  connectivity.report({Kind::ethernet});
  EXPECT_THAT(values, ElementsAre(true));

  std::vector<std::string> lines;
  for (const AppLogEntry& entry : log->entries()) {
    // Only the entries from the network source are compared, so others in the log do not disturb
    // the result.
    if (entry.source() != LogSource::network) continue;
    lines.push_back(logSeverityName(entry.level()).toStdString() + " " +
                    entry.operation().value_or("").toStdString() + " " + entry.message().toStdString());
  }
  EXPECT_THAT(lines, ElementsAreArray({"error connectivity Operation failed: stream broke",
                                       "warning probe Connectivity probe failed: connectivity plug-in is missing"}));
}

// Turns the outcome of the check into plain variables, since an exception inside a task would
// otherwise surface only where the task is awaited. The service and both outputs are references
// and must outlive the task.
QCoro::Task<> checkInto(ConnectivityService& service, std::optional<Report>& report,
                        std::exception_ptr& error) {
  try {
    report = co_await service.checkConnectivity();
  } catch (...) {
    error = std::current_exception();
  }
}

// The real service: Qt's network information (its glib backend ships with Qt Network, so the
// fallback finds one even where NetworkManager is not running).
TEST(PlatformConnectivity, ReportsTheCurrentConnectionAndSubscribes) {
  auto service = createPlatformConnectivityService();
  std::optional<Report> report;
  std::exception_ptr error;
  auto check = checkInto(*service, report, error);
  // The check has to finish without the event loop being turned; the results are read right after
  // this line.
  ASSERT_TRUE(check.isReady());
  ASSERT_FALSE(error);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->size(), 1);

  std::exception_ptr subscriptionError;
  auto subscription = service->onConnectivityChanged([](Report) {},
                                                     [&](std::exception_ptr e) { subscriptionError = e; });
  EXPECT_TRUE(subscription);
  EXPECT_FALSE(subscriptionError);
}

}  // namespace
}  // namespace quillmarsh
