// Transfers and the conference bridge of the voice service through a private Kamailio over WSS
// with digest: the voice services' media on the fake engine (their gathering driven here), SIPp
// as the transferred caller and as the bridge (registered on the proxy as if from a phone), a
// second voice service as the consulted party. What is checked is what the services publish and
// what SIPp received. Real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>


#include <QTemporaryDir>

#include <corvane/logger.h>
#include <corvane/ua.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "fake_connectivity.h"
#include "features/three_way/application/three_way_controller.h"
#include "features/voice/application/voice_connection_supervisor.h"
#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "registered_phones.h"
#include "session_test_support.h"
#include "sipp_test_support.h"
#include "voice_peers_fixture.h"
#include "voice_state_recorder.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;
using corvane::test::finishSipp;
using peers::KamailioFixture;
using peers::SippFixture;
using peers::SippOptions;
using peers::SippResult;
using peers::SippRole;

// The voice services (201, 202) and the SIPp callers and bridge (204, 205).
const std::vector<std::string> kTransferUsers = {"201", "202", "204", "205"};

// Alice acts on a transfer's final NOTIFY (hangs up, resumes) as it arrives, so her answer to it
// may reach the SIPp caller after her BYE or re-INVITE; that late answer is none of the
// scenario's business.
const std::vector<std::string> kLateAnswersAllowed = {"-default_behaviors", "all,-abortunexp"};

// SIPp as a caller that is held, then referred, and answers the transfer's final NOTIFY with
// `final`.
SippOptions heldThenReferred(const std::string& final, std::chrono::milliseconds timeout = 60s) {
  return {.scenario = "uas_call_hold_refer.xml",
          .role = SippRole::uas,
          .keys = {{"final", final}},
          .extraArguments = kLateAnswersAllowed,
          .timeout = timeout};
}

// SIPp as a caller that is referred and reports the transfer's progress in sipfrag NOTIFYs.
SippOptions referredWithSipfrag(std::chrono::milliseconds timeout = 60s) {
  return {.scenario = "uas_call_refer_sipfrag.xml",
          .role = SippRole::uas,
          .extraArguments = kLateAnswersAllowed,
          .timeout = timeout};
}

// One user's voice service on a fake media engine of its own.
struct FakeParty {
  FakeParty(const KamailioFixture& kamailio, const std::string& user, AppLog& log)
      : diagnostics(log), states(service(log), user), credentials(credentialsOf(kamailio, user)) {}
  SipUaVoiceService& service(AppLog& log) {
    if (!voice) {
      output.useEngine(engine);
      voice = std::make_unique<SipUaVoiceService>(
          engine, SipUaVoiceServiceOptions{
                      .log = &log, .audioDiagnostics = &diagnostics, .audioOutput = &output});
    }
    return *voice;
  }
  // Completes the gathering of every peer connection made since the last time.
  void gather() { gatherNewConnections(engine, gathered); }
  const VoiceState& state() const { return voice->state(); }

  webrtc::FakeMediaEngine engine;
  WindowsAudioDiagnostics diagnostics;
  WindowsAudioOutput output;
  std::unique_ptr<SipUaVoiceService> voice;
  VoiceStateRecorder states;
  VoiceCredentials credentials;
  std::size_t gathered = 0;
  std::vector<std::weak_ptr<corvane::UA>> userAgents;
};

// The Call-ID of the first request of that method SIPp received.
std::string callIdOf(const std::string& messages, const std::string& method) {
  const std::size_t request = messages.find(method + " sip:");
  if (request == std::string::npos) return {};
  const std::size_t header = messages.find("Call-ID: ", request);
  if (header == std::string::npos) return {};
  const std::size_t end = messages.find_first_of("\r\n", header);
  return messages.substr(header + 9, end - header - 9);
}

// The value of the first header of that name after `from` in SIPp's messages.
std::string headerAfter(const std::string& messages, std::size_t from, const std::string& name) {
  const std::size_t header = messages.find("\n" + name + ": ", from);
  if (header == std::string::npos) return {};
  const std::size_t start = header + name.size() + 3;
  return messages.substr(start, messages.find_first_of("\r\n", start) - start);
}

class VoiceServiceTransferPeersTest : public VoicePeersFixture {
 protected:
  void SetUp() override {
    testApplication();
    ASSERT_TRUE(folder_.isValid());
    log_ = std::make_unique<AppLog>(AppLogOptions{.supportFolder = folder_.path()});
    startProxy(kTransferUsers);
  }

