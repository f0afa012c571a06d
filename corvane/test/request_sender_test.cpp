// The request sender over a socket the test holds, on the manual clock: each response is handed
// to the sender's client transaction as the user agent would, and what goes out is read back
// from the socket. Digests are checked with the test peers' own digest code.
#include <corvane/parser.h>
#include <corvane/request_sender.h>
#include <corvane/transactions/transactions.h>

#include <gtest/gtest.h>

#include <regex>

#include "message_test_support.h"
#include "quillmarsh/peers/sip_wire.h"
#include "transport_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::parseSipMessage;
using quillmarsh::peers::SipMessage;

// SetUp gives this to the user agent, expectValidDigest feeds it to the peers' digest code, and
// the first test searches the log for it. kHa1 is derived from it, so the two must change
// together.
constexpr const char* kPassword = "alice-secret-12";
// md5("alice:pbx.example.com:alice-secret-12")
constexpr const char* kHa1 = "5bf77d5ab80cd197337d0633b7e77386";

// The parameters of a Digest credentials value, quotes removed.
std::map<std::string, std::string> digestParams(std::string_view value) {
  std::map<std::string, std::string> out;
  // This is an EXPECT, so a missing header, which callers pass in as an empty value, fails here
  // and still returns an empty map. The caller's params.at then throws, which also ends the test
  // as a failure.
  EXPECT_EQ(value.substr(0, 7), "Digest ");
  // Group 2 is the value as written and group 3 its inside when it is quoted, so qop="auth" fills
  // both groups while nc=00000001 leaves group 3 unmatched.
  static const std::regex param(R"re(([a-z]+)=("([^"]*)"|[^, ]+))re");
  // The iterator works on std::string and keeps pointing into it, so the view is copied into a
  // string that lives as long as the loop.
  const std::string text(value);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), param);
       it != std::sregex_iterator(); ++it) {
    // Testing matched rather than emptiness keeps a quoted empty value as an empty string instead
    // of falling back to the two quote characters. A name that appears twice keeps its last value.
    out[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  }
  return out;
}

std::string branchOf(const SipMessage& message) {
  const std::string via = message.header("Via").value_or("");
  // The 8 is the length of ";branch=". The result runs to the end of the Via value, so a parameter
  // written after the branch would become part of it. The Via must have a branch.
  return via.substr(via.find(";branch=") + 8);
}

