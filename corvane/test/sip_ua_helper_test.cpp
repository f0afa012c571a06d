// The facade (SIPUAHelper) and its Call handle over a socket the test drives, on the manual
// clock, with the fake media engine: what its listeners hear of the transport, the
// registration, an outgoing and an incoming call, MESSAGEs and NOTIFYs; `call` refused unless
// connected; a listener that throws; the peer's REFER handed to the application and declined
// unless it accepts; the default call options.
#include <corvane/errors.h>
#include <corvane/event_manager/message_events.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/subscriber.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_test_support.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "scripted_peer_support.h"
#include "session_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;
using quillmarsh::webrtc::FakeMediaEngine;

const std::string kHelperSdp = sdp();
// Adds a second section with mid 1 after the audio section's mid 0. kHelperSdp has to stay above
// it, since these strings are initialised in the order they are defined.
const std::string kVideoSdp = kHelperSdp +
                              "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                              "a=sendrecv\r\na=rtpmap:96 VP8/90000\r\n";

// The tag of a From or To header value.
std::string helperTagOf(const std::string& header) {
  // The 5 is the length of ";tag=". The tag runs to the next semicolon or to the end, so
  // "<sip:a@h>;tag=x1;p=1" gives "x1" and a header without a tag gives an empty string.
  const auto at = header.find(";tag=");
  if (at == std::string::npos) return {};
  const auto end = header.find(';', at + 5);
  return header.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// Each part brings its own leading space and is left out when absent, so the result can be
// appended directly: " 180" for a code without a cause text, nothing for no cause at all.
std::string causeText(const std::optional<ErrorCause>& cause) {
  std::string out;
  if (cause && cause->status_code) out += " " + std::to_string(*cause->status_code);
  if (cause && cause->cause) out += " " + *cause->cause;
  return out;
}

// "CONFIRMED" of "CallStateEnum.CONFIRMED".
template <class E>
std::string nameOf(E value) {
  // Without a dot, find gives npos and adding 1 wraps to 0, so the whole text is returned.
  const std::string text = toString(value);
  return text.substr(text.find('.') + 1);
}

// Writes down every notification as a short line ("call PROGRESS 180 Ringing").
class RecordingListener : public SipUaHelperListener {
 public:
  void transportStateChanged(const TransportState& state) override {
    check();
    lines.push_back("transport " + nameOf(state.state));
  }
  void registrationStateChanged(const RegistrationState& state) override {
    check();
    lines.push_back("registration " + nameOf(state.state) + causeText(state.cause));
  }
  void callStateChanged(const std::shared_ptr<Call>& call, const CallState& state) override {
    check();
    // The handle has to be updated before the listeners are told, so that one asking the call for
    // its state sees the same as the notification.
    EXPECT_EQ(call->state(), state.state) << "the call carries the new state";
    std::string line = "call " + nameOf(state.state);
    if (state.state == CallStateEnum::STREAM) {
      line += state.originator == Originator::local ? " local" : " remote";
    } else if (state.state == CallStateEnum::PROGRESS || state.state == CallStateEnum::FAILED ||
               state.state == CallStateEnum::ENDED) {
      // The cause is written for these three states alone; for the others the expected line stays
      // a bare state name.
      line += causeText(state.cause);
    }
    lines.push_back(line);
    // Keeps the handle alive after the facade has dropped the ended call, so tests can still ask
    // it for its state and session.
    if (state.state == CallStateEnum::CALL_INITIATION) calls.push_back(call);
  }
  void onNewMessage(const EventNewMessage& message) override {
    check();
    lines.push_back("message " + message.request->body.value_or(""));
  }
  void onNewNotify(const Notify& notify) override {
    check();
    lines.push_back("notify " + notify.request->body.value_or(""));
  }
  void onNewReinvite(const EventReInvite&) override {
    check();
    lines.push_back("reinvite");
  }
  void onNewRefer(const std::shared_ptr<Call>&,
                  const std::shared_ptr<IncomingRefer>& refer) override {
    // With neither flag set, the reference to the REFER is gone when this callback returns, and
    // that release is what leads to the decline. Storing it in `kept` postpones the decision until
    // the test clears the list.
    check();
    lines.push_back("refer " + refer->target()->toString());
    if (acceptRefers) refer->accept(referOptions);
    if (keepRefers) kept.push_back(refer);
  }

  // Hands over the lines and leaves the list empty, so the next comparison sees just what came
  // after this call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
  std::vector<std::shared_ptr<Call>> calls;
  // Can be switched on in mid-test, to let a call be set up normally before the listener starts to
  // fail.
  bool throws = false;
  bool acceptRefers = false;
  bool keepRefers = false;
  GrammarMap referOptions;
  std::vector<std::shared_ptr<IncomingRefer>> kept;

 private:
  // Runs first in each callback, so a throwing listener records nothing and neither accepts nor
  // keeps a REFER.
  void check() const {
    if (throws) throw std::runtime_error("listener failure");
  }
};

// Joins the facade to a fake socket, a fake media engine and a manual clock. `peer` reads what the
// facade wrote to the socket, `deliver` and `peer.send` play the other side, and `listener` writes
// down what the application would hear. Nothing needs real waiting: effects are checked straight
// after their cause, and delayed ones after advancing the clock.
class SIPUAHelperTest : public SeededCore {
 protected:
  void SetUp() override {
    SeededCore::SetUp();
    application();
    // The factory looks at `socket` when the facade starts a user agent. A test that starts a
    // second one installs another factory first, so the two don't share a connection.
    helper.setSocketFactory([this](const UaSettings&) { return SocketList{socket}; });
    helper.addSipUaHelperListener(&listener);
  }
  void TearDown() override {
    // The captured log is printed only for a failed test, from level info up.
    if (HasFailure()) {
      for (const auto& line : lines) {
        if (line.level >= LogLevel::info) {
          std::cerr << "log: " << line.message << (line.error ? " : " + *line.error : "") << "\n";
        }
      }
    }
    const auto live = helper.calls();  // ending a call takes it out
    for (const auto& [id, call] : live) {
      // Calls that a test left running are ended here, while the user agent, socket and clock they
      // use still exist.
      if (call->session->status() != RtcSessionState::terminated) call->session->terminate();
    }
    // The recorded handles hold their sessions, so they are released before the base class tears
    // down.
    listener.calls.clear();
    SeededCore::TearDown();
  }

  // Returns the facade's UaSettings and hides the support function of the same name, which returns
  // the stack's Settings. Registration is off unless asked for, so that a call test finds no
  // REGISTER among the messages sent.
  UaSettings aliceSettings(bool registers = false) {
    UaSettings settings;
    settings.uri = "sip:alice@pbx.example.com";
    settings.webSocketUrl = "wss://pbx.example.com:5065";
    settings.authorizationUser = "alice";
    settings.password = "alice-secret";
    settings.displayName = "Alice";
    settings.transportType = TransportType::WS;
    settings.dtmfMode = DtmfMode::RFC2833;
    settings.register_ = registers;
    return settings;
  }
  // Started, and the connection open.
  void started(bool registers = false) {
    // The user agent has to exist before the socket opens, as it is the one that hears of the
    // opening.
    helper.start(aliceSettings(registers));
    socket->open();
  }

  std::shared_ptr<WebRtcSession> newestSession() {
    return listener.calls.empty() ? nullptr : listener.calls.back()->session;
  }
  // Works on the newest peer connection and needs at least one: with none, the index would wrap
  // around. Tests call it after dialling or answering and before they read the resulting INVITE or
  // 200.
  void gather() {
    auto& pc = engine.peerConnection(engine.peerConnectionCount() - 1);
    pc.gatherCandidate(kCandidate);
    pc.completeGathering();
  }
  // Lists requests by method and responses by status code. Reading also empties the peer's list,
  // so a second call returns just what was sent in between.
  std::vector<std::string> requestsSent() {
    std::vector<std::string> out;
    for (const SipMessage& m : peer.received()) {
      out.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
    }
    return out;
  }

  // An outgoing call to bob, answered and acknowledged.
  std::shared_ptr<WebRtcSession> confirmedOutgoingCall() {
    // These are expectations because the fatal assertions of the test library can't be used in a
    // function that returns a value; at(0) below then throws if the INVITE is missing. On return
    // the wire has been read up to the ACK, and the stream notifications still wait for the clock.
    EXPECT_TRUE(helper.call("bob", true));
    gather();
    const auto sent = peer.received();
    EXPECT_EQ(sent.size(), 1u);
    invite = sent.at(0);
    deliver(responseTo(
        invite, 200, "OK",
        {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}, {"Content-Type", "application/sdp"}},
        "peertag", kHelperSdp));
    EXPECT_EQ(requestsSent(), std::vector<std::string>{"ACK"});
    return newestSession();
  }
  void deliver(const std::string& text) { socket->receive(SIPUASocketInterface::Data(text)); }

  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  // The helper is built on this engine and the manual clock, so both are declared before it and
  // outlive it.
  FakeMediaEngine engine;
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  ScriptedPeer peer{*socket};
  SIPUAHelper helper{engine};
  RecordingListener listener;
  SipMessage invite;
};

