// DTMF and INFO on a call, against a scripted peer on a fake socket, on the manual clock, over
// the fake media engine: the tone queue and its timing (RFC 4733 through the engine's DTMF
// sender, or INFO bodies), the clamping of duration and gap, commas as pauses, and the routing
// of the peer's INFO requests.
#include <corvane/errors.h>
#include <corvane/rtc_session/dtmf.h>
#include <corvane/rtc_session/info.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "scripted_peer_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;
using quillmarsh::webrtc::FakeDtmfTone;
using quillmarsh::webrtc::FakeMediaEngine;

// Bob's SDP answer: one audio section that takes opus and also telephone-event as payload 101, the
// format that carries RFC 4733 tones.
const std::string kAnswer =
    "v=0\r\no=- 7 1 IN IP4 127.0.0.3\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 101\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n";

// One tone as the engine played it: the tone, when it started and how long it sounded (ms).
struct Played {
  char tone;
  std::int64_t at;
  // -1 when the tone had not stopped by the time it was read.
  std::int64_t length;
  friend bool operator==(const Played&, const Played&) = default;
};
// Makes a failed comparison readable: a 2 that started at 2150 and sounded for 100 prints as
// "2@2150+100".
std::ostream& operator<<(std::ostream& out, const Played& p) {
  return out << p.tone << "@" << p.at << "+" << p.length;
}

class DtmfTest : public ScriptedPeerTest {
 protected:
  // The base comes first because it provides the ua used here, and the session factory is in place
  // before connecting. The debug level is needed by the test that looks for the discarded INFO.
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    logger().setLevel(LogLevel::debug);
    ua->setSessionFactory(WebRtcSession::factory(engine));
    connect();
  }
  void TearDown() override {
    // A test may have ended its call already, or failed before making one. A call still up is
    // ended while the base fixture's ua and socket exist, and the session is released before they
    // are torn down.
    if (session && session->status() != RtcSessionState::terminated) session->terminate();
    session.reset();
    logger().setLevel(LogLevel::info);
    ScriptedPeerTest::TearDown();
  }

  // Both clocks move together, a millisecond at a time, so the engine sees a tone start at the
  // time the session's queue sent it.
  void advance(std::chrono::milliseconds by) {
    // In each step the engine's clock moves before the session's. A tone due at 600 is therefore
    // sent when the engine also reads 600; the other way round it would be stamped 599. One large
    // step would give all tones falling due within it the same start time.
    for (auto i = 0ms; i < by; ++i) {
      clock.advance(0ms);  // what falls due now runs before the engine's time moves
      mediaClock.advance(1ms);
      clock.advance(1ms);
    }
  }
  std::int64_t nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mediaClock.elapsed()).count();
  }

  // An outgoing call up to its ACK; the tones' times count from here.
  void confirmedCall(DtmfMode mode) {
    // Set before the session is created, so the mode holds from whatever point the session reads
    // it.
    ua->configurationForTesting().dtmf_mode = mode;
    session = WebRtcSession::create(*ua, engine);
    // The connect is started and not waited for; the candidate and the end of gathering below let
    // it go on to send the INVITE. With nobody awaiting the result, an exception would be lost if
    // the handler did not turn it into a test failure.
    quillmarsh::detach(
        session->connect("sip:bob@pbx.example.com", {{"audioOnly", GrammarValue(true)}}, {}),
        [](std::exception_ptr e) { ADD_FAILURE() << quillmarsh::describeException(e); });
    engine.peerConnection(0).gatherCandidate(
        "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host");
    engine.peerConnection(0).completeGathering();
    // received() returns what has arrived since it was last read: here the INVITE alone, further
    // down the ACK alone. Reading the ACK here also means that the tests start counting INFO
    // requests from none.
    const auto sentNow = peer.received();
    ASSERT_EQ(sentNow.size(), 1u);
    invite = sentNow[0];
    deliver(responseTo(
        invite, 200, "OK",
        {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}, {"Content-Type", "application/sdp"}},
        "peertag", kAnswer));
    ASSERT_EQ(session->status(), RtcSessionState::confirmed);
    ASSERT_EQ(peer.received().size(), 1u) << "the ACK";
    // Taken from the engine's clock, the one that stamps the tones, so that expected times can be
    // written from 0.
    origin = nowMs();
  }

  // Reads the tones from the engine's record and not from the session, so it shows what reached
  // the media. Starts are relative to origin.
  std::vector<Played> played() {
    std::vector<Played> out;
    for (const FakeDtmfTone& t : engine.peerConnection(0).dtmf().tones) {
      const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      };
      out.push_back({t.tone, ms(t.started) - origin,
                     t.stopped ? ms(*t.stopped - t.started) : std::int64_t{-1}});
    }
    return out;
  }

  // A request of bob's in the call's dialog.
  PeerRequest fromBob(const std::string& method, int cseq) {
    PeerRequest request;
    request.method = method;
    request.cseq = cseq;
    request.branch = "z9hG4bKbob" + std::to_string(cseq);
    // The dialog is matched by call ID and both tags, seen from bob's side: his own tag is the
    // "peertag" he gave in the 200, and the session's From tag becomes his To tag.
    request.call_id = session->id().call_id;
    request.from_tag = "peertag";
    request.to_tag = session->fromTag();
    return request;
  }

  // Declared before engine, which is built with a reference to it; members are initialized in the
  // order of their declaration.
  quillmarsh::FakeClock mediaClock;
  FakeMediaEngine engine{mediaClock};
  // The socket is dereferenced while the fixture is constructed, so the base class must have it
  // ready by then and not just in SetUp().
  ScriptedPeer peer{*socket};
  std::shared_ptr<WebRtcSession> session;
  SipMessage invite;
  std::int64_t origin = 0;
};

