// The signed-in window on the offscreen platform: the real shell, SessionController and
// CallController over their collaborators' doubles, driven as a person would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QBuffer>
#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "core/widgets/sp_snack_bar_host.h"
#include "features/softphone/presentation/queue_session_pill.h"
#include "features/softphone/presentation/softphone_desktop_state.h"
#include "quillmarsh/testing/notify_spies.h"
#include "qml_fixture.h"
#include "quillmarsh/testing/await_task.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::QmlFixture;
using testing::ShellWorld;

// Fixture for the signed-in window. A test changes a double in `world` (voice, repository, queue,
// clock) or clicks an item by its object name, lets the event loop run with settle() or
// ShellWorld::spin(), and then reads the result back from the QML items, from `state` or from what
// the doubles recorded. SetUp() signs in before the window is loaded, so each test begins in a
// started window with a session. Time in the session and the shell runs on world.clock, so timers
// move only when a test advances it.
class SoftphoneDesktopTest : public testing::ShellWindowTest {
 protected:
  void SetUp() override {
    world.signIn();
    // A fatal assertion inside a helper returns only from that helper. Without this check a failed
    // sign-in would go on to load the window and report misleading follow-up failures.
    if (::testing::Test::HasFatalFailure()) return;
    load();
  }

  // Builds the shell at the given width and a fixed height of 860, then looks up the two objects
  // the tests talk to directly. It returns void because the ASSERT macros need that. `state` and
  // `snackBars` are plain pointers into this shell, so they are good only until `shell` is reset
  // or loaded again.
  void load(int width = 1280) {
    shell = std::make_unique<QmlFixture>(ShellWorld::shellQml(), ShellWorld::shellImports());
    ASSERT_TRUE(shell->loaded()) << shell->errors().toStdString();
    shell->window()->resize(width, 860);
    settle();
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
    snackBars = qobject_cast<SpSnackBarHost*>(shell->object("snackBarHost"));
    ASSERT_NE(snackBars, nullptr);
    ASSERT_TRUE(state->isStarted());
  }

  // The window closed and the session controller made again, `change` made to the account store
  // in between; then signed in and the window loaded again.
  void signInAgain(const std::function<void()>& change) {
    // The window has to go first: its QML reaches the session controller through the "controller"
    // entry, and must not outlive the object behind it. From here until load() returns, `state`
    // and `snackBars` point to destroyed objects, so `change` must not use them.
    shell.reset();
    world.controller->dispose();
    world.controller.reset();
    // Runs while no controller exists, so the next sign-in reads the account as changed instead of
    // values an earlier session already took over.
    change();
    world.controller = std::make_unique<SessionController>(
        world.repository, world.avatars, world.cloud, world.power,
        desktopNetworkChanges(world.network.factory(), &world.log), world.queue, world.threeWay,
        world.voice, SessionControllerOptions{.clock = &world.clock, .log = &world.log});
    // The entry holds a bare QObject pointer and owns nothing. It has to be replaced before
    // load(), or the new window would bind to the controller destroyed above.
    ShellWorld::world().insert(QStringLiteral("controller"),
                               QVariant::fromValue<QObject*>(world.controller.get()));
    world.signIn();
    load();
  }

  // Reads a property of an item found by object name. A missing item gives an invalid QVariant,
  // which matches no expected text but turns into false with toBool() and 0 with toInt(), just
  // like a property that really holds those values.
  QVariant read(const char* name, const char* property) {
    QQuickItem* found = item(name);
    return found ? found->property(property) : QVariant();
  }
  // isVisible() is the effective visibility, so an item under a hidden parent counts as not shown.
  // A missing item gives false too, which lets the same check cover a screen that is unloaded and
  // one that is merely hidden.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  // `at` is dereferenced without a check, so callers pass an item they know to exist.
  QColor colorOf(QQuickItem* at, const char* property = "color") {
    return at->property(property).value<QColor>();
  }
  // Evaluates the theme's colour in the shell's own QML context. Expectations thus compare roles
  // such as "danger" or "accent" and stay valid when the theme's actual colour values change.
  QColor palette(const char* role) {
    return shell->evaluate(item("shell"), QStringLiteral("SpTheme.colors.") + QLatin1String(role))
        .value<QColor>();
  }
  QQuickItem* within(const char* parent, const char* name) {
    return shell->item(QString::fromLatin1(name), item(parent));
  }

  // Looked up again by each load(); the tests read the shown message and its state here instead of
  // searching the scene for it.
  SpSnackBarHost* snackBars = nullptr;
};

TEST_F(SoftphoneDesktopTest, APhoneLinkStartsACallNamedByItsNumber) {
  world.coordinator.updateSession(QStringLiteral("a-demo/u-ada"), false,
                                  QStringLiteral("demo.example"), true, true);
  world.coordinator.receive(QStringLiteral("link-1"), QStringLiteral("tel:2025550199"),
                            world.clock.now());
  // The link is dialled from the event loop, not inside receive(), so the test has to spin until
  // the voice double has recorded the call.
  ASSERT_TRUE(ShellWorld::spin([&] { return world.voice.count("makeCall") == 1; }));
  // The number appears twice, as the target and as the display name, because the link carries no
  // other name. The session's name checked below is that same number.
  EXPECT_EQ(world.voice.last("makeCall")->arguments,
            (QStringList{"2025550199", "2025550199", "audio"}));
  ASSERT_TRUE(state->callController()->session().has_value());
  EXPECT_EQ(state->callController()->session()->name, "2025550199");
  EXPECT_TRUE(state->busy());
  // A dialled link is used up. Were it still pending, it could be dialled a second time later.
  EXPECT_FALSE(world.coordinator.hasPendingCall());
}