// ---------------------------------------------------------------- transport and registration

TEST_F(SIPUAHelperTest, TransportAndRegistrationReachTheListener) {
  helper.start(aliceSettings(true));
  EXPECT_FALSE(helper.connected());
  socket->open();
  EXPECT_TRUE(helper.connected());
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method(), "REGISTER");
  EXPECT_EQ(sent[0].header("User-Agent"), "corvane-stack v0.5.3");
  // The registrar's answer repeats the Contact that was sent, with a lifetime of 600 added, and
  // this is what makes the facade count as registered.
  deliver(responseTo(sent[0], 200, "OK",
                     {{"Contact", sent[0].header("Contact").value_or("") + ";expires=600"}}));
  EXPECT_TRUE(helper.registered());
  socket->lose(1006, "gone");
  // A lost connection is heard as two registration changes with the same cause before the
  // transport itself is reported as disconnected.
  EXPECT_EQ(
      listener.take(),
      (std::vector<std::string>{
          "transport CONNECTING", "transport CONNECTED", "registration REGISTERED 200 registered",
          "registration REGISTRATION_FAILED 500 Connection Error",
          "registration UNREGISTERED 500 Connection Error", "transport DISCONNECTED"}));
}

TEST_F(SIPUAHelperTest, StopUnregisterAndSubscribeBeforeStartOnlyLogOrRefuse) {
  helper.stop();
  // Starts as true so that false proves the continuation ran, and ran at once, since nothing is
  // waited for.
  bool answered = true;
  helper.unregister().then([&](bool result) { answered = result; });
  EXPECT_FALSE(answered);
  EXPECT_THROW(helper.subscribe("bob"), NotReadyError);
  EXPECT_EQ(at(LogLevel::warning),
            std::vector<std::string>{"ERROR: stop called but not started, call start first."});
  EXPECT_EQ(at(LogLevel::error),
            std::vector<std::string>{"ERROR: unregister called, you must call start first."});
}

