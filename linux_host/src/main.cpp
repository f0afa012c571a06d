// Quillmarsh on Linux: reads the one phone link a start may carry, keeps one instance per user
// (a later start hands its link, or only the request to come to the front, to the running one and
// exits), connects the host and application sides of the channels in one process, and runs the
// application library's root view with its tray icon and the machine's sleep notices.

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "core/platform/external_dial_coordinator.h"
#include "core/platform/live_call_guard.h"
#include "core/widgets/app_mark_icon.h"
#include "host_tray_icon.h"
#include "instance_handover.h"
#include "instance_lock.h"
#include "instance_server.h"
#include "logind_power_source.h"
#include "main.h"
#include "desktop_handler_registration.h"
#include "focus_memory.h"
#include "phone_link_arguments.h"
#include "quick_renderer.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/engine/method_channel.h"
#include "quillmarsh/phone_links/pending_link_queue.h"
#include "quillmarsh/phone_links/phone_link_calls.h"
#include "screenshot.h"
#include "termination_signals.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

namespace {

using namespace quillmarsh;
using namespace quillmarsh::host;

constexpr char kMalformedLinkMessage[] = "The phone link is malformed. Use the dialer instead.";
constexpr char kLockFailedMessage[] = "The app could not secure its single-instance lock.";

// The system time as the queue counts it: 100-nanosecond intervals since 1601.
std::uint64_t FileTimeNow() {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(since1970 / 100);
}

// Restores the window when it is minimised, otherwise shows it as it was (a maximised window
// stays maximised), and makes it the active window, with the keys where they were: the control
// that last held them has them again (with `focus`; a window that comes up to ask a question
// leaves the keys to the question).
void ShowAndActivate(QWindow* window, FocusMemory* focus = nullptr) {
  if (!window) return;
  const Qt::WindowStates states = window->windowStates();
  if (states & Qt::WindowMinimized) window->setWindowStates(states & ~Qt::WindowMinimized);
  // Not show(): on X11 that is showNormal(), which takes a maximised window out of its state.
  window->setVisible(true);
  if (focus) focus->restore();
  window->raise();
  window->requestActivate();
}

void HostLog(LogSeverity severity, const QString& line) {
  AppLog::instance().write(severity, LogSource::app, line);
}

// What the command line asks for beyond the link: a picture of the window after its first frame.
struct HostOptions {
  std::optional<QString> screenshotPath;
  int screenshotDelayMs = 0;
};

const QCommandLineOption kScreenshotOption(
    QStringLiteral("screenshot"),
    QStringLiteral("Save a PNG of the window after its first frame, then exit."),
    QStringLiteral("file"));
const QCommandLineOption kScreenshotDelayOption(
    QStringLiteral("screenshot-delay"),
    QStringLiteral("With --screenshot: wait this many milliseconds after the first frame."),
    QStringLiteral("ms"), QStringLiteral("0"));

void DescribeOptions(QCommandLineParser& options) {
  options.setApplicationDescription(QStringLiteral("Quillmarsh softphone"));
  options.addHelpOption();
  options.addOption(kScreenshotOption);
  options.addOption(kScreenshotDelayOption);
  options.addOption(QCommandLineOption(QStringLiteral("phone-link"),
                                       QStringLiteral("Dial a tel: or callto: link."),
                                       QStringLiteral("link")));
  options.addPositionalArgument(QStringLiteral("link"), QStringLiteral("A tel: or callto: link."),
                                QStringLiteral("[link]"));
}

// --help answers before anything else: no link check, no lock, no hand-over.
bool AsksForHelp(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help" || argument == "-?" || argument == "--help-all") {
      return true;
    }
  }
  return false;
}

// Prints the options and ends the program.
[[noreturn]] void ShowHelp(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCommandLineParser options;
  DescribeOptions(options);
  options.process(application);
  options.showHelp(0);
}

// Reads the command line; an unknown option ends the program with the parser's message.
HostOptions ReadOptions(const QApplication& application) {
  QCommandLineParser options;
  DescribeOptions(options);
  options.process(application);

  HostOptions read;
  if (options.isSet(kScreenshotOption)) {
    read.screenshotPath = options.value(kScreenshotOption);
    read.screenshotDelayMs = options.value(kScreenshotDelayOption).toInt();
  }
  return read;
}

// Choosing the default handler of phone links is the desktop's own (xdg-mime) on Linux: our
// entry for this program, made the default of tel: and callto: for this user.
ChooseDefaultHandler DefaultHandlerChooser() {
  DesktopHandlerRegistration::Options registration;
  registration.programPath = QCoreApplication::applicationFilePath();
  return DesktopHandlerRegistration::handler(registration);
}

// Logs when later starts cannot reach this instance.
void ListenForLaterStarts(InstanceServer& instances, const InstanceLock& lock) {
  const QString socketPath = QString::fromStdString(lock.socketPath());
  if (!instances.listen(socketPath)) {
    HostLog(LogSeverity::warning,
            QStringLiteral("instance: later starts cannot reach this one (%1)")
                .arg(instances.errorString()));
  }
}

// Takes the picture once the bootstrap has ended (with sign-in, the main window or its failure).
void ScreenshotWhenSettled(BootstrapController* bootstrap, QQuickWindow* window,
                           const QString& path, int delayMs) {
  auto take = [window, path, delayMs] { saveScreenshotAfterFirstFrame(window, path, delayMs); };
  if (!bootstrap->loading()) {
    take();
    return;
  }
  auto* once = new QObject(window);
  QObject::connect(bootstrap, &BootstrapController::changed, once, [bootstrap, once, take] {
    if (bootstrap->loading()) return;
    once->deleteLater();
    QTimer::singleShot(0, take);
  });
}

