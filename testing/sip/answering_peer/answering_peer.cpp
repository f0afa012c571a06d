// The demo platform's answering peer: registers one SIP user over WSS with digest on the demo's
// Kamailio and rings on every call as a hosted platform's phone does, with a ringback tone as
// early media (our answer in a 183 Session Progress at once, then 440 Hz + 480 Hz, 2 s on and
// 4 s off), answers after one ring (--ring-ms), switches the same sent audio to its own tone
// (--tone) and hangs up only when the caller does. It says when it hears the caller, and which
// tones it hears on each call ("answering peer: <user> hears 440 Hz, 880 Hz on the call with
// conf-1"). A line "call <target>" on its standard input places a call to that target (an
// extension, a user, a SIP URI) with its tone.
// Referred elsewhere (a REFER on a call, as a three-way conference moves its callers to the
// bridge), it calls the target and reports the outcome to the referrer in NOTIFYs. An INVITE
// with Replaces for one of its calls (RFC 3891: the other end of an attended transfer taking
// over that call) is answered at once, without ringing, and the replaced call is hung up once
// the new one is confirmed; one marked early-only for a call already answered gets 486. Everything it
// does is written to standard error; standard output carries one line, "registered", once the
// registrar accepted it (the program that started it waits for that).
//
//   QUILLMARSH_PEER_PASSWORD=... sip_answering_peer --ws-url wss://127.0.0.1:<port>
//       --ca-file ca.pem --user grace-softphone --domain demo.quillmarsh.test   (one line)
//
// The password comes in the environment, never on the command line, which every user can read.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>
#include <QTimer>

#include <corvane/event_manager/internal_events.h>
#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

#include <quillmarsh/core/detach.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include "quillmarsh/bridge/conference_audio.h"

namespace {

using namespace corvane;

QTextStream& err() {
  static QTextStream stream(stderr);
  return stream;
}

void say(const QString& line) {
  err() << "answering peer: " << line << "\n";
  err().flush();
}

// What the far end sent on a call, as its connection counts it.
struct Received {
  double packets = 0;
  double level = 0;
};

// The channel a call's capture reads (what the peer sends), from the label of its track (the
// channel its received audio goes to).
constexpr const char* kHeardPrefix = "peer-heard-";
constexpr const char* kSentPrefix = "peer-sent-";

std::string sentChannelOf(const std::string& label) {
  if (label.rfind(kHeardPrefix, 0) != 0) return {};
  return kSentPrefix + label.substr(std::string(kHeardPrefix).size());
}

class AnsweringPeer final : public SipUaHelperListener {
 public:
  AnsweringPeer(SIPUAHelper& helper, quillmarsh::webrtc::MediaEngine& engine, int ringMs,
                QString user, double tone)
      : helper_(helper),
        sessions_(WebRtcSession::factory(engine)),
        ringMs_(ringMs),
        user_(std::move(user)),
        tone_(tone) {
    helper_.addSipUaHelperListener(this);
    // While a call is up, what arrived is read four times a second: the peer says once when it
    // hears the caller, and its end says what arrived.
    statistics_.setInterval(250);
    QObject::connect(&statistics_, &QTimer::timeout, [this] { sample(); });
    // What each call carries is listened to twice a second; a change is said.
    listening_.setInterval(500);
    QObject::connect(&listening_, &QTimer::timeout, [this] { listen(); });
    listening_.start();
  }
  ~AnsweringPeer() override { helper_.removeSipUaHelperListener(this); }