TEST_F(SIPUAHelperTest, StartRefusesAWebSocketUrlThatIsNoWebSocketAndBuildsNoUserAgent) {
  // The fixture's fake factory accepts any URL, so the built-in one is borrowed from a temporary
  // helper to have the URL checked.
  helper.setSocketFactory(SIPUAHelper(engine).socketFactory());
  UaSettings settings = aliceSettings();
  settings.webSocketUrl = "https://pbx.example.com";
  EXPECT_THROW(helper.start(settings), AssertionError);
  EXPECT_EQ(helper.ua(), nullptr);
  // The URL is still the refused one, yet the error is now a TypeError: the missing transport type
  // is noticed before the URL is looked at.
  settings.transportType.reset();
  EXPECT_THROW(helper.start(settings), TypeError);
}

TEST_F(SIPUAHelperTest, SecondStartStopsTheFirstUserAgentAndKeepsOne) {
  started();
  // Holding the first user agent keeps it alive after it is replaced, so its final status can be
  // read.
  const std::shared_ptr<UA> first = helper.ua();
  auto second = std::make_shared<FakeSocket>();
  helper.setSocketFactory([second](const UaSettings&) { return SocketList{second}; });
  helper.start(aliceSettings());
  EXPECT_NE(helper.ua(), first);
  EXPECT_EQ(first->status(), UAStatus::userClosed);
  EXPECT_EQ(socket->disconnectCalls, 1);
  second->open();
  EXPECT_TRUE(helper.connected());
  // The old user agent's disconnection is still heard.
  EXPECT_EQ(listener.take(),
            (std::vector<std::string>{"transport CONNECTING", "transport CONNECTED",
                                      "transport DISCONNECTED", "transport CONNECTING",
                                      "transport CONNECTED"}));
}

// ---------------------------------------------------------------- calls

