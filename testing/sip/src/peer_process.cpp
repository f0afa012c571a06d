/*
 * Starts server programs for tests, waits until they serve, and ends them with the test. A
 * ChildProcess runs one program as leader of its own process group, beside a watchdog that kills
 * that group if the test dies. The leader's exit is first only peeked at; stop() kills the group
 * before it reaps the leader, because reaping gives up the group id. The helpers around it make
 * the run folder, find the program, choose loopback ports, poll the kernel's socket tables and
 * quote the log in errors.
 */
#include "quillmarsh/peers/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

std::string errnoText(int error) { return std::strerror(error); }

// For a forked child: descriptors the test opened without close-on-exec must not leak into
// the peer (it would keep the test's sockets open). Async-signal-safe.
void markInheritedCloseOnExec() {
  // Descriptors 0 to 2 are left out because the child redirects them itself. Where the kernel
  // rejects the call or the flag, the loop marks descriptors one by one; fcntl just fails on
  // numbers that are not open.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Closes at once, for the watchdog: it never calls exec, so close-on-exec would do nothing there.
void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// A socket bound to 127.0.0.1:port (0: any free port), closed on destruction.
class BoundSocket {
 public:
  explicit BoundSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Servers set SO_REUSEADDR, so connections of an earlier run in TIME_WAIT do not count.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  // The source keeps -1, so its destructor closes nothing. freeLoopbackPorts relies on this when
  // its vector of sockets grows.
  BoundSocket(BoundSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  bool bound() const { return fd_ >= 0; }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
};

// Local addresses in these tables are a hex address, a colon and a four-digit hex port, so port
// 5060 ends in :13C4. A wildcard listener counts too, as it also accepts loopback connections. A
// table that cannot be opened gives false.
bool listeningIn(const char* table, const std::string& loopbackAddress,
                 const std::string& anyAddress, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  const std::string loopback = loopbackAddress + ":" + portHex;
  const std::string any = anyAddress + ":" + portHex;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && (local == loopback || local == any)) return true;  // 0A: LISTEN
  }
  return false;
}

}  // namespace

RunDirectory::RunDirectory(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // mkdtemp replaces the six X characters in place, so on success this string holds the real
  // folder name.
  std::string pattern = (base / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw PeerStartError("cannot create a run folder under " + base.string() + ": " +
                         errnoText(errno));
  }
  path_ = pattern;
}

