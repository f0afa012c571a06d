#pragma once
// The voice service over real facades whose sockets the test scripts (corvane's scripted peer on
// a fake socket), with the fake media engine and both clocks driven by hand: the application's
// (presence sweep, media preparation limit, unregister wait, the pause after a stop) and the SIP
// stack's (transactions, the STREAM delay, hold confirmation).
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "core_test_support.h"
#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "scripted_peer_support.h"
#include "session_test_support.h"

namespace quillmarsh::test {

using corvane::test::FakeSocket;
using corvane::test::Headers;
using corvane::test::PeerRequest;
using corvane::test::responseTo;
using corvane::test::ScriptedPeer;
using peers::SipMessage;
using namespace std::chrono_literals;

inline constexpr const char* kBobContact = "<sip:bob@10.0.0.2:5060;transport=ws>";

// A task started now; its value or failure once it has finished.
template <class T = void>
class Started {
  struct State {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
  };

 public:
  explicit Started(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
    detach(drive(std::move(task), state_));
  }
  bool done() const { return state_->done; }
  bool failed() const { return state_->error != nullptr; }
  std::string failure() const { return state_->error ? describeException(state_->error) : ""; }
  const auto& value() const { return state_->value.value(); }

 private:
  static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value = true;
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
  }
  std::shared_ptr<State> state_;
};

inline VoiceCredentials aliceCredentials() {
  return {.deviceId = "device-1",
          .username = "alice",
          .password = "alice-secret",
          .realm = "pbx.example.com",
          .webSocketUrl = "wss://pbx.example.com:5065",
          .displayName = "Alice Archer"};
}

class VoiceServiceTest : public corvane::test::SeededCore {
 protected:
  void SetUp() override {
    SeededCore::SetUp();
    corvane::test::application();
    audioOutput.useEngine(engine);
    service = std::make_unique<SipUaVoiceService>(
        engine,
        SipUaVoiceServiceOptions{
            .clock = &appClock,
            .log = &log,
            .audioDiagnostics = &audioDiagnostics,
            .audioOutput = &audioOutput,
            .helperFactory = [this](webrtc::MediaEngine& e) {
              auto helper = std::make_unique<corvane::SIPUAHelper>(e);
              helper->setSocketFactory([this](const corvane::UaSettings& settings) {
                // As the WebSocket transport refuses a URL that is no ws or wss URL.
                if (!settings.webSocketUrl->starts_with("wss://")) {
                  throw std::invalid_argument("Invalid argument: " + *settings.webSocketUrl);
                }
                sockets.push_back(std::make_shared<FakeSocket>());
                peers.push_back(std::make_unique<ScriptedPeer>(*sockets.back()));
                return corvane::SocketList{sockets.back()};
              });
              ++helpersMade;
              return helper;
            }});
    QObject::connect(service.get(), &VoiceService::changed, [this] { ++changes; });
    QObject::connect(service.get(), &VoiceService::completedCall,
                     [this](const CompletedVoiceCall& call) { completed.push_back(call); });
  }
  void TearDown() override {
    if (service) {
      const auto live = service->helper().calls();
      for (const auto& [id, call] : live) {
        if (call->session->status() != corvane::RtcSessionState::terminated) {
          call->session->terminate();
        }
      }
      service->dispose();
      // Stopped user agents wait for their transactions; let them finish while all is alive.
      for (int i = 0; i < 40; ++i) sipClock.advance(1s);
      service.reset();
    }
    SeededCore::TearDown();
  }

  const VoiceState& state() const { return service->state(); }
  FakeSocket& socket() { return *sockets.back(); }
  ScriptedPeer& peer() { return *peers.back(); }
  void advance(std::chrono::milliseconds by) {
    appClock.advance(by);
    sipClock.advance(by);
  }

