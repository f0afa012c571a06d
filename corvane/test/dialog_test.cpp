/*
 * Drives Dialog against a scripted peer: dialogs made from bob's INVITE (UAS) or from a response
 * to alice (UAC), with their ids, states, route sets, CSeq numbers and offer collisions. Requests
 * enter as text through deliver(), reach the dialog that matches their Call-ID and tags, and
 * arrive at the RecordingOwner if the dialog lets them through. What the UA sends is read back
 * with last() and sentCount(), and answer() plays the peer's response. uasDialog() uses Call-ID
 * "dlg-1" and response() uses "dlg-2", so a request from bobRequest() matches a UAC dialog only
 * after its Call-ID is changed.
 */
#include <corvane/dialog.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/parser.h>

#include <gtest/gtest.h>

#include "scripted_peer_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;

// The owner of the dialogs under test: it keeps what the dialog passed on and answers it.
class RecordingOwner final : public DialogOwner {
 public:
  explicit RecordingOwner(UA& ua) : ua_(&ua) {}
  UA& userAgent() const override { return *ua_; }
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override {
    received.push_back(request);
    // An ACK is left out because SIP has no response to it.
    if (answer && request->method != SipMethod::ACK) request->reply(*answer);
  }
  std::vector<std::shared_ptr<IncomingRequest>> received;
  // The status sent at once for a passed request. Without a value the request stays open, and a
  // test can reply later through `received`.
  std::optional<int> answer = 200;

 private:
  // Not owned. A test that renews the UA has to make a new owner too, or this would point to the
  // old one.
  UA* ua_;
};

// A request of bob inside the dialog with alice (Call-ID "dlg-1", bob's tag "bobtag",
// alice's tag "alicetag"), each in a transaction of its own unless a branch is given.
std::string bobRequest(std::string_view method, int cseq, const Headers& extra = {},
                       const std::string& body = {}, const std::string& branch = {}) {
  PeerRequest request;
  request.method = std::string(method);
  // "z9hG4bK" is the prefix SIP prescribes for branches. Without a given branch, INFO with CSeq 12
  // gets "z9hG4bKINFO12", so repeating a method and number needs a branch of its own to count as a
  // new transaction.
  request.branch = "z9hG4bK" + (branch.empty() ? request.method + std::to_string(cseq) : branch);
  request.call_id = "dlg-1";
  request.cseq = cseq;
  request.to_tag = "alicetag";
  request.headers = extra;
  request.body = body;
  return request.text();
}

// A small session description. Used as a body, it turns an INVITE or UPDATE into one that carries
// an offer.
constexpr std::string_view kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

class DialogTest : public ScriptedPeerTest {
 protected:
  void SetUp() override {
    // Has to run first, because the owner below needs the UA it sets up.
    ScriptedPeerTest::SetUp();
    owner = std::make_shared<RecordingOwner>(*ua);
    connect();
  }

  // The dialog alice's side makes from bob's INVITE (CSeq 10), before answering it.
  std::shared_ptr<Dialog> uasDialog(std::optional<int> state = std::nullopt) {
    // parseMessage() returns the common message type, while the test needs a request.
    auto invite = std::dynamic_pointer_cast<IncomingRequest>(parser::parseMessage(
        bobRequest("INVITE", 10,
                   {{"Contact", "<sip:bob@bob.invalid;transport=ws>"},
                    {"Record-Route", "<sip:p1.example.com;lr>, <sip:p2.example.com;lr>"}}),
        ua.get()));
    // Alice's tag is part of the dialog's id, so it has to be on the message before create().
    invite->to_tag = "alicetag";
    return Dialog::create(owner, invite, Dialog::Type::UAS, state);
  }

  // A response to alice's INVITE with CSeq 41, so the dialog's next request is number 42. `extra`
  // replaces the default Contact instead of adding to it, so {} gives a response without one. An
  // empty toTag leaves the tag parameter without a value.
  std::shared_ptr<IncomingMessage> response(int code, const std::string& toTag = "bobtag",
                                            const Headers& extra = {
                                                {"Contact", "<sip:bob@bob.invalid>"}}) {
    Headers headers = {{"Via", "SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK77"},
                       {"To", "<sip:bob@pbx.example.com>;tag=" + toTag},
                       {"From", "<sip:alice@pbx.example.com>;tag=alicetag"},
                       {"Call-ID", "dlg-2"},
                       {"CSeq", "41 INVITE"}};
    // Appended with repeated names kept, so two Record-Route headers remain two lines.
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::string text = "SIP/2.0 " + std::to_string(code) + " Whatever\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    return parser::parseMessage(text, ua.get());
  }