TEST_F(SoftphoneDesktopTest, ThePhotoDirectoryIsReadOnlyWhileTheWindowIsResumed) {
  world.avatarApi->isConfigured = true;
  // Returns the running total of reads after the wait, not the number made during it, which is why
  // the expectations below count up from `reads`.
  const auto readsAfter = [&](std::chrono::seconds wait) {
    world.clock.advance(wait);
    settle();
    return world.avatarApi->directoryReads;
  };
  world.lifecycle.apply(Qt::ApplicationInactive);
  settle();
  // Taken after the window has gone inactive and settled, so reads made while it was loading are
  // part of the baseline.
  const int reads = world.avatarApi->directoryReads;
  // 150 s covers two full periods of 60 s, so a timer left running would show up as at least one
  // extra read.
  EXPECT_EQ(readsAfter(150s), reads) << "nothing while inactive";
  world.lifecycle.apply(Qt::ApplicationActive);
  // A wait of 0 s only lets the event loop run: this read comes from the resume itself and not
  // from the 60 s timer.
  EXPECT_EQ(readsAfter(0s), reads + 1) << "one read on the return to the foreground";
  EXPECT_EQ(readsAfter(60s), reads + 2) << "then one every 60 s";
  world.lifecycle.apply(Qt::ApplicationHidden);
  EXPECT_EQ(readsAfter(150s), reads + 2) << "nothing while hidden";
}

TEST_F(SoftphoneDesktopTest, ABusyWindowDropsAPendingPhoneLink) {
  // The link waits for the registration; meanwhile a call comes in.
  world.coordinator.updateSession(QStringLiteral("a-demo/u-ada"), false,
                                  QStringLiteral("demo.example"), false, true);
  // With the fourth argument of updateSession() false, the link is accepted but held. The first
  // test passes true there and the call starts at once.
  world.coordinator.receive(QStringLiteral("link-1"), QStringLiteral("tel:2025550199"),
                            world.clock.now());
  ASSERT_TRUE(ShellWorld::spin([&] { return world.coordinator.hasPendingCall(); }));
  world.reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
  ASSERT_TRUE(ShellWorld::spin([&] { return state->busy(); }));
  // The order matters: the window is already busy when the registration arrives. This update would
  // otherwise release the link, so it is the moment at which the link must be dropped.
  world.coordinator.updateSession(QStringLiteral("a-demo/u-ada"), false,
                                  QStringLiteral("demo.example"), true, true);
  ASSERT_TRUE(ShellWorld::spin([&] { return !world.coordinator.hasPendingCall(); }));
  EXPECT_EQ(world.coordinator.message().value_or(QString()),
            "Another call is in progress. The pending phone link was cancelled.");
  // An empty pending slot alone would also fit a link that was dialled. The count of zero shows
  // that it was cancelled.
  EXPECT_EQ(world.voice.count("makeCall"), 0);
}

TEST_F(SoftphoneDesktopTest, TheVoicemailBadgeAndHeader) {
  // The first number is the unread count and the second the total: 3 and 7 give the badge "3" and
  // the subtitle "3 unread · 7 messages".
  world.repository.setVoicemails(3, 7);
  settle();
  QQuickItem* voicemail = item("sidebar-voicemail");
  ASSERT_NE(voicemail, nullptr);
  // Searched below the voicemail entry, because the badge's object name does not say which sidebar
  // entry it belongs to.
  QQuickItem* badge = shell->item(QStringLiteral("navItemBadge"), voicemail);
  ASSERT_TRUE(badge && badge->isVisible());
  EXPECT_EQ(shell->item(QStringLiteral("navItemBadgeText"), voicemail)->property("text"), "3");
  EXPECT_EQ(colorOf(badge), palette("danger"));

  click("sidebar-voicemail");
  EXPECT_EQ(state->section(), DesktopSection::voicemail);
  EXPECT_TRUE(shown("voicemail"));
  // The same badge changes its colour role with the selection: danger while another section is
  // open, accent once voicemail is the current one.
  EXPECT_EQ(colorOf(badge), palette("accent"));
  EXPECT_EQ(read("desktop-page-header-title", "text"), "Voicemail");
  EXPECT_EQ(read("desktop-page-header-subtitle", "text"), "3 unread · 7 messages");

  world.repository.setVoicemails(0, 7);
  settle();
  // Zero unread messages hide the badge instead of showing "0", while the subtitle still spells
  // the zero out.
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(read("desktop-page-header-subtitle", "text"), "0 unread · 7 messages");

  // Other sections have no subtitle.
  click("sidebar-home");
  EXPECT_EQ(read("desktop-page-header-title", "text"), "Home");
  EXPECT_FALSE(shown("desktop-page-header-subtitle"));
}

