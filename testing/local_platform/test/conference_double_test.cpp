// The local platform's conference service as the demo's bridge drives it: the calls the bridge
// reports on an operation's conference move its state, version and participants as a hosted
// conference service does, and closing an operation (or its host leaving) ends the conference on
// the bridge. Over HTTPS with the platform's CA, in one process; no bridge runs here, its report
// lines are handed in as the demo hands them in.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <string>
#include <vector>

#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

class ConferenceDoubleTest : public ::testing::Test {
 protected:
  ConferenceDoubleTest() {
    addDemoColleague(platform.account());
    platform.conference().bridgeCommand = [this](const QString& command) {
      commands.push_back(command.toStdString());
    };
    token = platform.issueToken();
  }

  // The operation a request to "/v1/three-way/<path>" answers.
  Json send(const QByteArray& method, const QString& path, const Json& body = Json()) {
    QNetworkRequest request(QUrl(platform.conferenceUrl() + "/v1/three-way/" + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({platform.caCertificate()});
    request.setSslConfiguration(tls);
    request.setRawHeader("X-Auth-Token", token.toLatin1());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = network.sendCustomRequest(
        request, method, body.is_null() ? QByteArray() : QByteArray::fromStdString(dumpJson(body)));
    EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }, 10s));
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    const Json parsed = parseJson(std::string_view(answer.constData(), std::size_t(answer.size())));
    return parsed.value("operation", Json());
  }

  Json operation() { return send("GET", "operations/op-1"); }

  static std::vector<std::string> roles(const Json& operation) {
    std::vector<std::string> found;
    for (const Json& participant : operation["participants"]) {
      found.push_back(participant.value("role", "") + ":" + participant.value("callerIdName", ""));
    }
    return found;
  }

  // The application before anything of Qt's.
  QCoreApplication& application = testApplication();
  LocalPlatform platform;
  QNetworkAccessManager network;
  QString token;
  std::vector<std::string> commands;
};

TEST_F(ConferenceDoubleTest, TheBridgesCallsMoveTheOperation) {
  const Json created =
      send("POST", "operations",
           {{"deviceId", "dev-ada"}, {"requestId", "r-1"}, {"mode", "direct_consult_v2"}});
  ASSERT_EQ(created.value("operationId", ""), "op-1");
  // The bridge is in the demo's realm, where the proxy routes it.
  EXPECT_EQ(created.value("bridgeUri", ""), "sip:conf-1@demo.quillmarsh.test");
  EXPECT_EQ(created.value("state", ""), "armed");

  // The host's leg may be reported before the host is attached: it is the host once its Call-ID
  // is named.
  platform.bridgeReport("joined conf-1 1 host-call ada-softphone Ada Lovelace");
  EXPECT_EQ(operation().value("version", 0), 1);
  const Json hosted = send("PUT", "operations/op-1/host", {{"hostCallId", "host-call"}});
  EXPECT_EQ(hosted.value("state", ""), "host_present");
  EXPECT_EQ(hosted.value("version", 0), 2);

  // The added caller, then the original caller, named as the account names them (from their
  // devices' SIP users, or from their extensions).
  platform.bridgeReport("joined conf-1 2 k-call katherine-softphone katherine-softphone");
  Json now = operation();
  EXPECT_EQ(now.value("state", ""), "consulting");
  EXPECT_EQ(now.value("version", 0), 3);
  EXPECT_EQ(roles(now), (std::vector<std::string>{"host:", "invited:Katherine Johnson"}));
  EXPECT_EQ(now["participants"][1].value("callerIdNumber", ""), "1003");
  EXPECT_EQ(now["participants"][1].value("participantId", ""), "2");

  platform.bridgeReport("joined conf-1 3 g-call 1002 Grace Hopper");
  now = operation();
  EXPECT_EQ(now.value("state", ""), "merged");
  EXPECT_EQ(now.value("version", 0), 4);
  EXPECT_EQ(roles(now), (std::vector<std::string>{"host:", "invited:Katherine Johnson",
                                                  "transferred:Grace Hopper"}));

  // A fourth call, and a call to a conference nobody opened, are hung up at once.
  platform.bridgeReport("joined conf-1 4 x-call stranger Stranger");
  platform.bridgeReport("joined conf-9 1 y-call stranger Stranger");
  EXPECT_EQ(commands, (std::vector<std::string>{"hangup conf-1 4", "hangup conf-9 1"}));
  EXPECT_EQ(operation().value("version", 0), 4);

  // The added caller leaves: her participant goes, the conference goes on.
  platform.bridgeReport("left conf-1 2");
  now = operation();
  EXPECT_EQ(now.value("state", ""), "merged");
  EXPECT_EQ(now.value("version", 0), 5);
  EXPECT_EQ(roles(now), (std::vector<std::string>{"host:", "transferred:Grace Hopper"}));

  // Removing the original caller hangs up her leg on the bridge.
  commands.clear();
  send("POST", "operations/op-1/hangup-participant",
       {{"role", "transferred"}, {"participantId", "3"}});
  EXPECT_EQ(commands, (std::vector<std::string>{"hangup conf-1 3"}));

  // The host leaves: the operation completes and the bridge ends what is left of it.
  commands.clear();
  platform.bridgeReport("left conf-1 1");
  now = operation();
  EXPECT_EQ(now.value("state", ""), "complete");
  EXPECT_EQ(commands, (std::vector<std::string>{"end conf-1"}));
}

TEST_F(ConferenceDoubleTest, EndingOrCancellingAnOperationEndsItsConference) {
  for (const char* action : {"end", "cancel"}) {
    SCOPED_TRACE(action);
    commands.clear();
    const Json created = send("POST", "operations",
                              {{"deviceId", "dev-ada"},
                               {"requestId", std::string("r-") + action},
                               {"mode", "direct_consult_v2"}});
    const QString id = QString::fromStdString(created.value("operationId", ""));
    const QString conference =
        QString::fromStdString(created.value("bridgeUri", "")).section(u':', 1).section(u'@', 0, 0);
    send("PUT", "operations/" + id + "/host", {{"hostCallId", "h-" + std::string(action)}});
    platform.bridgeReport("joined " + conference + " 1 h-" + action + " ada-softphone Ada");
    const Json closed = send("POST", "operations/" + id + "/" + action, Json::object());
    EXPECT_EQ(closed.value("state", ""), std::string(action) == "end" ? "complete" : "failed");
    EXPECT_EQ(commands, (std::vector<std::string>{"end " + conference.toStdString()}));
  }
}

}  // namespace
}  // namespace quillmarsh::testing
