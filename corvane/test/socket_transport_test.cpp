/*
 * Drives a SocketTransport over fake sockets and a manually advanced clock, checking its
 * reconnection delays, shutdown, sending and receiving without network traffic or real waiting. A
 * test builds the transport through the fixture, calls connect(), then plays the server's part by
 * opening, losing or feeding the fake socket. The transport's callbacks record what they are given
 * in the fixture, and the tests compare those records with the socket's call counters. Retries run
 * only when the clock is advanced, so a test must move it past the pending delay before expecting
 * another attempt. Where exact delays depend on chance, the random source is scripted too.
 */
#include <corvane/errors.h>
#include <corvane/timers.h>
#include <corvane/transports/socket_transport.h>
#include <corvane/transports/web_socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core_test_support.h"
#include "transport_test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::FakeSocket;

// Draws the given 32-bit values in a cycle. Math::randomDouble() takes two draws, so a pair
// stands for one r: {0xC0000000, 0} is 0.75.
class ScriptedRandomSource final : public RandomSource {
 public:
  explicit ScriptedRandomSource(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  // The index wraps, so one value serves both draws of every r: {0xFFFFFFFF} gives an r just below
  // 1 each time. The list must not be empty, because the modulo would then divide by zero.
  std::uint32_t generate() override { return values_[next_++ % values_.size()]; }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t next_ = 0;
};

class SocketTransportTest : public test::CapturedLog {
 protected:
  void makeTransport(std::vector<std::shared_ptr<SIPUASocketInterface>> sockets) {
    // Default recovery options apply, and the delays expected below depend on them. A transport
    // left from an earlier call is destroyed by this assignment, after the new one has been built.
    transport = std::make_unique<SocketTransport>(std::move(sockets), RecoveryOptions{});
    transport->setOnConnecting(
        [this](SIPUASocketInterface&, int attempts) { connectingAttempts.push_back(attempts); });
    transport->setOnConnect([this](SocketTransport&) { ++connects; });
    transport->setOnDisconnect(
        [this](SIPUASocketInterface&, const ErrorCause& cause) { causes.push_back(cause); });
    transport->setOnData(
        [this](SocketTransport&, const std::string& text) { received.push_back(text); });
  }
  // The delay of the one pending reconnection.
  std::chrono::milliseconds pendingDelay() const {
    EXPECT_EQ(clock.pending(), 1u);
    // With no timer pending this yields a zero delay, so the caller's comparison fails normally
    // instead of reading an empty optional.
    return clock.nextDue().value_or(clock.now()) - clock.now();
  }

  // Declared ahead of the transport because members are destroyed in reverse order: the transport
  // goes first, while the manual clock is still installed and alive.
  ManualTimerService clock;
  ScopedTimerService useClock{clock};
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  std::unique_ptr<SocketTransport> transport;
  std::vector<int> connectingAttempts;
  int connects = 0;
  std::vector<ErrorCause> causes;
  std::vector<std::string> received;
};

TEST_F(SocketTransportTest, ReconnectionDelaysFollowTheLadder) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> draws;
    std::vector<int> seconds;  // attempts 1, 2, ...
  };
  // floor(r × 2^k + 1) clamped to 2..30.
  const Case cases[] = {
      {"r = 0", {0u}, {2, 2, 2, 2, 2, 2, 2}},
      {"r = 0.5", {0x80000000u, 0u}, {2, 3, 5, 9, 17, 30, 30}},
      {"r = 0.75", {0xC0000000u, 0u}, {2, 4, 7, 13, 25, 30, 30}},
      {"r just below 1", {0xFFFFFFFFu}, {2, 4, 8, 16, 30, 30, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRandomSource random(std::make_shared<ScriptedRandomSource>(c.draws));
    socket = std::make_shared<FakeSocket>();
    makeTransport({socket});
    transport->connect();
    socket->open();
    ASSERT_TRUE(transport->isConnected());
    // Losing the open connection schedules attempt 1, so the loop starts with one timer already
    // pending.
    socket->lose(1006, "gone");
    for (std::size_t k = 0; k < c.seconds.size(); ++k) {
      SCOPED_TRACE(k + 1);
      EXPECT_EQ(transport->recoverAttempts(), static_cast<int>(k + 1));
      EXPECT_EQ(pendingDelay(), std::chrono::seconds(c.seconds[k]));
      const int before = socket->connectCalls;
      // Stopping one millisecond short and then stepping over the edge pins the delay from both
      // sides.
      clock.advance(pendingDelay() - 1ms);
      EXPECT_EQ(socket->connectCalls, before) << "attempt made early";
      clock.advance(1ms);
      EXPECT_EQ(socket->connectCalls, before + 1);
      EXPECT_EQ(transport->status(), TransportStatus::connecting);
      // Failing this attempt schedules the next one, which the following pass measures.
      socket->lose(500, "refused");
    }
    // The last failure leaves a retry pending. Ending the transport here clears it; otherwise the
    // next case would find two timers, and pendingDelay() expects exactly one.
    transport.reset();
  }
}

// A socket that refused the server's certificate is tried again only after the longest delay:
// a quick retry meets the same certificate. Another failure after it follows the ladder again.
TEST_F(SocketTransportTest, ARefusedCertificateWaitsTheLongestDelay) {
  // With r = 0 every step of the ladder is 2 s, so a 30 s delay can only come from the certificate
  // rule.
  ScopedRandomSource random(std::make_shared<ScriptedRandomSource>(std::vector<std::uint32_t>{0u}));
  makeTransport({socket});
  transport->connect();
  socket->lose(SIPUAWebSocket::kTlsHandshakeFailure, "TLS handshake failed: self-signed");
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].status_code, SIPUAWebSocket::kTlsHandshakeFailure);
  EXPECT_EQ(pendingDelay(), 30s);
  clock.advance(30s);
  EXPECT_EQ(socket->connectCalls, 2);
  socket->lose(SIPUAWebSocket::kTlsHandshakeFailure, "TLS handshake failed: self-signed");
  EXPECT_EQ(pendingDelay(), 30s);
  clock.advance(30s);
  socket->lose(500, "refused");
  EXPECT_EQ(pendingDelay(), 2s);
}

