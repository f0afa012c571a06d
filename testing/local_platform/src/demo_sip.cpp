/*
 * Runs a private SIP proxy on the loopback address together with up to three child processes that
 * register on it: an answering peer, an optional second one and an optional conference bridge. The
 * constructor turns the account JSON into the proxy's credentials, extensions and identities,
 * starts the proxy, then starts the children one after another, blocking until each prints
 * "registered". From then on commands go to a child's standard input, and the bridge's output
 * collects in one buffer that is handed to a listener line by line. The destructor works in the
 * opposite direction, children first and proxy last.
 */
#include "demo_sip.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRandomGenerator>

#include "quillmarsh/peers/kamailio_fixture.h"

namespace quillmarsh::testing {

namespace {

// A missing member and one that is not a string both give an empty string, so callers test for
// emptiness instead of catching errors.
std::string text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A list member of the account (empty when missing), by reference into the account.
const Json& listOf(const Json& account, const char* key) {
  // Static, because the function returns a reference that a caller's loop keeps using after the
  // call has ended.
  static const Json none = Json::array();
  const auto found = account.find(key);
  return found != account.end() && found->is_array() ? *found : none;
}

// The softphone device's SIP account of a user id, or none.
const Json* softphoneOf(const Json& account, const std::string& userId) {
  // The first match in the account's order wins. The pointer leads into `account`, so it is valid
  // only as long as that object is neither changed nor destroyed.
  for (const Json& device : listOf(account, "devices")) {
    if (text(device, "owner_id") == userId && text(device, "device_type") == "softphone" &&
        device.value("enabled", false) && device.contains("sip")) {
      return &device.at("sip");
    }
  }
  return nullptr;
}

// The platform's name of a user as callers see it: first and last name, without the characters
// a SIP display name would have to escape.
std::string displayNameOf(const Json& user) {
  // With "Ada" and "Lovelace" this gives "Ada Lovelace"; with only one of the two set there is no
  // stray space.
  std::string name = text(user, "first_name");
  const std::string last = text(user, "last_name");
  if (!name.empty() && !last.empty()) name += ' ';
  name += last;
  std::string plain;
  for (const char c : name) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as "ë" would be
    // negative there and be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != '"' && c != '\\' && c != '$') {
      plain += c;
    }
  }
  return plain.substr(0, 64);
}

// The SIP user names of every softphone device of a user.
std::vector<std::string> deviceUsersOf(const Json& account, const std::string& userId) {
  // The owner and a "sip" member decide here, not the device type or the enabled flag, so this
  // list can be longer than what softphoneOf would consider.
  std::vector<std::string> names;
  for (const Json& device : listOf(account, "devices")) {
    if (text(device, "owner_id") == userId && device.contains("sip")) {
      names.push_back(text(device.at("sip"), "username"));
    }
  }
  return names;
}

bool doNotDisturbOf(const Json& user) {
  const auto found = user.find("do_not_disturb");
  return found != user.end() && found->is_object() && found->value("enabled", false) == true;
}

// The longest line the bridge may report; a longer one is dropped.
constexpr qsizetype kMaxReport = 1024;

// Sixteen random bytes become 32 hex digits, which need no quoting in a configuration or an
// environment variable.
std::string randomSecret() {
  QByteArray raw(16, Qt::Uninitialized);
  for (auto& byte : raw) byte = char(QRandomGenerator::system()->bounded(256));
  return raw.toHex().toStdString();
}

