#include "quillmarsh/testing/packet_loss.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <sstream>
#include <vector>

#include "quillmarsh/testing/netns_guard.h"

namespace quillmarsh::testing {
namespace {

// Runs `program` (iptables, ip6tables) with `arguments` (no shell; posix_spawn, as the process has GStreamer's threads);
// its standard output, and whether it exited 0.
bool run(const char* program, const std::vector<std::string>& arguments,
         std::string* output = nullptr) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::vector<std::string> copies{program};
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return false;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (ssize_t n; (n = read(pipeFds[0], chunk.data(), chunk.size())) > 0;)
    text.append(chunk.data(), static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(text);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first two bits of a UDP payload are 2 for RTP and RTCP. IPv4: "0>>22&0x3C" is the header's
// length in bytes, "@8" skips the UDP header. IPv6 (candidates on the link-local address of the
// pair): the fixed 40 bytes, no extension headers on these packets, then the 8 of UDP.
struct Family {
  const char* program;
  const char* match;
};
constexpr Family kFamilies[] = {{"iptables", "0>>22&0x3C@8>>30=2"}, {"ip6tables", "48>>30=2"}};

}  // namespace

// INPUT, not OUTPUT: a packet dropped on its way out fails the sender's send() (EPERM), and a lost
// packet is one the sender never hears about.
std::vector<std::string> RtpLoss::hook(const char* verb, const char* match) const {
  std::vector<std::string> rule{verb, "INPUT", "-p", "udp"};
  if (sourcePorts_) {
    rule.insert(rule.end(), {"--sport", std::to_string(sourcePorts_->first) + ":" +
                                            std::to_string(sourcePorts_->second)});
  }
  rule.insert(rule.end(), {"-m", "u32", "--u32", match, "-j", chain_});
  return rule;
}

RtpLoss::RtpLoss(int percent, std::optional<std::pair<std::uint16_t, std::uint16_t>> sourcePorts)
    : sourcePorts_(sourcePorts) {
  if (auto problem = networkBeyondLoopback()) {
    error_ = "not in the private network (" + *problem + "): the host's firewall stays as it is";
    return;
  }
  if (percent < 0 || percent > 100) {
    error_ = "a loss of " + std::to_string(percent) + " % makes no sense";
    return;
  }
  static std::atomic<unsigned> chains{0};
  chain_ = "QM_RTP_LOSS_" + std::to_string(getpid()) + "_" + std::to_string(++chains);
  const std::string probability = std::to_string(percent / 100.0);
  active_ = true;
  for (const Family& family : kFamilies) {
    if (!run(family.program, {"-N", chain_}) ||
        !run(family.program, {"-A", chain_, "-m", "statistic", "--mode", "random",
                              "--probability", probability, "-j", "DROP"}) ||
        !run(family.program, hook("-I", family.match))) {
      error_ = std::string(family.program) +
               " cannot add the loss rule (it needs the u32 and statistic matches)";
      active_ = false;
    }
  }
  if (!active_) {
    for (const Family& family : kFamilies) {
      run(family.program, hook("-D", family.match));
      run(family.program, {"-F", chain_});
      run(family.program, {"-X", chain_});
    }
  }
}

RtpLoss::~RtpLoss() {
  if (!active_) return;
  for (const Family& family : kFamilies) {
    run(family.program, hook("-D", family.match));
    run(family.program, {"-F", chain_});
    run(family.program, {"-X", chain_});
  }
}

std::uint64_t RtpLoss::dropped() const {
  if (!active_) return 0;
  std::uint64_t total = 0;
  for (const Family& family : kFamilies) {
    std::string listing;
    if (!run(family.program, {"-L", chain_, "-v", "-x", "-n"}, &listing)) continue;
    // "Chain NAME (1 references)", the column titles, then "pkts bytes target ..." of the rule.
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::uint64_t packets = 0;
      std::string bytes, target;
      if (fields >> packets >> bytes >> target && target == "DROP") total += packets;
    }
  }
  return total;
}

}  // namespace quillmarsh::testing
