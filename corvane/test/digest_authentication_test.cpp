// Digest computations against fixed vectors: RFC 2617's own example, and SIP requests whose
// digests were computed apart from this code (printf '%s' ... | md5sum).
#include <corvane/digest_authentication.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <gtest/gtest.h>

#include <deque>

#include "core_test_support.h"

namespace corvane {

// Lets a test set the nonce counter directly, so the 32-bit limit can be reached without billions
// of calls. It is declared in corvane itself, outside test and the unnamed namespace; moved inside
// either, it would be a different type, and a friend declaration naming
// corvane::DigestAuthenticationTestPeer would no longer cover it.
struct DigestAuthenticationTestPeer {
  // The value stands for the last count used: the next successful authenticate() sends one more
  // than nc.
  static void setNonceCount(DigestAuthentication& auth, std::int64_t nc) { auth.nc_ = nc; }
};

namespace test {
namespace {

// md5("alice:quillmarsh.test:alice-secret-12")
constexpr const char* kAliceHa1 = "0565fc76a59d551858b72e4c0d233a51";

// Hands out the given client nonces in turn.
DigestAuthentication::CnonceSource cnonces(std::deque<std::string> values) {
  // The lambda owns its deque and is mutable because each call shortens it. Give at least as many
  // values as the object under test will draw, since front() on an empty deque is undefined.
  return [values = std::move(values)]() mutable {
    // Copied before the pop, which destroys the element that front() refers to.
    std::string next = values.front();
    values.pop_front();
    return next;
  };
}

// Holds a plain password but neither realm nor HA1, so the HA1 is computed from whatever realm the
// challenge names. The stored-HA1 rows below fill in the last two fields instead.
Credentials alice() {
  return Credentials{"alice", "alice-secret-12", std::nullopt, std::nullopt};
}

// A qop of nullopt means the server offered none, which selects the older digest without cnonce
// and nc. An algorithm of nullopt is answered as MD5. Opaque and stale stay unset; tests that need
// them change the returned copy.
Challenge challenge(std::optional<std::vector<std::string>> qop,
                    std::optional<std::string> algorithm = std::nullopt) {
  Challenge c;
  c.algorithm = std::move(algorithm);
  c.realm = "quillmarsh.test";
  c.nonce = "4f2d9c";
  c.qop = std::move(qop);
  return c;
}

// The base fixture supplies the captured log: lines holds the messages and at(level) picks out
// those of one level.
class DigestAuthenticationTest : public CapturedLog {};

// The request target is passed as plain text here, as "/dir/index.html" is no SIP URI. Comparing
// the whole header pins the order of the parameters and their quoting too: algorithm, qop and nc
// stand bare, the other values in quotes.
TEST_F(DigestAuthenticationTest, Rfc2617ExampleGivesTheRfcResponseInTheFixedOrder) {
  DigestAuthentication auth(Credentials{"Mufasa", "Circle Of Life", std::nullopt, std::nullopt},
                            cnonces({"0a4f113b"}));
  Challenge c;
  c.realm = "testrealm@host.com";
  c.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  c.opaque = "5ccc069c403ebaf9f0171e9517f40e41";
  c.qop = std::vector<std::string>{"auth"};
  ASSERT_TRUE(
      auth.authenticate(SipMethod::GET, c, std::string_view("/dir/index.html"), std::nullopt));
  EXPECT_EQ(auth.toString(),
            "Digest algorithm=MD5, username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
            "response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, cnonce=\"0a4f113b\", "
            "nc=00000001");
  EXPECT_EQ(auth.ha1(), "939e7578ed9e3c518a452acee763bce9");
}

// One request and the complete header it must give. The loop also checks each row against
// kAliceHa1, so a new row needs credentials and a realm that lead to that HA1.
struct Vector {
  const char* name;
  Credentials credentials;
  Challenge challenge;
  SipMethod method;
  const char* uri;
  // nullopt is a request without a body and "" one with an empty body. Both must hash as empty
  // text under auth-int, which is why two rows below expect the same response, eb1fefb4...
  std::optional<std::string> body;
  const char* header;
};

TEST_F(DigestAuthenticationTest, SipVectorsGiveTheExactHeader) {
  // Stale is set to false rather than left out, to show that a value which is present is echoed
  // even when it is false.
  Challenge staleNoQop = challenge(std::nullopt);
  staleNoQop.stale = false;
  staleNoQop.opaque = "op4";
  // Naming MD5 must change nothing. This challenge with the stored HA1 gives 2a316215..., the same
  // response that the nonce count test gets from the plain password and a challenge naming no
  // algorithm.
  Challenge md5Named = challenge(std::vector<std::string>{"auth"}, "MD5");
  const Vector vectors[] = {
      {"auth-int is preferred and hashes the body", alice(),
       challenge(std::vector<std::string>{"auth", "auth-int"}), SipMethod::MESSAGE,
       "sip:bob@quillmarsh.test", "hello bob",
       "Digest algorithm=MD5, username=\"alice\", realm=\"quillmarsh.test\", nonce=\"4f2d9c\", "
       "uri=\"sip:bob@quillmarsh.test\", response=\"6747470996a11c9c64c0c784349b364a\", "
       "qop=auth-int, cnonce=\"k3m9x2q7w1ab\", nc=00000001"},
      {"auth-int without a body hashes the empty text", alice(),
       challenge(std::vector<std::string>{"auth-int"}), SipMethod::OPTIONS,
       "sip:bob@quillmarsh.test", std::nullopt,
       "Digest algorithm=MD5, username=\"alice\", realm=\"quillmarsh.test\", nonce=\"4f2d9c\", "
       "uri=\"sip:bob@quillmarsh.test\", response=\"eb1fefb41ee2ba5dccaae4503c76a190\", "
       "qop=auth-int, cnonce=\"k3m9x2q7w1ab\", nc=00000001"},
      {"auth-int with an empty body", alice(), challenge(std::vector<std::string>{"auth-int"}),
       SipMethod::OPTIONS, "sip:bob@quillmarsh.test", "",
       "Digest algorithm=MD5, username=\"alice\", realm=\"quillmarsh.test\", nonce=\"4f2d9c\", "
       "uri=\"sip:bob@quillmarsh.test\", response=\"eb1fefb41ee2ba5dccaae4503c76a190\", "
       "qop=auth-int, cnonce=\"k3m9x2q7w1ab\", nc=00000001"},
      {"no qop: no qop, cnonce or nc; opaque and stale echoed", alice(), staleNoQop,
       SipMethod::REGISTER, "sip:quillmarsh.test", std::nullopt,
       "Digest algorithm=MD5, username=\"alice\", realm=\"quillmarsh.test\", nonce=\"4f2d9c\", "
       "uri=\"sip:quillmarsh.test\", response=\"de9bb19ef277cb98f8b2dcfc29cafdb7\", "
       "opaque=\"op4\", stale=false"},
      {"a stored HA1 answers its own realm",
       Credentials{"alice", std::nullopt, "quillmarsh.test", kAliceHa1}, md5Named,
       SipMethod::REGISTER, "sip:quillmarsh.test", std::nullopt,
       "Digest algorithm=MD5, username=\"alice\", realm=\"quillmarsh.test\", nonce=\"4f2d9c\", "
       "uri=\"sip:quillmarsh.test\", response=\"2a3162154abb1d6a7e81b528fee2dae4\", qop=auth, "
       "cnonce=\"k3m9x2q7w1ab\", nc=00000001"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // A new object for each row starts the count afresh, so the rows that carry nc expect 00000001
    // whatever their place in the table.
    DigestAuthentication auth(v.credentials, cnonces({"k3m9x2q7w1ab"}));
    ASSERT_TRUE(auth.authenticate(v.method, v.challenge, URI::parse(v.uri), v.body));
    EXPECT_EQ(auth.toString(), v.header);
    // Holds for both ways to an HA1: computed from name, realm and password, or taken as stored.
    EXPECT_EQ(auth.ha1(), kAliceHa1);
  }
}

// Under auth-int the A2 is method, URI and the MD5 of the body, so the debug line shows the hash
// of "hello bob" and not its text. Under auth, or with no qop, the A2 ends at the URI.
TEST_F(DigestAuthenticationTest, TheBodyAndTheA2AreLoggedButNoSecret) {
  DigestAuthentication auth(alice(), cnonces({"k3m9x2q7w1ab"}));
  ASSERT_TRUE(auth.authenticate(SipMethod::MESSAGE, challenge(std::vector<std::string>{"auth-int"}),
                                URI::parse("sip:bob@quillmarsh.test"), "hello bob"));
  EXPECT_EQ(at(LogLevel::debug), (std::vector<std::string>{"authenticate() | using qop=auth-int "
                                                           "[a2:MESSAGE:sip:bob@quillmarsh.test:"
                                                           "2ada722d091bd89a3671199a05a87f2e]",
                                                           "authenticate() | response generated"}));
  DigestAuthentication plain(alice(), cnonces({"c1", "c2"}));
  ASSERT_TRUE(plain.authenticate(SipMethod::REGISTER, challenge(std::vector<std::string>{"auth"}),
                                 URI::parse("sip:quillmarsh.test"), std::nullopt));
  ASSERT_TRUE(plain.authenticate(SipMethod::REGISTER, challenge(std::nullopt),
                                 URI::parse("sip:quillmarsh.test"), std::nullopt));
  // Both objects write to one log. Entries 0 and 1 came from the first object; each further call
  // adds a "using qop" line and a "response generated" line, so the two A2 lines of plain are
  // entries 2 and 4.
  const auto debug = at(LogLevel::debug);
  EXPECT_EQ(debug.at(2), "authenticate() | using qop=auth [a2:REGISTER:sip:quillmarsh.test]");
  EXPECT_EQ(debug.at(4), "authenticate() | using qop=null [a2:REGISTER:sip:quillmarsh.test]");
  // Searches the captured messages of every level, not just debug, for the password and for the
  // HA1, which is as good as the password within its realm.
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find("alice-secret-12"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(kAliceHa1), std::string::npos) << line.message;
  }
}

TEST_F(DigestAuthenticationTest, TheNonceCountRunsOnWithANewCnonceAndWrapsTo1) {
  // One client nonce for each of the four calls. The first value returns for the third and fourth,
  // so that after the wrap the inputs are exactly those of the first call.
  DigestAuthentication auth(
      alice(), cnonces({"k3m9x2q7w1ab", "secondcnonce", "k3m9x2q7w1ab", "k3m9x2q7w1ab"}));
  const auto uri = URI::parse("sip:quillmarsh.test");
  const Challenge c = challenge(std::vector<std::string>{"auth"});
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, c, uri, std::nullopt));
  EXPECT_EQ(auth.ncHex(), "00000001");
  EXPECT_EQ(auth.response(), "2a3162154abb1d6a7e81b528fee2dae4");
  // The same server nonce is answered again: the count goes on to 2 while the cnonce is drawn
  // anew, and both enter the response.
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, c, uri, std::nullopt));
  EXPECT_EQ(auth.ncHex(), "00000002");
  EXPECT_EQ(auth.cnonce(), "secondcnonce");
  EXPECT_EQ(auth.response(), "7f433a96f1aa45ec547321baa98b9642");

  // 4294967294 is fffffffe in hex, so the next call uses ffffffff, the largest count that fits the
  // eight digits of nc. The call after that must start again at 1, not at 0.
  DigestAuthenticationTestPeer::setNonceCount(auth, 4294967294);
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, c, uri, std::nullopt));
  EXPECT_EQ(auth.ncHex(), "ffffffff");
  EXPECT_EQ(auth.response(), "708d8b8c1a0ae77cb2700b1f5a197978");
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, c, uri, std::nullopt));
  EXPECT_EQ(auth.nc(), 1);
  EXPECT_EQ(auth.ncHex(), "00000001");
  // Equal to the very first response, since cnonce and count are again the same.
  EXPECT_EQ(auth.response(), "2a3162154abb1d6a7e81b528fee2dae4");
}

