// One call held up for five minutes (label "soak", not in the default run): statistics polled
// every second, a tone inserted every ten, a hold and resume every minute. The process's resident
// memory is sampled throughout and may grow only by a small bound after the first half minute.
#include <fstream>

#include "gst_call_fixture.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the call fixture and its helpers

constexpr auto kSoakDuration = 300s;
constexpr auto kWarmUp = 30s;
constexpr double kAllowedGrowthMiB = 16;

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

TEST_F(GstMediaEngineTest, OneCallForFiveMinutesKeepsItsMemoryBounded) {
  ASSERT_NO_FATAL_FAILURE(call());
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double warm = 0, peak = 0;
  int seconds = 0, holds = 0;
  std::size_t tones = 0;
  while (Clock::now() - start < kSoakDuration) {
    QDeadlineTimer second(1000);
    spinUntil([&] { return second.hasExpired(); }, 2s);
    ++seconds;
    auto reports = await(b_.pc->getStats());
    ASSERT_GE(statValue(reports, "inbound-rtp", "packetsReceived"), 0);
    if (seconds % 10 == 0) {
      a_.sender->dtmfSender()->insertDTMF("5", 100, 70);
      ++tones;
    }
    if (seconds % 60 == 30) {
      negotiate(a_, b_, [](std::string sdp) { return withDirection(std::move(sdp), "sendonly"); });
      negotiate(a_, b_, [](std::string sdp) { return withDirection(std::move(sdp), "sendrecv"); });
      ++holds;
    }
    const double now = residentMiB();
    if (Clock::now() - start >= kWarmUp && warm == 0) warm = now;
    peak = std::max(peak, now);
    if (seconds % 30 == 0) {
      std::printf("soak %3d s: resident %.1f MiB, %zu tones received, %d holds\n", seconds, now,
                  b_.dtmf.size(), holds);
      std::fflush(stdout);
    }
  }
  const double end = residentMiB();
  std::printf("soak: resident after warm-up %.1f MiB, at the end %.1f MiB, peak %.1f MiB\n", warm,
              end, peak);
  EXPECT_LE(end - warm, kAllowedGrowthMiB) << "memory grew during the call";
  EXPECT_GE(b_.dtmf.size() + 1, tones) << "tones were lost";
  EXPECT_GT(receivedLevel(a_, 0.1), 0.1) << "the call no longer carries audio";
}

}  // namespace
}  // namespace quillmarsh::webrtc
