// The GStreamer engine between two connections in one process, over the private loopback network.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "../src/gst/gst_support.h"
#include "gst_call_fixture.h"
#include "quillmarsh/testing/audio_capture.h"
#include "quillmarsh/testing/packet_loss.h"
#include "quillmarsh/webrtc/gstreamer_start.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the call fixture and its helpers

TEST_F(GstMediaEngineTest, TwoConnectionsNegotiateOpusAndEachSideHearsTheOthersTone) {
  ASSERT_NO_FATAL_FAILURE(call());
  EXPECT_GT(receivedLevel(a_, 0.1), 0.1) << "a does not hear b";
  EXPECT_GT(receivedLevel(b_, 0.1), 0.1) << "b does not hear a";

  auto offer = SdpMessage::parse(lastOffer_);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->media.size(), 1u);
  EXPECT_EQ(payloadTypeOf(offer->media[0], "opus", 48000), 111);
  EXPECT_EQ(payloadTypeOf(offer->media[0], "telephone-event", 48000), 101);
  auto answer = SdpMessage::parse(lastAnswer_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(payloadTypeOf(answer->media[0], "telephone-event", 48000), 101)
      << "the answer lost telephone-event:\n"
      << lastAnswer_;
  // Both say, as WebRTC engines do, that they decode in-band FEC and take 10 ms frames.
  for (const auto* description : {&*offer, &*answer}) {
    const auto parameters = formatParameters(description->media[0], 111);
    for (const auto& wanted : {std::pair<std::string, std::string>{"useinbandfec", "1"},
                               std::pair<std::string, std::string>{"minptime", "10"}}) {
      EXPECT_NE(std::find(parameters.begin(), parameters.end(), wanted), parameters.end())
          << wanted.first << " missing:\n"
          << (description == &*offer ? lastOffer_ : lastAnswer_);
    }
  }
  ASSERT_EQ(b_.tracks.size(), 1u);
  ASSERT_EQ(b_.tracks[0].streams.size(), 1u);
  EXPECT_EQ(b_.tracks[0].streams[0]->id(), a_.local->id()) << "the stream id travels in a=msid";
  ASSERT_EQ(a_.tracks.size(), 1u);
  EXPECT_EQ(a_.tracks[0].streams.at(0)->id(), b_.local->id()) << "and in the answer's a=msid";
  EXPECT_EQ(b_.tracks[0].track->kind(), "audio");

  // No IPv4 candidate outside 127.0.0.0/8, and every local description carries its candidates.
  for (Side* side : {&a_, &b_}) {
    ASSERT_FALSE(side->gathered.empty()) << side->name;
    for (const auto& candidate : side->gathered) {
      in_addr v4{};
      if (inet_pton(AF_INET, candidateAddress(candidate.candidate).c_str(), &v4) == 1) {
        EXPECT_EQ(ntohl(v4.s_addr) >> 24, 127u) << candidate.candidate;
      }
    }
    const auto local = side->pc->localDescription();
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos) << local->sdp;
  }
}

TEST_F(GstMediaEngineTest, AnAnswererWithoutATrackOfItsOwnIsToldOfTheTrackItReceives) {
  makeSide(a_, "a", 440);
  makeSide(b_, "b", 880);
  a_.remote = &b_;
  b_.remote = &a_;
  ASSERT_NO_FATAL_FAILURE(capture(a_));
  negotiate(a_, b_);
  ASSERT_EQ(b_.tracks.size(), 1u) << "no track announced to the answerer";
  EXPECT_EQ(b_.tracks[0].track->kind(), "audio");
  EXPECT_EQ(b_.tracks[0].streams.at(0)->id(), a_.local->id());
  ASSERT_EQ(b_.pc->getReceivers().size(), 1u);
  EXPECT_EQ(b_.pc->getReceivers()[0]->track(), b_.tracks[0].track);
  EXPECT_GT(receivedLevel(b_, 0.1), 0.1) << "b does not hear a";
}

TEST_F(GstMediaEngineTest, ReceivedAudioPlaysThroughTheSelectedOutput) {
  using quillmarsh::testing::MonitorRecorder;
  if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (label pulseaudio)";
  quillmarsh::testing::PrivateNullSink speaker;
  ASSERT_TRUE(speaker.loaded()) << speaker.error();
  MonitorRecorder heard(speaker.monitorSource());
  ASSERT_TRUE(heard.start()) << heard.error();
  ASSERT_NO_FATAL_FAILURE(callPlayingThrough(speaker.name()));
  // The last quarter second the speaker's monitor recorded carries a's 440 Hz.
  double level = 0;
  const bool played = spinUntil(
      [&] {
        const std::size_t n = heard.sampleCount();
        if (n < MonitorRecorder::kRate / 4) return false;
        level =
            quillmarsh::testing::toneLevel(heard.samples(n - MonitorRecorder::kRate / 4, n), 440);
        return level > 0.05;
      },
      10s);
  EXPECT_TRUE(played) << "the speaker plays " << level << " of a's tone";
}

