/*
 * Checks the SIP helpers for digest authentication and stream framing on fixed strings, without
 * opening a socket. The digest hash is pinned first against a published example, so the
 * authorization test can use the same function to compute its expected values. The framing test
 * feeds one byte stream to the reader in two pieces.
 */
#include "quillmarsh/peers/sip_wire.h"

#include <gtest/gtest.h>

namespace quillmarsh::peers {
namespace {

TEST(SipWire, DigestResponseMatchesTheRfc2617Example) {
  // RFC 2617 section 3.5.
  EXPECT_EQ(digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                           "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth",
                           "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(SipWire, AuthorizationAnswersWhatTheChallengeOffers) {
  struct Case {
    const char* challenge;
    bool withQop;
  };
  for (const Case& c : {Case{R"(Digest realm="r", nonce="n1", qop="auth")", true},
                        Case{R"(Digest realm="r", nonce="n1", qop="auth,auth-int")", true},
                        Case{R"(Digest realm="r", nonce="n1")", false}}) {
    auto challenge = parseDigestChallenge(c.challenge);
    ASSERT_TRUE(challenge) << c.challenge;
    EXPECT_EQ(challenge->realm, "r");
    EXPECT_EQ(challenge->nonce, "n1");
    auto value = digestAuthorization(*challenge, "alice", "pw", "REGISTER", "sip:d", "cn");
    // The nonce count 00000001 and client nonce cn enter the hash only when the challenge carries
    // a qop. Offered "auth,auth-int", the answer must still pick auth, since auth-int would hash
    // the body too.
    const std::string expected =
        c.withQop ? digestResponse("alice", "r", "pw", "REGISTER", "sip:d", "n1", "auth",
                                   "00000001", "cn")
                  : digestResponse("alice", "r", "pw", "REGISTER", "sip:d", "n1", "", "", "");
    EXPECT_NE(value.find("response=\"" + expected + "\""), std::string::npos) << value;
    EXPECT_EQ(value.find("qop=auth") != std::string::npos, c.withQop) << value;
  }
  EXPECT_FALSE(parseDigestChallenge(R"(Basic realm="r")"));
}

TEST(SipWire, StreamReaderCutsMessagesByContentLength) {
  // Here l is the compact form of Content-Length: its 5 bytes end with "hello", so the next byte
  // starts MESSAGE.
  const std::string first =
      "SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\nl: 5\r\n\r\nhello";
  const std::string second =
      "MESSAGE sip:a@b SIP/2.0\r\nv: SIP/2.0/TCP x;branch=z9hG4bK1\r\nContent-Length: 2\r\n\r\nhi";
  const std::string stream = "\r\n\r\n" + first + second;
  // Every way of splitting the stream in two gives the same two messages.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh reader for each cut, since it keeps unfinished bytes between appends. With the cut
    // inside "hello", the first drain yields nothing and the second yields both messages.
    SipStreamReader reader;
    std::vector<SipMessage> messages;
    reader.append(stream.substr(0, cut));
    while (auto message = reader.next()) messages.push_back(*message);
    reader.append(stream.substr(cut));
    while (auto message = reader.next()) messages.push_back(*message);
    ASSERT_EQ(messages.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(messages[0].statusCode(), 200);
    // A status line names no method, so for a response it comes from CSeq.
    EXPECT_EQ(messages[0].method(), "OPTIONS");
    EXPECT_EQ(messages[0].body, "hello");
    EXPECT_EQ(messages[1].method(), "MESSAGE");
    EXPECT_EQ(messages[1].header("Via"), "SIP/2.0/TCP x;branch=z9hG4bK1");
    EXPECT_EQ(messages[1].body, "hi");
  }
}

}  // namespace
}  // namespace quillmarsh::peers