  void TearDown() override {
    std::vector<std::weak_ptr<corvane::UA>> userAgents;
    for (auto& [user, party] : parties_) {
      EXPECT_TRUE(finishes(startTask(party->voice->disconnect()), user + "'s disconnect"));
      party->voice->dispose();
      userAgents.insert(userAgents.end(), party->userAgents.begin(), party->userAgents.end());
    }
    parties_.clear();
    expectUserAgentsGone(userAgents);
    stopProxyAndLog();
  }

  // A party registered on the proxy (made on first use).
  FakeParty& party(const std::string& user) {
    auto& slot = parties_[user];
    if (!slot) {
      slot = std::make_unique<FakeParty>(*kamailio_, user, *log_);
      auto configured = startTask(slot->voice->configure(slot->credentials));
      EXPECT_TRUE(finishes(configured, "configure"));
      EXPECT_TRUE(waitFor([&] { return isAvailable(slot->state()); }, user + " registered"))
          << kamailio_->log();
      slot->userAgents.push_back(slot->voice->helper().ua());
    }
    return *slot;
  }

  // Turns the loop, driving every party's gathering, until `done` holds.
  ::testing::AssertionResult waitFor(const std::function<bool()>& done, const std::string& what,
                                     std::chrono::milliseconds limit = kVoiceStepTimeout) {
    const bool held = spinUntil(
        [&] {
          for (auto& [user, party] : parties_) party->gather();
          return done();
        },
        limit);
    if (held) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "waited for " << what << ";";
    for (auto& [user, party] : parties_) {
      failure << " " << user << ": " << describeVoiceState(party->state());
    }
    return failure;
  }
  template <typename T>
  ::testing::AssertionResult ends(const std::shared_ptr<TaskOutcome<T>>& outcome,
                                  const std::string& what) {
    if (auto done = waitFor([&] { return outcome->done; }, what); !done) return done;
    if (!outcome->error.empty())
      return ::testing::AssertionFailure() << what << ": " << outcome->error;
    return ::testing::AssertionSuccess();
  }

  // Alice calls the SIPp caller registered as `user`, which answers at once.
  ::testing::AssertionResult callConnected(FakeParty& alice, const std::string& user) {
    auto placed = startTask(alice.voice->makeCall(QString::fromStdString(user)));
    if (auto done = ends(placed, "makeCall"); !done) return done;
    if (!*placed->value) return ::testing::AssertionFailure() << "makeCall answered false";
    return waitFor(
        [&] {
          return alice.state().currentCall &&
                 alice.state().currentCall->phase == VoiceCallPhase::active;
        },
        "the call to " + user);
  }
  // Alice consults Carol (202), who answers.
  ::testing::AssertionResult consultConnected(FakeParty& alice, FakeParty& carol) {
    auto starting = startTask(alice.voice->startConsultTransfer("202", QStringLiteral("Carol")));
    if (auto done = ends(starting, "startConsultTransfer"); !done) return done;
    if (!*starting->value) {
      return ::testing::AssertionFailure()
             << "the consult was not started: "
             << alice.state().transferError.value_or(QString()).toStdString();
    }
    if (auto rings = waitFor(
            [&] {
              return carol.state().currentCall &&
                     carol.state().currentCall->phase == VoiceCallPhase::incoming;
            },
            "the consult call at carol");
        !rings) {
      return rings;
    }
    if (auto answered = ends(startTask(carol.voice->answer()), "carol's answer"); !answered) {
      return answered;
    }
    return waitFor(
        [&] { return alice.state().transferPhase == VoiceTransferPhase::consultConnected; },
        "the consult connected");
  }

  std::map<std::string, std::unique_ptr<FakeParty>> parties_;
};

TEST_F(VoiceServiceTransferPeersTest, ABlindTransferRefersTheCallerAndReleasesTheCallOnce) {
  SippFixture bob(referredWithSipfrag());
  kamailio_->registerContact("204", bob.contactUri("204"));
  FakeParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(callConnected(alice, "204")) << kamailio_->log();
  auto transferring = startTask(alice.voice->blindTransfer("202"));
  ASSERT_TRUE(ends(transferring, "blindTransfer"));
  EXPECT_TRUE(*transferring->value) << alice.state().transferError.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return noCall(alice.state()); }, "the transferred call released"));
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  const SippResult& result = finishSipp(bob);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  const std::size_t refer = result.messages.find("REFER sip:");
  ASSERT_NE(refer, std::string::npos);
  EXPECT_EQ(headerAfter(result.messages, refer, "Refer-To"),
            "<sip:202@" + kamailio_->domain() + ">");
  EXPECT_NE(result.messages.find("BYE sip:", refer), std::string::npos) << "alice released it";
  EXPECT_EQ(alice.states.completed.size(), 1u);
  EXPECT_EQ(alice.state().transferPhase, VoiceTransferPhase::idle);
}