// Lost packets leave holes in the received stream; what plays goes on through them, concealed,
// and never stops for longer than a few packets.
TEST_F(GstMediaEngineTest, PlaybackGoesOnThroughPacketLoss) {
  using quillmarsh::testing::MonitorRecorder;
  if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (label pulseaudio)";
  quillmarsh::testing::PrivateNullSink speaker;
  ASSERT_TRUE(speaker.loaded()) << speaker.error();
  MonitorRecorder heard(speaker.monitorSource());
  ASSERT_TRUE(heard.start()) << heard.error();
  ASSERT_NO_FATAL_FAILURE(callPlayingThrough(speaker.name()));

  // Once the tone has played for a second without loss.
  const std::size_t heardFrom = heard.sampleCount();
  ASSERT_TRUE(spinUntil([&] { return heard.sampleCount() >= heardFrom + MonitorRecorder::kRate; }))
      << "the speaker's monitor records nothing";
  quillmarsh::testing::RtpLoss loss(15);
  ASSERT_TRUE(loss.active()) << loss.error();
  const std::size_t lossBegan = heard.sampleCount();
  // About twelve seconds of the call: 500 packets more arrive through the loss.
  const double before = packetsReceived(*b_.pc);
  ASSERT_TRUE(spinUntil([&] { return packetsReceived(*b_.pc) >= before + 500; }, 60s))
      << "packets stopped arriving";
  EXPECT_GT(loss.dropped(), 50u) << "the loss never happened";
  // What played since the loss began, in 10 ms frames (a hole of one 20 ms packet covers one
  // whole, wherever it falls): a frame more than 20 dB under the typical one is a dropout. Lost
  // packets become concealed audio or, at worst, a short silence: never a silence of more than
  // a few packets, and the tone is there to the end.
  const auto played = heard.samples(lossBegan, heard.sampleCount());
  const std::size_t frame = MonitorRecorder::kRate / 100;
  std::vector<double> energies;
  for (std::size_t at = 0; at + frame <= played.size(); at += frame) {
    double energy = 0;
    for (std::size_t i = at; i < at + frame; ++i) energy += double(played[i]) * played[i];
    energies.push_back(energy / frame);
  }
  ASSERT_GT(energies.size(), 800u);
  auto sorted = energies;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double typical = sorted[sorted.size() / 2];
  std::size_t dropouts = 0, run = 0, longestRun = 0;
  std::string where;
  for (std::size_t i = 0; i < energies.size(); ++i) {
    if (energies[i] >= typical / 100) {
      run = 0;
      continue;
    }
    ++dropouts;
    longestRun = std::max(longestRun, ++run);
    if (where.size() < 200) where += " " + std::to_string(i * 10) + " ms";
  }
  EXPECT_LE(longestRun, 20u) << "the sound stopped for " << longestRun * 10 << " ms; " << dropouts
                             << " dropouts of " << energies.size() << " frames, at" << where;
  const auto last =
      heard.samples(heard.sampleCount() - MonitorRecorder::kRate, heard.sampleCount());
  EXPECT_GT(quillmarsh::testing::toneLevel(last, 440), 0.05) << "the last second is silent";
}

TEST_F(GstMediaEngineTest, InsertedTonesArriveAsTelephoneEventsWithTheirDurations) {
  ASSERT_NO_FATAL_FAILURE(call());
  RTCDTMFSender* dtmf = a_.sender->dtmfSender();
  ASSERT_TRUE(dtmf);
  ASSERT_TRUE(dtmf->canInsertDTMF());
  dtmf->insertDTMF("1234#", 100, 70);
  ASSERT_TRUE(spinUntil([&] { return b_.dtmf.size() >= 5; }, 10s))
      << b_.dtmf.size() << " events arrived";
  std::string tones;
  for (const auto& [tone, ms] : b_.dtmf) {
    tones += tone;
    EXPECT_GE(ms, 90) << tone;
    EXPECT_LE(ms, 180) << tone;
  }
  EXPECT_EQ(tones, "1234#");
  // A longer tone lasts longer on the wire.
  dtmf->insertDTMF("9", 400, 70);
  ASSERT_TRUE(spinUntil([&] { return b_.dtmf.size() >= 6; }, 10s));
  EXPECT_EQ(b_.dtmf.back().first, '9');
  EXPECT_GE(b_.dtmf.back().second, 390);
  EXPECT_LE(b_.dtmf.back().second, 480);
}

TEST_F(GstMediaEngineTest, TheAnswerersTonesUseThePayloadTypeTheOfferChose) {
  // A peer that names telephone-event 126 (as many gateways do).
  const auto renumber = [](std::string sdp) {
    auto parsed = SdpMessage::parse(sdp);
    for (SdpMedia& section : parsed->media) {
      // Its only events are at 48 kHz: our 8 kHz ones (126 too) are not in its offer.
      keepPayloads(section, {111, 101});
      std::replace(section.formats().begin(), section.formats().end(), std::string("101"),
                   std::string("126"));
      for (SdpLine& line : section.lines) {
        if (line.value == "rtpmap:101 telephone-event/48000")
          line.value = "rtpmap:126 telephone-event/48000";
        if (line.value == "fmtp:101 0-15") line.value = "fmtp:126 0-16";
      }
    }
    return parsed->toString();
  };
  ASSERT_NO_FATAL_FAILURE(call(renumber));
  auto answer = SdpMessage::parse(lastAnswer_);
  EXPECT_EQ(payloadTypeOf(answer->media[0], "telephone-event", 48000), 126) << lastAnswer_;
  EXPECT_NE(lastAnswer_.find("a=fmtp:126 0-16\r\n"), std::string::npos)
      << "the offer's fmtp is kept";
  ASSERT_TRUE(
      spinUntil([&] { return b_.pc->connectionState() == RTCPeerConnectionState::connected; }));
  b_.sender->dtmfSender()->insertDTMF("7", 120, 70);
  ASSERT_TRUE(spinUntil([&] { return !a_.dtmf.empty(); }, 10s));
  EXPECT_EQ(a_.dtmf[0].first, '7');
}