// Starts `program` with the password in the environment variable `secretVariable` and its
// standard error forwarded to ours, and waits until it says "registered" on its standard output;
// what it said after that stays in `said`.
void startRegistered(QProcess& process, const std::string& what, const QString& program,
                     const QStringList& arguments, const QString& secretVariable,
                     const std::string& secret, std::chrono::milliseconds timeout,
                     const peers::KamailioFixture& kamailio, QByteArray& said) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Command lines show up in process listings, so the password travels in the environment instead.
  environment.insert(secretVariable, QString::fromStdString(secret));
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setInputChannelMode(QProcess::ManagedInputChannel);
  // Runs in the child between fork and exec. The death signal set here outlasts the exec, so the
  // kernel sends SIGTERM to the program even when we crash and no destructor runs.
  process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process.start(program, arguments);
  if (!process.waitForStarted(5000)) {
    throw std::runtime_error(what + " " + program.toStdString() +
                             " did not start: " + process.errorString().toStdString());
  }
  const QDeadlineTimer deadline(timeout);
  // The output is collected in `said` and searched as a whole, because the word may arrive split
  // over two reads.
  while (!said.contains("registered\n")) {
    if (process.state() != QProcess::Running || deadline.hasExpired()) {
      const std::string log = kamailio.log();
      throw std::runtime_error(what +
                               " did not register on the demo's Kamailio; end of its log:\n" +
                               log.substr(log.size() > 4000 ? log.size() - 4000 : 0));
    }
    // Waits in slices of 1 to 250 ms, so that a dead child or a passed deadline is noticed soon.
    // With 20 s left it waits 250 ms, with 100 ms left 100 ms; the lower bound keeps the wait from
    // becoming negative, which would mean no time limit.
    process.waitForReadyRead(
        int(std::max<qint64>(1, std::min<qint64>(250, deadline.remainingTime()))));
    said += process.readAllStandardOutput();
  }
  // 11 is the length of "registered" plus its newline. Lines that came in the same read stay for
  // the caller, which matters for the bridge's first reports.
  said.remove(0, said.indexOf("registered\n") + 11);
}

// Also fits a process that was not started at all, such as the second peer when no user is set for
// it. A stubborn child costs at most about four seconds.
void stopProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  // SIGTERM lets it un-register and end its calls; then it goes in any case.
  process.terminate();
  if (!process.waitForFinished(3000)) {
    process.kill();
    process.waitForFinished(1000);
  }
}

}  // namespace

