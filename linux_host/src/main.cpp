// Quillmarsh on Linux: reads the one phone link a start may carry, keeps one instance per user
// (a later start hands its link, or only the request to come to the front, to the running one and
// exits), connects the host and application sides of the channels in one process, and runs the
// application library's root view with its tray icon and the machine's sleep notices.

#include <QApplication>
#include <QCommandLineParser>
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
#include "host_tray_icon.h"
#include "instance_handover.h"
#include "instance_lock.h"
#include "instance_server.h"
#include "logind_power_source.h"
#include "main.h"
#include "desktop_handler_registration.h"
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

void ShowAndActivate(QWindow* window) {
  if (!window) return;
  if (window->windowStates() & Qt::WindowMinimized) {
    window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  }
  window->show();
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

// Reads the command line; --help prints the options and ends the program.
HostOptions ReadOptions(const QApplication& application) {
  QCommandLineParser options;
  options.setApplicationDescription(QStringLiteral("Quillmarsh softphone"));
  options.addHelpOption();
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Save a PNG of the window after its first frame, then exit."),
      QStringLiteral("file"));
  options.addOption(screenshot);
  const QCommandLineOption screenshotDelay(
      QStringLiteral("screenshot-delay"),
      QStringLiteral("With --screenshot: wait this many milliseconds after the first frame."),
      QStringLiteral("ms"), QStringLiteral("0"));
  options.addOption(screenshotDelay);
  options.addOption(QCommandLineOption(QStringLiteral("phone-link"),
                                       QStringLiteral("Dial a tel: or callto: link."),
                                       QStringLiteral("link")));
  options.addPositionalArgument(QStringLiteral("link"), QStringLiteral("A tel: or callto: link."),
                                QStringLiteral("[link]"));
  options.process(application);

  HostOptions read;
  if (options.isSet(screenshot)) {
    read.screenshotPath = options.value(screenshot);
    read.screenshotDelayMs = options.value(screenshotDelay).toInt();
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

  InstanceServer instances({[&pendingLinks, &phoneLinks](const std::string& uri) {
                              if (!pendingLinks.add(uri)) return false;
                              SendLinkAvailable(phoneLinks);
                              return true;
                            },
                            [window] { ShowAndActivate(window); }});
  ListenForLaterStarts(instances, lock);

  HostTrayIcon tray(
      *window, [window] { ShowAndActivate(window); }, [&application] { application.exit(0); });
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
  // The link is checked before anything else happens: a malformed one takes no lock.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string link;
  if (!ExtractPhoneLinkFromArguments(arguments, link)) {
    std::fprintf(stderr, "%s\n", kMalformedLinkMessage);
    return 1;
  }

  const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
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
