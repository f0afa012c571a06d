#include "quillmarsh/peers/kamailio_fixture.h"

#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "quillmarsh/peers/sip_wire.h"

#ifndef QUILLMARSH_KAMAILIO_TEMPLATE
#error "QUILLMARSH_KAMAILIO_TEMPLATE must name testing/kamailio/kamailio.cfg"
#endif

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

// Takes ASCII letters and digits plus the characters in `extra`, whatever the locale. An empty
// text fails, so a name checked with it is also a required one.
bool onlyCharacters(const std::string& text, const std::string& extra) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string::npos;
  });
}

// Names go into the generated configuration and into SIP addresses as they are, so only plain
// characters are allowed; passwords never reach the configuration (only their HA1 hashes do).
void validate(const KamailioOptions& options) {
  if (!onlyCharacters(options.domain, ".-")) {
    throw PeerStartError("Kamailio fixture: domain '" + options.domain +
                         "' must be letters, digits, dots and hyphens");
  }
  for (const auto& user : options.users) {
    if (!onlyCharacters(user.username, "._~+-")) {
      throw PeerStartError("Kamailio fixture: user name '" + user.username +
                           "' must be letters, digits and . _ ~ + -");
    }
  }
  // The user is checked for its characters only, not for being one of options.users.
  for (const auto& [number, username] : options.extensions) {
    if (!onlyCharacters(number, "+") || !onlyCharacters(username, "._~+-")) {
      throw PeerStartError("Kamailio fixture: extension '" + number + "' -> '" + username +
                           "' must be letters, digits and + (the user as user names)");
    }
  }
  for (const auto& identity : options.identities) {
    // An empty display name passes, and writeConfiguration() then writes no name entry. The limit
    // is 64 bytes, not characters, so a name with accents in UTF-8 reaches it sooner.
    const bool nameIsPlain =
        identity.displayName.size() <= 64 &&
        std::none_of(identity.displayName.begin(), identity.displayName.end(), [](char c) {
          // The cast keeps UTF-8 bytes from looking negative and being refused as control
          // characters. Quotes and backslashes would break the quoted string in users.cfg, and "$"
          // starts a variable in Kamailio's configuration language.
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' || c == '\\' ||
                 c == '$';
        });
    if (!onlyCharacters(identity.username, "._~+-") || !onlyCharacters(identity.number, "+") ||
        !nameIsPlain) {
      throw PeerStartError("Kamailio fixture: identity '" + identity.username + "' -> '" +
                           identity.number + "' must be a plain user name and number, and a "
                           "name without quotes, backslashes, \"$\" or control characters");
    }
  }
  // Plain names only: the "=" of a NAME=VALUE form is refused.
  for (const auto& define : options.defines) {
    if (!onlyCharacters(define, "_")) {
      throw PeerStartError("Kamailio fixture: define '" + define + "' is not a plain name");
    }
  }
}

// Replaces each {{NAME}} wherever it occurs. The search goes on behind the inserted value, so a
// value containing its own placeholder cannot loop: with "5060" put in at 10, it continues at 14.
std::string fillTemplate(std::string text, const std::map<std::string, std::string>& values,
                         const std::filesystem::path& templateFile) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{{" + name + "}}";
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  // Whatever still opens with "{{" has no value in the map. Stopping here names the placeholder,
  // instead of leaving Kamailio to fail on it.
  if (auto left = text.find("{{"); left != std::string::npos) {
    throw PeerStartError("Kamailio fixture: unknown placeholder " +
                         text.substr(left, text.find("}}", left) + 2 - left) + " in " +
                         templateFile.string());
  }
  return text;
}

// Runs a helper program to its end with `directory` as its working directory. `arguments` must not
// be empty, because the error message quotes the first one.
void runTool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::filesystem::path& directory, const std::filesystem::path& log) {
  ChildProcess tool({program, arguments, directory, log, {}});
  auto status = tool.waitFor(20s);
  if (!status) tool.stop();
  // An empty status also compares unequal to 0, so a tool stopped after 20 seconds is reported as
  // failed, just like one with a bad exit code.
  if (status != 0) {
    throw PeerStartError("Kamailio fixture: " + program.string() + " " + arguments.front() +
                         " failed; end of " + log.string() + ":\n" + tailOfFile(log));
  }
}

}  // namespace

