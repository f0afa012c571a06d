// The program's start-up and its memory, as a person meets them: the time from process start to
// the first frame of sign-in, the resident memory on the sign-in screen after 10 s there, and the
// resident memory once signed in and idle for 10 s.
//
// Both run the real program (build/linux_host/quillmarsh) in a private profile against the local
// demo platform (local_platform --demo), so they need a display and a keyring of their own:
//
//   testing/desktop/run-with-secret-service testing/desktop/run-under-xvfb
//       build/bench/bench_linux_host_start
//
// For the memory figure the bench signs in as the demo's user itself (the composition root over
// the same profile and keyring); the program then starts signed in from the stored session.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "core/app_bootstrap.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/await_task.h"

namespace {

using namespace quillmarsh;

QCoreApplication& Application() {
  static int argc = 1;
  static char name[] = "bench_linux_host_start";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application = new QCoreApplication(argc, argv);
  return *application;
}

// The demo platform for the whole run, with the variables it prints.
class DemoPlatform {
 public:
  DemoPlatform() {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(QUILLMARSH_LOCAL_PLATFORM), {QStringLiteral("--demo")});
    QByteArray seen;
    ready_ = QTest::qWaitFor(
        [&] {
          seen += process_.readAll();
          return seen.contains("\nSign in as ") || seen.startsWith("Sign in as ");
        },
        60000);
    for (const QByteArray& line : seen.split('\n')) {
      const int equals = line.indexOf('=');
      if (line.startsWith("QUILLMARSH_") && equals > 0) {
        variables_.insert(QString::fromUtf8(line.left(equals)),
                          QString::fromUtf8(line.mid(equals + 1)).trimmed());
      }
    }
  }
  ~DemoPlatform() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
  }
  bool ready() const { return ready_; }
  const QProcessEnvironment& variables() const { return variables_; }

 private:
  QProcess process_;
  QProcessEnvironment variables_;
  bool ready_ = false;
};

DemoPlatform& Demo() {
  Application();
  static DemoPlatform demo;
  return demo;
}

// A private profile: settings, database, logs; the keyring is the run's own.
struct Profile {
  Profile() {
    for (const char* name : {"runtime", "config", "data", "cache"}) {
      QDir(folder.path()).mkpath(QString::fromUtf8(name));
    }
    QFile::setPermissions(folder.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(Demo().variables());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                       folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                       folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
  }
  // Where the program keeps its database and journal in this profile.
  QString supportFolder() const {
    return folder.filePath(QStringLiteral("data/Quillmarsh/Quillmarsh"));
  }

  QTemporaryDir folder;
  QProcessEnvironment environment;
};

void BM_ProcessStartToSignInFirstFrame(benchmark::State& state) {
  if (!Demo().ready()) {
    state.SkipWithError("the demo platform did not start");
    return;
  }
  for (auto _ : state) {
    Profile profile;  // no stored session: the start ends in sign-in
    const QString shot = profile.folder.filePath(QStringLiteral("sign-in.png"));
    QProcess program;
    program.setProcessEnvironment(profile.environment);
    QElapsedTimer clock;
    clock.start();
    // --screenshot saves the first frame after the start-up ended, then the program exits.
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {QStringLiteral("--screenshot"), shot});
    const bool drawn = QTest::qWaitFor([&] { return QFile::exists(shot); }, 60000);
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    program.waitForFinished(10000);
    if (!drawn) {
      state.SkipWithError("no first frame within 60 s");
      return;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ProcessStartToSignInFirstFrame)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Signs in as the demo's user in `profile`, so that the program restores the session.
bool SignInOnce(const Profile& profile) {
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  AppLog log{AppLogOptions{.supportFolder = profile.supportFolder()}};
  AppDiagnostics journal{
      AppDiagnosticsOptions{.supportFolder = profile.supportFolder(), .log = &log}};
  AppBootstrapEnvironment environment;
  environment.messenger = &channels.application();
  environment.settings.supportFolder = profile.supportFolder();
  environment.settings.environment = Demo().variables();
  environment.supportFolder = profile.supportFolder();
  environment.log = &log;
  environment.diagnostics = &journal;
  try {
    std::shared_ptr<AppBootstrap> app = testing::awaitTask(AppBootstrap::create(environment));
    testing::awaitTask(app->sessionController()->signIn(
        {QStringLiteral("ada"), QStringLiteral("lovelace-demo"), QStringLiteral("Quillmarsh Demo")},
        true));
    const bool signedIn = app->sessionController()->signedIn();
    testing::awaitTask(app->dispose());
    return signedIn;
  } catch (...) {
    return false;
  }
}

long ResidentKibibytes(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return -1;
}

// Whether the program's own journal (its file name ends in its process id) holds `text`.
bool JournalContains(const Profile& profile, qint64 pid, const QByteArray& text) {
  QDirIterator journals(profile.supportFolder(), {QStringLiteral("diagnostics-*-%1.json").arg(pid)},
                        QDir::Files, QDirIterator::Subdirectories);
  while (journals.hasNext()) {
    QFile file(journals.next());
    if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text)) return true;
  }
  return false;
}

