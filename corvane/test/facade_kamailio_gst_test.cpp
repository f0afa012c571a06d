// Three phones (alice, bob, carol), each a facade over the real GStreamer media engine,
// registered on a private Kamailio over WSS with digest authentication, in the private loopback
// network: alice calls bob through the proxy and Opus flows both ways; her RFC 4733 tones reach
// bob's connection in order; she transfers bob blind to carol, bob's listener accepts the
// REFER, bob and carol talk, alice hears the transfer succeed in sipfrag NOTIFYs and releases
// her call as the voice service does. A REFER that bob's application does not accept is declined
// and the call goes on. A proxy that goes down while the phones register is started again and
// the phones register there.
#include <corvane/event_manager/refer_events.h>
#include <corvane/rtc_session/refer_subscriber.h>

#include <quillmarsh/testing/netns_guard.h>

#include <gtest/gtest.h>

#include <signal.h>

#include "core_test_support.h"
#include "registered_phones.h"
#include "transport_test_support.h"

namespace corvane::test {
namespace {

class FacadeKamailioGstTest : public CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    application();
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    phones = std::make_unique<RegisteredPhones>(std::vector<std::string>{"alice", "bob", "carol"});
  }
  void TearDown() override {
    // Every line up to the phones' stop: un-registering carries credentials too.
    if (phones) {
      const std::vector<std::string> secrets = phones->secrets();
      phones.reset();
      std::vector<std::string> texts;
      for (const auto& line : lines) texts.push_back(line.message + " " + line.error.value_or(""));
      EXPECT_TRUE(noSecretIn(texts, secrets));
    }
    CapturedLog::TearDown();
  }

  // Registers the three phones; alice calls bob, who answers; audio flows both ways.
  std::optional<std::pair<std::shared_ptr<Call>, std::shared_ptr<Call>>> aliceCallsBob() {
    const ::testing::AssertionResult registered = phones->registerAll();
    EXPECT_TRUE(registered);
    if (!registered) return std::nullopt;
    const bool placed = (*phones)["alice"].helper.call(phones->addressOf("bob"), true);
    EXPECT_TRUE(placed) << "alice's call refused";
    if (!placed) return std::nullopt;
    auto calls = phones->waitForCall("alice", "bob");
    if (calls) {
      EXPECT_TRUE(audioFlowsBothWays(*calls->first, *calls->second));
    }
    return calls;
  }

  // alice's REFER of her call to carol, and the sipfrag statuses it hears, in order: the code of
  // a provisional one, the status line of a final one ("failed " before a failure).
  struct Transfer {
    std::shared_ptr<ReferSubscriber> subscriber;
    std::vector<std::string> sipfrags;
    bool ended = false;
  };
  std::shared_ptr<Transfer> referToCarol(const std::shared_ptr<Call>& call) {
    auto transfer = std::make_shared<Transfer>();
    auto handlers = std::make_shared<EventManager>();
    const std::weak_ptr<Transfer> weak = transfer;
    // The subscriber lives on in the session: its handlers must not outlive the record.
    const auto record = [weak](std::string status, bool final) {
      if (auto t = weak.lock()) {
        t->sipfrags.push_back(std::move(status));
        t->ended = t->ended || final;
      }
    };
    handlers->on<EventReferTrying>([record](const EventReferTrying&) { record("100", false); });
    handlers->on<EventReferProgress>([record](const EventReferProgress& e) {
      const std::string body = e.request && e.request->body ? *e.request->body : "";
      record(body.size() >= 11 ? body.substr(8, 3) : body, false);
    });
    handlers->on<EventReferAccepted>(
        [record](const EventReferAccepted& e) { record(e.statusLine.value_or("?"), true); });
    handlers->on<EventReferFailed>([record](const EventReferFailed& e) {
      record("failed " + e.statusLine.value_or("?"), true);
    });
    handlers->on<EventReferRequestFailed>([record](const EventReferRequestFailed& e) {
      const auto code = e.response ? e.response->status_code.value_or(0) : 0;
      record("REFER failed " + std::to_string(code), true);
    });
    transfer->subscriber =
        call->session->refer(phones->addressOf("carol"), {.eventHandlers = handlers});
    return transfer;
  }

  std::unique_ptr<RegisteredPhones> phones;
};