TEST_F(SIPUAHelperTest, CallIsRefusedUnlessTheTransportIsConnected) {
  // Tried twice, before any start and while still connecting: both are refused with the same log
  // line.
  EXPECT_FALSE(helper.call("bob"));
  helper.start(aliceSettings());
  EXPECT_TRUE(helper.connecting());
  EXPECT_FALSE(helper.connected());
  EXPECT_FALSE(helper.call("bob"));
  // The refusal comes before any media is set up, not just before the INVITE.
  EXPECT_EQ(engine.peerConnectionCount(), 0u);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(at(LogLevel::error),
            (std::vector<std::string>{"Not connected, you will need to register.",
                                      "Not connected, you will need to register."}));
  EXPECT_EQ(listener.take(), std::vector<std::string>{"transport CONNECTING"});
}

TEST_F(SIPUAHelperTest, OutgoingCallNotifiesEveryStateUntilItEnds) {
  started();
  listener.take();
  ASSERT_TRUE(helper.call("bob", true, nullptr, {"X-Origin: dialer"}));
  ASSERT_EQ(helper.calls().size(), 1u);
  gather();
  invite = peer.received().at(0);
  EXPECT_EQ(invite.header("X-Origin"), "dialer");
  // This is the 120 seconds that buildCallOptions sets as sessionTimersExpires.
  EXPECT_EQ(invite.header("Session-Expires"), "120");
  EXPECT_EQ(invite.body.find("m=video"), std::string::npos) << "voice only";
  deliver(
      responseTo(invite, 180, "Ringing", {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}}));
  deliver(responseTo(
      invite, 200, "OK",
      {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}, {"Content-Type", "application/sdp"}},
      "peertag", kHelperSdp));
  // The two STREAM notifications are held back by this delay and would be missing from the list
  // below without the advance.
  clock.advance(SIPUAHelper::kStreamDelay);
  const std::shared_ptr<Call> call = listener.calls.back();
  EXPECT_EQ(call->direction(), Direction::outgoing);
  EXPECT_EQ(call->remoteIdentity(), "bob");
  EXPECT_FALSE(call->remoteHasVideo());
  EXPECT_NE(call->peerConnection(), nullptr);

  PeerRequest bye;
  bye.method = "BYE";
  bye.call_id = call->session->id().call_id;
  // Seen from bob, From carries the tag he gave in his answers and To carries ours; the BYE has to
  // match both and the Call-ID to find the dialog.
  bye.from_tag = "peertag";
  bye.to_tag = call->session->fromTag();
  bye.cseq = 5;
  // Reads away the ACK, so that the count at the end covers just what followed the BYE.
  peer.received();
  peer.send(bye);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{
                                 "call CALL_INITIATION", "call CONNECTING", "call PROGRESS 180",
                                 "call ACCEPTED", "call CONFIRMED", "call STREAM local",
                                 "call STREAM remote", "call ENDED 200 Terminated"}));
  EXPECT_TRUE(helper.calls().empty());
  // The handle stays usable although the facade no longer lists the call.
  EXPECT_EQ(call->state(), CallStateEnum::ENDED);
  // After ENDED, hangup only stops the tracks.
  call->hangup();
  EXPECT_TRUE(peer.received().size() <= 1u) << "the 200 to the BYE, nothing more";
}

TEST_F(SIPUAHelperTest, IncomingCallRingsIsAnsweredAndConfirmed) {
  started();
  listener.take();
  PeerRequest incoming;
  incoming.method = "INVITE";
  incoming.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"},
                      {"Content-Type", "application/sdp"}};
  incoming.from_tag = "bobtag";
  // The offer has a video section, which is what remoteHasVideo reports; the call is answered with
  // voice options all the same.
  incoming.body = kVideoSdp;
  peer.send(incoming);
  ASSERT_EQ(listener.calls.size(), 1u);
  const std::shared_ptr<Call> call = listener.calls.back();
  EXPECT_EQ(call->direction(), Direction::incoming);
  EXPECT_EQ(call->remoteIdentity(), "bob");
  EXPECT_TRUE(call->remoteHasVideo());
  // 100 and 180 go out by themselves, before the application has decided anything.
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));

  call->answer(helper.buildCallOptions(true));
  gather();
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  PeerRequest ack = incoming.as("ACK");
  // The tag is the one our side put into its answers; bob's INVITE had none.
  ack.to_tag = call->session->incomingRequest()->to_tag;
  // The ACK of a 200 is a transaction of its own, so it gets a new branch instead of the INVITE's.
  ack.branch = "z9hG4bKpeerack";
  ack.body.clear();
  ack.headers = {};
  peer.send(ack);
  // The 200 alone gives ACCEPTED; it takes the ACK to reach CONFIRMED.
  EXPECT_EQ(call->state(), CallStateEnum::CONFIRMED);
  clock.advance(SIPUAHelper::kStreamDelay);
  EXPECT_EQ(listener.take(),
            (std::vector<std::string>{"call CALL_INITIATION", "call PROGRESS", "call CONNECTING",
                                      "call ACCEPTED", "call CONFIRMED", "call STREAM local",
                                      "call STREAM remote"}));
  EXPECT_EQ(helper.calls().size(), 1u);
}