  void transportStateChanged(const TransportState& state) override {
    say(QStringLiteral("transport ") + QString::fromStdString(toString(state.state)));
  }
  void registrationStateChanged(const RegistrationState& state) override {
    say(QStringLiteral("registration ") + QString::fromStdString(toString(state.state)));
    if (state.state == RegistrationStateEnum::REGISTERED && !announced_) {
      announced_ = true;
      std::fputs("registered\n", stdout);
      std::fflush(stdout);
    }
  }
  void callStateChanged(const std::shared_ptr<Call>& call, const CallState& state) override {
    say(QString::fromLatin1(call->direction() == Direction::incoming ? "call from " : "call to ") +
        QString::fromStdString(call->remoteIdentity()) + u' ' +
        QString::fromStdString(toString(state.state)) +
        (state.cause ? QStringLiteral(" (") + QString::fromStdString(state.cause->toString()) +
                           u')'
                     : QString()));
    playFor(call, state);
    if (state.state == CallStateEnum::CALL_INITIATION) watchForReplaces(call);
    if (state.state == CallStateEnum::CALL_INITIATION && call->direction() == Direction::incoming &&
        replacing_) {
      // Taking over another call: no ringing, the answer at once (RFC 3891 section 3).
      replacements_[call->id] = *replacing_;
      replacing_.reset();
      call->answer(helper_.buildCallOptions(true));
    } else if (state.state == CallStateEnum::CALL_INITIATION &&
               call->direction() == Direction::incoming) {
      // The ringback goes out as early media while it rings (an INVITE without an offer rings
      // without it); after one ring, the answer (unless the caller gave up meanwhile).
      call->answerEarly(helper_.buildCallOptions(true));
      const std::weak_ptr<Call> weak = call;
      QTimer::singleShot(ringMs_, [this, weak] {
        if (auto live = weak.lock();
            live && live->session && live->session->status() != RtcSessionState::terminated) {
          live->answer(helper_.buildCallOptions(true));
        }
      });
    }
    if (state.state == CallStateEnum::CONFIRMED) {
      if (const auto replaced = replacements_.find(call->id); replaced != replacements_.end()) {
        if (const auto old = replaced->second.lock()) {
          say(QStringLiteral("the call with ") + QString::fromStdString(old->remoteIdentity()) +
              QStringLiteral(" is replaced by the call with ") +
              QString::fromStdString(call->remoteIdentity()));
          if (old->session && old->session->status() != RtcSessionState::terminated) {
            old->hangup();
          }
        }
        replacements_.erase(replaced);
      }
      startListening(call);
      current_ = call;
      received_ = {};
      heard_ = false;
      statistics_.start();
    }
    if (state.state == CallStateEnum::ENDED || state.state == CallStateEnum::FAILED) {
      ears_.erase(call->id);
      sounds_.erase(call->id);
      replacements_.erase(call->id);
    }
    if ((state.state == CallStateEnum::ENDED || state.state == CallStateEnum::FAILED) &&
        current_.lock() == call) {
      statistics_.stop();
      say(QStringLiteral("call ended; received %1 packets, level %2")
              .arg(received_.packets)
              .arg(received_.level));
      current_.reset();
    }
  }
  void onNewMessage(const EventNewMessage&) override {}
  void onNewNotify(const Notify&) override {}
  void onNewReinvite(const EventReInvite& event) override {
    if (event.accept) event.accept();
  }
  // Referred (a conference moving us to its bridge, a transfer): we call the target; the session
  // reports the new call's progress to the referrer and the referrer ends this call.
  void onNewRefer(const std::shared_ptr<Call>& call,
                  const std::shared_ptr<IncomingRefer>& refer) override {
    const std::string target = refer->target() ? refer->target()->toString() : std::string();
    say(QStringLiteral("referred by ") + QString::fromStdString(call->remoteIdentity()) +
        QStringLiteral(" to ") + QString::fromStdString(target));
    if (!refer->accept()) say(QStringLiteral("the referred call could not be placed"));
  }

 private:
  // An INVITE with Replaces that names this call arrives at its session, which leaves the answer
  // to us (and refuses it with 603 when nobody answered it by the time we return).
  void watchForReplaces(const std::shared_ptr<Call>& call) {
    if (!call->session) return;
    const std::weak_ptr<Call> weak = call;
    call->session->on<EventReplaces>(
        [this, weak](const EventReplaces& event) { takeOver(weak, event.request); });
  }