// Counts what is drawn from it, to show where the client nonce comes from.
class CountingSource final : public RandomSource {
 public:
  // Repeatable but varied: multiplying by an odd number modulo 2^32 gives a different result for
  // each draw until the counter itself wraps. The first draw returns 2654435761, the second
  // 1013904226.
  std::uint32_t generate() override { return ++draws * 2654435761u; }
  std::uint32_t draws = 0;
};

TEST_F(DigestAuthenticationTest, TheDefaultCnonceIs12CharactersFromTheStacksRandomSource) {
  // The test keeps its own pointer so that it can read draws after the source has been handed
  // over. The source is installed before auth is built without a cnonce source, which makes auth
  // fall back on the default one.
  auto source = std::make_shared<CountingSource>();
  ScopedRandomSource installed(source);
  DigestAuthentication auth(alice());
  const auto uri = URI::parse("sip:quillmarsh.test");
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, challenge(std::vector<std::string>{"auth"}),
                                uri, std::nullopt));
  const std::string first = auth.cnonce();
  // A lower bound, not an exact count, so a generator that discards some draws would pass as well.
  EXPECT_GE(source->draws, 12u);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  ASSERT_TRUE(auth.authenticate(SipMethod::REGISTER, challenge(std::vector<std::string>{"auth"}),
                                uri, std::nullopt));
  EXPECT_NE(auth.cnonce(), first);
}

