// The idle dialer's rules as tables (text forms, the formatter, ranks and the match list, the
// dial pad's editing, the list's scroll) and its state over the real call controller and the
// real cloud search on a fake directory client: the keyboard's selection, every rule of a submit,
// the calls it starts, and the cloud search's life across calls and sessions.
#include "features/softphone/presentation/dialer_model.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include "fake_cloud_contacts_client.h"
#include "features/contacts/application/cloud_contact_search_controller.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "in_call_views_test_support.h"
#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::InCallWorld;

// The initials come from contact.name, not from the argument, which has been moved from by then.
// The "FD" and "DO" that the call tests expect are made here.
Contact person(QString id, QString name, QString extension, bool hidden = false) {
  Contact contact;
  contact.id = std::move(id);
  contact.name = std::move(name);
  contact.extension = std::move(extension);
  contact.initials = contactInitials(contact.name);
  contact.isHidden = hidden;
  return contact;
}

RecentCall recent(QString id, QString name, QString number, QString context = {}) {
  RecentCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.number = std::move(number);
  call.initials = contactInitials(call.name);
  call.context = std::move(context);
  call.time = QStringLiteral("9:05 AM");
  return call;
}

CloudContact cloudPerson(QString id, QString name, QStringList phones, QString company = {}) {
  CloudContact contact = testing::contactOf(id);
  contact.displayName = std::move(name);
  contact.phones = std::move(phones);
  contact.companyName = std::move(company);
  return contact;
}

// A key tells where a match comes from: a directory contact uses its bare id, while cloud and
// history matches carry "cloud:" and "history:". Comparing keys checks source and order at once.
QStringList keysOf(const QList<DialerMatch>& matches) {
  QStringList keys;
  for (const DialerMatch& match : matches) keys.append(match.key);
  return keys;
}

// ---- text forms and the formatter

TEST(DialerTextTest, TheFormsOfATypedText) {
  struct Case {
    const char* text;
    bool isName;
    const char* sanitized;
    const char* numberKey;
    const char* destination;
  };
  // A plus survives only as the first kept character: "12+3" loses it, "++1" keeps one, and the
  // number key drops it, so "+123" and "123" get equal keys. One letter makes the text a name, and
  // a name has no destination: "Desk 2" sanitises to "2" but gives nothing to dial. A lone "+"
  // stays in the sanitised text, yet gives neither key nor destination.
  const Case cases[] = {
      {"+1 (2) 3", false, "+123", "123", "+123"},
      {"12+3", false, "123", "123", "123"},
      {"++1", false, "+1", "1", "+1"},
      {"Desk 2", true, "2", "2", ""},
      {"  201 ", false, "201", "201", "201"},
      {"*72#", false, "*72#", "*72#", "*72#"},
      {"+", false, "+", "", ""},
      {"().-", false, "", "", ""},
      {"d", true, "", "", ""},
  };
  for (const Case& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(dialerIsName(text), c.isName) << c.text;
    EXPECT_EQ(dialerSanitize(text), QString::fromUtf8(c.sanitized)) << c.text;
    EXPECT_EQ(dialerNumberKey(text), QString::fromUtf8(c.numberKey)) << c.text;
    EXPECT_EQ(dialerDestination(text), QString::fromUtf8(c.destination)) << c.text;
  }
  EXPECT_EQ(dialerSearchText("  Help \t  Desk "), QStringLiteral("help desk"));
}

TEST(DialerTextTest, TheFormatterSanitisesNumbersAndMapsTheSelection) {
  struct Case {
    const char* text;
    int base;
    int extent;
    bool composing;
    const char* out;
    int outBase;
    int outExtent;
  };
  // Each offset becomes the number of characters kept before it. For the selection 3 to 6 in "+1
  // (2) 3", the text before 3 is "+1 ", of which 2 characters stay, and the text before 6 is "+1
  // (2)", of which 3 stay, giving 2 to 3.
  const Case cases[] = {
      // Typed to the end: the cursor after the last digit.
      {"+1 (2) 3", 8, 8, false, "+123", 4, 4},
      // A selection over "(2)" maps onto "2".
      {"+1 (2) 3", 3, 6, false, "+123", 2, 3},
      {"12+3", 4, 4, false, "123", 3, 3},
      {"++1", 2, 2, false, "+1", 1, 1},
      // Offsets beyond the text are clamped first.
      {"1-2", 9, 9, false, "12", 2, 2},
      // A name, and a composition under way, pass unchanged.
      {"Desk 2", 6, 6, false, "Desk 2", 6, 6},
      {"1-2", 3, 3, true, "1-2", 3, 3},
  };
  for (const Case& c : cases) {
    const DialerEdit out = dialerFormat({QString::fromUtf8(c.text), c.base, c.extent}, c.composing);
    EXPECT_EQ(out, (DialerEdit{QString::fromUtf8(c.out), c.outBase, c.outExtent})) << c.text;
  }
}

