// The program's start-up and its memory, as a person meets them: the time from process start to
// the window's first frame (whatever the start shows first, the start-up shell as a rule), the
// time to the first frame of sign-in, the resident memory on the sign-in screen after 10 s there,
// and the resident memory once signed in and idle for 10 s.
//
// All run the real program (build/linux_host/quillmarsh) in a private profile against the local
// demo platform (local_platform --demo), so they need a display and a keyring of their own:
//
//   testing/desktop/run-with-secret-service testing/desktop/run-under-xvfb
//       build/bench/bench_linux_host_start
//
// The first frame is seen where a person sees it, at the X server: the program's window is mapped
// and the pixels it drew are there. The per-user caches (XDG_CACHE_HOME: the shader caches of
// Mesa and Qt Quick) are one folder for the whole run, as on a machine where the program has
// started before; the first iteration fills them and is reported on its own (cold_ms). Settings,
// data and the keyring are new for every start.
//
// For the memory figure signed in, the bench signs in as the demo's user itself (the composition
// root over the same profile and keyring); the program then starts signed in from the stored
// session.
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

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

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

// The per-user cache folder of every start in this run.
QString RunCacheFolder() {
  static QTemporaryDir folder;
  return folder.path();
}

// A private profile: settings, database, logs; the keyring is the run's own.
struct Profile {
  Profile() {
    for (const char* name : {"runtime", "config", "data"}) {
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
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), RunCacheFolder());
  }
  // Where the program keeps its database and journal in this profile.
  QString supportFolder() const {
    return folder.filePath(QStringLiteral("data/Quillmarsh/Quillmarsh"));
  }

  QTemporaryDir folder;
  QProcessEnvironment environment;
};

// What the X server shows of a process's windows.
class XServerView {
 public:
  struct Window {
    xcb_window_t id = XCB_WINDOW_NONE;
    int width = 0;
    int height = 0;
  };

  XServerView() : connection_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    constexpr char kPidName[] = "_NET_WM_PID";
    if (auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, sizeof kPidName - 1, kPidName), nullptr)) {
      pidAtom_ = reply->atom;
      free(reply);
    }
  }
  ~XServerView() { xcb_disconnect(connection_); }
  XServerView(const XServerView&) = delete;
  XServerView& operator=(const XServerView&) = delete;

  bool connected() const { return root_ != XCB_WINDOW_NONE && pidAtom_ != XCB_ATOM_NONE; }

  // A top-level window of `pid` that is on the screen (a child of the root, or of a window
  // manager's frame there).
  std::optional<Window> viewableWindowOf(qint64 pid) {
    for (xcb_window_t top : children(root_)) {
      if (auto found = viewableIfOf(top, pid)) return found;
      for (xcb_window_t inner : children(top)) {
        if (auto found = viewableIfOf(inner, pid)) return found;
      }
    }
    return std::nullopt;
  }

  // The pixel at (x, y) of `window` as 0xRRGGBB (a 24-bit screen), none when it cannot be read.
  std::optional<quint32> pixel(xcb_window_t window, int x, int y) {
    auto* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    if (!reply) return std::nullopt;
    std::optional<quint32> value;
    if (xcb_get_image_data_length(reply) >= 4) {
      const uint8_t* data = xcb_get_image_data(reply);
      value = quint32(data[2]) << 16 | quint32(data[1]) << 8 | quint32(data[0]);
    }
    free(reply);
    return value;
  }

 private:
  std::vector<xcb_window_t> children(xcb_window_t parent) {
    std::vector<xcb_window_t> result;
    if (auto* reply =
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr)) {
      const xcb_window_t* list = xcb_query_tree_children(reply);
      result.assign(list, list + xcb_query_tree_children_length(reply));
      free(reply);
    }
    return result;
  }

  std::optional<Window> viewableIfOf(xcb_window_t window, qint64 pid) {
    bool owned = false;
    if (auto* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr)) {
      owned = xcb_get_property_value_length(reply) == 4 &&
              *static_cast<const uint32_t*>(xcb_get_property_value(reply)) == quint32(pid);
      free(reply);
    }
    if (!owned) return std::nullopt;
    bool viewable = false;
    if (auto* reply = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr)) {
      viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
      free(reply);
    }
    if (!viewable) return std::nullopt;
    Window found{.id = window};
    if (auto* reply =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr)) {
      found.width = reply->width;
      found.height = reply->height;
      free(reply);
    }
    return found;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

// One connection for the whole run: a server like Xvfb resets when its last client leaves, and
// a connection made at that moment fails.
XServerView& XServer() {
  static XServerView view;
  return view;
}