// An offer as another user agent writes it: its own payload type numbers for Opus and
// telephone-event, its own Opus parameters, codecs we do not have beside them.
struct ForeignOffer {
  const char* name;
  int opus;                // -1: no Opus at all
  int events;              // -1: no telephone-event
  const char* parameters;  // Opus fmtp parameters, "" for none
  bool pcmuFirst;          // PCMU (and PCMA) listed ahead of Opus
  bool ptime;
  int eventsRate;  // the clock of its telephone events: 48000 beside Opus, or a plain phone's 8000
  friend void PrintTo(const ForeignOffer& offer, std::ostream* out) { *out << offer.name; }
};

std::string foreignOffer(const std::string& ours, const ForeignOffer& shape) {
  auto sdp = SdpMessage::parse(ours);
  SdpMedia& section = sdp->media.at(0);
  // Every payload line of ours goes; the foreign ones take their place.
  section.formats().clear();
  std::vector<SdpLine> lines;
  for (const SdpLine& line : section.lines) {
    const bool payload = line.type == 'a' && (line.value.rfind("rtpmap:", 0) == 0 ||
                                              line.value.rfind("fmtp:", 0) == 0 ||
                                              line.value.rfind("rtcp-fb:", 0) == 0);
    if (!payload) lines.push_back(line);
  }
  std::vector<std::string> formats;
  std::vector<SdpLine> payloads;
  if (shape.pcmuFirst) {
    formats.insert(formats.end(), {"0", "8"});
    payloads.push_back({'a', "rtpmap:0 PCMU/8000"});
    payloads.push_back({'a', "rtpmap:8 PCMA/8000"});
  }
  if (shape.opus >= 0) {
    const std::string pt = std::to_string(shape.opus);
    formats.push_back(pt);
    payloads.push_back({'a', "rtpmap:" + pt + " opus/48000/2"});
    if (*shape.parameters) payloads.push_back({'a', "fmtp:" + pt + " " + shape.parameters});
  }
  if (shape.events >= 0) {
    const std::string pt = std::to_string(shape.events);
    formats.push_back(pt);
    payloads.push_back(
        {'a', "rtpmap:" + pt + " telephone-event/" + std::to_string(shape.eventsRate)});
    payloads.push_back({'a', "fmtp:" + pt + " 0-16"});
  }
  if (shape.ptime) payloads.push_back({'a', "ptime:20"});
  section.formats() = formats;
  section.lines = lines;
  section.lines.insert(section.lines.end(), payloads.begin(), payloads.end());
  return sdp->toString();
}

class ForeignOfferTest : public GstMediaEngineTest,
                         public ::testing::WithParamInterface<ForeignOffer> {};

