// WWW-Authenticate and Proxy-Authenticate values: the challenge slots of ParsedData, the
// fallbacks of malformed named parameters, failures, and a real challenge from Kamailio answered
// with what the rules read from it.
#include "grammar_test_support.h"

#include <corvane/grammar.h>
#include <corvane/logger.h>

#include <quillmarsh/peers/kamailio_fixture.h>
#include <quillmarsh/peers/sip_wire.h>

#include "peer_test_support.h"

#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The six slots the request sender reads, and auth_params, in one line.
std::string challengeSlots(const ParsedData& d) {
  // An unset slot prints as "-", so it can be told from a slot set to empty text, and stale has
  // three outcomes: "-", "true" and "false". The tests compare the whole line as text, so a change
  // to the order, spacing or markers here must be made in the expected strings too.
  std::string out = "realm=" + d.realm.value_or("-") + " nonce=" + d.nonce.value_or("-") +
                    " opaque=" + d.opaque.value_or("-") + " stale=" +
                    (d.stale ? (*d.stale ? "true" : "false") : "-") +
                    " algorithm=" + d.algorithm.value_or("-") + " qop=[";
  // Values are joined with a bare comma in the order they were appended. A repeated qop parameter
  // adds to the list instead of replacing it, so qop="auth", qop="auth-int,auth" prints as
  // [auth,auth-int,auth], whereas for a repeated realm the last one wins.
  for (std::size_t i = 0; i < d.qop.size(); ++i) {
    // Two appends: g++ 12 at -O3 reports a false -Wrestrict overlap for literal + std::string.
    if (i) out += ',';
    // Each element is itself optional; an unset one shows up as "?" rather than vanishing between
    // two commas.
    out += d.qop[i].value_or("?");
  }
  // The map prints its entries in input order with their names spelled as written, so Realm and
  // realm stay two entries. With no entries it prints as {}.
  out += "] auth_params=" + d.field("auth_params").toDebugString();
  return out;
}

// The members are filled by position, so their order matters to every row of the table. The slots
// text is compared exactly and has to hold for both header rules.
struct ChallengeCase {
  std::string input;
  std::string slots;
  int end;  // where the match ends (-1: the whole input); text behind it is not read
};

// GoogleTest picks this up to print the parameter of a failing row, which would otherwise appear
// as a dump of the object's bytes. The assertions below stream it too.
std::ostream& operator<<(std::ostream& os, const ChallengeCase& c) { return os << c.input; }

class Challenge : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(Challenge, FillsTheChallengeSlots) {
  const ChallengeCase& c = GetParam();
  // Both rules must give the same slots and the same end, so each row runs twice. The rule name
  // goes into the messages because the row alone does not tell which of the two runs failed.
  for (const char* rule : {"WWW_Authenticate", "Proxy_Authenticate"}) {
    const RunResult r = runRule(c.input, rule);
    // The slots are only worth comparing after a match, so a failure here leaves the test body at
    // once and the second rule is not tried.
    ASSERT_TRUE(r.ok) << c << " (" << rule << "): " << r.error;
    ASSERT_TRUE(r.value.isParsedData()) << c;
    EXPECT_EQ(r.value.parsedData(), r.data) << "the value is the parser's own record";
    EXPECT_EQ(challengeSlots(*r.data), c.slots) << c << " (" << rule << ")";
    // A negative end stands for the length of the input. The row Digest realm="a", Basic realm="b"
    // expects 16 instead: the match closes behind the quote of "a", and the comma stays unread
    // because what follows it does not parse as a parameter.
    EXPECT_EQ(r.end, c.end < 0 ? static_cast<int>(c.input.size()) : c.end) << c << " (" << rule << ")";
  }
}