// Holds a user agent, a fake socket and one owner whose handlers write down what a sender reports.
// A test sends through a RequestSender, plays the server with answer(), and then compares events
// with socket->sent. All of this happens within the calls themselves; only timers need the clock
// to be advanced.
class RequestSenderTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    // These are the credentials every test starts with. The first answered challenge swaps the
    // password for a realm and HA1, so a test that needs the plain password again has to set it
    // again.
    ua.configurationForTesting().authorization_user = "alice";
    ua.configurationForTesting().password = kPassword;
    ua.setTransportForTesting(transport);
    transport->connect();
    socket->open();
    // The owner's handlers are in place before any sender exists, which matters because a sender
    // can report an error while it is still being created.
    owner->on<EventOnReceiveResponse>([this](const EventOnReceiveResponse& e) {
      responses.push_back(e.response);
      // A response without a status code would be recorded as "response 0" rather than throw.
      events.push_back("response " + std::to_string(e.response->status_code.value_or(0)));
    });
    owner->on<EventOnAuthenticated>([this](const EventOnAuthenticated& e) {
      authenticated.push_back(e.request);
      events.push_back("authenticated");
    });
    owner->on<EventOnRequestTimeout>(
        [this](const EventOnRequestTimeout&) { events.push_back("timeout"); });
    owner->on<EventOnTransportError>(
        [this](const EventOnTransportError&) { events.push_back("transport error"); });
  }

  // The target is fixed because expectValidDigest expects the same URI in the digest's uri
  // parameter and in the hash. Changing it here means changing it there.
  std::shared_ptr<OutgoingRequest> request(SipMethod method,
                                           std::optional<std::string> body = std::nullopt) {
    return std::make_shared<OutgoingRequest>(method, URI::parse("sip:bob@pbx.example.com"), &ua,
                                             OutgoingRequestParams{}, std::vector<std::string>{},
                                             std::move(body));
  }

  // An index past the end throws from at() and fails the test. A message that does not parse is
  // reported with its text and comes back empty, so the caller can go on comparing.
  SipMessage sent(std::size_t i) const {
    auto message = parseSipMessage(socket->sent.at(i));
    EXPECT_TRUE(message) << socket->sent.at(i);
    return message.value_or(SipMessage{});
  }

  // A response to the latest request sent, with the extra header lines, handed to the sender's
  // current transaction.
  void answer(RequestSender& sender, int code, const std::vector<std::string>& extra = {}) {
    // Needs at least one request on the socket. Since it is the latest one that is answered, a
    // second call after a retry answers the retry and not the first request.
    const SipMessage last = sent(socket->sent.size() - 1);
    std::string text = "SIP/2.0 " + std::to_string(code) + " Whatever\r\n";
    // Via, From, Call-ID and CSeq are echoed as a server must do. The branch in the Via and the
    // method in the CSeq are what tie a response to its client transaction.
    text += "Via: " + last.header("Via").value_or("") + "\r\n";
    text += "From: " + last.header("From").value_or("") + "\r\n";
    // The server adds its tag to the To, which has none yet because the requests here open no
    // dialog before they are answered.
    text += "To: " + last.header("To").value_or("") + ";tag=srv7\r\n";
    text += "Call-ID: " + last.header("Call-ID").value_or("") + "\r\n";
    text += "CSeq: " + last.header("CSeq").value_or("") + "\r\n";
    for (const auto& line : extra) text += line + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    // The real parser builds the response, so the challenge headers under test go through it too.
    // The cast gives null when the text is not read as a response.
    auto response = std::dynamic_pointer_cast<IncomingResponse>(parser::parseMessage(text, &ua));
    ASSERT_NE(response, nullptr) << text;
    // Fetched anew for each answer, because a retry runs in a transaction of its own. The ASSERTs
    // leave only this helper, and the calling test goes on after them.
    auto transaction = sender.clientTransaction();
    ASSERT_NE(transaction, nullptr);
    transaction->receiveResponse(code, response);
  }

  // Checks the credentials value of a sent request against the challenge's nonce.
  void expectValidDigest(const SipMessage& message, std::string_view header, std::string_view nonce,
                         std::string_view nc) {
    // A parameter that is missing makes at() throw, so absence fails the test as surely as a wrong
    // value.
    const auto params = digestParams(message.header(header).value_or(""));
    EXPECT_EQ(params.at("username"), "alice");
    EXPECT_EQ(params.at("realm"), "pbx.example.com");
    EXPECT_EQ(params.at("nonce"), nonce);
    EXPECT_EQ(params.at("uri"), "sip:bob@pbx.example.com");
    EXPECT_EQ(params.at("nc"), nc);
    EXPECT_EQ(params.at("qop"), "auth");
    // The digest is computed a second time by independent code. The cnonce differs from one answer
    // to the next, so it is taken from the message; the method is too, which lets the helper serve
    // MESSAGE, OPTIONS and INVITE alike.
    EXPECT_EQ(params.at("response"),
              quillmarsh::peers::digestResponse("alice", "pbx.example.com", kPassword,
                                                message.method(), "sip:bob@pbx.example.com", nonce,
                                                "auth", nc, params.at("cnonce")));
  }

  // Declared before useClock, which refers to it, and before the transport. Members are destroyed
  // in reverse, so the transport goes while the manual clock is still there.
  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::shared_ptr<SocketTransport> transport = std::make_shared<SocketTransport>(
      std::vector<std::shared_ptr<SIPUASocketInterface>>{socket}, RecoveryOptions{});
  // One owner serves all senders of a test, so events mixes their reports in the order they came;
  // tests with several senders look at events.back() or at the whole list.
  std::shared_ptr<EventManager> owner = std::make_shared<EventManager>();
  std::vector<std::string> events;
  std::vector<std::shared_ptr<IncomingResponse>> responses;
  std::vector<std::shared_ptr<OutgoingRequest>> authenticated;
};