TEST(DialerTextTest, BackspaceRemovesTheSelectionOrOneGraphemeBeforeTheCursor) {
  struct Case {
    QString text;
    int start;
    int end;
    std::optional<DialerEdit> out;
  };
  // The last character of each takes several UTF-16 units: the emoji is a surrogate pair, the
  // accented letter two code points, the flag two pairs. Removing a single unit would leave part
  // of a character behind.
  const QString emoji = QString::fromUtf8("12\U0001F600");
  const QString combining = QString::fromUtf8("1e\u0301");
  const QString flag = QString::fromUtf8("9\U0001F1E9\U0001F1EA");
  // An offset of -1 means no cursor and counts as the end. A selection may run backwards: 3 to 1
  // removes the same "23" as 1 to 3. With the cursor at 0, or in an empty text, there is nothing
  // to remove, and the empty optional tells this apart from an edit.
  const Case cases[] = {
      {"123", 2, 2, DialerEdit{"13", 1, 1}},
      {"123", -1, -1, DialerEdit{"12", 2, 2}},
      {"12345", 1, 3, DialerEdit{"145", 1, 1}},
      {"12345", 3, 1, DialerEdit{"145", 1, 1}},
      {"123", 0, 0, std::nullopt},
      {"", -1, -1, std::nullopt},
      {emoji, int(emoji.size()), int(emoji.size()), DialerEdit{"12", 2, 2}},
      {combining, int(combining.size()), int(combining.size()), DialerEdit{"1", 1, 1}},
      {flag, int(flag.size()), int(flag.size()), DialerEdit{"9", 1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialerBackspace(c.text, c.start, c.end), c.out)
        << c.text.toStdString() << " " << c.start << "-" << c.end;
  }
  EXPECT_EQ(dialerFirstGrapheme(combining.mid(1)), QString::fromUtf8("e\u0301"));
}

// On "123" a selection from 1 to 2 is replaced, giving "193", while a bare cursor at 1 inserts,
// giving "1923"; both leave the cursor at 2. With no cursor the key is appended. A name is dropped
// whole, even with the cursor in its middle.
TEST(DialerTextTest, AKeyReplacesTheSelectionOrGoesAtTheEndAndClearsAName) {
  EXPECT_EQ(dialerInsert("123", 1, 2, "9"), (DialerEdit{"193", 2, 2}));
  EXPECT_EQ(dialerInsert("123", 1, 1, "9"), (DialerEdit{"1923", 2, 2}));
  EXPECT_EQ(dialerInsert("123", -1, -1, "#"), (DialerEdit{"123#", 4, 4}));
  EXPECT_EQ(dialerInsert("Desk", 2, 2, "5"), (DialerEdit{"5", 1, 1}));
  EXPECT_EQ(dialerInsert("", 0, 0, "0"), (DialerEdit{"0", 1, 1}));
}

TEST(DialerTextTest, TheListScrollsJustEnoughToShowTheEntry) {
  struct Case {
    int index;
    double contentY;
    double expected;
  };
  // Ten entries in a 280-pixel list: 560 pixels of content, at most 280 scrolled.
  const Case cases[] = {
      {0, 0, 0}, {4, 0, 0}, {5, 0, 56}, {9, 0, 280}, {2, 200, 112}, {6, 112, 112},
  };
  // An entry is 56 high. Entry 5 ends at 336, so 336 - 280 = 56 brings its bottom into view. Entry
  // 2 starts at 112, above the position 200, so the list moves up to 112. Entry 6 ends at 392,
  // which is the lower edge at 112, and nothing moves.
  for (const Case& c : cases)
    EXPECT_EQ(dialerScrollTarget(c.index, c.contentY, 280, 560), c.expected) << c.index;
  // An empty list still takes the height of one row, and growth stops at five rows: six would need
  // 336 but get 280.
  EXPECT_EQ(dialerListHeight(0), 56);
  EXPECT_EQ(dialerListHeight(3), 168);
  EXPECT_EQ(dialerListHeight(6), 280);
}

// ---- ranks and the match list

TEST(DialerMatchesTest, ANameThatStartsWithTheQueryComesBeforeOneThatContainsIt) {
  // The annex is listed before Desk One, so the expected order cannot simply come from the input.
  // "Help Desk" contains the word without starting with it and goes last.
  const QList<Contact> directory = {person("u-help", "Help Desk", "300"),
                                    person("u-annex", "Desk One Annex", "302"),
                                    person("u-desk", "Desk One", "301")};
  EXPECT_EQ(keysOf(dialerLocalMatches("desk", directory)),
            QStringList({"u-desk", "u-annex", "u-help"}));
  // "desk one" is Desk One's name: exact, before the annex whose name only starts with it.
  EXPECT_EQ(keysOf(dialerLocalMatches(" Desk  ONE", directory)),
            QStringList({"u-desk", "u-annex"}));
}

// "201" is Dana's whole extension and comes before Ann's "2010", although Ann is listed first.
// With "20" both are prefixes, and Lee's "5120", which matches from the middle, goes last.
// Brackets and spaces are ignored, so "(20) 1" acts as "201". A blank query matches nobody.
TEST(DialerMatchesTest, AnExtensionMatchesByItsDigitsAndAHiddenContactNever) {
  const QList<Contact> directory = {
      person("u-ann", "Ann Aldo", "2010"), person("u-dana", "Dana Whitfield", "201"),
      person("u-vault", "Vault", "201", true), person("u-lee", "Lee Park", "5120")};
  EXPECT_EQ(keysOf(dialerLocalMatches("201", directory)), QStringList({"u-dana", "u-ann"}));
  EXPECT_EQ(keysOf(dialerLocalMatches("20", directory)), QStringList({"u-ann", "u-dana", "u-lee"}));
  EXPECT_EQ(keysOf(dialerLocalMatches("(20) 1", directory)), QStringList({"u-dana", "u-ann"}));
  EXPECT_TRUE(dialerLocalMatches("vault", directory).isEmpty());
  EXPECT_TRUE(dialerLocalMatches("   ", directory).isEmpty());
}

TEST(DialerMatchesTest, CloudMatchesComeBetweenTheDirectoryAndAtMostFiveHistoryEntries) {
  const QList<Contact> directory = {person("u-dana", "Dana Whitfield", "201")};
  const QList<CloudContact> cloud = {
      cloudPerson("c-1", "Dana Ruiz", {"020 7946", "+44 20 7946"}, "Acme"),
      cloudPerson("c-2", "Dana Oki", {"555 0100"}), cloudPerson("c-3", "Dana Lam", {})};
  QList<RecentCall> history;
  for (int i = 0; i < 7; ++i)
    history.append(recent(QString::number(i), QStringLiteral("Dana %1").arg(i), "201"));
  // The entry that does not match stands among the first five, which shows that the limit counts
  // matches: history:4 would be missing if the list were cut to five before filtering.
  history.insert(1, recent("x", "Someone", "999"));
  const QList<DialerMatch> all = dialerMatches("dana", directory, cloud, history);
  EXPECT_EQ(keysOf(all), QStringList({"u-dana", "cloud:c-1", "cloud:c-2", "cloud:c-3", "history:0",
                                      "history:1", "history:2", "history:3", "history:4"}));
  // A cloud contact dials its first international number, else its first.
  EXPECT_EQ(all[1].number, QStringLiteral("+44 20 7946"));
  EXPECT_EQ(all[1].detail, QStringLiteral("Acme"));
  EXPECT_EQ(all[1].initials, QStringLiteral("DR"));
  EXPECT_TRUE(all[1].isCloud);
  EXPECT_EQ(all[2].number, QStringLiteral("555 0100"));
  EXPECT_FALSE(all[3].callable());
  EXPECT_TRUE(all[4].isHistory);
  EXPECT_EQ(all[4].time, QStringLiteral("9:05 AM"));
  // A history entry matches by its context too, and by number; duplicates stay.
  EXPECT_EQ(keysOf(dialerMatches("201", directory, {}, {recent("a", "Dana", "201")})),
            QStringList({"u-dana", "history:a"}));
  EXPECT_EQ(keysOf(dialerMatches("sales", {}, {}, {recent("b", "Ravi", "5", "Sales line")})),
            QStringList({"history:b"}));
}

// ---- the model over the call controller and the cloud search

class DialerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud = std::make_unique<CloudContactsController>(client, &world.clock, world.log.get());
    cloud->setSession(testing::sessionOf("acc", "ada"));
    client->answerMetadata = testing::metadataOf({});
    model.setController(world.calls.get());
    model.setCloudContacts(cloud.get());
    model.setContacts({person("u-desk", "Desk One", "201"), person("u-help", "Help Desk", ""),
                       person("u-front", "Front Desk", "100")});
    // The model merely asks for a call; the fixture notes the request and starts it on the
    // controller. This is why a call exists after a successful submit and blocks the next one
    // until it has ended.
    QObject::connect(&model, &DialerModel::callRequested,
                     [this](const QString& name, const QString& number, const QString& initials) {
                       calls.append(QStringList{name, number, initials});
                       world.calls->startOutbound(name, number, initials);
                     });
  }
  // The order matters: the model lets go of the directory controller before that is destroyed, and
  // requests still open are failed once the controller is gone.
  void TearDown() override {
    model.setCloudContacts(nullptr);
    cloud.reset();
    client->failAll();
  }
  // The cloud search's answer to the text typed, after its quiet time.
  void answerCloud(QList<CloudContact> contacts) {
    // The text must be set first: passing the quiet time is what makes the search ask for a page,
    // and the newest page is the one answered. A failed ASSERT leaves just this helper, and the
    // test goes on.
    world.clock.advance(CloudContactSearchController::kDebounce);
    ASSERT_FALSE(client->pages.empty());
    client->pages.back().complete(testing::pageOf(std::move(contacts)));
  }
  QStringList outbound() const {
    QStringList placed;
    for (const auto& call : world.voice.invocations)
      if (call.operation == QLatin1String("makeCall")) placed.append(call.arguments.front());
    return placed;
  }

  // The world comes first and the model after the cloud controller, so destruction in reverse
  // order ends the model before the objects it points to.
  InCallWorld world;
  std::shared_ptr<testing::FakeCloudContactsClient> client =
      std::make_shared<testing::FakeCloudContactsClient>();
  std::unique_ptr<CloudContactsController> cloud;
  DialerModel model;
  QList<QStringList> calls;
};