TEST_F(SoftphoneDesktopTest, FeatureCodesKeepsTheSettingsTriggerSelected) {
  QQuickItem* trigger = item("settings-menu-trigger");
  ASSERT_NE(trigger, nullptr);
  EXPECT_FALSE(trigger->property("selected").toBool());
  click("settings-menu-trigger");
  ASSERT_TRUE(shown("settings-menu-feature-codes"));
  // Opening the menu moves the keyboard focus to its first entry, so the menu can be used without
  // the pointer.
  EXPECT_TRUE(item("settings-menu-feature-codes")->hasActiveFocus());
  EXPECT_TRUE(trigger->property("expanded").toBool());
  // Accessible is an attached QML property and cannot be read with QObject::property(), so the
  // expression is evaluated in the trigger's own context.
  EXPECT_EQ(shell->evaluate(trigger, "Accessible.description"), "Expanded");
  EXPECT_EQ(trigger->property("trailingIcon"), "chevron-down");
  click("settings-menu-feature-codes");
  EXPECT_EQ(state->section(), DesktopSection::featureCodes);
  EXPECT_TRUE(shown("feature-codes"));
  EXPECT_EQ(read("desktop-page-header-title", "text"), "Feature Codes");
  EXPECT_FALSE(shown("settings-menu-feature-codes"));
  // Feature Codes is reached through this menu and not through a sidebar entry of its own, so the
  // trigger carries the selection for it, even with the menu closed.
  EXPECT_TRUE(trigger->property("selected").toBool());
  EXPECT_EQ(trigger->property("trailingIcon"), "chevron-up");

  // Reopened, the item is drawn selected; a click on the trigger closes it again.
  click("settings-menu-trigger");
  EXPECT_TRUE(item("settings-menu-feature-codes")->property("selected").toBool());
  click("settings-menu-trigger");
  EXPECT_FALSE(shown("settings-menu-feature-codes"));
}

TEST_F(SoftphoneDesktopTest, TwoQuickSignOutsRunOneAndAFailureIsShownFourSeconds) {
  world.repository.failSignOut = true;
  // The gate holds the sign-out open until the test completes it. Without it the first request
  // could finish before the second is made, and the two would not overlap.
  world.repository.signOutGate = std::make_shared<Completer<void>>();
  click("profile-menu-trigger");
  ASSERT_TRUE(shown("profile-menu-sign-out"));
  EXPECT_TRUE(item("profile-menu-sign-out")->hasActiveFocus());
  EXPECT_EQ(shell->evaluate(item("profile-menu-trigger"), "Accessible.description"), "Expanded");
  click("profile-menu-sign-out");
  // The second request goes straight to the state and past the menu, so the count of one below
  // does not depend on the trigger being disabled.
  state->signOut();
  settle();
  EXPECT_EQ(world.repository.signOuts, 1);
  EXPECT_TRUE(state->property("signingOut").toBool());
  EXPECT_FALSE(item("profile-menu-trigger")->isEnabled());
  EXPECT_TRUE(shown("profile-menu-spinner"));
  EXPECT_EQ(shell->evaluate(item("profile-menu-spinner"), "Accessible.name"), "Signing out");
  // The pointer on the disabled trigger still gets its tooltip.
  {
    QQuickItem* trigger = item("profile-menu-trigger");
    QTest::mouseMove(shell->window(),
                     trigger->mapToScene(QPointF(trigger->width() / 2, trigger->height() / 2))
                         .toPoint());
    QObject* tip = shell->object(QStringLiteral("profile-menu-tooltip"));
    ASSERT_NE(tip, nullptr);
    // This waits in real time, up to 3000 ms, because qWaitFor() runs the event loop and does not
    // advance world.clock.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tip->property("visible").toBool(); }, 3000));
    EXPECT_EQ(tip->property("text").toString(), QString::fromUtf8("Signing out\u2026"));
  }

  // Releases the held sign-out, which then fails because of failSignOut. The busy state has to end
  // on this path as well, or the account menu would stay disabled.
  world.repository.signOutGate->complete();
  ASSERT_TRUE(ShellWorld::spin([&] { return !state->property("signingOut").toBool(); }));
  EXPECT_EQ(world.repository.signOuts, 1);
  EXPECT_TRUE(snackBars->showing());
  EXPECT_EQ(snackBars->text(), "Sign out could not be completed securely. Please try again.");
  EXPECT_TRUE(shown("snackBar"));
  EXPECT_TRUE(item("profile-menu-trigger")->isEnabled());
  // A failed sign-out leaves the session in place: the user is still signed in and can try again.
  EXPECT_TRUE(world.controller->signedIn());
  const auto logged = world.logged(QStringLiteral("desktop_profile_menu._signOut"));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_EQ(logged[0].level(), LogSeverity::warning);
  // Only the first 16 characters, the length of "Operation failed", are compared; what the log
  // adds after them is left open.
  EXPECT_EQ(logged[0].message().left(16), "Operation failed");

  // Checks both sides of the limit: at 3900 ms the message is still up, and the next 100 ms bring
  // it to exactly 4000 ms, when it goes.
  world.clock.advance(3900ms);
  EXPECT_TRUE(snackBars->showing());
  world.clock.advance(100ms);
  EXPECT_FALSE(snackBars->showing());
  // The host reports the end as soon as the clock moves, but the QML item needs a turn of the
  // event loop before it is hidden.
  settle();
  EXPECT_FALSE(shown("snackBar"));

  // The area works again.
  click("profile-menu-trigger");
  EXPECT_TRUE(shown("profile-menu-sign-out"));
}

TEST_F(SoftphoneDesktopTest, ASectionChoiceClearsTheCloudQuery) {
  // One call does two things: it opens the contacts section and hands the search text over to it.
  state->viewCloudMatches(QStringLiteral("grace"));
  settle();
  EXPECT_EQ(state->section(), DesktopSection::contacts);
  // The contacts section opens on the cloud source with the handed-over search.
  EXPECT_EQ(read("cloud-contact-search", "text"), "grace");
  click("sidebar-home");
  // The query belongs to a single visit. If it outlived a section choice, the next click on
  // Contacts would open the cloud search for "grace" again instead of the company source.
  EXPECT_FALSE(state->cloudQuery());
  click("sidebar-contacts");
  EXPECT_TRUE(shown("contacts"));
  EXPECT_TRUE(shown("contacts-company-source"));
  EXPECT_FALSE(shown("cloud-contact-search"));
}

