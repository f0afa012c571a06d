// The voice service against real peers, in the private loopback network: each party is a
// SipUaVoiceService registered over WSS with digest on a private Kamailio, with GStreamer's
// webrtcbin for media (test tone in); SIPp plays a busy callee, a watched extension that reports
// its calls in dialog-event NOTIFYs, and a voicemail box with an unsolicited message summary.
// What is checked is what the service publishes (VoiceState, the completed-call records, the
// presence map, the message-summary counter) and what the other side received. Real clock,
// every wait bounded.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_logger.h"
#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/testing/audio_capture.h"
#include "registered_phones.h"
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

// The accounts of the private domain, each with a password of this run: three voice services, a
// busy callee and two watched extensions (all three SIPp).
const std::vector<std::string> kUsers = {"201", "202", "203", "204", "205", "206"};

// The facade's own notifications of one party, as the wire brought them: "FAILED 486".
class WireCalls final : public corvane::SipUaHelperListener {
 public:
  std::vector<std::string> ends;
  void transportStateChanged(const corvane::TransportState&) override {}
  void registrationStateChanged(const corvane::RegistrationState&) override {}
  void callStateChanged(const std::shared_ptr<corvane::Call>&,
                        const corvane::CallState& state) override {
    if (state.state != corvane::CallStateEnum::ENDED &&
        state.state != corvane::CallStateEnum::FAILED) {
      return;
    }
    std::string line = state.state == corvane::CallStateEnum::ENDED ? "ENDED" : "FAILED";
    if (state.cause && state.cause->status_code) {
      line += ' ';
      line += std::to_string(*state.cause->status_code);
    }
    ends.push_back(line);
  }
  void onNewMessage(const corvane::EventNewMessage&) override {}
  void onNewNotify(const corvane::Notify&) override {}
  void onNewReinvite(const corvane::EventReInvite&) override {}
};

// One user's voice service, registered on the fixture's Kamailio; it and (through its facades)
// the SIP stack write to the test's log.
struct VoiceParty {
  VoiceParty(webrtc::MediaEngine& engine, const KamailioFixture& kamailio, const std::string& user,
             AppLog& log)
      : output(engine),
        service(engine, SipUaVoiceServiceOptions{.log = &log, .audioOutput = &output}),
        states(service, user),
        credentials(credentialsOf(kamailio, user)) {}

  // Configures the service and waits for the registration.
  ::testing::AssertionResult registers() {
    auto configured = startTask(service.configure(credentials));
    if (auto done = finishes(configured, "configure"); !done) return done;
    if (auto available = states.waitFor(isAvailable, "the registration (\"Available\")");
        !available) {
      return available;
    }
    service.helper().addSipUaHelperListener(&wire);
    userAgents.push_back(service.helper().ua());
    return ::testing::AssertionSuccess();
  }

  // The facade's established call (none when there is none).
  std::shared_ptr<corvane::Call> liveCall() const {
    for (const auto& [id, call] : service.helper().calls()) {
      if (call->session->status() == corvane::RtcSessionState::confirmed) return call;
    }
    return nullptr;
  }

  // Declared before the service: the facades it keeps may still call it while they go.
  WireCalls wire;
  testing::BoundAudioOutput output;
  SipUaVoiceService service;
  VoiceStateRecorder states;
  VoiceCredentials credentials;
  // The user agents it registered with: each outlives its facade's stop until its last
  // transactions end.
  std::vector<std::weak_ptr<corvane::UA>> userAgents;
};