TEST_F(SIPUAHelperTest, CallHoldAndMuteGoThroughTheSession) {
  started();
  const auto session = confirmedOutgoingCall();
  const std::shared_ptr<Call> call = listener.calls.back();
  const auto microphone = session->localMediaStream()->getAudioTracks().at(0);
  // Lets the delayed STREAM notifications arrive and discards them, so the final list holds just
  // the hold and mute events.
  clock.advance(SIPUAHelper::kStreamDelay);
  listener.take();
  // The empty tag leaves the To header as it is, since a re-INVITE already carries bob's. The
  // check for a lone ACK also shows that nothing else was sent since the request was read.
  const auto answer = [this](const SipMessage& request, const std::string& direction) {
    deliver(responseTo(
        request, 200, "OK",
        {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}, {"Content-Type", "application/sdp"}},
        "", sdp(direction)));
    EXPECT_EQ(requestsSent(), std::vector<std::string>{"ACK"});
  };

  // Mute switches the microphone off and sends nothing.
  call->mute();
  EXPECT_TRUE(call->muted());
  EXPECT_FALSE(microphone->enabled());
  EXPECT_TRUE(peer.received().empty()) << "mute never reaches the peer";

  // Hold is a re-INVITE whose offer only sends.
  ASSERT_TRUE(call->hold());
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method(), "INVITE");
  EXPECT_EQ(directions(sent[0].body), std::vector<std::string>{"audio sendonly"});
  EXPECT_TRUE(session->localHold());
  // The refused second hold sends no further re-INVITE: the answer below would find it next to the
  // ACK.
  EXPECT_FALSE(call->hold()) << "held already";
  // recvonly is the peer's counterpart to our sendonly.
  answer(sent[0], "recvonly");

  // Unmute while held: no longer muted, but the microphone opens only with the unhold.
  call->unmute();
  EXPECT_FALSE(call->muted());
  EXPECT_FALSE(microphone->enabled());
  ASSERT_TRUE(call->unhold());
  const auto resumed = peer.received();
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(directions(resumed[0].body), std::vector<std::string>{"audio sendrecv"});
  answer(resumed[0], "sendrecv");
  EXPECT_FALSE(session->localHold());
  // Two conditions keep the microphone off, mute and hold. Mute was lifted during the hold, so the
  // unhold is enough to open it.
  EXPECT_TRUE(microphone->enabled());
  EXPECT_EQ(call->state(), CallStateEnum::UNHOLD);
  EXPECT_EQ(listener.take(),
            (std::vector<std::string>{"call MUTED", "call HOLD", "call UNMUTED", "call UNHOLD"}));
}

TEST_F(SIPUAHelperTest, ListenerThatThrowsStopsNeitherTheOthersNorTheCallsEnd) {
  RecordingListener failing;
  failing.throws = true;
  // Taken out and added again to come after the failing listener; in the other order the test
  // would not show that the loop goes on after an exception.
  helper.removeSipUaHelperListener(&listener);
  helper.addSipUaHelperListener(&failing);
  helper.addSipUaHelperListener(&listener);
  started();
  auto session = confirmedOutgoingCall();
  ASSERT_NE(session, nullptr);
  session->terminate();
  // There are no STREAM lines because the clock is not advanced before the call ends.
  EXPECT_EQ(listener.take(),
            (std::vector<std::string>{"transport CONNECTING", "transport CONNECTED",
                                      "call CALL_INITIATION", "call CONNECTING", "call ACCEPTED",
                                      "call CONFIRMED", "call ENDED 200 Terminated"}));
  EXPECT_TRUE(helper.calls().empty()) << "the ended call left the facade";
  // The failing listener throws on each of the seven notifications above, and the exceptions end
  // up in the log as errors rather than in the caller.
  EXPECT_GE(at(LogLevel::error).size(), 6u);
}

