// The call controller over real voice services on a private Kamailio over WSS with digest. Two
// controllers, each over its own SipUaVoiceService on GStreamer's webrtcbin in the private
// loopback network and the real toast service on a Notifications double of the private session
// bus: a call placed on one is answered from the other's toast and carries audio both ways. One
// controller over a voice service on the fake media engine, with SIPp as the far end taking the
// REFER: a blind transfer releases the call. Real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/fake_media_engine.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call_controller_test_support.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/softphone/presentation/call_controller.h"
#include "features/voice/data/corvane_voice_service.h"
#include "features/voice/data/local_call_notification_service.h"
#include "quillmarsh/notifications/freedesktop_notifications.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/testing/notifications_double.h"
#include "registered_phones.h"
#include "scripted_three_way_controller.h"
#include "session_test_support.h"
#include "sipp_test_support.h"
#include "voice_peers_fixture.h"
#include "voice_state_recorder.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;
using corvane::test::audioFlowsBothWays;
using corvane::test::finishSipp;
using peers::KamailioFixture;
using peers::SippFixture;
using peers::SippResult;
using peers::SippRole;

// The two controllers' users and the SIPp far end of the transfer.
const std::vector<std::string> kUsers = {"201", "202", "204"};

// The voice service's answer to SIPp's final NOTIFY may come after its BYE: not the scenario's
// business.
const std::vector<std::string> kLateAnswersAllowed = {"-default_behaviors", "all,-abortunexp"};

// One user's voice service on the GStreamer engine under a controller with the real toasts.
struct MediaParty {
  // The controller is not made here: mediaParty() adds it once the service has registered.
  MediaParty(webrtc::MediaEngine& engine, const KamailioFixture& kamailio, const std::string& user,
             AppLog& log)
      : output(engine),
        service(engine, SipUaVoiceServiceOptions{.log = &log, .audioOutput = &output}),
        states(service, user),
        credentials(credentialsOf(kamailio, user)),
        toasts(LocalCallNotificationServiceOptions{
            .client = std::make_unique<FreedesktopNotifications>(), .log = &log}) {}

  // Looks at the SIP library's own calls rather than the controller's phase, and returns the first
  // whose session is confirmed. It returns null when there is none, so callers wait for a result
  // before they dereference it.
  std::shared_ptr<corvane::Call> liveCall() const {
    for (const auto& [id, call] : service.helper().calls()) {
      if (call->session->status() == corvane::RtcSessionState::confirmed) return call;
    }
    return nullptr;
  }

  // Order matters from here on. The service keeps a pointer to the output, and the controller is
  // given the service, toasts, feedback, identities and three-way controller; each is declared
  // before its user and so destroyed after it.
  testing::BoundAudioOutput output;
  SipUaVoiceService service;
  VoiceStateRecorder states;
  VoiceCredentials credentials;
  LocalCallNotificationService toasts;
  RecordingCallAudioFeedback feedback;
  ScriptedCallerIdentities identities;
  ScriptedThreeWayController threeWay;
  std::unique_ptr<CallController> calls;
  // Weak, so that the party does not keep its user agents alive: the teardown checks that they are
  // gone.
  std::vector<std::weak_ptr<corvane::UA>> userAgents;
};

// One user's voice service on a fake media engine of its own (its gathering driven by the
// test), under a controller with recorded toasts.
struct FakeParty {
  // The output must have its engine before the service receives it, and that happens in the
  // constructor's body. The service is therefore held by pointer and made there, not in the
  // initialiser list.
  FakeParty(const KamailioFixture& kamailio, const std::string& user, AppLog& log)
      : diagnostics(log), credentials(credentialsOf(kamailio, user)) {
    output.useEngine(engine);
    service = std::make_unique<SipUaVoiceService>(
        engine, SipUaVoiceServiceOptions{
                    .log = &log, .audioDiagnostics = &diagnostics, .audioOutput = &output});
  }
  // waitFor() calls this on every turn of the loop. A plain spinUntil() does not, so a wait that
  // depends on this party's media connection has to go through waitFor().
  void gather() { gatherNewConnections(engine, gathered); }