class SipUaVoiceServicePeersTest : public VoicePeersFixture {
 protected:
  void SetUp() override {
    testApplication();
    if (auto problem = networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_TRUE(folder_.isValid());
    log_ = std::make_unique<AppLog>(AppLogOptions{.supportFolder = folder_.path()});
    // Every line from trace up, so that the check for secrets sees the SIP stack's messages too.
    ASSERT_TRUE(
        finishes(startTask(log_->setCapture({.enabled = true, .level = LogSeverity::trace})),
                 "the log's capture setting"));
    // As the application starts it: the SIP stack's every line reaches the log.
    installSipDiagnostics(*log_);
    startProxy(kUsers);
  }

  void TearDown() override {
    for (auto& [user, party] : parties_) {
      EXPECT_TRUE(finishes(startTask(party->service.disconnect()), user + "'s disconnect"));
    }
    if (log_ && harness_) expectNoSecretInTheLog();
    std::vector<std::weak_ptr<corvane::UA>> userAgents;
    for (auto& [user, party] : parties_) {
      party->service.dispose();
      userAgents.insert(userAgents.end(), party->userAgents.begin(), party->userAgents.end());
    }
    parties_.clear();
    expectUserAgentsGone(userAgents);
    stopProxyAndLog();
  }

  // Every line the log kept, redacted as written, is free of the users' passwords and of their
  // digest hashes (HA1).
  void expectNoSecretInTheLog() {
    std::vector<QString> secrets = extraSecrets_;
    for (const std::string& secret : harness_->secrets()) {
      secrets.push_back(QString::fromStdString(secret));
    }
    const QList<AppLogEntry> entries = log_->entries();
    // The SIP stack's lines are there, the digest exchange among them.
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [](const AppLogEntry& entry) {
                              return entry.text().contains(
                                  QStringLiteral("SIP/2.0 401 Unauthorized"));
                            }))
        << entries.size() << " entries, none with the digest exchange";
    for (const auto& entry : entries) {
      const QString line = entry.text();
      for (const QString& secret : secrets) {
        // The failure names the entry, never the secret.
        EXPECT_FALSE(line.contains(secret, Qt::CaseInsensitive))
            << "a secret in log entry " << entry.sequence() << " ("
            << entry.operation().value_or(QString()).toStdString() << ")";
      }
    }
  }

  // A party registered on the proxy (made on first use).
  VoiceParty& party(const std::string& user) {
    auto& slot = parties_[user];
    if (!slot) {
      slot = std::make_unique<VoiceParty>(harness_->engine(), *kamailio_, user, *log_);
      EXPECT_TRUE(slot->registers()) << kamailio_->log();
    }
    return *slot;
  }

  // Places a call from `caller` to `callee` and has the callee answer; both sides active.
  ::testing::AssertionResult connect(VoiceParty& caller, VoiceParty& callee) {
    auto placed = startTask(
        caller.service.makeCall(callee.credentials.username, callee.credentials.displayName));
    if (auto done = finishes(placed, "makeCall"); !done) return done;
    if (!placed->value || !*placed->value) {
      return ::testing::AssertionFailure()
             << "makeCall answered false: " << describeVoiceState(caller.service.state());
    }
    if (auto rings = callee.states.waitFor(callInPhase(VoiceCallPhase::incoming), "the call");
        !rings) {
      return rings;
    }
    auto answered = startTask(callee.service.answer());
    if (auto done = finishes(answered, "answer"); !done) return done;
    if (auto active = callee.states.waitFor(callInPhase(VoiceCallPhase::active), "the answer");
        !active) {
      return active;
    }
    if (auto active = caller.states.waitFor(callInPhase(VoiceCallPhase::active), "the answer");
        !active) {
      return active;
    }
    return bothConfirmed(caller, callee);
  }

  // Both facades hold the call as established (the callee once the ACK arrived).
  static ::testing::AssertionResult bothConfirmed(VoiceParty& one, VoiceParty& other) {
    return one.states.waitUntil([&] { return one.liveCall() && other.liveCall(); },
                                "the call confirmed on both sides");
  }

  // Secrets a test handed to a service besides the accounts' own.
  std::vector<QString> extraSecrets_;
  std::map<std::string, std::unique_ptr<VoiceParty>> parties_;
};

