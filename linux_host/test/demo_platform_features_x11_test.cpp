// What the demo platform does for the program's features, seen through the program's real window
// on the stack `scripts/run` starts (local_platform --demo), as the whole-path test sees it: the
// company directory's presence dot of Grace follows her phone (idle, in a call, idle again) from
// the dialog state the demo's Kamailio serves; Ada on Do not disturb is not rung and the caller
// (Grace's phone, told over the demo's standard input to call 1001) is refused with 486 Busy
// Here; a call from Grace's phone shows "Grace Hopper" and 1002, the caller ID the proxy
// presents, on the incoming-call card and in the call log; a warm transfer of Grace to Katherine
// completes, and the two phones then hear each other; Grace's phone killed loses its dot within
// a minute. Under Xvfb with openbox, in the private
// loopback network; real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <signal.h>

#include "demo_window_test_support.h"

namespace quillmarsh::host {
namespace {

class DemoPlatformFeaturesTest : public DemoWindowTest {
 protected:
  // The demo, the program and sign-in, up to Home with the voice registered.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startTheDesktop());
    ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());
  }

  // The presence dot of the directory card whose call button is `callButton`: the indicator
  // ("Available" or "Busy") on the card's row left of the button; none when the card shows none.
  std::optional<QString> dotOfCard(const QString& callButton) {
    const std::vector<Shown> items = tree().showing();
    std::optional<Shown> call;
    for (const Shown& item : items) {
      if (item.name == callButton) call = item;
    }
    if (!call) return std::nullopt;
    for (const Shown& item : items) {
      if ((item.name == QLatin1String("Available") || item.name == QLatin1String("Busy")) &&
          std::abs(item.centre().y() - call->centre().y()) < 36 &&
          item.centre().x() < call->centre().x()) {
        return item.name;
      }
    }
    return std::nullopt;
  }

  // Waits until Grace's card shows the dot `wanted`.
  bool gracesDotBecomes(const QString& wanted, int limit = 20000) {
    return QTest::qWaitFor(
        [&] { return dotOfCard(QStringLiteral("Call Grace Hopper")) == wanted; }, limit);
  }
};

TEST_F(DemoPlatformFeaturesTest, GracesDirectoryDotFollowsHerPhoneIdleInACallAndIdleAgain) {
  clickOn(QStringLiteral("Contacts"));
  ASSERT_TRUE(waitForShown(QStringLiteral("Call Grace Hopper"), 20000))
      << "no card of Grace in the directory; the window shows: " << windowShows();
  ASSERT_TRUE(gracesDotBecomes(QStringLiteral("Available")))
      << "Grace's registered, idle phone shows no green dot; her card's dot: "
      << dotOfCard(QStringLiteral("Call Grace Hopper")).value_or("none").toStdString()
      << "; the window shows: " << windowShows();

  // A call to Grace from her card: while it is up her dot turns busy.
  clickOn(QStringLiteral("Call Grace Hopper"));
  ASSERT_TRUE(waitForShown(QStringLiteral("End call"), 30000))
      << "the call to Grace did not connect; the window shows: " << windowShows();
  clickOn(QStringLiteral("Contacts"));
  EXPECT_TRUE(gracesDotBecomes(QStringLiteral("Busy")))
      << "Grace's dot did not turn busy during the call; it shows: "
      << dotOfCard(QStringLiteral("Call Grace Hopper")).value_or("none").toStdString();

  clickOn(QStringLiteral("Home"));
  ASSERT_NO_FATAL_FAILURE(hangUp());
  clickOn(QStringLiteral("Contacts"));
  EXPECT_TRUE(gracesDotBecomes(QStringLiteral("Available")))
      << "Grace's dot did not turn green again after the call; it shows: "
      << dotOfCard(QStringLiteral("Call Grace Hopper")).value_or("none").toStdString();
}

TEST_F(DemoPlatformFeaturesTest, AdaOnDoNotDisturbIsNotRungAndTheCallerIsRefusedAsBusy) {
  // Settings (the sidebar's entry, then its menu's item), then the status "Do not disturb".
  clickOn(QStringLiteral("Settings"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count(QStringLiteral("Settings")) >= 2; }, 10000))
      << "the settings menu did not open; the window shows: " << windowShows();
  clickOn(QStringLiteral("Settings"));
  clickOn(QStringLiteral("Do not disturb"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const Shown& item : tree().showing()) {
          if (item.name.endsWith(QStringLiteral(" \u00b7 Do not disturb"))) return true;
        }
        return false;
      },
      20000))
      << "the sidebar does not show Do not disturb; the window shows: " << windowShows();

  // Grace's phone calls Ada: the proxy refuses it, and Ada's window never shows the call.
  const int before = int(demo().errors().size());
  demo().command("call 1001");
  bool rung = false;
  const bool refused = QTest::qWaitFor(
      [&] {
        rung = rung || tree().topmost(QStringLiteral("Answer")).has_value();
        return demo().errors().mid(before).contains(QStringLiteral("[486]"));
      },
      30000);
  EXPECT_TRUE(refused) << "the caller was not refused with 486 Busy Here:\n"
                       << demo().errors().mid(before).toStdString();
  QTest::qWait(1500);
  rung = rung || tree().topmost(QStringLiteral("Answer")).has_value();
  EXPECT_FALSE(rung) << "Ada's window showed the call although she is on Do not disturb";
}

