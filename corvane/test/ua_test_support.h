#pragma once
// The user-agent tests' doubles: a call session that answers as the test tells it, a dialog and
// a subscriber that record what reaches them, and a scripted peer that writes requests onto a
// fake socket and reads what the user agent sent back.
#include <corvane/rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmarsh/peers/sip_wire.h"
#include "transport_test_support.h"

namespace corvane::test {

// A session that takes an incoming INVITE with 180 Ringing, is answered or cancelled by what
// the test or the peer does, and registers a dialog of its own once answered.
class FakeSession final : public RTCSession {
 public:
  explicit FakeSession(UA& ua) : ua_(&ua) {}

  void initIncoming(std::shared_ptr<IncomingRequest> request) override {
    invite = request;
    id_ = {request->call_id, request->from_tag.value_or("")};
    status_ = RtcSessionState::waitingForAnswer;
    request->to_tag = utils::newTag();
    request->reply(180);
    ua_->newRTCSession(shared_from_this());
  }
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override {
    received.push_back(request);
    if (request->method == SipMethod::CANCEL && status_ == RtcSessionState::waitingForAnswer) {
      status_ = RtcSessionState::canceled;
      invite->reply(487);
      ua_->destroyRTCSession(*this);
    } else if (request->method == SipMethod::BYE) {
      request->reply(200);
      close();
    } else if (request->method != SipMethod::ACK) {
      request->reply(200);
    }
  }
  void connect(const std::string& target, const GrammarMap&) override { called = target; }
  void terminate(const std::optional<GrammarMap>&) override {
    ++terminations;
    if (status_ == RtcSessionState::waitingForAnswer) invite->reply(486);
    close();
  }

  // 200 with a Contact, and the dialog that the peer's next requests reach.
  void answer();
  // Puts the session in a state without the requests that lead there.
  void setStatus(RtcSessionState status) { status_ = status; }
  void setId(SessionKey id) { id_ = std::move(id); }

  std::shared_ptr<IncomingRequest> invite;
  std::vector<std::shared_ptr<IncomingRequest>> received;
  std::optional<std::string> called;
  int terminations = 0;

 private:
  void close() {
    status_ = RtcSessionState::terminated;
    if (dialog_) ua_->destroyDialog(*dialog_);
    ua_->destroyRTCSession(*this);
  }

  UA* ua_;
  std::optional<DialogKey> dialog_;
};

class RecordingDialog final : public DialogRole {
 public:
  explicit RecordingDialog(std::shared_ptr<RTCSession> owner = nullptr)
      : owner_(std::move(owner)) {}
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override {
    if (auto session = owner_.lock()) {
      session->receiveRequest(request);
    } else {
      received.push_back(std::move(request));
    }
  }
  std::shared_ptr<RTCSession> owner() const override { return owner_.lock(); }
  std::vector<std::shared_ptr<IncomingRequest>> received;

 private:
  std::weak_ptr<RTCSession> owner_;
};

inline void FakeSession::answer() {
  invite->reply(200, std::nullopt, {"Contact: <sip:alice@alice.invalid;transport=ws>"});
  status_ = RtcSessionState::confirmed;
  dialog_ = DialogKey{invite->call_id, *invite->to_tag, invite->from_tag.value_or("")};
  ua_->newDialog(*dialog_, std::make_shared<RecordingDialog>(shared_from_this()));
}

class RecordingSubscriber final : public SubscriberRole {
 public:
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override {
    received.push_back(std::move(request));
  }
  void terminate() override { ++terminations; }
  std::vector<std::shared_ptr<IncomingRequest>> received;
  int terminations = 0;
};

// Alice's user agent over the socket, whose incoming calls are fake sessions kept in `made`.
// Alice's user agent; it registers on connecting only when asked to, so that tests of routing
// see only the traffic they make.
inline std::shared_ptr<UA> aliceOver(std::shared_ptr<SIPUASocketInterface> socket,
                                     TransportType type, const std::string& domain,
                                     std::vector<std::shared_ptr<FakeSession>>& made,
                                     bool registers = false) {
  Settings given;
  given.sockets = SocketList{std::move(socket)};
  given.uri = URI::parse("sip:alice@" + domain);
  given.transport_type = type;
  given.register_ = registers;
  auto ua = std::make_shared<UA>(given);
  ua->setSessionFactory([&made](UA& owner) {
    auto session = std::make_shared<FakeSession>(owner);
    made.push_back(session);
    return session;
  });
  return ua;
}

// A request of the peer bob to alice at pbx.example.com.
struct PeerRequest {
  std::string method = "OPTIONS";
  std::string ruri = "sip:alice@pbx.example.com";
  std::string branch = "z9hG4bKpeer1";
  std::string call_id = "peer-call-1";
  int cseq = 1;
  std::string from_tag = "bobtag";
  std::optional<std::string> to_tag{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  std::string text() const {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"Via", "SIP/2.0/WSS peer.invalid;branch=" + branch},
        {"Max-Forwards", "70"},
        {"To", "<sip:alice@pbx.example.com>" + (to_tag ? ";tag=" + *to_tag : std::string())},
        {"From", "<sip:bob@pbx.example.com>;tag=" + from_tag},
        {"Call-ID", call_id},
        {"CSeq", std::to_string(cseq) + " " + method}};
    lines.insert(lines.end(), headers.begin(), headers.end());
    return quillmarsh::peers::sipRequest(method, ruri, lines, body);
  }
  // The same request as another method in the same transaction (a CANCEL, the ACK of a
  // failure).
  PeerRequest as(std::string otherMethod) const {
    PeerRequest copy = *this;
    copy.method = std::move(otherMethod);
    return copy;
  }
};

// The far end on a fake socket: what it writes reaches the user agent through the real
// transport, and what the user agent sends is read back as SIP.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(FakeSocket& socket) : socket_(&socket) {}

  void send(const PeerRequest& request) { socket_->receive(request.text()); }
  void send(const std::string& text) { socket_->receive(text); }

  // Everything sent since the last call, parsed.
  std::vector<quillmarsh::peers::SipMessage> received() {
    std::vector<quillmarsh::peers::SipMessage> out;
    for (; read_ < socket_->sent.size(); ++read_) {
      auto message = quillmarsh::peers::parseSipMessage(socket_->sent[read_]);
      EXPECT_TRUE(message) << socket_->sent[read_];
      if (message) out.push_back(std::move(*message));
    }
    return out;
  }
  // The status lines' codes of what was sent since the last read.
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& message : received()) out.push_back(message.statusCode());
    return out;
  }
  const std::string& lastText() const { return socket_->sent.back(); }

 private:
  FakeSocket* socket_;
  std::size_t read_ = 0;
};

}  // namespace corvane::test
