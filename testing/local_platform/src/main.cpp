// The local platform as a program: the doubles of the telephony platform and the cloud services
// on 127.0.0.1 with a throwaway CA, serving the seeded demo account, until interrupted.

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <sys/prctl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include "demo_sip.h"
#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/testing/queue_events_double.h"

using quillmarsh::Json;
using quillmarsh::testing::LocalPlatform;
using quillmarsh::testing::LocalPlatformOptions;
using quillmarsh::testing::QueueEventsDouble;
using quillmarsh::testing::QueueEventsOptions;

// Starts the doubles in order, the REST and cloud platform, the queue-events socket and, with
// --sip or --demo, the SIP side, then prints their addresses and runs the Qt event loop. Callbacks
// join the parts: tokens are checked by the platform, its queue changes become socket events, and
// calls on the bridge and conference commands pass between the SIP side and the conference
// service. Signals and typed commands reach the loop through socket notifiers. A part that fails
// to start ends the program with 1, and a bad --ring-ms with 2.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("local_platform"));
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Serves doubles of the telephony platform (Kazoo REST API v2), the cloud identity service, "
      "the account bootstrap function and the cloud document database over HTTPS on 127.0.0.1, "
      "and the queue-events socket over WSS, with a throwaway CA and a seeded demo account "
      "(users ada / lovelace-demo and grace / hopper-demo, account name \"Quillmarsh Demo\"). "
      "The account's cloud directory is seeded too: groups \"Suppliers\" and \"partners\" (and "
      "an archived one), the contacts Charles Babbage, Luigi Menabrea, Mary Somerville and "
      "Zo\u00eb Darwin (with an internal user and an inactive entry left out of searches), search "
      "tokens made by the client's word rules, and ada's favourites (Charles Babbage, grace) and "
      "group preferences. The queue-events socket serves the seeded queue agent ada (recipient "
      "u-ada of account acc-demo): it accepts subscriptions and pings with a token the REST double "
      "issued, and sends an event whenever a request begins or ends ada's agent session or changes "
      "her status. The cloud file storage serves profile photos at \"/v0/b/<bucket>/o\" "
      "(bucket: the project id and \".firebasestorage.app\", \".appspot.com\" for a \"demo-\" "
      "project) to identity tokens of the identity double under the \"Firebase\" scheme: "
      "multipart uploads, downloads with \"alt=media\" and deletes by the encoded object path; a "
      "user writes only its own \"avatars/<account>/<user>/avatar.png\". "
      "The conference service (\"/v1/three-way/\", enabled and provisioned, direct consult "
      "supported) takes the telephony tokens; its base URL is printed as "
      "QUILLMARSH_CONFERENCE_URL. With --sip its bridge URIs (sip:conf-<n>@demo.quillmarsh.test) "
      "reach a conference bridge that mixes every call of a conference with the others, and "
      "its operations follow the calls that join and leave; a second answering peer, katherine's "
      "device at 1003 (880 Hz; grace's sends 660 Hz), is there to add, and both peers follow a "
      "REFER to the bridge. "
      "QUILLMARSH_STUN_URL and QUILLMARSH_TURN_URL are printed as "
      "none: the demo's calls use no ICE server. "
      "With --sip it also starts a private Kamailio (SIP over WSS, with its own "
      "throwaway CA) serving the seeded softphone devices on \"demo.quillmarsh.test\", where the "
      "extensions 1001 and 1002 reach ada's and grace's devices, and an answering peer "
      "registered as grace's device that answers every call after one ring with a tone; "
      "QUILLMARSH_SIP_PROXY and QUILLMARSH_SIP_CA_FILE are printed beside the other lines, and "
      "the proxy's SIP/TCP address, where tests ask the registrar for bindings. "
      "The proxy does what a hosted platform does for its users: a call from a user's device "
      "shows the user's extension and name (\"Grace Hopper\", 1002); it serves the dialog "
      "event of every extension itself (Kamailio's presence modules), idle while the device is "
      "registered and busy while it is in a call; and a call to a user on Do not disturb (the "
      "flag the REST double stores) is refused with 486 Busy Here, without ringing the user's "
      "device. Voicemail messages play a beep of their own pitch for as long as they last. "
      "To see an incoming call, have grace call ada: type \"call\" and Return where this "
      "program reads its input (\"call <number>\" calls another extension), or send it "
      "SIGUSR1 (kill -USR1 <pid>; the pid is printed with --demo). With "
      "--demo it prints how to sign in, and ends with the program that started it."));
  parser.addHelpOption();
  const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                QStringLiteral("Port to listen on (default: a free one)."),
                                QStringLiteral("port"), QStringLiteral("0"));
  const QCommandLineOption caOut(QStringLiteral("ca-out"),
                                 QStringLiteral("Copy the CA certificate (PEM) to this file."),
                                 QStringLiteral("file"));
  const QCommandLineOption pageSize(QStringLiteral("page-size"),
                                    QStringLiteral("Items per page of a list (default 50)."),
                                    QStringLiteral("n"), QStringLiteral("50"));
  const QCommandLineOption queuePort(
      QStringLiteral("queue-port"),
      QStringLiteral("Port of the queue-events socket (default: a free one)."),
      QStringLiteral("port"), QStringLiteral("0"));
  const QCommandLineOption queueCaOut(
      QStringLiteral("queue-ca-out"),
      QStringLiteral("Copy the queue-events socket's CA certificate (PEM) to this file."),
      QStringLiteral("file"));
  const QCommandLineOption sip(
      QStringLiteral("sip"),
      QStringLiteral("Also start the private Kamailio and the answering peer (the demo's phone "
                     "system)."));
  const QCommandLineOption sipPort(
      QStringLiteral("sip-port"),
      QStringLiteral("Port of the SIP proxy's secure WebSocket with --sip (default: a free one)."),
      QStringLiteral("port"), QStringLiteral("0"));
  const QCommandLineOption ringMs(
      QStringLiteral("ring-ms"),
      QStringLiteral("How long the demo's phones (Grace's, Katherine's) ring, with their ringback "
                     "as early media, before they answer (default: one ring, 1000)."),
      QStringLiteral("ms"));
  const QCommandLineOption demo(
      QStringLiteral("demo"),
      QStringLiteral("The same as --sip, then print how to sign in after the variables, and end "
                     "when the program that started this one ends."));
  parser.addOptions({port, caOut, pageSize, queuePort, queueCaOut, sip, sipPort, ringMs, demo});
  // On --help or an unknown option this call exits the process itself, before any server has been
  // created.
  parser.process(application);
  if (parser.isSet(demo)) {
    // Whatever started the demo takes it along when it ends.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that ends after prctl has set it. If the parent ended
    // between the two calls, the process has a new parent id by now and no signal would come, so
    // it leaves here.
    if (::getppid() != parent) return 0;
  }

  LocalPlatformOptions options;
  // Text that is not a number becomes 0, the same value as the default, and so asks for a free
  // port.
  options.port = quint16(parser.value(port).toUInt());
  options.pageSize = parser.value(pageSize).toInt();
  options.seedDirectory = true;
  // Declared before the queue-events double and the SIP side, so it is destroyed after them: the
  // callbacks they are given hold references to it.
  LocalPlatform platform(options);
  QTextStream out(stdout);
  if (!platform.isReady()) {
    QTextStream(stderr) << "local_platform: could not create the CA or listen\n";
    return 1;
  }
  QueueEventsDouble queueEvents(QueueEventsOptions{quint16(parser.value(queuePort).toUInt())});
  if (!queueEvents.isReady()) {
    QTextStream(stderr) << "local_platform: could not start the queue-events socket\n";
    return 1;
  }
  // Replaces the socket's own default check, which takes any token that is not empty.
  queueEvents.setTokenCheck(
      [&platform](const QString& token) { return platform.acceptsToken(token); });
  // The account id is read again at each change and put into the event, because push() delivers an
  // event only to connections that subscribed with that same id.
  platform.onQueueChange([&platform, &queueEvents](const QString& recipientId, const QString& name,
                                                   const Json& status) {
    const QString accountId = QString::fromStdString(platform.account().value("id", ""));
    queueEvents.push(QueueEventsDouble::recipientEvent(accountId, recipientId, name, status));
  });
  if (parser.isSet(queueCaOut)) {
    // QFile::copy does not overwrite an existing file, so a certificate left by an earlier run has
    // to go first. If it cannot be removed, the copy fails and the run ends with the message
    // below.
    QFile::remove(parser.value(queueCaOut));
    if (!QFile::copy(queueEvents.caFile(), parser.value(queueCaOut))) {
      QTextStream(stderr) << "local_platform: could not write " << parser.value(queueCaOut) << "\n";
      return 1;
    }
  }
  // The queue-events socket has a CA of its own, so a client that uses both servers needs both
  // certificates.
  if (parser.isSet(caOut)) {
    QFile::remove(parser.value(caOut));
    if (!QFile::copy(platform.caFile(), parser.value(caOut))) {
      QTextStream(stderr) << "local_platform: could not write " << parser.value(caOut) << "\n";
      return 1;
    }
  }
  // Stays null without --sip or --demo; the code below tests it to tell whether there is a SIP
  // side.
  std::unique_ptr<quillmarsh::testing::DemoSip> demoSip;
  if (parser.isSet(sip) || parser.isSet(demo)) {
    // The colleague has to be in the account before DemoSip is built from it a few lines down.
    quillmarsh::testing::addDemoColleague(platform.account());
    quillmarsh::testing::DemoSipOptions sipOptions{.wssPort =
                                                       quint16(parser.value(sipPort).toUInt())};
    if (parser.isSet(ringMs)) {
      // toInt gives 0 for text it cannot read, and 0 is an allowed ring time, so the flag is what
      // tells "abc" from "0". Both limits are allowed: 0 and 60000 pass, while -1 and 60001 end
      // the program with 2.
      bool number = false;
      const int ms = parser.value(ringMs).toInt(&number);
      // Beyond a minute the caller's phone has given up (the no-answer time-out).
      if (!number || ms < 0 || ms > 60000) {
        QTextStream(stderr) << "local_platform: --ring-ms takes 0 to 60000 milliseconds\n";
        return 2;
      }
      sipOptions.peerRingMs = ms;
    }
    try {
      // Unlike the two servers above, which are asked with isReady(), the SIP side reports a
      // failed start by throwing.
      demoSip = std::make_unique<quillmarsh::testing::DemoSip>(platform.account(), sipOptions);
    } catch (const std::exception& error) {
      QTextStream(stderr) << "local_platform: could not start the SIP side: " << error.what()
                          << "\n";
      return 1;
    }
    // The conference service follows the calls on the bridge, and ends them there.
    demoSip->onBridgeReport([&platform](const QString& line) { platform.bridgeReport(line); });
    // The way back from the service to the bridge. For example, when a fourth call is reported
    // with "joined conf-1 4 ...", the service answers "hangup conf-1 4", and when the host leaves
    // it sends "end conf-1".
    platform.conference().bridgeCommand = [&demoSip](const QString& command) {
      if (demoSip) demoSip->tellBridge(command);
    };
  }
  // Printed only after the parts have started, because a port given as 0 is not known before.
  // Where a CA file was copied, the path of the copy is printed instead of the original's.
  out << "QUILLMARSH_KAZOO_URL=" << platform.kazooUrl() << "\n"
      << "QUILLMARSH_CLOUD_ORIGIN=" << platform.origin() << "\n"
      << "QUILLMARSH_CONFERENCE_URL=" << platform.conferenceUrl() << "\n"
      << "QUILLMARSH_FUNCTIONS_URL=" << platform.functionsUrl() << "\n"
      << "QUILLMARSH_CLOUD_PROJECT=" << options.projectId << "\n"
      << "QUILLMARSH_CLOUD_API_KEY=" << options.apiKey << "\n"
      << "QUILLMARSH_CA_FILE=" << (parser.isSet(caOut) ? parser.value(caOut) : platform.caFile())
      << "\n"
      << "QUILLMARSH_QUEUE_EVENTS_URL=" << queueEvents.url() << "\n"
      << "QUILLMARSH_QUEUE_CA_FILE="
      << (parser.isSet(queueCaOut) ? parser.value(queueCaOut) : queueEvents.caFile())
      << "\n"
      // No ICE server, whatever an endpoints file names: the demo's calls ask no host beyond
      // this machine for addresses.
      << "QUILLMARSH_STUN_URL=none\n"
      << "QUILLMARSH_TURN_URL=none\n";
  if (demoSip) {
    out << "QUILLMARSH_SIP_PROXY=" << demoSip->proxy() << "\n"
        << "QUILLMARSH_SIP_CA_FILE=" << demoSip->caFile() << "\n"
        << "SIP over TCP (registrar queries): " << demoSip->tcpAddress() << "\n";
  }
  if (parser.isSet(demo)) {
    out << "Sign in as ada, password lovelace-demo, account Quillmarsh Demo; call 1002 to reach "
           "grace\n"
        << "To have grace call ada: kill -USR1 " << ::getpid() << "\n";
  }
  // The loop below blocks until the program ends, so without the flush a program reading these
  // lines through a pipe could wait for them indefinitely.
  out.flush();

  if (demoSip) {
    // Setting Do not disturb on the REST double reaches the proxy at once.
    platform.onUserChange([&platform, &demoSip](const Json& user) {
      // An exception must not pass through Qt's event loop, so a failed update is reported here
      // and the program keeps serving.
      try {
        demoSip->applyDoNotDisturb(platform.account(), user);
      } catch (const std::exception& error) {
        QTextStream(stderr) << "local_platform: " << error.what() << "\n";
      }
    });
  }
  // "call [number]" lines on standard input: grace's phone calls that number (ada's 1001 when
  // none is given). The end of the input (or none at all) stops the reading.
  QByteArray input;
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  // The handler below uses demoSip without testing it, so it may run only when there is a SIP
  // side. Without one, standard input is left unread.
  commands.setEnabled(bool(demoSip));
  QObject::connect(&commands, &QSocketNotifier::activated, &application, [&] {
    char buffer[512];
    // One read returns whatever is there, up to 512 bytes, which may be part of a line or several
    // lines. The input buffer outlives the handler and keeps the unfinished rest for the next
    // read.
    const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At the end of the input the descriptor stays readable, so the notifier would fire again and
    // again if it were left enabled.
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    input.append(buffer, int(n));
    // The handled line is removed in the loop's last clause, so the continue statements below
    // consume it too. With "call 1003\nca" in the buffer, 1003 is called and "ca" waits for the
    // rest of its line.
    for (qsizetype end; (end = input.indexOf('\n')) >= 0; input.remove(0, end + 1)) {
      const QStringList words =
          QString::fromUtf8(input.left(end)).split(u' ', Qt::SkipEmptyParts);
      if (words.isEmpty()) continue;
      if (words.front() != QLatin1String("call") || words.size() > 2) {
        QTextStream(stderr) << "local_platform: commands: call [number]\n";
        continue;
      }
      demoSip->call(words.size() == 2 ? words[1] : QStringLiteral("1001"));
    }
    // What is left here has no line end yet. Dropping it beyond 4096 bytes keeps input without
    // line breaks from growing the buffer without limit.
    if (input.size() > 4096) input.clear();
  });

  // SIGINT and SIGTERM end the loop, so the CA's folder is removed on the way out.
  static int pipe[2];
  if (::pipe(pipe) != 0) return 1;
  // A signal handler may call only a few functions; write is one of them and Qt's quit is not. It
  // therefore only puts a byte in the pipe, and the notifier below calls quit from the event loop.
  // The pipe is static because a lambda used as a handler cannot capture anything.
  const auto stop = [](int) { [[maybe_unused]] auto n = ::write(pipe[1], "x", 1); };
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  QSocketNotifier notifier(pipe[0], QSocketNotifier::Read);
  // The byte is not read, since the first one already ends the loop. A signal that comes before
  // exec() waits in the pipe until the loop runs.
  QObject::connect(&notifier, &QSocketNotifier::activated, &application, &QCoreApplication::quit);
  // SIGUSR1: grace's phone calls ada.
  static int callPipe[2];
  if (::pipe(callPipe) != 0) return 1;
  // Installed without --sip as well: SIGUSR1 would otherwise end the process by default.
  std::signal(SIGUSR1, [](int) { [[maybe_unused]] auto n = ::write(callPipe[1], "c", 1); });
  QSocketNotifier callSignal(callPipe[0], QSocketNotifier::Read);
  QObject::connect(&callSignal, &QSocketNotifier::activated, &application, [&] {
    char drained[16];
    // The pipe must be emptied or the notifier would fire again for the same byte. Up to 16 bytes
    // go in one read, so signals that arrive close together make a single call.
    [[maybe_unused]] auto n = ::read(callPipe[0], drained, sizeof drained);
    if (demoSip) demoSip->call(QStringLiteral("1001"));
  });
  return application.exec();
}