TEST_F(DemoPlatformFeaturesTest, ACallFromGraceShowsHerNameAndExtensionOnTheCardAndInTheLog) {
  demo().command("call 1001");
  ASSERT_TRUE(waitForShown(QStringLiteral("Answer"), 30000))
      << "no incoming-call card; the window shows: " << windowShows()
      << demo().errors().toStdString();
  EXPECT_TRUE(tree().topmost(QStringLiteral("Grace Hopper")))
      << "the card does not name Grace Hopper; the window shows: " << windowShows();
  EXPECT_TRUE(tree().topmost(QStringLiteral("1002")))
      << "the card does not show 1002; the window shows: " << windowShows();
  EXPECT_FALSE(tree().topmost(QStringLiteral("grace-softphone")))
      << "the card shows the device's SIP user";

  clickOn(QStringLiteral("Answer"));
  ASSERT_TRUE(waitForShown(QStringLiteral("End call"), 30000))
      << "the answered call did not connect; the window shows: " << windowShows();
  ASSERT_NO_FATAL_FAILURE(hangUp());

  // The call log's row of the call: Grace Hopper, 1002, and its call-back button.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return count(QStringLiteral("Call Grace Hopper")) == 1 &&
               tree().topmost(QStringLiteral("1002")).has_value() &&
               tree().topmost(QStringLiteral("Grace Hopper")).has_value();
      },
      20000))
      << "the call log does not show the call from Grace Hopper, 1002; the window shows: "
      << windowShows();
}


// Ada calls Grace, transfers her warmly to Katherine (1003) and completes: the referred phone
// calls the other with an INVITE with Replaces naming that phone's call with Ada, which takes it
// in place of Ada's; Ada's window has no call left and shows no transfer issue, and Grace and
// Katherine hear each other's tones (660 Hz, 880 Hz) on their new call.
TEST_F(DemoPlatformFeaturesTest, AWarmTransferOfGraceToKatherineLeavesThemTalking) {
  ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));
  ASSERT_NO_FATAL_FAILURE(waitForTheCallToConnect());

  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Transfer"), 20000, Wanted::enabled));
  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Warm transfer")));
  const auto field =
      waitForShown(QStringLiteral("Search contacts or enter a number"), 20000, Wanted::editable);
  ASSERT_TRUE(field) << "no destination field; the window shows: " << windowShows();
  click(field->centre());
  type(QStringLiteral("1003"));
  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Start consult"), 20000, Wanted::enabled));
  // Connected to Katherine: the card offers to return to the caller, and to complete.
  ASSERT_TRUE(waitForShown(QStringLiteral("Return to caller"), 40000))
      << "the consult call to Katherine did not connect; the window shows: " << windowShows()
      << demo().errors().toStdString();
  const auto complete = waitForShown(QStringLiteral("Complete transfer"), 20000, Wanted::enabled);
  ASSERT_TRUE(complete) << "no enabled \"Complete transfer\"; the window shows: "
                        << windowShows();
  click(complete->centre());

  // Ada's part is over (no call is left in her window, and no transfer issue shows meanwhile),
  // one phone's call to the other replaced its call with Ada, and Grace (660 Hz) and Katherine
  // (880 Hz) hear each other on it.
  bool issue = false, windowClear = false, replaced = false, talking = false;
  const bool all = QTest::qWaitFor(
      [&] {
        issue = issue || tree().topmost(QStringLiteral("TRANSFER ISSUE")).has_value();
        windowClear = !tree().topmost(QStringLiteral("End call")).has_value() &&
                      !tree().topmost(QStringLiteral("Complete transfer")).has_value();
        // Whichever phone the program refers, the other one takes Ada's call over.
        replaced = demo().errors().contains(
            QStringLiteral("the call with 1001 is replaced by the call with 100"));
        talking = heardOnTheCallWith(demo(), QStringLiteral("grace-softphone"),
                                     QRegularExpression(QStringLiteral("1003"))) ==
                      std::set<int>{880} &&
                  heardOnTheCallWith(demo(), QStringLiteral("katherine-softphone"),
                                     QRegularExpression(QStringLiteral("1002"))) ==
                      std::set<int>{660};
        return windowClear && replaced && talking;
      },
      40000);
  EXPECT_TRUE(all);
  EXPECT_FALSE(issue) << "the window showed a transfer issue";
  EXPECT_TRUE(windowClear) << "Ada's window still shows a call; it shows: " << windowShows();
  EXPECT_TRUE(replaced) << "no phone took Ada's call over:\n"
                        << demo().errors().toStdString();
  EXPECT_TRUE(talking) << "Grace and Katherine do not hear each other:\n"
                       << demo().errors().toStdString();
}


// Grace's phone is killed (SIGKILL: it never un-registers): within a minute her directory card
// loses its green dot, as the demo's proxy withdraws her binding and idle state with her
// phone's connection.
TEST_F(DemoPlatformFeaturesTest, GracesDotGoesWhenHerPhoneIsKilled) {
  clickOn(QStringLiteral("Contacts"));
  ASSERT_TRUE(waitForShown(QStringLiteral("Call Grace Hopper"), 20000))
      << "no card of Grace in the directory; the window shows: " << windowShows();
  ASSERT_TRUE(gracesDotBecomes(QStringLiteral("Available")))
      << "Grace's registered, idle phone shows no green dot; the window shows: " << windowShows();

  const qint64 phone = demo().phoneOf(QStringLiteral("grace-softphone"));
  ASSERT_GT(phone, 0) << "no answering phone of grace-softphone under the demo";
  ASSERT_EQ(::kill(pid_t(phone), SIGKILL), 0);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !dotOfCard(QStringLiteral("Call Grace Hopper")).has_value(); }, 60000))
      << "Grace's card still shows "
      << dotOfCard(QStringLiteral("Call Grace Hopper")).value_or("none").toStdString()
      << " a minute after her phone was killed";
}

}  // namespace
}  // namespace quillmarsh::host