TEST_F(DialerModelTest, DownAndUpMoveOverTheCallableMatchesWithoutWrapping) {
  model.setText("desk");
  // The results are dismissed first to show that moving the selection opens them. moveSelection
  // returns the index of the chosen match; Help Desk at index 2 cannot be called, so 1 is the end.
  model.dismissResults();
  answerCloud({});
  // Desk One (201), Front Desk (100), Help Desk (no number).
  EXPECT_EQ(keysOf(model.matches()), QStringList({"u-desk", "u-front", "u-help"}));
  EXPECT_FALSE(model.resultsOpen());
  EXPECT_EQ(model.moveSelection(+1), 0);
  EXPECT_TRUE(model.resultsOpen());
  EXPECT_EQ(model.selectedKey(), QStringLiteral("u-desk"));
  EXPECT_EQ(model.moveSelection(+1), 1);
  EXPECT_EQ(model.moveSelection(+1), 1) << "Help Desk has no number; the last stays";
  EXPECT_EQ(model.moveSelection(-1), 0);
  EXPECT_EQ(model.moveSelection(-1), 0);
  model.dismissResults();
  EXPECT_EQ(model.moveSelection(-1), 1) << "Up from nothing: the last callable match";
  // Typing clears the selection.
  model.setText("desk ");
  EXPECT_EQ(model.selectedKey(), std::nullopt);
}