// The answer names the offer's numbers and nothing we lack, the call carries each side's tone
// both ways under those numbers, and tones from the answerer arrive as events.
TEST_P(ForeignOfferTest, IsAnsweredWithItsOwnPayloadTypesAndCarriesAudioBothWays) {
  const ForeignOffer shape = GetParam();
  ASSERT_NO_FATAL_FAILURE(call([&](std::string sdp) { return foreignOffer(sdp, shape); }));
  auto answer = SdpMessage::parse(lastAnswer_);
  ASSERT_TRUE(answer);
  const SdpMedia& section = answer->media.at(0);
  EXPECT_EQ(payloadTypeOf(section, "opus", 48000), shape.opus) << lastAnswer_;
  if (shape.events >= 0) {
    EXPECT_EQ(telephoneEventsOf(section), (TelephoneEvents{shape.events, shape.eventsRate}))
        << "the events are answered at the offer's clock:\n"
        << lastAnswer_;
  }
  EXPECT_FALSE(payloadTypeOf(section, "PCMU")) << "a codec we lack is left out:\n" << lastAnswer_;
  EXPECT_FALSE(payloadTypeOf(section, "PCMA")) << lastAnswer_;
  for (const std::string& format : section.formats()) {
    EXPECT_TRUE(format == std::to_string(shape.opus) || format == std::to_string(shape.events))
        << format << " in\n"
        << lastAnswer_;
  }
  EXPECT_EQ(answer->directionOf(section), "sendrecv");
  ASSERT_EQ(b_.pc->getTransceivers().size(), 1u) << "the offer got a transceiver of its own";
  EXPECT_GT(receivedLevel(a_, 0.1), 0.1) << "the offerer does not hear the answerer";
  EXPECT_GT(receivedLevel(b_, 0.1), 0.1) << "the answerer does not hear the offerer";
  if (shape.events >= 0) {
    // Sent and read at the negotiated clock: the duration comes out as it went in.
    b_.sender->dtmfSender()->insertDTMF("5", 120, 70);
    ASSERT_TRUE(spinUntil([&] { return !a_.dtmf.empty(); }, 10s));
    EXPECT_EQ(a_.dtmf[0].first, '5');
    EXPECT_GE(a_.dtmf[0].second, 100);
    EXPECT_LE(a_.dtmf[0].second, 200);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, ForeignOfferTest,
    ::testing::Values(
        ForeignOffer{"Opus111Events101", 111, 101, "minptime=10;useinbandfec=1", false, false,
                     48000},
        ForeignOffer{"Opus96Stereo", 96, 101, "stereo=1;sprop-stereo=1", false, false, 48000},
        ForeignOffer{"Opus102Events126Fec", 102, 126,
                     "maxplaybackrate=16000;useinbandfec=1;usedtx=1", false, true, 48000},
        ForeignOffer{"Opus116BehindPcmu", 116, 126, "", true, true, 48000},
        ForeignOffer{"Opus101NoEvents", 101, -1, "stereo=1", false, false, 48000},
        ForeignOffer{"Opus96Events111", 96, 111, "", true, false, 48000},
        // As baresip offers: PCMU and PCMA beside Opus, events on the 8 kHz clock.
        ForeignOffer{"Opus96Events101At8kHz", 96, 101, "stereo=0;sprop-stereo=0", true, true,
                     8000}),
    [](const ::testing::TestParamInfo<ForeignOffer>& info) { return info.param.name; });

// What the offerer asks of the Opus it receives (RFC 7587 maxaveragebitrate, ptime): the
// answerer's encoder follows it, as the offerer receives it.
struct PeerAsks {
  const char* name;
  const char* parameters;  // added to the offer's Opus fmtp
  const char* line;        // a media attribute added to the offer, "" for none
  double maxBytesPerPacket;
  double packetSeconds;
};

class GstPeerAsksTest : public GstMediaEngineTest,
                        public ::testing::WithParamInterface<PeerAsks> {};

TEST_P(GstPeerAsksTest, TheAnswerersEncoderFollowsIt) {
  const PeerAsks& asks = GetParam();
  ASSERT_NO_FATAL_FAILURE(call([&](std::string sdp) {
    auto parsed = SdpMessage::parse(sdp);
    SdpMedia& section = parsed->media.at(0);
    for (SdpLine& line : section.lines) {
      if (line.type == 'a' && line.value.rfind("fmtp:111 ", 0) == 0 && *asks.parameters)
        line.value += std::string(";") + asks.parameters;
    }
    if (*asks.line) section.lines.push_back({'a', asks.line});
    return parsed->toString();
  }));
  // Over six seconds of audio once media flows (the first packets come before the decoder's
  // first levels, and the levels reach the loop later than the packets are counted).
  ASSERT_TRUE(spinUntil([&] { return packetsReceived(*a_.pc) >= 50; })) << "a receives nothing";
  const auto before = await(a_.pc->getStats());
  const double firstPackets = statValue(before, "inbound-rtp", "packetsReceived");
  const double wanted = std::round(6.0 / asks.packetSeconds);
  ASSERT_TRUE(spinUntil([&] { return packetsReceived(*a_.pc) >= firstPackets + wanted; }, 30s))
      << "a's packets stopped";
  const auto after = await(a_.pc->getStats());
  auto grown = [&](const char* key) {
    return statValue(after, "inbound-rtp", key) - statValue(before, "inbound-rtp", key);
  };
  const double packets = grown("packetsReceived");
  EXPECT_LT(grown("bytesReceived") / packets, asks.maxBytesPerPacket) << asks.name << "\n"
                                                                      << dumpStats(after);
  EXPECT_NEAR(grown("totalSamplesDuration") / packets, asks.packetSeconds, asks.packetSeconds / 4)
      << asks.name << ": " << grown("totalSamplesDuration") << " s of audio in " << packets
      << " packets";
}

INSTANTIATE_TEST_SUITE_P(
    Offers, GstPeerAsksTest,
    ::testing::Values(
        // Opus at its own 64 kbit/s: about 160 bytes in 20 ms; capped at 12 kbit/s: about 30.
        PeerAsks{"Nothing", "", "", 400, 0.020},
        PeerAsks{"AverageBitrate12k", "maxaveragebitrate=12000", "", 70, 0.020},
        PeerAsks{"Ptime40", "", "ptime:40", 800, 0.040},
        PeerAsks{"Maxptime10", "", "maxptime:10", 400, 0.010}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GstMediaEngineTest, AnOfferWithNothingItCanUseIsRefused) {
  makeSide(a_, "a", 440);
  makeSide(b_, "b", 880);
  ASSERT_NO_FATAL_FAILURE(capture(a_));
  ASSERT_NO_FATAL_FAILURE(capture(b_));
  auto offer = await(a_.pc->createOffer(Json::object()));
  offer.sdp = foreignOffer(offer.sdp, {"PcmuOnly", -1, 101, "", true, false, 48000});
  // Refused when it is set: the call session answers 488 to such an offer.
  EXPECT_EQ(failureName(b_.pc->setRemoteDescription(offer)), "NotSupportedError");
}

// Every description that leaves a side names its default candidate where a peer without ICE
// looks for the media, offer and answer alike, and a re-offer too.
TEST_F(GstMediaEngineTest, DescriptionsCarryTheDefaultCandidateInTheMediaAndConnectionLines) {
  ASSERT_NO_FATAL_FAILURE(call());
  auto check = [](const RTCSessionDescription& description, const std::string& what) {
    auto sdp = SdpMessage::parse(description.sdp);
    ASSERT_TRUE(sdp) << what;
    const SdpMedia& section = sdp->media.at(0);
    EXPECT_NE(section.port(), 9) << what << "\n" << description.sdp;
    std::string connection;
    for (const SdpLine& line : section.lines) {
      if (line.type == 'c') connection = line.value;
    }
    EXPECT_EQ(connection, "IN IP4 127.0.0.2") << what << "\n" << description.sdp;
    const std::string port = std::to_string(section.port());
    bool named = false;
    for (const std::string& candidate : section.attributes("candidate")) {
      named = named || candidate.find(" 127.0.0.2 " + port + " typ host") != std::string::npos;
    }
    EXPECT_TRUE(named) << what << ": the port is a candidate's\n" << description.sdp;
    EXPECT_EQ(section.attribute("rtcp"), port + " IN IP4 127.0.0.2") << what;
    // Sent whole: nothing says more candidates may follow.
    EXPECT_EQ(description.sdp.find("trickle"), std::string::npos) << what << "\n"
                                                                  << description.sdp;
  };
  check(*a_.pc->localDescription(), "offer");
  check(*b_.pc->localDescription(), "answer");
  a_.pc->getTransceivers()[0]->setDirection(RTCRtpTransceiverDirection::sendonly);
  auto reoffer = await(a_.pc->createOffer(Json::object()));
  await(a_.pc->setLocalDescription(reoffer));
  check(*a_.pc->localDescription(), "hold re-offer");
  EXPECT_NE(a_.pc->localDescription()->sdp.find("a=sendonly"), std::string::npos);
}

TEST_F(GstMediaEngineTest, RefusesDescriptionsAndCandidatesItCannotRead) {
  makeSide(a_, "a", 440);
  const std::string tooLong = "v=0\r\n" + std::string(kMaxSdpBytes, 'a');
  for (const std::string& text :
       {std::string("not sdp"), std::string("v=0\r\nm=audio x RTP/AVP 0\r\n"), tooLong}) {
    EXPECT_EQ(failureName(a_.pc->setRemoteDescription({text, RTCSdpType::offer})),
              "OperationError");
  }
  const std::string longCandidate = "candidate:" + std::string(2000, '1');
  for (const std::string& text :
       {std::string(""), std::string("candidate"), std::string("hello"),
        std::string("candidate:1 1 UDP 1 127.0.0.2 9 typ host\r\na=evil"), longCandidate}) {
    EXPECT_EQ(failureName(a_.pc->addCandidate({text, "0", 0})), "OperationError")
        << text.substr(0, 40);
  }
  await(a_.pc->close());
  EXPECT_EQ(failureName(a_.pc->createOffer(Json::object())), "InvalidStateError");
  EXPECT_EQ(a_.pc->signalingState(), RTCSignalingState::closed);
}

TEST_F(GstMediaEngineTest, SendonlyReofferStopsMediaOneWayAndSendrecvBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(call());
  ASSERT_TRUE(packetsKeepFlowing(a_)) << "a hears b before the hold";
  // a holds: its re-offer says sendonly, b answers recvonly and stops sending.
  negotiate(a_, b_, [](std::string sdp) { return withDirection(std::move(sdp), "sendonly"); });
  EXPECT_EQ(SdpMessage::parse(lastAnswer_)->media[0].direction(), "recvonly") << lastAnswer_;
  EXPECT_EQ(b_.pc->getTransceivers()[0]->currentDirection(), RTCRtpTransceiverDirection::recvonly);
  EXPECT_TRUE(packetsStop(a_)) << "b still sends while held";
  EXPECT_TRUE(packetsKeepFlowing(b_)) << "a stopped sending while holding";
  // a resumes.
  negotiate(a_, b_, [](std::string sdp) { return withDirection(std::move(sdp), "sendrecv"); });
  EXPECT_EQ(b_.pc->getTransceivers()[0]->currentDirection(), RTCRtpTransceiverDirection::sendrecv);
  EXPECT_TRUE(packetsKeepFlowing(a_)) << "b did not resume";
  EXPECT_GT(receivedLevel(a_, 0.1), 0.1);
}

TEST_F(GstMediaEngineTest, ADisabledTrackSendsSilence) {
  ASSERT_NO_FATAL_FAILURE(call());
  ASSERT_GT(receivedLevel(b_, 0.1), 0.1);
  a_.local->getAudioTracks()[0]->setEnabled(false);
  EXPECT_TRUE(receivesSilence(b_)) << "b still hears a's tone";
  EXPECT_TRUE(packetsKeepFlowing(b_)) << "silence is still sent";
  a_.local->getAudioTracks()[0]->setEnabled(true);
  EXPECT_GT(receivedLevel(b_, 0.1), 0.1);
}

// GStreamer's warnings of one debug category while it lives (they come on streaming threads).
class CategoryWarnings {
 public:
  explicit CategoryWarnings(const char* category) : category_(category) {
    gst_debug_set_threshold_for_name(category, GST_LEVEL_WARNING);
    gst_debug_add_log_function(&CategoryWarnings::line, this, nullptr);
  }
  ~CategoryWarnings() { gst_debug_remove_log_function_by_data(this); }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static void line(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                   gint, GObject*, GstDebugMessage* message, gpointer data) {
    auto* self = static_cast<CategoryWarnings*>(data);
    if (level != GST_LEVEL_WARNING || self->category_ != gst_debug_category_get_name(category))
      return;
    std::lock_guard lock(self->mutex_);
    ++self->count_;
    self->last_ = gst_debug_message_get(message);
  }
  const std::string category_;
  std::mutex mutex_;
  std::size_t count_ = 0;
  std::string last_;
};

// A track's branch joins a playing pipeline, and the sessions webrtcbin makes for it come later
// still: the latency must reach them then, or the sending RTP session cannot time a packet and
// warns for every one (about fifty a second) for as long as the call lasts. With a test tone, and
// with a device captured and played back as the microphone test does.
class GstLatencyTest : public GstMediaEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GstLatencyTest, TheSendingSessionsLearnThePipelinesLatencyAndStayQuiet) {
  const bool devices = GetParam();
  if (devices && !std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio";
  CategoryWarnings warnings("rtpsession");
  makeSide(a_, "a", 440, /*testMedia=*/!devices);
  makeSide(b_, "b", 880);
  a_.remote = &b_;
  b_.remote = &a_;
  ASSERT_NO_FATAL_FAILURE(capture(a_));
  ASSERT_NO_FATAL_FAILURE(capture(b_));
  negotiate(a_, b_);
  ASSERT_TRUE(
      spinUntil([&] { return packetsReceived(*a_.pc) > 25 && packetsReceived(*b_.pc) > 25; }, 10s))
      << "no media both ways";
  // The first packets may leave before the latency is handed out; none after that.
  const std::size_t atStart = warnings.count();
  ASSERT_TRUE(packetsKeepFlowing(b_)) << "a stopped sending";
  ASSERT_TRUE(packetsKeepFlowing(a_)) << "b stopped sending";
  EXPECT_EQ(warnings.count(), atStart) << "the last: " << warnings.last();
}

INSTANTIATE_TEST_SUITE_P(Sources, GstLatencyTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "DeviceCapture" : "TestTone");
                         });