TEST_F(SoftphoneDesktopTest, AnActiveCallShowsTheCallCardOnVoicemailNotHome) {
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  ASSERT_TRUE(ShellWorld::spin([&] { return state->callController()->session().has_value(); }));
  settle();
  // The window is on Home here, where the background card stays away even though a call is active.
  EXPECT_FALSE(shown("desktop-background-call-overlay"));
  click("sidebar-voicemail");
  ASSERT_TRUE(shown("desktop-background-call-overlay"));
  QQuickItem* card = item("desktop-background-call-overlay");
  QQuickItem* body = item("desktop-body");
  // The card's bottom right corner in the body's coordinates, so the two differences below are its
  // margins to the right and bottom edges, 24 each.
  const QPointF corner = card->mapToItem(body, QPointF(card->width(), card->height()));
  EXPECT_EQ(body->width() - corner.x(), 24);
  EXPECT_EQ(body->height() - corner.y(), 24);
  EXPECT_LE(card->height(), body->height() - 92);
  // The sidebar shows the call.
  EXPECT_EQ(read("profile-menu-status", "text"), "Quillmarsh Demo · In call");
  EXPECT_EQ(colorOf(item("profile-menu-status-dot")), palette("danger"));
  click("sidebar-home");
  EXPECT_FALSE(shown("desktop-background-call-overlay"));
}

TEST_F(SoftphoneDesktopTest, ACallsTickLeavesTheWindowAloneAndASectionAnnouncesItsGroups) {
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  ASSERT_TRUE(ShellWorld::spin([&] { return state->callController()->session().has_value(); }));
  settle();
  // A spy on every signal a property of the window's state is announced through.
  testing::NotifySpies spies(state);
  const auto announced = [&] { return spies.take(); };
  const QString before = state->callController()->elapsedLabel();

  world.clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_NE(state->callController()->elapsedLabel(), before);
  // The label has changed, yet the window's state announces nothing. A signal here would make
  // every binding on that group evaluate again each second for as long as a call lasts.
  EXPECT_EQ(announced(), QStringList());

  click("sidebar-voicemail");
  // One click announces two groups: the section, and also the call, because the background card
  // appears for the same call once the window leaves Home.
  EXPECT_EQ(announced(), (QStringList{"callChanged", "sectionChanged"}));
}

TEST_F(SoftphoneDesktopTest, DoNotDisturbChosenInSettingsShowsInTheSidebar) {
  EXPECT_EQ(read("profile-menu-status", "text"), "Quillmarsh Demo · Available");
  EXPECT_EQ(colorOf(item("profile-menu-status-dot")), palette("success"));
  click("settings-menu-trigger");
  click("settings-menu-settings");
  ASSERT_TRUE(shown("settings-status-dnd"));
  click("settings-status-dnd");
  // The setting goes through the session controller and comes back in the session, so the sidebar
  // is checked only after the session itself has changed.
  ASSERT_TRUE(ShellWorld::spin([&] { return world.controller->session()->dndEnabled; }));
  settle();
  EXPECT_TRUE(item("settings-status-dnd")->property("selected").toBool());
  EXPECT_EQ(read("profile-menu-status", "text"), "Quillmarsh Demo · Do not disturb");
  EXPECT_EQ(colorOf(item("profile-menu-status-dot")), palette("danger"));
  ASSERT_NE(shell->object(QStringLiteral("profile-menu-tooltip")), nullptr);
  EXPECT_EQ(shell->object(QStringLiteral("profile-menu-tooltip"))->property("text"),
            "Account menu · Do not disturb");

  click("settings-status-available");
  ASSERT_TRUE(ShellWorld::spin([&] { return !world.controller->session()->dndEnabled; }));
  settle();
  EXPECT_EQ(read("profile-menu-status", "text"), "Quillmarsh Demo · Available");
  EXPECT_EQ(colorOf(item("profile-menu-status-dot")), palette("success"));
}

