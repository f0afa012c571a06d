/*
 * Drives SIP server and client transactions on a manual clock and checks their states, the
 * messages they send and when they end. On the server side a parsed request first goes through
 * checkTransaction(), which returns true when the request needs no further handling; otherwise a
 * transaction is created for it and registers itself with the user agent, so that later copies
 * match. On the client side transactions are created, sent over a socket that opens at once, and
 * left unanswered until they time out. Time moves only through clock.advance().
 */
#include <corvane/transactions/transactions.h>

#include <gtest/gtest.h>

#include "message_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// The other requests in the server tests are made from this text by replacing the method, so they
// all share the branch z9hG4bK1111. Lines end in a bare \n here and pass through crlf() before
// parsing.
constexpr std::string_view kInvite =
    "INVITE sip:alice@pbx.example.com SIP/2.0\n"
    "Via: SIP/2.0/WSS peer.invalid;branch=z9hG4bK1111\n"
    "Max-Forwards: 70\n"
    "To: <sip:alice@pbx.example.com>\n"
    "From: <sip:bob@pbx.example.com>;tag=bobtag\n"
    "Call-ID: call-1\n"
    "CSeq: 7 INVITE\n"
    "Content-Length: 0\n\n";

class ServerTransactionTest : public RecordedAnswersTest {
 protected:
  // Each call parses a new object, so a retransmission is a separate request that matches only by
  // its content. The transport is set by hand because the request did not arrive over one.
  std::shared_ptr<IncomingRequest> incoming(std::string_view text) {
    auto request = parseRequest(crlf(text));
    request->transport = transport;
    return request;
  }
};

TEST_F(ServerTransactionTest, AnInviteIsAnswered100AndARetransmissionGetsItAgain) {
  auto invite = incoming(kInvite);
  ASSERT_FALSE(checkTransaction(ua.transactions(), invite));
  // Creating the transaction sends the 100 by itself, with no reply() call.
  auto t = InviteServerTransaction::create(&ua, transport, invite);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(statusLine(0), "SIP/2.0 100 Trying");
  EXPECT_EQ(t->state(), TransactionState::PROCEEDING);

  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(kInvite)));
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(statusLine(1), "SIP/2.0 100 Trying");

  // After a final answer a retransmission is absorbed with nothing sent.
  invite->reply(486);
  ASSERT_EQ(transport->sent.size(), 3u);
  EXPECT_EQ(t->state(), TransactionState::COMPLETED);
  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(kInvite)));
  EXPECT_EQ(transport->sent.size(), 3u);
  // No ACK ever arrives, so the completed transaction ends by its 32 second timer and leaves the
  // user agent's collection.
  clock.advance(32000ms);
  EXPECT_EQ(t->state(), TransactionState::TERMINATED);
  EXPECT_EQ(ua.transactions().countTransactions(), 0u);
}

TEST_F(ServerTransactionTest, AProvisionalAnswerIsSentAgainEvery60SecondsUntilTheFinalOne) {
  auto invite = incoming(kInvite);
  auto t = InviteServerTransaction::create(&ua, transport, invite);
  invite->reply(180);
  invite->reply(183);
  // Three messages so far: the automatic 100, then 180 and 183.
  ASSERT_EQ(transport->sent.size(), 3u);
  clock.advance(60000ms);
  ASSERT_EQ(transport->sent.size(), 4u);
  // Only the latest provisional answer is repeated, not the 180 before it.
  EXPECT_EQ(statusLine(3), "SIP/2.0 183 Session Progress");
  clock.advance(60000ms);
  EXPECT_EQ(transport->sent.size(), 5u);
  bool succeeded = false;
  // The success callback runs before reply() returns; the clock does not move in between.
  invite->reply(200, std::nullopt, {}, std::nullopt, [&] { succeeded = true; });
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(t->state(), TransactionState::ACCEPTED);
  clock.advance(31999ms);
  // Five messages plus the 200 make six: the transaction does not repeat the 200 while it stays
  // accepted.
  EXPECT_EQ(transport->sent.size(), 6u);
  EXPECT_EQ(t->state(), TransactionState::ACCEPTED);
  clock.advance(1ms);
  EXPECT_EQ(t->state(), TransactionState::TERMINATED);
}

TEST_F(ServerTransactionTest, ACancelIsAnswered481WithoutATransactionAnd200WithOne) {
  const std::string cancelText = [] {
    std::string text(kInvite);
    // Both places that name the method must change, the request line and the CSeq; the branch
    // stays, since it ties the CANCEL to its INVITE.
    text.replace(0, 6, "CANCEL");
    text.replace(text.find("7 INVITE"), 8, "7 CANCEL");
    return text;
  }();
  // With nothing to cancel, the check answers 481 itself and reports the request as dealt with.
  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(cancelText)));
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(statusLine(0), "SIP/2.0 481 Call/Transaction Does Not Exist");

  auto invite = incoming(kInvite);
  auto t = InviteServerTransaction::create(&ua, transport, invite);
  // Proceeding: answered 200 and passed on to the session.
  EXPECT_FALSE(checkTransaction(ua.transactions(), incoming(cancelText)));
  // Index 2, because index 0 is the 481 and index 1 the 100 sent when the transaction was created.
  EXPECT_EQ(statusLine(2), "SIP/2.0 200 OK");
  invite->reply(487);
  // Index 3 is the 487. After a final answer a CANCEL still gets 200, but the check now returns
  // true, so it goes no further.
  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(cancelText)));
  EXPECT_EQ(statusLine(4), "SIP/2.0 200 OK");
}