  // Declared first so that it outlives the output and the service, which both use it.
  webrtc::FakeMediaEngine engine;
  WindowsAudioDiagnostics diagnostics;
  WindowsAudioOutput output;
  std::unique_ptr<SipUaVoiceService> service;
  VoiceCredentials credentials;
  RecordingCallNotifications toasts;
  RecordingCallAudioFeedback feedback;
  ScriptedCallerIdentities identities;
  ScriptedThreeWayController threeWay;
  std::unique_ptr<CallController> calls;
  std::size_t gathered = 0;
  std::vector<std::weak_ptr<corvane::UA>> userAgents;
};

// Owns the parties of a test, keyed by user, and takes them down in a fixed order. Tests make
// parties with mediaParty() or fakeParty() and wait with waitFor(), which names the state of all
// parties when it gives up.
class CallControllerPeersTest : public VoicePeersFixture {
 protected:
  // A fatal failure here skips the test's body, but TearDown still runs, then with empty maps and
  // perhaps without a proxy. The network check comes before anything that opens a socket, and the
  // log is made before the proxy starts.
  void SetUp() override {
    testApplication();
    if (auto problem = networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        << "this test needs a private session bus (LABELS session_bus)";
    ASSERT_TRUE(folder_.isValid());
    log_ = std::make_unique<AppLog>(AppLogOptions{.supportFolder = folder_.path()});
    startProxy(kUsers);
  }

  // Each controller goes first, while the service it uses still exists; then the service
  // disconnects, with the proxy still running, and is disposed.
  void TearDown() override {
    std::vector<std::weak_ptr<corvane::UA>> userAgents;
    // The party enters the map before its controller is made, hence the check for null.
    for (auto& [user, party] : media_) {
      if (party->calls) party->calls->dispose();
      // Disposing the controller is what disposes the toasts, and it finishes on the event loop,
      // so it has to be waited for.
      EXPECT_TRUE(spinUntil([&] { return party->toasts.isDisposed(); }, 5s))
          << user << "'s toasts were not disposed";
      EXPECT_TRUE(finishes(startTask(party->service.disconnect()), user + "'s disconnect"));
      party->calls.reset();
      party->service.dispose();
      // Gathered before the maps are cleared, because the parties own these lists.
      userAgents.insert(userAgents.end(), party->userAgents.begin(), party->userAgents.end());
    }
    for (auto& [user, party] : fakes_) {
      if (party->calls) party->calls->dispose();
      EXPECT_TRUE(finishes(startTask(party->service->disconnect()), user + "'s disconnect"));
      party->calls.reset();
      party->service->dispose();
      userAgents.insert(userAgents.end(), party->userAgents.begin(), party->userAgents.end());
    }
    // Destroys the services, and with them their hold on the user agents. Checking any earlier
    // could find agents that are still rightly alive.
    media_.clear();
    fakes_.clear();
    expectUserAgentsGone(userAgents);
    stopProxyAndLog();
  }

  // A registered party on the GStreamer engine under its controller. The toast service answers
  // only for the one initialised last: the callee is made last.
  MediaParty& mediaParty(const std::string& user) {
    // One call for each user: a second call would replace the earlier party without the steps
    // TearDown takes. The returned reference stays valid while other parties are added.
    auto& slot = media_[user];
    slot = std::make_unique<MediaParty>(harness_->engine(), *kamailio_, user, *log_);
    MediaParty& party = *slot;
    // These are EXPECTs because the ASSERT macros return without a value, which a function
    // returning a reference cannot do. Tests check HasFailure() after making their parties
    // instead.
    EXPECT_TRUE(finishes(startTask(party.service.configure(party.credentials)), "configure"));
    // The end of configure() is not taken as proof of registration, so the state is waited for as
    // well.
    EXPECT_TRUE(party.states.waitFor(isAvailable, user + " registered")) << kamailio_->log();
    party.userAgents.push_back(party.service.helper().ua());
    party.calls = std::make_unique<CallController>(party.feedback, party.identities, party.toasts,
                                                   party.threeWay, party.service, Clock::system(),
                                                   log_.get());
    // The controller initialises the toasts on its own time. A call placed before they are active
    // could ring without a toast.
    EXPECT_TRUE(spinUntil([&] { return party.toasts.isActive(); }, 5s))
        << user << "'s toasts did not initialise";
    return party;
  }

  // Makes the same steps as mediaParty(), except that registration is awaited through waitFor()
  // and the recorded toasts need no start.
  FakeParty& fakeParty(const std::string& user) {
    auto& slot = fakes_[user];
    slot = std::make_unique<FakeParty>(*kamailio_, user, *log_);
    FakeParty& party = *slot;
    EXPECT_TRUE(finishes(startTask(party.service->configure(party.credentials)), "configure"));
    EXPECT_TRUE(waitFor([&] { return isAvailable(party.service->state()); }, user + " registered"))
        << kamailio_->log();
    party.userAgents.push_back(party.service->helper().ua());
    party.calls = std::make_unique<CallController>(party.feedback, party.identities, party.toasts,
                                                   party.threeWay, *party.service, Clock::system(),
                                                   log_.get());
    return party;
  }

  // Turns the loop, driving the fake engines' gathering, until `done` holds.
  ::testing::AssertionResult waitFor(const std::function<bool()>& done, const std::string& what,
                                     std::chrono::milliseconds limit = kVoiceStepTimeout) {
    // Gathering runs before the condition is tested, so each turn judges the state after the
    // newest connections were served.
    const bool held = spinUntil(
        [&] {
          for (auto& [user, party] : fakes_) party->gather();
          return done();
        },
        limit);
    if (held) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "waited for " << what << ";";
    for (auto& [user, party] : media_) {
      failure << " " << user << ": " << describeVoiceState(party->service.state());
    }
    for (auto& [user, party] : fakes_) {
      failure << " " << user << ": " << describeVoiceState(party->service->state());
    }
    return failure;
  }

  // False when there is no session at all, so it can be polled before a call exists and after it
  // ends.
  static bool inPhase(const CallController& calls, CallPhase phase) {
    const auto session = calls.session();
    return session && session->phase == phase;
  }

  // Held by pointer because a party's service keeps addresses of the party's other members: a
  // party is built in place and must not move.
  std::map<std::string, std::unique_ptr<MediaParty>> media_;
  std::map<std::string, std::unique_ptr<FakeParty>> fakes_;
};

TEST_F(CallControllerPeersTest, ACallAnsweredFromTheToastCarriesAudioAndEndsWithOneHangUpTone) {
  // Started before the parties, so that the toast clients find a server on the bus. It is a local
  // of the test and is gone by the time TearDown disposes the toasts.
  NotificationsDouble server;
  ASSERT_TRUE(server.start()) << "the double could not take its name";
  MediaParty& alice = mediaParty("201");
  MediaParty& bob = mediaParty("202");
  // A party that failed to register is reported as a non-fatal failure, so the test stops here
  // rather than in a later wait.
  ASSERT_FALSE(HasFailure());

  alice.calls->startOutbound(QStringLiteral("User 202"), QStringLiteral("202"),
                             QStringLiteral("U2"));
  // Checked without turning the loop: the controller shows the call as dialing before the network
  // has answered.
  ASSERT_TRUE(inPhase(*alice.calls, CallPhase::dialing));
  ASSERT_TRUE(
      waitFor([&] { return inPhase(*bob.calls, CallPhase::incoming); }, "the call ringing at bob"));
  ASSERT_TRUE(waitFor([&] { return !server.notifications().isEmpty(); }, "bob's toast"));
  // A second toast could still be on its way when the first is seen, so the bus is given a round
  // trip before they are counted.
  ASSERT_TRUE(server.roundTrip());
  // Explains a wrong count: the replaced id tells an updated toast from an additional one.
  QStringList shownToasts;
  for (const NotifyCall& shown : server.notifications()) {
    shownToasts << QStringLiteral("id=%1 replaces=%2 %3 / %4")
                       .arg(shown.id)
                       .arg(shown.replacesId)
                       .arg(shown.summary, shown.body);
  }
  ASSERT_EQ(server.notifications().size(), 1) << shownToasts.join(u'\n').toStdString();
  // A copy, since the server's list may change while the loop turns.
  const NotifyCall toast = server.notifications().front();
  EXPECT_TRUE(toast.body.contains(QStringLiteral("User 201"))) << toast.body.toStdString();
  EXPECT_GT(bob.feedback.count("startRingtone"), 0);
  ASSERT_FALSE(toast.actions.isEmpty());

  // Answer is the toast's first button.
  server.invokeAction(toast.id, toast.actions.front());
  // Both sides are awaited together, because they become active at different moments.
  ASSERT_TRUE(waitFor(
      [&] {
        return inPhase(*alice.calls, CallPhase::active) && inPhase(*bob.calls, CallPhase::active);
      },
      "both calls active"));
  // The controllers' phases do not show that the SIP sessions are confirmed, and the audio check
  // dereferences both calls.
  ASSERT_TRUE(waitFor([&] { return alice.liveCall() && bob.liveCall(); },
                      "the call confirmed on both sides"));
  EXPECT_TRUE(audioFlowsBothWays(*alice.liveCall(), *bob.liveCall()));
  EXPECT_EQ(server.notifications().size(), 1);

  alice.calls->endCall();
  // The controller drops its session at once; the voice service reports the end only later, which
  // the wait below covers.
  EXPECT_FALSE(alice.calls->session());
  ASSERT_TRUE(waitFor([&] { return !bob.calls->session(); }, "bob's call to end"));
  ASSERT_TRUE(waitFor([&] { return noCall(alice.service.state()); }, "alice's call to end"));
  // The late report from the voice service must neither bring the session back nor play a second
  // tone. The tone belongs to the side that hung up, so bob plays none.
  EXPECT_FALSE(alice.calls->session());
  EXPECT_EQ(alice.feedback.count("playHangupTone"), 1);
  EXPECT_EQ(bob.feedback.count("playHangupTone"), 0);
  EXPECT_EQ(alice.calls->error(), std::nullopt);
  EXPECT_EQ(bob.calls->error(), std::nullopt);
}

TEST_F(CallControllerPeersTest, ABlindTransferReleasesTheCallAndClosesThePicker) {
  SippFixture far({.scenario = "uas_call_refer_sipfrag.xml",
                   .role = SippRole::uas,
                   .extraArguments = kLateAnswersAllowed,
                   .timeout = 60s});
  // Gives the proxy a contact for 204, so that alice's call to that number reaches SIPp.
  kamailio_->registerContact("204", far.contactUri("204"));
  FakeParty& alice = fakeParty("201");
  ASSERT_FALSE(HasFailure());

  alice.calls->startOutbound(QString(), QStringLiteral("204"), QString());
  ASSERT_TRUE(waitFor([&] { return alice.calls->canControlCall(); }, "the call to 204 active"))
      << kamailio_->log();
  alice.calls->toggleTransferPicker();
  alice.calls->selectTransferMode(CallTransferMode::blind);
  // Makes the later check that the picker is closed mean something.
  ASSERT_TRUE(alice.calls->transferPickerOpen());

  auto transferring =
      startTask(alice.calls->blindTransferTo(QStringLiteral("202"), QStringLiteral("Carol")));
  // Read before the loop turns again: the target's name is shown while the transfer is still under
  // way.
  EXPECT_EQ(alice.calls->transferTargetName(), "Carol");
  ASSERT_TRUE(waitFor([&] { return transferring->done; }, "the blind transfer"));
  EXPECT_EQ(alice.calls->transferError(), std::nullopt);
  EXPECT_FALSE(alice.calls->transferPickerOpen());
  // Service and controller let go of the call separately, so both are awaited.
  ASSERT_TRUE(waitFor([&] { return noCall(alice.service->state()) && !alice.calls->session(); },
                      "the transferred call released"));
  EXPECT_EQ(alice.calls->transferPhase(), VoiceTransferPhase::idle);
  EXPECT_EQ(alice.calls->error(), std::nullopt);

  const SippResult& result = finishSipp(far);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // The searches below start at the REFER, so an earlier mention of 202 or an earlier BYE does not
  // count. No party is made for 202: the target is checked in the text of the messages, not by a
  // call arriving there.
  const std::size_t refer = result.messages.find("REFER sip:");
  ASSERT_NE(refer, std::string::npos);
  EXPECT_NE(result.messages.find("sip:202@" + kamailio_->domain(), refer), std::string::npos);
  EXPECT_NE(result.messages.find("BYE sip:", refer), std::string::npos) << "alice released it";
}

}  // namespace
}  // namespace quillmarsh::testing
