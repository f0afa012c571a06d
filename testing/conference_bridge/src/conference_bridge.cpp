// The demo platform's conference bridge: registers one SIP user over WSS with digest on the demo's
// Kamailio, which routes every call to a conference URI (sip:conf-<n>@<domain>) to it. It answers
// each call at once and puts it in the conference its To header names; every leg of a conference
// hears the mix of the others (webrtcbin legs into an audiomixer each, conference_audio.h).
//
// It talks to the program that started it (local_platform's conference double) in lines:
//   standard output:  "registered"                              once the registrar accepted it
//                     "joined <conference> <leg> <Call-ID> <user> <display name>"
//                     "left <conference> <leg>"
//   standard input:   "end <conference>"                        hangs up every leg of it
//                     "hangup <conference> <leg>"                hangs up one leg
// Everything else it says goes to standard error, prefixed "conference bridge: ".
//
//   QUILLMARSH_BRIDGE_PASSWORD=... conference_bridge --ws-url wss://127.0.0.1:<port>
//       --ca-file ca.pem --user conference-bridge --domain demo.quillmarsh.test   (one line)
//
// Every call is a peer we do not trust: conference names are checked, conferences and legs are
// bounded, command lines are bounded, and a leg that never confirms is dropped with its session.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <gst/gst.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTextStream>
#include <QTimer>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>

#include <quillmarsh/webrtc/gst_media_engine.h>

#include "quillmarsh/bridge/conference_audio.h"

