/*
 * Checks the JSON helpers for stable text, in compact and indented form, and for bad input that
 * gives a result instead of an exception.
 */
#include <gtest/gtest.h>

#include "quillmarsh/core/json.h"

namespace quillmarsh {
namespace {

TEST(Json, KeepsInsertionOrderAndIndentsWithTwoSpaces) {
  Json value;
  value["zeta"] = 1;
  value["alpha"] = QString::fromUtf8("Grüße");
  value["mid"] = Json::array({true, nullptr});
  EXPECT_EQ(dumpJson(value), R"({"zeta":1,"alpha":"Grüße","mid":[true,null]})");
  EXPECT_EQ(dumpJson(value, 2),
            "{\n  \"zeta\": 1,\n  \"alpha\": \"Grüße\",\n  \"mid\": [\n    true,\n    null\n  ]\n}");
  EXPECT_EQ(value["alpha"].get<QString>(), QString::fromUtf8("Grüße"));
}

TEST(Json, BadUtf8IsReplacedNotRaisedAndBadTextIsDiscarded) {
  // The byte 0xFF never occurs in UTF-8, so the dump must put U+FFFD, the bytes EF BF BD, in its
  // place.
  Json value = {{"text", std::string("ok\xff")}};
  EXPECT_EQ(dumpJson(value), "{\"text\":\"ok\xEF\xBF\xBD\"}");
  EXPECT_TRUE(parseJson("{\"a\":").is_discarded());
  EXPECT_EQ(parseJson(R"({"b":2,"a":1})").begin().key(), "b");
}

}  // namespace
}  // namespace quillmarsh