TEST_F(SIPUAHelperTest, ListenerRemovedByAnotherDuringANotificationIsNotCalled) {
  RecordingListener second;
  struct Remover : RecordingListener {
    SIPUAHelper* helper = nullptr;
    SipUaHelperListener* victim = nullptr;
    void transportStateChanged(const TransportState& state) override {
      RecordingListener::transportStateChanged(state);
      // Runs on both notifications, so the second time it removes a listener that is already gone,
      // which must do no harm.
      helper->removeSipUaHelperListener(victim);
    }
  } remover;
  remover.helper = &helper;
  remover.victim = &second;
  helper.removeSipUaHelperListener(&listener);
  helper.addSipUaHelperListener(&remover);
  helper.addSipUaHelperListener(&second);
  started();
  EXPECT_EQ(remover.take(),
            (std::vector<std::string>{"transport CONNECTING", "transport CONNECTED"}));
  // Not even CONNECTING arrives, although `second` was still registered when that notification
  // began: the facade has to check each listener again just before calling it.
  EXPECT_TRUE(second.take().empty());
}

// ---------------------------------------------------------------- REFER

class SIPUAHelperReferTest : public SIPUAHelperTest {
 protected:
  // What the session does with the facade's answer to a REFER, as the session would hear it.
  void refer(const std::shared_ptr<WebRtcSession>& session) {
    // The event is built by hand and emitted on the real session, so the facade's handler runs as
    // it would for a REFER from the wire, while the callbacks merely count and record what it
    // decides. Emitting is synchronous and the counters can be read right after.
    EventCallRefer event;
    event.session = session;
    event.target = URI::parse("sip:carol@pbx.example.com");
    event.acceptWith = [this](EventCallRefer::Init init, const GrammarMap& options) {
      ++accepts;
      acceptOptions = options;
      // An Init converts to false when it is empty, so this notes whether the facade supplied one.
      hadInit = static_cast<bool>(init);
      return true;
    };
    event.rejectWith = [this](int code) {
      ++declines;
      declineCode = code;
    };
    event.deferWith = [this] { ++defers; };
    session->emit(event);
  }
  int accepts = 0;
  int declines = 0;
  int declineCode = 0;
  int defers = 0;
  bool hadInit = false;
  GrammarMap acceptOptions;
};

TEST_F(SIPUAHelperReferTest, ReferNobodyAcceptsIsDeclined) {
  started();
  auto session = confirmedOutgoingCall();
  listener.take();
  refer(session);
  // The call reports the REFER as a state first, and the listener then gets the object it can
  // accept.
  EXPECT_EQ(listener.take(),
            (std::vector<std::string>{"call REFER", "refer sip:carol@pbx.example.com"}));
  EXPECT_EQ(accepts, 0);
  EXPECT_EQ(declines, 1);
  EXPECT_EQ(declineCode, 603);
  EXPECT_EQ(defers, 1) << "kept open for the application while its listeners ran";
  // The one peer connection is that of the call already running.
  EXPECT_EQ(engine.peerConnectionCount(), 1u) << "nothing dialled";
}

TEST_F(SIPUAHelperReferTest, ReferTheApplicationAcceptsDialsTheTargetVoiceOnly) {
  started();
  auto session = confirmedOutgoingCall();
  listener.acceptRefers = true;
  listener.referOptions = {{"extraHeaders", GrammarValue::list("X-Transfer: yes")}};
  refer(session);
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(declines, 0);
  EXPECT_TRUE(hadInit);
  // The listener gave nothing but extraHeaders; audioOnly comes from the facade's own defaults,
  // into which the listener's options are merged.
  EXPECT_EQ(acceptOptions.find("audioOnly")->boolean(), true);
  EXPECT_EQ(acceptOptions.find("extraHeaders")->items().at(0).text(), "X-Transfer: yes");
  EXPECT_TRUE(acceptOptions.find("eventHandlers")->objectAs<EventManager>());
}