RunDirectory::~RunDirectory() {
  if (std::getenv("QUILLMARSH_KEEP_PEER_DIRS") != nullptr) {
    std::cerr << "kept peer run folder " << path_ << "\n";
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path findProgram(const std::string& program, const std::string& debianPackage) {
  // The directory test is needed because X_OK also succeeds on a folder that may be searched.
  auto executable = [](const std::filesystem::path& candidate) {
    return ::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate);
  };
  if (program.find('/') != std::string::npos) {
    if (executable(program)) return program;
    throw PeerStartError(program + " not found or not executable (Debian package " +
                         debianPackage + ")");
  }
  std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Appended last, so a match on the caller's PATH wins. Daemons often live in sbin folders that
  // an ordinary user's PATH lacks.
  directories += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(directories);
  std::string directory;
  while (std::getline(list, directory, ':')) {
    if (directory.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(directory) / program;
    if (executable(candidate)) return candidate;
  }
  throw PeerStartError(program + " not found on PATH or in /usr/sbin (install the Debian package " +
                       debianPackage + ")");
}

// Returns once exec has succeeded. A failed redirection, chdir or exec in the child sends its
// errno through a pipe and is thrown here; a successful exec closes the child's write end, and the
// parent reads end of file.
ChildProcess::ChildProcess(const Spec& spec) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argumentStore;
  argumentStore.push_back(spec.program.string());
  argumentStore.insert(argumentStore.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argumentStore is complete, since growing it would move the
  // strings and leave argv dangling. The environment below follows the same order.
  for (auto& argument : argumentStore) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentStore;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool overridden = false;
    for (const auto& [name, value] : spec.environment) {
      // The equals sign must follow the name directly: overriding PATH drops PATH=/bin but keeps
      // PATH_EXTRA=1.
      if (text.size() > name.size() && text.substr(0, name.size()) == name &&
          text[name.size()] == '=') {
        overridden = true;
      }
    }
    if (!overridden) environmentStore.emplace_back(text);
  }
  for (const auto& [name, value] : spec.environment) environmentStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : environmentStore) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string program = spec.program.string();
  const std::string workingDirectory = spec.workingDirectory.string();
  const std::string outputFile = spec.outputFile.string();

  int failurePipe[2];
  if (::pipe2(failurePipe, O_CLOEXEC) != 0) {
    throw PeerStartError("pipe failed: " + errnoText(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    int error = errno;
    ::close(failurePipe[0]);
    ::close(failurePipe[1]);
    throw PeerStartError("fork failed: " + errnoText(error));
  }
  if (child == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the test died before the line above
    // A signal mask survives exec. Without this reset the peer could start with SIGTERM blocked,
    // and stop() would wait out its whole grace period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    markInheritedCloseOnExec();
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int error = 0;
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0)) {
      error = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      error = errno;
    }
    [[maybe_unused]] auto written = ::write(failurePipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(child, child);  // also here, so that the group exists before we may signal it
  ::close(failurePipe[1]);
  // Zero bytes read means exec succeeded. The parent had to close its own write end first, or end
  // of file would never come.
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(failurePipe[0], &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  ::close(failurePipe[0]);
  pid_ = child;
  // A constructor that throws gets no destructor call, so the failed child must be reaped here or
  // it would stay a zombie.
  if (got == static_cast<ssize_t>(sizeof childError)) {
    reap();
    throw PeerStartError("cannot run " + program + ": " + errnoText(childError));
  }
  startWatchdog();
}

// SIGTERM on the test's death reaches only the leader, and a daemon interrupted while starting
// may not take its workers down with it. A small watchdog process holds one end of a pipe whose
// other end only we hold: if we die, the pipe closes and the watchdog ends the whole group.
// stop() tells it to stand down with one byte first.
void ChildProcess::startWatchdog() {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return;  // PR_SET_PDEATHSIG still covers the leader
  const pid_t group = pid_;
  const pid_t parent = ::getpid();
  const pid_t watchdog = ::fork();
  if (watchdog < 0) {
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return;
  }
  if (watchdog == 0) {
    // Only async-signal-safe calls here; and keep nothing of the test's open: no socket of its
    // may stay open because of us.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (lifeline[0] != 3) ::dup2(lifeline[0], 3);
    // This also closes the watchdog's own copy of the write end; with that open, the test's death
    // would never show as end of file on descriptor 3.
    closeFrom(4);
    // Out of the test's process group, deaf to what ends it (Ctrl-C, a killed group).
    ::setpgid(0, 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(signal, SIG_IGN);
    if (::getppid() != parent) ::_exit(0);
    char verdict;
    ssize_t got;
    do {
      got = ::read(3, &verdict, 1);
    } while (got < 0 && errno == EINTR);
    // One byte is the order to stand down; a closed write end gives zero. The negative id
    // addresses the whole group, with half a second between SIGTERM and SIGKILL for an orderly
    // exit.
    if (got != 1) {
      ::kill(-group, SIGTERM);
      timespec grace{0, 500 * 1000 * 1000};
      ::nanosleep(&grace, nullptr);
      ::kill(-group, SIGKILL);
    }
    ::_exit(0);
  }
  ::close(lifeline[0]);
  watchdog_ = watchdog;
  lifeline_ = lifeline[1];
}

// The byte must go out before the close, because a bare close looks like the test's death and
// would make the watchdog signal the group. Resetting the fields lets a second call return at
// once.
void ChildProcess::stopWatchdog() {
  if (watchdog_ <= 0) return;
  char standDown = 1;
  [[maybe_unused]] auto written = ::write(lifeline_, &standDown, 1);
  ::close(lifeline_);
  int ignored;
  while (::waitpid(watchdog_, &ignored, 0) < 0 && errno == EINTR) {
  }
  watchdog_ = -1;
  lifeline_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

std::optional<int> ChildProcess::peekExit() {
  if (status_) return status_;
  // WNOWAIT leaves the ended leader a zombie, so its pid (and process group id) stays ours
  // until stop() has swept the group.
  siginfo_t info{};
  // With WNOHANG, waitid also succeeds when nothing has ended; only the zero si_pid tells that
  // case apart.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  // Follows the shell's convention: exit code 3 gives 3, death by SIGTERM (15) gives 143.
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return status_;
}

// Gives up the leader's pid, so signals to the group must be sent before this. A status already
// peeked is kept. If waitpid fails, the process still counts as reaped, and stop() will not signal
// that pid again.
void ChildProcess::reap() {
  if (reaped_) return;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  if (!status_ && done == pid_) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  reaped_ = true;
}

bool ChildProcess::running() { return !reaped_ && !peekExit(); }

std::optional<int> ChildProcess::exitStatus() {
  if (reaped_) return status_;
  return peekExit();
}

// Checks the status before the clock, so a zero timeout still looks once. A timeout returns
// nothing and leaves the process running.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto status = exitStatus()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// SIGTERM goes to the leader alone, so that it can shut down its own workers; SIGKILL then sweeps
// the group even if the leader had already ended. A repeated call returns the same status, or -1
// if none could be read.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!reaped_) {
    if (!peekExit()) {
      ::kill(pid_, SIGTERM);
      waitFor(grace);
    }
    // Whatever the leader left behind (workers, helpers) goes with it.
    ::kill(-pid_, SIGKILL);
    reap();
  }
  // Comes last, so the watchdog still guards the group during the grace period.
  stopWatchdog();
  return status_.value_or(-1);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here exposes a failed open or a full disk; the stream's destructor would swallow the
  // error.
  if (!out.flush()) throw PeerStartError("cannot write " + file.string());
}

std::string tailOfFile(const std::filesystem::path& file, int lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(line);
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string text;
  for (const auto& kept : last) text += kept + "\n";
  return text;
}

std::vector<std::uint16_t> freeLoopbackPorts(int count) {
  // Holding every socket until all are chosen keeps the ports distinct.
  std::vector<BoundSocket> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    BoundSocket socket(0);
    if (!socket.bound()) throw PeerStartError("cannot bind a free port on 127.0.0.1");
    ports.push_back(socket.port());
    held.push_back(std::move(socket));
  }
  // Returning closes the held sockets, which lets the peer bind these ports itself.
  return ports;
}

bool loopbackPortFree(std::uint16_t port) { return BoundSocket(port).bound(); }

bool loopbackPortListening(std::uint16_t port) {
  return listeningIn("/proc/net/tcp", "0100007F", "00000000", port) ||
         listeningIn("/proc/net/tcp6", "00000000000000000000000000000000",
                     "00000000000000000000000000000000", port);
}

void waitUntilListening(ChildProcess& process, const std::vector<std::uint16_t>& ports,
                        std::chrono::milliseconds timeout, const std::string& name,
                        const std::filesystem::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the ports, so a peer that fails at startup is reported at once, not after the
    // full timeout.
    if (auto status = process.exitStatus()) {
      throw PeerStartError(name + " exited with status " + std::to_string(*status) +
                           " before it listened; end of " + log.string() + ":\n" +
                           tailOfFile(log));
    }
    std::vector<std::uint16_t> missing;
    for (auto port : ports) {
      if (!loopbackPortListening(port)) missing.push_back(port);
    }
    if (missing.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string list;
      for (auto port : missing) list += " 127.0.0.1:" + std::to_string(port);
      throw PeerStartError(name + " did not listen on" + list + " within " +
                           std::to_string(timeout.count()) + " ms; end of " + log.string() +
                           ":\n" + tailOfFile(log));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Each byte gives two digits, high half first, so 4 bytes give 8 characters. The generator is per
// thread and needs no lock.
std::string randomHex(int bytes) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    auto value = static_cast<unsigned>(generator() & 0xff);
    text += digits[value >> 4];
    text += digits[value & 0xf];
  }
  return text;
}

}  // namespace quillmarsh::peers
