// The engine: start rules, parse entry, error reporting, memo, failure recording, parseInt.
#include "grammar_test_support.h"

#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/uri.h>

#include <set>

namespace corvane {
namespace {

// Checks the engine through three ways in: the static parse and parseWhole calls, which throw when
// a text is refused; a parser object, which keeps its outcome for success() and errors(); and a
// probe that loads a text, moves the cursor and runs single rules. The fixture routes log events
// into two vectors, so tests can assert exact lines or silence. Tests without the fixture cover
// the start rule table, number conversion, replay of stored results and the furthest recorded
// failure. Several reuse one parser on purpose, to show what a new run replaces and what a cursor
// move keeps.
class GrammarEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two vectors grow together, so the same index in both describes one event. Building a
    // std::string from the message keeps the text usable after the callback returns.
    logger().setSink([this](const LogEvent& event) {
      levels.push_back(event.level);
      lines.emplace_back(event.message);
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so it must go before the fixture is destroyed; a later log
    // call would otherwise write into dead vectors. The level is reset because one test raises it
    // to info and the logger is shared between tests.
    logger().setSink(nullptr);
    logger().setLevel(LogLevel::debug);
  }
  std::vector<LogLevel> levels;
  std::vector<std::string> lines;
};

TEST_F(GrammarEntry, UnknownStartRuleIsAnArgumentErrorAndNothingIsParsedOrLogged) {
  try {
    Grammar::parse("sip:a@b", "nope");
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "Invalid rule name: nope.");
  }
  GrammarParser parser;
  // Unlike a text that does not match, which a parser object reports through success(), a bad rule
  // name throws here too.
  EXPECT_THROW(parser.parse("x", "hosttoken"), ArgumentError);  // a rule, but no start rule
  EXPECT_TRUE(lines.empty());
}

TEST_F(GrammarEntry, AFailedParseLogsTwoDebugLinesAndRaisesAnEmptyFormatError) {
  try {
    Grammar::parse("x\ty", "SIP_URI");
    FAIL() << "no error";
  } catch (const FormatException& e) {
    // The exception carries no detail: the reason for the refusal goes to the log.
    EXPECT_STREQ(e.what(), "");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "input => x\ty, rule => SIP_URI");
  EXPECT_EQ(lines[1], "Format exception: Expected uri_scheme but found 'x'");
  EXPECT_EQ(levels, (std::vector<LogLevel>{LogLevel::debug, LogLevel::debug}));
}

TEST_F(GrammarEntry, FailureLinesAreDroppedWhenDebugIsOff) {
  // The sink stays installed, so the empty vector shows that the level filters the debug lines,
  // while the exception is still thrown.
  logger().setLevel(LogLevel::info);
  EXPECT_THROW(Grammar::parse("", "SIP_URI"), FormatException);
  EXPECT_TRUE(lines.empty());
}

TEST_F(GrammarEntry, APrefixMatchSucceedsAndPrintsNothing) {
  GrammarValue v = Grammar::parse("sip:alice@example.com and more", "SIP_URI");
  ASSERT_TRUE(v.isUri());
  EXPECT_EQ(v.uri()->toString(), "sip:alice@example.com");
  EXPECT_TRUE(lines.empty());
}

TEST_F(GrammarEntry, AWholeMatchRefusesTextLeftOverAfterTheMatch) {
  EXPECT_EQ(Grammar::parseWhole("sip:alice@example.com;transport=ws", "SIP_URI").uri()->toString(),
            "sip:alice@example.com;transport=ws");
  EXPECT_TRUE(lines.empty());
  const std::string cut = "sip:alice@example.com\r\nX-Evil: 1";
  EXPECT_THROW(Grammar::parseWhole(cut, "SIP_URI"), FormatException);
  // The URI takes 21 bytes (4 for the scheme and colon, 5 for the user, 1 for the at sign, 11 for
  // the host), so the CR at index 21 is the first byte left over.
  EXPECT_EQ(lines, (std::vector<std::string>{"input => " + cut + ", rule => SIP_URI",
                                             "text left over at position 21"}));
  // The URI readers: the prefix one keeps its leniency, the whole one refuses.
  for (const char* text : {"sip:alice@example.com ", "sip:alice@example.com>", "sip:alice@h\n"}) {
    EXPECT_NE(URI::parse(text), nullptr) << text;
    // Both URI readers signal refusal with a null pointer, where the Grammar calls throw.
    EXPECT_EQ(URI::parseWhole(text), nullptr) << text;
  }
  EXPECT_EQ(URI::parseWhole("sip:alice@example.com")->toString(), "sip:alice@example.com");
}

TEST(GrammarParserErrors, AreEmptyAfterSuccessAndOneSortedDistinctErrorAfterFailure) {
  GrammarParser parser;
  parser.parse("sip:h", "SIP_URI");
  EXPECT_TRUE(parser.errors().empty());

  parser.parse("", "SIP_URI");
  const auto errors = parser.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (GrammarParserError{"Expected uri_scheme but found end of file", 0, 0,
                                           GrammarParserError::kExpected}));

