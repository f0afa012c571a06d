/*
 * Checks how numbers are written in exponential form and how audio devices, streams and WebRTC
 * statistics become JSON entries of an AppLog. The probe writes only while capture is on, so tests
 * that expect entries turn it on first and then read back what was logged. Identifiers are
 * compared through tokens made by the same log's redactor. A fake clock drives the periodic
 * sampler, so time moves only when a test advances it, and the sampler's source can answer at
 * once, wait or fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <QCoro/QCoroTask>

#include "core/diagnostics/windows_audio_diagnostics.h"
#include "qstring_printer.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using webrtc::RTCStatsReport;

struct ExponentCase {
  double value;
  const char* text;
};

// With five digits after the point, six significant digits remain. The exponent is not padded as
// printf would do it: 1.25 gives e+0, not e+00. Negative zero loses its sign.
TEST(ToExponentialTest, WritesTheExactValueWithTiesAwayFromZero) {
  const ExponentCase cases[] = {
      {1.25, "1.25000e+0"},
      {0.0034, "3.40000e-3"},
      {120, "1.20000e+2"},
      {0.5, "5.00000e-1"},
      {1234565, "1.23457e+6"},  // an exact tie: away from zero (printf says 1.23456e+6)
      {-1234565, "-1.23457e+6"},
      {2.000005, "2.00000e+0"},  // below the tie in binary (2.0000049999...)
      {1.000005, "1.00001e+0"},  // above it (1.0000050000...03)
      {999999.5, "1.00000e+6"},  // the carry moves the exponent
      {0, "0.00000e+0"},
      {-0.0, "0.00000e+0"},
      {1e21, "1.00000e+21"},
      {5e-324, "4.94066e-324"},
      {1.7976931348623157e308, "1.79769e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(toExponential(c.value, 5), c.text) << c.value;
  // 2.5 is an exact tie between 2 and 3, and rounding to even would give 2. With no digits after
  // the point, the point itself is left out.
  EXPECT_EQ(toExponential(2.5, 0), "3e+0");
  // Values that are not finite are written as words, whatever the number of digits.
  EXPECT_EQ(toExponential(std::nan(""), 5), "NaN");
  EXPECT_EQ(toExponential(-std::numeric_limits<double>::infinity(), 5), "-Infinity");
}

class WindowsAudioDiagnosticsTest : public ::testing::Test {
 protected:
  // The declaration order matters: the log takes the clock's address and the probe takes the log,
  // so each must be built before its user and destroyed after it.
  FakeClock clock;
  AppLog log{AppLogOptions{&clock}};
  WindowsAudioDiagnostics probe{log};

  void capture(bool on) {
    QCoro::waitFor(log.setCapture({.enabled = on, .level = LogSeverity::debug}));
  }
  // The probe entries written so far.
  std::vector<AppLogEntry> probes() {
    std::vector<AppLogEntry> found;
    for (const auto& entry : log.entries()) {
      // An entry without an operation counts as empty and is left out, as is any entry that did
      // not come from the probe.
      if (entry.operation().value_or("").startsWith("audioProbe.")) found.push_back(entry);
    }
    return found;
  }
  // Gives a null Json when nothing has been written, so a comparison fails cleanly instead of
  // reading the back of an empty vector.
  Json lastData() {
    auto all = probes();
    return all.empty() ? Json() : parseJson(all.back().message().toStdString());
  }
  // Asks the log's own redactor, so expected values follow its tokens instead of hard-coding them.
  QString tokenOf(const char* id) { return log.redactor().correlation(id); }
};

TEST_F(WindowsAudioDiagnosticsTest, TokensHideIdentifiersButKeepNoneAndSystem) {
  EXPECT_EQ(probe.token(std::nullopt), "none");
  EXPECT_EQ(probe.token(""), "none");
  EXPECT_EQ(probe.token("system"), "system");
  const QString token = probe.token("alsa_input.usb-Jabra");
  EXPECT_TRUE(token.startsWith("ref_")) << token.toStdString();
  // The prefix ref_ takes 4 characters, which leaves 12 for the token itself.
  EXPECT_EQ(token.size(), 16);
  // Equal identifiers must give equal tokens, or entries about the same device could not be
  // matched.
  EXPECT_EQ(probe.token(std::string("alsa_input.usb-Jabra")), token);
  EXPECT_NE(probe.token("alsa_input.other"), token);
}

TEST_F(WindowsAudioDiagnosticsTest, WithCaptureOffNothingIsWrittenAndObserveStillYields) {
  capture(false);
  probe.event("devices.enumerated", {{"a", 1}});
  probe.devices("devices.enumerated", {{"mic", "g", "audioinput", "Mic"}});
  probe.stats("call.stats.x", {{"t", "transport", 0, {}}});
  // With capture on, a null stream would produce an entry saying that the track state is
  // unavailable; here even that must not appear.
  probe.stream("call.localStream", nullptr);
  int runs = 0;
  auto action = [&]() -> QCoro::Task<int> {
    ++runs;
    co_return 42;
  };
  // Turning capture off may drop the entries but not the work: the action still has to run exactly
  // once and its result has to come back.
  EXPECT_EQ(QCoro::waitFor(probe.observe("route.output", action, {{"endpoint", "x"}})), 42);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(probes().empty());
}

TEST_F(WindowsAudioDiagnosticsTest,
       EntriesAreInfoOfSourceAudioAndOnlyThePeriodicOnesAreNotRetained) {
  capture(true);
  // The flag is the expected retain value. The ending of a name does not decide it:
  // call.trackState is not retained, while test.trackState is.
  const std::pair<const char*, bool> names[] = {
      {"call.stats.ref_abc", false}, {"call.trackState", false}, {"test.stats", false},
      {"call.localStream", true},    {"test.trackState", true},  {"devices.enumerated", true}};
  for (const auto& [name, retain] : names) {
    probe.event(name, {{"name", name}});
    const auto entry = probes().back();
    EXPECT_EQ(entry.operation(), QString("audioProbe.") + name);
    EXPECT_EQ(entry.retain(), retain) << name;
    EXPECT_EQ(entry.level(), LogSeverity::info);
    EXPECT_EQ(entry.source(), LogSource::audio);
    EXPECT_EQ(parseJson(entry.message().toStdString()), Json({{"name", name}}));
  }
}

TEST_F(WindowsAudioDiagnosticsTest, ObserveWritesThePhasesAndPassesTheFailureOn) {
  capture(true);
  auto ok = []() -> QCoro::Task<> { co_return; };
  // The caller's data already has a phase key. Its value x is replaced by begin and then returned,
  // and the key keeps its first place.
  QCoro::waitFor(probe.observe("route.output", ok, {{"phase", "x"}, {"endpoint", "system"}}));
  auto all = probes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message(), R"({"phase":"begin","endpoint":"system"})");
  EXPECT_EQ(all[1].message(), R"({"phase":"returned","endpoint":"system"})");

  // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
  // raised inside the task and not by the call that creates it.
  auto failing = []() -> QCoro::Task<int> {
    throw std::runtime_error("device gone");
    co_return 0;
  };
  const Json data = {{"endpoint", "system"}};
  // Turns the exception into a value that can be compared. An empty string would mean that observe
  // swallowed the failure.
  auto run = [&]() -> QCoro::Task<std::string> {
    try {
      co_await probe.observe("route.output", failing, data);
    } catch (const std::runtime_error& error) {
      co_return std::string(error.what());
    }
    co_return std::string();
  };
  EXPECT_EQ(QCoro::waitFor(run()), "device gone");
  all = probes();
  ASSERT_EQ(all.size(), 4u);
  // Without a phase key in the data, phase is added at the end. The messages are compared as text,
  // so the key order counts.
  EXPECT_EQ(all[2].message(), R"({"endpoint":"system","phase":"begin"})");
  EXPECT_EQ(all[3].message(), R"({"endpoint":"system","phase":"threw"})");
}

TEST_F(WindowsAudioDiagnosticsTest, StreamDescribesTheAudioTracksOnly) {
  capture(true);
  auto mic =
      std::make_shared<webrtc::MediaStreamTrack>("t1", "audio", "Mic", Json{{"deviceId", "dev-1"}});
  // The device id is a number, not a string, so the requested endpoint is expected to be none.
  auto noDevice =
      std::make_shared<webrtc::MediaStreamTrack>("t2", "audio", "Other", Json{{"deviceId", 7}});
  // A disabled track is reported as appEnabled false and appMuted true.
  noDevice->setEnabled(false);
  auto camera = std::make_shared<webrtc::MediaStreamTrack>("v1", "video", "Cam");
  auto stream = std::make_shared<webrtc::MediaStream>(
      "s1", std::vector<webrtc::MediaStreamTrackPtr>{mic, camera, noDevice});
  probe.stream("call.localStream", stream);
  EXPECT_EQ(lastData(), Json({{"stream", tokenOf("s1")},
                              {"tracks",
                               {{{"ref", tokenOf("t1")},
                                 {"appEnabled", true},
                                 {"appMuted", false},
                                 {"requestedEndpoint", tokenOf("dev-1")}},
                                {{"ref", tokenOf("t2")},
                                 {"appEnabled", false},
                                 {"appMuted", true},
                                 {"requestedEndpoint", "none"}}}}}));
  probe.stream("call.localStream", nullptr);
  EXPECT_EQ(lastData(), Json({{"trackState", "unavailable"}}));
}

TEST_F(WindowsAudioDiagnosticsTest, DevicesCountsAndTokensTheAudioDevices) {
  capture(true);
  // The camera is ignored, which leaves two inputs and one output. The endpoints keep the order of
  // the list, and system stays readable.
  probe.devices("devices.enumerated", {{"mic", "g", "audioinput", "Mic"},
                                       {"cam", "g", "videoinput", "Cam"},
                                       {"spk", "g", "audiooutput", "Speaker"},
                                       {"system", "", "audioinput", "Default"}});
  EXPECT_EQ(lastData(), Json({{"inputs", 2},
                              {"outputs", 1},
                              {"endpoints",
                               {{{"kind", "audioinput"}, {"ref", tokenOf("mic")}},
                                {{"kind", "audiooutput"}, {"ref", tokenOf("spk")}},
                                {{"kind", "audioinput"}, {"ref", "system"}}}}}));
  // Searches the raw text, so the device id would be noticed in any field of the message.
  EXPECT_THAT(probes().back().message().toStdString(), ::testing::Not(::testing::HasSubstr("mic")));
}

TEST_F(WindowsAudioDiagnosticsTest, StatsKeepTheSelectedPairAndTheAudioReportsWithFixedKeys) {
  capture(true);
  const double inf = std::numeric_limits<double>::infinity();
  // CP1 is kept because T1 selects it, and CP2 is dropped. IN counts as audio through mediaType,
  // VIDEO falls out by its kind, and CODEC by its type despite being audio. MS stays although its
  // kind says video.
  const std::vector<RTCStatsReport> reports = {
      {"T1", "transport", 0, {{"selectedCandidatePairId", "CP1"}, {"dtlsState", "connected"}}},
      {"T2", "transport", 0, {{"iceState", "checking"}}},
      {"CP1", "candidate-pair", 0, {{"state", "succeeded"}, {"bytesSent", 1234565}}},
      {"CP2", "candidate-pair", 0, {{"state", "waiting"}}},
      {"MS",
       "media-source",
       0,
       {{"audioLevel", 0.5}, {"trackIdentifier", "track-1"}, {"kind", "video"}}},
      {"OUT",
       "outbound-rtp",
       0,
       {{"kind", "audio"},
        {"packetsSent", 120},
        {"jitter", inf},
        {"mediaSourceId", "MS"},
        {"state", "disconnected"}}},
      {"IN",
       "inbound-rtp",
       0,
       {{"mediaType", "audio"}, {"packetsLost", "many"}, {"jitter", 0.0034}}},
      {"VIDEO", "inbound-rtp", 0, {{"kind", "video"}, {"packetsReceived", 3}}},
      {"CODEC", "codec", 0, {{"kind", "audio"}}},
      {"TRACK", "track", 0, {{"kind", "audio"}, {"audioLevel", std::nan("")}}},
  };
  probe.stats("call.stats.ref_x", reports);
  // The count covers all ten reports given, though only seven are written. Numbers become
  // exponential text, so 1234565 turns into 1.23457e+6, and ids become tokens. Infinity, NaN and
  // the text many, given where a number belongs, are left out with their keys. T2 has no key that
  // is kept, so just its type and ref remain.
  EXPECT_EQ(lastData(),
            Json({{"reportCount", 10},
                  {"reports",
                   {{{"type", "transport"},
                     {"ref", tokenOf("T1")},
                     {"selectedCandidatePairId", tokenOf("CP1")},
                     {"dtlsState", "connected"}},
                    {{"type", "transport"}, {"ref", tokenOf("T2")}},
                    {{"type", "candidate-pair"},
                     {"ref", tokenOf("CP1")},
                     {"bytesSent", "1.23457e+6"},
                     {"state", "succeeded"}},
                    {{"type", "media-source"},
                     {"ref", tokenOf("MS")},
                     {"audioLevel", "5.00000e-1"},
                     {"trackIdentifier", tokenOf("track-1")}},
                    {{"type", "outbound-rtp"},
                     {"ref", tokenOf("OUT")},
                     {"packetsSent", "1.20000e+2"},
                     {"mediaSourceId", tokenOf("MS")}},
                    {{"type", "inbound-rtp"}, {"ref", tokenOf("IN")}, {"jitter", "3.40000e-3"}},
                    {{"type", "track"}, {"ref", tokenOf("TRACK")}}}}}));
}

// -------------------------------------------------------------------------------------------------

class WindowsAudioStatsProbeTest : public WindowsAudioDiagnosticsTest {
 protected:
  // Counts the calls of the sampler's callback, while sourceCalls counts the requests to the
  // source. The two differ when a request fails, is still waiting or is discarded.
  int samples = 0;
  int sourceCalls = 0;
  // While set, the source waits on it; when null, the source answers at once with one report.
  std::shared_ptr<Completer<std::vector<RTCStatsReport>>> pending;
  bool failSource = false;

  // The callbacks capture this fixture, so the sampler must not outlive it.
  std::unique_ptr<WindowsAudioStatsProbe> makeProbe() {
    return std::make_unique<WindowsAudioStatsProbe>(
        [this] { ++samples; }, "call.stats.ref_call",
        [this]() -> QCoro::Task<std::vector<RTCStatsReport>> {
          ++sourceCalls;
          if (failSource) throw std::runtime_error("no connection");
          if (pending) {
            // The local copy keeps the completer alive while the coroutine waits, even if the test
            // replaces pending meanwhile.
            auto waiting = pending;
            co_return co_await waiting->future();
          }
          co_return std::vector<RTCStatsReport>{{"T", "transport", 0, {}}};
        },
        probe, clock);
  }
};

TEST_F(WindowsAudioStatsProbeTest, SamplesEveryTwoSecondsWhileCaptureIsOn) {
  capture(true);
  auto sampler = makeProbe();
  // The first sample comes after a full period and not on creation: nothing at 1999 ms, one
  // request at 2000 ms.
  clock.advance(1999ms);
  EXPECT_EQ(sourceCalls, 0);
  clock.advance(1ms);
  EXPECT_EQ(sourceCalls, 1);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(probes().back().operation(), "audioProbe.call.stats.ref_call");
  EXPECT_FALSE(probes().back().retain());
  EXPECT_EQ(lastData()["reportCount"], 1);
  capture(false);
  clock.advance(2s);
  EXPECT_EQ(sourceCalls, 1) << "no sample while capture is off";
  capture(true);
  failSource = true;
  clock.advance(2s);
  // A failed request still leaves an entry, but the callback is not called, so samples stays at 1.
  EXPECT_EQ(lastData(), Json({{"stats", "unavailable"}}));
  EXPECT_EQ(samples, 1);
  failSource = false;
  clock.advance(2s);
  EXPECT_EQ(samples, 2) << "sampling goes on after a failure";
}

TEST_F(WindowsAudioStatsProbeTest, ASlowSourceSkipsTicksAndCloseDiscardsTheSampleInFlight) {
  capture(true);
  auto sampler = makeProbe();
  pending = std::make_shared<Completer<std::vector<RTCStatsReport>>>();
  clock.advance(2s);
  // Two more ticks fall into these four seconds, and both are skipped because the first request is
  // still open.
  clock.advance(4s);
  EXPECT_EQ(sourceCalls, 1) << "ticks while a sample waits are skipped";
  // Cleared before completing, so that the next tick gets an immediate answer instead of waiting
  // again.
  auto first = std::exchange(pending, nullptr);
  first->complete({});
  EXPECT_EQ(samples, 1);
  // Skipped ticks are not made up for: one more period brings one more request.
  clock.advance(2s);
  EXPECT_EQ(sourceCalls, 2);

  pending = std::make_shared<Completer<std::vector<RTCStatsReport>>>();
  clock.advance(2s);
  const auto written = probes().size();
  sampler->close();
  // Closing twice must be harmless.
  sampler->close();
  pending->complete({});
  EXPECT_EQ(probes().size(), written) << "the sample in flight is discarded";
  EXPECT_EQ(samples, 2);
  clock.advance(10s);
  // The three requests are the slow one, the immediate one and the one open at close. Ten seconds
  // would have brought five more.
  EXPECT_EQ(sourceCalls, 3);
  sampler.reset();
}

}  // namespace
}  // namespace quillmarsh