// Has no stale parameter, so a sender answers it once and passes a repeat on to the owner. The
// nonce n-one is what the tests expect back in the credentials.
const char* const kChallenge =
    "WWW-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"n-one\", qop=\"auth\"";

TEST_F(RequestSenderTest, AChallengeIsAnsweredByACopyWithTheNextCSeqANewBranchAndCredentials) {
  auto sender = RequestSender::create(&ua, request(SipMethod::MESSAGE, "hello bob"), owner);
  sender->send();
  ASSERT_EQ(socket->sent.size(), 1u);
  answer(*sender, 401, {kChallenge});

  ASSERT_EQ(socket->sent.size(), 2u);
  EXPECT_EQ(events, std::vector<std::string>{"authenticated"});
  ASSERT_EQ(authenticated.size(), 1u);
  // The sender swaps its request for the copy, and the event carries that same object. The next
  // check shows that its text is exactly what went out, so the event tells the owner the final
  // CSeq and credentials.
  EXPECT_EQ(authenticated[0], sender->request());
  EXPECT_EQ(authenticated[0]->toString(), socket->sent[1]);
  const SipMessage first = sent(0), retry = sent(1);
  EXPECT_EQ(retry.startLine, "MESSAGE sip:bob@pbx.example.com SIP/2.0");
  EXPECT_EQ(retry.header("Call-ID"), first.header("Call-ID"));
  EXPECT_EQ(retry.header("From"), first.header("From"));
  EXPECT_EQ(retry.header("To"), first.header("To"));
  EXPECT_EQ(retry.body, "hello bob");
  EXPECT_EQ(retry.header("CSeq"), std::to_string(sender->request()->cseq) + " MESSAGE");
  EXPECT_EQ(sender->request()->cseq, authenticated[0]->cseq);
  // The sender's request is already the retry here, so the first CSeq is one below it: if the
  // first went out as 41, the sender now holds 42.
  EXPECT_EQ(first.header("CSeq"), std::to_string(sender->request()->cseq - 1) + " MESSAGE");
  // The same Call-ID with a new branch makes the retry a new transaction; with the old branch a
  // server would take it for a retransmission.
  EXPECT_NE(branchOf(retry), branchOf(first));
  EXPECT_FALSE(first.header("Authorization"));
  EXPECT_FALSE(retry.header("Proxy-Authorization"));
  expectValidDigest(retry, "Authorization", "n-one", "00000001");

  // The user agent now keeps the realm and the HA1, not the password.
  EXPECT_EQ(ua.configuration().realm, "pbx.example.com");
  EXPECT_EQ(ua.configuration().ha1, kHa1);
  EXPECT_FALSE(ua.configuration().password);

  // The latest request is now the retry, so this 200 reaches the second transaction and goes to
  // the owner unchanged.
  answer(*sender, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"authenticated", "response 200"}));
  // The scan covers the whole exchange, including the digest computation and the moment the
  // password is replaced, so a log line that prints either secret fails here.
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(kPassword), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(kHa1), std::string::npos) << line.message;
  }
}

TEST_F(RequestSenderTest, A407IsAnsweredWithProxyAuthorization) {
  auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  sender->send();
  answer(*sender, 407,
         {"Proxy-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"p1\", qop=\"auth\""});
  ASSERT_EQ(socket->sent.size(), 2u);
  const SipMessage retry = sent(1);
  // The header follows the status code: 407 gives Proxy-Authorization and 401 gives Authorization,
  // never both for one challenge here.
  EXPECT_FALSE(retry.header("Authorization"));
  expectValidDigest(retry, "Proxy-Authorization", "p1", "00000001");
}