  std::shared_ptr<RecordingOwner> owner;
};

TEST_F(DialogTest, AUasDialogIsKeyedByItsTripleAndFoundFromEitherSide) {
  auto dialog = uasDialog();
  EXPECT_EQ(dialog->id(), (Dialog::Id{"dlg-1", "alicetag", "bobtag"}));
  // No state was passed, and the dialog then starts as confirmed.
  EXPECT_EQ(dialog->state(), Dialog::kConfirmed);
  EXPECT_EQ(dialog->remoteSeqnum(), 10);
  // Alice has not sent anything in this dialog yet; her number is drawn with the first request.
  EXPECT_FALSE(dialog->localSeqnum());
  EXPECT_EQ(dialog->remoteTarget()->toString(), "sip:bob@bob.invalid;transport=ws");
  EXPECT_EQ(dialog->localUri()->toString(), "sip:alice@pbx.example.com");
  EXPECT_EQ(dialog->remoteUri()->toString(), "sip:bob@pbx.example.com");
  // The route set of the side that received the request is the Record-Route as it came.
  EXPECT_EQ(dialog->routeSet(),
            (std::vector<std::string>{"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"}));
  EXPECT_EQ(ua->findDialog("dlg-1", "bobtag", "alicetag"), dialog);
  // The same dialog is found with the tags the other way round, so a lookup need not know which
  // side a message came from.
  EXPECT_EQ(ua->findDialog("dlg-1", "alicetag", "bobtag"), dialog);
  EXPECT_EQ(uasDialog(Dialog::kEarly)->state(), Dialog::kEarly);
}

TEST_F(DialogTest, AUacDialogTakesItsStateFromTheResponseAndReversesTheRouteSet) {
  auto early = Dialog::create(owner,
                              response(180, "t1",
                                       {{"Contact", "<sip:bob@bob.invalid>"},
                                        {"Record-Route", "<sip:a;lr>"},
                                        {"Record-Route", "<sip:b;lr>"}}),
                              Dialog::Type::UAC, Dialog::kConfirmed);
  // The 180 decides, not the kConfirmed that was passed in.
  EXPECT_EQ(early->state(), Dialog::kEarly);
  EXPECT_EQ(early->id(), (Dialog::Id{"dlg-2", "alicetag", "t1"}));
  EXPECT_EQ(early->localSeqnum(), 41);
  // The side that sent the request uses the recorded route backwards: a, b becomes b, a.
  EXPECT_EQ(early->routeSet(), (std::vector<std::string>{"<sip:b;lr>", "<sip:a;lr>"}));
  early->update(
      *response(200, "t1",
                {{"Contact", "<sip:bob@bob.invalid>"}, {"Record-Route", "<sip:c;lr>, <sip:d;lr>"}}),
      Dialog::Type::UAC);
  EXPECT_EQ(early->state(), Dialog::kConfirmed);
  // The 2xx that confirms the dialog replaces the early route set; nothing of a and b remains.
  EXPECT_EQ(early->routeSet(), (std::vector<std::string>{"<sip:d;lr>", "<sip:c;lr>"}));

  // The reverse of the first case: kEarly is passed, but a 200 makes the dialog confirmed at once.
  EXPECT_EQ(Dialog::create(owner, response(200, "t2"), Dialog::Type::UAC, Dialog::kEarly)->state(),
            Dialog::kConfirmed);
}

TEST_F(DialogTest, AMessageWithoutContactOrTagsMakesNoDialog) {
  // A try block and not EXPECT_THROW, since the error's text is checked too.
  try {
    Dialog::create(owner, response(200, "t3", {}), Dialog::Type::UAC);
    FAIL() << "made a dialog without Contact";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "unable to create a Dialog without Contact header field");
  }
  EXPECT_THROW(Dialog::create(owner, response(200, ""), Dialog::Type::UAC), TypeError);
  // A failed create() must not leave an entry with the UA.
  EXPECT_TRUE(ua->dialogs().empty());
}

