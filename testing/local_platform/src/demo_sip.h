#pragma once
// The demo platform's SIP side (`local_platform --sip`): the private Kamailio over WSS with its
// throwaway CA, serving the seeded account's softphone devices on the account's realm with their
// users' extensions ("1002" reaches grace's device), and the answering peer registered as
// grace's device. As a hosted platform does, the proxy presents a call from a user's device with
// the user's extension and name, serves the extensions' dialog state (presence), and refuses a
// call to a user on Do not disturb with 486 Busy Here. For three-way calls: a second answering
// peer, registered as katherine's device (1003) with a tone of its own, and the conference
// bridge, registered as "conference-bridge", where the proxy routes every call to
// sip:conf-<n>@<realm>; the peers follow a REFER to the bridge.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QProcess>
#include <QString>

#include "quillmarsh/core/json.h"

namespace quillmarsh::peers {
class KamailioFixture;
}

namespace quillmarsh::testing {

struct DemoSipOptions {
  // The answering peer's program; empty: the one built beside this program.
  QString peerProgram{};
  // The user whose device the peer registers.
  QString peerUser = QStringLiteral("grace");
  // The second answering peer's user (none when empty) and the tone it sends (Hz), distinct
  // from the first peer's 660 Hz.
  QString secondPeerUser = QStringLiteral("katherine");
  int secondPeerTone = 880;
  // The conference bridge's program; empty: the one built beside this program (none when it was
  // not built: then there is no bridge).
  QString bridgeProgram{};
  // 0: a free port.
  quint16 wssPort = 0;
  // How long the answering peers ring (their ringback as early media) before they answer, in
  // ms; none: the peer's own default, one ring.
  std::optional<int> peerRingMs{};
  // How long the peer may take to register.
  std::chrono::milliseconds peerTimeout = std::chrono::seconds(20);
};

// The SIP user the conference bridge registers.
inline constexpr const char* kConferenceBridgeUser = "conference-bridge";

class DemoSip {
 public:
  // Starts Kamailio and the peer and returns once the peer is registered; throws
  // std::runtime_error saying what did not start.
  DemoSip(const Json& account, DemoSipOptions options = {});
  ~DemoSip();
  DemoSip(const DemoSip&) = delete;
  DemoSip& operator=(const DemoSip&) = delete;

  // "127.0.0.1:<WSS port>", as QUILLMARSH_SIP_PROXY.
  QString proxy() const;
  // The CA that signed the proxy's certificate, as QUILLMARSH_SIP_CA_FILE.
  QString caFile() const;
  // "127.0.0.1:<TCP port>": the same proxy over SIP/TCP, where a test asks the registrar for a
  // device's bindings.
  QString tcpAddress() const;

  // Applies the user's do-not-disturb flag (the REST double's "do_not_disturb.enabled") to the
  // calls to the user's devices. Throws std::runtime_error when the proxy does not take it.
  void applyDoNotDisturb(const Json& account, const Json& user);
  // The answering peer (grace's phone) calls `target` (an extension, "1001" for ada); what
  // becomes of the call goes to its log, our standard error.
  void call(const QString& target);
  // Each line the bridge reports ("joined <conference> <leg> <Call-ID> <user> <name>", "left
  // <conference> <leg>"), on the event loop.
  void onBridgeReport(std::function<void(const QString& line)> listener);
  // A command for the bridge ("end <conference>", "hangup <conference> <leg>").
  void tellBridge(const QString& line);

 private:
  void readBridge();

  std::unique_ptr<peers::KamailioFixture> kamailio_;
  QProcess peer_;
  QProcess secondPeer_;
  QProcess bridge_;
  QByteArray bridgeOut_;
  std::function<void(const QString&)> bridgeReport_;
};

}  // namespace quillmarsh::testing