TEST_F(RequestSenderTest, AStaleChallengeIsAnsweredOnceMoreAndNoFurther) {
  auto sender = RequestSender::create(&ua, request(SipMethod::MESSAGE, "hi"), owner);
  sender->send();
  answer(*sender, 401, {kChallenge});
  const std::string staleChallenge =
      "WWW-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"n-two\", qop=\"auth\", "
      "stale=TRUE";
  // stale=TRUE says that the credentials were right but the nonce has run out, so one further
  // answer with the new nonce makes sense. The upper case checks that the value is compared
  // without regard to case.
  answer(*sender, 401, {staleChallenge});
  ASSERT_EQ(socket->sent.size(), 3u);
  const SipMessage second = sent(1), third = sent(2);
  // The count goes on from the first answer even though the nonce is new, because both answers
  // come from the same sender: 00000001 with n-one, then 00000002 with n-two.
  expectValidDigest(third, "Authorization", "n-two", "00000002");
  EXPECT_NE(digestParams(*third.header("Authorization")).at("cnonce"),
            digestParams(*second.header("Authorization")).at("cnonce"));
  // The parameter is sent back in lower case, though the challenge wrote it as TRUE.
  EXPECT_EQ(digestParams(*third.header("Authorization")).at("stale"), "true");
  // Replaced, not added.
  EXPECT_EQ(third.headerValues("Authorization").size(), 1u);
  EXPECT_EQ(sender->request()->getHeaders("authorization").size(), 1u);
  // Two retries have each added one, so with a first CSeq of 41 the sender now holds 43.
  const std::int64_t firstCSeq = sender->request()->cseq - 2;
  EXPECT_EQ(sent(0).header("CSeq"), std::to_string(firstCSeq) + " MESSAGE");
  EXPECT_EQ(third.header("CSeq"), std::to_string(firstCSeq + 2) + " MESSAGE");

  // The one stale retry is used up, so the same challenge now ends as a response to the owner.
  // This is what keeps a server that always says stale from causing an endless exchange.
  answer(*sender, 401, {staleChallenge});
  EXPECT_EQ(socket->sent.size(), 3u);
  EXPECT_EQ(events, (std::vector<std::string>{"authenticated", "authenticated", "response 401"}));
}

struct Unanswered {
  const char* name;
  // The challenge lines of successive 401 answers.
  std::vector<std::string> challenges;
  // Requests sent in all, the first included.
  std::size_t sends;
};

TEST_F(RequestSenderTest, ChallengesThatAreNotAnsweredReachTheOwnerAsResponses) {
  const std::string realm = "WWW-Authenticate: Digest realm=\"pbx.example.com\", ";
  // The first two cases are answered once and then stop, hence 2 sends; the other three never get
  // an answer, hence 1. In the second case a first challenge that names stale at all, even as
  // false, rules out the later retry.
  const Unanswered cases[] = {
      {"a second challenge without stale", {kChallenge, kChallenge}, 2},
      {"stale=false answered first rules out the stale retry",
       {realm + "nonce=\"a\", stale=false", realm + "nonce=\"b\", stale=true"},
       2},
      {"MD5-sess", {realm + "nonce=\"a\", algorithm=MD5-sess, qop=\"auth\""}, 1},
      {"no challenge header", {""}, 1},
      {"a challenge of another scheme", {"WWW-Authenticate: Basic realm=\"pbx.example.com\""}, 1},
  };
  // The cases share the socket, the events and the user agent, so the first two are cleared at the
  // start of each round and the password is restored at its end.
  for (const Unanswered& c : cases) {
    SCOPED_TRACE(c.name);
    socket->sent.clear();
    events.clear();
    auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
    sender->send();
    for (const auto& line : c.challenges) {
      // An empty entry means no header. Passed on as a line it would become a bare line break and
      // end the header section before Content-Length.
      answer(*sender, 401,
             line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line});
    }
    EXPECT_EQ(socket->sent.size(), c.sends);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "response 401");
    // An answered challenge has replaced the password by the HA1. Without this line the later
    // cases would start from different credentials than the first.
    ua.configurationForTesting().password = kPassword;
  }
  // The log is read once for all cases, so this shows that at least one of them logged the
  // message, not that each did.
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "401 with wrong or missing challenge, cannot authenticate"),
            debug.end());
}