  // This is the third parse on one object, so finding the new error at index 0 also shows that the
  // earlier one was replaced. The input is 10 bytes long, hence start and end at 10.
  parser.parse("sip:alice@", "SIP_URI");
  EXPECT_EQ(parser.errors()[0], (GrammarParserError{"Unexpected end of file", 10, 10,
                                                    GrammarParserError::kUnexpected}));
}

TEST(GrammarParserErrors, ShowTheFoundByteAsItsCharacter) {
  // A byte is shown as the character with the same code, not as part of a UTF-8 sequence: 0xC3
  // becomes U+00C3, which is written as the bytes C3 83.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\t", "'\\t'"}, {"\n", "'\\n'"}, {"\r", "'\\r'"}, {"\xC3", "'\xC3\x83'"}, {"x", "'x'"}};
  for (const auto& [input, shown] : cases) {
    EXPECT_EQ(runRule(input, "DIGIT").error, "Expected DIGIT but found " + shown);
  }
}

TEST(StartRules, AreThe225NamesInGrammarOrder) {
  const auto names = GrammarParser::startRuleNames();
  ASSERT_EQ(names.size(), 225u);
  EXPECT_EQ(names.front(), "CRLF");
  // Index and total pin the order, so adding a start rule means updating these numbers. The set
  // below has the same size as the list, which rules out duplicates.
  EXPECT_EQ(names[45], "SIP_URI");
  EXPECT_EQ(names.back(), "early_flag");
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 225u);
  for (const char* rule : {"SIP_URI", "absoluteURI", "Request_URI", "Method", "ttl", "host"}) {
    EXPECT_TRUE(GrammarParser::startRuleBuilt(rule)) << rule;
  }
}

TEST(StartRules, EveryBuiltRuleRunsOnEmptyAndJunkInputWithoutThrowing) {
  for (std::string_view name : GrammarParser::startRuleNames()) {
    if (!GrammarParser::startRuleBuilt(name)) continue;
    for (const char* input : {"", "\x01", "(((", "sip:", "%"}) {
      GrammarParser parser;
      EXPECT_NO_THROW(parser.parse(input, name)) << name;
      if (!parser.success()) {
        EXPECT_EQ(parser.errors().size(), 1u) << name;
      }
    }
  }
}

