#pragma once

// A private Kamailio for one test: registrar and proxy on 127.0.0.1 over SIP/TCP, WS and WSS,
// digest authentication for the users the test names, registrations in memory, relaying
// between registered users, answers to OPTIONS. Started by the constructor, stopped by the
// destructor (also when the test fails); see testing/kamailio/kamailio.cfg for the routing.
//
//   KamailioFixture kamailio({.users = {{"alice", "alice-secret"}, {"bob", "bob-secret"}}});
//   socket.open(QUrl(QString::fromStdString(kamailio.wssUrl())), ...);  // trust caFile()

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers {

// How the platform presents a device's user: the extension and the name its calls show, and
// the extension its dialog state is published for.
struct SipIdentity {
  std::string username;     // the device's SIP user name
  std::string number;       // the user's extension: digits (and +)
  std::string displayName;  // empty: none; no quotes, backslashes, "$" or control characters
};

struct KamailioOptions {
  std::vector<SipUser> users{};
  // The SIP domain of the users' addresses and the digest realm.
  std::string domain = "quillmarsh.test";
  // Switches for optional blocks of the template (`#!ifdef WITH_...`), passed as -A NAME.
  std::vector<std::string> defines{};
  // Numbers that reach a user: a request for sip:<number>@<domain> goes to that user's
  // registration (the block WITH_EXTENSIONS, switched on when this is not empty).
  std::vector<std::pair<std::string, std::string>> extensions{};
  // The users' identities. When not empty the block WITH_CALLER_IDS is switched on: a call from
  // one of these users goes out with From "<displayName>" <sip:<number>@<domain>> (restored in
  // the dialog's later messages).
  std::vector<SipIdentity> identities{};
  // WITH_PRESENCE: the proxy serves SUBSCRIBE for Event: dialog itself and publishes, for the
  // identities' extensions, an idle document while the device is registered and the state of
  // every call it relays. It also takes SIP over UDP (udpPort()).
  bool presence = false;
  // WITH_DND: a new call to a user set by setDoNotDisturb is answered 486 Busy Here.
  bool doNotDisturb = false;
  // WITH_AUTHENTICATE_ALL: every request from a client must carry valid credentials of one of
  // the users, whatever its From says, and its From must be that user's address (or the anonymous
  // one of a call hiding its caller), as a hosted platform's proxy wants. Off, only requests
  // whose From is in the domain are challenged, so that a test's SIPp can play a carrier gateway
  // or a voicemail server outside the domain.
  bool authenticateAll = false;
  // SIP over UDP on the TCP port's number (for plain user agents such as baresip) without a
  // media relay.
  bool udp = false;
  // The control port of a media relay on 127.0.0.1 (RtpengineFixture::controlPort()). When set,
  // the block WITH_RTPENGINE is switched on: the proxy also takes SIP over UDP (udpPort()), and
  // every offer and answer between a WebSocket user and a plain one goes through the relay, which
  // turns ICE, DTLS-SRTP and rtcp-mux into plain RTP/AVP and back.
  std::uint16_t mediaRelayPort = 0;
  // 0: a free port is picked. A fixed port that is in use fails the start.
  std::uint16_t tcpPort = 0;
  std::uint16_t wsPort = 0;
  std::uint16_t wssPort = 0;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(15);
  std::string program = "kamailio";
  std::string opensslProgram = "openssl";
  // Where Kamailio's db_text table files are (the presence modules' tables are copied from it).
  std::filesystem::path dbTextSchema = "/usr/share/kamailio/dbtext/kamailio";
  // Empty: testing/kamailio/kamailio.cfg of this source tree.
  std::filesystem::path templateFile{};
};

class KamailioFixture {
 public:
  // Starts Kamailio and returns once it answers; throws PeerStartError saying why it could not.
  explicit KamailioFixture(KamailioOptions options);
  ~KamailioFixture();
  KamailioFixture(const KamailioFixture&) = delete;
  KamailioFixture& operator=(const KamailioFixture&) = delete;

  static constexpr const char* host = "127.0.0.1";
  std::uint16_t tcpPort() const { return tcpPort_; }
  std::uint16_t wsPort() const { return wsPort_; }
  std::uint16_t wssPort() const { return wssPort_; }
  // SIP over UDP on the TCP port's number, with a media relay, presence or `udp` (0 otherwise).
  std::uint16_t udpPort() const {
    return options_.mediaRelayPort != 0 || options_.presence || options_.udp ? tcpPort_ : 0;
  }
  std::string wsUrl() const;   // ws://127.0.0.1:<wsPort>
  std::string wssUrl() const;  // wss://127.0.0.1:<wssPort>
  // The proxy as a SIP URI for an outbound proxy or Route: sip:127.0.0.1:<tcpPort>;transport=tcp
  std::string tcpProxyUri() const;
  const std::string& domain() const { return options_.domain; }
  std::string addressOf(const std::string& username) const;  // sip:<username>@<domain>

  // The throwaway CA that signed the server certificate (for 127.0.0.1 and localhost): the one
  // certificate a TLS client under test should trust.
  std::filesystem::path caFile() const;
  const std::vector<SipUser>& users() const { return options_.users; }
  const SipUser& user(const std::string& username) const;  // throws std::out_of_range

  const std::filesystem::path& runDirectory() const { return runDirectory_->path(); }
  std::filesystem::path logFile() const;
  std::string log() const;
  pid_t pid() const;
  // False once Kamailio has ended (stopped, or gone down with a crashed child process).
  bool running();

  // Binds `contactUri` (e.g. a SIPp UAS's sip:bob@127.0.0.1:<port>;transport=tcp) to the user's
  // address with an authenticated REGISTER over TCP, as if that user had registered from there.
  // Throws std::runtime_error if the registrar does not answer 200.
  void registerContact(const std::string& username, const std::string& contactUri,
                       std::chrono::seconds expires = std::chrono::seconds(300));

  // The user's bindings at the registrar, as a REGISTER without Contact over TCP asks for them
  // (the Contact values of its 200; empty when there are none). Throws std::runtime_error if the
  // registrar does not answer 200.
  std::vector<std::string> bindingsOf(const std::string& username);

  // Puts the user (a SIP user name) on Do not disturb or takes it off, through Kamailio's
  // JSON-RPC FIFO; takes effect for the next call. Needs `doNotDisturb`; throws
  // std::runtime_error when Kamailio does not confirm it within `timeout`.
  void setDoNotDisturb(const std::string& username, bool enabled,
                       std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // One JSON-RPC request (a whole JSON object without "reply_name", which this adds) over the
  // FIFO; the reply's JSON text. Throws std::runtime_error without one within `timeout`.
  std::string rpc(const std::string& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

  void stop();
  // Stops Kamailio and starts it again on the same ports with the same certificate and users,
  // as a proxy that restarts does: every connection drops and every registration is forgotten.
  // Returns once it answers again; throws PeerStartError when it does not.
  void restart();

 private:
  void createTlsFiles(const std::filesystem::path& openssl);
  // The command line of one Kamailio run over the written configuration.
  std::vector<std::string> commandLine() const;
  void writeConfiguration(const std::filesystem::path& templateFile);
  void writeDbTextTables();
  void probe();

  KamailioOptions options_;
  std::unique_ptr<RunDirectory> runDirectory_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t tcpPort_ = 0;
  std::uint16_t wsPort_ = 0;
  std::uint16_t wssPort_ = 0;
  std::string serverToken_;
};

}  // namespace quillmarsh::peers
