/*
 * Checks the pure contact rules: turning numbers and search text into canonical forms, matching a
 * contact against a query, building initials and query keys, and decoding a contact from
 * Firestore-shaped data. Several tests walk a local table of inputs and expected results and
 * stream the input into the failure message, so a failing row can be found. Decoding tests feed
 * CloudContact::fromMap either through fieldsOf, which unwraps Firestore's typed JSON, or through
 * activeContact, which supplies just enough for a contact to be accepted. The tests share no state
 * and can run in any order.
 */
#include "features/contacts/domain/cloud_contacts.h"

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
// returns a value. A typing error in the literal is therefore reported with its text, and decoding
// still runs afterwards.
PlainMap fieldsOf(const char* json) {
  const Json parsed = parseJson(json);
  EXPECT_FALSE(parsed.is_discarded()) << json;
  return decodeFirestoreFields(parsed);
}

PlainMap activeContact(PlainMap extra = {}) {
  PlainMap fields{{"kind", "external"}, {"status", "active"}};
  // Assigning over existing keys lets a caller replace "kind" or "status" as well as add fields; a
  // plain insert would keep the default.
  for (auto& [key, value] : extra) fields.insert_or_assign(key, value);
  return fields;
}

// The rows pin down which rule wins. Ten digits gain +1, while a leading 00 or 011 becomes +.
// "0114455501" has exactly ten digits, so it becomes +10114455501 instead of being read as an
// international prefix. Up to five digits pass unchanged as a short number, so "01144" stays as it
// is, but six digits are refused. After a plus, fifteen digits are accepted, sixteen are not, and
// neither is a leading zero. The sip: scheme is recognised in lower case only.
TEST(NormalizeContactNumberTest, Table) {
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {"  (415) 555-0134 ", "+14155550134"},
      {"415.555.0134", "+14155550134"},
      {"sip:+442071234567@pbx.example", "+442071234567"},
      {"sips:4155550134@pbx.example", "+14155550134"},
      {"sip:1001@pbx.example", "1001"},
      {"sip:1001", "1001"},
      {"0044 20 7123 4567", "+442071234567"},
      {"011442071234567", "+442071234567"},
      {"01144", "01144"},
      {"0114455501", "+10114455501"},
      {"12345", "12345"},
      {"123456", std::nullopt},
      {"+0123456789", std::nullopt},
      {"+1 415 555 0134", "+14155550134"},
      {"415555013x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++14155550134", std::nullopt},
      {"+1234567890123456", std::nullopt},
      {"+123456789012345", "+123456789012345"},
      // White space is Unicode's (a no-break and an ideographic space); digits are ASCII only.
      {QString::fromUtf8("415\u00a0555\u30000134"), "+14155550134"},
      {QString::fromUtf8("\u0664\u0661\u0665"), std::nullopt},
      {"SIP:1001@x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalizeContactNumber(text), expected) << text.toStdString();
  }
}

// The e followed by a combining diaeresis must come out as the single character U+00EB. QString
// compares code units, so without composition two names that look the same would not be equal. The
// tab and the em space each count as a blank and end up as one ordinary space.
TEST(NormalizeContactSearchTest, ComposesLowersTrimsAndJoinsBlanks) {
  EXPECT_EQ(normalizeContactSearch(QString::fromUtf8("  Zoe\u0308   DE\tla\u2003Cruz ")),
            QString::fromUtf8("zo\u00eb de la cruz"));
  EXPECT_EQ(normalizeContactSearch(""), "");
}

// Words keep their first-seen order and repeats are dropped after lower-casing. Punctuation inside
// a phone number vanishes, leaving one word of digits. With truncation on, words are cut to 20
// characters before repeats are removed: the 25-letter and 21-letter words share their first 20
// letters and so yield one entry.
TEST(ContactSearchWordsTest, Table) {
  const QString long25 = "abcdefghijklmnopqrstuvwxy";
  const std::vector<std::tuple<QString, bool, QStringList>> cases = {
      {"  Ada  LOVELACE ada lovelace Byron", true, {"ada", "lovelace", "byron"}},
      {"+1 (415) 555-0134", true, {"14155550134"}},
      {"()", true, {}},
      {"", true, {}},
      {long25, true, {long25.left(20)}},
      {long25, false, {long25}},
      {long25 + " " + long25.left(21), true, {long25.left(20)}},
  };
  for (const auto& [text, truncate, expected] : cases) {
    EXPECT_EQ(contactSearchWords(text, truncate), expected) << text.toStdString();
  }
}

