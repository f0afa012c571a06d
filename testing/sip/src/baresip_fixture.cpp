/*
 * Runs a baresip softphone as a child process and steers it over its TCP control port. The
 * constructor checks the options, picks the ports, writes configuration and account into a run
 * folder, starts the program and returns once the control port listens. From then on command()
 * opens a connection of its own for each command, sends JSON framed as a netstring and reads until
 * the answer with its token arrives. The log methods read the file that takes the phone's output,
 * so a test can watch for events there.
 */
#include "quillmarsh/peers/baresip_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

// Caps both the length a netstring may announce and the bytes command() holds while it looks for
// its answer.
constexpr std::size_t kMaxControlMessage = 1u << 20;

// An empty text fails too. User name and domain go unquoted into the account line, where a space,
// ";" or ">" would change its meaning.
bool plain(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("._~+-").find(c) != std::string::npos;
  });
}

// Control characters are dropped, not escaped: a line break between "a" and "b" leaves "ab". The
// cast matters where char is signed, since UTF-8 bytes would otherwise be negative and be dropped
// with them.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

// Owns one blocking socket to 127.0.0.1. A failed connect throws nothing and leaves fd_ at -1, so
// callers check open() before they send or receive.
class TcpConnection {
 public:
  explicit TcpConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TcpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The kernel may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the phone into an error return instead of a SIGPIPE that would end
      // the test process.
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends what arrives before `deadline`; false on end, error or time-out.
  bool receive(std::string& into, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond rounds down to 0 and counts as timed out. A negative value
    // must not reach poll(), which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

// The next whole netstring ("<length>:<bytes>,") at the front of `buffer`, taken out of it.
std::optional<std::string> takeNetstring(std::string& buffer, bool& malformed) {
  const auto colon = buffer.find(':');
  // Without a colon the length may still be arriving. The largest accepted length, 1048576, has
  // seven digits, so more than 12 bytes with no colon are treated as malformed.
  if (colon == std::string::npos) {
    malformed = buffer.size() > 12;
    return std::nullopt;
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    // Checking the length before each multiplication keeps it from overflowing, however many
    // digits come.
    if (buffer[i] < '0' || buffer[i] > '9' || length > kMaxControlMessage) {
      malformed = true;
      return std::nullopt;
    }
    length = length * 10 + static_cast<std::size_t>(buffer[i] - '0');
  }
  if (length > kMaxControlMessage) {
    malformed = true;
    return std::nullopt;
  }
  // Incomplete is not malformed: the caller reads more and tries again. For "5:hello," the colon
  // is at 1, so 8 bytes are needed, the comma is at 7, and 8 bytes are erased.
  if (buffer.size() < colon + 1 + length + 1) return std::nullopt;
  if (buffer[colon + 1 + length] != ',') {
    malformed = true;
    return std::nullopt;
  }
  std::string message = buffer.substr(colon + 1, length);
  buffer.erase(0, colon + 2 + length);
  return message;
}

// baresip also listens for SIP over TLS, on the port after its SIP port, and cannot be told not
// to. Both ports come from below the kernel's ephemeral range (32768 up), where no outgoing
// connection of another test takes its source port, and above 20000, away from the relay's
// ranges; both must be free when they are chosen.
std::uint16_t freeSipPortPair() {
  // Process id and clock seed the generator, so tests running side by side are unlikely to try the
  // same ports in the same order.
  std::minstd_rand random(static_cast<unsigned>(getpid()) * 7919u +
                          static_cast<unsigned>(
                              std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 500; ++attempt) {
    // Gives even ports from 20000 to 29998. Since a pair starts on an even port, two different
    // pairs never share a port.
    const auto port = static_cast<std::uint16_t>(20000 + 2 * (random() % 5000));
    if (loopbackPortFree(port) && loopbackPortFree(static_cast<std::uint16_t>(port + 1))) {
      return port;
    }
  }
  throw PeerStartError("baresip fixture: no two free ports in a row for SIP and SIP over TLS");
}

}  // namespace

BaresipFixture::BaresipFixture(BaresipOptions options)
    : options_(std::move(options)), folder_("quillmarsh-baresip") {
  // These values are written into line-based files, so a line break would start a new entry. In
  // the account line ";" separates parameters, which is why a password may not contain it. An
  // empty password is accepted.
  if (!plain(options_.user.username) || !plain(options_.domain) ||
      options_.audioFile.find_first_of("\r\n") != std::string::npos ||
      options_.user.password.find_first_of("\";\r\n>") != std::string::npos) {
    throw PeerStartError("baresip fixture: user, domain or password cannot be written plainly");
  }
  if (options_.proxyPort == 0) throw PeerStartError("baresip fixture: no proxy port");
  const auto program = findProgram(options_.program, "baresip-core");
  sipPort_ = freeSipPortPair();
  controlPort_ = freeLoopbackPorts(1)[0];
  // Media ports of its own, away from the relay's ranges (30000 to 49999).
  rtpFirst_ = static_cast<std::uint16_t>(50000 + (sipPort_ % 20) * 500);
  // SIP port 20004 leaves a remainder of 4, so media uses 52000 to 52499. SIP ports are even, so
  // the possible ranges start 1000 apart, the last at 59000.
  const int rtp = rtpFirst_;
  const auto& dir = folder_.path();
  log_ = dir / "baresip.log";
  // No sound card: what it sends is its "ausine" tone, what it hears plays into PulseAudio.
  writeFile(dir / "config",
            "poll_method\t\tepoll\n"
            "sip_listen\t\t127.0.0.1:" +
                std::to_string(sipPort_) +
                "\n"
                "sip_trans_def\t\tudp\n"
                "net_interface\t\t127.0.0.1\n"
                "call_local_timeout\t120\n"
                "call_max_calls\t\t4\n"
                "audio_player\t\t" +
                options_.speaker +
                "\n"
                "audio_alert\t\t" +
                options_.speaker +
                "\n"
                "audio_source\t\t" +
                (options_.audioFile.empty() ? "ausine," + std::to_string(options_.toneFrequency)
                                            : "aufile," + options_.audioFile) +
                "\n"
                "ausrc_srate\t\t48000\n"
                "auplay_srate\t\t48000\n"
                "ausrc_channels\t\t2\n"
                "auplay_channels\t\t2\n"
                "rtp_ports\t\t" +
                std::to_string(rtp) + "-" + std::to_string(rtp + 499) +
                "\n"
                "module_path\t\t/usr/lib/baresip/modules\n"
                "module\t\t\topus.so\n"
                "module\t\t\tg711.so\n"
                "module\t\t\tausine.so\n"
                "module\t\t\taufile.so\n"
                "module\t\t\talsa.so\n"
                "module_app\t\taccount.so\n"
                "module_app\t\tmenu.so\n"
                "module_app\t\tctrl_tcp.so\n"
                "ctrl_tcp_listen\t\t127.0.0.1:" +
                std::to_string(controlPort_) +
                "\n"
                "opus_stereo\t\tno\n"
                "opus_sprop_stereo\tno\n");
  writeFile(dir / "accounts",
            "<" + address() + ";transport=udp>;auth_user=" + options_.user.username +
                ";auth_pass=" + options_.user.password + ";outbound=\"sip:127.0.0.1:" +
                std::to_string(options_.proxyPort) + ";transport=udp\";regint=600" +
                (options_.autoAnswer ? ";answermode=auto" : ";answermode=manual") + "\n");
  writeFile(dir / "contacts", "");
  // Nothing of the caller's home (~/.baresip, ~/.asoundrc) is read.
  std::vector<std::pair<std::string, std::string>> environment = {{"HOME", dir.string()}};
  environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
  process_ = std::make_unique<ChildProcess>(ChildProcess::Spec{.program = program,
                                                               .arguments = {"-f", dir.string()},
                                                               .workingDirectory = dir,
                                                               .outputFile = log_,
                                                               .environment = environment});
  try {
    // Waits for the control port alone. The phone may not have registered with the proxy yet when
    // the constructor returns.
    waitUntilListening(*process_, {controlPort_}, options_.startTimeout, "baresip", log_);
  } catch (const PeerStartError&) {
    // A constructor that throws gets no call of its destructor, so the process is stopped here.
    process_->stop();
    throw;
  }
}

BaresipFixture::~BaresipFixture() {
  if (process_) process_->stop();
}

std::string BaresipFixture::address() const {
  return "sip:" + options_.user.username + "@" + options_.domain;
}

std::optional<std::string> BaresipFixture::command(const std::string& name,
                                                   const std::string& parameters,
                                                   std::chrono::milliseconds timeout) {
  // Each command has its own connection, so events left unread by an earlier one cannot get in the
  // way. Failure to connect, a broken stream and a time-out all come back as no value.
  TcpConnection connection(controlPort_);
  if (!connection.open()) return std::nullopt;
  const std::string token = randomHex(4);
  const std::string json = "{\"command\":\"" + jsonEscaped(name) + "\",\"params\":\"" +
                           jsonEscaped(parameters) + "\",\"token\":\"" + token + "\"}";
  // The length counts the bytes of the JSON alone, without the colon and the closing comma.
  if (!connection.send(std::to_string(json.size()) + ":" + json + ",")) return std::nullopt;
  // One deadline covers the whole wait for the answer, so a steady flow of events cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer;
  while (connection.receive(buffer, deadline)) {
    if (buffer.size() > kMaxControlMessage) return std::nullopt;
    bool malformed = false;
    // One read may bring several messages, so the buffer is emptied of whole ones before waiting
    // again. A partial message stays for the next read.
    while (auto message = takeNetstring(buffer, malformed)) {
      // Events of every call come on the same socket; the answer carries our token.
      if (message->find("\"response\":true") != std::string::npos &&
          message->find("\"" + token + "\"") != std::string::npos)
        return message;
    }
    if (malformed) return std::nullopt;
  }
  return std::nullopt;
}

std::string BaresipFixture::log() const {
  return readFile(log_);
}

// Take this before an action and pass it to logHas() as `from`, so that older output does not
// match. A file that cannot be measured counts as 0.
std::size_t BaresipFixture::logSize() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(log_, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

// A match must begin at or after `from`. When nothing was written since, the result is false, even
// for an empty text.
bool BaresipFixture::logHas(const std::string& text, std::size_t from) const {
  const std::string content = log();
  return content.size() > from && content.find(text, from) != std::string::npos;
}

}  // namespace quillmarsh::peers
