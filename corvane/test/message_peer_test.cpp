// Our wire text against a real registrar: a REGISTER built by OutgoingRequest goes to a private
// Kamailio over TCP, its 401 is read by parseMessage, the clone with credentials computed from the
// parsed challenge is accepted, and the 200 is read as well.
#include <corvane/parser.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include "message_test_support.h"
#include "peer_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace quillmarsh::peers;

// The received message as text again: the helper has already cut it out of the TCP stream.
std::string wireOf(const SipMessage& message) {
  std::string out = message.startLine + "\r\n";
  for (const auto& [name, value] : message.headers) out += name + ": " + value + "\r\n";
  return out + "\r\n" + message.body;
}

class KamailioRegisterMessageTest : public test::CapturedLog {};

TEST_F(KamailioRegisterMessageTest, OurRegisterIsChallengedAndAcceptedAndTheAnswersParse) {
  KamailioFixture kamailio({.users = {{"alice", "alice-secret-12"}}});
  SipTcpClient channel(kamailio.tcpPort(), 2s);
  Settings settings;
  settings.uri = URI::parse(kamailio.addressOf("alice"));
  settings.display_name = "Alice Liddell";
  UA ua(settings, nullptr);

  const auto registrar = URI::parse("sip:" + kamailio.domain());
  OutgoingRequest request(SipMethod::REGISTER, registrar, &ua, {.to_uri = ua.configuration().uri});
  const std::string branch = "z9hG4bK" + utils::createRandomToken(12);
  request.setHeader("via", "SIP/2.0/TCP " + channel.viaSentBy() + ";branch=" + branch);
  request.setHeader("contact", "<sip:alice@" + channel.viaSentBy() + ";transport=tcp>");
  request.setHeader("expires", "60");
  channel.send(request.toString());

  const auto challenged = channel.receiveFinal(5s);
  ASSERT_TRUE(challenged) << "no answer to the REGISTER\n" << kamailio.log();
  const auto challenge = parser::parseMessage(wireOf(*challenged), &ua);
  ASSERT_NE(challenge, nullptr) << wireOf(*challenged);
  EXPECT_EQ(challenge->status_code, 401);
  EXPECT_EQ(challenge->method, SipMethod::REGISTER);
  EXPECT_EQ(challenge->call_id, request.call_id);
  EXPECT_EQ(challenge->cseq, request.cseq);
  EXPECT_EQ(challenge->from_tag, request.from->getParam("tag"));
  EXPECT_EQ(challenge->via_branch, branch);
  const auto www = challenge->parseHeader("WWW-Authenticate");
  ASSERT_TRUE(www && www->isParsedData());
  const ParsedData& digest = *www->parsedData();
  ASSERT_TRUE(digest.realm && digest.nonce);
  EXPECT_EQ(*digest.realm, kamailio.domain());

  // The retry: a clone with the next sequence number, a new branch and credentials.
  const auto retry = request.clone();
  retry->cseq += 1;
  retry->setHeader("cseq", std::to_string(retry->cseq) + " REGISTER");
  const std::string retryBranch = "z9hG4bK" + utils::createRandomToken(12);
  retry->setHeader("via", "SIP/2.0/TCP " + channel.viaSentBy() + ";branch=" + retryBranch);
  retry->setHeader(
      "authorization",
      digestAuthorization(test::digestChallengeOf(digest), "alice", "alice-secret-12", "REGISTER",
                          registrar->toString(), utils::createRandomToken(8)));
  channel.send(retry->toString());

  const auto accepted = channel.receiveFinal(5s);
  ASSERT_TRUE(accepted) << "no answer to the authenticated REGISTER\n" << kamailio.log();
  const auto registered = parser::parseMessage(wireOf(*accepted), &ua);
  ASSERT_NE(registered, nullptr) << wireOf(*accepted);
  EXPECT_EQ(registered->status_code, 200) << wireOf(*accepted) << kamailio.log();
  EXPECT_EQ(registered->cseq, request.cseq + 1);
  EXPECT_EQ(registered->via_branch, retryBranch);
  const auto contact = registered->parseHeader("Contact");
  ASSERT_TRUE(contact && contact->isNameAddr()) << wireOf(*accepted);
  EXPECT_EQ(contact->nameAddr()->uri->user, "alice");
  EXPECT_TRUE(contact->nameAddr()->getParam("expires").has_value());
  EXPECT_TRUE(at(LogLevel::error).empty());
}

}  // namespace
}  // namespace corvane