TEST_F(SipUaVoiceServicePeersTest,
       RegistersOverWssWithDigestAsAvailableReconnectsAndDisconnectsToNotConfigured) {
  VoiceParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  const VoiceState& state = alice.service.state();
  EXPECT_EQ(state.registration, VoiceRegistrationPhase::registered);
  EXPECT_EQ(state.transport, VoiceTransportPhase::connected);
  EXPECT_EQ(availabilityLabel(state.connectionPhase()), "Available");
  EXPECT_FALSE(state.registrationError);
  EXPECT_FALSE(state.error);

  // A reconnect builds a fresh connection and registers again: reconnecting, then Available.
  const std::size_t from = alice.states.mark();
  ASSERT_TRUE(finishes(startTask(alice.service.reconnect()), "reconnect"));
  ASSERT_TRUE(
      alice.states.waitFor([](const VoiceState& s) { return isAvailable(s) && !s.recovering; },
                           "the registration after the reconnect"));
  const auto seen = alice.states.statesSince(from);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const VoiceState& s) {
    return s.recovering && s.connectionPhase() == VoiceConnectionPhase::reconnecting;
  })) << "no reconnecting phase on the way";
  EXPECT_FALSE(alice.service.state().error);
  alice.userAgents.push_back(alice.service.helper().ua());

  auto disconnected = startTask(alice.service.disconnect());
  ASSERT_TRUE(finishes(disconnected, "disconnect"));
  EXPECT_EQ(alice.service.state().registration, VoiceRegistrationPhase::idle);
  EXPECT_EQ(availabilityLabel(alice.service.state().connectionPhase()), "Not configured");
}

// The program's end while registered: disposal stops the user agent, which un-registers and
// keeps its transport for the answer; its close ends on the event loop within the stop delay and
// the registrar holds no binding of the device afterwards. When the end cannot wait (the limit
// passed), cancelling the stack's timers destroys the stopped user agent at once, while the
// application object still exists, and its close reports that it was cut short.
TEST_F(SipUaVoiceServicePeersTest, DisposalWhileRegisteredRemovesTheBindingAndItsCloseEndsInTime) {
  VoiceParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(kamailio_->bindingsOf("201").size(), 1u);

  alice.service.dispose();
  auto closed = startTask(alice.service.userAgentsClosed());
  EXPECT_FALSE(closed->done) << "the close did not wait for the un-REGISTER's answer";
  ASSERT_TRUE(finishes(closed, "the user agent's close",
                       corvane::UA::kStopDelay + std::chrono::seconds(2)));
  EXPECT_FALSE(alice.service.helper().connected());
  EXPECT_TRUE(kamailio_->bindingsOf("201").empty()) << "the binding stayed at the registrar";
  // The close let go of the user agent: the service was the last to hold it.
  const std::weak_ptr<corvane::UA> closedAgent = alice.service.helper().ua();
  parties_.erase("201");
  EXPECT_TRUE(closedAgent.expired());

  VoiceParty& bob = party("202");
  ASSERT_FALSE(HasFailure());
  const std::weak_ptr<corvane::UA> agent = bob.service.helper().ua();
  const corvane::Future<bool> close = agent.lock()->closed();
  bob.service.dispose();
  EXPECT_FALSE(close.isCompleted());
  parties_.erase("202");
  ASSERT_FALSE(agent.expired()) << "the stopped user agent went before its close";
  corvane::timers::cancelAll();
  EXPECT_TRUE(agent.expired());
  ASSERT_TRUE(close.isCompleted());
  EXPECT_FALSE(*close.value());
}

// A password the proxy does not accept: the registration fails, is shown as such, and the
// password the service was given appears in no log line either.
TEST_F(SipUaVoiceServicePeersTest, ARefusedPasswordFailsTheRegistrationAsRejected) {
  auto& slot = parties_["201"];
  slot = std::make_unique<VoiceParty>(harness_->engine(), *kamailio_, "201", *log_);
  VoiceParty& alice = *slot;
  alice.credentials.password = QStringLiteral("not-%1").arg(alice.credentials.password);
  extraSecrets_.push_back(alice.credentials.password);
  ASSERT_TRUE(finishes(startTask(alice.service.configure(alice.credentials)), "configure"));
  alice.userAgents.push_back(alice.service.helper().ua());
  ASSERT_TRUE(alice.states.waitFor(
      [](const VoiceState& s) { return s.registration == VoiceRegistrationPhase::failed; },
      "the refused registration"));
  const VoiceState& state = alice.service.state();
  EXPECT_EQ(availabilityLabel(state.connectionPhase()), "Registration failed");
  EXPECT_EQ(state.registrationStatusCode, 401);
  EXPECT_TRUE(state.registrationRejected());
  EXPECT_TRUE(state.registrationError && !state.registrationError->isEmpty());
  EXPECT_EQ(state.error, state.registrationError);
}

