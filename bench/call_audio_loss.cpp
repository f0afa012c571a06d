// Call audio through random packet loss, measured side by side: plain phones (Debian's baresip,
// "dave" and "erin") send the same speech to our phone (our facade on the real GStreamer engine,
// as the program plays calls: its playback into a PulseAudio null sink of its own) and to another
// baresip ("carol"), all through a private Kamailio and rtpengine. A share of what dave and erin
// send is dropped on their legs to the relay (RtpLoss on their RTP ports), so both receivers lose
// alike. What
// each one played is recorded at its sink's monitor, aligned to the speech by cross-correlation and
// compared in 20 ms frames: a speech frame played more than 20 dB under the source is a dropout,
// and the segmental SNR is the mean over the speech frames of the frame's SNR (clamped to -10 ..
// 35 dB).
//
// Run it with bench/call-audio-loss (it makes the speech, the PulseAudio and the private network);
// by hand: call_audio_loss --speech S.wav --reference R.raw --loss 0,5,15 --runs 1
//   S.wav: what dave sends (48 kHz, two channels); R.raw: the same speech as 16-bit mono samples
//   at 44.1 kHz (what the recorders record).
#include <quillmarsh/testing/audio_capture.h>
#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/testing/packet_loss.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "quillmarsh/peers/baresip_fixture.h"
#include "quillmarsh/peers/rtpengine_fixture.h"
#include "registered_phones.h"

namespace {

using corvane::test::Phone;
using corvane::test::phonesSettle;
using corvane::test::phonesWaitFor;
using quillmarsh::testing::MonitorRecorder;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = MonitorRecorder::kRate / 50;  // 20 ms

struct Quality {
  double dropouts = 0;  // share of the speech frames
  double segmentalSnr = 0;
  bool aligned = false;
};

double energyOf(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count,
                double gain = 1) {
  double energy = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i)
    energy += (gain * samples[i]) * (gain * samples[i]);
  return energy;
}

// Where the speech is in `played`: the offset (in samples, negative when the recording began after
// the speech) of the best match of the two 10 ms envelopes (Pearson's correlation, within -3 ..
// +8 s), refined to the sample by cross-correlation around it.
std::optional<long> lagOf(const std::vector<std::int16_t>& speech,
                          const std::vector<std::int16_t>& played) {
  constexpr long kStep = MonitorRecorder::kRate / 100;
  auto envelope = [](const std::vector<std::int16_t>& samples) {
    std::vector<double> out;
    for (std::size_t at = 0; at + kStep <= samples.size(); at += kStep)
      out.push_back(std::sqrt(energyOf(samples, at, kStep) / kStep));
    return out;
  };
  const auto a = envelope(speech);
  const auto b = envelope(played);
  double best = -2;
  long coarse = 0;
  for (long lag = -300; lag <= 800; ++lag) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    std::size_t n = 0;
    for (long i = 0; i < long(a.size()); ++i) {
      const long j = i + lag;
      if (j < 0 || j >= long(b.size())) continue;
      sa += a[i], sb += b[j], saa += a[i] * a[i], sbb += b[j] * b[j], sab += a[i] * b[j];
      ++n;
    }
    if (n < a.size() / 2) continue;
    const double cov = sab - sa * sb / n;
    const double var = (saa - sa * sa / n) * (sbb - sb * sb / n);
    const double score = var > 0 ? cov / std::sqrt(var) : -2;
    if (score > best) {
      best = score;
      coarse = lag;
    }
  }
  if (best < 0.3) return std::nullopt;  // nothing like the speech
  long fine = coarse * kStep;
  double bestDot = -1e300;
  for (long lag = (coarse - 2) * kStep; lag <= (coarse + 2) * kStep; ++lag) {
    double dot = 0;
    for (long i = 0; i < long(speech.size()); i += 3) {
      const long j = i + lag;
      if (j >= 0 && j < long(played.size())) dot += double(speech[i]) * played[j];
    }
    if (dot > bestDot) {
      bestDot = dot;
      fine = lag;
    }
  }
  return fine;
}

