#pragma once
// The voice service with two legs against the scripted peer: the caller (bob, 201) and a consult
// call (carol, 202) on the same socket, answers to alice's in-call requests, and the sipfrag
// NOTIFYs of a transfer target.
#include "corvane_voice_service_test_support.h"

namespace quillmarsh::test {

inline constexpr const char* kCarolContact = "<sip:carol@10.0.0.3:5060;transport=ws>";

class VoiceTransfersTest : public VoiceServiceTest {
 protected:
  // The peer's answer to alice's request in a call (a re-INVITE), with the given direction.
  void answerInCall(const SipMessage& request, const std::string& direction,
                    const char* contact = kBobContact) {
    deliverAnswer(request, direction, contact);
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  }
  // The same, leaving what alice sends on it unread.
  void deliverAnswer(const SipMessage& request, const std::string& direction,
                     const char* contact = kBobContact) {
    deliver(responseTo(request, 200, "OK",
                       {{"Contact", contact}, {"Content-Type", "application/sdp"}}, "",
                       corvane::test::sdp(direction)));
  }
  void respondConsult(int code, const std::string& reason, const std::string& body = {}) {
    Headers extra = {{"Contact", kCarolContact}};
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    deliver(responseTo(consultInvite, code, reason, extra, "caroltag", body));
  }
  // A connected call to 201, then the consult to 202 asked for: the hold re-INVITE confirmed
  // and the consult INVITE out.
  Started<bool> consultDialled(const QString& name = "Carol") {
    connectedCall("201");
    Started<bool> starting(service->startConsultTransfer("202", name));
    EXPECT_EQ(state().transferPhase, VoiceTransferPhase::holdingPrimary);
    EXPECT_TRUE(state().holdPending);
    answerInCall(only("INVITE"), "recvonly");
    gather();
    consultInvite = only("INVITE");
    return starting;
  }
  // Both legs connected, the consult leg live.
  void consultConnected() {
    auto starting = consultDialled();
    EXPECT_TRUE(starting.done() && starting.value());
    respondConsult(180, "Ringing");
    respondConsult(200, "OK", corvane::test::sdp());
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
    ASSERT_EQ(state().transferPhase, VoiceTransferPhase::consultConnected);
  }
  // The transfer target's progress report on the REFER's dialog.
  void notify(const SipMessage& refer, const std::string& sipfrag, int cseq,
              const std::string& peerTag = "peertag") {
    PeerRequest request;
    request.method = "NOTIFY";
    request.cseq = cseq;
    request.branch = "z9hG4bKnotify" + std::to_string(cseq);
    request.call_id = refer.header("Call-ID").value_or("");
    request.from_tag = peerTag;
    const std::string from = refer.header("From").value_or("");
    request.to_tag = from.substr(from.find("tag=") + 4);
    const std::string referCSeq = refer.header("CSeq").value_or("");
    request.headers = {{"Contact", kBobContact},
                       {"Event", "refer;id=" + referCSeq.substr(0, referCSeq.find(' '))},
                       {"Subscription-State", "active;expires=60"},
                       {"Content-Type", "message/sipfrag;version=2.0"}};
    request.body = sipfrag;
    peer().send(request);
  }
  void acceptRefer(const SipMessage& refer) {
    deliver(responseTo(refer, 202, "Accepted", {{"Contact", kBobContact}}, ""));
  }

  // The one request of that method sent since the last read; what else was sent may only be
  // ACKs and answers.
  SipMessage request(const std::string& method) {
    std::optional<SipMessage> found;
    for (const SipMessage& m : peer().received()) {
      if (!m.isResponse() && m.method() == method) {
        EXPECT_FALSE(found) << "two " << method;
        found = m;
      } else {
        EXPECT_TRUE(m.isResponse() || m.method() == "ACK") << m.startLine;
      }
    }
    EXPECT_TRUE(found) << "no " << method;
    return found.value_or(SipMessage{});
  }

  SipMessage consultInvite;
};

}  // namespace quillmarsh::test