TEST_F(DialerModelTest, TheMatchesChangeByRowAndEachGroupByItsOwnSignal) {
  model.setText("desk");
  answerCloud({});
  testing::RowSignalSpies rows(model.matchRows());
  testing::NotifySpies spies(&model);

  // The selection marks its row.
  EXPECT_EQ(model.moveSelection(+1), 0);
  EXPECT_EQ(rows.changedRows, QList<int>{0});
  EXPECT_EQ(model.matchRows()->get(0)["selected"].toBool(), true);
  EXPECT_EQ(spies.fired(), QStringList{"resultsChanged"});
  EXPECT_EQ(model.moveSelection(+1), 1);
  // The spies were not cleared between the moves: the first 0 is from the earlier step, then row 0
  // loses its mark and row 1 gains it.
  EXPECT_EQ(rows.changedRows, QList<int>({0, 0, 1}));

  // A narrower text removes the rows that no longer match.
  rows.clear();
  spies.clear();
  model.setText("desk o");
  EXPECT_EQ(keysOf(model.matches()), QStringList({"u-desk"}));
  // The rows of Front Desk and Help Desk go while Desk One's stays; a reset would make a view
  // build its delegates anew.
  EXPECT_EQ(rows.removed, 2);
  EXPECT_EQ(rows.inserted + rows.resets, 0);
  EXPECT_EQ(spies.count("textChanged"), 1);
  EXPECT_EQ(spies.count("callExistsChanged"), 0);
  EXPECT_EQ(spies.count("pickerContactsChanged"), 0);

  // The call's one-second tick is nothing the dialer shows.
  world.activeCall();
  EXPECT_EQ(spies.count("callExistsChanged"), 1);
  rows.clear();
  spies.clear();
  world.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(spies.fired().isEmpty());
  EXPECT_TRUE(rows.changedRows.isEmpty());
  EXPECT_EQ(rows.inserted + rows.removed + rows.resets, 0);
}

