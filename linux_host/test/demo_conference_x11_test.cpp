// A three-way conference through the program's real window on the stack `scripts/run` starts
// (local_platform --demo): the program `quillmarsh` under Xvfb with openbox, configured by nothing
// but the variables the demo prints, in a private profile and keyring, on the run's audio devices
// (it takes the first listed: the null sink and its monitor), with a 440 Hz tone played into that
// sink as Ada's voice. Ada calls 1002 (Grace's phone, 660 Hz), adds 1003 (Katherine's phone,
// 880 Hz) with "Add call", and merges: on the demo's conference bridge each of the three hears the
// other two (Ada's speaker carries 660 and 880 Hz; each phone says which tones it hears on its
// call with the bridge), the conference panel lists both callers, and "End all" leaves no call on
// the bridge. And a call to 1002 rings with Grace's ringback (440 Hz + 480 Hz, her phone's early
// media) on Ada's speaker before Grace answers, then carries her tone alone. What the window shows
// is read from its accessibility tree; keys and clicks go through xdotool. In the private loopback
// network; real clock, every wait bounded.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>

#include <quillmarsh/testing/audio_capture.h>

#include <optional>
#include <set>
#include <string>

#include "demo_window_test_support.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::MonitorRecorder;

constexpr int kAdasTone = 440;
constexpr int kGracesTone = 660;
constexpr int kKatherinesTone = 880;

class DemoConferenceTest : public DemoWindowTest {};

// The tones the phone of SIP user `user` said it hears on its latest call with a conference.
std::optional<std::set<int>> heardOnTheBridge(DemoStack& demo, const QString& user) {
  static const QRegularExpression conference(QStringLiteral("conf-\\d+"));
  return heardOnTheCallWith(demo, user, conference);
}

// The amplitudes of the tones in the speaker's last quarter second.
bool speakerCarries(const MonitorRecorder& speaker, std::initializer_list<int> tones,
                    std::string& heard) {
  const std::size_t n = speaker.sampleCount();
  if (n < MonitorRecorder::kRate / 4) return false;
  const auto samples = speaker.samples(n - MonitorRecorder::kRate / 4, n);
  bool all = true;
  heard.clear();
  for (int tone : tones) {
    const double level = quillmarsh::testing::toneLevel(samples, tone);
    heard += std::to_string(tone) + " Hz at " + std::to_string(level) + "; ";
    all = all && level > 0.02;
  }
  return all;
}