TEST_F(GstMediaEngineTest, StatsGiveTheReportsTheAudioDiagnosticsRead) {
  ASSERT_NO_FATAL_FAILURE(call());
  ASSERT_GT(receivedLevel(a_, 0.1), 0.1);
  std::vector<RTCStatsReport> reports;
  ASSERT_TRUE(spinUntil([&] {
    reports = await(a_.pc->getStats());
    return statValue(reports, "outbound-rtp", "packetsSent") > 0 &&
           statValue(reports, "inbound-rtp", "packetsReceived") > 0;
  }));
  if (std::getenv("QM_DUMP")) fprintf(stderr, "%s", dumpStats(reports).c_str());
  for (const char* key : {"packetsReceived", "bytesReceived", "packetsLost", "jitter", "audioLevel",
                          "totalAudioEnergy", "totalSamplesDuration"}) {
    EXPECT_GE(statValue(reports, "inbound-rtp", key), 0) << "inbound-rtp " << key << "\n"
                                                         << dumpStats(reports);
  }
  for (const char* key : {"packetsSent", "bytesSent"}) {
    EXPECT_GT(statValue(reports, "outbound-rtp", key), 0) << "outbound-rtp " << key;
  }
  for (const char* key : {"audioLevel", "totalAudioEnergy", "totalSamplesDuration"}) {
    EXPECT_GT(statValue(reports, "media-source", key), 0) << "media-source " << key;
  }
  // The transport names the selected pair, and that pair is listed and has succeeded.
  std::string selected;
  for (const auto& report : reports) {
    if (report.type == "transport") selected = report.values.value("selectedCandidatePairId", "");
  }
  ASSERT_FALSE(selected.empty()) << dumpStats(reports);
  bool found = false;
  for (const auto& report : reports) {
    if (report.type == "candidate-pair" && report.id == selected) {
      found = true;
      EXPECT_EQ(report.values.value("state", ""), "succeeded");
    }
    if (report.type == "inbound-rtp" || report.type == "outbound-rtp") {
      EXPECT_EQ(report.values.value("kind", ""), "audio");
    }
  }
  EXPECT_TRUE(found) << dumpStats(reports);
}

