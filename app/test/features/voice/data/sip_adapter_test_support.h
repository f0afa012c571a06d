#pragma once
// The adapters' tests drive real calls: the SIP facade over a socket the test scripts (corvane's
// scripted peer), on the manual clock, with the fake media engine. A call is placed and answered
// through the whole stack; the test plays the peer's side of the wire.
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>

#include "core/diagnostics/app_log.h"
#include "core_test_support.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "scripted_peer_support.h"
#include "session_test_support.h"

namespace quillmarsh::test {

using corvane::test::Headers;
using corvane::test::PeerRequest;
using corvane::test::responseTo;
using peers::SipMessage;

inline constexpr const char* kBobContact = "<sip:bob@10.0.0.2:5060;transport=ws>";

// Keeps the calls the facade announces.
class CallCollector final : public corvane::SipUaHelperListener {
 public:
  void transportStateChanged(const corvane::TransportState&) override {}
  void registrationStateChanged(const corvane::RegistrationState&) override {}
  void callStateChanged(const std::shared_ptr<corvane::Call>& call,
                        const corvane::CallState& state) override {
    if (state.state == corvane::CallStateEnum::CALL_INITIATION) calls.push_back(call);
  }
  void onNewMessage(const corvane::EventNewMessage&) override {}
  void onNewNotify(const corvane::Notify&) override {}
  void onNewReinvite(const corvane::EventReInvite&) override {}

  std::vector<std::shared_ptr<corvane::Call>> calls;
};

// The value of a task once it has finished; none while it runs.
template <class T>
class Outcome {
 public:
  explicit Outcome(QCoro::Task<T> task) : value_(std::make_shared<std::optional<T>>()) {
    auto value = value_;
    detach(
        [](QCoro::Task<T> running, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<> {
          into->emplace(co_await std::move(running));
        }(std::move(task), value),
        [](std::exception_ptr e) { ADD_FAILURE() << "threw: " << describeException(e); });
  }
  bool done() const { return value_->has_value(); }
  const T& value() const { return value_->value(); }

 private:
  std::shared_ptr<std::optional<T>> value_;
};

class SipAdapterTest : public corvane::test::SeededCore {
 protected:
  void SetUp() override {
    SeededCore::SetUp();
    corvane::test::application();
    helper.setSocketFactory([this](const corvane::UaSettings&) {
      return corvane::SocketList{socket};
    });
    helper.addSipUaHelperListener(&collector);
    corvane::UaSettings settings;
    settings.uri = "sip:alice@pbx.example.com";
    settings.webSocketUrl = "wss://pbx.example.com:5065";
    settings.authorizationUser = "alice";
    settings.password = "alice-secret";
    settings.transportType = corvane::TransportType::WS;
    settings.register_ = false;
    helper.start(settings);
    socket->open();
    for (const AppLogEntry& entry : AppLog::instance().entries()) {
      logMark = std::max(logMark, entry.sequence());
    }
  }
  void TearDown() override {
    const auto live = helper.calls();
    for (const auto& [id, call] : live) {
      if (call->session->status() != corvane::RtcSessionState::terminated) {
        call->session->terminate();
      }
    }
    collector.calls.clear();
    SeededCore::TearDown();
  }

  void gather() {
    auto& pc = engine.peerConnection(engine.peerConnectionCount() - 1);
    pc.gatherCandidate(corvane::test::kCandidate);
    pc.completeGathering();
  }
  void deliver(const std::string& text) { socket->receive(text); }
  // What alice sent since the last read, as methods and status codes.
  std::vector<std::string> sentLines() {
    std::vector<std::string> out;
    for (const SipMessage& m : peer.received()) {
      out.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
    }
    return out;
  }
  // The one message alice sent since the last read.
  SipMessage only(const std::string& what) {
    const auto messages = peer.received();
    EXPECT_EQ(messages.size(), 1u) << what;
    if (messages.empty()) return {};
    const SipMessage& m = messages.back();
    EXPECT_EQ(m.isResponse() ? std::to_string(m.statusCode()) : m.method(), what) << m.startLine;
    return m;
  }
  // A 2xx (or another final answer) from bob to one of alice's requests in the call.
  void answer(const SipMessage& request, int code, const std::string& reason,
              const std::string& body = {}) {
    Headers extra = {{"Contact", kBobContact}};
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    deliver(responseTo(request, code, reason, extra, "", body));
  }

  // Alice calls `target`; the peer rings when asked (with its tag) and answers when asked.
  std::shared_ptr<corvane::Call> placeCall(const std::string& target) {
    EXPECT_TRUE(helper.call(target, true));
    gather();
    invite = only("INVITE");
    return collector.calls.empty() ? nullptr : collector.calls.back();
  }
  void ring(const std::string& toTag = "peertag") {
    deliver(responseTo(invite, 180, "Ringing", {{"Contact", kBobContact}}, toTag));
  }
  void accept(const std::string& toTag = "peertag") {
    deliver(responseTo(invite, 200, "OK",
                       {{"Contact", kBobContact}, {"Content-Type", "application/sdp"}}, toTag,
                       corvane::test::sdp()));
    EXPECT_EQ(sentLines(), std::vector<std::string>{"ACK"});
  }
  // An outgoing call to `target`, answered and acknowledged.
  std::shared_ptr<corvane::Call> confirmedCall(const std::string& target = "bob",
                                               const std::string& toTag = "peertag") {
    auto call = placeCall(target);
    accept(toTag);
    EXPECT_EQ(call->session->status(), corvane::RtcSessionState::confirmed);
    return call;
  }
  // A request of bob's in the dialog of alice's outgoing call.
  PeerRequest fromBob(const corvane::Call& call, const std::string& method, int cseq,
                      const std::string& peerTag = "peertag") {
    PeerRequest request;
    request.method = method;
    request.cseq = cseq;
    request.branch = "z9hG4bKbob" + std::to_string(cseq) + method;
    request.call_id = call.session->id().call_id;
    request.from_tag = peerTag;
    request.to_tag = call.session->fromTag();
    request.headers = {{"Contact", kBobContact}};
    return request;
  }

  // The log entries written since the test started with that operation.
  std::vector<AppLogEntry> logged(const QString& operation) const {
    std::vector<AppLogEntry> out;
    const auto entries = AppLog::instance().entries();
    for (const AppLogEntry& entry : entries) {
      if (entry.sequence() > logMark && entry.operation() == operation) out.push_back(entry);
    }
    return out;
  }

  corvane::ManualTimerService clock;
  corvane::ScopedTimerService useClock{clock};
  webrtc::FakeMediaEngine engine;
  std::shared_ptr<corvane::test::FakeSocket> socket = std::make_shared<corvane::test::FakeSocket>();
  corvane::test::ScriptedPeer peer{*socket};
  corvane::SIPUAHelper helper{engine};
  CallCollector collector;
  SipMessage invite;
  std::int64_t logMark = 0;
};

}  // namespace quillmarsh::test