TEST_F(SIPUAHelperReferTest, ReferKeptByTheApplicationIsDeclinedWhenItLetsGo) {
  started();
  auto session = confirmedOutgoingCall();
  listener.keepRefers = true;
  refer(session);
  EXPECT_EQ(declines, 0) << "still waiting for the user";
  // Drops the last reference to the REFER, and this alone declines it.
  listener.kept.clear();
  EXPECT_EQ(declines, 1);
  EXPECT_EQ(accepts, 0);
}

TEST_F(SIPUAHelperReferTest, ReferWithAThrowingListenerIsStillDeclined) {
  started();
  auto session = confirmedOutgoingCall();
  // Set after the call is up, because the session is found through the calls the listener records.
  // The exception leaves the callback before the REFER could be accepted or kept, so its release
  // declines it.
  listener.throws = true;
  refer(session);
  EXPECT_EQ(declines, 1);
}

// ---------------------------------------------------------------- MESSAGE and NOTIFY

TEST_F(SIPUAHelperTest, MessageSummaryOutsideADialogReachesOnNewNotifyAndOthersDoNot) {
  started();
  listener.take();
  // Both requests are outside any dialog and have their own Call-ID and branch, so the second is
  // not taken for a repeat of the first. They share the Content-Type, which leaves the Event
  // header to decide which one the listener hears.
  for (const auto& [event, body] : std::vector<std::pair<std::string, std::string>>{
           {"message-summary", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n"},
           {"dialog", "<dialog-info/>"}}) {
    PeerRequest notify;
    notify.method = "NOTIFY";
    notify.call_id = "mwi-" + event;
    notify.branch = "z9hG4bK" + event;
    notify.headers = {{"Event", event},
                      {"Subscription-State", "active"},
                      {"Content-Type", "application/simple-message-summary"}};
    notify.body = body;
    peer.send(notify);
    // Both are answered with 200, even the one the listener is not told about.
    EXPECT_EQ(peer.codes(), std::vector<int>{200});
  }
  EXPECT_EQ(
      listener.take(),
      (std::vector<std::string>{"notify Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n"}));
}

TEST_F(SIPUAHelperTest, IncomingMessageReachesOnNewMessage) {
  started();
  listener.take();
  PeerRequest message;
  message.method = "MESSAGE";
  message.headers = {{"Content-Type", "text/plain"}};
  message.body = "hello";
  peer.send(message);
  EXPECT_EQ(listener.take(), std::vector<std::string>{"message hello"});
}

TEST_F(SIPUAHelperTest, SubscriptionNotifiesReachOnNewNotify) {
  started();
  listener.take();
  const std::shared_ptr<Subscriber> subscriber = helper.subscribe("201");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method(), "SUBSCRIBE");
  EXPECT_EQ(sent[0].header("Event"), "dialog");
  // The tag and Contact of this answer establish the dialog in which the NOTIFY below arrives.
  deliver(responseTo(sent[0], 200, "OK",
                     {{"Contact", "<sip:201@10.0.0.2:5060;transport=ws>"}, {"Expires", "900"}},
                     "notifier"));
  PeerRequest notify;
  notify.method = "NOTIFY";
  // The NOTIFY must fit the subscription: its Call-ID, the notifier's tag as From and our own
  // SUBSCRIBE's From tag as To. Being part of a subscription is what lets an event of type
  // "dialog" through here, while the same type outside a dialog is not reported.
  notify.call_id = sent[0].header("Call-ID").value_or("");
  notify.from_tag = "notifier";
  notify.to_tag = helperTagOf(sent[0].header("From").value_or(""));
  notify.headers = {{"Event", "dialog"},
                    {"Subscription-State", "active;expires=900"},
                    {"Contact", "<sip:201@10.0.0.2:5060;transport=ws>"},
                    {"Content-Type", "application/dialog-info+xml"}};
  notify.body = "<dialog-info/>";
  peer.send(notify);
  EXPECT_EQ(listener.take(), std::vector<std::string>{"notify <dialog-info/>"});
  // Ends the subscription while the user agent and the clock are still there.
  subscriber->terminate();
}

// ---------------------------------------------------------------- call options

