// Characters, white space, separators, tokens, quoted strings, comments, UTF-8 text and the URI
// character classes, each as a start rule: value, end position, or the exact error.
#include "grammar_test_support.h"

#include <corvane/errors.h>
#include <corvane/grammar.h>

namespace corvane {
namespace {

class LexicalRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LexicalRules, MatchAsSpecified) { expectCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    CharactersAndWhiteSpace, LexicalRules,
    ::testing::Values(
        RuleCase{"CRLF", "\r\n", true, "\r\n", 2},
        RuleCase{"CRLF", "\rx", false, "Expected '\\r\\n' but found '\\r'", 0},
        RuleCase{"DIGIT", "5a", true, "5", 1},
        RuleCase{"DIGIT", "", false, "Expected DIGIT but found end of file", 0},
        RuleCase{"DIGIT", "\t", false, "Expected DIGIT but found '\\t'", 0},
        RuleCase{"DIGIT", "\n", false, "Expected DIGIT but found '\\n'", 0},
        RuleCase{"DIGIT", "\xC3\xA9", false, "Expected DIGIT but found '\xC3\x83'", 0},
        RuleCase{"ALPHA", "1", false, "Expected ALPHA but found '1'", 0},
        RuleCase{"HEXDIG", "g", false, "Unexpected 'g'", 0},
        RuleCase{"HEXDIG", "f", true, "f", 1},
        RuleCase{"LHEX", "F", false, "Unexpected 'F'", 0},
        RuleCase{"LHEX", "e", true, "e", 1},
        RuleCase{"OCTET", "\xC3", true, "\xC3\x83", 1},
        RuleCase{"WSP", "x", false, "Expected ' ', '\\t' but found 'x'", 0},
        RuleCase{"WSP", "\t", true, "\t", 1},
        RuleCase{"alphanum", "-", false, "Expected alphanum but found '-'", 0},
        RuleCase{"LWS", "  \r\nx", false, "Expected ' ', '\\t' but found 'x'", 4},
        RuleCase{"LWS", "  x", true, " ", 2},
        RuleCase{"LWS", " \r\n ", true, " ", 4},
        RuleCase{"LWS", "\t\t", true, " ", 2},
        RuleCase{"SWS", "  \r\nx", true, "null", 0},
        RuleCase{"SWS", "", true, "null", 0},
        RuleCase{"SWS", " x", true, " ", 1},
        RuleCase{"HCOLON", "  : x", true, ":", 4},
        RuleCase{"HCOLON", ":", true, ":", 1},
        RuleCase{"HCOLON", " x", false, "Expected : but found ' '", 0},
        RuleCase{"EQUAL", " = x", true, "=", 3},
        RuleCase{"EQUAL", "x", false, "Expected = but found 'x'", 0},
        RuleCase{"LAQUOT", "   x", false, "Expected '\\r\\n' but found 'x'", 3},
        RuleCase{"LAQUOT", " <", true, "<", 2},
        RuleCase{"RAQUOT", "> x", true, ">", 2},
        RuleCase{"STAR", " * ", true, "*", 3},
        RuleCase{"SLASH", "/", true, "/", 1},
        RuleCase{"COMMA", " ,", true, ",", 2},
        // One space after the mark is taken in line; more blanks or a line break go the long way.
        RuleCase{"COMMA", ", x", true, ",", 2},
        RuleCase{"COMMA", ", ", true, ",", 2},
        RuleCase{"COMMA", ",  x", true, ",", 3},
        RuleCase{"COMMA", ", \r\n x", true, ",", 5},
        RuleCase{"COMMA", ", \r\nx", true, ",", 1},
        RuleCase{"SEMI", ";", true, ";", 1},
        RuleCase{"COLON", ": ", true, ":", 2},
        RuleCase{"LPAREN", "(", true, "(", 1},
        RuleCase{"RPAREN", "x", false, "Expected ) but found 'x'", 0},
        RuleCase{"LDQUOT", " \"", true, "\"", 2},
        RuleCase{"LDQUOT", " x", false, "Expected '\\r\\n', DQUOTE but found 'x'", 1},
        RuleCase{"RDQUOT", "\" ", true, "\"", 2},
        RuleCase{"separators", "@", true, "@", 1},
        RuleCase{"separators", "\t", true, "\t", 1},
        RuleCase{"separators", "\"", true, "\"", 1},
        RuleCase{"separators", "a", false,
                 "Expected ' ', '\\t', (, ), ,, /, :, ;, <, =, >, ?, @, DQUOTE, [, \\, ], {, } "
                 "but found 'a'",
                 0}));

INSTANTIATE_TEST_SUITE_P(
    TokensQuotedStringsAndText, LexicalRules,
    ::testing::Values(
        RuleCase{"token", "abc.def;", true, "abc.def", 7},
        RuleCase{"token_nodot", "abc.def;", true, "abc", 3},
        RuleCase{"token", ";", false, "Expected !, %, ', *, +, -, ., _, `, alphanum, ~ but found ';'", 0},
        RuleCase{"token_nodot", ".", false, "Expected !, %, ', *, +, -, _, `, alphanum, ~ but found '.'", 0},
        RuleCase{"word", "\"abc\";", true, "\"abc\"", 5},
        RuleCase{"word", "a;b", true, "a", 1},
        RuleCase{"word", "a,b", true, "a", 1},
        RuleCase{"word", "a@b", true, "a", 1},
        RuleCase{"word", "<a:b/c>", true, "<a:b/c>", 7},
        RuleCase{"quoted_string", " \"a\"", true, " \"a\"", 4},
        RuleCase{"quoted_string_clean", " \"a\"", true, "a", 4},
        RuleCase{"quoted_string_clean", "\"a\\\"b\"", true, "a\\\"b", 6},
        RuleCase{"quoted_string_clean", "\"\"", true, "", 2},
        // Plain bytes up to the closing quote are taken in one scan; anything else inside the
        // quotes goes through the rules from the start again.
        RuleCase{"quoted_string", "\"ab\"c\"", true, "\"ab\"", 4},
        RuleCase{"quoted_string_clean", "\"a b\"c", true, "a b", 5},
        RuleCase{"quoted_string_clean", "\"ab\\", false, "Expected '\\' but found end of file", 4},
        RuleCase{"quoted_string_clean", "\"ab\x01\"", false, "Expected DQUOTE but found '\x01'", 3},
        RuleCase{"quoted_string_clean", "\"abcdefg\\\"h\"", true, "abcdefg\\\"h", 12},
        RuleCase{"quoted_string_clean", "\"abcdef\x01\"", false, "Expected DQUOTE but found '\x01'", 7},
        RuleCase{"quoted_string", "\"abc", false, "Expected DQUOTE but found end of file", 4},
        RuleCase{"quoted_string", "x", false, "Expected DQUOTE but found 'x'", 0},
        // A line fold inside the quotes that is not followed by white space.
        RuleCase{"quoted_string", "\"ab\r\nx\"", false, "Expected ' ', '\\t' but found 'x'", 5},
        RuleCase{"quoted_string", "\"a\xC3\xA9\"", true, "\"a\xC3\xA9\"", 5},
        // Blanks inside the string, before no line break (taken in place, the line break their
        // LWS expected recorded where they end) and before one (through the rules).
        RuleCase{"quoted_string_clean", "\"a \t b\"", true, "a \t b", 7},
        RuleCase{"quoted_string_clean", "\"a  \x01\"", false,
                 "Expected '\\r\\n', DQUOTE but found '\x01'", 4},
        RuleCase{"quoted_string", "\"a ", false, "Expected '\\r\\n', DQUOTE but found end of file", 3},
        RuleCase{"quoted_string", "\"a \r", false, "Expected '\\r\\n', DQUOTE but found '\\r'", 3},
        RuleCase{"quoted_string_clean", "\"a \r\n b\"", true, "a \r\n b", 8},
        RuleCase{"quoted_string", "\"a \r\nb\"", false, "Expected ' ', '\\t' but found 'b'", 5},
        RuleCase{"qdtext", "\"", false, "Unexpected '\"'", 0},
        RuleCase{"quoted_pair", "\\a", true, "[\\, a]", 2},
        RuleCase{"quoted_pair", "\\\n", false, "Expected '\\' but found '\\n'", 1},
        RuleCase{"quoted_pair", "\\", false, "Expected '\\' but found end of file", 1},
        RuleCase{"comment", "(a (b) c)", true, "[(, [a,  , [(, [b], )], c], )]", 9},
        RuleCase{"comment", "(a", false, "Expected ) but found end of file", 2},
        RuleCase{"comment", "(a\\)b)", true, "[(, [a, [\\, )], b], )]", 6},
        RuleCase{"ctext", "(", false, "Unexpected '('", 0},
        RuleCase{"TEXT_UTF8_TRIM", "ab  cd  ", true, "ab  cd", 6},
        RuleCase{"TEXT_UTF8_TRIM", "ab\r\n cd", true, "ab\r\n cd", 7},
        RuleCase{"TEXT_UTF8_TRIM", " ab", false, "Unexpected ' '", 0},
        RuleCase{"TEXT_UTF8_TRIM", "\xC3\xA9", true, "\xC3\xA9", 2},
        RuleCase{"UTF8_NONASCII", "\xC3\xA9", true, "[\xC3\x83, \xC2\xA9]", 2},
        RuleCase{"UTF8_NONASCII", "\xE2\x82x", false, "Expected UTF8_CONT but found 'x'", 2},
        RuleCase{"UTF8_CONT", "a", false, "Expected UTF8_CONT but found 'a'", 0},
        RuleCase{"TEXT_UTF8char", "\xE2\x82\xAC", true, "[\xC3\xA2, \xC2\x82, \xC2\xAC]", 3}));

INSTANTIATE_TEST_SUITE_P(
    UriCharacterClasses, LexicalRules,
    ::testing::Values(
        RuleCase{"escaped", "%2f", true, "%2f", 3},
        RuleCase{"escaped", "%g1", false, "Expected '%' but found 'g'", 1},
        RuleCase{"escaped", "%4", false, "Expected '%' but found end of file", 2},
        RuleCase{"escaped", "x", false, "Expected '%' but found 'x'", 0},
        RuleCase{"unreserved", "a", true, "a", 1},
        RuleCase{"unreserved", "~", true, "~", 1},
        RuleCase{"unreserved", "%", false, "Expected alphanum, mark but found '%'", 0},
        RuleCase{"reserved", "@", true, "@", 1},
        RuleCase{"reserved", "a", false, "Expected reserved but found 'a'", 0},
        RuleCase{"mark", "(", true, "(", 1},
        RuleCase{"mark", "a", false, "Expected mark but found 'a'", 0}));

// Marks, blanks, quotes and digits are mostly decided by their bytes without entering their rules;
// these rows pin what the rules give at the edges of those forms: blanks with and without a line
// break after a mark (the blanks' end expects '\r\n'), a bare CR, white space before a mark, the
// end of the input, and a failure right after the blanks inside a header value.
INSTANTIATE_TEST_SUITE_P(
    MarksBlanksQuotesAndDigitsAtTheirEdges, LexicalRules,
    ::testing::Values(
        RuleCase{
            "Content_Type", "text/ ", false,
            "Expected !, %, ', '\\r\\n', *, +, -, ., _, `, alphanum, x-, ~ but found end of file",
            6},
        RuleCase{
            "Content_Type", "text/\t \t", false,
            "Expected !, %, ', '\\r\\n', *, +, -, ., _, `, alphanum, x-, ~ but found end of file",
            8},
        RuleCase{"Content_Type", "text/ \r\n", false, "Expected ' ', '\\t' but found end of file",
                 8},
        RuleCase{"Content_Type", "text/ \r\nx", false, "Expected ' ', '\\t' but found 'x'", 8},
        RuleCase{"Content_Type", "text/ \r\n x", true, "text/ \r\n x", 10},
        RuleCase{"Content_Type", "text/\r", false,
                 "Expected !, %, ', *, +, -, ., _, `, alphanum, x-, ~ but found '\\r'", 5},
        RuleCase{"Content_Type", "text/ \r", false,
                 "Expected !, %, ', '\\r\\n', *, +, -, ., _, `, alphanum, x-, ~ but found '\\r'",
                 6},
        RuleCase{"Content_Type", "text", false, "Expected / but found end of file", 4},
        RuleCase{"Content_Type", "text ", false, "Expected '\\r\\n' but found end of file", 5},
        RuleCase{"Content_Type", "text /plain", true, "text /plain", 11},
        RuleCase{"Content_Type", "text/plain; ", true, "text/plain", 10},
        RuleCase{"Content_Type", "text/plain ;a=1", true, "text/plain ;a=1", 15},
        RuleCase{"Content_Type", "text/plain;\tx", true, "text/plain", 10},
        RuleCase{"WWW_Authenticate", "Digest realm=\"a\",\t nonce=\"b\"", true, "ParsedData", 28},
        RuleCase{"WWW_Authenticate", "Digest realm=\"a\",\r\n nonce=\"b\"", true, "ParsedData", 29},
        RuleCase{"WWW_Authenticate", "Digest realm=\"a", false,
                 "Expected DQUOTE but found end of file", 15},
        RuleCase{"LWS", " \r", true, " ", 1},
        RuleCase{"LWS", "\r", false, "Expected ' ', '\\t' but found '\\r'", 0},
        RuleCase{"LWS", "\t \r\n", false, "Expected ' ', '\\t' but found end of file", 4},
        RuleCase{"LWS", "", false, "Expected ' ', '\\t' but found end of file", 0},
        RuleCase{"SWS", "\r", true, "null", 0},
        RuleCase{"COMMA", ",\r\n x", true, ",", 4},
        RuleCase{"COMMA", ", \r\n", true, ",", 1},
        RuleCase{"COMMA", "", false, "Expected , but found end of file", 0},
        RuleCase{"SEMI", ";\t\tx", true, ";", 3},
        RuleCase{"From", "<sip:a@b> ;tag=1", true, "<sip:a@b>;tag=1", 16},
        RuleCase{"From", "<sip:a@b>;  tag=1", true, "<sip:a@b>;tag=1", 17},
        RuleCase{"From", "<sip:a@b>;\r\n tag=1", true, "<sip:a@b>;tag=1", 18},
        RuleCase{"From", "A B <sip:a@b>", true, "\"A B\" <sip:a@b>", 13},
        RuleCase{"From", "<", false, "Expected uri_scheme but found end of file", 1},
        RuleCase{"From", "\"A\"", false, "Expected < but found end of file", 3},
        RuleCase{"Contact", "<sip:a@b>, <sip:c@d>;expires=07", true,
                 "[{raw: <sip:a@b>, parsed: <sip:a@b>}, {raw: <sip:c@d>;expires=07, parsed: "
                 "<sip:c@d>;expires=7}]",
                 31},
        RuleCase{"Contact", "<sip:a@b>;expires=", true,
                 "[{raw: <sip:a@b>;expires, parsed: <sip:a@b>;expires}]", 17},
        RuleCase{"Contact", "<sip:a@b>;q=0.5;expires=1x", true,
                 "[{raw: <sip:a@b>;q=0.5;expires=1, parsed: <sip:a@b>;q=0.5;expires=1}]", 25},
        RuleCase{"Content_Length", "007", true, "7", 3},
        RuleCase{"Content_Length", "x", false, "Expected DIGIT but found 'x'", 0},
        RuleCase{"Content_Length", "", false, "Expected DIGIT but found end of file", 0},
        RuleCase{"CSeq", "12 ", false,
                 "Expected !, %, ', 'ACK', 'BYE', 'CANCEL', 'INVITE', 'NOTIFY', 'OPTIONS', "
                 "'REFER', 'REGISTER', 'SUBSCRIBE', '\\r\\n', *, +, -, ., _, `, alphanum, ~ but "
                 "found end of file",
                 3},
        RuleCase{"RAQUOT", ">", true, ">", 1},
        RuleCase{"RAQUOT", ">\r", true, ">", 1},
        RuleCase{"LAQUOT", "x<", false, "Expected < but found 'x'", 0},
        RuleCase{"RDQUOT", "\"x", true, "\"", 1},
        RuleCase{"LDQUOT", "\t\"x", true, "\"", 2},
        RuleCase{"DQUOTE", "x", false, "Expected DQUOTE but found 'x'", 0},
        RuleCase{"DQUOTE", "\"", true, "\"", 1},
        RuleCase{"quoted_string", "\"a", false, "Expected DQUOTE but found end of file", 2}));

TEST(CommentNesting, IsBoundedSoHostileInputCannotExhaustTheStack) {
  const int depth = GrammarParser::kMaxCommentDepth;
  const std::string allowed = std::string(depth, '(') + std::string(depth, ')');
  EXPECT_TRUE(runRule(allowed, "comment").ok);

  const std::string tooDeep = std::string(depth + 1, '(') + std::string(depth + 1, ')');
  EXPECT_FALSE(runRule(tooDeep, "comment").ok);

  // A million opening parentheses fail quickly instead of recursing a million times.
  EXPECT_FALSE(runRule(std::string(1'000'000, '('), "comment").ok);
}

// Every byte value at every place of a long quoted text (the long run of printable bytes is read
// several bytes at a time): a printable qdtext byte, a backslash pair and white space before no
// line break keep the whole text; a double quote closes it there; any other byte (controls, DEL,
// a byte above 0x7F that no continuation byte follows) leaves the text unclosed.
TEST(QuotedStringBytes, EachByteAtEachPlaceOfALongText) {
  constexpr int kLength = 27;
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable = byte >= 0x21 && byte <= 0x7E && byte != 0x22 && byte != 0x5C;
    const bool whole = printable || byte == 0x5C || byte == 0x20 || byte == 0x09;
    for (int place = 0; place < kLength; ++place) {
      std::string text = "\"" + std::string(static_cast<std::size_t>(place), 'x');
      text += static_cast<char>(byte);
      text += std::string(static_cast<std::size_t>(kLength - place), 'y') + "\"";
      for (const char* rule : {"quoted_string", "quoted_string_clean"}) {
        const RunResult r = runRule(text, rule);
        SCOPED_TRACE(std::string(rule) + " byte " + std::to_string(byte) + " at " +
                     std::to_string(place));
        if (whole) {
          ASSERT_TRUE(r.ok);
          EXPECT_EQ(r.end, static_cast<int>(text.size()));
        } else if (byte == 0x22) {
          ASSERT_TRUE(r.ok);
          EXPECT_EQ(r.end, place + 2);
          EXPECT_EQ(r.value.text(), std::string(rule) == "quoted_string"
                                        ? text.substr(0, static_cast<std::size_t>(place) + 2)
                                        : std::string(static_cast<std::size_t>(place), 'x'));
        } else {
          EXPECT_FALSE(r.ok);
        }
      }
    }
  }
}

TEST(MatchedText, MalformedUtf8InsideAMatchRaisesAFormatError) {
  // The grammar accepts a lead byte and a continuation byte; the bytes are no valid UTF-8
  // (an overlong form), so the matched text cannot be made.
  EXPECT_THROW(Grammar::parse("\"\xC0\x80\"", "quoted_string"), FormatException);
}

}  // namespace
}  // namespace corvane
