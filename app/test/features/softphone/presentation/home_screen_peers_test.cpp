// The home section end to end: the object graph as the start-up builds it from the settings (a
// real encrypted database and the system keyring on a private Secret Service), signed in
// against the local platform's doubles, whose device is an account of a private Kamailio. The
// user dials from the home dialer one of the proxy's phones, which answers; after the hang-up
// the call leads the call log as outgoing and its call button dials it again. GStreamer's
// webrtcbin in the private loopback network, with PulseAudio's null sink; the connectivity
// is played online, as the loopback-only network would otherwise rightly read as offline.
#include <gtest/gtest.h>

#include <QProcessEnvironment>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <quillmarsh/testing/netns_guard.h>
#include "../../../core/platform/fake_connectivity.h"
#include "core/app_bootstrap.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/platform/external_dial_coordinator.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/presentation/softphone_desktop_state.h"
#include "qml_fixture.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/local_platform.h"
#include "registered_phones.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using testing::QmlFixture;
using testing::ShellWorld;

// The user's device on the proxy, and the phone that answers.
constexpr char kDevice[] = "5201";
constexpr char kCallee[] = "5202";

QCoro::Task<webrtc::MediaStreamPtr> refuseCapture(webrtc::MediaEngineError refusal) {
  throw refusal;
  co_return webrtc::MediaStreamPtr{};
}

// The voice service's engine is the test program's one GStreamer engine, which the proxy's
// phones share; the graph must not own it. While `refusal` holds an error, opening the
// microphone fails with it at once, as on a machine without a sound device.
class SharedMediaEngine final : public webrtc::MediaEngine {
 public:
  SharedMediaEngine(webrtc::MediaEngine& inner,
                    const std::optional<webrtc::MediaEngineError>& refusal)
      : inner_(inner), refusal_(refusal) {}
  QCoro::Task<webrtc::MediaStreamPtr> getUserMedia(Json constraints) override {
    if (refusal_) return refuseCapture(*refusal_);
    return inner_.getUserMedia(std::move(constraints));
  }
  QCoro::Task<std::vector<webrtc::MediaDeviceInfo>> enumerateDevices() override {
    return inner_.enumerateDevices();
  }
  void setOnDeviceChange(std::function<void()> changed) override {
    inner_.setOnDeviceChange(std::move(changed));
  }
  QCoro::Task<> selectAudioInput(std::string deviceId) override {
    return inner_.selectAudioInput(std::move(deviceId));
  }
  QCoro::Task<> selectAudioOutput(std::string deviceId) override {
    return inner_.selectAudioOutput(std::move(deviceId));
  }
  QCoro::Task<webrtc::RTCPeerConnectionPtr> createPeerConnection(Json configuration,
                                                                 Json constraints) override {
    return inner_.createPeerConnection(std::move(configuration), std::move(constraints));
  }

 private:
  webrtc::MediaEngine& inner_;
  const std::optional<webrtc::MediaEngineError>& refusal_;
};

void collect(QQuickItem* at, QList<QQuickItem*>& all) {
  all.append(at);
  for (QQuickItem* child : at->childItems()) collect(child, all);
}

class HomeScreenPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    phones = std::make_unique<corvane::test::RegisteredPhones>(
        corvane::test::RegisteredPhones::Options{.phones = {kCallee}, .otherUsers = {kDevice}});
    ASSERT_TRUE(phones->registerAll());
    // The seeded user's softphone is the proxy's account.
    Json& account = platform.account();
    account["realm"] = phones->kamailio().domain();
    for (Json& device : account["devices"]) {
      if (device["id"] == "dev-ada") {
        device["sip"]["username"] = kDevice;
        device["sip"]["password"] = phones->kamailio().user(kDevice).password;
      }
    }
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"), platform.kazooUrl());
    variables.insert(QStringLiteral("QUILLMARSH_CA_FILE"), platform.caFile());
    variables.insert(QStringLiteral("QUILLMARSH_CONFERENCE_URL"), platform.conferenceUrl());
    variables.insert(QStringLiteral("QUILLMARSH_SIP_PROXY"),
                     QStringLiteral("127.0.0.1:%1").arg(phones->kamailio().wssPort()));
    variables.insert(QStringLiteral("QUILLMARSH_SIP_CA_FILE"),
                     QString::fromStdString(phones->kamailio().caFile().string()));
    AppBootstrapEnvironment environment;
    environment.messenger = &channels.application();
    environment.settings.supportFolder = support.path();
    environment.settings.environment = variables;
    environment.supportFolder = support.path();
    environment.temporaryFolder = temporary.path();
    environment.makeMediaEngine = [this] {
      return std::make_unique<SharedMediaEngine>(phones->engine(), microphoneRefusal);
    };
    // The private network has nothing beyond loopback, so the system's monitor rightly says
    // offline and the voice would wait for a network; the test plays an online one.
    environment.connectivity = connectivity.factory();
    environment.log = &log;
    environment.diagnostics = &journal;
    app = awaitTask(AppBootstrap::create(std::move(environment)));
    ASSERT_NE(app->sessionController(), nullptr);
    SessionController& session = *app->sessionController();
    awaitTask(session.initialize());
    LoginCredentials credentials{QStringLiteral("ada"), QStringLiteral("lovelace-demo"),
                                 QStringLiteral("Quillmarsh Demo")};
    awaitTask(session.signIn(std::move(credentials), false));
    ASSERT_TRUE(session.signedIn());

    ShellWorld::world().insert(QStringLiteral("controller"),
                               QVariant::fromValue<QObject*>(&session));
    ShellWorld::world().insert(QStringLiteral("coordinator"),
                               QVariant::fromValue<QObject*>(&coordinator));
    shell = std::make_unique<QmlFixture>(ShellWorld::shellQml(), ShellWorld::shellImports());
    ASSERT_TRUE(shell->loaded()) << shell->errors().toStdString();
    shell->window()->resize(1400, 900);
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
    ASSERT_TRUE(wait([&] { return session.isSipRegistered(); }))
        << "the device did not register: " << session.sipError().value_or(QString()).toStdString()
        << "\n"
        << logText() << phones->kamailio().log();
  }

  void TearDown() override {
    if (state && state->callController()) state->callController()->endCall();
    settle(300);
    shell.reset();
    ShellWorld::world().insert(QStringLiteral("controller"),
                               QVariant::fromValue<QObject*>(nullptr));
    ShellWorld::world().insert(QStringLiteral("coordinator"),
                               QVariant::fromValue<QObject*>(nullptr));
    if (app) awaitTask(app->dispose());
    app.reset();
    settle(500);
    phones.reset();
  }

  std::string logText() {
    std::string text;
    for (const AppLogEntry& entry : log.entries()) text += entry.text().toStdString() + "\n";
    return text;
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return corvane::test::phonesWaitFor(done, limit);
  }
  void settle(int ms) { corvane::test::phonesSettle(std::chrono::milliseconds(ms)); }
  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return shell->item(name, under);
  }
  // The call log's rows, top to bottom.
  QList<QQuickItem*> rows() {
    QList<QQuickItem*> all;
    collect(shell->window()->contentItem(), all);
    QList<QQuickItem*> found;
    for (QQuickItem* at : all)
      if (at->isVisible() && at->objectName().startsWith(QStringLiteral("call-log-row-")))
        found.append(at);
    std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) {
      return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
    });
    return found;
  }
  bool activeWith(const char* number) {
    const auto session = state->callController()->session();
    return session && session->phase == CallPhase::active && session->number == number;
  }

  std::optional<webrtc::MediaEngineError> microphoneRefusal;
  QTemporaryDir support;
  QTemporaryDir temporary;
  AppLog log{AppLogOptions{.supportFolder = support.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = support.path(), .log = &log}};
  std::unique_ptr<corvane::test::RegisteredPhones> phones;
  testing::LocalPlatform platform;
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  testing::FakeConnectivity connectivity;
  ExternalDialCoordinator coordinator{ExternalDialCoordinatorOptions{}};
  std::shared_ptr<AppBootstrap> app;
  std::unique_ptr<QmlFixture> shell;
  SoftphoneDesktopState* state = nullptr;
};