// Everything the proxy must know is gathered before it starts, and it must be up before a child
// can register. When this constructor throws, ~DemoSip does not run; the members' destructors
// clean up, with ~QProcess killing a running child before the proxy, declared first, is destroyed.
DemoSip::DemoSip(const Json& account, DemoSipOptions options) {
  peers::KamailioOptions kamailio;
  kamailio.domain = text(account, "realm");
  kamailio.wssPort = options.wssPort;
  kamailio.presence = true;
  kamailio.doNotDisturb = true;
  // Like a hosted platform, it lets nobody in on what a request says about its sender.
  kamailio.authenticateAll = true;
  std::string peerUser, peerPassword;
  for (const Json& device : listOf(account, "devices")) {
    if (text(device, "device_type") != "softphone" || !device.contains("sip")) continue;
    kamailio.users.push_back({text(device["sip"], "username"), text(device["sip"], "password")});
  }
  for (const Json& user : listOf(account, "users")) {
    const Json* sip = softphoneOf(account, text(user, "id"));
    if (!sip) continue;
    // The number leads to one device, the one softphoneOf picks, while each device of the user
    // presents itself with that number and name. A user without a number gets neither, but can
    // still be the answering peer, since that test stands outside this block.
    if (const std::string number = text(user, "presence_id"); !number.empty()) {
      kamailio.extensions.emplace_back(number, text(*sip, "username"));
      for (const std::string& device : deviceUsersOf(account, text(user, "id"))) {
        kamailio.identities.push_back({device, number, displayNameOf(user)});
      }
    }
    if (text(user, "username") == options.peerUser.toStdString()) {
      peerUser = text(*sip, "username");
      peerPassword = text(*sip, "password");
    }
  }
  if (peerUser.empty()) {
    throw std::runtime_error("the account has no softphone device of " +
                             options.peerUser.toStdString() + " for the answering peer");
  }
  std::string secondUser, secondPassword;
  for (const Json& user : listOf(account, "users")) {
    const Json* sip = softphoneOf(account, text(user, "id"));
    if (sip && !options.secondPeerUser.isEmpty() &&
        text(user, "username") == options.secondPeerUser.toStdString()) {
      secondUser = text(*sip, "username");
      secondPassword = text(*sip, "password");
    }
  }
  // An empty option means no second peer is wanted; a name that leads to no softphone is an error,
  // reported before any process starts.
  if (!options.secondPeerUser.isEmpty() && secondUser.empty()) {
    throw std::runtime_error("the account has no softphone device of " +
                             options.secondPeerUser.toStdString() + " for the second peer");
  }
  // If this ends up empty, the bridge's user, the proxy's define and the start further down are
  // all skipped together.
  const QString bridgeProgram = options.bridgeProgram.isEmpty()
                                    ? QStringLiteral(QUILLMARSH_CONFERENCE_BRIDGE)
                                    : options.bridgeProgram;
  // The bridge is not part of the account, so its password is made anew for each run and given to
  // both sides: the proxy's user list and the bridge's environment.
  const std::string bridgeSecret = randomSecret();
  if (!bridgeProgram.isEmpty()) {
    kamailio.users.push_back({kConferenceBridgeUser, bridgeSecret});
    kamailio.defines.push_back("WITH_CONFERENCE");
  }
  kamailio_ = std::make_unique<peers::KamailioFixture>(std::move(kamailio));
  // The flags are set before a peer registers, so they already hold for the first call.
  for (const Json& user : listOf(account, "users")) applyDoNotDisturb(account, user);

  const QString program = options.peerProgram.isEmpty() ? QStringLiteral(QUILLMARSH_ANSWERING_PEER)
                                                        : options.peerProgram;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QUILLMARSH_PEER_PASSWORD"),
                     QString::fromStdString(peerPassword));
  peer_.setProcessEnvironment(environment);
  // Its lines go to our standard error; its standard output says when it is registered.
  peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  peer_.setInputChannelMode(QProcess::ManagedInputChannel);
  // It ends with us, however we end.
  peer_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
  // Stays empty without a ring time, so that adding it to the arguments below passes no option and
  // the peer keeps its own default.
  QStringList ringing;
  if (options.peerRingMs)
    ringing = {QStringLiteral("--ring-ms"), QString::number(*options.peerRingMs)};
  peer_.start(program,
              QStringList{QStringLiteral("--ws-url"), QString::fromStdString(kamailio_->wssUrl()),
                          QStringLiteral("--ca-file"), caFile(), QStringLiteral("--user"),
                          QString::fromStdString(peerUser), QStringLiteral("--domain"),
                          QString::fromStdString(kamailio_->domain())} +
                  ringing);
  if (!peer_.waitForStarted(5000)) {
    throw std::runtime_error("the answering peer " + program.toStdString() +
                             " did not start: " + peer_.errorString().toStdString());
  }
  const QDeadlineTimer deadline(options.peerTimeout);
  QByteArray said;
  // The same handshake as in startRegistered, except that output after the marker is discarded
  // with the local buffer.
  while (!said.contains("registered\n")) {
    if (peer_.state() != QProcess::Running || deadline.hasExpired()) {
      throw std::runtime_error(
          "the answering peer did not register on the demo's Kamailio; "
          "end of its log:\n" +
          kamailio_->log().substr(kamailio_->log().size() > 4000 ? kamailio_->log().size() - 4000
                                                                 : 0));
    }
    peer_.waitForReadyRead(
        int(std::max<qint64>(1, std::min<qint64>(250, deadline.remainingTime()))));
    said += peer_.readAllStandardOutput();
  }

  // The second answering party and the conference bridge.
  const QString wss = QString::fromStdString(kamailio_->wssUrl());
  const QString domain = QString::fromStdString(kamailio_->domain());
  if (!secondUser.empty()) {
    QByteArray secondSaid;
    startRegistered(
        secondPeer_, "the answering peer of " + secondUser, program,
        QStringList{QStringLiteral("--ws-url"), wss, QStringLiteral("--ca-file"), caFile(),
                    QStringLiteral("--user"), QString::fromStdString(secondUser),
                    QStringLiteral("--domain"), domain, QStringLiteral("--tone"),
                    QString::number(options.secondPeerTone)} +
            ringing,
        QStringLiteral("QUILLMARSH_PEER_PASSWORD"), secondPassword, options.peerTimeout, *kamailio_,
        secondSaid);
  }
  if (!bridgeProgram.isEmpty()) {
    startRegistered(bridge_, "the conference bridge", bridgeProgram,
                    {QStringLiteral("--ws-url"), wss, QStringLiteral("--ca-file"), caFile(),
                     QStringLiteral("--user"), QString::fromLatin1(kConferenceBridgeUser),
                     QStringLiteral("--domain"), domain},
                    QStringLiteral("QUILLMARSH_BRIDGE_PASSWORD"), bridgeSecret, options.peerTimeout,
                    *kamailio_, bridgeOut_);
    // Connected only after the blocking handshake, which reads the same output itself. Capturing
    // `this` relies on the class being neither copyable nor movable.
    QObject::connect(&bridge_, &QProcess::readyReadStandardOutput, &bridge_,
                     [this] { readBridge(); });
  }
}