TEST_F(VoiceServiceTransferPeersTest, AWarmTransferReplacesTheConsultDialogAndReleasesBothLegs) {
  SippFixture bob(heldThenReferred("200 OK"));
  kamailio_->registerContact("204", bob.contactUri("204"));
  FakeParty& alice = party("201");
  FakeParty& carol = party("202");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(callConnected(alice, "204"));
  ASSERT_TRUE(consultConnected(alice, carol));
  // Alice's consult leg is "Call-ID;her tag"; carol's tag is the To tag of the call she took.
  const QStringList aliceLeg = alice.state().consultCall->id.split(u';');
  ASSERT_EQ(aliceLeg.size(), 2);
  ASSERT_EQ(carol.voice->helper().calls().size(), 1u);
  const auto carolSession = carol.voice->helper().calls().begin()->second->session;
  ASSERT_EQ(carolSession->incomingRequest()->call_id, aliceLeg[0].toStdString());
  const std::string carolTag = carolSession->toTag();
  ASSERT_FALSE(carolTag.empty());

  auto completing = startTask(alice.voice->completeAttendedTransfer());
  ASSERT_TRUE(ends(completing, "completeAttendedTransfer"));
  EXPECT_TRUE(*completing->value) << alice.state().transferError.value_or("").toStdString();
  ASSERT_TRUE(waitFor([&] { return noCall(alice.state()) && noCall(carol.state()); },
                      "both legs released"));
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  const SippResult& result = finishSipp(bob);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  const std::size_t refer = result.messages.find("REFER sip:");
  ASSERT_NE(refer, std::string::npos);
  const std::string referTo = headerAfter(result.messages, refer, "Refer-To");
  EXPECT_NE(referTo.find("sip:202@" + kamailio_->domain()), std::string::npos) << referTo;
  EXPECT_NE(referTo.find("Replaces=" + aliceLeg[0].toStdString()), std::string::npos) << referTo;
  EXPECT_NE(referTo.find("to-tag%3D" + carolTag), std::string::npos) << referTo;
  EXPECT_NE(referTo.find("from-tag%3D" + aliceLeg[1].toStdString()), std::string::npos) << referTo;
  EXPECT_NE(result.messages.find("BYE sip:", refer), std::string::npos);
  EXPECT_EQ(alice.states.completed.size(), 1u);
  EXPECT_TRUE(carol.states.completed.size() <= 1u);
}

TEST_F(VoiceServiceTransferPeersTest,
       ADeclinedAttendedTransferHangsUpTheConsultAndResumesTheCaller) {
  SippFixture bob(heldThenReferred("603 Decline"));
  kamailio_->registerContact("204", bob.contactUri("204"));
  FakeParty& alice = party("201");
  FakeParty& carol = party("202");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(callConnected(alice, "204"));
  ASSERT_TRUE(consultConnected(alice, carol));
  auto completing = startTask(alice.voice->completeAttendedTransfer());
  ASSERT_TRUE(ends(completing, "completeAttendedTransfer"));
  EXPECT_FALSE(*completing->value);
  ASSERT_TRUE(waitFor([&] { return noCall(carol.state()); }, "carol hung up"));
  ASSERT_TRUE(waitFor(
      [&] {
        return alice.state().currentCall && !alice.state().currentCall->isHeld &&
               !alice.state().consultCall && !alice.state().holdPending &&
               alice.state().transferPhase == VoiceTransferPhase::failed;
      },
      "the caller resumed"))
      << finishSipp(bob).summary();
  EXPECT_EQ(alice.state().transferError, "The destination did not accept the transfer.");
  EXPECT_EQ(alice.state().currentCall->phase, VoiceCallPhase::active);
  alice.voice->hangup();
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  const SippResult& result = finishSipp(bob);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  const std::size_t notified = result.messages.find("SIP/2.0 603 Decline");
  ASSERT_NE(notified, std::string::npos);
  const std::size_t resume = result.messages.find("INVITE sip:", notified);
  ASSERT_NE(resume, std::string::npos) << "no resume after the refusal";
  const std::size_t body = result.messages.find("a=sendrecv", resume);
  EXPECT_NE(body, std::string::npos);
  EXPECT_LT(body, result.messages.find("BYE sip:", resume));
}

