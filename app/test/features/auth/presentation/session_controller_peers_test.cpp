// The session controller with the real voice service (on the fake media engine) against a private
// Kamailio over WSS that serves the local platform's seeded softphone device: a restored session
// registers, and a refresh that finds the same device and realm sends no second REGISTER. The
// proxy's own request log counts what arrived. Real time for the SIP side, every wait bounded.
#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <quillmarsh/webrtc/fake_media_engine.h>

#include <string>

#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "session_controller_test_support.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using testing::SessionWorld;

// Adds the proxy's CA to the default TLS configuration, beside what is trusted already, for the
// life of the object.
class ProxyTrust {
 public:
  explicit ProxyTrust(const std::filesystem::path& caFile)
      : previous_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration trusting = previous_;
    trusting.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile.string())));
    QSslConfiguration::setDefaultConfiguration(trusting);
  }
  ~ProxyTrust() { QSslConfiguration::setDefaultConfiguration(previous_); }

 private:
  QSslConfiguration previous_;
};

int registersIn(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("request-log REGISTER "); at != std::string::npos;
       at = log.find("request-log REGISTER ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(SessionControllerPeersTest, ARestoredSessionRegistersAndAnUnchangedRefreshDoesNotAgain) {
  peers::KamailioFixture kamailio({.users = {{"ada-softphone", "ada-sip-secret"}},
                                   .domain = "demo.quillmarsh.test",
                                   .defines = {"WITH_REQUEST_LOG"}});
  ProxyTrust trust(kamailio.caFile());
  QTemporaryDir voiceFolder;
  AppLog voiceLog(AppLogOptions{.supportFolder = voiceFolder.path()});
  webrtc::FakeMediaEngine engine;
  SipUaVoiceService voice(engine, SipUaVoiceServiceOptions{.log = &voiceLog});

  SessionWorld world;
  ASSERT_TRUE(world.env.platform.isReady());
  world.sipProxyHost = QString::fromLatin1(peers::KamailioFixture::host);
  world.sipProxyPort = kamailio.wssPort();
  world.realVoice = &voice;
  world.build();

  // A previous run signed in, and its first refresh chose the device.
  AppDataRepository& repository = *world.stack->repository;
  const UserSession stored =
      awaitTask(repository.signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, true));
  awaitTask(repository.synchronize(stored));

  awaitTask(world.controller->initialize());
  ASSERT_EQ(world.controller->status(), SessionStatus::signedIn);
  ASSERT_TRUE(world.until([&] { return world.controller->isSipRegistered(); }, 20000))
      << "registration: " << world.controller->sipError().value_or("none").toStdString() << "\n"
      << kamailio.log();
  ASSERT_TRUE(world.refreshed(1));
  world.settle();
  const int registers = registersIn(kamailio.log());
  EXPECT_GE(registers, 1);

  awaitTask(world.controller->synchronize());
  world.until([] { return false; }, 1500);

  EXPECT_EQ(registersIn(kamailio.log()), registers) << kamailio.log();
  EXPECT_TRUE(world.controller->isSipRegistered());
  EXPECT_FALSE(world.controller->sipError());

  awaitTask(world.controller->signOut());
  EXPECT_FALSE(world.controller->isSipRegistered());
}

// The platform may hand out a SIP user name with capitals and a realm with blanks around it; the
// proxy knows the user in lower case under the bare realm, so only the lower-cased name and the
// trimmed realm pass its digest check.
TEST(SessionControllerPeersTest, ADeviceNameWithCapitalsAndARealmWithBlanksRegister) {
  peers::KamailioFixture kamailio({.users = {{"ada-softphone", "ada-sip-secret"}},
                                   .domain = "demo.quillmarsh.test",
                                   .defines = {"WITH_REQUEST_LOG"}});
  ProxyTrust trust(kamailio.caFile());
  QTemporaryDir voiceFolder;
  AppLog voiceLog(AppLogOptions{.supportFolder = voiceFolder.path()});
  webrtc::FakeMediaEngine engine;
  SipUaVoiceService voice(engine, SipUaVoiceServiceOptions{.log = &voiceLog});

  SessionWorld world;
  ASSERT_TRUE(world.env.platform.isReady());
  world.env.platform.account()["realm"] = " demo.quillmarsh.test\t ";
  world.env.platform.account()["devices"][0]["sip"]["username"] = "Ada-Softphone";
  world.sipProxyHost = QString::fromLatin1(peers::KamailioFixture::host);
  world.sipProxyPort = kamailio.wssPort();
  world.realVoice = &voice;
  world.build();

  AppDataRepository& repository = *world.stack->repository;
  const UserSession stored =
      awaitTask(repository.signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, true));
  awaitTask(repository.synchronize(stored));

  awaitTask(world.controller->initialize());
  ASSERT_EQ(world.controller->status(), SessionStatus::signedIn);
  ASSERT_TRUE(world.until([&] { return world.controller->isSipRegistered(); }, 20000))
      << "registration: " << world.controller->sipError().value_or("none").toStdString() << "\n"
      << kamailio.log();
  EXPECT_NE(kamailio.log().find("request-log REGISTER ada-softphone "), std::string::npos)
      << kamailio.log();
  EXPECT_FALSE(world.controller->sipError());

  awaitTask(world.controller->signOut());
  EXPECT_FALSE(world.controller->isSipRegistered());
}

}  // namespace
}  // namespace quillmarsh