// The log field is the full text of the one error message expected for the row.
struct Refusal {
  const char* name;
  Credentials credentials;
  Challenge challenge;
  const char* log;
};

TEST_F(DigestAuthenticationTest, UnanswerableChallengesAreRefusedWithTheirReason) {
  Challenge noNonce = challenge(std::nullopt);
  noNonce.nonce.reset();
  Challenge noRealm = challenge(std::nullopt);
  noRealm.realm.reset();
  // An HA1 has the realm hashed into it, so a stored one cannot answer for another realm. Only
  // with the plain password could a new HA1 be computed.
  Challenge otherRealm = challenge(std::nullopt);
  otherRealm.realm = "elsewhere.test";
  const Refusal refusals[] = {
      {"MD5-sess", alice(), challenge(std::nullopt, "MD5-SESS"),
       "authenticate() | challenge with Digest algorithm different than \"MD5\", authentication "
       "aborted"},
      {"no nonce", alice(), noNonce,
       "authenticate() | challenge without Digest nonce, authentication aborted"},
      {"no realm", alice(), noRealm,
       "authenticate() | challenge without Digest realm, authentication aborted"},
      {"no secret", Credentials{"alice", std::nullopt, "quillmarsh.test", std::nullopt},
       challenge(std::nullopt),
       "authenticate() | no plain SIP password nor ha1 provided, authentication aborted"},
      {"HA1 of another realm", Credentials{"alice", std::nullopt, "quillmarsh.test", kAliceHa1},
       otherRealm,
       "authenticate() | no plain SIP password, and stored \"realm\" does not match the given "
       "\"realm\", cannot authenticate [stored:\"quillmarsh.test\", given:\"elsewhere.test\"]"},
      {"only an unknown qop", alice(), challenge(std::vector<std::string>{"auth-conf"}),
       "authenticate() | challenge without Digest qop different than \"auth\" or \"auth-int\", "
       "authentication aborted"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The log lives in the fixture and would otherwise still hold the errors of earlier rows,
    // while the check below expects exactly one.
    lines.clear();
    DigestAuthentication auth(r.credentials, cnonces({"k3m9x2q7w1ab"}));
    EXPECT_FALSE(auth.authenticate(SipMethod::REGISTER, r.challenge,
                                   URI::parse("sip:quillmarsh.test"), std::nullopt));
    EXPECT_EQ(at(LogLevel::error), std::vector<std::string>{r.log});
    // A refused challenge uses up no nonce count.
    EXPECT_EQ(auth.nc(), 0);
  }
}

TEST_F(DigestAuthenticationTest, CredentialsAndChallengesAreReadFromMaps) {
  // The realm key is present but holds an empty GrammarValue, which must read the same as a
  // missing key such as ha1.
  const Credentials credentials = Credentials::fromMap(
      GrammarMap{{"username", "alice"}, {"password", "pw"}, {"realm", GrammarValue()}});
  EXPECT_EQ(credentials.username, "alice");
  EXPECT_EQ(credentials.password, "pw");
  EXPECT_FALSE(credentials.realm);
  EXPECT_FALSE(credentials.ha1);

  const Challenge c =
      Challenge::fromMap(GrammarMap{{"algorithm", "MD5"},
                                    {"realm", "quillmarsh.test"},
                                    {"nonce", "n1"},
                                    {"stale", GrammarValue(true)},
                                    {"qop", GrammarValue::list("auth", "auth-int")}});
  EXPECT_EQ(c.algorithm, "MD5");
  EXPECT_EQ(c.realm, "quillmarsh.test");
  EXPECT_EQ(c.nonce, "n1");
  EXPECT_FALSE(c.opaque);
  EXPECT_EQ(c.stale, true);
  EXPECT_EQ(c.qop, (std::vector<std::string>{"auth", "auth-int"}));
  // A missing qop must stay absent rather than become an empty list, because absence is what
  // selects the digest without qop. For stale the check is on presence as well: a stored false
  // would fail it.
  EXPECT_FALSE(Challenge::fromMap(GrammarMap{}).qop);
  EXPECT_FALSE(Challenge::fromMap(GrammarMap{}).stale);
}

TEST(CalculateMD5Test, GivesLowerCaseHexOfTheUtf8Bytes) {
  // The digest of empty text is also what auth-int uses for a request without a body.
  EXPECT_EQ(utils::calculateMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // printf '%s' 'grüße' | md5sum
  EXPECT_EQ(utils::calculateMD5("gr\xC3\xBC\xC3\x9F"
                                "e"),
            "fee40dc24d0ad6a90c608052aa4e9e66");
}

}  // namespace
}  // namespace test
}  // namespace corvane