// A status line too long for one line of the sidebar wraps and shows whole; only one longer than
// three lines ends in … and gives its whole text to the pointer and to assistive technology; a
// line that fits keeps the account menu's own tooltip.
TEST_F(SoftphoneDesktopTest, AStatusLineThatDoesNotFitWrapsAndBeyondThreeLinesShowsItWhole) {
  // Moves the pointer to the middle of an item, using scene coordinates because the mouse event is
  // sent to the window.
  const auto hoverOver = [&](QQuickItem* at) {
    QTest::mouseMove(shell->window(),
                     at->mapToScene(QPointF(at->width() / 2, at->height() / 2)).toPoint());
  };
  QQuickItem* status = item("profile-menu-status");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->property("truncated").toBool());
  hoverOver(status);
  QObject* accountTip = shell->object(QStringLiteral("profile-menu-tooltip"));
  QObject* statusTip = shell->object(QStringLiteral("profile-menu-status-tooltip"));
  ASSERT_NE(accountTip, nullptr);
  ASSERT_NE(statusTip, nullptr);
  EXPECT_TRUE(QTest::qWaitFor([&] { return accountTip->property("visible").toBool(); }, 3000));
  // While the text fits, its own tooltip stays closed and the account menu's tooltip answers for
  // the whole area.
  EXPECT_FALSE(statusTip->property("visible").toBool());
  EXPECT_EQ(accountTip->property("text").toString(), "Account menu · Available");
  const auto moveAway = [&] {
    QTest::mouseMove(shell->window(), QPoint(shell->window()->width() - 10,
                                             shell->window()->height() - 10));
  };
  // Takes the pointer off the account area, so that the later hover enters the item anew and
  // tooltips from the first hover do not linger.
  moveAway();

  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  // A stale connection during a call adds a third part to the line, which makes it too long for
  // one line but not for three.
  world.voice.publish({.connectionStale = true});
  const QString wrapped = QString::fromUtf8("Quillmarsh Demo \u00b7 In call \u00b7 Reconnecting");
  ASSERT_TRUE(ShellWorld::spin(
      [&] { return read("profile-menu-status", "text").toString() == wrapped; }));
  settle();
  status = item("profile-menu-status");
  EXPECT_FALSE(status->property("truncated").toBool());
  EXPECT_GT(status->property("lineCount").toInt(), 1);
  EXPECT_EQ(shell->evaluate(status, "Accessible.name"), wrapped);
  // The account area grows with the lines.
  const QRectF trigger = item("profile-menu-trigger")->mapRectToScene(
      QRectF(0, 0, item("profile-menu-trigger")->width(), item("profile-menu-trigger")->height()));
  // Uses contentHeight, the height of the laid-out text, and not the item's height, so lines
  // running out of the account area would be noticed.
  EXPECT_TRUE(trigger.contains(status->mapRectToScene(
      QRectF(0, 0, status->width(), status->property("contentHeight").toReal()))));

  // An account name of many words needs more than three lines.
  QQuickItem* profile = item("profile-menu-trigger")->parentItem();
  ASSERT_TRUE(profile && profile->property("accountName").isValid());
  const QString name = QStringLiteral(
      "Quillmarsh Demo Regional Support and Customer Care Centre of the Northern Districts");
  // Written directly on the QML item, so the session and its account stay as they are and only the
  // line's length changes.
  profile->setProperty("accountName", name);
  settle();
  const QString whole = name + QString::fromUtf8(" \u00b7 In call \u00b7 Reconnecting");
  EXPECT_TRUE(status->property("truncated").toBool());
  // Three lines is the cap: the text beyond it is elided on the right, while the accessible name
  // keeps every word.
  EXPECT_EQ(status->property("lineCount").toInt(), 3);
  EXPECT_EQ(status->property("elide").toInt(), int(Qt::ElideRight));
  EXPECT_EQ(shell->evaluate(status, "Accessible.name"), whole);

  hoverOver(status);
  EXPECT_TRUE(QTest::qWaitFor([&] { return statusTip->property("visible").toBool(); }, 3000));
  EXPECT_EQ(statusTip->property("text").toString(), whole);
  // Only one of the two tooltips may show at a time; for a cut-off line the status text replaces
  // the account menu's.
  EXPECT_FALSE(accountTip->property("visible").toBool());
}

TEST_F(SoftphoneDesktopTest, AnIncomingCallLeavesSettingsOpen) {
  click("settings-menu-trigger");
  click("settings-menu-settings");
  ASSERT_EQ(state->section(), DesktopSection::settings);
  world.reportCall(VoiceCallPhase::incoming, VoiceCallDirection::incoming);
  ASSERT_TRUE(ShellWorld::spin([&] { return shown("desktop-incoming-call-overlay"); }));
  // The incoming call is laid over the current section without changing it, so whatever the user
  // was doing in Settings is still there afterwards.
  EXPECT_EQ(state->section(), DesktopSection::settings);
  EXPECT_TRUE(shown("settings"));
  EXPECT_FALSE(shown("desktop-background-call-overlay"));
}

TEST_F(SoftphoneDesktopTest, AFailedHelpShowsTheSupportAddressSelectableAndIsLogged) {
  const QString sentence = QStringLiteral(
      "Could not open your browser. Visit https://help.quillmarsh.example/desk for help.");
  // The launcher reports that it could not open the address. The exception further down is the
  // other way to fail, and both must end in the same sentence.
  world.launcher.answer = false;
  click("settings-menu-trigger");
  click("settings-menu-help");
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  EXPECT_EQ(world.launcher.opened, QStringList{"https://help.quillmarsh.example/desk"});
  EXPECT_EQ(snackBars->text(), sentence);
  // The address is the user's only way on from here, so this message can be selected; the next
  // check follows the flag down to the text item itself.
  EXPECT_TRUE(snackBars->selectable());
  EXPECT_TRUE(read("snackBarText", "selectByMouse").toBool());
  EXPECT_EQ(world.logged(QStringLiteral("softphone_desktop._openHelp")).size(), 1);

  // An exception of the launcher is handled the same way; a working one shows nothing.
  snackBars->dismiss();
  world.launcher.raise = true;
  click("settings-menu-trigger");
  click("settings-menu-help");
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  EXPECT_EQ(snackBars->text(), sentence);
  // Cleared before the next attempt, so that the final check sees only what the successful launch
  // does.
  snackBars->dismiss();
  world.launcher.raise = false;
  world.launcher.answer = true;
  click("settings-menu-trigger");
  click("settings-menu-help");
  settle();
  EXPECT_FALSE(snackBars->showing());
  // One entry for each attempt: refused, thrown and successful. The double records the address
  // even when it raises.
  EXPECT_EQ(world.launcher.opened.size(), 3);
}