TEST_F(SIPUAHelperTest, DefaultCallOptionsForVoiceAndVideo) {
  const GrammarMap voice = helper.buildCallOptions(true);
  EXPECT_EQ(voice.find("audioOnly")->boolean(), true);
  EXPECT_EQ(voice.find("mediaConstraints")->map().find("video")->boolean(), false);
  EXPECT_EQ(voice.find("rtcOfferConstraints")
                ->map()
                .find("mandatory")
                ->map()
                .find("OfferToReceiveVideo")
                ->boolean(),
            false);
  EXPECT_EQ(voice.find("sessionTimersExpires")->integer(), 120);
  // The entry exists but has no value before the start; afterwards, with no server configured, it
  // is an empty list.
  EXPECT_TRUE(voice.find("pcConfig")->map().find("iceServers")->isAbsent()) << "before start";

  const GrammarMap video = helper.buildCallOptions();
  const GrammarMap& constraints = video.find("mediaConstraints")->map().find("video")->map();
  // The limits are texts, not numbers, unlike sessionTimersExpires above.
  EXPECT_EQ(constraints.find("mandatory")->map().find("minWidth")->text(), "640");
  EXPECT_EQ(constraints.find("mandatory")->map().find("minFrameRate")->text(), "30");
  EXPECT_EQ(constraints.find("facingMode")->text(), "user");
  EXPECT_EQ(video.find("rtcAnswerConstraints")
                ->map()
                .find("mandatory")
                ->map()
                .find("OfferToReceiveVideo")
                ->boolean(),
            true);

  started();
  const GrammarMap after = helper.buildCallOptions(true);
  const GrammarMap& pcConfig = after.find("pcConfig")->map();
  // No ICE server unless the settings name one.
  EXPECT_TRUE(pcConfig.find("iceServers")->items().empty());
  EXPECT_EQ(pcConfig.find("iceCandidatePoolSize")->integer(), 0);
  EXPECT_EQ(pcConfig.find("sdpSemantics")->text(), "unified-plan");

  // A custom "mediaConstraints" with only "audio" keeps the default "video".
  GrammarMap custom{{"mediaConstraints", GrammarValue(std::make_shared<GrammarMap>(
                                             GrammarMap{{"audio", GrammarValue(false)}}))}};
  GrammarMap merged = helper.buildCallOptions(true);
  // Merges in place and goes down into nested maps: "audio" is replaced by the custom false, while
  // "video" keeps the false of the voice defaults instead of vanishing with the old map.
  MapHelper::merge(merged, custom);
  EXPECT_EQ(merged.find("mediaConstraints")->map().find("audio")->boolean(), false);
  EXPECT_EQ(merged.find("mediaConstraints")->map().find("video")->boolean(), false);
}

TEST_F(SIPUAHelperTest, StartFillsTheStackSettings) {
  UaSettings settings = aliceSettings();
  settings.userAgent = "Quillmarsh/1.0";
  settings.sessionTimersRefreshMethod = "invite";
  // One parameter without a value and one with: "app-id=7" is split at the equals sign, and "ob"
  // must be present with no value needed.
  settings.registerParams.extraContactUriParams = {"ob", "app-id=7"};
  settings.registerParams.extraHeaders.set("X-Device", "desk");
  // The settings are filled in by start itself, so the socket need not open.
  helper.start(settings);
  const Settings& s = helper.settings();
  EXPECT_EQ(s.uri->toString(), "sip:alice@pbx.example.com");
  EXPECT_EQ(s.user_agent, "Quillmarsh/1.0");
  // The method was given in lower case and still maps to INVITE.
  EXPECT_EQ(s.session_timers_refresh_method, SipMethod::INVITE);
  EXPECT_EQ(s.dtmf_mode, DtmfMode::RFC2833);
  EXPECT_EQ(s.register_, false);
  EXPECT_EQ(s.register_expires, 600);
  // Header names and values are joined into complete lines, the form the stack's settings hold.
  EXPECT_EQ(*s.register_extra_headers, std::vector<std::string>{"X-Device: desk"});
  ASSERT_TRUE(s.register_extra_contact_uri_params);
  EXPECT_TRUE(s.register_extra_contact_uri_params->contains("ob"));
  EXPECT_EQ(*s.register_extra_contact_uri_params->find("app-id"), "7");
  // The user agent's own configuration shows the value too, so it got past the facade.
  EXPECT_EQ(helper.ua()->configuration().dtmf_mode, DtmfMode::RFC2833);
}

}  // namespace
}  // namespace corvane::test