// The sample offset of `played` against speech[from, from + count) within +-`reach` samples of
// `around`: the best normalised cross-correlation (every other sample).
long localLag(const std::vector<std::int16_t>& speech, const std::vector<std::int16_t>& played,
              std::size_t from, std::size_t count, long around, long reach) {
  auto value = [&](long j) { return j >= 0 && j < long(played.size()) ? double(played[j]) : 0.0; };
  double best = -1e300;
  long chosen = around;
  for (long lag = around - reach; lag <= around + reach; ++lag) {
    double dot = 0, norm = 0;
    for (long i = long(from); i < long(from + count); i += 2) {
      const double p = value(i + lag);
      dot += speech[i] * p;
      norm += p * p;
    }
    const double score = norm > 0 ? dot / std::sqrt(norm) : -1e300;
    if (score > best) {
      best = score;
      chosen = lag;
    }
  }
  return chosen;
}

// The speech compared with what was played, block by block of half a second: each block is
// aligned on its own within 20 ms of the last one's place (a receiver that skips lost audio or
// stretches the timeline moves what follows), a silent block keeps the last place.
Quality qualityOf(const std::vector<std::int16_t>& speech, const std::vector<std::int16_t>& played) {
  Quality quality;
  const auto start = lagOf(speech, played);
  if (!start) return quality;
  quality.aligned = true;
  constexpr std::size_t kBlock = MonitorRecorder::kRate / 2;
  double loudest = 0;
  for (std::size_t i = 0; i + kFrame <= speech.size(); i += kFrame)
    loudest = std::max(loudest, energyOf(speech, i, kFrame));
  std::vector<long> lags;
  long lag = *start;
  for (std::size_t from = 0; from + kBlock <= speech.size(); from += kBlock) {
    if (energyOf(speech, from, kBlock) > loudest * (kBlock / kFrame) * 1e-2)
      lag = localLag(speech, played, from, kBlock, lag, long(kFrame));
    lags.push_back(lag);
  }
  auto lagAt = [&](std::size_t i) { return lags.empty() ? *start : lags[std::min(i / kBlock, lags.size() - 1)]; };
  auto at = [&](std::size_t i) -> double {
    const long j = long(i) + lagAt(i);
    return j >= 0 && j < long(played.size()) ? played[j] : 0.0;
  };
  auto recorded = [&](std::size_t i) {
    const long j = long(i) + lagAt(i);
    return j >= 0 && j + long(kFrame) <= long(played.size());
  };
  // The gain between the two (least squares over the whole speech).
  double cross = 0, own = 0;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    cross += double(speech[i]) * at(i);
    own += double(speech[i]) * speech[i];
  }
  const double gain = own > 0 ? cross / own : 1;
  std::size_t frames = 0, dropouts = 0;
  double snrSum = 0;
  for (std::size_t from = 0; from + kFrame <= speech.size(); from += kFrame) {
    // Speech only (within 40 dB of the loudest frame), and only where the recording has it.
    if (energyOf(speech, from, kFrame) < loudest * 1e-4 || !recorded(from)) continue;
    const double source = energyOf(speech, from, kFrame, gain);
    double heard = 0, noise = 0;
    for (std::size_t i = from; i < from + kFrame; ++i) {
      const double p = at(i);
      heard += p * p;
      noise += (gain * speech[i] - p) * (gain * speech[i] - p);
    }
    ++frames;
    if (heard < source / 100) ++dropouts;
    snrSum += std::clamp(10 * std::log10(source / std::max(noise, 1e-9)), -10.0, 35.0);
  }
  if (frames == 0) return quality;
  quality.dropouts = double(dropouts) / frames;
  quality.segmentalSnr = snrSum / frames;
  return quality;
}

struct Options {
  std::string speech;
  std::string reference;
  std::vector<int> losses{0, 5, 15};
  int runs = 1;
};

// One call each from our phone and from carol to dave, with `loss` % of dave's packets dropped;
// what each played.
struct Heard {
  std::vector<std::int16_t> ours;
  std::vector<std::int16_t> carol;
  std::uint64_t dropped = 0;
};