TEST_F(DialogTest, TriplesThatJoinToTheSameTextAreTwoDialogs) {
  auto a = Dialog::create(owner, response(200, "cd"), Dialog::Type::UAC);
  // Same text when joined: "dlg-2" + "alicetag" + "cd" == "dlg-2" + "alicetagc" + "d".
  auto shifted = response(200, "d");
  // Changed on the parsed message, because response() writes a fixed From tag.
  shifted->from_tag = "alicetagc";
  auto b = Dialog::create(owner, shifted, Dialog::Type::UAC);
  EXPECT_EQ(ua->dialogs().size(), 2u);
  EXPECT_EQ(ua->findDialog("dlg-2", "alicetag", "cd"), a);
  EXPECT_EQ(ua->findDialog("dlg-2", "alicetagc", "d"), b);
  a->terminate();
  // Ending a dialog twice must do nothing more, and above all must not remove the other dialog.
  a->terminate();
  EXPECT_EQ(ua->findDialog("dlg-2", "alicetagc", "d"), b);
  EXPECT_EQ(ua->dialogs().size(), 1u);
}

// Alice has no number yet, so the first request draws one from 1 to 10000. ACK and CANCEL reuse
// the current number because in SIP they carry that of the INVITE they refer to; other requests
// count on. With 7 for the BYE, ACK and CANCEL also get 7 and INFO gets 8.
TEST_F(DialogTest, TheFirstRequestOfTheUasSideStartsFromARandomCSeqAndAckKeepsIt) {
  auto dialog = uasDialog();
  auto bye = dialog->createRequest(SipMethod::BYE);
  EXPECT_GE(bye->cseq, 1);
  EXPECT_LE(bye->cseq, 10000);
  EXPECT_EQ(dialog->createRequest(SipMethod::ACK)->cseq, bye->cseq);
  EXPECT_EQ(dialog->createRequest(SipMethod::CANCEL)->cseq, bye->cseq);
  auto info = dialog->createRequest(SipMethod::INFO);
  EXPECT_EQ(info->cseq, bye->cseq + 1);
  // Requests go to the address in bob's Contact, while the To header keeps his public address.
  EXPECT_EQ(info->ruri->toString(), "sip:bob@bob.invalid;transport=ws");
  const std::string text = info->toString();
  EXPECT_NE(text.find("Route: <sip:p1.example.com;lr>"), std::string::npos) << text;
  EXPECT_NE(text.find("To: <sip:bob@pbx.example.com>;tag=bobtag"), std::string::npos) << text;
  EXPECT_NE(text.find("Call-ID: dlg-1"), std::string::npos) << text;
}

TEST_F(DialogTest, ARequestWithAnOlderCSeqIsAnswered500AndNotPassedOn) {
  auto dialog = uasDialog();
  // A gap is allowed: the INVITE had 10, and 12 passes and becomes the new remote number.
  deliver(bobRequest("INFO", 12));
  ASSERT_EQ(owner->received.size(), 1u);
  EXPECT_EQ(dialog->remoteSeqnum(), 12);
  const std::size_t before = sentCount();
  // 11 was not seen before, but it lies below 12 and therefore counts as out of order.
  deliver(bobRequest("INFO", 11));
  EXPECT_EQ(owner->received.size(), 1u);
  ASSERT_EQ(sentCount(), before + 1);
  EXPECT_EQ(last().statusCode(), 500);
  EXPECT_EQ(dialog->remoteSeqnum(), 12);
}

TEST_F(DialogTest, AnOldAckPassesOnlyWhenItAcknowledgesTheAwaitedInvite) {
  auto dialog = uasDialog();
  // The UPDATE (CSeq 11) comes between the INVITE (10) and its ACK.
  deliver(bobRequest("UPDATE", 11));
  ASSERT_EQ(owner->received.size(), 1u);
  const std::size_t before = sentCount();
  // 10 is below the remembered 11, yet this ACK passes because the one for INVITE 10 is still
  // awaited.
  deliver(bobRequest("ACK", 10));
  ASSERT_EQ(owner->received.size(), 2u);
  EXPECT_EQ(owner->received[1]->method, SipMethod::ACK);
  // The branch of its own keeps this from looking like a repeat of the first ACK's transaction. It
  // is dropped because no ACK is awaited any more.
  deliver(bobRequest("ACK", 10, {}, {}, "ack2"));
  EXPECT_EQ(owner->received.size(), 2u);
  EXPECT_EQ(sentCount(), before) << "an ACK is never answered";
}

