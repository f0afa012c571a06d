/*
 * Runs one SIPp process with a scenario on the loopback interface and collects its outcome. The
 * constructor checks the options, picks a port, creates a run directory and starts SIPp with its
 * statistics, error and message files pointed there. wait() then lets the process end, or stops it
 * at the deadline, and only afterwards reads those files into a result that later calls return
 * again.
 */
#include "quillmarsh/peers/sipp_fixture.h"

#include <sstream>

#ifndef QUILLMARSH_SIPP_SCENARIOS
#error "QUILLMARSH_SIPP_SCENARIOS must name testing/sipp/scenarios"
#endif

namespace quillmarsh::peers {
namespace {

// Empty fields in the middle are kept so that columns stay aligned: "a;;b" gives three fields. A
// final semicolon adds none: "a;b;" gives two.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ';')) fields.push_back(field);
  return fields;
}

// SIPp's statistics file: a row of column names, then one row per dump, the last at exit.
std::map<std::string, std::string> lastStatistics(const std::filesystem::path& file) {
  std::istringstream in(readFile(file));
  std::string titles;
  std::string line;
  std::string last;
  std::getline(in, titles);
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  std::map<std::string, std::string> statistics;
  auto names = splitFields(titles);
  auto values = splitFields(last);
  // Pairs names and values by position, up to the shorter row. A file with only the title row
  // therefore gives an empty map.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!names[i].empty()) statistics[names[i]] = values[i];
  }
  return statistics;
}

// A missing column and text that is not a number both count as 0, so a run that wrote no
// statistics reports no calls, neither successful nor failed.
long long count(const std::map<std::string, std::string>& statistics, const std::string& name) {
  auto found = statistics.find(name);
  if (found == statistics.end()) return 0;
  try {
    return std::stoll(found->second);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string SippResult::summary() const {
  std::string text = "sipp exit " + std::to_string(exitCode) + (timedOut ? " (timed out)" : "") +
                     ", successful calls " + std::to_string(successfulCalls) + ", failed " +
                     std::to_string(failedCalls);
  if (!errors.empty()) text += "\nerrors:\n" + errors;
  if (!messages.empty()) text += "\nmessages:\n" + messages;
  return text;
}

std::filesystem::path sippScenario(const std::string& name) {
  std::filesystem::path path(name);
  // A bare file name is looked up in the scenario directory set at build time; a name containing a
  // slash is used as the path it is.
  if (name.find('/') == std::string::npos) path = std::filesystem::path(QUILLMARSH_SIPP_SCENARIOS) / name;
  return path;
}

SippFixture::SippFixture(SippOptions options) : options_(std::move(options)) {
  const auto sipp = findProgram(options_.program, "sip-tester");
  const auto scenario = sippScenario(options_.scenario);
  if (!std::filesystem::is_regular_file(scenario)) {
    throw PeerStartError("SIPp fixture: no scenario file " + scenario.string());
  }
  // A UAC places the calls and needs a target; a UAS waits for them, so its remotePort is not
  // used.
  if (options_.role == SippRole::uac && options_.remotePort == 0) {
    throw PeerStartError("SIPp fixture: a UAC needs remotePort");
  }
  if (options_.localPort != 0 && !loopbackPortFree(options_.localPort)) {
    throw PeerStartError("SIPp fixture: port 127.0.0.1:" + std::to_string(options_.localPort) +
                         " is already in use");
  }
  localPort_ = options_.localPort != 0 ? options_.localPort : freeLoopbackPorts(1).front();
  runDirectory_ = std::make_unique<RunDirectory>("quillmarsh-sipp");
  const auto& dir = runDirectory();

  std::vector<std::string> arguments;
  if (options_.role == SippRole::uac) {
    arguments.push_back("127.0.0.1:" + std::to_string(options_.remotePort));
  }
  // "-t t1" selects TCP with a single socket for the calls, and "-m" makes SIPp exit after that
  // many calls, which is what wait() relies on to return before the deadline.
  arguments.insert(arguments.end(),
                   {"-sf", scenario.string(), "-t", "t1", "-i", "127.0.0.1", "-p",
                    std::to_string(localPort_), "-m", std::to_string(options_.calls),
                    "-nostdin", "-trace_stat", "-stf", (dir / "statistics.csv").string(),
                    "-trace_err", "-error_file", (dir / "errors.log").string(), "-trace_msg",
                    "-message_file", (dir / "messages.log").string()});
  if (options_.callRate) {
    arguments.insert(arguments.end(), {"-r", std::to_string(*options_.callRate)});
  }
  if (!options_.service.empty()) arguments.insert(arguments.end(), {"-s", options_.service});
  if (options_.credentials) {
    arguments.insert(arguments.end(), {"-au", options_.credentials->username, "-ap",
                                       options_.credentials->password});
  }
  for (const auto& [name, value] : options_.keys) {
    arguments.insert(arguments.end(), {"-key", name, value});
  }
  // Placed last, after the options the fixture sets itself.
  arguments.insert(arguments.end(), options_.extraArguments.begin(), options_.extraArguments.end());

  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Spec{sipp, arguments, dir, dir / "output.log", {{"TERM", "dumb"}}});
  // A UAS must accept connections before the test sends it a call. A UAC starts calling by itself,
  // so there is nothing to wait for.
  if (options_.role == SippRole::uas) {
    waitUntilListening(*process_, {localPort_}, options_.startTimeout,
                       "sipp " + scenario.filename().string(), dir / "output.log");
  }
  // Counted from here and not from wait(), so time the test spends in between uses up the same
  // allowance. A UAS's startup is not included.
  deadline_ = std::chrono::steady_clock::now() + options_.timeout;
}

SippFixture::~SippFixture() { process_->stop(std::chrono::seconds(2)); }

std::string SippFixture::contactUri(const std::string& user) const {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(localPort_) + ";transport=tcp";
}

const SippResult& SippFixture::wait() {
  // The first call fixes the result; later ones return the same object, which lives as long as the
  // fixture.
  if (result_) return *result_;
  SippResult result;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // The remaining time is negative once the deadline has passed; zero then just checks whether the
  // process has already ended.
  auto status = process_->waitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    // The exit code is then the one stop() reports, so timedOut is what tells a stopped run from
    // one that ended by itself.
    result.timedOut = true;
    status = process_->stop(std::chrono::seconds(2));
  } else {
    process_->stop();
  }
  result.exitCode = *status;
  const auto& dir = runDirectory();
  // Read only after the process has ended, because SIPp writes its last statistics row at exit.
  result.statistics = lastStatistics(dir / "statistics.csv");
  // The "(C)" columns are SIPp's cumulative counts, so the last row alone holds the totals of the
  // run.
  result.successfulCalls = count(result.statistics, "SuccessfulCall(C)");
  result.failedCalls = count(result.statistics, "FailedCall(C)");
  result.errors = readFile(dir / "errors.log");
  result.messages = readFile(dir / "messages.log");
  result.output = readFile(dir / "output.log");
  result_ = std::move(result);
  return *result_;
}

}  // namespace quillmarsh::peers