TEST_F(VoiceServiceTransferPeersTest, TheBridgeJoinAnswersItsCallIdAndTheCallerIsReferredToIt) {
  SippFixture bob(heldThenReferred("200 OK"));
  SippFixture bridge({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 60s});
  kamailio_->registerContact("204", bob.contactUri("204"));
  kamailio_->registerContact("205", bridge.contactUri("205"));
  FakeParty& alice = party("201");
  FakeParty& carol = party("202");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(callConnected(alice, "204"));
  auto preparing = startTask(alice.voice->prepareConference());
  ASSERT_TRUE(ends(preparing, "prepareConference"));
  ASSERT_TRUE(*preparing->value);
  ASSERT_TRUE(consultConnected(alice, carol));

  const QString bridgeUri = QString::fromStdString("sip:205@" + kamailio_->domain());
  auto joining = startTask(alice.voice->joinConferenceBridge(bridgeUri));
  ASSERT_TRUE(ends(joining, "joinConferenceBridge"));
  ASSERT_TRUE(joining->value && *joining->value);
  const QString joined = **joining->value;
  ASSERT_TRUE(alice.voice->conferenceBridgeCall());
  EXPECT_NE(joined, alice.voice->conferenceBridgeCall()->id);

  auto referring = startTask(alice.voice->referConferenceLeg(ConferenceLeg::original, bridgeUri));
  ASSERT_TRUE(ends(referring, "referConferenceLeg"));
  EXPECT_TRUE(referring->value->success)
      << referring->value->message.value_or(QString()).toStdString();

  alice.voice->endConference();
  ASSERT_TRUE(
      waitFor([&] { return noCall(alice.state()) && noCall(carol.state()); }, "every leg hung up"));
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  const SippResult& bridged = finishSipp(bridge);
  EXPECT_TRUE(bridged.succeeded()) << bridged.summary();
  EXPECT_EQ(joined.toStdString(), callIdOf(bridged.messages, "INVITE"))
      << "the bridge request's Call-ID";
  const SippResult& result = finishSipp(bob);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  const std::size_t refer = result.messages.find("REFER sip:");
  ASSERT_NE(refer, std::string::npos);
  EXPECT_EQ(headerAfter(result.messages, refer, "Refer-To"), "<" + bridgeUri.toStdString() + ">");
  EXPECT_EQ(alice.states.completed.size(), 1u);
}

// The three-way controller over the real voice service: SIPp as the original caller (204, held
// and then referred), as the added caller (202, referred with sipfrag progress) and as the bridge
// (205); the conference service is the local platform's double, advanced here. Real clock.
class ThreeWayControllerPeersTest : public VoiceServiceTransferPeersTest {
 protected:
  // The recovery record in memory: this run is about the calls, not the database.
  class MemoryStore final : public ThreeWayRecoveryStore {
   public:
    QCoro::Task<std::optional<ThreeWayRecovery>> read(QString key) override {
      const auto found = records.find(key);
      if (found == records.end()) co_return std::nullopt;
      co_return std::optional<ThreeWayRecovery>(found->second);
    }
    QCoro::Task<> write(QString key, ThreeWayRecovery recovery) override {
      records[key] = std::move(recovery);
      co_return;
    }
    QCoro::Task<> clear(QString key) override {
      records.erase(key);
      co_return;
    }
    std::map<QString, ThreeWayRecovery> records;
  };

  void SetUp() override {
    VoiceServiceTransferPeersTest::SetUp();
    // After the application object the base made: the double's server lives on its loop.
    platform_ = std::make_unique<LocalPlatform>();
    ASSERT_TRUE(platform_->isReady());
  }
  void TearDown() override {
    VoiceServiceTransferPeersTest::TearDown();
    platform_.reset();
  }