TEST_F(SoftphoneDesktopTest, ASupportAddressThatIsNotHttpsIsNeverOpened) {
  state->setSupportUrl(QStringLiteral("file:///etc/passwd"));
  // Waits for the task itself, so the message and the launcher's record can be checked straight
  // afterwards, without spinning.
  awaitTask(state->openHelpNow());
  EXPECT_TRUE(world.launcher.opened.isEmpty());
  EXPECT_EQ(snackBars->text(), "Could not open your browser. Visit file:///etc/passwd for help.");
}

TEST_F(SoftphoneDesktopTest, AFailedVoicemailChangeShowsItsMessageAndCompletes) {
  world.repository.setVoicemails(1, 2);
  settle();
  world.repository.failVoicemail = true;
  // The task must complete normally although the repository fails: the error ends in the snack bar
  // and the log and does not reach the caller. Deletions are recorded before the failure, so the
  // attempt can still be seen.
  awaitTask(state->deleteVoicemailNow(QStringLiteral("vm-0")));
  EXPECT_EQ(world.repository.deletions, QStringList{"vm-0"});
  EXPECT_EQ(snackBars->text(), "The voicemail box is not reachable.");
  EXPECT_EQ(world.logged(QStringLiteral("softphone_desktop._deleteVoicemail")).size(), 1);

  snackBars->dismiss();
  // The voicemail screen's folder callback hands (message, folder) on as (folder, message).
  state->moveVoicemail(QStringLiteral("vm-1"), QStringLiteral("saved"));
  // moveVoicemail() is called without a task to await, so the message is the sign that it has
  // finished. This works only because the earlier message was dismissed first.
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  EXPECT_EQ(world.repository.moves, QStringList{"vm-1 -> saved"});
  EXPECT_EQ(snackBars->text(), "The voicemail box is not reachable.");
  EXPECT_EQ(world.logged(QStringLiteral("softphone_desktop._updateVoicemailFolder")).size(), 1);
}

// ---- the section screens

TEST_F(SoftphoneDesktopTest, TheVoicemailSectionIsTheScreenOverTheSessionsVoicemails) {
  world.repository.setVoicemails(1, 2);
  // Put in place before the section opens, because the screen asks for the first message's details
  // by itself, without a click.
  world.repository.voicemailDetails.insert(QStringLiteral("vm-0"),
                                           testing::detailsWithAudio("vm-0", "Call me back."));
  settle();
  click("sidebar-voicemail");
  ASSERT_TRUE(shown("voicemail-filters"));
  EXPECT_EQ(read("voicemail-list-view", "count"), 2);

  // The first message is selected after the first frame: its details come through the session
  // controller and its audio is installed.
  ASSERT_TRUE(
      ShellWorld::spin([&] { return read("voicemail-transcript", "text") == "Call me back."; }));
  // Only the selected message is asked for; the second one in the list costs no request until it
  // is chosen.
  EXPECT_EQ(world.repository.detailsAsked, QStringList{"vm-0"});
  ASSERT_TRUE(ShellWorld::spin([&] { return world.playerScript->calls.contains("setSource"); }));
  EXPECT_EQ(testing::voicemailFolders(world.audioFolder()).size(), 1);
  // Chosen in the list, the unread message moves to "saved" through the window's folder
  // callback, (message, folder) handed on as (folder, message).
  click("voicemail-item-vm-0");
  ASSERT_TRUE(ShellWorld::spin([&] { return !world.repository.moves.isEmpty(); }));
  EXPECT_EQ(world.repository.moves, QStringList{"vm-0 -> saved"});

  click("voicemail-play");
  ASSERT_TRUE(ShellWorld::spin([&] { return world.playerScript->calls.last() == "resume"; }));

  // The list follows the session's: the changes come back as a new list.
  world.repository.setVoicemails(0, 3);
  settle();
  EXPECT_EQ(read("voicemail-list-view", "count"), 3);

  // Into the trash, awaited through the window's folder callback; "Call" starts a call in the
  // background.
  click("voicemail-call");
  ASSERT_TRUE(ShellWorld::spin([&] { return world.voice.count("makeCall") == 1; }));
  EXPECT_EQ(world.voice.last("makeCall")->arguments.value(0), "200");
  click("voicemail-delete");
  // The count includes the earlier move to "saved", so the second entry is the one the delete
  // button caused.
  ASSERT_TRUE(ShellWorld::spin([&] { return world.repository.moves.size() == 2; }));
  EXPECT_EQ(world.repository.moves.last(), "vm-0 -> deleted");

  // Leaving the section ends the screen: the player is disposed and the file is gone.
  click("sidebar-home");
  ASSERT_TRUE(ShellWorld::spin([&] { return world.playerScript->calls.contains("dispose"); }));
  ASSERT_TRUE(
      ShellWorld::spin([&] { return testing::voicemailFolders(world.audioFolder()).isEmpty(); }));
  // The state keeps hold of the last model after the screen has ended, so it can still be asked
  // whether it was disposed.
  ASSERT_NE(state->voicemailModel(), nullptr);
  EXPECT_TRUE(state->voicemailModel()->disposed());

  // Back again: a new screen over a new model, with the session's list.
  click("sidebar-voicemail");
  ASSERT_TRUE(shown("voicemail-filters"));
  EXPECT_EQ(read("voicemail-list-view", "count"), 3);
  // The state now hands out a model that is not disposed. Reusing the old one would leave the
  // screen with a player that has already been shut down.
  EXPECT_FALSE(state->voicemailModel()->disposed());
}

