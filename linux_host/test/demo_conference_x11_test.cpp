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
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <quillmarsh/testing/audio_capture.h>
#include <quillmarsh/testing/netns_guard.h>

#include <iostream>
#include <optional>
#include <set>
#include <string>

#include "accessibility_tree.h"
#include "openbox_session.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::MonitorRecorder;
using quillmarsh::testing::OpenboxSession;

constexpr int kAdasTone = 440;
constexpr int kGracesTone = 660;
constexpr int kKatherinesTone = 880;

// `local_platform --demo` as a child program; its variables once it printed its sign-in line.
class DemoStack {
 public:
  explicit DemoStack(const QStringList& options = {}) {
    process_.start(QStringLiteral(QUILLMARSH_LOCAL_PLATFORM),
                   QStringList{QStringLiteral("--demo")} + options);
  }
  ~DemoStack() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(2000);
  }

  bool started() {
    (void)QTest::qWaitFor(
        [&] {
          out_ += process_.readAllStandardOutput();
          return out_.contains("Sign in as ") || process_.state() == QProcess::NotRunning;
        },
        60000);
    return out_.contains("Sign in as ");
  }
  QString output() const { return QString::fromUtf8(out_); }
  void exportTo(QProcessEnvironment& environment) const {
    for (const QByteArray& line : out_.split('\n')) {
      const qsizetype equals = line.indexOf('=');
      if (line.startsWith("QUILLMARSH_") && equals > 0) {
        environment.insert(QString::fromUtf8(line.left(equals)),
                           QString::fromUtf8(line.mid(equals + 1)));
      }
    }
  }
  // What the platform, its phones and its bridge said so far (their standard error).
  QString errors() {
    errors_ += QString::fromUtf8(process_.readAllStandardError());
    return errors_;
  }

  // The tones the phone of SIP user `user` said it hears on its latest call with a conference.
  std::optional<std::set<int>> heardOnTheBridge(const QString& user) {
    static const QRegularExpression line(
        QStringLiteral("answering peer: (\\S+) hears (.*) on the call with conf-\\d+"));
    std::optional<std::set<int>> last;
    for (auto match = line.globalMatch(errors()); match.hasNext();) {
      const auto found = match.next();
      if (found.captured(1) != user) continue;
      std::set<int> tones;
      static const QRegularExpression tone(QStringLiteral("(\\d+) Hz"));
      for (auto each = tone.globalMatch(found.captured(2)); each.hasNext();) {
        tones.insert(each.next().captured(1).toInt());
      }
      last = tones;
    }
    return last;
  }

 private:
  QProcess process_;
  QByteArray out_;
  QString errors_;
};

std::string describe(const std::optional<std::set<int>>& tones) {
  if (!tones) return "nothing said";
  std::string text;
  for (int tone : *tones) text += std::to_string(tone) + " Hz ";
  return text.empty() ? "no tone" : text;
}