KamailioFixture::KamailioFixture(KamailioOptions options) : options_(std::move(options)) {
  validate(options_);
  const auto kamailio = findProgram(options_.program, "kamailio");
  const auto openssl = findProgram(options_.opensslProgram, "openssl");
  const std::filesystem::path templateFile =
      options_.templateFile.empty() ? std::filesystem::path(QUILLMARSH_KAMAILIO_TEMPLATE)
                                    : options_.templateFile;
  if (!std::filesystem::is_regular_file(templateFile)) {
    throw PeerStartError("Kamailio fixture: no configuration template at " + templateFile.string());
  }
  // Only ports the caller fixed are checked here, so that a conflict is named clearly before
  // anything is created or started.
  for (auto port : {options_.tcpPort, options_.wsPort, options_.wssPort}) {
    if (port != 0 && !loopbackPortFree(port)) {
      throw PeerStartError("Kamailio fixture: port 127.0.0.1:" + std::to_string(port) +
                           " is already in use");
    }
  }
  runDirectory_ = std::make_unique<RunDirectory>("quillmarsh-kamailio");
  // The certificates do not depend on the ports, so they are made once, outside the retry loop.
  createTlsFiles(openssl);
  // The random part differs for each fixture. It goes into the configuration, and probe() looks
  // for it to tell this instance from another server on the same port.
  serverToken_ = "quillmarsh-test-kamailio-" + randomHex(8);

  const bool anyPicked = options_.tcpPort == 0 || options_.wsPort == 0 || options_.wssPort == 0;
  // Trying again helps only if a different port can be picked. With all three ports fixed, a
  // single attempt is made.
  const int attempts = anyPicked ? 3 : 1;
  for (int attempt = 1;; ++attempt) {
    // Three ports are picked in each round, even if some are fixed by the options; those picks
    // stay unused.
    auto picked = freeLoopbackPorts(3);
    tcpPort_ = options_.tcpPort != 0 ? options_.tcpPort : picked[0];
    wsPort_ = options_.wsPort != 0 ? options_.wsPort : picked[1];
    wssPort_ = options_.wssPort != 0 ? options_.wssPort : picked[2];
    // The ports are written into kamailio.cfg, so it has to be written anew for each attempt,
    // before the start.
    writeConfiguration(templateFile);

    const std::vector<std::string> arguments = commandLine();
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Spec{kamailio, arguments, runDirectory(), logFile(), {}});
    try {
      waitUntilListening(*process_, {tcpPort_, wsPort_, wssPort_}, options_.startTimeout,
                         "kamailio", logFile());
      probe();
      return;
    } catch (const PeerStartError&) {
      // The failed process is stopped before its log is searched and before another one is started
      // in the same run directory.
      process_->stop();
      // A picked port taken by someone else in the meantime: pick again.
      if (attempt < attempts && log().find("Address already in use") != std::string::npos) {
        // Without this, the old "Address already in use" would still be in the log and make a
        // later, different failure look like a port conflict.
        writeFile(logFile(), "");
        continue;
      }
      throw;
    }
  }
}

// Builds the arguments from the options alone, so the constructor and restart() start the server
// with the same features. Each "-A" defines a name that the configuration can test with its
// preprocessor directives.
std::vector<std::string> KamailioFixture::commandLine() const {
  // The sizes after "-m" and "-M" are megabytes of shared memory and of private memory per
  // process, kept small for a test server.
  std::vector<std::string> arguments = {
      "-DD", "-E",  // foreground, no daemon, log to standard error (our log file)
      "-f", (runDirectory() / "kamailio.cfg").string(),
      "-Y", runDirectory().string(),  // runtime files here, never in /run/kamailio
      "-w", runDirectory().string(),
      "-m", "32", "-M", "8"};
  for (const auto& define : options_.defines) {
    arguments.push_back("-A");
    arguments.push_back(define);
  }
  // Features backed by data follow from that data: a list of extensions or a relay port switches
  // its define on, with no separate flag to keep in step.
  if (!options_.extensions.empty()) {
    arguments.push_back("-A");
    arguments.push_back("WITH_EXTENSIONS");
  }
  if (options_.mediaRelayPort != 0) {
    arguments.push_back("-A");
    arguments.push_back("WITH_RTPENGINE");
  }
  // To add an on/off feature, add a pair here. The define must have the same name as in the
  // configuration template.
  const std::vector<std::pair<bool, const char*>> switches = {
      {!options_.identities.empty(), "WITH_CALLER_IDS"},
      {options_.presence, "WITH_PRESENCE"},
      {options_.doNotDisturb, "WITH_DND"},
      {options_.authenticateAll, "WITH_AUTHENTICATE_ALL"},
      {options_.udp, "WITH_UDP"}};
  for (const auto& [on, define] : switches) {
    if (!on) continue;
    arguments.push_back("-A");
    arguments.push_back(define);
  }
  return arguments;
}

