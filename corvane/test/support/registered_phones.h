#pragma once
// Phones registered on a private Kamailio over WSS with digest authentication, each a facade
// (`SIPUAHelper`) over the one real GStreamer media engine of the test program (test tone in,
// fakesink out), for tests of calls between real user agents in the private loopback network
// (label netns; target corvane_test_phones). Every wait is bounded; a failed one says what did
// not happen. Make the program's QCoreApplication first (quillmarsh::testing::testApplication()
// makes one when there is none).
//
//   RegisteredPhones phones({"alice", "bob"});
//   ASSERT_TRUE(phones.registerAll());
//   ASSERT_TRUE(phones["alice"].helper.call(phones.addressOf("bob"), true));
//   auto calls = phones.waitForCall("alice", "bob");        // both CONFIRMED
//   ASSERT_TRUE(calls);
//   EXPECT_TRUE(audioFlowsBothWays(*calls->first, *calls->second));
//   EXPECT_TRUE(tonesArrive(*calls->first, *calls->second, "12#"));
//   EXPECT_TRUE(noSecretIn(logLines, phones.secrets()));
#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/uri.h>

#include <quillmarsh/testing/await_task.h>
#include <quillmarsh/testing/test_application.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"
#include "scoped_trust.h"

namespace corvane::test {

using namespace std::chrono_literals;

// How long one step of a call between real phones may take (registration, ringing, the ICE and
// DTLS set-up, half a second of audio).
inline constexpr std::chrono::milliseconds kPhoneStepTimeout = 15s;

// Turns the event loop until the condition holds; false when the time ran out first.
inline bool phonesWaitFor(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = kPhoneStepTimeout) {
  return quillmarsh::testing::spinUntil(done, limit);
}

// Turns the event loop for a while and runs the deferred deletions (closed sockets).
inline void phonesSettle(std::chrono::milliseconds time) {
  quillmarsh::testing::spinUntil([] { return false; }, time);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One user's phone: its facade, and what the listener heard, in order.
class Phone final : public SipUaHelperListener {
 public:
  Phone(std::string user, quillmarsh::webrtc::MediaEngine& engine)
      : user(std::move(user)), helper(engine) {
    helper.addSipUaHelperListener(this);
  }
  ~Phone() override { helper.removeSipUaHelperListener(this); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const std::string user;
  SIPUAHelper helper;

  // What the listener does: answers every incoming call with the voice-only defaults, and
  // accepts a peer's REFER (otherwise the facade declines it).
  bool autoAnswer = true;
  bool acceptRefers = false;

  std::vector<RegistrationStateEnum> registrations;
  std::vector<TransportStateEnum> transports;
  // Every call the phone was told of, in the order of their announcements.
  std::vector<std::shared_ptr<Call>> calls;
  // The targets of the peers' REFERs.
  std::vector<std::string> referTargets;

  bool registered() const {
    return !registrations.empty() && registrations.back() == RegistrationStateEnum::REGISTERED;
  }
  // The states notified for the call, in order.
  const std::vector<CallStateEnum>& statesOf(const std::shared_ptr<Call>& call) const {
    static const std::vector<CallStateEnum> none;
    const auto found = states_.find(call.get());
    return found == states_.end() ? none : found->second;
  }
  bool reached(const std::shared_ptr<Call>& call, CallStateEnum state) const {
    const auto& seen = statesOf(call);
    return std::find(seen.begin(), seen.end(), state) != seen.end();
  }
  // The originator of the call's ENDED or FAILED notification.
  std::optional<Originator> endedBy(const std::shared_ptr<Call>& call) const {
    const auto found = endedBy_.find(call.get());
    return found == endedBy_.end() ? std::nullopt : found->second;
  }
  // The states of every call, for failure messages.
  std::string history() const {
    std::ostringstream out;
    out << user << ":";
    for (const auto& call : calls) {
      out << " [" << toString(call->direction()) << " " << call->remoteIdentity() << ":";
      for (const CallStateEnum state : statesOf(call)) out << " " << toString(state);
      out << "]";
    }
    return out.str();
  }

  // ---- SipUaHelperListener
  void transportStateChanged(const TransportState& state) override {
    transports.push_back(state.state);
  }
  void registrationStateChanged(const RegistrationState& state) override {
    registrations.push_back(state.state);
  }
  void callStateChanged(const std::shared_ptr<Call>& call, const CallState& state) override {
    if (state.state == CallStateEnum::CALL_INITIATION) calls.push_back(call);
    states_[call.get()].push_back(state.state);
    if (state.state == CallStateEnum::ENDED || state.state == CallStateEnum::FAILED) {
      endedBy_[call.get()] = state.originator;
    }
    if (autoAnswer && state.state == CallStateEnum::CALL_INITIATION &&
        call->direction() == Direction::incoming) {
      call->answer(helper.buildCallOptions(true));
    }
  }
  void onNewMessage(const EventNewMessage&) override {}
  void onNewNotify(const Notify&) override {}
  void onNewReinvite(const EventReInvite& event) override {
    if (event.accept) event.accept();
  }
  void onNewRefer(const std::shared_ptr<Call>&,
                  const std::shared_ptr<IncomingRefer>& refer) override {
    referTargets.push_back(refer->target() ? refer->target()->toString() : std::string());
    if (acceptRefers) refer->accept();
  }

 private:
  std::map<const Call*, std::vector<CallStateEnum>> states_;
  std::map<const Call*, std::optional<Originator>> endedBy_;
};

// A private Kamailio with one user per phone (random passwords), the trust of its CA, the media
// engine and the phones. Construct it after the CapturedLog's SetUp and destroy it before its
// TearDown, so that every stack line is captured.
class RegisteredPhones {
 public:
  struct Options {
    // One phone each.
    std::vector<std::string> phones;
    // Accounts of the proxy without a phone here (the user agent a test drives by itself, such
    // as the voice service's); `settingsOf` gives their settings too.
    std::vector<std::string> otherUsers{};
    // Switches of the proxy's configuration (KamailioOptions::defines).
    std::vector<std::string> kamailioDefines{};
  };

  explicit RegisteredPhones(const std::vector<std::string>& phones)
      : RegisteredPhones(Options{.phones = phones}) {}
  explicit RegisteredPhones(Options options)
      : app_(quillmarsh::testing::testApplication()),
        kamailio_(quillmarsh::peers::KamailioOptions{
            .users = usersFor(options.phones, options.otherUsers),
            .defines = std::move(options.kamailioDefines)}),
        trust_(kamailio_.caFile()),
        engine_(engineOptions()) {
    for (const std::string& user : options.phones) {
      phones_.emplace(user, std::make_unique<Phone>(user, engine_));
    }
  }
  ~RegisteredPhones() {
    // The user agents end their calls, un-register and close their transports; the calls'
    // peer connections close on the engine's threads. Nothing may outlive the engine.
    for (auto& [user, phone] : phones_) {
      if (phone->helper.ua()) phone->helper.stop();
    }
    phonesWaitFor(
        [this] {
          return std::all_of(phones_.begin(), phones_.end(),
                             [](const auto& entry) { return !entry.second->helper.connected(); });
        },
        5s);
    phonesSettle(200ms);
    phones_.clear();
    phonesSettle(100ms);
  }
  RegisteredPhones(const RegisteredPhones&) = delete;
  RegisteredPhones& operator=(const RegisteredPhones&) = delete;

  Phone& operator[](const std::string& user) { return *phones_.at(user); }
  quillmarsh::peers::KamailioFixture& kamailio() { return kamailio_; }
  quillmarsh::webrtc::GstMediaEngine& engine() { return engine_; }
  std::string addressOf(const std::string& user) const { return kamailio_.addressOf(user); }

  // The settings a phone of this system would start with, over WSS, RFC 4733 DTMF, no STUN
  // server (nothing but loopback is reachable here).
  UaSettings settingsOf(const std::string& user) const {
    UaSettings settings;
    settings.uri = kamailio_.addressOf(user);
    settings.webSocketUrl = kamailio_.wssUrl();
    settings.transportType = TransportType::WS;
    settings.realm = kamailio_.domain();
    settings.authorizationUser = user;
    settings.password = kamailio_.user(user).password;
    settings.displayName = user;
    settings.dtmfMode = DtmfMode::RFC2833;
    settings.iceServers.clear();
    return settings;
  }

  // Starts every phone and waits until each listener heard REGISTERED.
  // A proxy that goes down meanwhile is the peer's failure, not the phones': Kamailio ends as a
  // whole when one of its child processes crashes (seen under heavy load, a worker killed by
  // SIGSEGV right after the start), and no wait is long enough for phones to register on a
  // proxy that is gone. Its end cuts the wait short; the crash is printed, the proxy started
  // again on the same ports, and the phones, reconnecting by themselves, get one more step to
  // register there. Any other failure (a phone refused, a proxy that stays up and does not
  // answer) fails as before.
  ::testing::AssertionResult registerAll() {
    for (auto& [user, phone] : phones_) phone->helper.start(settingsOf(user));
    if (awaitRegistrations()) return ::testing::AssertionSuccess();
    std::string crash;
    if (!kamailio_.running()) {
      crash = kamailio_.log();
      std::cerr << "note: the proxy went down while the phones registered; started again.\n"
                << crash << std::endl;
      // The restarted proxy knows no one: only registrations heard from now on count.
      std::map<std::string, std::size_t> heard;
      for (auto& [user, phone] : phones_) heard[user] = phone->registrations.size();
      kamailio_.restart();
      if (awaitRegistrations(heard)) return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "not every phone registered:";
    for (auto& [user, phone] : phones_) {
      failure << " " << user << (phone->registered() ? " registered" : " NOT registered");
    }
    if (!crash.empty()) failure << "\nthe proxy went down first:\n" << crash;
    return failure << "\n" << kamailio_.log();
  }

  // Until every phone is registered (true), the step's time is up or the proxy is gone. Only a
  // registration heard after the first `since[user]` states counts (none: every one).
  bool awaitRegistrations(const std::map<std::string, std::size_t>& since = {}) {
    const auto all = [&] {
      return std::all_of(phones_.begin(), phones_.end(), [&](const auto& entry) {
        const auto from = since.find(entry.first);
        const std::size_t heard = from == since.end() ? 0 : from->second;
        return entry.second->registered() && entry.second->registrations.size() > heard;
      });
    };
    phonesWaitFor([&] { return !kamailio_.running() || all(); }, kPhoneStepTimeout);
    return all();
  }

  // Waits until `caller`'s newest call and `callee`'s newest call are both CONFIRMED (the
  // callee's must be incoming and newer than `calleeCallsBefore` calls); the two calls.
  std::optional<std::pair<std::shared_ptr<Call>, std::shared_ptr<Call>>> waitForCall(
      const std::string& caller, const std::string& callee, std::size_t callerCallsBefore = 0,
      std::size_t calleeCallsBefore = 0) {
    Phone& from = (*this)[caller];
    Phone& to = (*this)[callee];
    const auto confirmed = [](const Phone& phone, std::size_t before, Direction direction) {
      return phone.calls.size() > before && phone.calls.back()->direction() == direction &&
             phone.reached(phone.calls.back(), CallStateEnum::CONFIRMED);
    };
    const bool up = phonesWaitFor(
        [&] {
          return confirmed(from, callerCallsBefore, Direction::outgoing) &&
                 confirmed(to, calleeCallsBefore, Direction::incoming);
        },
        kPhoneStepTimeout);
    if (!up) {
      ADD_FAILURE() << caller << " -> " << callee
                    << " not confirmed on both sides: " << from.history() << " / " << to.history()
                    << "\n"
                    << kamailio_.log();
      return std::nullopt;
    }
    return std::make_pair(from.calls.back(), to.calls.back());
  }

  // The passwords and their HA1 hashes: none of them may appear in any log line.
  std::vector<std::string> secrets() const {
    std::vector<std::string> out;
    for (const auto& user : kamailio_.users()) {
      out.push_back(user.password);
      out.push_back(quillmarsh::peers::md5Hex(user.username + ":" + kamailio_.domain() + ":" +
                                              user.password));
    }
    return out;
  }

 private:
  static std::vector<quillmarsh::peers::SipUser> usersFor(const std::vector<std::string>& phones,
                                                          const std::vector<std::string>& others) {
    std::vector<quillmarsh::peers::SipUser> out;
    for (const auto* names : {&phones, &others}) {
      for (const std::string& user : *names) {
        out.push_back({user, user + "-" + quillmarsh::peers::randomHex(8)});
      }
    }
    return out;
  }
  static quillmarsh::webrtc::GstMediaEngineOptions engineOptions() {
    quillmarsh::webrtc::GstMediaEngineOptions options;
    options.testMedia = true;
    return options;
  }

  // First: sockets, timers and the trust need the loop's application.
  QCoreApplication& app_;
  quillmarsh::peers::KamailioFixture kamailio_;
  ScopedTrust trust_;
  quillmarsh::webrtc::GstMediaEngine engine_;
  std::map<std::string, std::unique_ptr<Phone>> phones_;
};

// No secret in any of the texts (log lines as the test captured them).
inline ::testing::AssertionResult noSecretIn(const std::vector<std::string>& texts,
                                             const std::vector<std::string>& secrets) {
  for (const std::string& text : texts) {
    for (const std::string& secret : secrets) {
      if (text.find(secret) != std::string::npos) {
        return ::testing::AssertionFailure() << "a secret in the log line: " << text;
      }
    }
  }
  return ::testing::AssertionSuccess() << texts.size() << " lines without a secret";
}

// What the call's connection received so far: RTP packets and the received level (linear 0..1,
// 0 when nothing arrived for half a second).
struct ReceivedAudio {
  double packets = 0;
  double level = 0;
};

inline ReceivedAudio receivedAudio(const Call& call) {
  ReceivedAudio received;
  const auto connection = call.peerConnection();
  if (!connection) return received;
  for (const auto& report : quillmarsh::testing::awaitTask(connection->getStats())) {
    if (report.type != "inbound-rtp") continue;
    received.packets += report.values.value("packetsReceived", 0.0);
    received.level = std::max(received.level, report.values.value("audioLevel", 0.0));
  }
  return received;
}

// Audio arrives on both calls from now on: each receives at least `packets` more RTP packets
// (20 ms of Opus each) and hears the far end's tone (a level above zero).
inline ::testing::AssertionResult audioFlowsBothWays(const Call& one, const Call& other,
                                                     double packets = 25) {
  const ReceivedAudio oneBefore = receivedAudio(one);
  const ReceivedAudio otherBefore = receivedAudio(other);
  ReceivedAudio oneNow, otherNow;
  const bool flows = phonesWaitFor(
      [&] {
        oneNow = receivedAudio(one);
        otherNow = receivedAudio(other);
        return oneNow.packets >= oneBefore.packets + packets && oneNow.level > 0 &&
               otherNow.packets >= otherBefore.packets + packets && otherNow.level > 0;
      },
      kPhoneStepTimeout);
  if (flows) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "audio does not flow both ways: packets " << oneBefore.packets << " -> "
         << oneNow.packets << " (level " << oneNow.level << ") and " << otherBefore.packets
         << " -> " << otherNow.packets << " (level " << otherNow.level << ")";
}

// One RFC 4733 event as the receiving connection reported it.
struct ReceivedTone {
  char tone;
  int durationMs;
};

// The tones `from` sends as the voice service does (100 ms, gap 50 ms) reach `to`'s connection
// as RFC 4733 events, in order, each lasting about its 100 ms.
inline ::testing::AssertionResult tonesArrive(Call& from, Call& to, const std::string& tones) {
  const auto connection = to.peerConnection();
  if (!connection) return ::testing::AssertionFailure() << "no connection to receive on";
  std::vector<ReceivedTone> received;
  connection->onRemoteDtmf = [&](char tone, int durationMs) {
    received.push_back({tone, durationMs});
  };
  from.sendDTMF(tones, {{"duration", GrammarValue(100)}, {"interToneGap", GrammarValue(50)}});
  const bool all = phonesWaitFor([&] { return received.size() >= tones.size(); });
  connection->onRemoteDtmf = nullptr;
  std::string digits;
  std::ostringstream durations;
  bool lengthsRight = true;
  for (const auto& tone : received) {
    digits += tone.tone;
    durations << " " << tone.durationMs;
    lengthsRight = lengthsRight && tone.durationMs >= 80 && tone.durationMs <= 200;
  }
  if (all && digits == tones && lengthsRight) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sent \"" << tones << "\", received \"" << digits
                                       << "\" lasting" << durations.str() << " ms";
}

}  // namespace corvane::test
