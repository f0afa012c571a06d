/*
 * Carries a signal from the handler, where very few calls are allowed, to the event loop, where
 * `quit` may do anything. The two sides meet in a nonblocking socket pair: the handler finds the
 * write end through a process-wide atomic, and a notifier watches the read end.
 */
#include "termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>

namespace quillmarsh::host {
namespace {

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};

// The write end for the handler; -1 while no instance is installed.
std::atomic<int> signalWriteEnd{-1};

extern "C" void onTerminationSignal(int number) {
  // The handler can interrupt code that is about to read errno, and `write` may change it.
  const int saved = errno;
  const int fd = signalWriteEnd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {}

TerminationSignals::~TerminationSignals() {
  // Must come before the closing, so that no handler writes to a closed descriptor. On an instance
  // that was not installed it does nothing, which leaves another instance's handlers alone.
  restoreDefaults();
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool TerminationSignals::install() {
  if (installed_ || signalWriteEnd.load() >= 0) return false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return false;
  }
  // Published before the handlers are set, so that a signal arriving during the loop below is kept
  // in the socket until the notifier reads it.
  signalWriteEnd.store(fds_[1]);
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // The handler is reset on delivery: a second signal then takes the default action, which ends
  // a shut-down that hangs.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int number : kSignals) {
    if (::sigaction(number, &action, nullptr) != 0) {
      installed_ = true;  // so that restoreDefaults undoes the ones already set
      restoreDefaults();
      return false;
    }
  }
  installed_ = true;
  notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
  return true;
}

// Empties the socket before calling `quit_`, so signals that queued up together, say SIGTERM and
// SIGINT as two bytes, give one call.
void TerminationSignals::readSignal() {
  std::array<char, 16> bytes{};
  bool received = false;
  while (::read(fds_[0], bytes.data(), bytes.size()) > 0) received = true;
  if (received && quit_) quit_();
}

void TerminationSignals::restoreDefaults() {
  if (!installed_) return;
  installed_ = false;
  for (const int number : kSignals) ::signal(number, SIG_DFL);
  notifier_.reset();
  signalWriteEnd.store(-1);
}

}  // namespace quillmarsh::host