  void takeOver(const std::weak_ptr<Call>& weak, const std::shared_ptr<IncomingRequest>& request) {
    const auto old = weak.lock();
    if (!request || !old || !old->session) return;
    const std::string replaces = request->getHeader("Replaces").value_or("");
    say(QStringLiteral("asked to replace the call with ") +
        QString::fromStdString(old->remoteIdentity()) + QStringLiteral(" by a call from ") +
        QString::fromStdString(request->from && request->from->uri ? request->from->uri->toString()
                                                                    : std::string("?")));
    if (replaces.find("early-only") != std::string::npos) {
      // The call was answered already (the session hands on Replaces only then).
      request->reply(486);
      return;
    }
    const auto session = std::dynamic_pointer_cast<WebRtcSession>(sessions_(*helper_.ua()));
    if (!session) {
      request->reply(500);
      return;
    }
    // The new session answers through the request's transaction; the replaced session's own
    // handle of the request loses it, so that it does not refuse what we took.
    auto taken = std::make_shared<IncomingRequest>(*request);
    request->server_transaction.reset();
    replacing_ = weak;
    session->initIncoming(taken);
    replacing_.reset();
  }

  struct Ear {
    std::unique_ptr<quillmarsh::bridge::ToneListener> listener;
    std::string peer;
    std::vector<int> heard;
  };

  // What the call sends: the ringback from our 183 on, our tone from our 200 on (and on a
  // call of ours from the moment its offer is made). Before that the channel is silent.
  void playFor(const std::shared_ptr<Call>& call, const CallState& state) {
    using Playing = quillmarsh::bridge::ChannelSound::Playing;
    const bool incoming = call->direction() == Direction::incoming;
    std::optional<Playing> wanted;
    if (incoming && state.state == CallStateEnum::PROGRESS && state.cause &&
        state.cause->status_code == 183) {
      wanted = Playing::ringback;
    } else if (state.state == CallStateEnum::ACCEPTED || state.state == CallStateEnum::CONFIRMED ||
               (!incoming && state.state == CallStateEnum::CONNECTING)) {
      wanted = Playing::tone;
    }
    if (!wanted || !call->session || !call->session->localMediaStream()) return;
    auto found = sounds_.find(call->id);
    if (found == sounds_.end()) {
      const auto tracks = call->session->localMediaStream()->getAudioTracks();
      const std::string channel =
          tracks.empty() ? std::string() : sentChannelOf(tracks[0]->label());
      if (channel.empty()) return;
      found = sounds_.emplace(call->id, std::make_unique<quillmarsh::bridge::ChannelSound>(channel))
                  .first;
    }
    quillmarsh::bridge::ChannelSound& sound = *found->second;
    if (sound.playing() == *wanted) return;
    const bool started = *wanted == Playing::ringback ? sound.ringback() : sound.tone(tone_);
    if (!started) {
      say(QStringLiteral("cannot play: ") + QString::fromStdString(sound.error()));
    } else if (*wanted == Playing::ringback) {
      say(QStringLiteral("sends the ringback to ") +
          QString::fromStdString(call->remoteIdentity()));
    }
  }

  // The call's received audio goes to the channel its capture's route named (its label).
  void startListening(const std::shared_ptr<Call>& call) {
    if (!call->session || !call->session->localMediaStream()) return;
    for (const auto& track : call->session->localMediaStream()->getAudioTracks()) {
      auto listener = std::make_unique<quillmarsh::bridge::ToneListener>(track->label());
      if (!listener->error().empty()) {
        say(QStringLiteral("cannot listen: ") + QString::fromStdString(listener->error()));
        return;
      }
      ears_[call->id] = {std::move(listener), call->remoteIdentity(), {}};
    }
  }

