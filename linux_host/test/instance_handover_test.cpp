// The hand-over between a second start and the running instance: the retry rules over scripted
// attempts, then the real client against the real receiver on a local socket, and each side
// against a misbehaving peer of its own.
#include "instance_handover.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "instance_server.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::spinUntil;

// Stands in for the real sockets, window and clock. The functions from steps() write into this
// object through `this`, so it must outlive the HandOver call that uses them. No test time passes
// in the pauses: they are only added up in `waited`.
struct ScriptedSteps {
  explicit ScriptedSteps(std::vector<int> answers, int foundAt = -1)
      : forwards(std::move(answers)), activationsUntilFound(foundAt) {}

  std::vector<int> forwards;  // answers in turn; the last one repeats
  // The number of the activate call that reports a window. Calls are counted from 1, so the
  // default of -1 matches none of them and the window is never found.
  int activationsUntilFound;
  int forwardCalls = 0;
  int activateCalls = 0;
  std::chrono::milliseconds waited{0};
  std::vector<std::string> reports;

  HandOverSteps steps() {
    return HandOverSteps{
        [this](std::string_view) {
          const auto at = static_cast<std::size_t>(forwardCalls++);
          // The index stops at the last entry: {0, 0, 1} answers 0, 0, 1 and then 1 for every
          // later call. The script needs at least one answer, since size() - 1 wraps round on an
          // empty one.
          return forwards[std::min(at, forwards.size() - 1)];
        },
        [this] { return ++activateCalls == activationsUntilFound; },
        [this](std::chrono::milliseconds pause) { waited += pause; },
        [this](const char* message) { reports.emplace_back(message); },
    };
  }
};

TEST(HandOver, ALinkIsTriedFiftyTimesAHundredMillisecondsApartThenReported) {
  ScriptedSteps accepted{{0, 0, 1}};
  EXPECT_EQ(HandOver("tel:100", accepted.steps()), 0);
  EXPECT_EQ(accepted.forwardCalls, 3);
  // Three attempts have two pauses between them, hence 2 x 100 ms.
  EXPECT_EQ(accepted.waited, 200ms);
  EXPECT_TRUE(accepted.reports.empty());

  ScriptedSteps refused{{0}};
  EXPECT_EQ(HandOver("tel:100", refused.steps()), 1);
  EXPECT_EQ(refused.forwardCalls, 50);
  // Fifty attempts have 49 pauses between them, 4900 ms; the upper bound also allows a pause after
  // the last one.
  EXPECT_GE(refused.waited, 4900ms);  // "about 5 s"
  EXPECT_LE(refused.waited, 5000ms);
  EXPECT_EQ(refused.reports,
            std::vector<std::string>{
                "The running phone could not receive the link. Reopen it to try again."});

  // 0 means "not accepted, try again" and -1 "failed", so the second answer ends the attempts with
  // 48 still unused.
  ScriptedSteps broken{{0, -1}};
  EXPECT_EQ(HandOver("tel:100", broken.steps()), 1);
  EXPECT_EQ(broken.forwardCalls, 2);  // no attempt after a send that failed
  EXPECT_EQ(broken.reports.size(), 1u);
}

TEST(HandOver, WithoutALinkTheWindowIsAskedForTwentyTimesAndTheStartEndsWell) {
  ScriptedSteps found{{0}, 3};
  EXPECT_EQ(HandOver("", found.steps()), 0);
  EXPECT_EQ(found.activateCalls, 3);
  EXPECT_EQ(found.forwardCalls, 0);

  // All twenty requests go unanswered here, yet the start still ends with 0 and no report, unlike
  // a link that could not be delivered.
  ScriptedSteps never{{0}};
  EXPECT_EQ(HandOver("", never.steps()), 0);
  EXPECT_EQ(never.activateCalls, 20);
  EXPECT_TRUE(never.reports.empty());
}

