// The voicemail screen's model over the real player (GstAudioFilePlayer) into a null sink of the
// test's own, heard on its monitor; and one load through the real account repository against
// the local platform's seeded mailbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include <QTest>

#include "core/diagnostics/app_log.h"
#include "features/auth/data/repository_test_support.h"
#include "quillmarsh/testing/audio_capture.h"
#include "voicemail_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::MonitorRecorder;
using testing::PrivateNullSink;
using testing::voicemailFolders;

// Samples are counted at the recorder's own rate, so the generated tone and the waits measured in
// samples share one time base.
constexpr int kRate = MonitorRecorder::kRate;

// A mono 16-bit WAV file of a sine tone.
QByteArray toneWav(double frequency, double seconds) {
  // The cast drops a fraction of a sample, and both size fields below are computed from this n, so
  // they agree with the samples actually written.
  const int n = int(seconds * kRate);
  QByteArray bytes;
  // WAV fields are little-endian, so the low byte goes first: 16 is written as 10 00 00 00 in hex.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.append(char((v >> (8 * i)) & 0xff));
  };
  auto put16 = [&](std::uint16_t v) {
    bytes.append(char(v & 0xff));
    bytes.append(char(v >> 8));
  };
  bytes.append("RIFF");
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header plus 2n bytes of samples,
  // less 8, is 36 + 2n.
  put32(36 + 2 * n);
  bytes.append("WAVEfmt ");
  // A 16-byte format block follows: PCM, one channel, the sample rate, 2 bytes per sample giving 2
  // * kRate bytes per second, a 2-byte frame and 16 bits.
  put32(16);
  put16(1);
  put16(1);
  put32(kRate);
  put32(2 * kRate);
  put16(2);
  put16(16);
  bytes.append("data");
  put32(2 * n);
  for (int i = 0; i < n; ++i) {
    // Half of full scale peaks near 16384, far above the level of 1000 that the tests listen for.
    const double value = 0.5 * std::sin(2 * std::numbers::pi * frequency * i / kRate);
    // Going through int16_t keeps the two's complement bits of negative samples, so -1 is stored
    // as ff ff.
    put16(std::uint16_t(std::int16_t(std::lround(value * 32767))));
  }
  return bytes;
}

// The details come by value, so the coroutine frame owns its copy and does not depend on the
// caller's object.
QCoro::Task<VoicemailDetails> answerWith(VoicemailDetails details) {
  co_return details;
}
QCoro::Task<> finished() {
  co_return;
}

class VoicemailPlaybackMediaTest : public ::testing::Test {
 protected:
  // The sink has to exist before its monitor can be recorded. Waiting for a tenth of a second of
  // samples proves that the recording is running, so a later silence means that nothing played. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(sink.loaded()) << sink.error();
    ASSERT_TRUE(recorder.start()) << recorder.error();
    ASSERT_TRUE(recorder.waitForSamples(kRate / 10, std::chrono::seconds(10)));
  }

  // The model keeps pointers to the fixture's log, so it must be gone before the fixture is. The
  // tests hold it in a local variable, which ensures that.
  std::unique_ptr<VoicemailScreenModel> makeModel(
      std::function<QCoro::Task<VoicemailDetails>(QString)> load) {
    VoicemailScreenOptions options;  // the real player
    options.files.temporaryFolder = [path = audio.path()] { return testing::folderTask(path); };
    options.files.log = &log;
    options.log = &log;
    VoicemailScreenCallbacks callbacks;
    callbacks.onFolderChange = [](QString, QString) { return finished(); };
    callbacks.onDeleteForever = [](QString) { return finished(); };
    callbacks.onCall = [](QString, QString, QString) {};
    callbacks.loadDetails = std::move(load);
    return std::make_unique<VoicemailScreenModel>(std::move(callbacks), std::move(options));
  }

  // The order of these members matters: the recorder is built from the sink's monitor and the log
  // from the support folder's path, so each source is declared first and destroyed last.
  PrivateNullSink sink;
  MonitorRecorder recorder{sink.monitorSource()};
  QTemporaryDir support;
  AppLog log{AppLogOptions{nullptr, support.path()}};
  QTemporaryDir audio;
};