TEST_F(DialogTest, AnOfferWhileOursIsOutstandingIsAnswered491) {
  auto dialog = Dialog::create(owner, response(200, "bobtag"), Dialog::Type::UAC);
  // Our re-INVITE is outstanding.
  dialog->sendRequest(SipMethod::INVITE, {.body = std::string(kSdp)});
  EXPECT_TRUE(dialog->uacPendingReply());
  // Kept now, because the 491 sent below becomes the latest message, and answer() needs the
  // re-INVITE.
  const SipMessage reinvite = last();
  // The INVITE has no body and still collides with our outstanding offer.
  std::string glare = bobRequest("INVITE", 5, {{"Contact", "<sip:bob@bob.invalid>"}}, {});
  // bobRequest() writes "dlg-1", but this dialog was made from response() and has the Call-ID
  // "dlg-2".
  glare.replace(glare.find("dlg-1"), 5, "dlg-2");
  deliver(glare);
  EXPECT_TRUE(owner->received.empty());
  EXPECT_EQ(last().statusCode(), 491);
  // Once our offer got its final answer, the next offer goes through.
  answer(reinvite, 200, "OK", {{"Contact", "<sip:bob@bob.invalid>"}}, "bobtag");
  EXPECT_FALSE(dialog->uacPendingReply());
}

TEST_F(DialogTest, ASecondOfferBeforeWeAnsweredTheFirstIsAnswered500WithRetryAfter) {
  auto dialog = uasDialog();
  // Turns the automatic reply off, so that the INVITE below stays unanswered and its offer remains
  // open.
  owner->answer.reset();
  deliver(bobRequest("INVITE", 11, {{"Contact", "<sip:bob@bob.invalid>"}}, std::string(kSdp)));
  ASSERT_EQ(owner->received.size(), 1u);
  EXPECT_TRUE(dialog->uasPendingReply());

  // An UPDATE without a body carries no offer and does not collide.
  deliver(bobRequest("UPDATE", 12));
  ASSERT_EQ(owner->received.size(), 2u);
  // Answered by hand for the same reason; the INVITE in received[0] is still open.
  owner->received[1]->reply(200);

  // Several tries, as the delay may differ each time and has to stay within 1 to 10. The CSeq
  // rises with each, since an old number would also be answered 500 and hide the collision.
  for (int cseq : {13, 14, 15}) {
    deliver(bobRequest("UPDATE", cseq, {{"Content-Type", "application/sdp"}}, std::string(kSdp)));
    const SipMessage refused = last();
    EXPECT_EQ(refused.statusCode(), 500);
    const std::string retry = refused.header("Retry-After").value_or("");
    // Fatal, because std::stoi throws on empty text.
    ASSERT_FALSE(retry.empty()) << socket->sent.back();
    EXPECT_GE(std::stoi(retry), 1);
    EXPECT_LE(std::stoi(retry), 10);
  }
  // A second INVITE with an offer is refused like the UPDATEs, and the owner has still seen just
  // two requests.
  deliver(bobRequest("INVITE", 16, {}, std::string(kSdp)));
  EXPECT_EQ(last().statusCode(), 500);
  EXPECT_EQ(owner->received.size(), 2u);

  // A rejection closes the open offer as well; it does not take a 2xx.
  owner->received[0]->reply(486);
  EXPECT_FALSE(dialog->uasPendingReply());
}

TEST_F(DialogTest, ATargetRefreshChangesTheRemoteTargetOnlyWhenAnswered2xx) {
  auto dialog = uasDialog();
  // The refused re-INVITE names a new Contact, which must be ignored: the target stays the one
  // from the first INVITE.
  owner->answer = 488;
  deliver(bobRequest("INVITE", 11, {{"Contact", "<sip:bob@moved.invalid>"}}, std::string(kSdp)));
  EXPECT_EQ(dialog->remoteTarget()->host(), "bob.invalid");
  owner->answer = 200;
  deliver(bobRequest("INVITE", 12, {{"Contact", "<sip:bob@moved.invalid>"}}, std::string(kSdp)));
  EXPECT_EQ(dialog->remoteTarget()->host(), "moved.invalid");
  // A NOTIFY's Contact counts at any final answer.
  owner->answer = 400;
  deliver(bobRequest("NOTIFY", 13,
                     {{"Contact", "<sip:bob@notified.invalid>"},
                      {"Event", "dialog"},
                      {"Subscription-State", "active"}}));
  EXPECT_EQ(dialog->remoteTarget()->host(), "notified.invalid");
}