// An outgoing call the far end refuses: the failure text (or none) the termination gives, and one
// history record.
TEST_F(SipUaVoiceServicePeersTest, AnOutgoingCallThatIsRefusedLeavesItsTextAndOneRecord) {
  SippFixture busy({.scenario = "uas_call_busy.xml", .role = SippRole::uas, .timeout = 60s});
  kamailio_->registerContact("204", busy.contactUri("204"));
  VoiceParty& alice = party("201");
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* destination;
    const char* wire;  // what the proxy or the callee answered
    std::optional<QString> error;
    VoiceCallDisposition disposition;
    LogSeverity endLogged;  // the service's line for the call's end: error for a failure only
  };
  const Case cases[] = {
      // Nobody is registered as 299: the proxy answers 404.
      {"299", "FAILED 404",
       QStringLiteral("The number or address could not be reached. Check it and try again."),
       VoiceCallDisposition::failed, LogSeverity::error},
      // "Destination busy." is no failure: nothing is shown and the call is an outgoing one.
      {"204", "FAILED 486", std::nullopt, VoiceCallDisposition::outgoing, LogSeverity::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    const std::size_t records = alice.states.completed.size();
    const std::size_t ends = alice.wire.ends.size();
    auto placed = startTask(alice.service.makeCall(QString::fromLatin1(c.destination)));
    ASSERT_TRUE(finishes(placed, "makeCall"));
    ASSERT_TRUE(placed->value && *placed->value) << describeVoiceState(alice.service.state());
    ASSERT_TRUE(alice.states.waitForCompleted(records + 1));
    ASSERT_TRUE(alice.states.waitFor(noCall, "the call to end"));

    ASSERT_EQ(alice.wire.ends.size(), ends + 1);
    EXPECT_EQ(alice.wire.ends.back(), c.wire);
    const CompletedVoiceCall& record = alice.states.completed.back();
    EXPECT_EQ(record.direction, VoiceCallDirection::outgoing);
    EXPECT_EQ(record.disposition, c.disposition);
    EXPECT_EQ(record.number, QString::fromLatin1(c.destination));
    EXPECT_EQ(record.duration, Micros(0));
    EXPECT_EQ(alice.service.state().error, c.error);
    const QList<AppLogEntry> entries = log_->entries();
    const auto end = std::find_if(entries.rbegin(), entries.rend(), [](const AppLogEntry& entry) {
      return entry.operation() == QStringLiteral("call") &&
             entry.message().startsWith(QStringLiteral("Call FAILED"));
    });
    ASSERT_NE(end, entries.rend()) << "no line for the call's end";
    EXPECT_EQ(end->level(), c.endLogged) << end->text().toStdString();
  }
  const SippResult& result = finishSipp(busy);
  EXPECT_TRUE(result.succeeded()) << result.summary();
}

