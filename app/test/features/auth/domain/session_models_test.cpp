/*
 * Checks how a session derives its display name and initials and what a changed copy keeps, and
 * how a remembered login is read from and written to JSON. Sessions come from one helper, and
 * their copies are compared field by field. Reading is tested on good and refused texts first,
 * then joined with writing in a round trip. The tests share no state, so their order does not
 * matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/auth/domain/remembered_login.h"
#include "features/auth/domain/session_models.h"

namespace quillmarsh {
namespace {

UserSession sessionNamed(const QString& first, const QString& last, const QString& user = "jdoe") {
  UserSession session;
  session.userId = "u1";
  session.accountId = "a1";
  session.username = user;
  session.firstName = first;
  session.lastName = last;
  return session;
}

// The initials come from the first two words of the display name, not one from each field: "mary
// ann" with "o'neil" gives "MA". The two parts are joined by a blank and trimmed at the outer
// ends, so "  Grace " and " Hopper  " keep three blanks between them.
TEST(UserSession, DisplayNameAndInitials) {
  struct Case {
    QString first, last, user, display, initials;
  };
  const Case cases[] = {
      {"Ada", "", "jdoe", "Ada", "A"},
      {"", "", "jdoe", "jdoe", "J"},
      {"mary ann", "o'neil", "x", "mary ann o'neil", "MA"},
      {"  Grace ", " Hopper  ", "x", "Grace   Hopper", "GH"},
      {"", "", "   ", "   ", "?"},
      // A whole character, never half of a surrogate pair, and a whole grapheme.
      {"\U0001D4D0lice", "\U0001F600Smile", "x", "\U0001D4D0lice \U0001F600Smile",
       "\U0001D4D0\U0001F600"},
      {"e\u0301mile", "zola", "x", "e\u0301mile zola", "E\u0301Z"},
  };
  for (const auto& c : cases) {
    const auto session = sessionNamed(c.first, c.last, c.user);
    EXPECT_EQ(session.displayName(), c.display) << c.first.toStdString();
    EXPECT_EQ(session.initials(), c.initials) << c.first.toStdString();
  }
  EXPECT_EQ(nameInitials("  "), "?");
  EXPECT_EQ(nameInitials("\u00e9lodie\u2003brun"), "\u00c9B") << "any Unicode blank separates";
}

TEST(UserSession, CopyWithKeepsWhatIsNotGiven) {
  auto session = sessionNamed("Ada", "Lovelace");
  session.callerIdNumber = "+15550100";
  session.callerIdOptions = {"+15550100", "+15550101"};
  session.realm = "acme.example";

  const auto dnd = session.copyWith({.dndEnabled = true});
  EXPECT_TRUE(dnd.dndEnabled);
  EXPECT_EQ(dnd.callerIdNumber, "+15550100");
  EXPECT_EQ(dnd.callerIdOptions, session.callerIdOptions);
  EXPECT_EQ(dnd.realm, "acme.example");
  EXPECT_EQ(dnd.queueStatus, "not_logged_in");

  // An empty string is still a given value and replaces the number; a field left out of the braces
  // keeps its old one.
  const auto cleared = session.copyWith({.callerIdNumber = QString()});
  ASSERT_TRUE(cleared.callerIdNumber.has_value());
  EXPECT_EQ(*cleared.callerIdNumber, "");
  EXPECT_EQ(cleared.callerIdOptions, session.callerIdOptions);
  EXPECT_FALSE(cleared.dndEnabled);
}

TEST(RememberedLoginIdentity, FromJsonTakesOnlyAWellFormedIdentity) {
  const auto ok = RememberedLoginIdentity::fromJson(
      Json::parse(R"({"version":1,"username":"  ann  ","accountName":"acme"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->username, "ann");
  EXPECT_EQ(ok->accountName, "acme");
  // 1.0 equals the number 1 and is taken, while the text "1" and the boolean true below are
  // refused.
  EXPECT_TRUE(RememberedLoginIdentity::fromJson(
                  Json::parse(R"({"version":1.0,"username":"a","accountName":"b"})"))
                  .has_value());

  for (const char* text : {
           R"({"version":2,"username":"a","accountName":"b"})",
           R"({"version":"1","username":"a","accountName":"b"})",
           R"({"version":true,"username":"a","accountName":"b"})",
           R"({"version":1,"username":"a"})",
           R"({"version":1,"username":"a","accountName":"   "})",
           R"({"version":1,"username":7,"accountName":"b"})",
           R"({"username":"a","accountName":"b"})",
           R"([1,"a","b"])",
           R"(null)",
       }) {
    // Each text parses as JSON, so the refusal comes from fromJson, as an empty optional and not
    // as an exception.
    EXPECT_FALSE(RememberedLoginIdentity::fromJson(Json::parse(text)).has_value()) << text;
  }
}

TEST(RememberedLoginIdentity, ToJsonWritesItsKeysInOrder) {
  const RememberedLoginIdentity identity{"ann", "acme"};
  // Compared as text, because comparing parsed objects could miss a change in the key order.
  EXPECT_EQ(dumpJson(identity.toJson()), R"({"version":1,"username":"ann","accountName":"acme"})");
  const auto back = RememberedLoginIdentity::fromJson(identity.toJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->username, "ann");
}

}  // namespace
}  // namespace quillmarsh