  std::shared_ptr<ThreeWayApi> conferenceApi() {
    LocalPlatform* platform = platform_.get();
    return std::make_shared<ThreeWayApi>(
        [] { return 1; },
        [platform]() -> QCoro::Task<QString> { co_return platform->issueToken(); },
        [](QString) -> QCoro::Task<> { co_return; },
        ThreeWayApiOptions{.baseUrl = platform_->conferenceUrl(),
                           .extraCaCertificates = {platform_->caCertificate()},
                           .clock = nullptr,
                           .log = log_.get()});
  }

  std::unique_ptr<LocalPlatform> platform_;
};

TEST_F(ThreeWayControllerPeersTest, AConferenceMergesBothCallersIntoTheBridgeAndEndsThere) {
  SippFixture original(heldThenReferred("200 OK", 90s));
  SippFixture added(referredWithSipfrag(90s));
  SippFixture bridge({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 90s});
  kamailio_->registerContact("204", original.contactUri("204"));
  kamailio_->registerContact("202", added.contactUri("202"));
  kamailio_->registerContact("205", bridge.contactUri("205"));
  const std::string bridgeUri = "sip:205@" + kamailio_->domain();
  // The service's bridge is the SIPp bridge on the proxy.
  platform_->script({.method = "POST",
                     .path = "/v1/three-way/operations",
                     .respond = [&](const PlatformRequest& request) {
                       Json operation = {{"operationId", "op-1"},
                                         {"deviceId", request.json().value("deviceId", Json())},
                                         {"bridgeUri", bridgeUri},
                                         {"state", "armed"},
                                         {"operationMode", "direct_consult_v2"},
                                         {"version", 1},
                                         {"participants", Json::array()}};
                       platform_->conference().operations["op-1"] = {operation, {}};
                       return PlatformAnswer::of(200, {{"operation", operation}});
                     }});
  FakeParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  ThreeWayControllerOptions options{.clock = nullptr, .log = log_.get()};
  AppDiagnosticsOptions journalOptions{.supportFolder = folder_.path(), .log = log_.get()};
  AppDiagnostics journal(journalOptions);
  options.diagnostics = &journal;
  ThreeWayController threeWay(conferenceApi(), std::make_shared<MemoryStore>(), *alice.voice,
                              options);
  threeWay.configure("acc-demo", "device-201", "u-ada");
  ASSERT_TRUE(
      waitFor([&] { return threeWay.readiness() == ThreeWayReadiness::ready; }, "three-way ready"))
      << threeWay.readinessMessage().value_or("").toStdString();

  ASSERT_TRUE(callConnected(alice, "204"));
  ASSERT_TRUE(threeWay.canBegin());
  ASSERT_TRUE(ends(startTask(threeWay.begin()), "begin"));
  ASSERT_EQ(threeWay.phase(), ThreeWayPhase::selecting)
      << threeWay.message().value_or("").toStdString();
  ASSERT_TRUE(ends(startTask(threeWay.dial("202")), "dial"));
  ASSERT_TRUE(waitFor([&] { return threeWay.canMerge(); }, "the added caller answered"));

  auto merging = startTask(threeWay.merge());
  // The service sees the added caller in the bridge once its transfer has gone through: here,
  // after the controller has looked at the operation twice since the host was attached (the
  // REFER and its sipfrag progress are local, a matter of milliseconds; the looks are 750 ms
  // apart).
  ASSERT_TRUE(
      waitFor([&] { return !platform_->seen("/v1/three-way/operations/op-1/host").empty(); },
              "the host attached"));
  const std::size_t looks = platform_->seen("/v1/three-way/operations/op-1", "GET").size();
  ASSERT_TRUE(waitFor(
      [&] { return platform_->seen("/v1/three-way/operations/op-1", "GET").size() >= looks + 2; },
      "the added caller referred"));
  platform_->queueStates("op-1", {{{"state", "consulting"}}});
  ASSERT_TRUE(ends(merging, "merge"));
  ASSERT_TRUE(waitFor([&] { return threeWay.phase() == ThreeWayPhase::connected; },
                      "the conference connected", 30s))
      << threeWay.message().value_or("").toStdString();
  // Only the bridge leg is left, and it is untouched.
  ASSERT_TRUE(waitFor([&] { return !alice.state().primaryCall && !alice.state().consultCall; },
                      "the callers' legs released"));
  ASSERT_TRUE(alice.voice->conferenceBridgeCall());
  EXPECT_EQ(alice.voice->conferenceBridgeCall()->phase, VoiceCallPhase::active);
  const Json host = platform_->seen("/v1/three-way/operations/op-1/host", "PUT")[0].json();

  ASSERT_TRUE(ends(startTask(threeWay.endConference()), "endConference"));
  EXPECT_EQ(threeWay.phase(), ThreeWayPhase::idle);
  ASSERT_TRUE(waitFor([&] { return noCall(alice.state()) && !alice.voice->conferenceBridgeCall(); },
                      "every leg hung up"));
  ASSERT_TRUE(alice.states.waitForCompleted(1));
  EXPECT_EQ(platform_->seen("/v1/three-way/operations/op-1/end", "POST").size(), 1u);
  threeWay.dispose();

  const SippResult& bridged = finishSipp(bridge);
  EXPECT_TRUE(bridged.succeeded()) << bridged.summary();
  EXPECT_EQ(host, (Json{{"hostCallId", callIdOf(bridged.messages, "INVITE")}}));
  std::size_t byes = 0;
  for (std::size_t at = bridged.messages.find("BYE sip:"); at != std::string::npos;
       at = bridged.messages.find("BYE sip:", at + 1)) {
    ++byes;
  }
  EXPECT_EQ(byes, 1u) << "one BYE to the bridge, at the end";
  const SippResult& addedResult = finishSipp(added);
  EXPECT_TRUE(addedResult.succeeded()) << addedResult.summary();
  const std::size_t consultRefer = addedResult.messages.find("REFER sip:");
  ASSERT_NE(consultRefer, std::string::npos);
  EXPECT_EQ(headerAfter(addedResult.messages, consultRefer, "Refer-To"), "<" + bridgeUri + ">");
  const SippResult& originalResult = finishSipp(original);
  EXPECT_TRUE(originalResult.succeeded()) << originalResult.summary();
  const std::size_t refer = originalResult.messages.find("REFER sip:");
  ASSERT_NE(refer, std::string::npos);
  EXPECT_EQ(headerAfter(originalResult.messages, refer, "Refer-To"), "<" + bridgeUri + ">");
  // One history record: the original caller's.
  ASSERT_EQ(alice.states.completed.size(), 1u);
  EXPECT_EQ(alice.states.completed[0].number, "204");
}

