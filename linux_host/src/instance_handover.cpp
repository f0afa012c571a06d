/*
 * Carries one request per connection to the running instance and turns its one-byte answer into a
 * result. The public senders differ only in the bytes they encode; Exchange connects, sends and
 * waits for all of them. HandOver adds the retries on top and touches the system only through the
 * steps it is given. No state survives an attempt: the socket closes when Exchange returns, and
 * the next attempt connects afresh.
 */
#include "instance_handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace quillmarsh::host {
namespace {

// With the pause below, the waits alone add up to 5 s for a link and 2 s for show; the time spent
// inside each attempt comes on top.
constexpr int kLinkAttempts = 50;
constexpr int kShowAttempts = 20;
constexpr std::chrono::milliseconds kAttemptPause{100};

// The count goes out highest byte first whatever the machine's own byte order: 300 data bytes
// (0x12C) are written as 00 00 01 2C.
std::string Request(char kind, std::string_view data) {
  std::string bytes(kHandOverTag, sizeof kHandOverTag);
  bytes.push_back(kind);
  const auto count = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((count >> shift) & 0xFF));
  }
  bytes.append(data);
  return bytes;
}

// Sole owner of a descriptor, so every early return in Exchange closes it. Copying is deleted
// because two owners would close the same number twice; a negative value is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// 1, 0 or -1 as ForwardLinkToRunningInstance; `request` is sent whole.
int Exchange(const std::string& socketPath, const std::string& request,
             std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below the array's, so that a zero byte from the initialisation above still
  // ends the copied path.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return -1;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Nobody listens (yet, or any more): like a window not found, the sender tries again.
    return errno == ENOENT || errno == ECONNREFUSED ? 0 : -1;
  }
  std::size_t sent = 0;
  // A stream socket may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
  // makes a closed peer an error here instead of a SIGPIPE that would end the process.
  while (sent < request.size()) {
    const ssize_t n =
        ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  // The end time is fixed once, so interrupted waits do not lengthen the timeout. It covers the
  // wait for the answer, not connecting or sending.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than one millisecond truncates to 0 and counts as expired. This also keeps a negative
    // number from poll, which would wait without limit.
    if (left.count() <= 0) return -1;
    pollfd waiting{socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char answer = 0;
    const ssize_t n = ::recv(socket.get(), &answer, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return -1;  // closed without an answer
    return answer == 1 ? 1 : 0;
  }
}

}  // namespace

// The NUL is part of the count: "tel:1" gives 6 data bytes and, with the header, a request of 15.
std::string EncodeLinkRequest(std::string_view link) {
  std::string data(link);
  data.push_back('\0');
  return Request(kHandOverLink, data);
}

std::string EncodeShowRequest() {
  return Request(kHandOverShow, {});
}

std::string EncodeMalformedNotice() {
  return Request(kHandOverMalformed, {});
}

int ForwardLinkToRunningInstance(const std::string& socketPath, std::string_view link,
                                 std::chrono::milliseconds timeout) {
  return Exchange(socketPath, EncodeLinkRequest(link), timeout);
}

bool ActivateRunningInstance(const std::string& socketPath, std::chrono::milliseconds timeout) {
  return Exchange(socketPath, EncodeShowRequest(), timeout) == 1;
}

bool ReportMalformedLinkToRunningInstance(const std::string& socketPath,
                                          std::chrono::milliseconds timeout) {
  return Exchange(socketPath, EncodeMalformedNotice(), timeout) == 1;
}

HandOverSteps SystemHandOverSteps(const std::string& socketPath) {
  return HandOverSteps{
      [socketPath](std::string_view link) {
        return ForwardLinkToRunningInstance(socketPath, link);
      },
      [socketPath] { return ActivateRunningInstance(socketPath); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [](const char* message) { std::fprintf(stderr, "%s\n", message); },
  };
}

int HandOver(std::string_view link, const HandOverSteps& steps) {
  if (link.empty()) {
    for (int attempt = 0; attempt < kShowAttempts; ++attempt) {
      if (steps.activate()) return 0;
      steps.wait(kAttemptPause);
    }
    return 0;
  }
  for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
    const int forwarded = steps.forward(link);
    if (forwarded == 1) return 0;
    // A negative result may also mean that the request arrived but its answer did not, so another
    // attempt could hand over the same link twice.
    if (forwarded < 0) break;
    steps.wait(kAttemptPause);
  }
  steps.report(kLinkNotReceivedMessage);
  return 1;
}

}  // namespace quillmarsh::host