TEST_F(DialerModelTest, EnterCallsTheSelectedMatchAndClearsTheField) {
  model.setText("desk");
  answerCloud({});
  model.moveSelection(+1);
  model.moveSelection(+1);
  model.submit();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"Front Desk", "100", "FD"}));
  EXPECT_TRUE(model.text().isEmpty());
  EXPECT_FALSE(model.resultsOpen());
  EXPECT_EQ(model.cloudSearch()->query(), QString());
  // A call exists now: nothing more is placed.
  model.setText("201");
  model.submit();
  model.dialNumber();
  EXPECT_EQ(calls.size(), 1);
}

TEST_F(DialerModelTest, ASelectionThatNoLongerExistsIsOnlyCleared) {
  model.setText("desk");
  answerCloud({});
  model.moveSelection(+1);
  // The selected contact is gone by the time of the submit, which then clears the selection and
  // stops. Falling back to another match would call someone the user did not pick.
  model.setContacts({person("u-help", "Help Desk", "")});
  model.submit();
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_EQ(model.selectedKey(), std::nullopt);
  EXPECT_TRUE(model.resultsOpen());
}

TEST_F(DialerModelTest, EnterOnANameWithOneDirectMatchCallsIt) {
  model.setText("front");
  answerCloud({});
  // Nothing is selected here; "front" matches one of the three contacts, and a single directory
  // match is enough.
  model.submit();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"Front Desk", "100", "FD"}));
}

TEST_F(DialerModelTest, EnterOnANameWithoutMatchesOpensNoMatchingContacts) {
  model.setText("zed");
  answerCloud({});
  // Closes the panel, so that the submit must be what opens it again.
  model.dismissResults();
  model.submit();
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_TRUE(model.resultsOpen());
  EXPECT_TRUE(model.resultsVisible()) << "a name shows the panel even without matches";
  EXPECT_TRUE(model.matches().isEmpty());
}

TEST_F(DialerModelTest, EnterOnANumberWhileTheCloudStillLoadsDialsItWithTheContactsName) {
  model.setText("201");
  ASSERT_TRUE(model.cloudSearch()->loading());
  // No cloud answer is given, so a number does not wait for the search. The name comes from the
  // contact whose extension is exactly "201".
  model.submit();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"Desk One", "201", "DO"}));
  EXPECT_EQ(outbound().size(), 1);
}

TEST_F(DialerModelTest, EnterOnANumberWithoutASingleMatchDialsTheNumberAsItsOwnName) {
  // Two directory matches, neither exactly the number.
  model.setContacts({person("u-a", "A", "5550"), person("u-b", "B", "5551")});
  // "555" is just the beginning of 5550 and 5551. With two candidates none is chosen, and the
  // number serves as the name; its first character becomes the initials.
  model.setText("555");
  answerCloud({});
  model.submit();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"555", "555", "5"}));
}

TEST_F(DialerModelTest, TheDialedNumberIsSanitisedAndTakesItsFirstCharacterAsInitials) {
  model.setText("(555) 01");
  model.dialNumber();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"55501", "55501", "5"}));
}