// A raw client of the receiver: sends `bytes`, returns the answer byte or -1 when the
// connection closed without one.
int SendRaw(const std::string& path, const std::string& bytes, bool closeWriting = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies no terminating NUL; the zeroed address supplies it, provided the path is shorter than
  // sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Differs from -1 so that a failed connection cannot pass for one that was closed unanswered.
    return -2;
  }
  // MSG_NOSIGNAL turns a send to a peer that has already closed into an error instead of a SIGPIPE
  // that would end the test program.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (closeWriting) ::shutdown(fd, SHUT_WR);
  char answer = 0;
  // Blocks with no time limit of its own, so it relies on the receiver to answer or close. A
  // closed connection gives 0 and an error -1; both are returned as -1.
  const ssize_t n = ::recv(fd, &answer, 1, 0);
  ::close(fd);
  return n == 1 ? answer : -1;
}

class InstanceServerTest : public ::testing::Test {
 protected:
  InstanceServerTest() {
    quillmarsh::testing::testApplication();
    path = folder.path().toStdString() + "/instance.socket";
  }

  void listen() {
    ASSERT_TRUE(server.listen(QString::fromStdString(path))) << server.errorString().toStdString();
  }

  // Runs `work` (which blocks on the socket) beside the event loop that serves the receiver.
  template <typename Work>
  auto beside(Work work) {
    // The client blocks while the receiver needs this thread's event loop, so the client gets a
    // thread of its own. A deferred launch would not do: its future never becomes ready by
    // polling.
    auto running = std::async(std::launch::async, std::move(work));
    // A wait of zero only polls the future, which leaves this thread free to serve the receiver
    // between checks.
    EXPECT_TRUE(spinUntil([&] { return running.wait_for(0s) == std::future_status::ready; }));
    return running.get();
  }

  QTemporaryDir folder;
  std::string path;
  std::vector<std::string> received;
  int shown = 0;
  int malformed = 0;
  // Read when a link arrives, not when the server is built, so a test can change it after
  // listen().
  std::size_t room = 8;
  // The callbacks use the members above, which are declared first and so outlive the server. The
  // first one's result decides the answer to the client: true gives 1, false gives 0.
  InstanceServer server{{[this](const std::string& link) {
                           if (received.size() >= room) return false;
                           received.push_back(link);
                           return true;
                         },
                         [this] { ++shown; }, [this] { ++malformed; }}};
};

TEST_F(InstanceServerTest, ALinkIsQueuedAndTheWindowRaisedAndShowOnlyRaises) {
  // With no listener the result is 0, the value that HandOver retries, because the other instance
  // may still be starting.
  EXPECT_EQ(ForwardLinkToRunningInstance(path, "tel:100", 200ms), 0);  // nobody listens yet
  EXPECT_FALSE(ActivateRunningInstance(path, 200ms));
  listen();

  EXPECT_EQ(beside([this] { return ForwardLinkToRunningInstance(path, "tel:100"); }), 1);
  EXPECT_EQ(received, std::vector<std::string>{"tel:100"});
  EXPECT_EQ(shown, 1);

  EXPECT_TRUE(beside([this] { return ActivateRunningInstance(path); }));
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(shown, 2);

  // 4 + 2044 = 2048 bytes, the longest link accepted here; with its closing NUL the request
  // carries 2049. The malformed "2050 bytes" case is one byte more.
  const std::string longest = "tel:" + std::string(2044, '5');
  EXPECT_EQ(beside([&] { return ForwardLinkToRunningInstance(path, longest); }), 1);
  EXPECT_EQ(received.back(), longest);
}

TEST_F(InstanceServerTest, AFullQueueIsAnsweredNotAcceptedAndNothingIsRaised) {
  listen();
  // No size is below zero room, so the queue callback refuses even the first link.
  room = 0;
  EXPECT_EQ(beside([this] { return ForwardLinkToRunningInstance(path, "tel:100"); }), 0);
  EXPECT_EQ(shown, 0);
}

