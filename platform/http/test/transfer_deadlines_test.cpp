/*
 * Replays scripted exchanges against a TransferDeadlines object on a fake clock and checks which
 * time-out fires and when. Each table row gives the limits, whether the request has a body, and a
 * script of events and waits; the parameterised test runs the script word by word and records each
 * callback with the clock's elapsed time. Time passes through clock.advance rather than by
 * sleeping, so the moment of firing can be compared exactly. A separate test asks which time-out
 * applies in each phase without moving the clock.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "transfer_deadlines.h"

namespace quillmarsh::detail {
namespace {

using namespace std::chrono_literals;

// The script is split at white space and run from left to right. A row without an expected kind
// demands that nothing fires, and firedAtMs is then not read.
struct DeadlineCase {
  std::string name;
  TransferDeadlines::Limits limits;
  bool hasBody;
  // Events the exchange reports, and "+N" to let N ms pass.
  std::string script;
  std::optional<HttpFailureKind> expected;
  // Milliseconds since start when the expected time-out fired.
  long long firedAtMs;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) { *out << c.name; }

// Connect, send and receive limit, in that order. All three differ, so the moment of firing also
// tells which limit ran out.
const TransferDeadlines::Limits kLimits{100ms, 200ms, 300ms};

class TransferDeadlinesTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(TransferDeadlinesTest, FiresTheTimeOutOfThePhaseItStalledIn) {
  const DeadlineCase& c = GetParam();
  FakeClock clock;
  std::vector<std::pair<HttpFailureKind, Micros>> fired;
  TransferDeadlines deadlines(clock, c.limits, c.hasBody, [&](HttpFailureKind kind) {
    fired.emplace_back(kind, clock.elapsed());
  });

  std::istringstream words(c.script);
  for (std::string word; words >> word;) {
    if (word[0] == '+') {
      clock.advance(std::chrono::milliseconds(std::stoll(word.substr(1))));
    } else if (word == "start") {
      deadlines.start();
    } else if (word == "connected") {
      deadlines.connected();
    } else if (word == "sendProgress") {
      deadlines.sendProgress();
    } else if (word == "sent") {
      deadlines.requestSent();
    } else if (word == "received") {
      deadlines.receiveProgress();
    } else if (word == "head") {
      deadlines.headArrived();
    } else if (word == "finish") {
      deadlines.finish();
    } else {
      // A misspelt step ends the test, since skipping it would let a row pass without its
      // scenario.
      FAIL() << "unknown step " << word;
    }
  }

  if (!c.expected) {
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(fired.empty()) << httpFailureKindName(fired.front().first);
    return;
  }
  // A second callback fails the row too, and an empty list has to stop here before fired[0] is
  // read.
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, *c.expected);
  EXPECT_EQ(fired[0].second, std::chrono::milliseconds(c.firedAtMs));
}

// The expected moment is the last restart of the running limit plus that limit.
// BodyProgressRestartsTheSendTimeOut has progress at 10, 160 and 310 ms, so the 200 ms send limit
// ends at 510. AnswerStopsArriving, past its head, restarts at 500 and fires at 800.
// TlsHandshakeDoneThenNoAnswer stops at 389 ms, one short of 90 + 300. Row names become part of
// the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Phases, TransferDeadlinesTest,
    ::testing::Values(
        DeadlineCase{"NoConnection", kLimits, false, "start +99 +1", HttpFailureKind::connectionTimeout, 100},
        DeadlineCase{"ConnectedButBodyStalls", kLimits, true, "start +50 connected +200",
                     HttpFailureKind::sendTimeout, 250},
        DeadlineCase{"BodyProgressRestartsTheSendTimeOut", kLimits, true,
                     "start +10 sendProgress +150 sendProgress +150 sendProgress +200",
                     HttpFailureKind::sendTimeout, 510},
        DeadlineCase{"NoAnswerAfterTheRequest", kLimits, false, "start +10 sent +300",
                     HttpFailureKind::receiveTimeout, 310},
        DeadlineCase{"AnswerStopsArriving", kLimits, false,
                     "start sent +250 received head +250 received +300",
                     HttpFailureKind::receiveTimeout, 800},
        // The head must be whole within one receive time-out, however often a byte of it comes.
        DeadlineCase{"HeadDripsPastTheReceiveTimeOut", kLimits, false,
                     "start +10 sent +100 received +100 received +100 received +100 received",
                     HttpFailureKind::receiveTimeout, 310},
        DeadlineCase{"HeadDripsAfterAnEarlyAnswer", kLimits, true,
                     "start connected +50 received +100 received +100 received +100 received",
                     HttpFailureKind::receiveTimeout, 350},
        DeadlineCase{"HeadInTimeThenTheBodyKeepsComing", kLimits, false,
                     "start sent +290 received head +290 received +290 received +290 received",
                     std::nullopt, 0},
        DeadlineCase{"BodySentThenSilence", kLimits, true, "start sendProgress +100 sent +300",
                     HttpFailureKind::receiveTimeout, 400},
        DeadlineCase{"AnswerBeforeTheSentSignal", kLimits, false, "start +50 received +300",
                     HttpFailureKind::receiveTimeout, 350},
        DeadlineCase{"TlsHandshakeDoneThenNoAnswer", kLimits, false, "start +90 connected +299",
                     std::nullopt, 0},
        DeadlineCase{"FinishedExchangeNeverTimesOut", kLimits, false, "start sent finish +10000",
                     std::nullopt, 0},
        DeadlineCase{"UnsetConnectLimit", {std::nullopt, 200ms, 300ms}, false, "start +100000",
                     std::nullopt, 0},
        DeadlineCase{"ZeroMeansNoLimit", {0ms, 0ms, 300ms}, true,
                     "start +100000 sendProgress +100000 sent +300", HttpFailureKind::receiveTimeout,
                     200300},
        DeadlineCase{"LateSignalsAfterFinishDoNothing", kLimits, false,
                     "start finish connected sent received +10000", std::nullopt, 0}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) { return info.param.name; });

// The body flag must be true here: without a body, connecting would not lead into the send phase.
TEST(TransferDeadlines, NamesTheTimeOutOfTheCurrentPhase) {
  FakeClock clock;
  TransferDeadlines deadlines(clock, kLimits, true, [](HttpFailureKind) {});
  deadlines.start();
  EXPECT_EQ(deadlines.timeoutKind(), HttpFailureKind::connectionTimeout);
  deadlines.connected();
  EXPECT_EQ(deadlines.timeoutKind(), HttpFailureKind::sendTimeout);
  deadlines.requestSent();
  EXPECT_EQ(deadlines.timeoutKind(), HttpFailureKind::receiveTimeout);
}

}  // namespace
}  // namespace quillmarsh::detail