TEST_F(RequestSenderTest, LowerCaseMd5IsAnsweredWithoutQopWhenNoneIsOffered) {
  auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  sender->send();
  answer(*sender, 401,
         {"WWW-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"q\", algorithm=md5, "
          "opaque=\"op\""});
  ASSERT_EQ(socket->sent.size(), 2u);
  const auto params = digestParams(sent(1).header("Authorization").value_or(""));
  EXPECT_EQ(params.at("algorithm"), "MD5");
  EXPECT_EQ(params.at("opaque"), "op");
  // cnonce and nc belong to qop. When the challenge offers none, the response is the older hash
  // over HA1, nonce and HA2 alone, so sending them would not match how the server checks it.
  EXPECT_FALSE(params.count("qop") || params.count("cnonce") || params.count("nc"));
  EXPECT_EQ(params.at("response"),
            quillmarsh::peers::digestResponse("alice", "pbx.example.com", kPassword, "OPTIONS",
                                              "sip:bob@pbx.example.com", "q", "", "", ""));
}

TEST_F(RequestSenderTest, WithoutPasswordOrHa1AChallengeGoesStraightToTheOwner) {
  // With neither password nor HA1 there is nothing to compute an answer from. The 401 is then an
  // ordinary response, and the last check shows that it is not logged as an error.
  ua.configurationForTesting().password.reset();
  auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  sender->send();
  answer(*sender, 401, {kChallenge});
  EXPECT_EQ(socket->sent.size(), 1u);
  EXPECT_EQ(events, std::vector<std::string>{"response 401"});
  EXPECT_TRUE(at(LogLevel::error).empty());
}

TEST_F(RequestSenderTest, OnceThePasswordIsDroppedTheStoredHa1AnswersOnlyItsRealm) {
  auto first = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  first->send();
  // Answering this challenge is what drops the password and stores the HA1 with its realm, the
  // state the two later senders start from.
  answer(*first, 401, {kChallenge});
  ASSERT_FALSE(ua.configuration().password);

  // A new sender starts without credentials and answers from the HA1.
  auto second = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  second->send();
  EXPECT_FALSE(sent(socket->sent.size() - 1).header("Authorization"));
  answer(*second, 401, {kChallenge});
  // Two requests of the first sender and two of the second make 4, so the second's retry is
  // sent(3). Its nc is 00000001 again, since each sender counts for itself.
  ASSERT_EQ(socket->sent.size(), 4u);
  expectValidDigest(sent(3), "Authorization", "n-one", "00000001");

  auto third = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  third->send();
  // The HA1 is a hash over user, realm and password, so it cannot be turned into one for another
  // realm. The challenge goes to the owner and only the fifth request, without a retry, has been
  // sent.
  answer(*third, 401,
         {"WWW-Authenticate: Digest realm=\"elsewhere.example.com\", nonce=\"x\", qop=\"auth\""});
  EXPECT_EQ(socket->sent.size(), 5u);
  EXPECT_EQ(events.back(), "response 401");
  EXPECT_EQ(at(LogLevel::error).back(),
            "authenticate() | no plain SIP password, and stored \"realm\" does not match the "
            "given \"realm\", cannot authenticate [stored:\"pbx.example.com\", "
            "given:\"elsewhere.example.com\"]");
}

TEST_F(RequestSenderTest, AnInviteChallengeIsAcknowledgedBeforeTheAuthenticatedInvite) {
  auto sender = RequestSender::create(&ua, request(SipMethod::INVITE), owner);
  sender->send();
  EXPECT_NE(std::dynamic_pointer_cast<InviteClientTransaction>(sender->clientTransaction()),
            nullptr);
  answer(*sender, 407,
         {"Proxy-Authenticate: Digest realm=\"pbx.example.com\", nonce=\"i1\", qop=\"auth\""});
  // The transaction itself sends the ACK for a final response other than 2xx, on the INVITE's own
  // branch, and it does so before it hands the 407 to the sender. The order on the wire is
  // therefore INVITE, ACK, new INVITE.
  ASSERT_EQ(socket->sent.size(), 3u);
  const SipMessage invite = sent(0), ack = sent(1), retry = sent(2);
  EXPECT_EQ(ack.startLine, "ACK sip:bob@pbx.example.com SIP/2.0");
  EXPECT_EQ(branchOf(ack), branchOf(invite));
  EXPECT_EQ(retry.method(), "INVITE");
  EXPECT_NE(branchOf(retry), branchOf(invite));
  EXPECT_EQ(branchOf(retry).substr(branchOf(retry).size() - 7), "0000000");
  expectValidDigest(retry, "Proxy-Authorization", "i1", "00000001");
}

