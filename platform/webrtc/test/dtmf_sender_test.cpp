/*
 * Drives an RTCDTMFSender against a fake output and a fake clock, so tone timing is checked to the
 * millisecond without real waiting. A test inserts tones, advances clock_ so that the sender's
 * timed steps run, then compares played(), a text form of what output_ recorded. Tones start only
 * once the clock moves, so played() is read after an advance.
 */
#include <gtest/gtest.h>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;

class RTCDTMFSenderTest : public ::testing::Test {
 protected:
  // A tone that still plays has no "-stop" part. Counts are divided by 1000 to give milliseconds:
  // 150000 prints as 150.
  std::string played() const {
    std::string text;
    for (const auto& tone : output_->tones) {
      text += tone.tone;
      text += '@';
      text += std::to_string(tone.started.count() / 1000);
      if (tone.stopped) {
        text += '-';
        text += std::to_string(tone.stopped->count() / 1000);
      }
      text += " ";
    }
    return text;
  }

  // Declared first because output_ and sender_ are built from it.
  FakeClock clock_;
  std::shared_ptr<FakeDtmfOutput> output_ = std::make_shared<FakeDtmfOutput>(clock_);
  RTCDTMFSender sender_{output_, clock_};
};

TEST_F(RTCDTMFSenderTest, PlaysEachToneForItsDurationThenPausesForTheGap) {
  std::vector<std::string> changes;
  sender_.onToneChange = [&](const std::string& tone) { changes.push_back(tone); };
  sender_.insertDTMF("1a#", 100, 50);
  EXPECT_EQ(sender_.toneBuffer(), "1A#");
  EXPECT_TRUE(output_->tones.empty()) << "the first tone starts a turn later";
  clock_.advance(1s);
  // Starts lie 150 ms apart: 100 of tone plus 50 of gap.
  EXPECT_EQ(played(), "1@0-100 A@150-250 #@300-400 ");
  EXPECT_EQ(changes, (std::vector<std::string>{"1", "A", "#", ""}));
  EXPECT_EQ(sender_.toneBuffer(), "");
}

TEST_F(RTCDTMFSenderTest, ClampsDurationAndGapAndPausesTwoSecondsForAComma) {
  sender_.insertDTMF("1,2", 20, 10);
  clock_.advance(3s);
  // Duration 20 is raised to 40 and gap 10 to 30, so "2" starts at 40 + 30 + 2000 = 2070.
  EXPECT_EQ(played(), "1@0-40 2@2070-2110 ");
  sender_.insertDTMF("3", 9000, 0);
  clock_.advance(10s);
  EXPECT_EQ(output_->tones.back().stopped.value() - output_->tones.back().started, 6000ms);
}

TEST_F(RTCDTMFSenderTest, ANewInsertReplacesWhatIsLeftOfTheBuffer) {
  sender_.insertDTMF("123", 100, 100);
  clock_.advance(50ms);  // tone 1 plays
  sender_.insertDTMF("9", 100, 100);
  clock_.advance(2s);
  // "9" waits for tone 1 to end at 100 and for the gap of 100; "2" and "3" are dropped.
  EXPECT_EQ(played(), "1@0-100 9@200-300 ");
}

TEST_F(RTCDTMFSenderTest, RefusesUnknownTonesAndASenderThatCannotSend) {
  EXPECT_THROW(sender_.insertDTMF("12x"), MediaEngineError);
  // One unknown tone refuses the whole string, the valid "1" and "2" included.
  EXPECT_EQ(sender_.toneBuffer(), "");
  output_->available = false;
  try {
    sender_.insertDTMF("1");
    FAIL() << "no error";
  } catch (const MediaEngineError& error) {
    EXPECT_EQ(error.name(), "InvalidStateError");
  }
  clock_.advance(1s);
  EXPECT_TRUE(output_->tones.empty());
}

TEST_F(RTCDTMFSenderTest, DestroyingTheSenderEndsTheToneThatPlays) {
  {
    // A sender of its own, so that leaving the block destroys it 100 ms into a 500 ms tone.
    RTCDTMFSender sender(output_, clock_);
    sender.insertDTMF("5", 500, 100);
    clock_.advance(100ms);
  }
  clock_.advance(1s);
  ASSERT_EQ(output_->tones.size(), 1u);
  EXPECT_EQ(output_->tones[0].stopped, 100ms);
}

}  // namespace
}  // namespace quillmarsh::webrtc