const MediaDeviceInfo* findDevice(const std::vector<MediaDeviceInfo>& devices,
                                  const std::string& kind, const std::string& id) {
  for (const auto& device : devices) {
    if (device.kind == kind && device.deviceId == id) return &device;
  }
  return nullptr;
}

TEST_F(GstMediaEngineTest, DevicesOfTheNullSinkAreListedWithStableIdsAndItsMonitorIsAMicrophone) {
  if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (label pulseaudio)";
  makeSide(a_, "a", 440, /*testMedia=*/false);
  const auto devices = await(a_.engine->enumerateDevices());
  const auto* monitor = findDevice(devices, "audioinput", "quillmarsh_null.monitor");
  const auto* sink = findDevice(devices, "audiooutput", "quillmarsh_null");
  ASSERT_TRUE(monitor && sink) << "listed: " << [&] {
    std::string text;
    for (const auto& d : devices) text += d.kind + ":" + d.deviceId + " ";
    return text;
  }();
  EXPECT_EQ(monitor->groupId, sink->groupId) << "a monitor belongs with its sink";
  EXPECT_FALSE(sink->label.empty());
  GstMediaEngine another;
  EXPECT_EQ(await(another.enumerateDevices()), devices) << "another engine lists the same ids";

  EXPECT_EQ(testing::failureName(a_.engine->selectAudioOutput("no-such-speaker")), "NotFoundError");
  await(a_.engine->selectAudioOutput(sink->deviceId));
  EXPECT_EQ(testing::failureName(a_.engine->getUserMedia(
                {{"audio", {{"deviceId", {{"exact", "no-such-microphone"}}}}}})),
            "NotFoundError");

  // The monitor chosen as the input, and captured with the constraints every call uses.
  await(a_.engine->selectAudioInput(monitor->deviceId));
  quillmarsh::testing::SinkTone tone("quillmarsh_null", 330);
  ASSERT_TRUE(tone.playing()) << tone.error();
  makeSide(b_, "b", 880);
  a_.remote = &b_;
  b_.remote = &a_;
  ASSERT_NO_FATAL_FAILURE(capture(
      a_, {{"audio",
            {{"echoCancellation", true}, {"noiseSuppression", true}, {"autoGainControl", true}}},
           {"video", false}}));
  EXPECT_EQ(a_.local->getAudioTracks()[0]->getSettings()["deviceId"], monitor->deviceId);
  ASSERT_NO_FATAL_FAILURE(capture(b_));
  negotiate(a_, b_);
  EXPECT_GT(receivedLevel(b_, 0.05), 0.05) << "the monitor's audio does not reach b";
}

