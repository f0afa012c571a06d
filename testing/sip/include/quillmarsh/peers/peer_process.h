#pragma once

// The pieces every real-peer fixture is made of: a throwaway run folder, a child process that is
// always stopped (its whole process group, even if the test dies), and free ports on 127.0.0.1.
// Everything here is blocking and needs no event loop.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::peers {

// A peer could not be started (missing program, port in use, bad configuration, no answer). The
// message says which and quotes the end of the peer's log, so the failing test explains itself.
class PeerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder of its own under $TMPDIR (or /tmp), removed with everything in it on destruction,
// unless QUILLMARSH_KEEP_PEER_DIRS is set (then its path is printed to stderr for a look).
class RunDirectory {
 public:
  explicit RunDirectory(const std::string& prefix);
  ~RunDirectory();
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Finds a program on PATH, then in /usr/sbin and /sbin (where Debian puts daemons); an absolute
// or relative path is taken as it is. Throws PeerStartError naming the Debian package to install.
std::filesystem::path findProgram(const std::string& program, const std::string& debianPackage);

// One started program. It runs in a process group of its own with standard input from
// /dev/null and standard output and error appended to `outputFile`. If the test process dies,
// the leader gets SIGTERM and a watchdog ends the rest of the group; destruction stops it.
class ChildProcess {
 public:
  struct Spec {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path workingDirectory;
    std::filesystem::path outputFile;
    std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
  };

  explicit ChildProcess(const Spec& spec);  // throws PeerStartError if it cannot be executed
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code, or 128 + the signal number, once it has ended.
  std::optional<int> exitStatus();
  // Waits up to `timeout` for it to end; returns its status if it did.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // SIGTERM, up to `grace` to end, then SIGKILL to whatever is left of its process group.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  std::optional<int> peekExit();
  void reap();
  void startWatchdog();
  void stopWatchdog();

  pid_t pid_ = -1;
  pid_t watchdog_ = -1;
  int lifeline_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The last `lines` lines of a log file (empty if it does not exist).
std::string tailOfFile(const std::filesystem::path& file, int lines = 40);
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& content);

// `count` distinct ports on 127.0.0.1 that were free a moment ago.
std::vector<std::uint16_t> freeLoopbackPorts(int count);
// Whether a server could bind 127.0.0.1:port now.
bool loopbackPortFree(std::uint16_t port);
// Whether something listens for TCP on 127.0.0.1:port (or on every address at that port).
bool loopbackPortListening(std::uint16_t port);

// Waits until `process` listens on every port, failing with PeerStartError (quoting the end of
// `log`) if it ends first or the time runs out.
void waitUntilListening(ChildProcess& process, const std::vector<std::uint16_t>& ports,
                        std::chrono::milliseconds timeout, const std::string& name,
                        const std::filesystem::path& log);

// A random lowercase hex string of `bytes` random bytes.
std::string randomHex(int bytes);

}  // namespace quillmarsh::peers