TEST_F(InstanceServerTest, MalformedRequestsAreRefusedWithoutReachingTheQueue) {
  listen();
  // Builds the nine bytes before the data: the tag, the kind and a count with its highest byte
  // first, so 2050 becomes 00 00 08 02. The count includes the closing NUL: "tel:1" needs 6.
  auto header = [](char kind, std::uint32_t count) {
    std::string bytes = "QMSH";
    bytes.push_back(kind);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((count >> shift) & 0xFF));
    return bytes;
  };
  // The NULs are added as std::string(1, '\0') because a literal converted to a string would end
  // at its first NUL. The count far beyond comes with no data at all, so it has to be refused on
  // the header alone.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"another tag", "XMSH" + EncodeLinkRequest("tel:1").substr(4)},
      {"only the NUL", header('L', 1) + std::string(1, '\0')},
      {"2050 bytes", header('L', 2050) + std::string(2049, 'a') + std::string(1, '\0')},
      {"a count far beyond", header('L', 0xFFFFFFFF)},
      {"no closing NUL", header('L', 5) + "tel:1"},
      {"invalid UTF-8", header('L', 6) + "tel:\xC3" + std::string(1, '\0')},
      {"a NUL inside", header('L', 6) + "te" + std::string(1, '\0') + "l1" + std::string(1, '\0')},
      {"an unknown kind", header('X', 0)},
      {"show with data", header('S', 2) + "a" + std::string(1, '\0')},
      {"malformed with data", header('M', 2) + "a" + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    // A malformed request must be answered with 0; a -1 would mean the receiver merely closed or
    // gave up waiting.
    EXPECT_EQ(beside([&] { return SendRaw(path, c.bytes); }), 0) << c.what;
  }
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(malformed, 0);
}

// A start given a malformed link tells the running instance, whose window shows the message;
// nothing is queued.
TEST_F(InstanceServerTest, AMalformedLinkNoticeReachesTheRunningInstanceAndQueuesNothing) {
  EXPECT_FALSE(ReportMalformedLinkToRunningInstance(path, 200ms));  // nobody listens yet
  listen();
  EXPECT_TRUE(beside([this] { return ReportMalformedLinkToRunningInstance(path); }));
  EXPECT_EQ(malformed, 1);
  EXPECT_TRUE(received.empty());
}

TEST_F(InstanceServerTest, ARequestThatNeverEndsIsDroppedWithoutAnAnswer) {
  listen();
  // Twelve bytes stop in the middle of the link. SendRaw keeps its writing side open, so the
  // receiver sees no end of input and only its own time limit can finish the request.
  const std::string half = EncodeLinkRequest("tel:100").substr(0, 12);
  EXPECT_EQ(beside([&] { return SendRaw(path, half); }), -1);  // after the receiver's 2 s
  EXPECT_TRUE(received.empty());
  // The receiver still serves the next start.
  EXPECT_EQ(beside([this] { return ForwardLinkToRunningInstance(path, "tel:100"); }), 1);
}

// A running instance that accepts the connection and never answers, or closes without answering.
class SilentInstance {
 public:
  // Listening is enough for a client to connect: the kernel completes the connection and keeps it
  // in the backlog without an accept(). The client can then send its request and wait for an
  // answer that does not come.
  explicit SilentInstance(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
  }
  ~SilentInstance() { ::close(fd_); }
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST(ForwardLinkToRunningInstance, AnInstanceThatHangsOrHangsUpIsAFailureNotARetry) {
  QTemporaryDir folder;
  const std::string path = folder.path().toStdString() + "/instance.socket";
  SilentInstance silent(path);
  EXPECT_EQ(ForwardLinkToRunningInstance(path, "tel:100", 300ms), -1);  // no answer in time

  auto hangUp = std::async(std::launch::async, [&] {
    // accept() hands out the oldest connection first, which is the one left by the timed-out
    // attempt. The second round reaches the connection of the attempt below.
    for (int i = 0; i < 2; ++i) {
      const int connection = ::accept(silent.descriptor(), nullptr, nullptr);
      ::close(connection);
    }
  });
  // The connection of the first attempt waits in the backlog; both are closed unanswered.
  EXPECT_EQ(ForwardLinkToRunningInstance(path, "tel:100", 5s), -1);
  // Ends the helper thread's use of the descriptor before `silent` closes it.
  hangUp.get();
}

}  // namespace
}  // namespace quillmarsh::host