void BM_ResidentMemorySignInScreenIdle10s(benchmark::State& state) {
  if (!Demo().ready()) {
    state.SkipWithError("the demo platform did not start");
    return;
  }
  for (auto _ : state) {
    Profile profile;  // no stored session: the start ends in sign-in
    QProcess program;
    program.setProcessEnvironment(profile.environment);
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    if (!program.waitForStarted(10000)) {
      state.SkipWithError("the program did not start");
      return;
    }
    // Signed out, the only success the journal holds is the bootstrap's: sign-in is on screen.
    const bool started = QTest::qWaitFor(
        [&] { return JournalContains(profile, program.processId(), "\"succeeded\""); }, 60000);
    QTest::qWait(10000);  // on the sign-in screen
    const long kib = ResidentKibibytes(program.processId());
    program.terminate();
    program.waitForFinished(10000);
    if (!started || kib < 0) {
      state.SkipWithError("the program did not reach sign-in");
      return;
    }
    state.counters["resident_MiB"] = static_cast<double>(kib) / 1024.0;
    state.SetIterationTime(10.0);
  }
}
BENCHMARK(BM_ResidentMemorySignInScreenIdle10s)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ResidentMemorySignedInIdle10s(benchmark::State& state) {
  if (!Demo().ready()) {
    state.SkipWithError("the demo platform did not start");
    return;
  }
  for (auto _ : state) {
    Profile profile;
    if (!SignInOnce(profile)) {
      state.SkipWithError("signing in as ada failed");
      return;
    }
    QProcess program;
    program.setProcessEnvironment(profile.environment);
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    if (!program.waitForStarted(10000)) {
      state.SkipWithError("the program did not start");
      return;
    }
    // The program's own journal (its file name ends in its process id) tells that it is signed
    // in from the stored session: the voice registered.
    auto registered = [&] {
      QDirIterator journals(profile.supportFolder(),
                            {QStringLiteral("diagnostics-*-%1.json").arg(program.processId())},
                            QDir::Files, QDirIterator::Subdirectories);
      while (journals.hasNext()) {
        QFile file(journals.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("\"registered\"")) {
          return true;
        }
      }
      return false;
    };
    const bool signedIn = QTest::qWaitFor(registered, 60000);
    QTest::qWait(10000);  // idle
    const long kib = ResidentKibibytes(program.processId());
    program.terminate();
    program.waitForFinished(10000);
    if (!signedIn || kib < 0) {
      state.SkipWithError("the program did not start signed in");
      return;
    }
    state.counters["resident_MiB"] = static_cast<double>(kib) / 1024.0;
    state.SetIterationTime(10.0);
  }
}
BENCHMARK(BM_ResidentMemorySignedInIdle10s)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