// The connection supervisor over the real service and a proxy that goes away: its own timers on a
// fake clock (the ladder is stepped by hand), the service and the proxy on real time.
class VoiceConnectionSupervisorPeersTest : public VoiceServiceTransferPeersTest {
 protected:
  std::unique_ptr<VoiceConnectionSupervisor> supervise(FakeParty& alice) {
    auto supervisor = std::make_unique<VoiceConnectionSupervisor>(
        *alice.voice, desktopNetworkChanges(network_.factory(), log_.get()),
        VoiceConnectionSupervisorOptions{.clock = &clock_, .log = log_.get()});
    QCoreApplication::processEvents();
    supervisor->start();
    return supervisor;
  }
  int reconnectAttempts() {
    int attempts = 0;
    for (const AppLogEntry& entry : log_->entries()) {
      attempts += entry.message().startsWith(QStringLiteral("Reconnect attempt ")) ? 1 : 0;
    }
    return attempts;
  }

  FakeClock clock_;
  FakeConnectivity network_;
};

TEST_F(VoiceConnectionSupervisorPeersTest, AProxyRestartIsRecoveredThroughTheLadder) {
  FakeParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  auto supervisor = supervise(alice);
  kamailio_->restart();
  ASSERT_TRUE(waitFor([&] { return !isAvailable(alice.state()); }, "the connection lost"));
  // Step the ladder until the registration is back; every attempt builds a fresh connection.
  const bool back = spinUntil(
      [&] {
        if (alice.voice->helper().ua()) alice.userAgents.push_back(alice.voice->helper().ua());
        if (isAvailable(alice.state()) && !alice.state().recovering) return true;
        clock_.advance(supervisor->nextRetryDelay());
        spinUntil([] { return false; }, 200ms);
        return false;
      },
      60s);
  ASSERT_TRUE(back) << describeVoiceState(alice.state()) << "\n" << kamailio_->log();
  EXPECT_GE(reconnectAttempts(), 1);
  EXPECT_FALSE(alice.state().connectionStale);
  supervisor->dispose();
}