KamailioFixture::~KamailioFixture() { stop(); }

// Ends the process but keeps the run directory, ports and token, which is what lets restart()
// bring the same server back.
void KamailioFixture::stop() {
  if (process_) process_->stop();
}

// Starts a new process with the existing configuration and certificates, so URLs and the CA file
// handed out earlier stay valid. State the old process held only in memory is gone.
void KamailioFixture::restart() {
  stop();
  const auto kamailio = findProgram(options_.program, "kamailio");
  const std::vector<std::string> arguments = commandLine();
  // The old listeners may take a moment to let go of the ports.
  for (int attempt = 1;; ++attempt) {
    // Clears the log for each attempt, so the check below sees messages of this start alone. Log
    // text and offsets a test took before the restart no longer apply.
    writeFile(logFile(), "");
    process_ = std::make_unique<ChildProcess>(
        ChildProcess::Spec{kamailio, arguments, runDirectory(), logFile(), {}});
    try {
      waitUntilListening(*process_, {tcpPort_, wsPort_, wssPort_}, options_.startTimeout,
                         "kamailio", logFile());
      probe();
      return;
    } catch (const PeerStartError&) {
      process_->stop();
      // Unlike in the constructor, no new ports can be picked, since clients may already use the
      // current ones. A port conflict is therefore tried up to five times on the same ports, and
      // other failures are thrown at once.
      if (attempt < 5 && log().find("Address already in use") != std::string::npos) continue;
      throw;
    }
  }
}