// Text and history are equal in both halves, and the presentation makes the difference. "700"
// begins Mia's 7001: the header keeps to the typed digits, while the keypad takes the single
// history match and dials 7001.
TEST_F(DialerModelTest, TheKeypadCallsTheOnlyHistoryEntryTheHeaderDialsTheNumber) {
  model.setContacts({});
  model.setRecentCalls({recent("r1", "Mia Santos", "7001")});
  model.setText("700");
  answerCloud({});
  model.submit();
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(calls[0], QStringList({"700", "700", "7"})) << "the header dials what was typed";
  // The first call must be gone before the second submit, because submitting places nothing while
  // a call exists.
  world.calls->endCall();
  world.callGone();
  ASSERT_FALSE(world.calls->session().has_value());

  model.setPresentation(DesktopDialerPresentation::keypad);
  model.setText("700");
  ASSERT_TRUE(model.cloudSearch()->complete()) << "the first page of \"700\" is cached";
  model.submit();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[1], QStringList({"Mia Santos", "7001", "MS"}));
}

TEST_F(DialerModelTest, EnterDuringAnInputMethodCompositionDoesNothing) {
  model.setText("201");
  model.setComposing(true);
  model.submit();
  EXPECT_TRUE(calls.isEmpty());
}

TEST_F(DialerModelTest, TheCloudQueryIsEmptyWhileComposingAndFollowsTheCommittedText) {
  model.setText("ad");
  EXPECT_EQ(model.cloudSearch()->query(), QStringLiteral("ad"));
  model.setComposing(true);
  // Text set during a composition is held back from the search; ending the composition sends the
  // latest text without another edit.
  model.setText("ada");
  EXPECT_EQ(model.cloudSearch()->query(), QString());
  model.setComposing(false);
  EXPECT_EQ(model.cloudSearch()->query(), QStringLiteral("ada"));
}

TEST_F(DialerModelTest, DialPadKeysPlayTheirToneAndBackspaceKeepsTheCursor) {
  model.setText("Desk");
  // The result is the new cursor position. "Desk" is a name and is dropped, so the key becomes the
  // whole text and the cursor goes to 1, not to 5.
  EXPECT_EQ(model.appendDigit("5", 4, 4), 1);
  EXPECT_EQ(model.text(), QStringLiteral("5"));
  EXPECT_EQ(world.feedback.count(QStringLiteral("playDtmfTone 5")), 1);
  EXPECT_FALSE(model.resultsOpen());
  model.setText("123");
  EXPECT_EQ(model.backspace(2, 2), 1);
  EXPECT_EQ(model.text(), QStringLiteral("13"));
  EXPECT_EQ(model.backspace(0, 0), 0);
  EXPECT_EQ(model.text(), QStringLiteral("13"));

  // While a call exists the keys and the backspace do nothing.
  world.ringingCall();
  // As a result, -1 means the edit was refused because of the call, unlike the 0 above, where the
  // cursor was at the start. As an argument, -1 means no cursor.
  EXPECT_EQ(model.appendDigit("7", -1, -1), -1);
  EXPECT_EQ(model.backspace(-1, -1), -1);
  EXPECT_EQ(model.text(), QStringLiteral("13"));
  EXPECT_EQ(world.feedback.count(QStringLiteral("playDtmfTone 7")), 0);
}

TEST_F(DialerModelTest, TheCloudSearchIsEmptyDuringACallAndRunsAgainWhenItEnds) {
  model.setText("dana");
  EXPECT_EQ(model.cloudSearch()->query(), QStringLiteral("dana"));
  // The call empties the query but not the text, so the search can start again from the field once
  // the call is gone.
  world.activeCall();
  EXPECT_EQ(model.cloudSearch()->query(), QString());
  EXPECT_FALSE(model.resultsVisible());
  EXPECT_TRUE(model.callExists());
  world.callGone();
  EXPECT_EQ(model.cloudSearch()->query(), QStringLiteral("dana"));
  EXPECT_EQ(model.text(), QStringLiteral("dana"));
}