TEST_F(FacadeKamailioGstTest, ACallCarriesAudioAndTonesAndIsTransferredBlindToAThirdPhone) {
  Phone& alice = (*phones)["alice"];
  Phone& bob = (*phones)["bob"];
  Phone& carol = (*phones)["carol"];
  // alice calls bob by his address; the proxy finds his WSS connection.
  const auto first = aliceCallsBob();
  ASSERT_TRUE(first);
  const auto& [aliceToBob, bobFromAlice] = *first;
  EXPECT_EQ(bobFromAlice->remoteIdentity(), "alice");

  // RFC 4733 tones in the media, as the voice service sends them (100 ms, gap 50 ms), from the
  // offerer and from the answerer (whose engine names telephone events in its answer).
  EXPECT_TRUE(tonesArrive(*aliceToBob, *bobFromAlice, "19#*"));
  EXPECT_TRUE(tonesArrive(*bobFromAlice, *aliceToBob, "D0"));

  // alice refers bob to carol; bob's listener accepts the transfer and bob calls carol.
  bob.acceptRefers = true;
  const std::size_t bobCallsBefore = bob.calls.size();
  const std::size_t carolCallsBefore = carol.calls.size();
  const auto transfer = referToCarol(aliceToBob);
  ASSERT_TRUE(transfer->subscriber);
  const auto second = phones->waitForCall("bob", "carol", bobCallsBefore, carolCallsBefore);
  ASSERT_TRUE(second) << ::testing::PrintToString(transfer->sipfrags);
  const auto& [bobToCarol, carolFromBob] = *second;
  EXPECT_EQ(bob.referTargets, std::vector<std::string>{phones->addressOf("carol")});
  EXPECT_EQ(carolFromBob->remoteIdentity(), "bob");
  EXPECT_TRUE(audioFlowsBothWays(*bobToCarol, *carolFromBob));

  // The sipfrag NOTIFYs end in 200. The stack leaves the referrer's call as it is; the voice
  // service releases it once the transfer is confirmed, and so does alice's application here.
  ASSERT_TRUE(waitFor([&] { return transfer->ended; }, kPhoneStepTimeout))
      << ::testing::PrintToString(transfer->sipfrags) << " " << alice.history();
  EXPECT_EQ(transfer->sipfrags, (std::vector<std::string>{"100", "180", "SIP/2.0 200 OK"}));
  EXPECT_FALSE(transfer->subscriber->open());
  EXPECT_EQ(aliceToBob->session->status(), RtcSessionState::confirmed) << alice.history();
  EXPECT_EQ(bobFromAlice->session->status(), RtcSessionState::confirmed) << bob.history();
  aliceToBob->hangup();
  ASSERT_TRUE(
      waitFor([&] { return bob.reached(bobFromAlice, CallStateEnum::ENDED); }, kPhoneStepTimeout))
      << bob.history();
  EXPECT_TRUE(alice.reached(aliceToBob, CallStateEnum::ENDED)) << alice.history();
  EXPECT_EQ(alice.endedBy(aliceToBob), Originator::local);
  EXPECT_EQ(bob.endedBy(bobFromAlice), Originator::remote);
  EXPECT_TRUE(alice.helper.calls().empty());
  EXPECT_EQ(bob.helper.calls().size(), 1u);

  // The transferred call goes on without alice.
  EXPECT_TRUE(audioFlowsBothWays(*bobToCarol, *carolFromBob));
  bobToCarol->hangup();
  ASSERT_TRUE(
      waitFor([&] { return carol.reached(carolFromBob, CallStateEnum::ENDED); }, kPhoneStepTimeout))
      << carol.history();
}

// The facade declines a REFER its application does not accept: bob never calls carol, alice
// hears the refusal, and the call goes on.
TEST_F(FacadeKamailioGstTest, ATransferNobodyAcceptsIsDeclinedAndTheCallGoesOn) {
  Phone& bob = (*phones)["bob"];
  Phone& carol = (*phones)["carol"];
  const auto first = aliceCallsBob();
  ASSERT_TRUE(first);
  const auto& [aliceToBob, bobFromAlice] = *first;

  const auto transfer = referToCarol(aliceToBob);
  ASSERT_TRUE(transfer->subscriber);
  ASSERT_TRUE(waitFor([&] { return transfer->ended; }, kPhoneStepTimeout))
      << ::testing::PrintToString(transfer->sipfrags);
  EXPECT_EQ(transfer->sipfrags, (std::vector<std::string>{"100", "failed SIP/2.0 603 Decline"}));
  EXPECT_EQ(bob.referTargets, std::vector<std::string>{phones->addressOf("carol")});
  EXPECT_EQ(bob.calls.size(), 1u) << bob.history();
  EXPECT_TRUE(carol.calls.empty()) << carol.history();
  EXPECT_EQ(aliceToBob->session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(bobFromAlice->session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(bobFromAlice->state(), CallStateEnum::REFER) << bob.history();
  EXPECT_TRUE(audioFlowsBothWays(*aliceToBob, *bobFromAlice));
}

// The proxy ends as a crashed Kamailio does (its main process gone at once) before the phones
// register: the registration step starts it again, the phones reconnect by themselves and
// register there, and a call goes through it.
class RegisteredPhonesTest : public CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    application();
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    phones = std::make_unique<RegisteredPhones>(std::vector<std::string>{"alice", "bob"});
  }
  void TearDown() override {
    phones.reset();
    CapturedLog::TearDown();
  }
  std::unique_ptr<RegisteredPhones> phones;
};

TEST_F(RegisteredPhonesTest, AProxyThatWentDownIsStartedAgainAndThePhonesRegisterThere) {
  const pid_t proxy = phones->kamailio().pid();
  ASSERT_EQ(::kill(proxy, SIGKILL), 0);
  ASSERT_TRUE(phonesWaitFor([&] { return !phones->kamailio().running(); }, 5s));

  ASSERT_TRUE(phones->registerAll());
  EXPECT_TRUE(phones->kamailio().running());
  EXPECT_NE(phones->kamailio().pid(), proxy);
  ASSERT_TRUE((*phones)["alice"].helper.call(phones->addressOf("bob"), true));
  const auto calls = phones->waitForCall("alice", "bob");
  ASSERT_TRUE(calls);
  calls->first->hangup();
  EXPECT_TRUE(
      phonesWaitFor([&] { return (*phones)["bob"].reached(calls->second, CallStateEnum::ENDED); }));
}

}  // namespace
}  // namespace corvane::test