TEST_F(SoftphoneDesktopTest, AFailedVoicemailMoveFromTheScreenIsShownInTheWindow) {
  world.repository.setVoicemails(0, 1);
  settle();
  click("sidebar-voicemail");
  ASSERT_TRUE(shown("voicemail-delete"));
  world.repository.failVoicemail = true;
  click("voicemail-delete");
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  EXPECT_EQ(snackBars->text(), "The voicemail box is not reachable.");
  // Delete on the screen is a move to the "deleted" folder, so the failure is logged under the
  // folder change and not under the deletion used by deleteVoicemailNow().
  EXPECT_EQ(world.logged(QStringLiteral("softphone_desktop._updateVoicemailFolder")).size(), 1);
}

TEST_F(SoftphoneDesktopTest, TheFeatureCodesKeepTheirScrollPositionAcrossVisits) {
  // One column: taller than the window.
  shell->window()->resize(700, 600);
  state->selectSection(int(DesktopSection::featureCodes));
  settle();
  ASSERT_TRUE(shown("feature-codes-scroll"));
  // Guards the test itself: with more than 200 to scroll, the position 180 set below lies inside
  // the range and is not cut back to a smaller value.
  EXPECT_GT(read("feature-codes-scroll", "contentHeight").toDouble(),
            read("feature-codes-scroll", "height").toDouble() + 200);
  item("feature-codes-scroll")->setProperty("contentY", 180);
  settle();

  click("sidebar-contacts");
  // The section really has to be left in between; otherwise the position would be unchanged simply
  // because the same view was still showing.
  EXPECT_FALSE(shown("feature-codes-scroll"));
  state->selectSection(int(DesktopSection::featureCodes));
  settle();
  ASSERT_TRUE(shown("feature-codes-scroll"));
  EXPECT_DOUBLE_EQ(read("feature-codes-scroll", "contentY").toDouble(), 180);
}

// An agent's queue state with a live, current connection, as the pill needs it to offer its
// buttons. Only the session varies: a logged-in agent has an availability and a login time, while
// one not logged in passes nullopt for both. A default QueueState shows the checking text instead.
QueueState liveAgent(const char* status, std::optional<QString> availability,
                     std::optional<WallTime> loginTime) {
  QueueState state;
  state.isAgent = true;
  state.hydrated = true;
  state.connection = QueueConnection::live;
  state.stale = false;
  state.session.status = QString::fromLatin1(status);
  state.session.availability = availability;
  state.session.loginTime = loginTime;
  return state;
}

TEST_F(SoftphoneDesktopTest, ARefusedQueueCommandShowsTheQueuesReason) {
  world.queue.setState(liveAgent("not_logged_in", std::nullopt, std::nullopt));
  settle();
  ASSERT_TRUE(shown("queue-pill-begin"));
  world.queue.refusal = QStringLiteral("The queue did not confirm the login.");
  click("queue-pill-begin");
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  // The command did reach the queue, so the message reports a refusal and not a click that was
  // ignored.
  EXPECT_EQ(world.queue.commands, QStringList{"login"});
  EXPECT_EQ(snackBars->text(), "The queue did not confirm the login.");
  const auto logged = world.logged(QStringLiteral("desktop_page_header._act"));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_EQ(logged[0].level(), LogSeverity::error);

  // Without a reason in the state, the fallback sentence.
  snackBars->dismiss();
  // A fresh state drops the reason left by the first refusal, which would otherwise be shown again
  // in place of the fallback.
  world.queue.setState(liveAgent("not_logged_in", std::nullopt, std::nullopt));
  world.queue.refusal = QString();
  settle();
  click("queue-pill-begin");
  ASSERT_TRUE(ShellWorld::spin([&] { return snackBars->showing(); }));
  EXPECT_EQ(snackBars->text(), "Queue change could not be confirmed.");
}

// An agent check's error longer than the pill's two lines ends in … and shows whole under the
// pointer and to assistive technology.
TEST_F(SoftphoneDesktopTest, AQueueCheckErrorTooLongForItsLinesShowsWholeUnderThePointer) {
  QueueState failing;
  QString whole;
  // Six copies of 44 characters make 264, and trimming the last space leaves 263, far more than
  // two lines hold. Trimming also keeps the expected text free of an invisible space at its end.
  for (int i = 0; i < 6; ++i) whole += QStringLiteral("Unable to check queue access. Reconnecting\u2026 ");
  whole = whole.trimmed();
  failing.error = whole;
  world.queue.setState(failing);
  settle();
  QQuickItem* checking = item("queue-pill-checking");
  ASSERT_NE(checking, nullptr);
  ASSERT_TRUE(checking->isVisible());
  // The text property keeps the whole error; only the drawing is cut, which is why the truncated
  // flag is checked separately.
  EXPECT_EQ(checking->property("text").toString(), whole);
  EXPECT_TRUE(checking->property("truncated").toBool());
  EXPECT_EQ(checking->property("elide").toInt(), int(Qt::ElideRight));
  EXPECT_EQ(shell->evaluate(checking, "Accessible.name"), whole);
  QObject* tip = shell->object(QStringLiteral("queue-pill-checking-tooltip"));
  ASSERT_NE(tip, nullptr);
  EXPECT_FALSE(tip->property("visible").toBool());
  QTest::mouseMove(shell->window(),
                   checking->mapToScene(QPointF(20, checking->height() / 2)).toPoint());
  EXPECT_TRUE(QTest::qWaitFor([&] { return tip->property("visible").toBool(); }, 3000));
  EXPECT_EQ(tip->property("text").toString(), whole);
}