// Seconds from `clock`'s start until the program's window is on the screen with a frame drawn in
// it, or none within `limit`. Before its first frame the window shows the black the X server
// leaves in a window without a background; every frame of the program paints its page colour
// (the start-up shell's, sign-in's or the main window's) over the whole window, so the pixel
// near the bottom-left corner, below any title bar, changes from black with the first frame.
std::optional<double> SecondsToFirstFrame(XServerView& x, const QProcess& program,
                                          const QElapsedTimer& clock, int limitMs) {
  std::optional<double> seconds;
  static_cast<void>(QTest::qWaitFor(
      [&] {
        if (program.state() == QProcess::NotRunning) return true;
        const auto window = x.viewableWindowOf(program.processId());
        if (!window || window->width < 16 || window->height < 16) return false;
        const auto shown = x.pixel(window->id, 8, window->height - 8);
        if (!shown || *shown == 0) return false;
        seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        return true;
      },
      limitMs));
  return seconds;
}

// One start into sign-in, timed to its first frame and to the picture of sign-in.
struct StartTimes {
  std::optional<double> firstFrame;
  std::optional<double> signIn;
};

StartTimes StartIntoSignIn(XServerView& x) {
  Profile profile;  // no stored session: the start ends in sign-in
  const QString shot = profile.folder.filePath(QStringLiteral("sign-in.png"));
  QProcess program;
  program.setProcessEnvironment(profile.environment);
  QElapsedTimer clock;
  clock.start();
  // --screenshot saves the first frame after the start-up ended, then the program exits.
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {QStringLiteral("--screenshot"), shot});
  StartTimes times;
  times.firstFrame = SecondsToFirstFrame(x, program, clock, 60000);
  if (QTest::qWaitFor([&] { return QFile::exists(shot); }, 60000)) {
    times.signIn = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  }
  program.waitForFinished(10000);
  return times;
}

// The run's first start, with the per-user caches still empty: it fills them for the rest.
const StartTimes& ColdStart(XServerView& x) {
  static const StartTimes times = StartIntoSignIn(x);
  return times;
}

// The demo platform and the X server for a benchmark that watches the window; none, and the
// benchmark skipped with the reason, when either is missing.
XServerView* ReadyToWatch(benchmark::State& state) {
  if (!Demo().ready()) {
    state.SkipWithError("the demo platform did not start");
    return nullptr;
  }
  if (!XServer().connected()) {
    state.SkipWithError("no X server to watch the window on (DISPLAY)");
    return nullptr;
  }
  return &XServer();
}

void BM_ProcessStartToFirstFrame(benchmark::State& state) {
  XServerView* watching = ReadyToWatch(state);
  if (!watching) return;
  XServerView& x = *watching;
  const std::optional<double> cold = ColdStart(x).firstFrame;
  for (auto _ : state) {
    Profile profile;  // no stored session: the start ends in sign-in
    QProcess program;
    program.setProcessEnvironment(profile.environment);
    QElapsedTimer clock;
    clock.start();
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    const std::optional<double> seconds = SecondsToFirstFrame(x, program, clock, 60000);
    program.terminate();
    program.waitForFinished(10000);
    if (!seconds) {
      state.SkipWithError("no first frame within 60 s");
      return;
    }
    state.SetIterationTime(*seconds);
  }
  if (cold) state.counters["cold_ms"] = *cold * 1000.0;
}
BENCHMARK(BM_ProcessStartToFirstFrame)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_ProcessStartToSignInFirstFrame(benchmark::State& state) {
  XServerView* watching = ReadyToWatch(state);
  if (!watching) return;
  XServerView& x = *watching;
  const std::optional<double> cold = ColdStart(x).signIn;
  for (auto _ : state) {
    const StartTimes times = StartIntoSignIn(x);
    if (!times.signIn) {
      state.SkipWithError("no first frame of sign-in within 60 s");
      return;
    }
    state.SetIterationTime(*times.signIn);
  }
  if (cold) state.counters["cold_ms"] = *cold * 1000.0;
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
    // The process id names the journal; it is read before the program could end.
    const qint64 pid = program.processId();
    // Signed out, the only success the journal holds is the bootstrap's: sign-in is on screen.
    const auto outcome = [&]() -> const char* {
      if (JournalContains(profile, pid, "\"succeeded\"")) return nullptr;
      if (JournalContains(profile, pid, "\"failed\"")) return "the start failed (see its journal)";
      if (program.state() == QProcess::NotRunning) return "the program ended before sign-in";
      return "";
    };
    const char* failure = "the program did not reach sign-in within 60 s";
    if (QTest::qWaitFor([&] { return outcome() == nullptr || *outcome() != '\0'; }, 60000)) {
      failure = outcome();
    }
    if (!failure) {
      QTest::qWait(10000);  // on the sign-in screen
      if (program.state() == QProcess::NotRunning) failure = "the program ended on the sign-in screen";
    }
    const long kib = failure ? -1 : ResidentKibibytes(pid);
    program.terminate();
    program.waitForFinished(10000);
    if (failure || kib < 0) {
      state.SkipWithError(failure ? failure : "the program's memory could not be read");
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