TEST_F(GstMediaEngineTest, ADeviceThatAppearsOrGoesIsReportedAsAChange) {
  if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (label pulseaudio)";
  GstMediaEngine engine;
  int changes = 0;
  engine.setOnDeviceChange([&] { ++changes; });
  auto listed = [&](const std::string& id) {
    return findDevice(await(engine.enumerateDevices()), "audiooutput", id) != nullptr;
  };
  ASSERT_FALSE(listed("quillmarsh_extra"));
  const std::string module = [] {
    std::string out;
    FILE* pipe = popen("pactl load-module module-null-sink sink_name=quillmarsh_extra", "r");
    char buffer[64];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) pclose(pipe);
    return out.substr(0, out.find_first_of("\r\n"));
  }();
  ASSERT_FALSE(module.empty()) << "pactl could not add a sink";
  EXPECT_TRUE(spinUntil([&] { return changes > 0; }, 10s)) << "no change reported for a new sink";
  EXPECT_TRUE(spinUntil([&] { return listed("quillmarsh_extra"); }, 10s));
  const int before = changes;
  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_TRUE(spinUntil([&] { return changes > before; }, 10s))
      << "no change reported for a sink that went";
  EXPECT_TRUE(spinUntil([&] { return !listed("quillmarsh_extra"); }, 10s));
}

// The sign-in screen makes the engine and never uses it: GStreamer's plug-in registry (scanned
// anew in a new profile), the device providers and their sound-server connections wait for the
// first operation. The test is a suite of its own, and CTest runs each suite in a process of its
// own, where nothing started GStreamer yet.
using GstMediaEngineFirstStartTest = GstMediaEngineTest;
TEST_F(GstMediaEngineFirstStartTest, GStreamerStartsWithTheFirstOperationNotWithTheEngine) {
  if (gstreamerStarted()) GTEST_SKIP() << "an earlier test of this process started GStreamer";
  auto order = std::make_shared<std::vector<std::string>>();
  afterGStreamerStarts([order] { order->push_back(gst_is_initialized() ? "first" : "too early"); });
  afterGStreamerStarts([order] { order->push_back("second"); });
  GstMediaEngine engine;
  engine.setOnDeviceChange([] {});
  EXPECT_FALSE(gstreamerStarted());
  EXPECT_TRUE(order->empty());

  await(engine.enumerateDevices());
  EXPECT_TRUE(gstreamerStarted());
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));
  // Work that comes later runs at once, and a second start runs nothing again.
  afterGStreamerStarts([order] { order->push_back("later"); });
  markGStreamerStarted();
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "second", "later"}));
}

// A source whose push is answered "flushing" outside a flush pauses its task for good, as
// PulseAudio's source does when a renegotiation meets its start: it is seen as stopped, and once
// started again it streams on.
TEST(StreamingStopTest, ASourceStoppedOutsideAFlushIsSeenAndStreamsAgainWhenRestarted) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "audiotestsrc name=source is-live=true ! fakesink name=sink sync=false", &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  struct Counts {
    std::atomic<int> pushed{0};
    std::atomic<int> arrived{0};
  } counts;
  GstPad* out = gst_element_get_static_pad(source, "src");
  // The tenth buffer is answered "flushing", once.
  gst_pad_add_probe(
      out, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        if (static_cast<Counts*>(data)->pushed.fetch_add(1) != 9) return GST_PAD_PROBE_OK;
        gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = nullptr;
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_FLUSHING;
        return GST_PAD_PROBE_HANDLED;
      },
      &counts, nullptr);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      in, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        ++static_cast<Counts*>(data)->arrived;
        return GST_PAD_PROBE_OK;
      },
      &counts, nullptr);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE(spinUntil([&] { return gst::streamingStopped(source); }, 10s))
      << "the source's task did not stop after " << counts.pushed << " buffers";
  EXPECT_EQ(counts.arrived, 9);
  gst::restartStreaming(source);
  EXPECT_TRUE(spinUntil([&] { return counts.arrived > 30; }, 10s))
      << "started again, the source sent " << counts.arrived << " buffers in all";
  EXPECT_FALSE(gst::streamingStopped(source));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(in);
  gst_object_unref(sink);
  gst_object_unref(source);
  gst_object_unref(pipeline);
}