// Makes a short-lived CA, then a server key with a signing request, then the certificate signed by
// that CA. The order matters, as each step reads files of the one before. The tools run inside the
// run directory, hence the bare file names.
void KamailioFixture::createTlsFiles(const std::filesystem::path& openssl) {
  const auto& dir = runDirectory();
  const auto log = dir / "openssl.log";
  // Shared by both key-making commands. An elliptic curve key is quick to make, and "-nodes"
  // leaves it unencrypted so that nothing asks for a passphrase.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  // With "-x509" openssl writes a self-signed certificate instead of a signing request.
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                       "/CN=Quillmarsh throwaway test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  runTool(openssl, ca, dir, log);

  std::vector<std::string> request = {"req"};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  request.insert(request.end(),
                 {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
  runTool(openssl, request, dir, log);

  writeFile(dir / "server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" + options_.domain +
                "\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n");
  runTool(openssl,
          {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
          dir, log);
  // Nothing else is ever signed with it.
  std::filesystem::remove(dir / "ca.key");
}

void KamailioFixture::writeConfiguration(const std::filesystem::path& templateFile) {
  // Without a relay RTPENGINE_PORT becomes "0". That case goes with commandLine() leaving out
  // WITH_RTPENGINE.
  const std::map<std::string, std::string> values = {
      {"TCP_PORT", std::to_string(tcpPort_)},
      {"WS_PORT", std::to_string(wsPort_)},
      {"WSS_PORT", std::to_string(wssPort_)},
      {"DOMAIN", options_.domain},
      {"RTPENGINE_PORT", std::to_string(options_.mediaRelayPort)},
      {"RUN_DIR", runDirectory().string()},
      {"SERVER_TOKEN", serverToken_}};
  writeFile(runDirectory() / "kamailio.cfg",
            fillTemplate(readFile(templateFile), values, templateFile));

  // users.cfg holds a route block whose statements fill hash tables. Extension 100 for alice, for
  // instance, becomes $sht(extensions=>100) = "alice"; in it. The names need no escaping because
  // validate() has already refused anything but plain characters.
  std::string users = "route[USERS] {\n";
  for (const auto& user : options_.users) {
    // This is the HA1 of digest authentication, MD5 over "user:realm:password", with the domain as
    // realm. A login can succeed only if the server's challenge names that same realm.
    users += "\t$sht(users=>" + user.username + ") = \"" +
             md5Hex(user.username + ":" + options_.domain + ":" + user.password) + "\";\n";
  }
  for (const auto& [number, username] : options_.extensions) {
    users += "\t$sht(extensions=>" + number + ") = \"" + username + "\";\n";
  }
  for (const auto& identity : options_.identities) {
    users += "\t$sht(numbers=>" + identity.username + ") = \"" + identity.number + "\";\n";
    if (!identity.displayName.empty()) {
      users += "\t$sht(names=>" + identity.username + ") = \"" + identity.displayName + "\";\n";
    }
  }
  users += "}\n";
  writeFile(runDirectory() / "users.cfg", users);
  // The tables are needed by the presence modules alone, so without presence the schema folder is
  // not read.
  if (options_.presence) writeDbTextTables();
}

// The presence modules' tables as db_text files of the run folder (they keep their state in
// memory; the files give them the schema Kamailio ships).
void KamailioFixture::writeDbTextTables() {
  const std::filesystem::path schema = options_.dbTextSchema;
  const std::filesystem::path db = runDirectory() / "db";
  std::filesystem::create_directories(db);
  const std::vector<std::string> tables = {"presentity", "active_watchers", "watchers", "pua"};
  std::string versions;
  {
    // The first line of the version table describes its columns. It is copied with its line break,
    // and the rows of the needed tables are added below it.
    const std::string shipped = readFile(schema / "version");
    const auto end = shipped.find('\n');
    if (end == std::string::npos) {
      throw PeerStartError("Kamailio fixture: no db_text version table in " + schema.string() +
                           " (Debian package kamailio)");
    }
    versions = shipped.substr(0, end + 1);
    for (const auto& table : tables) {
      // The line break and "0:" in front tie the match to the start of a row, so "watchers" does
      // not find "active_watchers". The colon behind keeps "pua" from matching a longer name that
      // begins the same way.
      const auto at = shipped.find("\n0:" + table + ":");
      if (at == std::string::npos) {
        throw PeerStartError("Kamailio fixture: the db_text schema " + schema.string() +
                             " has no version of " + table);
      }
      // The row starts at at + 1 and the count includes its line break: with `at` 40 and the next
      // break at 60, the 20 characters from 41 to 60 are taken.
      versions += shipped.substr(at + 1, shipped.find('\n', at + 1) - at);
    }
  }
  writeFile(db / "version", versions);
  for (const auto& table : tables) {
    // Only the first line, the column definitions, is copied, so each table starts without rows.
    const std::string header = readFile(schema / table);
    writeFile(db / table, header.substr(0, header.find('\n') + 1));
  }
}

void KamailioFixture::setDoNotDisturb(const std::string& username, bool enabled,
                                      std::chrono::milliseconds timeout) {
  // The name is put into the JSON text unescaped, so a quote or backslash in it would change the
  // request.
  if (!onlyCharacters(username, "._~+-")) {
    throw std::runtime_error("Kamailio fixture: '" + username + "' is not a plain user name");
  }
  // Switching on stores the string "1" under the user's name in the "dnd" table; switching off
  // removes the key instead of storing another value.
  const std::string request =
      enabled ? R"({"jsonrpc":"2.0","method":"htable.sets","params":["dnd",")" + username +
                    R"(","1"],"id":1})"
              : R"({"jsonrpc":"2.0","method":"htable.delete","params":["dnd",")" + username +
                    R"("],"id":1})";
  const std::string reply = rpc(request, timeout);
  // Taking off a user who is not on it finds no key: nothing to do.
  const bool wasOff = !enabled && reply.find("Key not found") != std::string::npos;
  // An error in the reply is passed on as an exception, except when the key to delete was missing.
  // Switching off twice is therefore no failure.
  if (reply.find("\"error\"") != std::string::npos && !wasOff) {
    throw std::runtime_error("Kamailio refused do-not-disturb for " + username + ": " + reply);
  }
}

