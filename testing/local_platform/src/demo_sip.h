#pragma once
// The demo platform's SIP side (`local_platform --sip`): the private Kamailio over WSS with its
// throwaway CA, serving the seeded account's softphone devices on the account's realm with their
// users' extensions ("1002" reaches grace's device), and the answering peer registered as
// grace's device. As a hosted platform does, the proxy presents a call from a user's device with
// the user's extension and name, serves the extensions' dialog state (presence), and refuses a
// call to a user on Do not disturb with 486 Busy Here.

#include <chrono>
#include <memory>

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
  // 0: a free port.
  quint16 wssPort = 0;
  // How long the peer may take to register.
  std::chrono::milliseconds peerTimeout = std::chrono::seconds(20);
};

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

 private:
  std::unique_ptr<peers::KamailioFixture> kamailio_;
  QProcess peer_;
};

}  // namespace quillmarsh::testing