TEST_F(VoicemailPlaybackMediaTest, AMessagePlaysToItsEndAndItsFileGoesWithTheScreen) {
  VoicemailDetails details;
  details.messageId = "m1";
  details.audio = VoicemailAudio{toneWav(440, 0.8), QStringLiteral("audio/wav")};
  auto model = makeModel([details](QString) { return answerWith(details); });
  model->setMessages({testing::message("m1", "Grace Hopper", "saved", 800)});
  // qWaitFor runs the event loop between checks, which lets the load and the player make progress.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->audioReady(); }, 10000))
      << qPrintable(model->shownError());
  EXPECT_EQ(voicemailFolders(audio.path()).size(), 1);
  // The player's own length replaces the message's.
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->effectiveDuration() > 700ms; }, 5000));
  // The tone lasts 800 ms, so the two bounds leave 100 ms either way.
  EXPECT_LT(model->effectiveDuration(), 900ms);
  // Nothing plays by itself.
  const std::size_t quiet = recorder.sampleCount();
  QTest::qWait(300);
  EXPECT_FALSE(recorder.firstAbove(quiet, 1000).has_value());

  // A fresh mark makes the search below start after the silent stretch just checked.
  const std::size_t before = recorder.sampleCount();
  model->togglePlayback();
  std::optional<std::size_t> onset;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (onset = recorder.firstAbove(before, 1000)).has_value(); }, 5000))
      << "nothing was heard";
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->playing(); }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->position() > 150ms; }, 5000));
  // At 150 ms of roughly 800 ms the progress is about 0.19, so 0.1 leaves room for a slightly
  // different length.
  EXPECT_GT(model->progress(), 0.1);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return model->playerState() == AudioPlayerState::completed; }, 5000));
  // On completion the position is exactly the full length, not the last one reported on the way
  // there.
  EXPECT_EQ(model->position(), model->effectiveDuration());
  EXPECT_DOUBLE_EQ(model->progress(), 1.0);

  // Again, from the start.
  const std::size_t again = recorder.sampleCount();
  model->togglePlayback();
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.firstAbove(again, 1000).has_value(); }, 5000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->playing(); }, 5000));
  // A replay that had stayed at the end would still stand near 800 ms.
  EXPECT_LT(model->position(), 700ms);

  model.reset();  // the screen closes while it plays
  // The file is removed by work that outlives the model, so the event loop has to run before the
  // folder is gone.
  EXPECT_TRUE(QTest::qWaitFor([&] { return voicemailFolders(audio.path()).isEmpty(); }, 5000));
}

TEST_F(VoicemailPlaybackMediaTest, TheSeededMessageLoadsThroughTheAccountRepository) {
  testing::NetworkFixture env;
  ASSERT_TRUE(env.platform.isReady());
  QTemporaryDir folder;
  testing::RepositoryStack stack(env, env.storage, folder.path());
  const UserSession session = testing::awaitTask(
      stack.repository->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, false));
  auto repository = stack.repository;
  // The load runs later from the event loop, so the lambda holds its own copies of the repository
  // handle and the session.
  auto model = makeModel([repository, session](QString id) {
    return repository->loadVoicemailDetails(std::move(id), session);
  });
  // Just the id reaches the repository, so it must match the seeded message; the name, number and
  // length here serve the model's list.
  VoicemailMessage seeded = testing::message("msg-1", "Grace Hopper", "new", 12000);
  seeded.callerNumber = "1002";
  model->setMessages({seeded});
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->audioReady(); }, 15000))
      << qPrintable(model->shownError());
  EXPECT_EQ(model->transcriptText(), "Call me back about the compiler.");
  EXPECT_EQ(model->shownError(), "");
  EXPECT_EQ(voicemailFolders(audio.path()).size(), 1);
  // Its audio is as long as the message.
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->effectiveDuration() > 11900ms; }, 5000));
  // The message is given as 12000 ms, so the audio must lie within 100 ms of it.
  EXPECT_LT(model->effectiveDuration(), 12100ms);
  model.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return voicemailFolders(audio.path()).isEmpty(); }, 5000));
}

}  // namespace
}  // namespace quillmarsh