std::string KamailioFixture::rpc(const std::string& request, std::chrono::milliseconds timeout) {
  if (!options_.doNotDisturb) {
    throw std::runtime_error("Kamailio fixture: the JSON-RPC FIFO comes with doNotDisturb");
  }
  const auto open = request.find('{');
  // The request ends at its line break, so one inside it would cut it in two. The brace marks
  // where the reply name goes in.
  if (open == std::string::npos || request.find('\n') != std::string::npos) {
    throw std::runtime_error("Kamailio fixture: a JSON-RPC request is one JSON object on a line");
  }
  // A random name gives each request its own reply pipe, so an answer that comes late cannot be
  // read as the reply to another request.
  const std::string replyName = "rpc-reply-" + randomHex(6);
  const auto replyPath = runDirectory() / replyName;
  if (::mkfifo(replyPath.c_str(), 0600) != 0) {
    throw std::runtime_error("Kamailio fixture: cannot make " + replyPath.string());
  }
  // Our end is open (without waiting for a writer) before Kamailio opens its end to answer.
  const int in = ::open(replyPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Closes the reading end and removes the pipe on each way out, exceptions included. It is set up
  // before the check of `in`, so a pipe that cannot be opened is removed too.
  struct Cleanup {
    int fd;
    std::filesystem::path path;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } cleanup{in, replyPath};
  if (in < 0) throw std::runtime_error("Kamailio fixture: cannot open " + replyPath.string());

  std::string line = request;
  // Turns {"jsonrpc":"2.0",...} into {"reply_name":"...","jsonrpc":"2.0",...}. Because of the
  // added comma, the request must have at least one member of its own.
  line.insert(open + 1, "\"reply_name\":\"" + replyName + "\",");
  line += '\n';
  const auto command = runDirectory() / "kamailio_rpc.fifo";
  // Opening a pipe for writing would normally wait for a reader. With O_NONBLOCK it fails at once
  // if Kamailio does not have the other end open.
  const int out = ::open(command.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (out < 0) throw std::runtime_error("Kamailio fixture: no JSON-RPC FIFO at " + command.string());
  const auto written = ::write(out, line.data(), line.size());
  ::close(out);
  // A part of a request is of no use to the reader, so a short write counts as failure and the
  // rest is not sent later.
  if (written != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("Kamailio fixture: the JSON-RPC request was not written whole");
  }

  // The time limit covers the wait for the reply and is shared by all reads of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{in, POLLIN, 0};
    // On Linux poll() does not report a pipe that no writer has opened yet, so this sleeps until
    // Kamailio begins to answer. A time-out and an error both end the wait.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const auto n = ::read(in, buffer, sizeof buffer);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      // Bounds the memory a runaway reply can take; the request then fails.
      if (reply.size() > (1u << 20)) break;
      continue;
    }
    // The writer closed its end: the reply is whole.
    if (n == 0 || (wait.revents & POLLHUP) != 0) {
      // A writer that closed without sending anything has given no answer, so this ends in the
      // exception below.
      if (!reply.empty()) return reply;
      break;
    }
    // Nothing to read at the moment, or an interrupting signal, just means polling again until the
    // deadline.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  // What arrived before the failure is included, since an incomplete reply often shows what went
  // wrong.
  throw std::runtime_error("Kamailio fixture: no JSON-RPC reply to " + request +
                           (reply.empty() ? std::string() : " (got " + reply + ")"));
}

// Listening is not enough: the instance must route requests, and it must be ours.
void KamailioFixture::probe() {
  const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  std::string last = "no answer";
  // Each round uses a new connection, so one that failed or stalled does not affect the next. A
  // round begun just before the deadline may still run past it.
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      SipTcpClient client(tcpPort_, 2s);
      const std::string target = "sip:127.0.0.1:" + std::to_string(tcpPort_);
      // The probe has no account, so the credentials are empty and the server has to answer an
      // OPTIONS to its own address without a login.
      auto reply = sendWithDigest(client, {"OPTIONS", target, "sip:probe@127.0.0.1", target},
                                  SipUser{}, 2s)
                       .final;
      // A 200 alone could come from a different server that holds the port. The token in the
      // Server header shows that it is the process started here.
      if (reply && reply->statusCode() == 200 &&
          reply->header("Server").value_or("") == serverToken_) {
        return;
      }
      // Kept for the exception, which then tells a wrong server from a refused request or from
      // silence.
      last = reply ? reply->startLine + " from " + reply->header("Server").value_or("?")
                   : "no reply";
    } catch (const std::runtime_error& error) {
      last = error.what();
    }
    // A process that has ended will not answer any more, so the remaining time is not waited out.
    if (process_->exitStatus()) break;
    std::this_thread::sleep_for(20ms);
  }
  // The constructor and restart() catch this type, stop the process and look in the log for a port
  // conflict before they pass it on.
  throw PeerStartError("kamailio on 127.0.0.1:" + std::to_string(tcpPort_) +
                       " did not answer OPTIONS (" + last + "); end of " + logFile().string() +
                       ":\n" + tailOfFile(logFile()));
}