class DemoConferenceTest : public ::testing::Test {
 protected:
  DemoConferenceTest() {
    quillmarsh::testing::testApplication();
    for (const char* name : {"runtime", "config", "data", "cache"}) {
      QDir(folder.path()).mkpath(QString::fromUtf8(name));
    }
    ::chmod(path("runtime").toUtf8().constData(), 0700);
    environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
      if (name.startsWith(QStringLiteral("QUILLMARSH_"))) environment.remove(name);
    }
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + path("runtime/no-system-bus"));
    // The private network has no default route: GLib's base monitor takes the network as there.
    environment.insert(QStringLiteral("GIO_USE_NETWORK_MONITOR"), QStringLiteral("base"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  }

  ~DemoConferenceTest() override {
    if (HasFailure()) {
      folder.setAutoRemove(false);
      std::cerr << "the program's profile stays in " << folder.path().toStdString() << '\n';
    }
    if (program.state() == QProcess::NotRunning) return;
    program.terminate();
    if (!program.waitForFinished(10000)) program.kill();
    program.waitForFinished(2000);
  }

  QString path(const QString& name) const { return folder.filePath(name); }

  void xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(tool.waitForFinished(10000)) << arguments.join(u' ').toStdString();
    ASSERT_EQ(tool.exitCode(), 0) << arguments.join(u' ').toStdString() << ": "
                                  << tool.readAllStandardError().toStdString();
  }
  void type(const QString& text) {
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
  }
  void press(const QString& key) { xdotool({QStringLiteral("key"), key}); }
  void click(const QPoint& at) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
  }

  int journalled(const QByteArray& word) const {
    int count = 0;
    QDirIterator journals(path("data"), {QStringLiteral("diagnostics-*.json")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (journals.hasNext()) {
      QFile file(journals.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      count += static_cast<int>(file.readAll().count("\"" + word + "\""));
    }
    return count;
  }

  // Waits (at most `limit` ms) until the window shows an accessible named `name` (enabled, when
  // asked).
  std::optional<Shown> waitForShown(AccessibilityTree& tree, const QString& name, int limit,
                                    bool editable = false, bool enabled = false) {
    std::optional<Shown> found;
    (void)QTest::qWaitFor(
        [&] {
          found = tree.topmost(name, editable);
          return found && (!enabled || found->enabled());
        },
        limit);
    return found && (!enabled || found->enabled()) ? found : std::nullopt;
  }

  static QString names(AccessibilityTree& tree) {
    QStringList all;
    for (const Shown& item : tree.showing()) all << u'"' + item.name + u'"';
    return all.join(QStringLiteral(", "));
  }

  std::optional<Shown> signInByKeyboard(AccessibilityTree& tree) {
    const auto username = waitForShown(tree, QStringLiteral("Username"), 40000, true);
    if (!username) {
      ADD_FAILURE() << "no sign-in form in the window's accessibility tree";
      return std::nullopt;
    }
    click(username->centre());
    type(QStringLiteral("ada"));
    press(QStringLiteral("Return"));
    type(QStringLiteral("lovelace-demo"));
    press(QStringLiteral("Return"));
    type(QStringLiteral("Quillmarsh Demo"));
    press(QStringLiteral("Return"));
    return waitForShown(tree, QStringLiteral("Dial a name or number"), 40000, true);
  }

  QTemporaryDir folder;
  QProcessEnvironment environment;
  QProcess program;
};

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
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  // The program takes the first listed devices ("system"): the run's null sink and its monitor.
  // Ada's voice is a tone played into that sink; what she hears is recorded from its monitor.
  quillmarsh::testing::SinkTone voice("quillmarsh_null", kAdasTone, 0.3);
  ASSERT_TRUE(voice.playing()) << voice.error();
  MonitorRecorder speaker("quillmarsh_null.monitor");
  ASSERT_TRUE(speaker.start()) << speaker.error();

  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());

  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();

  // A call to 1002: Grace's phone answers.
  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));
  ASSERT_TRUE(waitForShown(tree, QStringLiteral("End call"), 30000))
      << "the call did not show connected; the window shows: " << names(tree).toStdString();

  // "Add call" (once three-way calling is ready) holds Grace and opens the search for the caller
  // to add, with the keys; 1003 finds Katherine in the directory, and choosing her calls her
  // phone.
  const auto add = waitForShown(tree, QStringLiteral("Add call"), 30000, false, true);
  ASSERT_TRUE(add) << "no enabled \"Add call\"; the window shows: " << names(tree).toStdString();
  click(add->centre());
  ASSERT_TRUE(waitForShown(tree, QStringLiteral("Search contacts or enter a number"), 20000, true))
      << "no search for the caller to add; the window shows: " << names(tree).toStdString();
  type(QStringLiteral("1003"));
  const auto katherine = waitForShown(tree, QStringLiteral("Add Katherine Johnson"), 10000);
  ASSERT_TRUE(katherine) << "the search for 1003 does not offer Katherine; the window shows: "
                         << names(tree).toStdString();
  click(katherine->centre());

  // In the private consultation, "Merge calls".
  const auto merge = waitForShown(tree, QStringLiteral("Merge calls"), 30000, false, true);
  ASSERT_TRUE(merge) << "no enabled \"Merge calls\"; the window shows: "
                     << names(tree).toStdString() << demo.errors().toStdString();
  click(merge->centre());

  // Connected: the panel lists both callers, each with its hang-up.
  for (const char* caller : {"Disconnect Grace Hopper", "Disconnect Katherine Johnson"}) {
    EXPECT_TRUE(waitForShown(tree, QString::fromUtf8(caller), 40000))
        << "the conference does not list \"" << caller
        << "\"; the window shows: " << names(tree).toStdString() << demo.errors().toStdString();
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
    const auto heard = demo.heardOnTheBridge(user);
    return heard && heard->count(one) && heard->count(other);
  };
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return hearsBoth(QStringLiteral("grace-softphone"), kAdasTone, kKatherinesTone); },
      30000))
      << "Grace hears " << describe(demo.heardOnTheBridge(QStringLiteral("grace-softphone")))
      << "\n"
      << demo.errors().toStdString();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return hearsBoth(QStringLiteral("katherine-softphone"), kAdasTone, kGracesTone); },
      30000))
      << "Katherine hears "
      << describe(demo.heardOnTheBridge(QStringLiteral("katherine-softphone")));

  // "End all": the window goes back to Home's dialer and the bridge holds no call.
  const auto endAll = waitForShown(tree, QStringLiteral("End all"), 10000);
  ASSERT_TRUE(endAll) << "no \"End all\"; the window shows: " << names(tree).toStdString();
  click(endAll->centre());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return demo.errors().contains(QStringLiteral("no call on the bridge")); }, 20000))
      << demo.errors().toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(QStringLiteral("End all")); }, 20000))
      << "the conference is still shown: " << names(tree).toStdString();

  program.terminate();
  ASSERT_TRUE(program.waitForFinished(20000)) << "SIGTERM did not end the program";
  EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(DemoConferenceTest, ACallToGraceRingsWithHerRingbackBeforeSheAnswers) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  // What Ada hears is recorded from the monitor of the sink the program plays into.
  MonitorRecorder speaker("quillmarsh_null.monitor");
  ASSERT_TRUE(speaker.start()) << speaker.error();

  // Grace's phone rings long enough for a whole burst of the ringback before it answers.
  DemoStack demo({QStringLiteral("--ring-ms"), QStringLiteral("8000")});
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());
  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();

  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));
  // Grace's phone says when it sent its 200.
  const auto answered = [&] {
    return demo.errors().contains(QStringLiteral("CallStateEnum.ACCEPTED"));
  };
  std::string heard;
  const auto ringback = [&] { return speakerCarries(speaker, {440, 480}, heard); };
  (void)QTest::qWaitFor([&] { return ringback() || answered(); }, 20000);
  EXPECT_TRUE(ringback() && !answered()) << "Ada's speaker before Grace answered: " << heard << "\n"
                                         << demo.errors().toStdString();

  // Grace answers: her tone, and no ringback any more.
  ASSERT_TRUE(QTest::qWaitFor(answered, 20000)) << demo.errors().toStdString();
  std::string ringing;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return speakerCarries(speaker, {kGracesTone}, heard) &&
               !speakerCarries(speaker, {440, 480}, ringing);
      },
      20000))
      << "Ada's speaker after the answer: " << heard << ringing;

  const auto end = waitForShown(tree, QStringLiteral("End call"), 10000);
  ASSERT_TRUE(end) << "no \"End call\"; the window shows: " << names(tree).toStdString();
  click(end->centre());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(QStringLiteral("End call")); }, 20000))
      << "the call is still shown: " << names(tree).toStdString();
}

}  // namespace
}  // namespace quillmarsh::host