TEST(ParseInt, GivesZeroForNonNumbersAndOverflow) {
  EXPECT_EQ(GrammarParser::parseInt("5060"), 5060);
  EXPECT_EQ(GrammarParser::parseInt("007"), 7);
  EXPECT_EQ(GrammarParser::parseInt(""), 0);
  // The whole text must be a number: trailing letters give 0, not the leading 12. A caller cannot
  // tell such a 0 from a real one.
  EXPECT_EQ(GrammarParser::parseInt("12a"), 0);
  EXPECT_EQ(GrammarParser::parseInt("-5"), -5);
  EXPECT_EQ(GrammarParser::parseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(GrammarParser::parseInt("-9223372036854775808"), INT64_MIN);
  // One past the 64-bit maximum gives 0 and neither wraps nor stops at the maximum.
  EXPECT_EQ(GrammarParser::parseInt("9223372036854775808"), 0);
  EXPECT_EQ(GrammarParser::parseInt(std::string(20, '9')), 0);
}

TEST(Memo, ReplaysValueAndEndFromTheSecondReentryWithoutRunningTheActionAgain) {
  GrammarParser parser;
  GrammarEngineProbe::load(parser, "alice@host");
  GrammarValue first = GrammarEngineProbe::run(parser, "userinfo");
  ASSERT_TRUE(parser.success());
  EXPECT_EQ(GrammarEngineProbe::cursor(parser), 6);

  // First re-entry: the rule runs again (and from now on stores its results).
  GrammarEngineProbe::seek(parser, 0);
  // A marker value: the action overwrites it with "alice" if it runs, and it survives if the
  // result is replayed.
  parser.data()->user = "changed";
  GrammarValue second = GrammarEngineProbe::run(parser, "userinfo");
  EXPECT_EQ(*parser.data()->user, "alice");

  // Second re-entry: replayed; the action does not run, the stored value object comes back.
  GrammarEngineProbe::seek(parser, 0);
  parser.data()->user = "changed";
  GrammarValue third = GrammarEngineProbe::run(parser, "userinfo");
  EXPECT_TRUE(parser.success());
  EXPECT_EQ(GrammarEngineProbe::cursor(parser), 6);
  EXPECT_EQ(third.text(), "alice");
  EXPECT_EQ(*parser.data()->user, "changed");
}

TEST(Memo, TwoMemoisedRulesAtOnePositionKeepTheirOwnResults) {
  GrammarParser parser;
  GrammarEngineProbe::load(parser, "abc.def;");
  // Three rounds cover the plain run, the run that stores and the replay. Results must be kept per
  // rule as well as per position: one rule reads through the dot to 7, the other stops before it
  // at 3.
  for (int round = 0; round < 3; ++round) {
    GrammarEngineProbe::seek(parser, 0);
    EXPECT_EQ(GrammarEngineProbe::run(parser, "token").text(), "abc.def");
    EXPECT_EQ(GrammarEngineProbe::cursor(parser), 7);
    GrammarEngineProbe::seek(parser, 0);
    EXPECT_EQ(GrammarEngineProbe::run(parser, "token_nodot").text(), "abc");
    EXPECT_EQ(GrammarEngineProbe::cursor(parser), 3);
  }
}

TEST(Memo, AReplayedFailureStaysAFailure) {
  GrammarParser parser;
  GrammarEngineProbe::load(parser, ";");
  for (int round = 0; round < 3; ++round) {
    GrammarEngineProbe::seek(parser, 0);
    EXPECT_TRUE(GrammarEngineProbe::run(parser, "token").isAbsent());
    EXPECT_FALSE(parser.success());
    EXPECT_EQ(GrammarEngineProbe::cursor(parser), 0);
  }
}

TEST(FailureRecord, IgnoresAFailureAtAnOptionsOwnStartButRecordsOneInsideIt) {
  // userinfo? fails at its own start (no "@"): nothing is recorded there; the furthest record
  // is the "sips" alternative of the scheme at 0.
  GrammarParser parser;
  parser.parse("sip:host", "SIP_URI");
  EXPECT_TRUE(parser.success());
  EXPECT_EQ(GrammarEngineProbe::failurePos(parser), 0);

  // Three bytes into the option, the bad escape's digit is recorded under the escape's alias.
  parser.parse("sip:ab%zz", "SIP_URI");
  EXPECT_TRUE(parser.success());
  // Counting from 0, the percent sign is at 6 and the first z at 7. The parse still succeeds
  // because userinfo is optional, yet the failure record remains readable.
  EXPECT_EQ(GrammarEngineProbe::failurePos(parser), 7);
  EXPECT_EQ(GrammarEngineProbe::expected(parser), (std::vector<std::string>{"'%'"}));
}

TEST(CaseInsensitiveLiteral, YieldsTheGrammarsText) {
  const RunResult r = runRule("SIP", "uri_scheme_sip");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->scheme.value_or("-"), "sip");
}

TEST(MatchedText, ABadOrGoodUtf8PairIsSeenAtEveryPlaceOfTextsOfEveryLength) {
  // The matched text is checked for high bytes several bytes at a time: a pair placed at every
  // offset of texts from 2 to 40 bytes must be found wherever it falls, refused when it is no
  // UTF-8 (an overlong form) and kept when it is.
  for (std::size_t before = 0; before <= 18; ++before) {
    for (std::size_t after = 0; after <= 18; ++after) {
      // With both quotes the texts run from 4 to 40 bytes and the pair starts at offsets 1 to 19,
      // so it also straddles the 8 and 16 byte boundaries.
      std::string head(1, '"');
      head.append(before, 'a');
      std::string tail(after, 'b');
      tail += '"';
      SCOPED_TRACE(testing::Message() << before << " bytes before, " << after << " after");
      EXPECT_THROW(Grammar::parse(head + "\xC0\x80" + tail, "quoted_string"), FormatException);
      const std::string good = head + "\xC3\xA9" + tail;
      EXPECT_EQ(Grammar::parse(good, "quoted_string"), GrammarValue(good));
    }
  }
}

TEST(ParserErrorMessage, RequiresAnOrderedNonNegativeRange) {
  EXPECT_NO_THROW(ParserErrorMessage("m", 0, 0));
  EXPECT_THROW(ParserErrorMessage("m", 0, -1), ArgumentError);
  EXPECT_THROW(ParserErrorMessage("m", -1, 2), ArgumentError);
  EXPECT_THROW(ParserErrorMessage("m", 3, 2), ArgumentError);
  // Formatting keeps the order of the messages and leaves their positions out of the text.
  EXPECT_EQ(ParserErrorFormatter::format({ParserErrorMessage("a", 0, 1), ParserErrorMessage("b", 1, 1)}),
            (std::vector<std::string>{"Format exception: a", "Format exception: b"}));
}

}  // namespace
}  // namespace corvane