// The session's end and the database's close run on the event loop and the database's worker:
// the window goes first, then the loop turns until they are done, or for five seconds at most.
void FinishRun(QQuickWindow* window, BootstrapController& bootstrap) {
  window->hide();
  if (!bootstrap.finishDisposal(std::chrono::seconds(5))) {
    HostLog(LogSeverity::warning,
            QStringLiteral("shutdown: the session did not close within 5 s; leaving anyway"));
  }
}

int RunHost(int argc, char** argv, InstanceLock& lock, const std::string& link) {
  QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  QApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
  QApplication application(argc, argv);
  // The window hides on close while the tray icon can bring it back; the program ends by "Quit
  // Quillmarsh", Ctrl+Q, or closing the window when there is no notification area.
  QApplication::setQuitOnLastWindowClosed(false);
  // The square mark, as the notification area shows it, for the window list too.
  QApplication::setWindowIcon(appMarkIcon());
  const HostOptions options = ReadOptions(application);

  // Channel traffic between the two sides always crosses the event loop.
  InProcessMessengerPair channels([&application](std::function<void()> task) {
    QMetaObject::invokeMethod(&application, std::move(task), Qt::QueuedConnection);
  });

  // The start-up link waits with id "1"; the application asks for it when it starts, so no
  // "available" is sent for it.
  PendingLinkQueue pendingLinks(FileTimeNow);
  if (!link.empty()) pendingLinks.add(link);
  MethodChannel phoneLinks(channels.host(), kPhoneLinksChannel);
  const ChooseDefaultHandler chooseDefault = DefaultHandlerChooser();
  phoneLinks.setMethodCallHandler(
      [&pendingLinks, &chooseDefault](const MethodCall& call, MethodResultSink result) {
        HandlePhoneLinkCall(call, std::move(result), pendingLinks, chooseDefault);
      });
  MethodChannel powerEvents(channels.host(), kPowerEventsChannel);

  const QuickRenderer renderer = applyQuickRenderer();
  QQmlApplicationEngine engine;
  const RunningApplication running = runApplication(engine, channels.application());
  if (renderer == QuickRenderer::software) {
    HostLog(LogSeverity::info, QStringLiteral("renderer: no GPU; Qt Quick draws in software"));
  }
  QQuickWindow* window = running.window;
  if (!window) {
    std::fputs("quillmarsh: the root view could not be created\n", stderr);
    return 1;
  }

  FocusMemory* focus = new FocusMemory(*window);
  const auto showAndActivate = [window, focus] { ShowAndActivate(window, focus); };
  ExternalDialCoordinator* coordinator = running.coordinator;
  InstanceServer instances({[&pendingLinks, &phoneLinks](const std::string& uri) {
                              if (!pendingLinks.add(uri)) return false;
                              SendLinkAvailable(phoneLinks);
                              return true;
                            },
                            showAndActivate,
                            [showAndActivate, coordinator] {
                              if (coordinator) coordinator->reportMalformedLink();
                              showAndActivate();
                            }});
  ListenForLaterStarts(instances, lock);

  // Quitting ends a call in progress: the window asks first, and comes up to ask.
  LiveCallGuard* callGuard = running.callGuard;
  QObject::connect(callGuard, &LiveCallGuard::asked, window, [window] { ShowAndActivate(window); });
  const auto quit = [callGuard, &application] {
    callGuard->request(LiveCallGuard::Ending::quit, [&application] { application.exit(0); });
  };
  HostTrayIcon tray(*window, appMarkIcon(), showAndActivate, quit);
  if (!tray.add()) {
    HostLog(LogSeverity::info,
            QStringLiteral("tray: no notification area; closing the window quits"));
  }

  // The desktop session's end (SIGTERM) and the like quit as the tray menu does.
  TerminationSignals termination([&application] { application.exit(0); });
  if (!termination.install()) {
    HostLog(LogSeverity::warning,
            QStringLiteral("signals: termination signals end the program without closing it"));
  }

  LogindPowerSource power(
      LogindPowerSource::systemBus(),
      [&powerEvents](const std::string& method) { SendPowerEvent(&powerEvents, method); },
      [](const QString& line) { HostLog(LogSeverity::warning, line); });
  power.start();

  if (options.screenshotPath) {
    ScreenshotWhenSettled(running.bootstrap, window, *options.screenshotPath,
                          options.screenshotDelayMs);
  }
  const int code = application.exec();
  FinishRun(window, *running.bootstrap);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (AsksForHelp(arguments)) ShowHelp(argc, argv);

  // The link is checked before anything else happens: a malformed one takes no lock. A running
  // instance shows the message in its window, where the user looks.
  const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
  std::string link;
  if (!ExtractPhoneLinkFromArguments(arguments, link)) {
    std::fprintf(stderr, "%s\n", kMalformedLinkMessage);
    const std::string running = InstanceLock::runningSocketPath(runtimeFolder ? runtimeFolder : "");
    if (!running.empty()) ReportMalformedLinkToRunningInstance(running);
    return 1;
  }

  InstanceLock lock(runtimeFolder ? runtimeFolder : "");
  switch (lock.acquire()) {
    case InstanceLockState::Failed:
      std::fprintf(stderr, "%s\n", kLockFailedMessage);
      return 1;
    case InstanceLockState::HeldElsewhere:
      return HandOver(link, SystemHandOverSteps(lock.socketPath()));
    case InstanceLockState::Acquired:
      break;
  }
  return RunHost(argc, argv, lock, link);
}