// ---------------------------------------------------------------- sending, RFC 4733

struct ToneTiming {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters and
  // digits.
  const char* name;
  std::string tones;
  GrammarMap options;
  std::vector<Played> expected;
};

class DtmfTimingTest : public DtmfTest, public ::testing::WithParamInterface<ToneTiming> {};

TEST_P(DtmfTimingTest, TonesPlayOneAfterAnotherSpacedByTheirClampedDurationAndGap) {
  confirmedCall(DtmfMode::RFC2833);
  const ToneTiming& row = GetParam();
  session->sendDTMF(row.tones, row.options);
  // The tones are only queued by the call; even the first one waits until the clock is moved.
  EXPECT_TRUE(played().empty()) << "sendDTMF returns before any tone is played";
  // Long enough for the slowest row, ClampedAbove, whose second tone starts at 6050 and ends at
  // 12050.
  advance(13000ms);
  EXPECT_EQ(played(), row.expected);
}

// A tone starts after the previous one's duration plus gap, or after sendInterval if that is
// longer. The defaults give 100 + 500 = 600. A comma adds 2000, so "1,2" with 100 and 50 puts the
// 2 at 2150. Durations are held within 70 to 6000 and gaps are raised to at least 50. Lower-case
// letters are played as capitals.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DtmfTimingTest,
    ::testing::Values(ToneTiming{"Defaults", "1#", {}, {{'1', 0, 100}, {'#', 600, 100}}},
                      ToneTiming{"VoiceServiceValuesAndAComma",
                                 "1,2",
                                 {{"duration", 100}, {"interToneGap", 50}},
                                 {{'1', 0, 100}, {'2', 2150, 100}}},
                      // 20 and 10 are raised to 70 and 50, and the next tone waits for both.
                      ToneTiming{"ClampedBelow",
                                 "12",
                                 {{"duration", 20}, {"interToneGap", 10}},
                                 {{'1', 0, 70}, {'2', 120, 70}}},
                      ToneTiming{"ClampedAbove",
                                 "34",
                                 {{"duration", 7000}, {"interToneGap", 50}},
                                 {{'3', 0, 6000}, {'4', 6050, 6000}}},
                      // A send interval shorter than the tone and its gap would overlap them.
                      ToneTiming{"ShortSendInterval",
                                 "56",
                                 {{"duration", 100}, {"interToneGap", 50}, {"sendInterval", 60}},
                                 {{'5', 0, 100}, {'6', 150, 100}}},
                      ToneTiming{"LongSendInterval",
                                 "78",
                                 {{"duration", 100}, {"interToneGap", 50}, {"sendInterval", 400}},
                                 {{'7', 0, 100}, {'8', 400, 100}}},
                      ToneTiming{"LowerCaseLetters",
                                 "ab",
                                 {{"duration", 100}, {"interToneGap", 50}},
                                 {{'A', 0, 100}, {'B', 150, 100}}},
                      ToneTiming{"TwoCommas", ",,*", {}, {{'*', 4000, 100}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DtmfTest, ToneStringsSentInARowPlayInOrderWithoutOverlapping) {
  confirmedCall(DtmfMode::RFC2833);
  session->sendDTMF("12", {{"duration", 100}, {"interToneGap", 50}});
  // Queued before anything has played, this string joins the end of the queue. The 1 and the 2
  // take 150 each, so the 3 starts at 300.
  session->sendDTMF("3", {{"duration", 100}, {"interToneGap", 50}});
  advance(1000ms);
  EXPECT_EQ(played(), (std::vector<Played>{{'1', 0, 100}, {'2', 150, 100}, {'3', 300, 100}}));
}

TEST_F(DtmfTest, ToneTheEngineRefusesDoesNotHoldUpTheTonesAfterIt) {
  confirmedCall(DtmfMode::RFC2833);
  // R (a flash) has no telephone event: the engine refuses it.
  session->sendDTMF("1R2", {{"duration", 100}, {"interToneGap", 50}});
  advance(1000ms);
  // The refused tone still takes up its 150 ms: the 2 starts at 300, not at 150.
  EXPECT_EQ(played(), (std::vector<Played>{{'1', 0, 100}, {'2', 300, 100}}));
  EXPECT_FALSE(at(LogLevel::error).empty());
}

// The whole string is checked before any of it is queued, so "1x" does not play even its valid 1.
// An empty string is an error too, not a request to do nothing.
TEST_F(DtmfTest, InvalidTonesOrAWrongStateThrowAndQueueNothing) {
  confirmedCall(DtmfMode::RFC2833);
  for (const std::string tones : {"1x", "", "1 2", "1;2"}) {
    try {
      session->sendDTMF(tones);
      ADD_FAILURE() << "no error for \"" << tones << "\"";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid tones: " + tones);
    }
  }
  advance(3000ms);
  EXPECT_TRUE(played().empty());

  // A session that was never connected is still in state none, which is refused even though the
  // tone is valid.
  auto fresh = WebRtcSession::create(*ua, engine);
  try {
    fresh->sendDTMF("1");
    ADD_FAILURE() << "a new session sent DTMF";
  } catch (const InvalidStateError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid status: RtcSessionState.none");
  }
}

TEST_F(DtmfTest, TonesLeftWhenTheCallEndsAreDropped) {
  confirmedCall(DtmfMode::RFC2833);
  session->sendDTMF("1,2", {{"duration", 100}, {"interToneGap", 50}});
  // Stops inside the pause made by the comma: the 1 has ended at 100, and the 2 would be due at
  // 2150. The 5000 ms after the end of the call would show it if the queue were still running.
  advance(500ms);
  session->terminate();
  advance(5000ms);
  EXPECT_EQ(played(), (std::vector<Played>{{'1', 0, 100}}));
}

TEST_F(DtmfTest, WithoutAnAudioSenderTonesAreDroppedSilently) {
  confirmedCall(DtmfMode::RFC2833);
  // Takes away the DTMF sender after the call is up. The tone is then neither played nor reported
  // as an exception, and the call stays confirmed.
  engine.peerConnection(0).dtmf().available = false;
  session->sendDTMF("1", {});
  advance(1000ms);
  EXPECT_TRUE(played().empty());
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

// ---------------------------------------------------------------- sending, INFO

TEST_F(DtmfTest, InfoModeSendsOneInfoPerToneSpacedByTheClampedValues) {
  confirmedCall(DtmfMode::INFO);
  std::vector<std::int64_t> newDtmf;
  // The request is null because the tone is our own; for a tone received from the peer it is the
  // INFO that carried it, as the incoming cases check.
  session->on<EventNewDTMF>([&](const EventNewDTMF& e) {
    EXPECT_EQ(e.request, nullptr);
    newDtmf.push_back(nowMs() - origin);
  });
  // The duration of 20 is raised to 70 and the gap of 100 is kept, so the second tone follows at
  // 170. The raised value is also the one written into the INFO body.
  session->sendDTMF("5#", {{"duration", 20},
                           {"interToneGap", 100},
                           {"extraHeaders", GrammarValue::list("X-Keypad: main")}});
  // Bob answers every INFO at once.
  std::vector<std::pair<std::int64_t, SipMessage>> infos;  // (read at, INFO)
  // Looks at the socket before each millisecond passes, so each INFO is answered as soon as it is
  // seen and no transaction is left waiting for its response.
  for (int ms = 0; ms < 1000; ++ms) {
    for (SipMessage& m : peer.received()) {
      infos.emplace_back(nowMs() - origin, m);
      deliver(responseTo(m, 200, "OK", {}, ""));
    }
    advance(1ms);
  }
  // Each INFO goes out right after its EventNewDTMF, whose times are recorded above.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].second.header("Content-Type"), "application/dtmf-relay");
  EXPECT_EQ(infos[0].second.header("X-Keypad"), "main");
  EXPECT_EQ(infos[0].second.body, "Signal=5\r\nDuration=70");
  EXPECT_EQ(infos[1].second.body, "Signal=#\r\nDuration=70");
  EXPECT_EQ(newDtmf, (std::vector<std::int64_t>{0, 170}));
  EXPECT_TRUE(played().empty()) << "nothing in the media";
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(DtmfTest, InfoRefusedByThePeerLeavesTheCallAndTheQueueGoingOn) {
  confirmedCall(DtmfMode::INFO);
  session->sendDTMF("12", {{"duration", 100}, {"interToneGap", 50}});
  // Lets the first tone out of the queue; the second is not due until 150, so just one INFO has
  // been sent when the 488 arrives.
  advance(1ms);
  const auto first = peer.received();
  ASSERT_EQ(first.size(), 1u);
  deliver(responseTo(first[0], 488, "Not Acceptable Here", {}, ""));
  advance(200ms);
  const auto second = peer.received();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, "Signal=2\r\nDuration=100");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

// Uses DTMF directly, without the session's queue: each INFO is there to be read straight after
// send(), with no movement of the clock. The outcome is observed in two ways, by a listener on the
// object and by handlers passed in the options.
TEST_F(DtmfTest, DtmfSendsOneToneAndReportsTheOutcomeOnItself) {
  confirmedCall(DtmfMode::INFO);
  auto handlers = std::make_shared<EventManager>();
  int failed = 0;
  int succeeded = 0;
  handlers->on<EventOnFialed>([&](const auto&) { ++failed; });
  auto ok = std::make_shared<DTMF>(session, DtmfMode::INFO);
  ok->on<EventSucceeded>([&](const EventSucceeded& e) {
    EXPECT_EQ(e.response->status_code, 200);
    ++succeeded;
  });
  ok->send("9", {{"duration", 100}, {"interToneGap", 50}});
  deliver(responseTo(peer.received().at(0), 200, "OK", {}, ""));
  auto refused = std::make_shared<DTMF>(session, DtmfMode::INFO);
  refused->send("8", {{"eventHandlers", GrammarValue::object(handlers)}});
  deliver(responseTo(peer.received().at(0), 486, "Busy Here", {}, ""));
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(failed, 1);
  // One object sends exactly one tone, so a string of two is refused even though both are valid. A
  // single character that is no tone, such as e, gets the same error.
  EXPECT_THROW(refused->send("88", {}), TypeError);
  EXPECT_THROW(refused->send("e", {}), TypeError);
}

// ---------------------------------------------------------------- receiving INFO

struct InfoCase {
  const char* name;
  // nullopt sends the INFO without a Content-Type header.
  std::optional<std::string> contentType;
  std::string body;
  int code;
  // "dtmf", "info" or "" (nothing reported).
  std::string reported;
};

class IncomingInfoTest : public DtmfTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(IncomingInfoTest, IsAnsweredAndRoutedByItsContentType) {
  // The call is set to send its own tones in the media, yet the peer's INFO tones must still be
  // reported: the configured mode does not limit what is accepted.
  confirmedCall(DtmfMode::RFC2833);
  const InfoCase& row = GetParam();
  std::vector<std::string> reported;
  session->on<EventNewDTMF>([&](const EventNewDTMF& e) {
    EXPECT_NE(e.request, nullptr);
    reported.push_back("dtmf");
  });
  session->on<EventNewInfo>([&](const EventNewInfo& e) {
    EXPECT_EQ(e.request->body, row.body);
    reported.push_back("info");
  });
  PeerRequest info = fromBob("INFO", 7);
  if (row.contentType) info.headers.push_back({"Content-Type", *row.contentType});
  info.body = row.body;
  peer.send(info);
  // Exactly one response, also when the body is refused or holds no usable tone.
  EXPECT_EQ(peer.codes(), std::vector<int>{row.code});
  EXPECT_EQ(reported, row.reported.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{row.reported});
  // Neither a 415 nor a 513 to a request within the dialog may end the call.
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

// The type is matched without regard to case or parameters, and spaces around the equals sign are
// allowed. The tone must stand on the first line. A DTMF body without a valid tone still gets 200
// but raises no event. The two long bodies lie on either side of the request bound: 20000 spaces
// are parsed and yield no tone, 60000 are refused with 513.
INSTANTIATE_TEST_SUITE_P(
    Sessions, IncomingInfoTest,
    ::testing::Values(
        InfoCase{"DtmfRelay", "application/dtmf-relay", "Signal=5\r\nDuration=160", 200, "dtmf"},
        InfoCase{"DtmfRelayUpperCase", "APPLICATION/DTMF-Relay", "Signal = #\r\n", 200, "dtmf"},
        InfoCase{"DtmfRelayWithParameters", "application/dtmf-relay;charset=utf-8", "Signal=*", 200,
                 "dtmf"},
        InfoCase{"NoTone", "application/dtmf-relay", "Signal=X\r\nDuration=160", 200, ""},
        InfoCase{"NotAFirstLineSignal", "application/dtmf-relay", "Duration=160\r\nSignal=1", 200,
                 ""},
        InfoCase{"Empty", "application/dtmf-relay", "", 200, ""},
        InfoCase{"HugeFirstLine", "application/dtmf-relay",
                 "Signal=" + std::string(20000, ' ') + "x", 200, ""},
        // Past the request bound: refused before it is parsed.
        InfoCase{"BeyondTheRequestBound", "application/dtmf-relay",
                 "Signal=" + std::string(60000, ' ') + "x", 513, ""},
        InfoCase{"NoContentType", std::nullopt, "Signal=5", 415, ""},
        InfoCase{"Json", "application/json", "{\"key\": 1}", 200, "info"}),
    [](const auto& info) { return std::string(info.param.name); });

// Since such an INFO is answered with 200 and raises no event, this debug line is what shows that
// it was dropped.
TEST_F(DtmfTest, DiscardedDtmfInfoIsLogged) {
  confirmedCall(DtmfMode::RFC2833);
  PeerRequest info = fromBob("INFO", 7);
  info.headers.push_back({"Content-Type", "application/dtmf-relay"});
  info.body = "Signal=X";
  peer.send(info);
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "invalid INFO DTMF received, discarded"),
            debug.end());
}

}  // namespace
}  // namespace corvane::test