// Every word of the search must match, so "ada byron" fails although "ada" is found. The group
// condition applies as well, even when the search text is empty.
TEST(MatchesCloudQueryTest, TokensGroupsAndLongWords) {
  const QString long23 = "abcdefghijklmnopqrstuvw";
  CloudContact contact;
  contact.displayName = "Ada Lovelace";
  contact.companyName = long23 + "xyz Ltd";
  contact.directoryGroupIds = {"g1"};
  // Tokens hold at most 20 letters, so the token alone cannot confirm a 23-letter search word.
  // That word matches because the company name contains a word that starts with all 23 letters.
  contact.searchTokens = {"ada", "lovelace", long23.left(20)};

  const std::vector<std::tuple<CloudContactQuery, bool>> cases = {
      {{.searchText = ""}, true},
      {{.searchText = "ADA"}, true},
      {{.searchText = "ada byron"}, false},
      {{.groupId = "g1", .searchText = "lovelace"}, true},
      {{.groupId = "g2", .searchText = ""}, false},
      {{.searchText = long23}, true},
      // The same first 20 letters, but no word of the contact starts with the whole word.
      {{.searchText = long23.left(20) + "zzz"}, false},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(matchesCloudQuery(contact, query), expected) << query.searchText.toStdString();
  }
}

// Initials come from the first two words only. A letter is taken as the reader sees it, not as one
// UTF-16 unit: the e keeps its combining accent, and the emoji keeps both halves of its surrogate
// pair.
TEST(ContactInitialsTest, Table) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"ada king lovelace", "AK"},
      {"   ", ""},
      {"", ""},
      {"grace", "G"},
      {QString::fromUtf8("e\u0301mile zola"), QString::fromUtf8("E\u0301Z")},
      {QString::fromUtf8("\u00e9lodie"), QString::fromUtf8("\u00c9")},
      {QString::fromUtf8("\U0001F600 smile"), QString::fromUtf8("\U0001F600S")},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(contactInitials(name), expected) << name.toStdString();
  }
}

TEST(CloudContactQueryTest, TheKeyIsCompactJson) {
  // The text enters the key in normalised form, so searches that differ only in case or outer
  // blanks share one key. An absent group is written as null, which keeps it distinct from any
  // group id string.
  const CloudContactQuery query{.searchText = "  Ada LOVELACE ",
                                .filter = CloudContactFilter::favorites};
  EXPECT_EQ(query.key(), R"(["favorites",null,"ada lovelace"])");
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ((CloudContactQuery{.groupId = "g \"1\"", .searchText = QString::fromUtf8("Zoë")}.key()),
            QString::fromUtf8(R"(["all","g \"1\"","zoë"])"));
  EXPECT_EQ(cloudContactQueryKey(CloudContactFilter::hidden, std::nullopt, ""),
            R"(["hidden",null,""])");
}

