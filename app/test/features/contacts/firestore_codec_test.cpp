/*
 * Pins down how plain values become Firestore's typed JSON and come back, and how queries and
 * document paths are built from them. Encoded results are compared as dumped text, so member order
 * and spacing count as much as content. Decoded results are compared as PlainValue, whose own
 * equality rules are tested further down. Unsupported values, malformed lists and excessive
 * nesting must throw, while other unusable input turns into null or an empty map, and an unusable
 * path into no value.
 */
#include "features/contacts/data/firestore_codec.h"

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

// A non-fatal check, since ASSERT macros cannot be used in a function that returns a value. A typo
// in a test's JSON is reported with its text and the discarded value is still returned, so a
// second failure may follow.
Json parse(const char* text) {
  Json json = parseJson(text);
  EXPECT_FALSE(json.is_discarded()) << text;
  return json;
}

TEST(FirestoreValueTest, WritesEachKindInItsTypedForm) {
  // Integers travel as JSON strings, which keeps all 64 bits for readers that hold numbers as
  // doubles. The smallest one is spelled as -max - 1 because the literal 9223372036854775808 does
  // not fit a signed 64-bit type before the minus is applied.
  const std::vector<std::pair<PlainValue, const char*>> cases = {
      {PlainValue(), R"({"nullValue":null})"},
      {true, R"({"booleanValue":true})"},
      {42, R"({"integerValue":"42"})"},
      {-7, R"({"integerValue":"-7"})"},
      {std::int64_t(-9223372036854775807 - 1), R"({"integerValue":"-9223372036854775808"})"},
      {"x", R"({"stringValue":"x"})"},
      {PlainList{"a", true},
       R"({"arrayValue":{"values":[{"stringValue":"a"},{"booleanValue":true}]}})"},
      {PlainList{}, R"({"arrayValue":{"values":[]}})"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(dumpJson(firestoreValue(value)), expected);
  }
}

TEST(FirestoreValueTest, RefusesWhatTheInterfaceCannotCarry) {
  // The list holding 1.5 shows that elements are checked too, not just the outer value.
  for (const PlainValue& value : {PlainValue(1.5), PlainValue(PlainMap{{"a", true}}),
                                  PlainValue(PlainList{"a", 1.5}), PlainValue::other()}) {
    try {
      firestoreValue(value);
      // Reached only when nothing was thrown. The try block is used instead of EXPECT_THROW so
      // that the message can be compared as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& refused) {
      EXPECT_STREQ(refused.what(), "Unsupported Firestore value");
    }
  }
}

TEST(DecodeFirestoreValueTest, TheFirstKindPresentDecides) {
  // Presence decides, not usability: a null stringValue beside a good integerValue still gives
  // null. An arrayValue that is no object is passed over, though, so the mapValue next to it is
  // used. Integer text must be a whole number within range with nothing around it: " 12" and "1.0"
  // give null, as does 9223372036854775808, one past the maximum. The unsigned
  // 18446744073709551615 must give null too, where a plain cast would wrap it to -1.
  const std::vector<std::pair<const char*, PlainValue>> cases = {
      {R"({"integerValue":"12"})", 12},
      {R"({"integerValue":12})", 12},
      {R"({"integerValue":"-9223372036854775808"})", std::int64_t(-9223372036854775807 - 1)},
      {R"({"integerValue":"9223372036854775807"})", std::int64_t(9223372036854775807)},
      {R"({"integerValue":"1.0"})", PlainValue()},
      {R"({"integerValue":" 12"})", PlainValue()},
      {R"({"integerValue":"9223372036854775808"})", PlainValue()},
      {R"({"integerValue":18446744073709551615})", PlainValue()},
      {R"({"integerValue":"-9223372036854775809"})", PlainValue()},
      {R"({"integerValue":"99999999999999999999999"})", PlainValue()},
      {R"({"integerValue":["1"]})", PlainValue()},
      {R"({"stringValue":"x","integerValue":"3"})", "x"},
      {R"({"stringValue":null,"integerValue":"3"})", PlainValue()},
      {R"({"referenceValue":"projects/p/x"})", "projects/p/x"},
      {R"({"booleanValue":false})", false},
      {R"({"doubleValue":2.5})", 2.5},
      {R"({"doubleValue":3})", 3},
      {R"({"timestampValue":"2026-01-02T03:04:05.123Z"})", "2026-01-02T03:04:05.123Z"},
      {R"({"stringValue":{"a":1},"arrayValue":{}})", PlainValue::other()},
      {R"({"nullValue":null})", PlainValue()},
      {R"({"geoPointValue":{"latitude":1}})", PlainValue()},
      {R"({"arrayValue":{}})", PlainList{}},
      {R"({"arrayValue":"x","mapValue":{}})", PlainMap{}},
      {R"({"arrayValue":{"values":[{"integerValue":"1"},{"nullValue":null}]}})",
       PlainList{1, PlainValue()}},
      {R"({"mapValue":{}})", PlainMap{}},
      {R"({"mapValue":{"fields":{"a":{"booleanValue":true}}}})", PlainMap{{"a", true}}},
      {R"({"mapValue":{"fields":[1]}})", PlainMap{}},
      {R"("text")", PlainValue()},
      {R"([{"stringValue":"x"}])", PlainValue()},
  };
  for (const auto& [text, expected] : cases) {
    // Equality goes by numeric value, so this does not tell whether a doubleValue of 3 is held as
    // an integer or a double.
    EXPECT_TRUE(decodeFirestoreValue(parse(text)) == expected) << text;
  }
}

TEST(DecodeFirestoreValueTest, AValuesMemberThatIsNoListIsADecodingError) {
  // A missing "values" means an empty list, but one of the wrong type throws.
  EXPECT_THROW(decodeFirestoreValue(parse(R"({"arrayValue":{"values":{"a":1}}})")),
               FirestoreDecodeError);
  // The error must also pass out through an enclosing map instead of turning that field into null.
  EXPECT_THROW(decodeFirestoreFields(
                   parse(R"({"a":{"mapValue":{"fields":{"b":{"arrayValue":{"values":1}}}}}})")),
               FirestoreDecodeError);
}

TEST(DecodeFirestoreValueTest, NestingBeyondTheBoundIsADecodingErrorNotAStackOverflow) {
  // Wraps one string in the given number of single-element arrays; each opening piece is closed by
  // one "]}}".
  const auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"arrayValue":{"values":[)";
    text += R"({"stringValue":"deep"})";
    for (int i = 0; i < levels; ++i) text += "]}}";
    return parse(text.c_str());
  };
  // Exactly the bound is still accepted; one level more, below, is refused.
  PlainValue value = decodeFirestoreValue(nested(kMaxFirestoreNesting));
  for (int i = 0; i < kMaxFirestoreNesting; ++i) {
    ASSERT_TRUE(value.list() && value.list()->size() == 1);
    // The element is made into a separate value first, because the assignment replaces the list
    // that holds it.
    value = PlainValue(value.list()->front());
  }
  EXPECT_TRUE(value == "deep");
  EXPECT_THROW(decodeFirestoreValue(nested(kMaxFirestoreNesting + 1)), FirestoreDecodeError);
  // Far deeper than any stack would take: refused at the bound, the rest never visited.
  EXPECT_THROW(decodeFirestoreValue(nested(200000)), FirestoreDecodeError);
}

TEST(DecodeFirestoreFieldsTest, AnythingButAnObjectGivesNoFields) {
  EXPECT_TRUE(decodeFirestoreFields(parse("[1]")).empty());
  EXPECT_TRUE(decodeFirestoreFields(Json()).empty());
  const PlainMap fields =
      decodeFirestoreFields(parse(R"({"a":{"stringValue":"x"},"b":7,"c":{"integerValue":"2"}})"));
  // Three fields, so "b", whose 7 is no typed value, is kept as null and not dropped.
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_TRUE(plainMember(fields, "a") == "x");
  EXPECT_TRUE(plainMember(fields, "b").isNull());
  EXPECT_TRUE(plainMember(fields, "c") == 2);
}

TEST(PlainValueTest, NumbersCompareByValueAndTruncateWithinSixtyFourBits) {
  EXPECT_TRUE(PlainValue(1) == PlainValue(1.0));
  EXPECT_FALSE(PlainValue(1) == PlainValue("1"));
  EXPECT_FALSE(PlainValue(true) == PlainValue(1));
  // Fractions are cut toward zero, and values out of range stop at the nearest limit. The check
  // has to come before the cast, which is undefined in C++ for a double that does not fit.
  // 9223372036854775808.0 is 2^63, one above the largest integer, while -2^63 fits exactly.
  const std::vector<std::pair<double, std::int64_t>> cases = {
      {12.9, 12},
      {-12.9, -12},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(PlainValue(number).truncatedNumber(), expected) << number;
  }
  // Text is not read as a number, even when it is all digits.
  EXPECT_EQ(PlainValue("3").truncatedNumber(), std::nullopt);
}

TEST(FirestoreQueryTest, MembersComeInTheirOrderAndTheFiltersShapeTheWhere) {
  const Json kind = firestoreFilter("kind", "EQUAL", "external");
  const Json group = firestoreFilter("directoryGroupIds", "ARRAY_CONTAINS", "g1");
  // Without filters there is no "where" at all, and unset options leave no member behind.
  EXPECT_EQ(dumpJson(firestoreQuery("contacts", {})), R"({"from":[{"collectionId":"contacts"}]})");
  // A single filter stands directly under "where"; the AND wrapper appears only with two, as
  // below.
  EXPECT_EQ(dumpJson(firestoreQuery("contacts", {kind})),
            R"({"from":[{"collectionId":"contacts"}],"where":{"fieldFilter":{"field":)"
            R"({"fieldPath":"kind"},"op":"EQUAL","value":{"stringValue":"external"}}}})");
  // Cursor values line up with the orderBy entries by position: "ada" for normalizedSortName, the
  // reference for __name__. With before set to false, a start cursor begins just after that
  // document, so a next page does not repeat it.
  const Json cursor = firestoreCursor({firestoreValue("ada"), firestoreReference("r/c/1")}, false);
  const Json query = firestoreQuery(
      "contacts", {kind, group},
      {.orderBy = Json::array({firestoreOrder("normalizedSortName"), firestoreOrder("__name__")}),
       .startAt = cursor,
       .endAt = firestoreCursor({firestoreReference("r/c/9")}, false),
       .limit = 51});
  EXPECT_EQ(
      dumpJson(query),
      R"({"from":[{"collectionId":"contacts"}],"where":{"compositeFilter":{"op":"AND","filters":[)"
      R"({"fieldFilter":{"field":{"fieldPath":"kind"},"op":"EQUAL","value":{"stringValue":"external"}}},)"
      R"({"fieldFilter":{"field":{"fieldPath":"directoryGroupIds"},"op":"ARRAY_CONTAINS",)"
      R"("value":{"stringValue":"g1"}}}]}},"orderBy":[{"field":{"fieldPath":"normalizedSortName"},)"
      R"("direction":"ASCENDING"},{"field":{"fieldPath":"__name__"},"direction":"ASCENDING"}],)"
      R"("startAt":{"values":[{"stringValue":"ada"},{"referenceValue":"r/c/1"}],"before":false},)"
      R"("endAt":{"values":[{"referenceValue":"r/c/9"}],"before":false},"limit":51})");
}

TEST(FirestoreQueryTest, ReferenceFilters) {
  // An empty list still yields an IN filter with no values; dropping the filter would widen the
  // query to every document.
  EXPECT_EQ(dumpJson(referenceFilter({})),
            R"({"fieldFilter":{"field":{"fieldPath":"__name__"},"op":"IN","value":)"
            R"({"arrayValue":{"values":[]}}}})");
  EXPECT_EQ(dumpJson(referenceFilter({"a/b", "a/c"})),
            R"({"fieldFilter":{"field":{"fieldPath":"__name__"},"op":"IN","value":)"
            R"({"arrayValue":{"values":[{"referenceValue":"a/b"},{"referenceValue":"a/c"}]}}}})");
}

TEST(FirestorePathTest, EachSegmentIsEncodedOnceAndUnsafeSegmentsAreRefused) {
  // The percent sign is itself encoded, so "c%d" becomes "c%25d" and decodes back to the same id.
  // The colon stays as it is.
  EXPECT_EQ(firestorePath({"companies", "acc-demo", "users", "u-1", "contactOverlays",
                           "canonical:a?b#c%d e"}),
            "companies/acc-demo/users/u-1/contactOverlays/canonical:a%3Fb%23c%25d%20e");
  // Encoding works on UTF-8 bytes, so the one letter ë becomes two escapes.
  EXPECT_EQ(firestorePath({"companies", "Zoë"}), "companies/Zo%C3%AB");
  // One bad segment refuses the whole path. A slash inside a segment would add a level, and "." or
  // ".." could be resolved away by URL handling, so either could address another document.
  for (const QStringList& segments :
       {QStringList{}, QStringList{"companies", ""}, QStringList{"companies", "."},
        QStringList{"companies", ".."}, QStringList{"companies", "a/b"}}) {
    EXPECT_EQ(firestorePath(segments), std::nullopt) << segments.join(u'|').toStdString();
  }
  EXPECT_EQ(firestoreDocumentsRoot("p1"), "projects/p1/databases/(default)/documents");
  // The id is what follows the last slash, with its colon kept.
  EXPECT_EQ(firestoreDocumentId("projects/p/databases/(default)/documents/a/b/c:1"), "c:1");
  // The last three digits of the millisecond count, 123, become the fraction of the second.
  EXPECT_EQ(firestoreTimestamp(WallTime(std::chrono::milliseconds(1765780295123))),
            Json({{"timestampValue", "2025-12-15T06:31:35.123Z"}}));
}

}  // namespace
}  // namespace quillmarsh