// Waiting for the bridge to end can still deliver its last lines, so whatever the listener refers
// to has to outlive this object.
DemoSip::~DemoSip() {
  stopProcess(bridge_);
  stopProcess(secondPeer_);
  if (peer_.state() != QProcess::NotRunning) {
    // SIGTERM lets it un-register and end its calls; then it goes in any case.
    peer_.terminate();
    if (!peer_.waitForFinished(3000)) {
      peer_.kill();
      peer_.waitForFinished(1000);
    }
  }
  // Last, so that the proxy was still there to answer the children's un-register requests.
  kamailio_.reset();
}

void DemoSip::onBridgeReport(std::function<void(const QString& line)> listener) {
  bridgeReport_ = std::move(listener);
  // Lines that arrived before there was a listener are delivered right here, before this call
  // returns.
  readBridge();
}

void DemoSip::tellBridge(const QString& line) {
  // Without a running bridge the command is dropped silently.
  if (bridge_.state() != QProcess::Running) return;
  QByteArray command = line.toUtf8();
  // A newline ends a command, so one inside the text becomes a space and one call remains one
  // command.
  command.replace('\n', ' ');
  bridge_.write(command + '\n');
}

void DemoSip::readBridge() {
  // Lines wait in the process's buffer until someone listens.
  if (!bridgeReport_ || bridge_.state() == QProcess::NotRunning) return;
  bridgeOut_ += bridge_.readAllStandardOutput();
  qsizetype end;
  while ((end = bridgeOut_.indexOf('\n')) >= 0) {
    const QString line = QString::fromUtf8(bridgeOut_.left(end));
    // Taken out before the listener runs, so a nested readBridge started by the listener does not
    // deliver the line again.
    bridgeOut_.remove(0, end + 1);
    if (line.size() <= kMaxReport) bridgeReport_(line);
  }
  // An unfinished line is kept for the next read, but only up to the limit, so output without
  // newlines cannot grow the buffer without end.
  if (bridgeOut_.size() > kMaxReport) bridgeOut_.clear();
}

QString DemoSip::proxy() const {
  // Asks the fixture for the port, because the option may have been 0.
  return QStringLiteral("127.0.0.1:") + QString::number(kamailio_->wssPort());
}

QString DemoSip::tcpAddress() const {
  return QStringLiteral("127.0.0.1:") + QString::number(kamailio_->tcpPort());
}

// Can be called again whenever the flag changes; `user` must be the current object, since the flag
// is read from it and not from `account`.
void DemoSip::applyDoNotDisturb(const Json& account, const Json& user) {
  const bool enabled = doNotDisturbOf(user);
  for (const std::string& device : deviceUsersOf(account, text(user, "id"))) {
    kamailio_->setDoNotDisturb(device, enabled);
  }
}

void DemoSip::call(const QString& target) {
  // One plain word: the peer reads "call <target>" lines.
  QString word;
  // "10 01" followed by a newline becomes "1001". Dropping spaces and newlines keeps the target
  // from adding a second word or a second command.
  for (const QChar c : target) {
    if (c.isLetterOrNumber() || c == u'+' || c == u'.' || c == u'-' || c == u'_') word += c;
  }
  if (word.isEmpty() || peer_.state() != QProcess::Running) return;
  peer_.write(QStringLiteral("call %1\n").arg(word).toUtf8());
}

QString DemoSip::caFile() const {
  return QString::fromStdString(kamailio_->caFile().string());
}

}  // namespace quillmarsh::testing