std::string KamailioFixture::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(wsPort_); }

std::string KamailioFixture::wssUrl() const {
  return "wss://127.0.0.1:" + std::to_string(wssPort_);
}

std::string KamailioFixture::tcpProxyUri() const {
  return "sip:127.0.0.1:" + std::to_string(tcpPort_) + ";transport=tcp";
}

std::string KamailioFixture::addressOf(const std::string& username) const {
  return "sip:" + username + "@" + options_.domain;
}

// A TLS client needs this certificate among its authorities to accept the server at wssUrl().
std::filesystem::path KamailioFixture::caFile() const { return runDirectory() / "ca.pem"; }

// The reference points into options_, so it must not outlive the fixture. An unknown name throws
// std::out_of_range, which registerContact() and bindingsOf() pass on to their caller.
const SipUser& KamailioFixture::user(const std::string& username) const {
  for (const auto& user : options_.users) {
    if (user.username == username) return user;
  }
  throw std::out_of_range("Kamailio fixture has no user " + username);
}

std::filesystem::path KamailioFixture::logFile() const { return runDirectory() / "kamailio.log"; }

// Holds the output since the last start, because restart() empties the file.
std::string KamailioFixture::log() const { return readFile(logFile()); }

// The value is -1 when there is no process object.
pid_t KamailioFixture::pid() const { return process_ ? process_->pid() : -1; }

bool KamailioFixture::running() { return process_ && process_->running(); }

// Registers any contact address for a configured user, over a connection that closes on return.
// The contact need not be the address of this connection, so a test can point a user at some other
// program. An expiry of 0 asks the registrar to remove the binding.
void KamailioFixture::registerContact(const std::string& username, const std::string& contactUri,
                                      std::chrono::seconds expires) {
  SipTcpClient client(tcpPort_, 2s);
  auto reply = sendWithDigest(client,
                              {.method = "REGISTER",
                               .requestUri = "sip:" + options_.domain,
                               .from = addressOf(username),
                               .to = addressOf(username),
                               .headers = {{"Contact", "<" + contactUri + ">"},
                                           {"Expires", std::to_string(expires.count())}}},
                              user(username))
                   .final;
  if (!reply || reply->statusCode() != 200) {
    throw std::runtime_error("REGISTER of " + contactUri + " for " + username + " got " +
                             (reply ? reply->startLine : std::string("no reply")));
  }
}

// A REGISTER without a Contact header changes nothing: the registrar answers with the bindings it
// holds. The query logs in as the user, so it needs a configured name as well.
std::vector<std::string> KamailioFixture::bindingsOf(const std::string& username) {
  SipTcpClient client(tcpPort_, 2s);
  auto reply = sendWithDigest(client,
                              {.method = "REGISTER",
                               .requestUri = "sip:" + options_.domain,
                               .from = addressOf(username),
                               .to = addressOf(username)},
                              user(username))
                   .final;
  if (!reply || reply->statusCode() != 200) {
    throw std::runtime_error("the query of " + username + "'s bindings got " +
                             (reply ? reply->startLine : std::string("no reply")));
  }
  std::vector<std::string> bindings;
  // The values are returned as the header gives them, parameters included, so they may be longer
  // than the URI that was registered. A user without bindings gives an empty list, not an error.
  for (const std::string& value : reply->headerValues("Contact")) {
    if (!value.empty()) bindings.push_back(value);
  }
  return bindings;
}

}  // namespace quillmarsh::peers