TEST_F(VoiceConnectionSupervisorPeersTest, ARefusedPasswordSchedulesNoReconnect) {
  auto& slot = parties_["201"];
  slot = std::make_unique<FakeParty>(*kamailio_, "201", *log_);
  FakeParty& alice = *slot;
  alice.credentials.password = QStringLiteral("not-%1").arg(alice.credentials.password);
  auto supervisor = supervise(alice);
  ASSERT_TRUE(ends(startTask(alice.voice->configure(alice.credentials)), "configure"));
  alice.userAgents.push_back(alice.voice->helper().ua());
  ASSERT_TRUE(waitFor([&] { return alice.state().registration == VoiceRegistrationPhase::failed; },
                      "the refused registration"));
  EXPECT_EQ(alice.state().registrationStatusCode, 401);
  ASSERT_TRUE(alice.state().registrationRejected());
  for (int i = 0; i < 12; ++i) {
    clock_.advance(30s);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(reconnectAttempts(), 0);
  EXPECT_EQ(alice.state().registration, VoiceRegistrationPhase::failed);
  supervisor->dispose();
}

// A proxy that hangs while it restarts: its port takes connections and answers nothing.
class SilentListener {
 public:
  explicit SilentListener(quint16 port) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) accepted_.push_back(socket);
    });
    // The proxy that stopped may take a moment to let go of the port.
    spinUntil([&] { return server_.listen(QHostAddress::LocalHost, port); }, 10s);
  }
  bool listening() const { return server_.isListening(); }
  std::size_t accepted() const { return accepted_.size(); }
  // Stops listening and drops every connection it took.
  void close() {
    server_.close();
    for (QTcpSocket* socket : accepted_) socket->abort();
    accepted_.clear();
  }

 private:
  QTcpServer server_;
  std::vector<QTcpSocket*> accepted_;  // children of the server
};

TEST_F(VoiceConnectionSupervisorPeersTest,
       ARegistrationThatComesThroughAfterTheWatchdogsMarkShowsAtOnce) {
  FakeParty& alice = party("201");
  ASSERT_FALSE(HasFailure());
  auto supervisor = supervise(alice);
  QObject context;
  QObject::connect(alice.voice.get(), &VoiceService::changed, &context, [&] {
    if (alice.voice->helper().ua()) alice.userAgents.push_back(alice.voice->helper().ua());
  });
  kamailio_->stop();
  ASSERT_TRUE(waitFor([&] { return !isAvailable(alice.state()); }, "the connection lost"));
  SilentListener hanging(kamailio_->wssPort());
  ASSERT_TRUE(hanging.listening()) << "the proxy's port stayed taken";

  // The first step of the ladder rebuilds the connection; the new one hangs, connecting, and
  // after 12 s the watchdog marks it stale (the ladder's next step is not due yet).
  clock_.advance(supervisor->nextRetryDelay());
  ASSERT_TRUE(waitFor(
      [&] {
        return reconnectAttempts() == 1 && hanging.accepted() > 0 &&
               alice.state().registration == VoiceRegistrationPhase::connecting &&
               alice.state().transport == VoiceTransportPhase::connecting &&
               clock_.pendingTimers() == 2;  // the liveness tick and the armed watchdog
      },
      "the rebuilt connection hanging"))
      << describeVoiceState(alice.state());
  clock_.advance(VoiceConnectionSupervisor::kRegistrationWatchdog);
  ASSERT_TRUE(alice.state().connectionStale) << describeVoiceState(alice.state());
  ASSERT_EQ(alice.state().connectionPhase(), VoiceConnectionPhase::reconnecting);

  // The proxy comes back; the connection that hung fails and the transport's own retry registers
  // again, before any further step of the ladder.
  hanging.close();
  kamailio_->restart();
  ASSERT_TRUE(
      waitFor([&] { return alice.state().registration == VoiceRegistrationPhase::registered; },
              "the registration back", 30s))
      << describeVoiceState(alice.state());
  ASSERT_EQ(reconnectAttempts(), 1) << "registered by a reconnect, not on its own";
  EXPECT_TRUE(waitFor([&] { return isAvailable(alice.state()); }, "Available shown", 2s))
      << "registered, but the service shows " << describeVoiceState(alice.state());
  EXPECT_FALSE(alice.state().recovering);
  // Nothing is left for the ladder to rebuild: the registration stays as it is.
  for (int step = 0; step < 4; ++step) {
    clock_.advance(30s);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(reconnectAttempts(), 1);
  EXPECT_TRUE(isAvailable(alice.state())) << describeVoiceState(alice.state());
  supervisor->dispose();
}

}  // namespace
}  // namespace quillmarsh::testing
