/*
 * Checks the stack's small helpers against fixed inputs: lookups of SIP methods, reason phrases
 * and failure causes, header names, escaping, target normalisation, number tests, random values
 * and error types. The tests are independent and need no fixture. Failed lookups and unusable text
 * are reported through nullopt, a null pointer or an empty phrase, not by throwing. Tests that
 * need known random values install a source through ScopedRandomSource, which gives the former
 * source back when its scope ends.
 */
#include <corvane/constants.h>
#include <corvane/errors.h>
#include <corvane/random.h>
#include <corvane/uri.h>
#include <corvane/utils.h>

#include <gtest/gtest.h>

#include <set>

#include "core_test_support.h"

namespace corvane {
namespace {

TEST(SipMethodHelperTest, NamesAndLookup) {
  EXPECT_EQ(SipMethodHelper::fromString("invite"), SipMethod::INVITE);
  // PUBLISH is a real SIP method but not one this lookup knows, so it gives nullopt just as a
  // missing name does.
  EXPECT_EQ(SipMethodHelper::fromString("PUBLISH"), std::nullopt);
  EXPECT_EQ(SipMethodHelper::fromString(std::nullopt), std::nullopt);
  EXPECT_EQ(SipMethodHelper::getName(SipMethod::UPDATE), "UPDATE");
  EXPECT_EQ(toString(SipMethod::SUBSCRIBE), "SipMethod.SUBSCRIBE");
}

TEST(ReasonPhraseTest, TableAndGaps) {
  EXPECT_EQ(reasonPhrases().size(), 72u);
  EXPECT_EQ(REASON_PHRASE(100), "Trying");
  EXPECT_EQ(REASON_PHRASE(489), "Bad Event");
  EXPECT_EQ(REASON_PHRASE(500), "Corvane Internal Error");
  EXPECT_EQ(REASON_PHRASE(606), "Not Acceptable");
  // Gaps inside the table and numbers outside the SIP range alike give an empty phrase.
  for (int missing : {201, 409, 490, 601, 0, 99999})
    EXPECT_EQ(REASON_PHRASE(missing), "") << missing;
}

TEST(SipErrorCausesTest, CausesOfCodes) {
  EXPECT_EQ(utils::sipErrorCause(486), "Busy");
  EXPECT_EQ(utils::sipErrorCause(408), "Unavailable");
  EXPECT_EQ(utils::sipErrorCause(407), "Authentication Error");
  // A code that belongs to no cause falls back to this general text.
  EXPECT_EQ(utils::sipErrorCause(500), "SIP Failure Code");
  std::set<int> seen;
  for (const SipErrorCause& entry : SIP_ERROR_CAUSES()) {
    // insert() reports false for a code already in the set, so a code listed twice fails here;
    // listed under two causes, it would have two answers.
    for (int code : entry.codes) EXPECT_TRUE(seen.insert(code).second) << code;
  }
  EXPECT_EQ(SIP_ERROR_CAUSES().size(), 8u);
}

// Underscores become hyphens and each part gets a capital, so "x-uuid" gives "X-Uuid". Call-ID,
// CSeq and WWW-Authenticate have spellings that this rule alone would not give. Empty parts are
// kept, as "a--b" shows.
TEST(HeaderizeTest, CanonicalNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"call_id", "Call-ID"},
      {"cseq", "CSeq"},
      {"www-authenticate", "WWW-Authenticate"},
      {"proxy-authenticate", "Proxy-Authenticate"},
      {"CONTENT_TYPE", "Content-Type"},
      {"x-uuid", "X-Uuid"},
      {"-", "-"},
      {"a--b", "A--B"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utils::headerize(in), out) << in;
}

TEST(EscapeUserTest, EscapesOnce) {
  // An escape already present stays as it is: "%40" must not turn into "%2540".
  EXPECT_EQ(utils::escapeUser("al%40ice"), "al%40ice");
  EXPECT_EQ(utils::escapeUser("al ice"), "al%20ice");
  EXPECT_EQ(utils::escapeUser("+1:2?3/4@x"), "+1:2?3/4%40x");
}

// Among the refused inputs, "%C3" is a lead byte without its continuation, and "%ED%A0%80" encodes
// the surrogate U+D800, which UTF-8 forbids.
TEST(DecodeURIComponentTest, StrictAboutEscapes) {
  EXPECT_EQ(utils::decodeURIComponent("a%20b"), "a b");
  EXPECT_EQ(utils::decodeURIComponent("%C3%A9"), "\xC3\xA9");
  // A malformed escape or bytes that are not UTF-8 leave the text unchanged, never throw.
  for (const char* bad : {"%", "%2", "%zz", "%C3", "%FF%FE", "%ED%A0%80"}) {
    EXPECT_EQ(utils::decodeURIComponent(bad), bad) << bad;
    // This form tells a failure apart from text that had nothing to decode; the plain form returns
    // the input in both cases.
    EXPECT_EQ(utils::tryDecodeURIComponent(bad), std::nullopt) << bad;
  }
}

TEST(NormalizeTargetTest, Targets) {
  struct Case {
    const char* target;
    std::optional<std::string_view> host;
    // No value means that the target must be refused with a null pointer.
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"alice", "pbx.example.com", "sip:alice@pbx.example.com"},
      {"alice", std::nullopt, std::nullopt},
      {"sip:alice@pbx.example.com", std::nullopt, "sip:alice@pbx.example.com"},
      {"alice@pbx.example.com", std::nullopt, "sip:alice@pbx.example.com"},
      {"tel:+1-555-010-0199", "pbx.example.com", "sip:+15550100199@pbx.example.com"},
      {"(555) 0100", "pbx.example.com", "sip:(555)%200100@pbx.example.com"},
      {"555 0100", "pbx.example.com", "sip:555%200100@pbx.example.com"},
      {"a@b@pbx.example.com", std::nullopt, "sip:a%40b@pbx.example.com"},
      {"alice@", std::nullopt, std::nullopt},
      {"sip:carol@pbx.example.com;transport=ws", std::nullopt,
       "sip:carol@pbx.example.com;transport=ws"},
      // Anything the URI does not take ends the target: refused, never dialled cut short.
      {"carol@pbx\r\nX-Evil: 1", std::nullopt, std::nullopt},
      {"sip:carol@pbx\nX-Evil: 1", "pbx.example.com", std::nullopt},
      {"carol@pbx.example.com\r", std::nullopt, std::nullopt},
      {"carol@pbx.example.com ", std::nullopt, std::nullopt},
      {"carol@pbx.example.com>", std::nullopt, std::nullopt},
      {"carol@pbx.example.com:5060:7", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto uri = utils::normalizeTarget(c.target, c.host);
    if (!c.uri) {
      EXPECT_EQ(uri, nullptr) << c.target;
    } else {
      ASSERT_NE(uri, nullptr) << c.target;
      EXPECT_EQ(uri->toString(), *c.uri) << c.target;
    }
  }
}

TEST(UtilsTest, NumbersAndStatusTests) {
  // Spaces around a number are accepted; a space inside it, as in "1 2" below, is not.
  for (const char* yes : {"12", "1.5", "1e3", " 7 ", "-3"})
    EXPECT_TRUE(utils::isDecimal(yes)) << yes;
  for (const char* no : {"12a", "", "nan", "1 2"}) EXPECT_FALSE(utils::isDecimal(no)) << no;
  EXPECT_FALSE(utils::isDecimal(std::nullopt));
  EXPECT_FALSE(utils::isDecimal(std::nan("")));
  EXPECT_TRUE(utils::isDecimal(2.5));
  EXPECT_TRUE(utils::test100("100"));
  // The status tests want exactly three digits, so "1000" fails here and "18" fails below.
  EXPECT_FALSE(utils::test100("1000"));
  EXPECT_TRUE(utils::test1XX("183"));
  EXPECT_FALSE(utils::test1XX("18"));
  EXPECT_TRUE(utils::test2XX("202"));
  EXPECT_FALSE(utils::test2XX("302"));
  // The length is in bytes: three letters and the three bytes of the euro sign make 6.
  EXPECT_EQ(utils::str_utf8_length("abc\xE2\x82\xAC"), 6u);
}

TEST(RandomTest, TokensTagsAndUuids) {
  const std::string token = utils::createRandomToken(15);
  EXPECT_EQ(token.size(), 15u);
  for (char c : token) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << token;
  EXPECT_EQ(utils::newTag().size(), 10u);
  EXPECT_NE(utils::newTag(), utils::newTag());
  const std::string uuid = utils::newUUID();
  ASSERT_EQ(uuid.size(), 36u);
  // Index 14 follows groups of 8 and 4 digits with their two hyphens and holds the UUID's version.
  // Index 19, five further on, holds the variant, which is one of 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos) << uuid;
}

TEST(RandomTest, SeededSourceRepeatsAndSystemSourceReturns) {
  std::string first;
  {
    // The braces end this scope before the second begins, so the equal result comes from the seed
    // and not from a source that ran on.
    ScopedRandomSource seeded(std::make_shared<SeededRandomSource>(42));
    first = utils::newTag() + utils::newUUID();
  }
  {
    ScopedRandomSource seeded(std::make_shared<SeededRandomSource>(42));
    EXPECT_EQ(utils::newTag() + utils::newUUID(), first);
  }
  EXPECT_NE(utils::newTag() + utils::newUUID(), first);
}

// A source that gives the largest values first: the ranges must hold at their ends.
class ExtremeSource final : public RandomSource {
 public:
  // Goes round the four values without end.
  std::uint32_t generate() override { return values_[i_++ % 4]; }