// NOTE on the realm with an escaped quote: quoted texts keep their backslash escapes, as every
// quoted_string_clean of the grammar does.
INSTANTIATE_TEST_SUITE_P(
    DigestAndOtherSchemes, Challenge,
    ::testing::Values(
        ChallengeCase{R"(Digest realm="atlanta.com", nonce="84a4cc6f3082121f32b42a2187831a9e", algorithm=MD5, qop="auth")",
                      "realm=atlanta.com nonce=84a4cc6f3082121f32b42a2187831a9e opaque=- stale=- algorithm=MD5 qop=[auth] auth_params={}", -1},
        ChallengeCase{R"(DIGEST REALM="a", Nonce="n", QOP="auth")",
                      "realm=a nonce=n opaque=- stale=- algorithm=- qop=[auth] auth_params={}", -1},
        ChallengeCase{R"(digest realm="a",algorithm=md5)",
                      "realm=a nonce=- opaque=- stale=- algorithm=MD5 qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest algorithm=MD5-sess, realm="r", opaque="o")",
                      "realm=r nonce=- opaque=o stale=- algorithm=MD5-SESS qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest algorithm="md5")",
                      "realm=- nonce=- opaque=- stale=- algorithm=MD5 qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest algorithm=SHA-256x)",
                      "realm=- nonce=- opaque=- stale=- algorithm=SHA-256X qop=[] auth_params={}", -1},
        ChallengeCase{"Digest stale=TRUE",
                      "realm=- nonce=- opaque=- stale=true algorithm=- qop=[] auth_params={}", -1},
        ChallengeCase{"Digest stale=false, realm=\"r\"",
                      "realm=r nonce=- opaque=- stale=false algorithm=- qop=[] auth_params={}", -1},
        ChallengeCase{"Digest stale=maybe",
                      "realm=- nonce=- opaque=- stale=false algorithm=- qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest stale="true")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={stale: true}", -1},
        ChallengeCase{R"(Digest qop="auth,auth-int")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth,auth-int] auth_params={}", -1},
        ChallengeCase{R"(Digest qop="AUTH,Auth-Int")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth,auth-int] auth_params={}", -1},
        ChallengeCase{R"(Digest qop="auth, auth-int")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth] auth_params={qop: auth, auth-int}", -1},
        ChallengeCase{R"(Digest qop="auth,")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth] auth_params={qop: auth,}", -1},
        ChallengeCase{R"(Digest qop=auth)",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={qop: auth}", -1},
        ChallengeCase{R"(Digest qop="auth", qop="auth-int,auth")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth,auth-int,auth] auth_params={}", -1},
        ChallengeCase{R"(Digest realm="a", realm="b")",
                      "realm=b nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest realm=a, nonce=n, opaque=o)",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={realm: a, nonce: n, opaque: o}", -1},
        ChallengeCase{R"(Digest Realm=a, realm=b)",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={Realm: a, realm: b}", -1},
        ChallengeCase{R"(Digest realm="r", Foo=Bar, x="y z")",
                      "realm=r nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={Foo: Bar, x: y z}", -1},
        ChallengeCase{R"(Basic realm="WallyWorld")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={realm: WallyWorld}", -1},
        ChallengeCase{R"(Madeup realm="x", nonce="n")",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={realm: x, nonce: n}", -1},
        ChallengeCase{R"(Digest realm="a", Basic realm="b")",
                      "realm=a nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={}", 16},
        ChallengeCase{R"(Digest domain="sip:a.example.com /path", realm="r")",
                      "realm=r nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={}", -1},
        ChallengeCase{R"(Digest domain=sip:a.example.com)",
                      "realm=- nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={domain: sip}", 17},
        ChallengeCase{R"(Digest realm="a\"b")",
                      R"(realm=a\"b nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={})", 19},
        ChallengeCase{R"(Digest realm="r" trailing text)",
                      "realm=r nonce=- opaque=- stale=- algorithm=- qop=[] auth_params={}", 16}));

// The position shows how far the rule got: 0 when no scheme could start, 6 when "Digest" is read
// but the white space behind it is due, 13 when "realm=" is read and its value is due. The
// expected items are listed in byte order. Digest stands among the token characters because any
// other token may name a scheme as well.
TEST(ChallengeRule, FailsWithoutAChallengeAndNamesWhatWasExpected) {
  for (const RuleCase& c : {
           RuleCase{"WWW_Authenticate", "", false,
                    "Expected !, %, ', *, +, -, ., Digest, _, `, alphanum, ~ but found end of file", 0},
           RuleCase{"WWW_Authenticate", " Digest realm=\"a\"", false,
                    "Expected !, %, ', *, +, -, ., Digest, _, `, alphanum, ~ but found ' '", 0},
           RuleCase{"Proxy_Authenticate", "Digest", false,
                    "Expected ' ', '\\t' but found end of file", 6},
           RuleCase{"WWW_Authenticate", "Digest realm=", false,
                    "Expected !, %, ', *, +, -, ., DQUOTE, _, `, alphanum, ~ but found end of file", 13},
       }) {
    expectCase(c);
  }
}

// auth and auth-int are appended before the space behind the second comma breaks the list. The
// same text is then read again as a generic parameter, so the values turn up twice: one by one in
// qop, and as a single string in auth_params.
TEST(ChallengeRule, AQopParameterThatFailsPartWayKeepsTheValuesItAppended) {
  // The list of qop values the failed qop rule left is the one auth_param then sees.
  const RunResult r = runRule(R"(Digest qop="auth,auth-int, x")", "WWW_Authenticate");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(challengeSlots(*r.data),
            "realm=- nonce=- opaque=- stale=- algorithm=- qop=[auth,auth-int] auth_params={qop: auth,auth-int, x}");
}

// The domain parameter leaves no trace in the slots of the table above, so its rule is run
// directly here. More than one space may separate two URIs, as the first input shows.
TEST(ChallengeRule, TheDomainRuleChecksItsUrisAndTheUriRuleChoosesByTheFirstByte) {
  EXPECT_TRUE(runRule(R"(domain="sip:a.com  sip:b.com")", "domain").ok);
  EXPECT_TRUE(runRule("/a/b", "URI").ok);
  EXPECT_TRUE(runRule("http://example.com/x", "URI").ok);
  // A digit can start neither form of URI. The message names exactly the two bytes the choice
  // hangs on: a slash for a path, a letter for a scheme.
  const RunResult bad = runRule("1abc", "URI");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Expected /, ALPHA but found '1'");
  // A space alone between two URIs does not end the list well: the closing quote is missing.
  EXPECT_FALSE(runRule(R"(domain="sip:a.com ")", "domain").ok);
}

// ---- a real challenge ------------------------------------------------------------------------------

// REGISTER over TCP; the 401 of Kamailio is parsed with the grammar, and the REGISTER answered
// with credentials computed from the parsed realm, nonce, opaque and qop is accepted.
TEST(KamailioChallenge, TheParsedChallengeAnswersTheRegistrar) {
  // The sink ignores each event, which keeps the log of this exchange out of the test output.
  logger().setSink([](const LogEvent&) {});
  using namespace quillmarsh::peers;
  // The name and password must be the ones given to digestAuthorization below; the registrar
  // checks the credentials against this entry.
  KamailioFixture kamailio({.users = {{"alice", "alice-secret-7"}}});
  SipTcpClient channel(kamailio.tcpPort(), 2s);
  const std::string aor = kamailio.addressOf("alice");
  // The digest covers the request URI, so this one string serves both the request line and the
  // credentials. Two different spellings would give a response that does not verify.
  const std::string requestUri = "sip:" + kamailio.domain();
  // cseq goes into the Via branch as well as the CSeq header, so the second REGISTER is a new
  // transaction with a higher number, while Call-ID and From tag stay the same for both.
  auto registerRequest = [&](int cseq, const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Via", "SIP/2.0/TCP " + channel.viaSentBy() + ";branch=z9hG4bK-h2-" + std::to_string(cseq)},
        {"Max-Forwards", "70"},
        {"From", "<" + aor + ">;tag=h2tag"},
        {"To", "<" + aor + ">"},
        {"Call-ID", "headers2-challenge-call"},
        {"CSeq", std::to_string(cseq) + " REGISTER"},
        {"Contact", "<sip:alice@" + channel.viaSentBy() + ";transport=tcp>"},
        {"Expires", "60"}};
    // An empty string leaves the header out altogether, which is how the first REGISTER draws the
    // challenge.
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return sipRequest("REGISTER", requestUri, headers);
  };

  channel.send(registerRequest(1, ""));
  std::optional<SipMessage> challenge = channel.receiveFinal(5s);
  ASSERT_TRUE(challenge) << "no answer to the REGISTER";
  ASSERT_EQ(challenge->statusCode(), 401) << challenge->startLine;
  const std::optional<std::string> header = challenge->header("WWW-Authenticate");
  ASSERT_TRUE(header);

  const GrammarValue value = Grammar::parse(*header, "WWW_Authenticate");
  ASSERT_TRUE(value.isParsedData()) << *header;
  // d refers to the record behind value, so value has to stay alive until the credentials are
  // computed.
  const ParsedData& d = *value.parsedData();
  EXPECT_EQ(d.realm, kamailio.domain()) << *header;
  ASSERT_TRUE(d.nonce) << *header;
  // The nonce differs from run to run, so there is no literal to compare with. Finding the parsed
  // text between its quotes in the raw header shows that nothing was cut off or added.
  EXPECT_NE(header->find("nonce=\"" + *d.nonce + "\""), std::string::npos) << *header;
  // The size is asserted first because the next line indexes the list.
  ASSERT_EQ(d.qop.size(), 1u) << *header;
  EXPECT_EQ(d.qop[0], "auth");
  // Kamailio names its algorithm only when asked to; absent means MD5.
  if (header->find("algorithm=") != std::string::npos) {
    // The grammar stores this name in upper case however the header spells it (md5 becomes MD5 in
    // the table above), so one literal is enough.
    EXPECT_EQ(d.algorithm, "MD5") << *header;
  } else {
    EXPECT_FALSE(d.algorithm) << *header;
  }
  // Both an absent stale and stale=false pass. The first request carried no nonce, so there is
  // none the registrar could call stale.
  EXPECT_FALSE(d.stale.value_or(false));

  // The challenge is built from the parsed record, not from the raw header, so a wrongly read
  // realm or nonce ends in a refusal. Method and URI repeat those of the request being sent, since
  // the digest covers both.
  channel.send(registerRequest(2, digestAuthorization(test::digestChallengeOf(d), "alice",
                                                      "alice-secret-7", "REGISTER", requestUri,
                                                      "0a4f113b")));
  std::optional<SipMessage> final = channel.receiveFinal(5s);
  ASSERT_TRUE(final) << "no answer to the authenticated REGISTER";
  // The status alone does not tell why credentials were refused, so the message adds the server's
  // own log.
  EXPECT_EQ(final->statusCode(), 200) << final->startLine << "\n" << kamailio.log();
  // Removes the silent sink, which would otherwise stay in place for tests that run later.
  logger().setSink(nullptr);
}

}  // namespace
}  // namespace corvane