TEST(CloudContactTest, FromMapKeepsOnlyActiveExternalContacts) {
  EXPECT_FALSE(CloudContact::fromMap("c", fieldsOf(R"({"kind":{"stringValue":"internal"},
      "status":{"stringValue":"active"}})")));
  EXPECT_FALSE(CloudContact::fromMap("c", fieldsOf(R"({"kind":{"stringValue":"external"},
      "status":{"stringValue":"archived"}})")));
  // Only a boolean false switches a contact off; the string "false" further down is ignored and
  // the contact is accepted.
  EXPECT_FALSE(CloudContact::fromMap("c", activeContact({{"active", false}})));
  // An absent status is not taken as active.
  EXPECT_FALSE(CloudContact::fromMap("c", {{"kind", "external"}}));
  const auto contact = CloudContact::fromMap("c", activeContact({{"active", "false"}}));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->displayName, "Unnamed contact");
  EXPECT_EQ(contact->context(), "");
  EXPECT_EQ(contact->number(), "");
  EXPECT_EQ(contact->avatar, std::nullopt);
}

// Phones are gathered in two passes: the phones array, primary entry first, then the match keys.
// From the keys, +442071234567 is already listed, the empty string and the integer 9 are dropped,
// and +14155550199 and 2001 are appended. In the phones array an integer "normalized" does count,
// giving "1001", while the bare string entry is skipped because it is not a map.
TEST(CloudContactTest, FromMapReadsEveryField) {
  const auto contact = CloudContact::fromMap("c-1", fieldsOf(R"({
    "kind": {"stringValue": "external"}, "status": {"stringValue": "active"},
    "active": {"booleanValue": true},
    "displayName": {"stringValue": "  Ada Lovelace "},
    "firstName": {"stringValue": "Ada"},
    "companyName": {"stringValue": "Analytical Engines"},
    "jobTitle": {"stringValue": " Analyst "},
    "avatarPath": {"stringValue": "avatars/c-1.png"},
    "avatarUpdatedAt": {"timestampValue": "2026-01-01T00:00:00Z"},
    "phones": {"arrayValue": {"values": [
      {"mapValue": {"fields": {"value": {"stringValue": "(415) 555-0134"}}}},
      {"mapValue": {"fields": {"normalized": {"stringValue": "+442071234567"},
                               "value": {"stringValue": "020 7123 4567"},
                               "primary": {"booleanValue": true}}}},
      {"mapValue": {"fields": {"value": {"stringValue": "call me"}}}},
      {"stringValue": "+15550000000"},
      {"mapValue": {"fields": {"normalized": {"integerValue": "1001"}}}}]}},
    "emails": {"arrayValue": {"values": [
      {"mapValue": {"fields": {"value": {"stringValue": " Ada@Example.com "},
                               "normalized": {"stringValue": "ada@example.com"}}}}]}},
    "matchKeys": {"mapValue": {"fields": {
      "e164": {"arrayValue": {"values": [{"stringValue": "+442071234567"},
                                         {"stringValue": "+14155550199"}, {"stringValue": ""}]}},
      "extensions": {"arrayValue": {"values": [{"stringValue": "2001"}, {"integerValue": "9"}]}},
      "emails": {"arrayValue": {"values": [{"stringValue": "Ada@Example.com"},
                                           {"stringValue": "ada@work.example"}]}}}}},
    "groupIds": {"arrayValue": {"values": [{"stringValue": "g1"}, {"nullValue": null}]}},
    "directoryGroupIds": {"arrayValue": {"values": [{"stringValue": "g1"}, {"stringValue": "g2"}]}},
    "searchTokens": {"arrayValue": {"values": [{"stringValue": "ada"}]}}
  })"),
                                             {.favorite = true});
  // Stops here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->id, "c-1");
  EXPECT_EQ(contact->displayName, "Ada Lovelace");
  EXPECT_EQ(contact->context(), "Analyst at Analytical Engines");
  // Primary first; a "value" stands in for a missing "normalized" and is kept as written; what no
  // rule accepts as a number is left out.
  EXPECT_EQ(contact->phones,
            QStringList({"+442071234567", "(415) 555-0134", "1001", "+14155550199", "2001"}));
  EXPECT_EQ(contact->number(), "+442071234567");
  // The trimmed "value" wins over "normalized", so the capitals survive, and the identical address
  // in the match keys is not added twice.
  EXPECT_EQ(contact->emails, QStringList({"Ada@Example.com", "ada@work.example"}));
  EXPECT_EQ(contact->groupIds, QStringList({"g1"}));
  EXPECT_EQ(contact->directoryGroupIds, QStringList({"g1", "g2"}));
  EXPECT_EQ(contact->searchTokens, QStringList({"ada"}));
  // Search words keep text that the phone list rejects, such as "call me", and use the number as
  // written rather than its normalised form. The entry without a "value" adds nothing.
  EXPECT_EQ(contact->searchWords, QStringList({"Ada", "", "020 7123 4567", "(415) 555-0134",
                                               "call me", "ada@example.com"}));
  // The preference comes from the third argument of fromMap, not from the document's fields.
  EXPECT_EQ(contact->preference, (ContactPreference{.favorite = true}));
  ASSERT_TRUE(contact->avatar);
  EXPECT_EQ(contact->avatar->userId, std::nullopt);
  EXPECT_EQ(contact->avatar->avatarPath, "avatars/c-1.png");
  EXPECT_EQ(contact->avatar->avatarUpdatedAt, "2026-01-01T00:00:00Z");

  // The new preference replaces the old one whole, so the favourite mark is not carried over; the
  // other data is copied and the original stays unchanged.
  const CloudContact hidden = contact->withPreference({.hidden = true});
  EXPECT_EQ(hidden.preference, (ContactPreference{.hidden = true}));
  EXPECT_EQ(hidden.phones, contact->phones);
}

TEST(CloudContactTest, ContextAndFieldReaders) {
  CloudContact contact;
  contact.companyName = "Engines";
  EXPECT_EQ(contact.context(), "Engines");
  contact.jobTitle = "Analyst";
  contact.companyName.clear();
  EXPECT_EQ(contact.context(), "Analyst");
  EXPECT_EQ(textField(PlainValue(5)), "");
  EXPECT_EQ(textField(PlainValue(" x ")), "x");
  EXPECT_EQ(stringList(PlainValue("x")), QStringList());
  // Unlike textField, stringList does not trim: " a " keeps its blanks, while empty strings and
  // values that are not strings are left out.
  EXPECT_EQ(stringList(PlainValue(PlainList{" a ", "", 3, "b"})), QStringList({" a ", "b"}));
  EXPECT_FALSE(CloudDirectoryMetadata::unavailable().available);
  EXPECT_TRUE(CloudDirectoryMetadata::unavailable().groups.isEmpty());
  // A group without a saved preference is therefore visible but collapsed.
  EXPECT_EQ(GroupPreference(), (GroupPreference{.hidden = false, .collapsed = true}));
}

}  // namespace
}  // namespace quillmarsh