// The capture of a sending bin as the engine builds one for a device: the device's own element
// beside a bin whose events' source makes it a source too.
TEST(StreamingStopTest, TheCaptureOfASendingBinIsItsAudioSource) {
  gst_init(nullptr, nullptr);
  GstElement* outer = gst_bin_new(nullptr);
  GstElement* device = gst_element_factory_make("audiotestsrc", nullptr);
  GError* error = nullptr;
  GstElement* chain = gst_parse_bin_from_description(
      "audioconvert ! fakesink appsrc name=dtmf ! fakesink", TRUE, &error);
  ASSERT_TRUE(chain) << (error ? error->message : "");
  gst_bin_add_many(GST_BIN(outer), device, chain, nullptr);
  GstElement* capture = gst::captureOf(outer);
  EXPECT_EQ(capture, device) << (capture ? GST_OBJECT_NAME(capture) : "none");
  if (capture) gst_object_unref(capture);
  gst_object_unref(outer);
}

// Writes a live 600 Hz tone (16-bit mono, 48 kHz, in 20 ms pieces at their pace) into a named
// pipe that module-pipe-source reads, for as long as it lives.
class PipeTone {
 public:
  explicit PipeTone(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    writer_ = std::thread([this] {
      std::vector<std::int16_t> piece(960);
      std::uint64_t n = 0;
      while (!stop_) {
        for (auto& sample : piece)
          sample = static_cast<std::int16_t>(
              12000 * std::sin(2 * std::numbers::pi * 600 * double(n++) / 48000));
        // A full pipe drops the piece: PulseAudio reads at its own pace.
        [[maybe_unused]] auto written = ::write(fd_, piece.data(), piece.size() * 2);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PipeTone() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// Microphones whose latency range is unlike a sound card's: module-sine-source reports a minimum
// latency of about 200 ms, module-pipe-source a fixed one. Capture from them goes on and reaches
// the far end (it used to stall at "minimum latency bigger than maximum latency", with nothing
// sent and no error).
struct UnusualSource {
  const char* name;
  const char* module;
  const char* arguments;
  bool pipe;
};

class GstUnusualSourceTest : public GstMediaEngineTest,
                             public ::testing::WithParamInterface<UnusualSource> {};

TEST_P(GstUnusualSourceTest, CaptureFromItReachesTheFarEnd) {
  if (!std::getenv("PULSE_SERVER")) GTEST_FAIL() << "needs the run's PulseAudio (label pulseaudio)";
  const UnusualSource& source = GetParam();
  const std::string pipePath =
      ::testing::TempDir() + "quillmarsh-pipe-" + std::to_string(getpid()) + "-" + source.name;
  std::string arguments = source.arguments;
  if (source.pipe) arguments += " file=" + pipePath;
  quillmarsh::testing::PrivateSource microphone(source.module, arguments);
  ASSERT_TRUE(microphone.loaded()) << microphone.error();
  std::unique_ptr<PipeTone> feed;
  if (source.pipe) {
    feed = std::make_unique<PipeTone>(pipePath);
    ASSERT_TRUE(feed->open()) << "cannot write " << pipePath;
  }
  makeSide(a_, "a", 440, /*testMedia=*/false);
  makeSide(b_, "b", 880);
  a_.remote = &b_;
  b_.remote = &a_;
  ASSERT_TRUE(spinUntil(
      [&] {
        try {
          await(a_.engine->enumerateDevices());
          await(a_.engine->selectAudioInput(microphone.name()));
          return true;
        } catch (const MediaEngineError&) {
          return false;  // the device monitor has not seen the new source yet
        }
      },
      10s));
  ASSERT_NO_FATAL_FAILURE(capture(a_));
  ASSERT_NO_FATAL_FAILURE(capture(b_));
  negotiate(a_, b_);
  EXPECT_GT(receivedLevel(b_, 0.05), 0.05) << source.name << ": b hears nothing of a's microphone";
  // And it goes on: a stalled capture sends its first half second and then nothing, so three
  // seconds of packets more never come.
  EXPECT_TRUE(packetsKeepFlowing(b_, 150)) << source.name << ": a's packets stopped";
  EXPECT_GT(receivedLevel(b_, 0.05), 0.05) << source.name << ": b no longer hears a";
  EXPECT_GT(statValue(await(a_.pc->getStats()), "media-source", "audioLevel"), 0.05)
      << source.name << ": a captures nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, GstUnusualSourceTest,
    ::testing::Values(UnusualSource{"sine", "module-sine-source", "frequency=600", false},
                      UnusualSource{"pipe", "module-pipe-source",
                                    "format=s16le rate=48000 channels=1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmarsh::webrtc