TEST_F(ServerTransactionTest, ANonInviteTransactionSendsOnly100AndFinalAnswers) {
  std::string options(kInvite);
  options.replace(0, 6, "OPTIONS");
  options.replace(options.find("7 INVITE"), 8, "7 OPTIONS");
  auto request = incoming(options);
  auto t = NonInviteServerTransaction::create(&ua, transport, request);
  EXPECT_TRUE(transport->sent.empty());
  // Absorbed silently while trying.
  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(options)));
  EXPECT_TRUE(transport->sent.empty());
  // A provisional answer other than 100 is dropped here, unlike in an INVITE transaction.
  request->reply(180);
  EXPECT_TRUE(transport->sent.empty());
  request->reply(200);
  ASSERT_EQ(transport->sent.size(), 1u);
  // Once a final answer exists, a retransmission gets it again, which makes the second message.
  EXPECT_TRUE(checkTransaction(ua.transactions(), incoming(options)));
  EXPECT_EQ(transport->sent.size(), 2u);
  // The transaction ends on a zero-delay timer, not inside reply(), which is why the
  // retransmission above still found it. After this turn the same request counts as new.
  clock.advance(0ms);
  EXPECT_EQ(t->state(), TransactionState::TERMINATED);
  EXPECT_FALSE(checkTransaction(ua.transactions(), incoming(options)));
}

TEST_F(ServerTransactionTest, TheBagKeepsKindsWithTheSameBranchApart) {
  auto invite = incoming(kInvite);
  auto a = InviteServerTransaction::create(&ua, transport, invite);
  std::string options(kInvite);
  options.replace(0, 6, "OPTIONS");
  auto b = NonInviteServerTransaction::create(&ua, transport, incoming(options));
  EXPECT_EQ(ua.transactions().countTransactions(), 2u);
  EXPECT_EQ(ua.transactions().getAll<InviteServerTransaction>().size(), 1u);
  // Lookup goes by kind as well as branch, so the INVITE transaction with the same id is not
  // returned.
  EXPECT_EQ(ua.transactions().getTransaction<NonInviteServerTransaction>("z9hG4bK1111"), b);
  EXPECT_EQ(toString(TransactionState::CONFIRMED), "TransactionState.CONFIRMED");
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// A socket that opens at once and records what is sent.
class OpenSocket final : public SIPUASocketInterface {
 public:
  // Reports the opening from inside connect(), so the transport is connected without an event
  // loop.
  void connect() override { invokeCallback(onConnect()); }
  void disconnect() override {}
  bool send(const std::string& data) override {
    sent.push_back(data);
    return true;
  }
  bool isConnecting() const override { return false; }
  const std::string& url() const override { return url_; }
  const std::string& sipUri() const override { return url_; }
  const std::string& viaTransport() const override { return via_; }
  std::vector<std::string> sent;

 private:
  std::string url_ = "wss://fake.example.com";
  std::string via_ = "WSS";
};

class ClientTransactionTest : public MessageTest {
 protected:
  void SetUp() override {
    // Relies on the socket opening immediately; the tests can send as soon as they start.
    MessageTest::SetUp();
    transport->connect();
  }
  std::shared_ptr<OutgoingRequest> request(SipMethod method) {
    return std::make_shared<OutgoingRequest>(method, URI::parse("sip:bob@pbx.example.com"), &ua);
  }

  // The clock is declared before the transport, so it is in place when the transport is built and
  // outlives it.
  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<OpenSocket> socket = std::make_shared<OpenSocket>();
  std::shared_ptr<SocketTransport> transport = std::make_shared<SocketTransport>(
      std::vector<std::shared_ptr<SIPUASocketInterface>>{socket}, RecoveryOptions{});
  std::shared_ptr<EventManager> handlers = std::make_shared<EventManager>();
};

TEST_F(ClientTransactionTest, TimersBAndFReportATimeoutAfter32Seconds) {
  int timeouts = 0;
  // Both transactions below share this handler object, so one counter collects both timeouts.
  handlers->on<EventOnRequestTimeout>([&](const EventOnRequestTimeout&) { ++timeouts; });
  auto invite =
      InviteClientTransaction::create(&ua, transport, request(SipMethod::INVITE), handlers);
  auto options =
      NonInviteClientTransaction::create(&ua, transport, request(SipMethod::OPTIONS), handlers);
  invite->send();
  options->send();
  ASSERT_EQ(socket->sent.size(), 2u);
  // The transaction's id is the branch written into the Via header of the request it sends.
  EXPECT_NE(socket->sent[0].find(";branch=" + invite->id()), std::string::npos);
  EXPECT_EQ(invite->id().substr(invite->id().size() - 7), "0000000");
  clock.advance(31999ms);
  EXPECT_EQ(timeouts, 0);
  clock.advance(1ms);
  EXPECT_EQ(timeouts, 2);
  EXPECT_EQ(invite->state(), TransactionState::TERMINATED);
  EXPECT_EQ(options->state(), TransactionState::TERMINATED);
  // Terminated transactions remove themselves, so nothing has to clear the collection.
  EXPECT_EQ(ua.transactions().countTransactions(), 0u);
}

}  // namespace
}  // namespace corvane::test