  // What the user agent sent since the last read, as methods and status codes.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const SipMessage& m : peer().received()) {
      out.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
    }
    return out;
  }
  SipMessage only(const std::string& what) {
    const auto messages = peer().received();
    EXPECT_EQ(messages.size(), 1u) << what;
    if (messages.empty()) return {};
    const SipMessage& m = messages.back();
    EXPECT_EQ(m.isResponse() ? std::to_string(m.statusCode()) : m.method(), what) << m.startLine;
    return m;
  }
  void deliver(const std::string& text) { socket().receive(text); }

  // Configured and the connection open: the REGISTER is out.
  SipMessage configuredAndConnected(const VoiceCredentials& credentials = aliceCredentials()) {
    Started<> configuring(service->configure(credentials));
    EXPECT_TRUE(configuring.done()) << configuring.failure();
    socket().open();
    return only("REGISTER");
  }
  void acceptRegister(const SipMessage& request) {
    deliver(responseTo(request, 200, "OK",
                       {{"Contact", request.header("Contact").value_or("") + ";expires=600"}}));
  }
  // Configured, connected and registered.
  void registered(const VoiceCredentials& credentials = aliceCredentials()) {
    acceptRegister(configuredAndConnected(credentials));
    ASSERT_EQ(state().connectionPhase(), VoiceConnectionPhase::registered);
  }

  // The ICE candidates of the newest peer connection, so that the offer goes out.
  void gather() {
    auto& pc = engine.peerConnection(engine.peerConnectionCount() - 1);
    pc.gatherCandidate(corvane::test::kCandidate);
    pc.completeGathering();
  }
  // makeCall to the destination with the INVITE sent.
  SipMessage dial(const QString& destination, const QString& name = {}) {
    Started<bool> calling(service->makeCall(destination, name));
    EXPECT_TRUE(calling.done());
    EXPECT_TRUE(calling.done() && calling.value()) << state().error.value_or("").toStdString();
    gather();
    invite = only("INVITE");
    return invite;
  }
  // makeCall that answers false at once: the error it published.
  std::optional<QString> refusal(const QString& destination) {
    Started<bool> calling(service->makeCall(destination));
    EXPECT_TRUE(calling.done() && !calling.value()) << destination.toStdString();
    return state().error;
  }
  void respond(int code, const std::string& reason, const std::string& body = {}) {
    Headers extra = {{"Contact", kBobContact}};
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    deliver(responseTo(invite, code, reason, extra, "peertag", body));
  }
  // An outgoing call answered and acknowledged.
  void connectedCall(const QString& destination = "201") {
    dial(destination);
    respond(180, "Ringing");
    respond(200, "OK", corvane::test::sdp());
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
    ASSERT_TRUE(state().currentCall);
    ASSERT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  }
  // Bob calls alice.
  PeerRequest incomingInvite(const std::string& callId = "bob-call-1",
                             const std::string& fromTag = "bobtag") {
    PeerRequest request;
    request.method = "INVITE";
    request.call_id = callId;
    request.from_tag = fromTag;
    request.branch = "z9hG4bK" + callId;
    request.headers = {{"Contact", kBobContact}, {"Content-Type", "application/sdp"}};
    request.body = corvane::test::sdp();
    return request;
  }
  // A response of the peer's to its own request (its ACK, its CANCEL) in the same transaction.
  std::vector<AppLogEntry> logged(const QString& operation) {
    std::vector<AppLogEntry> out;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.operation() == operation) out.push_back(entry);
    }
    return out;
  }

  FakeClock appClock;
  corvane::ManualTimerService sipClock;
  corvane::ScopedTimerService useSipClock{sipClock};
  webrtc::FakeMediaEngine engine{appClock};
  AppLog log{{.clock = &appClock}};
  WindowsAudioDiagnostics audioDiagnostics{log};
  WindowsAudioOutput audioOutput;
  std::vector<std::shared_ptr<FakeSocket>> sockets;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  int helpersMade = 0;
  std::unique_ptr<SipUaVoiceService> service;
  int changes = 0;
  std::vector<CompletedVoiceCall> completed;
  SipMessage invite;
};

}  // namespace quillmarsh::test