  void listen() {
    for (auto& [id, ear] : ears_) {
      std::vector<int> heard = ear.listener->tones();
      if (heard == ear.heard) continue;
      ear.heard = std::move(heard);
      say(user_ + QStringLiteral(" hears ") +
          QString::fromStdString(quillmarsh::bridge::describeTones(ear.heard)) +
          QStringLiteral(" on the call with ") + QString::fromStdString(ear.peer));
    }
  }

  void sample() {
    const auto call = current_.lock();
    const auto connection = call ? call->peerConnection() : nullptr;
    if (!connection) return;
    auto read = [](AnsweringPeer* self, std::weak_ptr<Call> weak,
                   quillmarsh::webrtc::RTCPeerConnectionPtr connection) -> QCoro::Task<> {
      try {
        const auto reports = co_await connection->getStats();
        if (weak.expired() || self->current_.lock() != weak.lock()) co_return;
        Received now;
        for (const auto& report : reports) {
          if (report.type != "inbound-rtp") continue;
          now.packets += report.values.value("packetsReceived", 0.0);
          now.level = std::max(now.level, report.values.value("audioLevel", 0.0));
        }
        self->received_.packets = std::max(self->received_.packets, now.packets);
        self->received_.level = std::max(self->received_.level, now.level);
        // Half a second of Opus, and something in it.
        if (!self->heard_ && self->received_.packets >= 25 && self->received_.level > 0) {
          self->heard_ = true;
          say(QStringLiteral("hears the caller; received %1 packets, level %2")
                  .arg(self->received_.packets)
                  .arg(self->received_.level));
        }
      } catch (const std::exception& error) {
        say(QStringLiteral("statistics failed: ") + QString::fromUtf8(error.what()));
      }
    };
    quillmarsh::detach(read(this, call, connection));
  }

