// Content-Type with its media types, Content-Length, Content-Encoding, Content-Disposition, the
// message body, and UUIDs with their URN form.
#include "grammar_test_support.h"

namespace corvane {
namespace {

class ContentRules : public ::testing::TestWithParam<RuleCase> {};
// A row gives the rule, the input, whether it matches, then the value as text or the error
// message, and last the offset where the match ended or failed.
TEST_P(ContentRules, MatchAsTabled) { expectCase(GetParam()); }

// A match may stop early and still succeed: an unfinished parameter is given back whole, so
// "text/plain;charset=" ends at 10, and a trailing semicolon or comma is left unread.
// Content_Length drops leading zeros (00042 gives 42, end 5), and twenty nines are consumed to the
// last digit but give 0. A quoted handling value falls through to the generic parameter and shows
// as null. message_body takes each byte as one character, so the bytes C3 and A9 print as two
// characters, and the end counts 3 input bytes.
INSTANTIATE_TEST_SUITE_P(
    ContentTypeLengthEncodingDisposition, ContentRules,
    ::testing::Values(
        RuleCase{"Content_Type", "application/sdp", true, "application/sdp", 15},
        RuleCase{"Content_Type", "APPLICATION/SDP", true, "APPLICATION/SDP", 15},
        RuleCase{"Content_Type", "text / plain", true, "text / plain", 12},
        RuleCase{"Content_Type", "multipart/mixed;boundary=\"a b\"", true, "multipart/mixed;boundary=\"a b\"", 30},
        RuleCase{"Content_Type", "text/plain ; charset=utf-8;", true, "text/plain ; charset=utf-8", 26},
        RuleCase{"Content_Type", "x-foo/x-bar", true, "x-foo/x-bar", 11},
        RuleCase{"Content_Type", "textual/html", true, "textual/html", 12},
        RuleCase{"Content_Type", "text/plain;charset", true, "text/plain", 10},
        RuleCase{"Content_Type", "text/plain;charset=", true, "text/plain", 10},
        RuleCase{"Content_Type", "", false, "Expected !, %, ', *, +, -, ., _, `, alphanum, application, audio, image, message, multipart, text, video, x-, ~ but found end of file", 0},
        RuleCase{"Content_Type", " text/plain", false, "Expected !, %, ', *, +, -, ., _, `, alphanum, application, audio, image, message, multipart, text, video, x-, ~ but found ' '", 0},
        RuleCase{"Content_Type", "text", false, "Expected / but found end of file", 4},
        RuleCase{"Content_Type", "text/", false, "Expected !, %, ', *, +, -, ., _, `, alphanum, x-, ~ but found end of file", 5},
        RuleCase{"media_type", "text/plain;a=b", true, "[text, /, plain, [[;, [a, =, b]]]]", 14},
        RuleCase{"m_value", "\"q\"", true, "\"q\"", 3},
        RuleCase{"x_token", "X-abc", true, "[x-, abc]", 5},
        RuleCase{"Content_Length", "0", true, "0", 1},
        RuleCase{"Content_Length", "00042", true, "42", 5},
        RuleCase{"Content_Length", "349 x", true, "349", 3},
        RuleCase{"Content_Length", "99999999999999999999", true, "0", 20},
        RuleCase{"Content_Length", "", false, "Expected DIGIT but found end of file", 0},
        RuleCase{"Content_Length", "+1", false, "Expected DIGIT but found '+'", 0},
        RuleCase{"Content_Length", " 1", false, "Expected DIGIT but found ' '", 0},
        RuleCase{"Content_Length", "a", false, "Expected DIGIT but found 'a'", 0},
        RuleCase{"Content_Encoding", "gzip , deflate,br", true, "[gzip, [[,, deflate], [,, br]]]", 17},
        RuleCase{"Content_Encoding", "gzip,", true, "[gzip, []]", 4},
        RuleCase{"Content_Encoding", ",gzip", false, "Expected !, %, ', *, +, -, ., _, `, alphanum, ~ but found ','", 0},
        RuleCase{"Content_Disposition", "session;HANDLING=Optional", true, "[session, [[;, [handling, =, Optional]]]]", 25},
        RuleCase{"Content_Disposition", "render;handling=\"required\"", true, "[render, [[;, null]]]", 26},
        RuleCase{"Content_Disposition", "icon;handling=", true, "[icon, [[;, null]]]", 13},
        RuleCase{"Content_Disposition", "", false, "Expected !, %, ', *, +, -, ., _, `, alert, alphanum, icon, render, session, ~ but found end of file", 0},
        RuleCase{"message_body", "", true, "[]", 0},
        RuleCase{"message_body", "a\xC3\xA9", true, "[a, \xC3\x83, \xC2\xA9]", 3}));

// The two kinds of parameter leave their result in different places: a generic one goes into the
// record and shows as null in the value, while handling shows in the value and is not put into
// params.
TEST(ContentDisposition, AGenericParameterLandsInParamsUnderItsLowerCasedName) {
  const RunResult r = runRule("Session;Foo=Bar;handling=optional", "Content_Disposition");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.toDebugString(), "[Session, [[;, null], [;, [handling, =, optional]]]]");
  // Only the name is lower-cased; Bar keeps its capital. handling=optional was matched in the same
  // run and is absent here.
  EXPECT_EQ(r.data->field("params").toDebugString(), "{foo: Bar}");
}

class UuidRules : public ::testing::TestWithParam<RuleCase> {};
TEST_P(UuidRules, MatchAsTabled) { expectCase(GetParam()); }

// The uuid rule gives null as its value because the text goes into the record, which the test
// below reads. Its errors name the whole rule instead of the hex digit or dash that was due, but
// the offset is that of the offending byte: 8 when the first dash is missing, 34 for the g in the
// last group. Hex digits match in either case, the "uuid:" prefix only in lower case. hex4 alone
// reports a plain end of file, and hex8 and hex12 are runs of two and three hex4, so hex8 leaves
// "89" unread.
INSTANTIATE_TEST_SUITE_P(
    UuidAndUrn, UuidRules,
    ::testing::Values(
        RuleCase{"uuid", "f81d4fae-7dec-11d0-a765-00a0c91e6bf6", true, "null", 36},
        RuleCase{"uuid", "F81D4FAE-7dec-11D0-A765-00a0C91E6BF6;x", true, "null", 36},
        RuleCase{"uuid", "f81d4fae7dec11d0a76500a0c91e6bf6", false, "Expected uuid but found '7'", 8},
        RuleCase{"uuid", "f81d4fa-7dec-11d0-a765-00a0c91e6bf6", false, "Expected uuid but found '-'", 7},
        RuleCase{"uuid", "f81d4fae-7dec-11d0-a765-00a0c91e6bf", false, "Expected uuid but found end of file", 35},
        RuleCase{"uuid", "f81d4fae-7dec-11d0-a765-00a0c91e6bg6", false, "Expected uuid but found 'g'", 34},
        RuleCase{"uuid", "uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", false, "Expected uuid but found 'u'", 0},
        RuleCase{"uuid", "", false, "Expected uuid but found end of file", 0},
        RuleCase{"uuid_URI", "uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", true, "[uuid:, null]", 41},
        RuleCase{"uuid_URI", "UUID:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", false, "Expected uuid: but found 'U'", 0},
        RuleCase{"hex4", "aB09x", true, "[a, B, 0, 9]", 4},
        RuleCase{"hex4", "aB0", false, "Unexpected end of file", 3},
        RuleCase{"hex8", "0123456789", true, "[[0, 1, 2, 3], [4, 5, 6, 7]]", 8},
        RuleCase{"hex12", "0123456789ab", true, "[[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, a, b]]", 12}));

TEST(Uuid, StoresTheUuidAsWrittenAndNothingBehindIt) {
  // The closing bracket stands for text that follows a UUID in a header. The rule still matches,
  // as it stops after its 36 characters.
  const RunResult r = runRule("F81D4FAE-7dec-11D0-A765-00a0C91E6BF6>", "uuid");
  ASSERT_TRUE(r.ok);
  // The mixed case survives, so code that compares stored UUIDs has to deal with case itself.
  EXPECT_EQ(r.data->uuid, "F81D4FAE-7dec-11D0-A765-00a0C91E6BF6");
  // The URN form fills the same slot without its prefix. The result is a temporary that lives
  // until the end of this statement, long enough for the comparison.
  EXPECT_EQ(runRule("uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "uuid_URI").data->uuid,
            "f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
}

}  // namespace
}  // namespace corvane