TEST_F(DialerModelTest, CloudContactsJoinTheMatchesAndViewAllHandsOnTheNormalisedQuery) {
  model.setText("Ada  LO");
  answerCloud({cloudPerson("c-ada", "Ada Lovelace", {"+44 1"})});
  EXPECT_EQ(keysOf(model.matches()), QStringList({"cloud:c-ada"}));
  EXPECT_TRUE(model.cloudEnabled());
  EXPECT_EQ(model.heading(), QStringLiteral("CONTACTS (1)"));
  QSignalSpy viewed(&model, &DialerModel::viewCloudMatchesRequested);
  QSignalSpy focus(&model, &DialerModel::focusRequested);
  model.viewAllCloudMatches();
  ASSERT_EQ(viewed.size(), 1);
  // The request carries "ada lo", lower-cased and with one space, not the text as typed.
  EXPECT_EQ(viewed[0][0].toString(), QStringLiteral("ada lo"));
  ASSERT_EQ(focus.size(), 1);
  EXPECT_FALSE(focus[0][0].toBool());
  EXPECT_FALSE(model.resultsOpen());
}

TEST_F(DialerModelTest, ACloudFailureIsShownAndRetried) {
  model.setText("ada");
  world.clock.advance(CloudContactSearchController::kDebounce);
  ASSERT_FALSE(client->pages.empty());
  client->pages.back().fail(QStringLiteral("offline"));
  // The client's reason, "offline", does not appear; the user gets a fixed sentence, and the panel
  // stays visible for it.
  EXPECT_EQ(model.cloudError(), QStringLiteral("Cloud search unavailable. Please retry."));
  EXPECT_TRUE(model.resultsVisible());
  // The failed page stays in the client's list, so the retry shows as growth. It needs the quiet
  // time to pass, as a typed query does.
  const auto before = client->pages.size();
  model.retryCloud();
  world.clock.advance(CloudContactSearchController::kDebounce);
  EXPECT_GT(client->pages.size(), before);
}

TEST_F(DialerModelTest, AnotherSessionClearsTheText) {
  model.setText("201");
  // Just one part of the session differs, and that is enough to clear the field; losing the
  // session clears it too.
  cloud->setSession(testing::sessionOf("acc", "bob"));
  EXPECT_TRUE(model.text().isEmpty());
  EXPECT_FALSE(model.resultsOpen());
  model.setText("202");
  cloud->setSession(std::nullopt);
  EXPECT_TRUE(model.text().isEmpty());
}

TEST_F(DialerModelTest, AnotherDirectoryObjectStartsAFreshSearch) {
  model.setText("201");
  // A QPointer turns null by itself when its QObject is destroyed, so the disposal can be checked
  // without touching a dangling pointer.
  QPointer<CloudContactSearchController> first = model.cloudSearch();
  auto other = std::make_unique<CloudContactsController>(client, &world.clock, world.log.get());
  model.setCloudContacts(other.get());
  EXPECT_TRUE(first.isNull()) << "the old search is disposed";
  ASSERT_NE(model.cloudSearch(), nullptr);
  EXPECT_EQ(model.cloudSearch()->query(), QString());
  EXPECT_TRUE(model.text().isEmpty());
  // The second controller is destroyed when this test's body ends, before the fixture's teardown,
  // so the model must be detached from it here.
  model.setCloudContacts(nullptr);
  EXPECT_EQ(model.cloudSearch(), nullptr);
}

TEST_F(DialerModelTest, TheHeadingCountsAndNamesHistoryResults) {
  model.setRecentCalls({recent("r1", "Desk Caller", "333")});
  model.setText("desk");
  answerCloud({});
  // Three directory matches and one history entry make 4. The history entry changes the wording
  // from CONTACTS to SEARCH RESULTS.
  EXPECT_EQ(model.heading(), QStringLiteral("SEARCH RESULTS (4)"));
  const auto& shown = *model.matchRows();
  ASSERT_EQ(shown.count(), 4);
  EXPECT_EQ(shown.get(2)["numberLine"].toString(), QStringLiteral("No number"));
  EXPECT_FALSE(shown.get(2)["callable"].toBool());
  EXPECT_EQ(shown.get(3)["detailLine"].toString(), QStringLiteral("9:05 AM"));
}

TEST_F(DialerModelTest, ATapOpensTheMatchesOnlyOverText) {
  // The field is still empty, so the tap has nothing to show matches for and leaves the panel
  // closed.
  model.tapField();
  EXPECT_FALSE(model.resultsOpen());
  model.setText("desk");
  model.dismissResults();
  model.tapField();
  EXPECT_TRUE(model.resultsOpen());
  model.tapOutside();
  EXPECT_FALSE(model.resultsOpen());
}

}  // namespace
}  // namespace quillmarsh