std::optional<Heard> measure(const Options& options, int loss, std::size_t speechSamples) {
  quillmarsh::testing::PrivateNullSink daveSpeaker;
  quillmarsh::testing::PrivateNullSink carolSpeaker;
  quillmarsh::testing::PrivateNullSink speaker;
  quillmarsh::testing::PrivateSource microphone("module-sine-source", "frequency=600");
  if (!speaker.loaded() || !carolSpeaker.loaded() || !daveSpeaker.loaded() ||
      !microphone.loaded()) {
    std::cerr << "PulseAudio: " << speaker.error() << carolSpeaker.error() << microphone.error()
              << "\n";
    return std::nullopt;
  }
  quillmarsh::peers::RtpengineFixture relay({.mediaAddress = "127.0.0.2"});
  quillmarsh::peers::KamailioFixture kamailio(
      {.users = {{"alice", "alice-" + quillmarsh::peers::randomHex(8)},
                 {"carol", "carol-" + quillmarsh::peers::randomHex(8)},
                 {"dave", "dave-" + quillmarsh::peers::randomHex(8)},
                 {"erin", "erin-" + quillmarsh::peers::randomHex(8)}},
       .mediaRelayPort = relay.controlPort()});
  corvane::test::ScopedTrust trust(kamailio.caFile());
  quillmarsh::webrtc::GstMediaEngine engine;
  if (!phonesWaitFor([&] {
        try {
          quillmarsh::testing::awaitTask(engine.enumerateDevices());
          quillmarsh::testing::awaitTask(engine.selectAudioInput(microphone.name()));
          quillmarsh::testing::awaitTask(engine.selectAudioOutput(speaker.name()));
          return true;
        } catch (const quillmarsh::webrtc::MediaEngineError&) {
          return false;
        }
      })) {
    std::cerr << "the engine does not list the run's devices\n";
    return std::nullopt;
  }
  MonitorRecorder ours(speaker.monitorSource());
  MonitorRecorder carolHears(carolSpeaker.monitorSource());
  if (!ours.start() || !carolHears.start()) {
    std::cerr << "cannot record: " << ours.error() << carolHears.error() << "\n";
    return std::nullopt;
  }
  quillmarsh::peers::BaresipFixture dave({.user = kamailio.user("dave"),
                                          .domain = kamailio.domain(),
                                          .proxyPort = kamailio.udpPort(),
                                          .audioFile = options.speech,
                                          .environment = {{"PULSE_SINK", daveSpeaker.name()}}});
  // baresip takes one call at a time: carol's speech comes from erin, a second copy of dave.
  quillmarsh::peers::BaresipFixture erin({.user = kamailio.user("erin"),
                                          .domain = kamailio.domain(),
                                          .proxyPort = kamailio.udpPort(),
                                          .audioFile = options.speech,
                                          .environment = {{"PULSE_SINK", daveSpeaker.name()}}});
  quillmarsh::peers::BaresipFixture carol({.user = kamailio.user("carol"),
                                           .domain = kamailio.domain(),
                                           .proxyPort = kamailio.udpPort(),
                                           .environment = {{"PULSE_SINK", carolSpeaker.name()}}});
  Phone alice("alice", engine);
  corvane::UaSettings settings;
  settings.uri = kamailio.addressOf("alice");
  settings.webSocketUrl = kamailio.wssUrl();
  settings.transportType = corvane::TransportType::WS;
  settings.realm = kamailio.domain();
  settings.authorizationUser = "alice";
  settings.password = kamailio.user("alice").password;
  settings.displayName = "alice";
  settings.iceServers.clear();
  alice.helper.start(settings);
  auto registered = [](const quillmarsh::peers::BaresipFixture& phone) {
    return phone.logHas("200 OK") && phone.logHas("binding");
  };
  if (!phonesWaitFor([&] { return alice.registered() && registered(dave) && registered(erin) &&
                                registered(carol);
      })) {
    std::cerr << "registration failed:\n" << dave.log() << carol.log() << kamailio.log();
    return std::nullopt;
  }
  quillmarsh::testing::RtpLoss lossOnDave(loss, dave.rtpPorts());
  quillmarsh::testing::RtpLoss lossOnErin(loss, erin.rtpPorts());
  if (!lossOnDave.active() || !lossOnErin.active()) {
    std::cerr << lossOnDave.error() << lossOnErin.error() << "\n";
    return std::nullopt;
  }
  // Both calls at once: dave and erin answer and play the speech from its start.
  const std::size_t oursFrom = ours.sampleCount();
  const std::size_t carolFrom = carolHears.sampleCount();
  alice.helper.call(kamailio.addressOf("dave"), true);
  carol.command("dial", kamailio.addressOf("erin"));
  const std::size_t wanted = speechSamples + 8 * MonitorRecorder::kRate;
  if (!phonesWaitFor(
          [&] {
            return ours.sampleCount() >= oursFrom + wanted &&
                   carolHears.sampleCount() >= carolFrom + wanted;
          },
          std::chrono::seconds(30) + std::chrono::seconds(wanted / MonitorRecorder::kRate))) {
    std::cerr << "the recordings stopped\n";
    return std::nullopt;
  }
  Heard heard{ours.samples(oursFrom, oursFrom + wanted),
              carolHears.samples(carolFrom, carolFrom + wanted),
              lossOnDave.dropped() + lossOnErin.dropped()};
  if (const char* keep = std::getenv("CALL_AUDIO_KEEP")) {
    std::ofstream(std::string(keep) + "/carol.log") << carol.log();
    std::ofstream(std::string(keep) + "/erin.log") << erin.log();
  }
  for (const auto& call : alice.calls) call->hangup();
  carol.command("hangup");
  phonesWaitFor([&] {
    return std::all_of(alice.calls.begin(), alice.calls.end(), [&](const auto& call) {
      return alice.reached(call, corvane::CallStateEnum::ENDED) ||
             alice.reached(call, corvane::CallStateEnum::FAILED);
    });
  });
  alice.helper.stop();
  phonesWaitFor([&] { return !alice.helper.connected(); }, 5s);
  phonesSettle(200ms);
  return heard;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--speech") {
      options.speech = value;
    } else if (key == "--reference") {
      options.reference = value;
    } else if (key == "--runs") {
      options.runs = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--loss") {
      options.losses.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (!item.empty()) options.losses.push_back(std::atoi(item.c_str()));
      }
    } else {
      return std::nullopt;
    }
  }
  if (options.speech.empty() || options.reference.empty() || options.losses.empty())
    return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: call_audio_loss --speech S.wav --reference R.raw [--loss 0,5,15] "
                 "[--runs N]\n";
    return 2;
  }
  quillmarsh::testing::testApplication();
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) {
    std::cerr << "refusing to run outside the private network: " << *problem << "\n";
    return 2;
  }
  std::ifstream file(options->reference, std::ios::binary);
  std::vector<std::int16_t> speech;
  for (std::int16_t sample; file.read(reinterpret_cast<char*>(&sample), 2);) speech.push_back(sample);
  if (speech.size() < MonitorRecorder::kRate) {
    std::cerr << "the reference " << options->reference << " holds less than a second\n";
    return 2;
  }
  std::printf("%-6s %-4s %-24s %-24s %s\n", "loss", "run", "baresip: dropouts, SNR",
              "Quillmarsh: dropouts, SNR", "packets dropped");
  int failures = 0;
  for (int loss : options->losses) {
    for (int run = 1; run <= options->runs; ++run) {
      std::optional<Heard> heard;
      try {
        heard = measure(*options, loss, speech.size());
      } catch (const std::exception& error) {
        std::cerr << "loss " << loss << " %: " << error.what() << "\n";
      }
      if (!heard) {
        ++failures;
        std::printf("%-6d %-4d (no measurement)\n", loss, run);
        continue;
      }
      if (const char* keep = std::getenv("CALL_AUDIO_KEEP")) {
        // What each one played, beside the reference, for a look or a listen.
        const std::string stem = std::string(keep) + "/loss" + std::to_string(loss) + "-run" +
                                 std::to_string(run);
        std::ofstream(stem + "-baresip.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(heard->carol.data()),
                   std::streamsize(heard->carol.size() * 2));
        std::ofstream(stem + "-quillmarsh.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(heard->ours.data()),
                   std::streamsize(heard->ours.size() * 2));
      }
      const Quality carol = qualityOf(speech, heard->carol);
      const Quality ours = qualityOf(speech, heard->ours);
      auto cell = [](const Quality& q) {
        char text[64];
        if (!q.aligned) return std::string("(speech not found)");
        std::snprintf(text, sizeof text, "%5.1f %%, %5.1f dB", 100 * q.dropouts, q.segmentalSnr);
        return std::string(text);
      };
      std::printf("%-6s %-4d %-24s %-24s %llu\n", (std::to_string(loss) + " %").c_str(), run,
                  cell(carol).c_str(), cell(ours).c_str(),
                  static_cast<unsigned long long>(heard->dropped));
      std::fflush(stdout);
    }
  }
  return failures ? 1 : 0;
}