TEST_F(SoftphoneDesktopTest, TheQueueGroupAndThePillTickingOnTheClock) {
  // Not an agent: no group.
  QueueState notAgent;
  // A definite "no" hides the group, while the default state below, where the answer is not known
  // yet, shows it with the checking text.
  notAgent.isAgent = false;
  world.queue.setState(notAgent);
  settle();
  EXPECT_FALSE(shown("desktop-page-header-queue"));
  // Unknown yet: the group with the checking text.
  world.queue.setState(QueueState{});
  settle();
  EXPECT_TRUE(shown("desktop-page-header-queue"));
  EXPECT_EQ(read("queue-pill-checking", "text"), "Checking queue access…");

  // The time shown is the clock's now minus the login time: a login 5 s ago reads 00:00:05, then
  // 00:00:06 after 1 s more and 00:00:08 after another 2 s.
  world.queue.setState(liveAgent("logged_in", QStringLiteral("ready"), world.clock.now() - 5s));
  settle();
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "00:00:05");
  world.clock.advance(1s);
  settle();
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "00:00:06");
  world.clock.advance(2s);
  settle();
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "00:00:08");
  EXPECT_TRUE(shown("queue-pill-end"));
  // The availability already in force cannot be chosen again, so for a ready agent only "away" is
  // enabled.
  EXPECT_FALSE(read("queue-pill-ready", "enabled").toBool());
  EXPECT_TRUE(read("queue-pill-away", "enabled").toBool());
  click("queue-pill-away");
  EXPECT_EQ(world.queue.commands, QStringList{"away"});

  // Ended: the time stands still and the ticker stops.
  world.queue.setState(liveAgent("not_logged_in", std::nullopt, std::nullopt));
  settle();
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "--:--:--");
  const std::size_t timers = world.clock.pendingTimers();
  world.clock.advance(5s);
  // At most as many timers as before, not exactly as many: other timers may run out within the 5
  // s, but a ticker that kept arming itself should not add to them.
  EXPECT_LE(world.clock.pendingTimers(), timers);
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "--:--:--");
}

// A second of a queue session changes its running time and nothing else the pill shows.
TEST_F(SoftphoneDesktopTest, TheQueuePillsTickAnnouncesOnlyTheRunningTime) {
  world.queue.setState(liveAgent("logged_in", QStringLiteral("ready"), world.clock.now() - 5s));
  settle();
  QObject* pill = item("queue-session-pill")->property("model").value<QObject*>();
  ASSERT_NE(pill, nullptr);
  // Watches the pill's own model, and only after the first state has settled, so that just the
  // signals of the next second are collected.
  testing::NotifySpies spies(pill);
  world.clock.advance(1s);
  settle();
  EXPECT_EQ(read("queue-pill-elapsed", "text"), "00:00:06");
  EXPECT_EQ(spies.take(), QStringList({"elapsedChanged"}));

  // A change of availability is the status group's, within the same second.
  world.queue.setState(liveAgent("logged_in", QStringLiteral("away"), world.clock.now() - 6s));
  settle();
  EXPECT_EQ(spies.take(), QStringList({"statusChanged"}));
  EXPECT_TRUE(read("queue-pill-ready", "enabled").toBool());
  EXPECT_EQ(pill->property("indicator").toInt(), int(QueueSessionPillModel::Dot));
}

TEST_F(SoftphoneDesktopTest, ANameWrittenAsHtmlShowsItsTags) {
  signInAgain([this] {
    world.repository.user.firstName = QStringLiteral("<b>Ada</b>");
    world.repository.user.username = QStringLiteral("<img src=x>");
  });
  QQuickItem* name = item("profile-menu-name");
  ASSERT_NE(name, nullptr);
  // Only the first name and the user name were replaced; the last name still comes from the
  // account store. The tags must reach the text unchanged, neither removed nor applied as bold
  // type.
  EXPECT_EQ(name->property("text"), "<b>Ada</b> Lovelace");
  EXPECT_EQ(name->property("textFormat").toInt(), 0);  // Text.PlainText
  EXPECT_EQ(shell->evaluate(item("profile-menu-trigger"), "Accessible.name"),
            "Account menu for <b>Ada</b> Lovelace");
  click("profile-menu-trigger");
  EXPECT_EQ(read("profile-menu-header-username", "text"), "<img src=x>");
  EXPECT_EQ(read("profile-menu-header-username", "textFormat").toInt(), 0);
}

TEST_F(SoftphoneDesktopTest, TheAccountMenuWithoutAUserNameShowsOnlyTheName) {
  // With no user name the header leaves out that line altogether instead of showing an empty one
  // under the name.
  signInAgain([this] { world.repository.user.username.clear(); });
  click("profile-menu-trigger");
  EXPECT_EQ(read("profile-menu-header-name", "text"), "Ada Lovelace");
  EXPECT_FALSE(shown("profile-menu-header-username"));
}

TEST_F(SoftphoneDesktopTest, AClosedWindowNoLongerDialsPhoneLinks) {
  // Everything else a call needs is in place before the window closes, so the missing window is
  // the only thing that can hold the link back.
  world.coordinator.updateSession(QStringLiteral("a-demo/u-ada"), false,
                                  QStringLiteral("demo.example"), true, true);
  shell.reset();
  world.coordinator.receive(QStringLiteral("link-9"), QStringLiteral("tel:2025550111"),
                            world.clock.now());
  // Leaves time for a dial to happen, in case something of the closed window were still connected
  // to the coordinator.
  settle(50);
  // Nobody dials it: it waits for the next window.
  EXPECT_TRUE(world.coordinator.hasPendingCall());
}

}  // namespace
}  // namespace quillmarsh