TEST_F(DemoConferenceTest, CallGraceAddKatherineMergeAndAllThreeHearEachOther) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  // The program takes the first listed devices ("system"): the run's null sink and its monitor.
  // Ada's voice is a tone played into that sink; what she hears is recorded from its monitor.
  quillmarsh::testing::SinkTone voice("quillmarsh_null", kAdasTone, 0.3);
  ASSERT_TRUE(voice.playing()) << voice.error();
  MonitorRecorder speaker("quillmarsh_null.monitor");
  ASSERT_TRUE(speaker.start()) << speaker.error();

  ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());

  // A call to 1002: Grace's phone answers.
  ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));
  ASSERT_NO_FATAL_FAILURE(waitForTheCallToConnect());

  // "Add call" (once three-way calling is ready) holds Grace and opens the search for the caller
  // to add, with the keys; 1003 finds Katherine in the directory, and choosing her calls her
  // phone.
  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("Add call"), 30000, Wanted::enabled));
  ASSERT_TRUE(
      waitForShown(QStringLiteral("Search contacts or enter a number"), 20000, Wanted::editable))
      << "no search for the caller to add; the window shows: " << windowShows();
  type(QStringLiteral("1003"));
  const auto katherine = waitForShown(QStringLiteral("Add Katherine Johnson"), 10000);
  ASSERT_TRUE(katherine) << "the search for 1003 does not offer Katherine; the window shows: "
                         << windowShows();
  click(katherine->centre());

  // In the private consultation, "Merge calls". It joins the row of "Return to caller" as
  // Katherine answers, and is told to assistive technology before the row lays it out: until
  // then it has the other button's box, and a click there would return to Grace.
  std::optional<Shown> merge;
  const bool besideReturn = QTest::qWaitFor(
      [&] {
        merge = tree().topmost(QStringLiteral("Merge calls"));
        const auto back = tree().topmost(QStringLiteral("Return to caller"));
        return merge && merge->enabled() && (!back || !back->box.intersects(merge->box));
      },
      30000);
  ASSERT_TRUE(besideReturn) << "no enabled \"Merge calls\" of its own; the window shows: "
                            << windowShows() << demo().errors().toStdString();
  click(merge->centre());

  // Connected: the panel lists both callers, each with its hang-up.
  for (const char* caller : {"Disconnect Grace Hopper", "Disconnect Katherine Johnson"}) {
    EXPECT_TRUE(waitForShown(QString::fromUtf8(caller), 40000))
        << "the conference does not list \"" << caller << "\"; the window shows: " << windowShows()
        << demo().errors().toStdString();
  }

  // Each hears the other two: Ada's speaker, and what each phone says it hears on the bridge.
  std::string adaHears;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return speakerCarries(speaker, {kGracesTone, kKatherinesTone}, adaHears);
      },
      30000))
      << "Ada's speaker: " << adaHears;
  // (That no party hears itself from the bridge is the bridge's own test: here Ada's speaker and
  // microphone share a sink, and what her echo canceller leaves of her speaker goes back.)
  const auto hearsBoth = [&](const QString& user, int one, int other) {
    const auto heard = heardOnTheBridge(demo(), user);
    return heard && heard->count(one) && heard->count(other);
  };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return hearsBoth(QStringLiteral("grace-softphone"), kAdasTone, kKatherinesTone); },
      30000))
      << "Grace hears " << describe(heardOnTheBridge(demo(), QStringLiteral("grace-softphone")))
      << "\n"
      << demo().errors().toStdString();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return hearsBoth(QStringLiteral("katherine-softphone"), kAdasTone, kGracesTone); },
      30000))
      << "Katherine hears "
      << describe(heardOnTheBridge(demo(), QStringLiteral("katherine-softphone")));

  // "End all": the window goes back to Home's dialer and the bridge holds no call.
  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("End all"), 10000));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return demo().errors().contains(QStringLiteral("no call on the bridge")); }, 20000))
      << demo().errors().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tree().topmost(QStringLiteral("End all")); }, 20000))
      << "the conference is still shown: " << windowShows();

  program.terminate();
  ASSERT_TRUE(program.waitForFinished(20000)) << "SIGTERM did not end the program";
  EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(DemoConferenceTest, ACallToGraceRingsWithHerRingbackBeforeSheAnswers) {
  ASSERT_NO_FATAL_FAILURE(startTheDesktop());
  // What Ada hears is recorded from the monitor of the sink the program plays into.
  MonitorRecorder speaker("quillmarsh_null.monitor");
  ASSERT_TRUE(speaker.start()) << speaker.error();

  // Grace's phone rings long enough for a whole burst of the ringback before it answers.
  ASSERT_NO_FATAL_FAILURE(
      openTheProgramSignedIn({QStringLiteral("--ring-ms"), QStringLiteral("8000")}));
  ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));
  // Grace's phone says when it sent its 200.
  const auto answered = [&] {
    return demo().errors().contains(QStringLiteral("CallStateEnum.ACCEPTED"));
  };
  std::string heard;
  const auto ringback = [&] { return speakerCarries(speaker, {440, 480}, heard); };
  (void)QTest::qWaitFor([&] { return ringback() || answered(); }, 20000);
  EXPECT_TRUE(ringback() && !answered()) << "Ada's speaker before Grace answered: " << heard << "\n"
                                         << demo().errors().toStdString();

  // Grace answers: her tone, and no ringback any more.
  ASSERT_TRUE(QTest::qWaitFor(answered, 20000)) << demo().errors().toStdString();
  std::string ringing;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return speakerCarries(speaker, {kGracesTone}, heard) &&
               !speakerCarries(speaker, {440, 480}, ringing);
      },
      20000))
      << "Ada's speaker after the answer: " << heard << ringing;

  ASSERT_NO_FATAL_FAILURE(hangUp());
}

}  // namespace
}  // namespace quillmarsh::host
