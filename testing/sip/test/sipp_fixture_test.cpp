/*
 * Runs a real SIPp process as the answering phone behind a real Kamailio, with a small TCP client
 * as the caller. In the relay tests SIPp's contact is registered for bob before a request is sent,
 * and wait() collects SIPp's result once the reply is in. The remaining tests need no proxy and
 * cover a run that hits its time limit and one that cannot start.
 */
#include "quillmarsh/peers/sipp_fixture.h"

#include <gtest/gtest.h>

#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

TEST(SippFixture, UasAnswersAnOptionsRelayedByKamailio) {
  KamailioFixture kamailio({.users = {{"alice", "alice-" + randomHex(6)},
                                      {"bob", "bob-" + randomHex(6)}}});
  SippFixture bob({.scenario = "uas_options.xml", .role = SippRole::uas, .timeout = 20s});
  // Must come before alice's request: the proxy finds bob through this contact, and without it has
  // nowhere to relay the OPTIONS.
  kamailio.registerContact("bob", bob.contactUri("bob"));

  // alice asks for bob's options through the proxy, which wants her credentials first.
  SipTcpClient alice(kamailio.tcpPort(), 2s);
  auto reply = sendWithDigest(alice,
                              {.method = "OPTIONS",
                               .requestUri = kamailio.addressOf("bob"),
                               .from = kamailio.addressOf("alice"),
                               .to = kamailio.addressOf("bob")},
                              kamailio.user("alice"))
                   .final;
  ASSERT_TRUE(reply) << kamailio.log();
  EXPECT_EQ(reply->statusCode(), 200) << reply->startLine;
  // The To tag is the one the scenario writes: SIPp answered, not the proxy.
  EXPECT_NE(reply->header("To").value_or("").find("SIPpTag01"), std::string::npos)
      << reply->header("To").value_or("(no To)");

  const SippResult& result = bob.wait();
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_EQ(result.successfulCalls, 1) << result.summary();
  EXPECT_EQ(result.failedCalls, 0);
  // The request SIPp received is addressed to the registered contact on loopback, not to bob's
  // address in the domain, which shows that the proxy rewrote it from the registration.
  EXPECT_NE(result.messages.find("OPTIONS sip:bob@127.0.0.1"), std::string::npos);
}

// A user's number reaches that user's registration (KamailioOptions::extensions); a number
// nobody has is not found.
TEST(SippFixture, UasIsReachedByItsUsersExtension) {
  KamailioFixture kamailio(
      {.users = {{"alice", "alice-" + randomHex(6)}, {"bob", "bob-" + randomHex(6)}},
       .extensions = {{"1002", "bob"}}});
  SippFixture bob({.scenario = "uas_options.xml", .role = SippRole::uas, .timeout = 20s});
  kamailio.registerContact("bob", bob.contactUri("bob"));

  SipTcpClient alice(kamailio.tcpPort(), 2s);
  const auto ask = [&](const std::string& number) {
    return sendWithDigest(alice,
                          {.method = "OPTIONS",
                           .requestUri = "sip:" + number + "@" + kamailio.domain(),
                           .from = kamailio.addressOf("alice"),
                           .to = "sip:" + number + "@" + kamailio.domain()},
                          kamailio.user("alice"))
        .final;
  };
  // Asked while bob is registered and before the number that works, so the 404 comes from 1003
  // having no extension entry, not from a missing phone.
  const auto unknown = ask("1003");
  ASSERT_TRUE(unknown) << kamailio.log();
  EXPECT_EQ(unknown->statusCode(), 404) << unknown->startLine;
  const auto reply = ask("1002");
  ASSERT_TRUE(reply) << kamailio.log();
  EXPECT_EQ(reply->statusCode(), 200) << reply->startLine;
  EXPECT_NE(reply->header("To").value_or("").find("SIPpTag01"), std::string::npos)
      << reply->header("To").value_or("(no To)");

  const SippResult& result = bob.wait();
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // The number is gone from the request line: 1002 became bob, then bob's contact.
  EXPECT_NE(result.messages.find("OPTIONS sip:bob@127.0.0.1"), std::string::npos);
}

TEST(SippFixture, KillsAScenarioThatOutlivesItsTimeout) {
  // Nothing is sent to this one, so the scenario waits for an OPTIONS until its 300 ms run out.
  SippFixture idle({.scenario = "uas_options.xml", .role = SippRole::uas, .timeout = 300ms});
  const SippResult& result = idle.wait();
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.successfulCalls, 0);
  // A free port shows that the killed process no longer holds its socket.
  EXPECT_TRUE(loopbackPortFree(idle.localPort()));
}

TEST(SippFixture, AMissingProgramOrScenarioFailsTheStartClearly) {
  struct Case {
    SippOptions options;
    std::string message;
  };
  for (const auto& [options, message] :
       {Case{{.scenario = "uas_options.xml", .program = "/nonexistent/sipp"},
             "/nonexistent/sipp not found"},
        Case{{.scenario = "no_such_scenario.xml"}, "no scenario file"}}) {
    try {
      SippFixture sipp(options);
      // Reached only if the constructor returned; both cases expect it to throw PeerStartError
      // with the given text somewhere in its message.
      ADD_FAILURE() << "started: " << message;
    } catch (const PeerStartError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace quillmarsh::peers