TEST_F(SocketTransportTest, ASuccessfulConnectionStartsTheLadderAgain) {
  ScopedRandomSource random(
      std::make_shared<ScriptedRandomSource>(std::vector<std::uint32_t>{0xFFFFFFFFu}));
  makeTransport({socket});
  transport->connect();
  socket->open();
  socket->lose(1006, "gone");
  clock.advance(2s);
  socket->lose(500, "refused");
  // This is attempt 2: an r just below 1 gives floor(4.99… + 1 − 1) = 4 at most below the next
  // whole number, against 2 s for attempt 1.
  EXPECT_EQ(pendingDelay(), 4s);
  clock.advance(4s);
  // The first connect() reports attempt 0; the retries count up from 1.
  EXPECT_EQ(connectingAttempts, (std::vector<int>{0, 1, 2}));
  socket->open();
  EXPECT_EQ(transport->recoverAttempts(), 0);
  EXPECT_EQ(clock.pending(), 0u);
  socket->lose(1006, "gone again");
  // Back to attempt 1. Had the count carried on, attempt 3 would wait 8 s.
  EXPECT_EQ(pendingDelay(), 2s);
}

TEST_F(SocketTransportTest, DisconnectDuringAPendingRetryEndsReconnection) {
  makeTransport({socket});
  transport->connect();
  socket->open();
  socket->lose(1006, "gone");
  ASSERT_EQ(clock.pending(), 1u);
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].status_code, 1006);
  EXPECT_EQ(causes[0].cause, "error");
  EXPECT_EQ(causes[0].reason_phrase, "gone");

  transport->disconnect();
  EXPECT_EQ(clock.pending(), 0u) << "the pending retry is cancelled";
  EXPECT_EQ(socket->disconnectCalls, 1);
  ASSERT_EQ(causes.size(), 2u) << "the socket's own close report is not passed on";
  EXPECT_EQ(causes[1].status_code, 0);
  EXPECT_EQ(causes[1].cause, "disconnect");
  EXPECT_EQ(causes[1].reason_phrase, "close by local");
  EXPECT_EQ(transport->recoverAttempts(), 0);
  EXPECT_EQ(transport->status(), TransportStatus::disconnected);

  // The first retry is due after 2 s whatever r is, since r × 2 + 1 stays below 3, so 60 s would
  // certainly have reached it.
  clock.advance(60s);
  EXPECT_EQ(socket->connectCalls, 1) << "no attempt after the owner closed the transport";
}

// Two close reports in a row start two timers; the earlier one is not cancelled by disconnect()
// but does nothing when it fires.
TEST_F(SocketTransportTest, AnEarlierRetryThatFiresAfterDisconnectDoesNothing) {
  makeTransport({socket});
  transport->connect();
  socket->open();
  socket->lose(1006, "gone");
  socket->lose(1006, "gone twice");
  ASSERT_EQ(clock.pending(), 2u);
  transport->disconnect();
  EXPECT_EQ(clock.pending(), 1u);
  // Moves well past the remaining timer's due time, so that it really fires and the checks below
  // see its effect.
  clock.advance(60s);
  EXPECT_EQ(socket->connectCalls, 1);
  EXPECT_EQ(transport->status(), TransportStatus::disconnected);
}