namespace {

using namespace corvane;
using quillmarsh::bridge::ConferenceMix;

constexpr std::size_t kMaxConferences = 32;
constexpr std::size_t kMaxLegs = 8;
constexpr qsizetype kMaxCommand = 256;

void say(const std::string& line) {
  std::fprintf(stderr, "conference bridge: %s\n", line.c_str());
  std::fflush(stderr);
}

void tell(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// A word of a report line: no spaces or line breaks inside.
std::string word(std::string text) {
  for (char& c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') c = '_';
  }
  return text.empty() ? "-" : text;
}

// The rest of a report line: no line breaks.
std::string tail(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text.substr(0, 128);
}

bool conferenceName(const std::string& name) {
  static const std::regex kName("conf-[0-9]{1,9}");
  return std::regex_match(name, kName);
}

class Bridge final : public SipUaHelperListener {
 public:
  explicit Bridge(SIPUAHelper& helper) : helper_(helper) { helper_.addSipUaHelperListener(this); }
  ~Bridge() override { helper_.removeSipUaHelperListener(this); }

  void transportStateChanged(const TransportState& state) override {
    say("transport " + toString(state.state));
  }
  void registrationStateChanged(const RegistrationState& state) override {
    say("registration " + toString(state.state));
    if (state.state == RegistrationStateEnum::REGISTERED && !announced_) {
      announced_ = true;
      tell("registered");
    }
  }
  void callStateChanged(const std::shared_ptr<Call>& call, const CallState& state) override {
    switch (state.state) {
      case CallStateEnum::CALL_INITIATION:
        if (call->direction() == Direction::incoming) take(call);
        break;
      case CallStateEnum::CONFIRMED:
        joined(call);
        break;
      case CallStateEnum::ENDED:
      case CallStateEnum::FAILED:
        left(call);
        break;
      default:
        break;
    }
  }
  void onNewMessage(const EventNewMessage&) override {}
  void onNewNotify(const Notify&) override {}
  void onNewReinvite(const EventReInvite& event) override {
    if (event.accept) event.accept();
  }

  // One command line from the program that started us.
  void command(const QString& line) {
    const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
    if (words.size() == 2 && words[0] == QLatin1String("end")) {
      end(words[1].toStdString());
    } else if (words.size() == 3 && words[0] == QLatin1String("hangup")) {
      hangUp(words[1].toStdString(), words[2].toStdString());
    } else if (!words.isEmpty()) {
      say("unknown command: " + tail(line.left(64).toStdString()));
    }
  }

 private:
  struct Leg {
    std::shared_ptr<Call> call;
    std::string conference;
    std::string id;  // once confirmed
  };
  struct Conference {
    std::set<std::string> legs;
    std::unique_ptr<ConferenceMix> mix = std::make_unique<ConferenceMix>();
  };

  static GrammarMap refusal(int status) {
    GrammarMap options;
    options.set("status_code", GrammarValue(status));
    return options;
  }

  // A new call: the conference its To header names, or a refusal.
  void take(const std::shared_ptr<Call>& call) {
    const auto request = call->session ? call->session->incomingRequest() : nullptr;
    const std::string name = request && request->to && request->to->uri && request->to->uri->user
                                 ? *request->to->uri->user
                                 : std::string();
    if (!conferenceName(name)) {
      say("refuses a call to " + word(name.substr(0, 64)) + ": no such conference");
      call->hangup(refusal(404));
      return;
    }
    const std::size_t members = conferences_.count(name) ? conferences_[name].legs.size() : 0;
    std::size_t pending = 0;
    for (const auto& [key, leg] : legs_) {
      if (leg.conference == name && leg.id.empty()) ++pending;
    }
    if ((!conferences_.count(name) && conferences_.size() >= kMaxConferences) ||
        members + pending >= kMaxLegs) {
      say("refuses a call to " + name + ": full");
      call->hangup(refusal(486));
      return;
    }
    legs_[call->id] = {call, name, {}};
    // Answered on the next turn of the loop, once the session has announced itself.
    const std::weak_ptr<Call> weak = call;
    QTimer::singleShot(0, [this, weak] {
      if (auto live = weak.lock();
          live && live->session && live->session->status() != RtcSessionState::terminated) {
        live->answer(helper_.buildCallOptions(true));
      }
    });
  }

  void joined(const std::shared_ptr<Call>& call) {
    const auto found = legs_.find(call->id);
    if (found == legs_.end() || !found->second.id.empty()) return;
    Leg& leg = found->second;
    // The leg's number is in its capture's label ("bridge-leg-<n>", the route it was given).
    std::string label;
    if (const auto stream = call->session->localMediaStream()) {
      for (const auto& track : stream->getAudioTracks()) label = track->label();
    }
    static const std::string kPrefix = "bridge-leg-";
    if (label.rfind(kPrefix, 0) != 0) {
      say("a call to " + leg.conference + " has no leg of its own; hanging up");
      call->hangup();
      return;
    }
    leg.id = label.substr(kPrefix.size());
    Conference& conference = conferences_[leg.conference];
    conference.legs.insert(leg.id);
    remix(leg.conference);
    const auto request = call->session->incomingRequest();
    const std::string callId = request ? request->call_id : std::string();
    tell("joined " + leg.conference + " " + leg.id + " " + word(callId) + " " +
         word(call->remoteIdentity()) + " " + tail(call->remoteDisplayName()));
    say(leg.conference + ": " + word(call->remoteIdentity()) + " joined as leg " + leg.id + "; " +
        std::to_string(conference.legs.size()) + " call(s)");
  }

  void left(const std::shared_ptr<Call>& call) {
    const auto found = legs_.find(call->id);
    if (found == legs_.end()) return;
    const Leg leg = found->second;
    legs_.erase(found);
    if (leg.id.empty()) return;
    const auto conference = conferences_.find(leg.conference);
    if (conference == conferences_.end()) return;
    conference->second.legs.erase(leg.id);
    tell("left " + leg.conference + " " + leg.id);
    const std::size_t remaining = conference->second.legs.size();
    if (remaining == 0) {
      conferences_.erase(conference);
    } else {
      remix(leg.conference);
    }
    say(leg.conference + ": leg " + leg.id + " left; " + std::to_string(remaining) + " call(s)" +
        (remaining == 0 && conferences_.empty() ? "; no call on the bridge" : ""));
  }

  void remix(const std::string& name) {
    Conference& conference = conferences_[name];
    const std::vector<std::string> legs(conference.legs.begin(), conference.legs.end());
    if (!conference.mix->setLegs(legs))
      say(name + ": the mixer failed: " + conference.mix->error());
  }

  void end(const std::string& name) {
    std::vector<std::shared_ptr<Call>> calls;
    for (const auto& [key, leg] : legs_) {
      if (leg.conference == name) calls.push_back(leg.call);
    }
    say("ends " + word(name.substr(0, 64)) + " (" + std::to_string(calls.size()) + " call(s))");
    for (const auto& call : calls) hangUpCall(call);
  }

  void hangUp(const std::string& name, const std::string& id) {
    for (const auto& [key, leg] : legs_) {
      if (leg.conference == name && leg.id == id) {
        const auto call = leg.call;
        say(name + ": hangs up leg " + id);
        hangUpCall(call);
        return;
      }
    }
  }

  static void hangUpCall(const std::shared_ptr<Call>& call) {
    try {
      call->hangup();
    } catch (const std::exception& error) {
      say(std::string("hang-up failed: ") + error.what());
    }
  }

  SIPUAHelper& helper_;
  bool announced_ = false;
  std::map<SessionKey, Leg> legs_;
  std::map<std::string, Conference> conferences_;
};

int pipeEnds[2];

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("conference_bridge"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "The demo's conference bridge: registers one SIP user over a secure WebSocket with digest "
      "authentication, answers every call to a conference (the To header's user, conf-<n>) and "
      "lets every call of a conference hear the mix of the others. Reports joined and left calls "
      "on standard output and takes \"end <conference>\" and \"hangup <conference> <leg>\" on "
      "standard input. The password is read from QUILLMARSH_BRIDGE_PASSWORD."));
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
  parser.addOptions({wsUrl, caFile, user, domain});
  parser.process(application);
  const QString password = qEnvironmentVariable("QUILLMARSH_BRIDGE_PASSWORD");
  if (!parser.isSet(wsUrl) || !parser.isSet(user) || !parser.isSet(domain) || password.isEmpty()) {
    say("needs --ws-url, --user, --domain and QUILLMARSH_BRIDGE_PASSWORD");
    return 2;
  }
  if (parser.isSet(caFile)) {
    const auto anchors = QSslCertificate::fromPath(parser.value(caFile), QSsl::Pem);
    if (anchors.isEmpty()) {
      say("no certificate in " + parser.value(caFile).toStdString());
      return 2;
    }
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setCaCertificates(QSslConfiguration::systemCaCertificates() + anchors);
    QSslConfiguration::setDefaultConfiguration(trusting);
  }
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  if (!gst_element_factory_find("interaudiosrc") || !gst_element_factory_find("audiomixer")) {
    say("needs GStreamer's interaudiosrc (gstreamer1.0-plugins-bad) and audiomixer");
    return 2;
  }