TEST_F(RequestSenderTest, TheTransactionKindFollowsTheMethod) {
  auto options = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  options->send();
  EXPECT_NE(std::dynamic_pointer_cast<NonInviteClientTransaction>(options->clientTransaction()),
            nullptr);
  // This 1 is the baseline: the ACK below goes out as the second message, yet the count stays the
  // same.
  EXPECT_EQ(ua.transactions().countTransactions(), 1u);
  // The ACK sender is not kept in the bag and has nothing left to report once it has sent.
  auto ack = RequestSender::create(&ua, request(SipMethod::ACK), owner);
  ack->send();
  EXPECT_EQ(socket->sent.size(), 2u);
  EXPECT_EQ(sent(1).method(), "ACK");
  EXPECT_EQ(ua.transactions().countTransactions(), 1u);
}

TEST_F(RequestSenderTest, TimeoutsAndTransportErrorsReachTheOwnerWithoutARetry) {
  auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  sender->send();
  // 32 s is 64 times the usual T1 of 500 ms, the time after which a request other than INVITE
  // gives up on an answer.
  clock.advance(32000ms);
  EXPECT_EQ(events, std::vector<std::string>{"timeout"});

  // With the socket gone, the next send() fails at once and the error is there without moving the
  // clock. The one message on the socket is still the OPTIONS from before.
  socket->lose(1006, "gone");
  auto lost = RequestSender::create(&ua, request(SipMethod::MESSAGE), owner);
  lost->send();
  EXPECT_EQ(events, (std::vector<std::string>{"timeout", "transport error"}));
  EXPECT_EQ(socket->sent.size(), 1u);
}

TEST_F(RequestSenderTest, ASenderMadeWhileTheUserAgentIsClosedReportsAtOnceAndNeverSends) {
  ua.setStatusForTesting(UAStatus::userClosed);
  auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
  // The report comes from inside create(), before the caller has the sender in hand, so an owner
  // has to attach its handlers first. The last check shows that a later send() does not report a
  // second time.
  EXPECT_EQ(events, std::vector<std::string>{"transport error"});
  sender->send();
  EXPECT_TRUE(socket->sent.empty());
  EXPECT_EQ(ua.transactions().countTransactions(), 0u);
  EXPECT_EQ(sender->clientTransaction(), nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"transport error"});
}

TEST_F(RequestSenderTest, TheSenderLivesWhileItsTransactionCanReportAndNoLonger) {
  std::weak_ptr<RequestSender> weak;
  {
    // The block ends the test's own hold on the sender. From here on only its transaction can keep
    // it alive.
    auto sender = RequestSender::create(&ua, request(SipMethod::OPTIONS), owner);
    sender->send();
    weak = sender;
  }
  ASSERT_FALSE(weak.expired());
  // The sender must survive the change from the first transaction to the second, when the old one
  // lets go. The temporary from lock() holds it only until the call returns.
  answer(*weak.lock(), 401, {kChallenge});
  EXPECT_EQ(socket->sent.size(), 2u);
  answer(*weak.lock(), 200);
  EXPECT_EQ(events.back(), "response 200");
  // Timer K is zero over a reliable transport but still runs through the timer service, so the
  // clock has to be advanced, if only by nothing, for it to fire.
  clock.advance(0ms);  // timer K ends the transaction
  EXPECT_EQ(ua.transactions().countTransactions(), 0u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace corvane::test