TEST_F(SocketTransportTest, SendsOnlyWhileConnected) {
  makeTransport({socket});
  transport->connect();
  EXPECT_FALSE(transport->send(std::string("OPTIONS sip:x SIP/2.0\r\n\r\n")));
  EXPECT_EQ(at(LogLevel::error),
            std::vector<std::string>{
                "unable to send message, transport is not connected. Current state is "
                "TransportStatus.connecting"});
  EXPECT_TRUE(socket->sent.empty()) << "nothing is queued";
  socket->open();
  EXPECT_TRUE(transport->send(std::string("REGISTER")));
  // A message goes as its wire text.
  struct Message {
    std::string toString() const { return "OPTIONS sip:alice@h SIP/2.0\r\n\r\n"; }
  };
  EXPECT_TRUE(transport->send(Message{}));
  // Comparing the whole list also shows that the message refused before the connection opened was
  // not sent later.
  EXPECT_EQ(socket->sent,
            (std::vector<std::string>{"REGISTER", "OPTIONS sip:alice@h SIP/2.0\r\n\r\n"}));
}

TEST_F(SocketTransportTest, ATransportThatEndsClosesItsConnection) {
  makeTransport({socket});
  transport->connect();
  socket->open();
  // The fixture still holds its own pointer to the socket, so the socket outlives the transport
  // and can be inspected.
  transport.reset();
  EXPECT_EQ(socket->disconnectCalls, 1);
  EXPECT_FALSE(socket->onDisconnect()) << "the socket no longer calls into the ended transport";
}

TEST_F(SocketTransportTest, ASecondConnectWhileConnectingOnlyLogs) {
  makeTransport({socket});
  transport->connect();
  transport->connect();
  EXPECT_EQ(socket->connectCalls, 1);
  // The ignored second call does not reach the connecting callback either.
  EXPECT_EQ(connectingAttempts, std::vector<int>{0});
  const auto debug = at(LogLevel::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Transport is connecting"), debug.end());
}

TEST_F(SocketTransportTest, TheOwnerMayCloseTheTransportFromItsConnectingCallback) {
  makeTransport({socket});
  // Replaces the fixture's recording callback. It runs before the socket is told to connect, so
  // the transport has to notice the disconnect when the callback returns; the zero connect count
  // below checks that.
  transport->setOnConnecting([this](SIPUASocketInterface&, int) { transport->disconnect(); });
  transport->connect();
  EXPECT_EQ(socket->connectCalls, 0);
  EXPECT_EQ(transport->status(), TransportStatus::disconnected);
}

TEST_F(SocketTransportTest, KeepAlivesAreDroppedAndBytesBecomeText) {
  makeTransport({socket});
  transport->connect();
  socket->open();
  socket->receive(std::string("\r\n"));
  socket->receive(std::vector<std::uint8_t>{'\r', '\n'});
  // The bytes 72 and 105 are "Hi", the first entry expected below. The two CRLF messages before
  // it, one text and one binary, leave no entry.
  socket->receive(std::vector<std::uint8_t>{72, 105});
  socket->receive(std::string("SIP/2.0 200 OK\r\n\r\n"));
  // UTF-8 bytes stay the same bytes.
  socket->receive(std::vector<std::uint8_t>{0xC3, 0xA9});
  EXPECT_EQ(received, (std::vector<std::string>{"Hi", "SIP/2.0 200 OK\r\n\r\n", "\xC3\xA9"}));
}

TEST_F(SocketTransportTest, AFailedSocketIsNotChosenAgainUntilAllHaveFailed) {
  // Several seeds vary the random choice of the first socket; the expectations are written in
  // terms of first and other, so they hold whichever is picked.
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    ScopedRandomSource random(std::make_shared<SeededRandomSource>(seed));
    auto a = std::make_shared<FakeSocket>("wss://a");
    auto b = std::make_shared<FakeSocket>("wss://b");
    makeTransport({a, b});
    transport->connect();
    auto* first = static_cast<FakeSocket*>(&transport->socket());
    auto* other = first == a.get() ? b.get() : a.get();
    first->lose(1006, "gone");
    // Enough for any seed, because the first retry always waits 2 s.
    clock.advance(2s);
    EXPECT_EQ(&transport->socket(), other);
    EXPECT_EQ(other->connectCalls, 1);
    // Both failed: both are ready again and one is picked.
    other->lose(1006, "gone");
    // The longest possible delay, so the second retry has fired whatever the seed drew.
    clock.advance(30s);
    EXPECT_EQ(transport->sockets()[0].status, SocketStatus::ready);
    EXPECT_EQ(transport->sockets()[1].status, SocketStatus::ready);
    // One initial attempt and two retries; which socket took the third depends on the seed.
    EXPECT_EQ(a->connectCalls + b->connectCalls, 3);
    transport.reset();
  }
}

TEST_F(SocketTransportTest, AnEmptySocketListIsRefused) {
  try {
    SocketTransport empty({}, RecoveryOptions{});
    // Reached only if the constructor did not throw; it records a failure, since the catch block
    // with the real check would be skipped.
    ADD_FAILURE() << "accepted";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "invalid argument: Must recieve atleast 1 web socket");
  }
  EXPECT_EQ(toString(TransportStatus::disconnected), "TransportStatus.disconnected");
  EXPECT_EQ(toString(SocketStatus::error), "SocketStatus.error");
}

}  // namespace
}  // namespace corvane
