#pragma once

// SIPp running one scenario over TCP on 127.0.0.1, as a far end that a test drives or answers.
// The constructor starts it (a UAS is listening when it returns), wait() collects its exit
// status and statistics and kills it when its time is up; the destructor stops it in any case.
//
//   SippFixture bob({.scenario = "uas_options.xml", .role = SippRole::uas});
//   kamailio.registerContact("bob", bob.contactUri("bob"));
//   ... send OPTIONS to sip:bob@quillmarsh.test through Kamailio ...
//   SippResult result = bob.wait();  // result.exitCode == 0, result.successfulCalls == 1

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/peer_process.h"

namespace quillmarsh::peers {

enum class SippRole { uac, uas };

struct SippOptions {
  // A file name in testing/sipp/scenarios/, or a path to a scenario file.
  std::string scenario{};
  SippRole role = SippRole::uas;
  // UAC: the port on 127.0.0.1 to send to (a Kamailio fixture's tcpPort(), say).
  std::uint16_t remotePort = 0;
  // 0: a free port is picked.
  std::uint16_t localPort = 0;
  int calls = 1;                       // -m: SIPp exits after this many calls
  std::optional<double> callRate{};      // -r (calls per second)
  std::string service{};                 // -s: the user part of the request URI
  std::optional<SipUser> credentials{};  // -au/-ap for [authentication] in the scenario
  std::vector<std::pair<std::string, std::string>> keys{};  // -key NAME VALUE: [NAME]
  std::vector<std::string> extraArguments{};
  // Counted from the end of the constructor: when it has not ended by then, wait() kills it.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // How long a UAS may take to listen.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
  std::string program = "sipp";
};

struct SippResult {
  int exitCode = -1;  // SIPp's: 0 every call succeeded, 1 some failed, 99 none ran, ...
  bool timedOut = false;
  long long successfulCalls = 0;
  long long failedCalls = 0;
  // The final row of SIPp's statistics file, by column name ("SuccessfulCall(C)", ...).
  std::map<std::string, std::string> statistics;
  std::string errors;    // SIPp's error trace
  std::string messages;  // every message sent and received
  std::string output;    // its screen output
  bool succeeded() const { return !timedOut && exitCode == 0; }
  // A few lines for a failure message.
  std::string summary() const;
};

std::filesystem::path sippScenario(const std::string& name);

class SippFixture {
 public:
  explicit SippFixture(SippOptions options);  // throws PeerStartError
  ~SippFixture();
  SippFixture(const SippFixture&) = delete;
  SippFixture& operator=(const SippFixture&) = delete;

  std::uint16_t localPort() const { return localPort_; }
  // Where this SIPp takes requests: sip:<user>@127.0.0.1:<localPort>;transport=tcp
  std::string contactUri(const std::string& user) const;
  const std::filesystem::path& runDirectory() const { return runDirectory_->path(); }
  pid_t pid() const { return process_->pid(); }

  // Blocks until SIPp ends or its time-out (then kills it); the same result on later calls.
  const SippResult& wait();

 private:
  SippOptions options_;
  std::chrono::steady_clock::time_point deadline_;
  std::unique_ptr<RunDirectory> runDirectory_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t localPort_ = 0;
  std::optional<SippResult> result_;
};

}  // namespace quillmarsh::peers