  SIPUAHelper& helper_;
  const RTCSessionFactory sessions_;
  // While an INVITE with Replaces is being handed to its new session: the call it replaces.
  std::optional<std::weak_ptr<Call>> replacing_;
  // New call -> the call it replaces, until the new one is confirmed.
  std::map<SessionKey, std::weak_ptr<Call>> replacements_;
  const int ringMs_;
  const QString user_;
  const double tone_;
  QTimer listening_;
  std::map<SessionKey, Ear> ears_;
  std::map<SessionKey, std::unique_ptr<quillmarsh::bridge::ChannelSound>> sounds_;
  bool announced_ = false;
  QTimer statistics_;
  std::weak_ptr<Call> current_;
  Received received_;
  bool heard_ = false;
};

int pipeEnds[2];

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("sip_answering_peer"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Registers one SIP user over a secure WebSocket with digest authentication, rings on every "
      "call with a ringback tone (440 Hz + 480 Hz, 2 s on, 4 s off) sent as early media in a 183 "
      "Session Progress, answers after one ring and sends its own tone, says which tones it "
      "hears on each call, follows a REFER to its target, takes an INVITE with Replaces for one of "
      "its calls (answered at once, the replaced call hung up), and hangs up when the caller does. The "
      "password is read from QUILLMARSH_PEER_PASSWORD."));
  parser.addHelpOption();
  const QCommandLineOption wsUrl(QStringLiteral("ws-url"),
                                 QStringLiteral("The proxy's WebSocket URL (wss://host:port)."),
                                 QStringLiteral("url"));
  const QCommandLineOption caFile(
      QStringLiteral("ca-file"),
      QStringLiteral("A CA certificate (PEM) to trust beside the system's roots."),
      QStringLiteral("file"));
  const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("The SIP user name."),
                                QStringLiteral("name"));
  const QCommandLineOption domain(QStringLiteral("domain"),
                                  QStringLiteral("The SIP domain and digest realm."),
                                  QStringLiteral("domain"));
  const QCommandLineOption ring(
      QStringLiteral("ring-ms"),
      QStringLiteral("How long to ring, sending the ringback, before answering "
                     "(default 1000)."),
      QStringLiteral("ms"), QStringLiteral("1000"));
  const QCommandLineOption tone(QStringLiteral("tone"),
                                QStringLiteral("Frequency of the tone sent (default 660 Hz)."),
                                QStringLiteral("hz"), QStringLiteral("660"));
  parser.addOptions({wsUrl, caFile, user, domain, ring, tone});
  parser.process(application);
  const QString password = qEnvironmentVariable("QUILLMARSH_PEER_PASSWORD");
  if (!parser.isSet(wsUrl) || !parser.isSet(user) || !parser.isSet(domain) || password.isEmpty()) {
    say(QStringLiteral("needs --ws-url, --user, --domain and QUILLMARSH_PEER_PASSWORD"));
    return 2;
  }
  if (parser.isSet(caFile)) {
    const auto anchors = QSslCertificate::fromPath(parser.value(caFile), QSsl::Pem);
    if (anchors.isEmpty()) {
      say(QStringLiteral("no certificate in ") + parser.value(caFile));
      return 2;
    }
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(QSslConfiguration::systemCaCertificates() + anchors);
    QSslConfiguration::setDefaultConfiguration(trusting);
  }

  quillmarsh::webrtc::GstMediaEngineOptions media;
  media.testMedia = true;
  const double toneHz = parser.value(tone).toDouble();
  if (!(toneHz >= 100 && toneHz <= 4000)) {
    say(QStringLiteral("--tone needs a frequency from 100 to 4000 Hz"));
    return 2;
  }
  // Each call sends what its own channel carries (the ringback, then the tone) and its received
  // audio goes to a channel of its own, where the peer listens for tones.
  unsigned captures = 0;
  media.testMediaRoute = [&captures] {
    const std::string call = std::to_string(++captures);
    return quillmarsh::bridge::channelRoute(kSentPrefix + call, kHeardPrefix + call);
  };
  quillmarsh::webrtc::GstMediaEngine engine(media);
  auto helper = std::make_unique<SIPUAHelper>(engine);
  AnsweringPeer peer(*helper, engine, parser.value(ring).toInt(), parser.value(user), toneHz);

  UaSettings settings;
  settings.uri =
      "sip:" + parser.value(user).toStdString() + "@" + parser.value(domain).toStdString();
  settings.webSocketUrl = parser.value(wsUrl).toStdString();
  settings.transportType = TransportType::WS;
  settings.realm = parser.value(domain).toStdString();
  settings.authorizationUser = parser.value(user).toStdString();
  settings.password = password.toStdString();
  settings.displayName = parser.value(user).toStdString();
  settings.dtmfMode = DtmfMode::RFC2833;
  settings.iceServers.clear();
  helper->start(settings);

  // SIGINT and SIGTERM stop the user agent (un-register, end calls), then the loop.
  if (::pipe(pipeEnds) != 0) return 1;
  const auto stop = [](int) { [[maybe_unused]] auto n = ::write(pipeEnds[1], "x", 1); };
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  QSocketNotifier notifier(pipeEnds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &application, [&] {
    notifier.setEnabled(false);
    helper->stop();
    QTimer::singleShot(1000, &application, &QCoreApplication::quit);
  });
  // "call <target>" lines on standard input; its end (or none at all) stops the reading.
  QByteArray input;
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, &application, [&] {
    char buffer[512];
    const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    input.append(buffer, int(n));
    for (qsizetype end; (end = input.indexOf('\n')) >= 0; input.remove(0, end + 1)) {
      const QString line = QString::fromUtf8(input.left(end)).trimmed();
      if (!line.startsWith(QLatin1String("call "))) {
        say(QStringLiteral("unknown command: ") + line.left(80));
        continue;
      }
      const QString target = line.mid(5).trimmed();
      say(QStringLiteral("calls ") + target);
      if (!helper->call(target.toStdString(), true)) {
        say(QStringLiteral("cannot call ") + target + QStringLiteral(": not connected"));
      }
    }
    // A line longer than any command is dropped.
    if (input.size() > 4096) input.clear();
  });
  const int status = application.exec();
  helper.reset();
  return status;
}