TEST_F(HomeScreenPeersTest, ACallFromTheHomeDialerLeadsTheLogAndItsButtonDialsAgain) {
  QQuickItem* input = item("home-dial-input");
  ASSERT_NE(input, nullptr);
  input->forceActiveFocus();
  shell->type(QString::fromLatin1(kCallee));
  settle(100);
  QQuickItem* dial = item("dial-call-button", item("desktop-keypad-dialer"));
  ASSERT_NE(dial, nullptr);
  shell->click(dial);
  ASSERT_TRUE(wait([&] { return activeWith(kCallee); })) << phones->kamailio().log();
  ASSERT_TRUE(wait([&] { return item("active-call-workspace") != nullptr; }));
  corvane::test::Phone& callee = (*phones)[kCallee];
  // The proxy's phone took it: one incoming call, answered.
  const auto answered = [&](std::size_t count) {
    return callee.calls.size() == count &&
           callee.calls.back()->direction() == corvane::Direction::incoming &&
           callee.reached(callee.calls.back(), corvane::CallStateEnum::CONFIRMED);
  };
  ASSERT_TRUE(wait([&] { return answered(1); })) << callee.history();

  state->callController()->endCall();
  ASSERT_TRUE(wait([&] { return !state->callController()->session().has_value(); }));
  EXPECT_TRUE(wait([&] { return callee.endedBy(callee.calls.back()).has_value(); }))
      << callee.history();
  ASSERT_TRUE(wait([&] { return item("idle-call-workspace") != nullptr && !rows().isEmpty(); }))
      << "the call did not reach the call log";
  EXPECT_EQ(rows().size(), 1);
  QQuickItem* first = rows().first();
  QQuickItem* number = item("call-log-number", first);
  QQuickItem* type = item("call-log-type", first);
  ASSERT_TRUE(number && type);
  EXPECT_EQ(number->property("text").toString(), QString::fromLatin1(kCallee));
  EXPECT_EQ(type->property("label").toString(), QStringLiteral("Outgoing"));

  QQuickItem* again = item("roundIconButtonFace", item("call-log-call", first));
  ASSERT_NE(again, nullptr);
  shell->click(again);
  ASSERT_TRUE(wait([&] { return activeWith(kCallee); })) << phones->kamailio().log();
  EXPECT_TRUE(wait([&] { return answered(2); })) << callee.history();
}

// A call that the voice service refuses before it starts (its microphone cannot be opened) ends
// at once with the error line, with the graph's three-way controller listening to the same voice
// service; the window stays and the next call can be placed.
struct MicrophoneRefusal {
  const char* name;
  const char* message;
};

class HomeScreenRefusedCallTest : public HomeScreenPeersTest,
                                  public ::testing::WithParamInterface<MicrophoneRefusal> {};

TEST_P(HomeScreenRefusedCallTest, ACallRefusedBeforeItStartsShowsTheErrorLineAndTheWindowStays) {
  microphoneRefusal.emplace(GetParam().name, GetParam().message);
  QQuickItem* input = item("home-dial-input");
  ASSERT_NE(input, nullptr);
  input->forceActiveFocus();
  shell->type(QString::fromLatin1(kCallee));
  settle(100);
  QQuickItem* dial = item("dial-call-button", item("desktop-keypad-dialer"));
  ASSERT_NE(dial, nullptr);
  shell->click(dial);

  const auto shownError = [&] {
    QQuickItem* banner = item("desktop-call-error-overlay");
    if (!banner || !banner->property("active").toBool()) return QString();
    auto* loaded = banner->property("item").value<QQuickItem*>();
    return loaded ? loaded->property("message").toString() : QString();
  };
  ASSERT_TRUE(wait([&] { return !shownError().isEmpty(); })) << logText();
  EXPECT_TRUE(shownError().startsWith(QStringLiteral("The call could not be started")))
      << shownError().toStdString();
  EXPECT_TRUE(shownError().contains(QString::fromLatin1(GetParam().message)))
      << shownError().toStdString();
  EXPECT_FALSE(state->callController()->session().has_value());
  EXPECT_NE(item("idle-call-workspace"), nullptr);
  EXPECT_TRUE((*phones)[kCallee].calls.empty()) << "the refused call reached the callee";

  // The next call goes through.
  microphoneRefusal.reset();
  input = item("home-dial-input");
  ASSERT_NE(input, nullptr);
  if (input->property("text").toString().isEmpty()) {
    input->forceActiveFocus();
    shell->type(QString::fromLatin1(kCallee));
    settle(100);
  }
  // The dialer is made anew once the error shows: its button is looked up again.
  dial = item("dial-call-button", item("desktop-keypad-dialer"));
  ASSERT_NE(dial, nullptr);
  shell->click(dial);
  ASSERT_TRUE(wait([&] { return activeWith(kCallee); })) << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HomeScreenRefusedCallTest,
    ::testing::Values(MicrophoneRefusal{"NotFoundError", "Requested device not found"},
                      MicrophoneRefusal{"NotAllowedError", "Permission denied"}),
    [](const ::testing::TestParamInfo<MicrophoneRefusal>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace quillmarsh