  // Every call's capture is a leg of its own: it sends its conference's mix for it and writes
  // what it hears for the others.
  quillmarsh::webrtc::GstMediaEngineOptions media;
  media.testMedia = true;
  unsigned legs = 0;
  media.testMediaRoute = [&legs] { return quillmarsh::bridge::legRoute(std::to_string(++legs)); };
  quillmarsh::webrtc::GstMediaEngine engine(media);
  auto helper = std::make_unique<SIPUAHelper>(engine);
  Bridge bridge(*helper);

  UaSettings settings;
  settings.uri =
      "sip:" + parser.value(user).toStdString() + "@" + parser.value(domain).toStdString();
  settings.webSocketUrl = parser.value(wsUrl).toStdString();
  settings.transportType = TransportType::WS;
  settings.realm = parser.value(domain).toStdString();
  settings.authorizationUser = parser.value(user).toStdString();
  settings.password = password.toStdString();
  settings.displayName = "Conference";
  settings.iceServers.clear();
  helper->start(settings);

  // Commands, a line at a time; a line longer than the longest command is dropped whole.
  QByteArray pending;
  bool overlong = false;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
    char buffer[512];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      // The program that started us went away: so do we.
      input.setEnabled(false);
      helper->stop();
      QTimer::singleShot(1000, &application, &QCoreApplication::quit);
      return;
    }
    pending.append(buffer, got);
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      if (!overlong) bridge.command(QString::fromUtf8(line).trimmed());
      overlong = false;
    }
    if (pending.size() > kMaxCommand) {
      pending.clear();
      overlong = true;
    }
  });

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
  const int status = application.exec();
  helper.reset();
  return status;
}