 private:
  // The last value is the largest that Math::random() may return, as its upper bound 2147483647 is
  // exclusive.
  std::uint32_t values_[4] = {UINT32_MAX, UINT32_MAX - 1, 0, 2147483646};
  std::size_t i_ = 0;
};

TEST(MathTest, Ranges) {
  ScopedRandomSource extreme(std::make_shared<ExtremeSource>());
  for (int i = 0; i < 100; ++i) {
    const auto r = Math::random();
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 2147483647);
    const double d = Math::randomDouble();
    EXPECT_GE(d, 0.0);
    // Scaling UINT32_MAX must not round up to 1.0.
    EXPECT_LT(d, 1.0);
    EXPECT_LT(randomBelow(36), 36u);
  }
}

// EXPECT_THROW also accepts a type derived from the named one, so each line proves that a handler
// for the base catches the error.
TEST(ErrorKindsTest, Hierarchy) {
  EXPECT_THROW(throw TypeError("x"), AssertionError);
  EXPECT_THROW(throw InvalidStateError("Invalid status: 3"), ErrorImpl);
  EXPECT_THROW(throw NotReadyError("x"), ErrorImpl);
  EXPECT_THROW(throw NotSupportedError("x"), ErrorImpl);
}

}  // namespace
}  // namespace corvane