TEST_F(SipUaVoiceServicePeersTest,
       ASecondIncomingCallDuringACallIsAnsweredBusyAndRecordedRejected) {
  VoiceParty& alice = party("201");
  VoiceParty& bob = party("202");
  VoiceParty& carol = party("203");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(connect(alice, bob));
  const VoiceCall first = *alice.service.state().currentCall;

  auto placed = startTask(carol.service.makeCall(QStringLiteral("201")));
  ASSERT_TRUE(finishes(placed, "carol's makeCall"));
  ASSERT_TRUE(placed->value && *placed->value);
  ASSERT_TRUE(carol.states.waitForCompleted(1));
  ASSERT_TRUE(alice.states.waitForCompleted(1));

  // Alice refused it with 486 and wrote it down as rejected.
  EXPECT_EQ(carol.wire.ends, std::vector<std::string>{"FAILED 486"});
  const CompletedVoiceCall& refused = alice.states.completed[0];
  EXPECT_EQ(refused.direction, VoiceCallDirection::incoming);
  EXPECT_EQ(refused.disposition, VoiceCallDisposition::rejected);
  EXPECT_EQ(refused.number, "203");
  // Carol heard busy: an outgoing call, nothing shown.
  EXPECT_EQ(carol.states.completed[0].disposition, VoiceCallDisposition::outgoing);
  EXPECT_FALSE(carol.service.state().error);
  EXPECT_TRUE(noCall(carol.service.state()));

  // The first call goes on untouched.
  ASSERT_TRUE(alice.service.state().currentCall);
  EXPECT_EQ(alice.service.state().currentCall->id, first.id);
  EXPECT_EQ(alice.service.state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_EQ(alice.service.state().primaryCall, alice.service.state().currentCall);
  EXPECT_FALSE(alice.service.state().error);
  // The only call that ended on alice's side is the refused one.
  EXPECT_EQ(alice.wire.ends, std::vector<std::string>{"FAILED 486"});
  EXPECT_TRUE(audioFlowsBothWays(*alice.liveCall(), *bob.liveCall()));

  alice.service.hangup();
  ASSERT_TRUE(alice.states.waitForCompleted(2));
  ASSERT_TRUE(bob.states.waitForCompleted(1));
  EXPECT_EQ(alice.states.completed[1].id, first.id);
  EXPECT_EQ(alice.states.completed[1].disposition, VoiceCallDisposition::outgoing);
}

TEST_F(SipUaVoiceServicePeersTest, AnAnsweredCallCarriesAudioHoldsResumesMutesAndSendsDtmf) {
  VoiceParty& alice = party("201");
  VoiceParty& bob = party("202");
  ASSERT_FALSE(HasFailure());

  auto placed = startTask(alice.service.makeCall(QStringLiteral("202"), QStringLiteral("Bob Bee")));
  ASSERT_TRUE(finishes(placed, "makeCall"));
  ASSERT_TRUE(placed->value && *placed->value) << describeVoiceState(alice.service.state());
  ASSERT_TRUE(bob.states.waitFor(callInPhase(VoiceCallPhase::incoming), "the incoming call"));
  ASSERT_TRUE(alice.states.waitFor(callInPhase(VoiceCallPhase::ringing), "ringing"));
  {
    const VoiceCall& outgoing = *alice.service.state().currentCall;
    EXPECT_EQ(outgoing.direction, VoiceCallDirection::outgoing);
    EXPECT_EQ(outgoing.number, "202");
    EXPECT_EQ(outgoing.name, "Bob Bee");
    EXPECT_EQ(outgoing.initials, "BB");
    const VoiceCall& incoming = *bob.service.state().currentCall;
    EXPECT_EQ(incoming.direction, VoiceCallDirection::incoming);
    EXPECT_EQ(incoming.number, "201");
    EXPECT_EQ(incoming.name, "User 201");
    EXPECT_FALSE(incoming.startedAt);
  }

  auto answered = startTask(bob.service.answer());
  ASSERT_TRUE(finishes(answered, "answer"));
  ASSERT_TRUE(bob.states.waitFor(callInPhase(VoiceCallPhase::active), "the answered call"));
  ASSERT_TRUE(alice.states.waitFor(callInPhase(VoiceCallPhase::active), "the answer"));
  EXPECT_TRUE(alice.service.state().currentCall->startedAt);
  EXPECT_TRUE(bob.service.state().currentCall->startedAt);
  ASSERT_TRUE(bothConfirmed(alice, bob));
  const auto aliceCall = alice.liveCall();
  const auto bobCall = bob.liveCall();
  ASSERT_TRUE(audioFlowsBothWays(*aliceCall, *bobCall));

  // A hold change is pending from the press until bob has answered the re-INVITE: when the flag
  // falls, bob's side already has the new direction. The phase follows the session's own hold
  // and unhold. A second press while the change is unconfirmed is ignored.
  const auto changeHold = [&](bool hold) -> ::testing::AssertionResult {
    const std::string what = hold ? "the confirmed hold" : "the confirmed resume";
    alice.service.toggleHold();
    if (!alice.service.state().holdPending) {
      return ::testing::AssertionFailure() << "no pending change after the press for " << what;
    }
    std::optional<bool> peerHeldAtConfirmation;
    QObject context;
    QObject::connect(&alice.service, &VoiceService::changed, &context, [&] {
      if (!peerHeldAtConfirmation && !alice.service.state().holdPending) {
        peerHeldAtConfirmation = bobCall->session->remoteHold();
      }
    });
    alice.service.toggleHold();
    const VoiceCallPhase phase = hold ? VoiceCallPhase::held : VoiceCallPhase::active;
    if (auto done = alice.states.waitFor(
            [phase, hold](const VoiceState& s) {
              return !s.holdPending && callInPhase(phase)(s) && s.currentCall->isHeld == hold;
            },
            what);
        !done) {
      return done;
    }
    if (peerHeldAtConfirmation != hold) {
      return ::testing::AssertionFailure()
             << "the change was no longer pending before bob's side took the re-INVITE (" << what
             << ")";
    }
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(changeHold(true));
  EXPECT_FALSE(alice.service.state().error);
  ASSERT_TRUE(changeHold(false));
  EXPECT_FALSE(alice.service.state().error);
  EXPECT_TRUE(audioFlowsBothWays(*aliceCall, *bobCall)) << "after the resume";

  // Mute switches alice's microphone track off (silence keeps flowing), unmute back on.
  alice.service.toggleMute();
  ASSERT_TRUE(
      alice.states.waitFor([](const VoiceState& s) { return s.currentCall->isMuted; }, "the mute"));
  EXPECT_TRUE(aliceCall->muted());
  alice.service.toggleMute();
  ASSERT_TRUE(alice.states.waitFor([](const VoiceState& s) { return !s.currentCall->isMuted; },
                                   "the unmute"));
  EXPECT_FALSE(aliceCall->muted());

  // DTMF goes out as RFC 4733 telephone events of 100 ms and arrives at bob's side in order.
  std::string tones;
  std::vector<int> durations;
  bobCall->peerConnection()->onRemoteDtmf = [&](char tone, int durationMs) {
    tones += tone;
    durations.push_back(durationMs);
  };
  alice.service.sendDtmf(QStringLiteral("1234#"));
  EXPECT_TRUE(bob.states.waitUntil([&] { return tones.size() >= 5; }, "five DTMF tones"))
      << "tones so far: " << tones;
  bobCall->peerConnection()->onRemoteDtmf = nullptr;
  EXPECT_EQ(tones, "1234#");
  // Not cut short (a loaded machine may play a tone longer, never shorter).
  for (const int duration : durations) EXPECT_GE(duration, 80);
  EXPECT_FALSE(alice.service.state().error);

  alice.service.hangup();
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  ASSERT_TRUE(bob.states.waitForCompleted(1));
  EXPECT_EQ(alice.states.completed[0].disposition, VoiceCallDisposition::outgoing);
  EXPECT_EQ(bob.states.completed[0].disposition, VoiceCallDisposition::incoming);
  EXPECT_GT(alice.states.completed[0].duration, Micros(0));
  EXPECT_GT(bob.states.completed[0].duration, Micros(0));
  EXPECT_TRUE(alice.states.waitFor(noCall, "no call after the hang-up"));
  EXPECT_TRUE(bob.states.waitFor(noCall, "no call after the peer's BYE"));
  EXPECT_FALSE(alice.service.state().error);
  EXPECT_FALSE(bob.service.state().error);
}

// An incoming call that ends before it is answered: declined by the callee (603, recorded
// rejected) or abandoned by the caller (recorded missed). Neither side shows an error: "Call
// declined." and "Call cancelled." are no failures.
TEST_F(SipUaVoiceServicePeersTest, AnUnansweredIncomingCallIsRecordedRejectedOrMissedAsItEnded) {
  VoiceParty& alice = party("201");
  VoiceParty& bob = party("202");
  ASSERT_FALSE(HasFailure());
  struct Case {
    const char* name;
    bool calleeDeclines;
    VoiceCallDisposition callee;
  };
  const Case cases[] = {
      {"bob declines", true, VoiceCallDisposition::rejected},
      {"alice gives up", false, VoiceCallDisposition::missed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t records = bob.states.completed.size();
    const std::size_t ends = alice.wire.ends.size();
    auto placed = startTask(alice.service.makeCall(QStringLiteral("202")));
    ASSERT_TRUE(finishes(placed, "makeCall"));
    ASSERT_TRUE(bob.states.waitFor(callInPhase(VoiceCallPhase::incoming), "the incoming call"));
    ASSERT_TRUE(alice.states.waitFor(callInPhase(VoiceCallPhase::ringing), "ringing"));

    if (c.calleeDeclines) {
      bob.service.decline();
    } else {
      alice.service.hangup();
    }
    ASSERT_TRUE(bob.states.waitForCompleted(records + 1));
    ASSERT_TRUE(alice.states.waitForCompleted(records + 1));
    ASSERT_TRUE(alice.states.waitFor(noCall, "the call to end"));
    ASSERT_TRUE(bob.states.waitFor(noCall, "the call to end"));
    if (c.calleeDeclines) {
      ASSERT_EQ(alice.wire.ends.size(), ends + 1);
      EXPECT_EQ(alice.wire.ends.back(), "FAILED 603");
    }
    const CompletedVoiceCall& incoming = bob.states.completed.back();
    EXPECT_EQ(incoming.direction, VoiceCallDirection::incoming);
    EXPECT_EQ(incoming.disposition, c.callee);
    EXPECT_EQ(incoming.number, "201");
    EXPECT_EQ(incoming.duration, Micros(0));
    EXPECT_EQ(alice.states.completed.back().disposition, VoiceCallDisposition::outgoing);
    EXPECT_FALSE(bob.service.state().error);
    EXPECT_FALSE(alice.service.state().error);
  }
}

// The watched extension's dialog NOTIFYs set its presence: busy (a confirmed dialog), available
// (it ended), busy (a new early dialog). The same documents about an address of another domain,
// sent on the same subscription, set nothing.
TEST_F(SipUaVoiceServicePeersTest, PresenceFollowsTheWatchedExtensionsDialogNotifications) {
  struct Case {
    const char* name;
    std::string extension;
    std::string entity;
    std::vector<Presence> changes;
  };
  const Case cases[] = {
      {"its own address",
       "205",
       kamailio_->addressOf("205"),
       {Presence::busy, Presence::available, Presence::busy}},
      {"an address of another domain", "206", "sip:206@elsewhere.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString extension = QString::fromStdString(c.extension);
    SippFixture presentity({.scenario = "uas_dialog_presence_changes.xml",
                            .role = SippRole::uas,
                            .keys = {{"entity", c.entity}},
                            .timeout = 30s});
    kamailio_->registerContact(c.extension, presentity.contactUri(c.extension));
    VoiceParty& alice = party("201");
    ASSERT_FALSE(HasFailure());
    const std::size_t from = alice.states.mark();

    // Only the extension is usable; the others are left out.
    alice.service.watchPresence(
        {extension, QStringLiteral("2 07"), QStringLiteral("208@elsewhere.test"), QString()});
    std::vector<Presence> changes;
    const auto follow = [&] {
      changes.clear();
      for (std::size_t i = from; i < alice.states.published.size(); ++i) {
        const auto& presence = alice.states.published[i].presence;
        const auto found = presence.find(extension);
        if (found == presence.end()) continue;
        if (changes.empty() || changes.back() != *found) changes.push_back(*found);
      }
      return changes.size() >= c.changes.size();
    };
    // SIPp ends once its last NOTIFY is answered: every document has been read by then.
    const SippResult& result = finishSipp(presentity);
    EXPECT_TRUE(result.succeeded()) << result.summary();
    EXPECT_TRUE(alice.states.waitUntil(follow, "the presence changes of " + c.extension));
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(alice.service.contactPresence().size(), c.changes.empty() ? 0 : 1);

    // Without a registration nothing is known of anyone; the next case registers afresh.
    ASSERT_TRUE(finishes(startTask(alice.service.disconnect()), "disconnect"));
    EXPECT_TRUE(alice.service.contactPresence().isEmpty());
    ASSERT_TRUE(alice.registers());
  }
}

TEST_F(SipUaVoiceServicePeersTest, AnUnsolicitedMessageSummaryNotifyRaisesTheCounter) {
  VoiceParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(alice.service.messageSummaryRevision(), 0);
  SippFixture mailbox({.scenario = "uac_message_summary_notify.xml",
                       .role = SippRole::uac,
                       .remotePort = kamailio_->tcpPort(),
                       .service = "201",
                       .keys = {{"domain", kamailio_->domain()}},
                       .timeout = 20s});
  EXPECT_TRUE(alice.states.waitUntil([&] { return alice.service.messageSummaryRevision() == 1; },
                                     "the message-summary counter to reach 1"));
  ASSERT_FALSE(alice.states.published.empty());
  EXPECT_EQ(alice.states.published.back().messageSummaryRevision, 1);
  const SippResult& result = finishSipp(mailbox);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_TRUE(isAvailable(alice.service.state()));
}

// A caller whose microphone is "System default", on GStreamer's real capture, on a PulseAudio
// server of the test's own with two microphones: each call records from the server's default
// source of the moment the call starts, also after the default was switched between calls.
class SipUaVoiceServiceSystemDefaultTest : public SipUaVoiceServicePeersTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.error();
    ASSERT_TRUE(first_.loaded()) << first_.error();
    ASSERT_TRUE(second_.loaded()) << second_.error();
    SipUaVoiceServicePeersTest::SetUp();
  }

  // The caller on the real engine (pulsesrc for "System default"), registered on first use.
  VoiceParty& realCaller(const std::string& user) {
    auto& slot = parties_[user];
    if (!slot) {
      slot = std::make_unique<VoiceParty>(realEngine_, *kamailio_, user, *log_);
      EXPECT_TRUE(slot->registers()) << kamailio_->log();
    }
    return *slot;
  }

  // Which of the two sources this process records from, once it records from one; empty when it
  // records from neither within the bound.
  std::string recordedSource(VoiceParty& party) {
    std::string recorded;
    party.states.waitUntil(
        [&] {
          recorded.clear();
          if (recordingsFrom(first_.name()).value_or(0) > 0) recorded += first_.name();
          if (recordingsFrom(second_.name()).value_or(0) > 0) recorded += second_.name();
          return !recorded.empty();
        },
        "a recording of either source");
    return recorded;
  }

  bool recordsNeither(VoiceParty& party) {
    return party.states.waitUntil(
        [&] {
          return recordingsFrom(first_.name()) == 0u && recordingsFrom(second_.name()) == 0u;
        },
        "no recording after the call");
  }

  // Declared before the engine: the engine and everything that talks to the server go first.
  PrivatePulseServer server_;
  PrivateSource first_{"module-sine-source", "frequency=500"};
  PrivateSource second_{"module-sine-source", "frequency=700"};
  webrtc::GstMediaEngine realEngine_;
};

TEST_F(SipUaVoiceServiceSystemDefaultTest, EachCallRecordsFromTheDefaultSourceOfItsMoment) {
  VoiceParty& alice = realCaller("201");
  VoiceParty& bob = party("202");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(alice.service.state().selectedInputId, "system");

  // Each source is the default once, so a routing that takes whichever device is listed first
  // records the wrong one at least once.
  std::size_t calls = 0;
  for (const auto* source : {&second_, &first_}) {
    SCOPED_TRACE(source->name() + " the default");
    ASSERT_TRUE(server_.setDefaultSource(source->name())) << "pactl set-default-source refused";
    ASSERT_TRUE(connect(alice, bob));
    ++calls;
    EXPECT_EQ(recordedSource(alice), source->name());
    alice.service.hangup();
    ASSERT_TRUE(alice.states.waitForCompleted(calls));
    ASSERT_TRUE(bob.states.waitFor(noCall, "no call after the peer's BYE"));
    EXPECT_TRUE(recordsNeither(alice)) << "the call's capture outlived it";
  }
  EXPECT_FALSE(alice.service.state().error);
}

}  // namespace
}  // namespace quillmarsh::testing