// One set of handlers serves all cases, and `seen` records which of them ran. An INVITE answered
// 408 counts as a dialog error, while a BYE answered 408 counts as a time-out; 481 is a dialog
// error for both, and 486 an ordinary error.
TEST_F(DialogTest, ResponsesReachTheOwnerAsDialogEvents) {
  auto dialog = Dialog::create(owner, response(200, "bobtag"), Dialog::Type::UAC);
  std::vector<std::string> seen;
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnSuccessResponse>([&](const auto&) { seen.push_back("success"); });
  handlers->on<EventOnErrorResponse>([&](const auto&) { seen.push_back("error"); });
  handlers->on<EventOnDialogError>([&](const auto&) { seen.push_back("dialog error"); });
  handlers->on<EventOnRequestTimeout>([&](const auto&) { seen.push_back("timeout"); });
  handlers->on<EventOnTransportError>([&](const auto&) { seen.push_back("transport"); });

  const struct {
    SipMethod method;
    int code;
    const char* expected;
  } cases[] = {
      {SipMethod::INFO, 200, "success"},        {SipMethod::INFO, 486, "error"},
      {SipMethod::INVITE, 481, "dialog error"}, {SipMethod::INVITE, 408, "dialog error"},
      {SipMethod::BYE, 408, "timeout"},         {SipMethod::BYE, 481, "dialog error"},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto request = dialog->sendRequest(c.method, {.eventHandlers = handlers});
    EXPECT_EQ(request->cseq, *dialog->localSeqnum());
    // Kept because both answers below belong to this request, and a failed INVITE is followed by
    // an ACK that would become the latest message.
    const SipMessage out = last();
    // A provisional answer must raise no event: the comparison below allows one entry, and that
    // comes from the final answer.
    answer(out, 100, "Trying", {}, "bobtag");
    answer(out, c.code, "Answer", {}, "bobtag");
    EXPECT_EQ(seen, std::vector<std::string>{c.expected})
        << SipMethodHelper::getName(c.method) << " " << c.code;
  }

  seen.clear();
  dialog->sendRequest(SipMethod::INFO, {.eventHandlers = handlers});
  // 32 s is 64 times SIP's T1 of 500 ms, after which a request without an answer times out.
  clock.advance(32000ms);
  EXPECT_EQ(seen, std::vector<std::string>{"timeout"});
  seen.clear();
  dialog->sendRequest(SipMethod::INFO, {.eventHandlers = handlers});
  // Comes last, since it takes the connection away while the INFO is still waiting for its answer.
  socket->lose(1006, "gone");
  EXPECT_EQ(seen, std::vector<std::string>{"transport"});
}

TEST_F(DialogTest, ARequestSentAgainWithCredentialsMovesTheNextCSeqOn) {
  Settings s = aliceSettings();
  s.password = "alice-secret";
  // Builds the UA anew with a password, so the owner has to be made and the connection opened
  // again as well.
  renew(s);
  owner = std::make_shared<RecordingOwner>(*ua);
  connect();
  auto dialog = Dialog::create(owner, response(200, "bobtag"), Dialog::Type::UAC);
  auto first = dialog->sendRequest(SipMethod::INFO);
  // One above the 41 of the INVITE whose response made the dialog.
  EXPECT_EQ(first->cseq, 42);
  answer(last(), 407, "Proxy Authentication Required",
         {{"Proxy-Authenticate", "Digest realm=\"pbx.example.com\", nonce=\"77aa\""}}, "bobtag");
  // The repeat with credentials is a request of its own and takes the next number.
  EXPECT_EQ(last().header("CSeq"), "43 INFO");
  EXPECT_TRUE(last().header("Proxy-Authorization"));
  // The dialog has to learn of the number used by the repeat. Counting on from its own 42 would
  // give the BYE 43 a second time.
  EXPECT_EQ(dialog->createRequest(SipMethod::BYE)->cseq, 44);
}

}  // namespace
}  // namespace corvane::test
