// The contacts section's model with scripted contacts and toggles over the real directory
// controller (its client completes calls when the test says): the company source's visibility
// and count tables, one save per contact, the save failures, and the refresh moments counted on
// the client double.
#include <QCoreApplication>

#include "core/platform/app_lifecycle_source.h"
#include "fake_cloud_contacts_client.h"
#include "features/softphone/presentation/screens/contacts_screen_model.h"
#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"

namespace quillmarsh {
namespace {

using detail::companyCountFor;
using testing::RowEvents;
using detail::extensionText;
using detail::visibleCompanyContacts;

// Runs the event loop twenty times without waiting, because an event handled in one pass may queue
// another, as when a finished call resumes a coroutine that then posts its own work. No real time
// has to pass, since the clock here is driven by the test.
void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

Contact contact(const QString& id, const QString& name, const QString& extension,
                bool favorite = false, bool hidden = false) {
  return {.id = id,
          .name = name,
          .extension = extension,
          .initials = name.left(1),
          .email = {},
          .presence = Presence::unknown,
          .isFavorite = favorite,
          .isHidden = hidden};
}

QStringList idsOf(const QList<Contact>& contacts) {
  QStringList ids;
  for (const Contact& c : contacts) ids.append(c.id);
  return ids;
}

// The five entries cover each mix of the two flags: u3 is only hidden, u4 is hidden and a
// favourite, u2 is only a favourite. Bob carries "12" in his name but not in his extension, so a
// search that read extensions alone would miss him. Changing an entry shifts the tables and counts
// below.
const QList<Contact> kDirectory{
    contact("u1", "Anna Smith", "1201"),
    contact("u2", "Bob 12 Jones", "3300", true),
    contact("u3", "Carla Hidden", "1205", false, true),
    contact("u4", "Dan Both", "4400", true, true),
    contact("u5", "Eve Abroad", "+44 20 1234"),
};

TEST(CompanyDirectoryRulesTest, VisibilityFollowsTheSearchAndTheFilter) {
  struct Case {
    QString search;
    ContactFilter filter;
    QStringList expected;
  };
  // The search is trimmed and ignores case, and it looks at the name and the extension. The filter
  // applies as well: "12" under hidden gives u3 through 1205, while u4 with 4400 drops out, and u1
  // matches but is not hidden.
  const Case cases[] = {
      {"", ContactFilter::all, {"u1", "u2", "u5"}},
      {"12", ContactFilter::all, {"u1", "u2", "u5"}},  // 1201, "Bob 12", "+44 20 1234"
      {"ann", ContactFilter::all, {"u1"}},
      {"  ANN ", ContactFilter::all, {"u1"}},
      {"", ContactFilter::favorites, {"u2"}},  // Dan is a hidden favourite
      {"", ContactFilter::hidden, {"u3", "u4"}},
      {"12", ContactFilter::hidden, {"u3"}},
      {"+44", ContactFilter::all, {"u5"}},
      {"zzz", ContactFilter::all, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idsOf(visibleCompanyContacts(kDirectory, c.search, c.filter)), c.expected)
        << c.search.toStdString() << " / " << int(c.filter);
  }
}

TEST(CompanyDirectoryRulesTest, CountsIgnoreTheSearch) {
  // Three of the five are not hidden (u1, u2, u5). The favourites count is 1 and not 2 because u4,
  // although marked, is hidden and so counts only under hidden, together with u3.
  EXPECT_EQ(companyCountFor(kDirectory, ContactFilter::all), 3);
  EXPECT_EQ(companyCountFor(kDirectory, ContactFilter::favorites), 1);
  EXPECT_EQ(companyCountFor(kDirectory, ContactFilter::hidden), 2);
  EXPECT_EQ(companyCountFor({}, ContactFilter::all), 0);
  EXPECT_EQ(companyCountFor({}, ContactFilter::hidden), 0);
}

TEST(CompanyDirectoryRulesTest, ExtensionsShowWithEXTUnlessInternational) {
  EXPECT_EQ(extensionText("1201"), "EXT 1201");
  EXPECT_EQ(extensionText("+15551234"), "+15551234");
}

// Rows written as "id" or "id*" (the favourite mark set).
QVariantList companyRows(const QStringList& specs) {
  QVariantList rows;
  for (const QString& spec : specs) {
    // The star is only notation: "u2*" becomes the id "u2" with favorite true, so it counts as the
    // same contact as "u2" and differs from it in the mark alone.
    const bool favorite = spec.endsWith(u'*');
    rows.append(QVariantMap{{"id", favorite ? spec.chopped(1) : spec}, {"favorite", favorite}});
  }
  return rows;
}

TEST(CompanyContactListTest, AChangeReachesTheGridRowByRow) {
  struct Case {
    const char* what;
    QStringList before;
    QStringList after;
    QStringList events;
  };
  // Event indexes are those at the moment of each step. Removals run from the end, so taking u3
  // out at 2 leaves u1 still at 0. Insertions run from the front, so u3 goes in at 2 only after u1
  // has gone in at 0. A reset is expected where either side is empty, where no id stays, or where
  // an id repeats and rows cannot be matched by id.
  const Case cases[] = {
      {"the first rows", {}, {"u1", "u2"}, {"reset"}},
      {"a mark changes its row in place", {"u1", "u2"}, {"u1", "u2*"}, {"change 1"}},
      {"nothing changed", {"u1", "u2"}, {"u1", "u2"}, {}},
      {"a search narrows", {"u1", "u2", "u3", "u4"}, {"u2", "u4"}, {"remove 2-2", "remove 0-0"}},
      {"a search widens", {"u2", "u4"}, {"u1", "u2", "u3", "u4", "u5"},
       {"insert 0-0", "insert 2-2", "insert 4-4"}},
      {"a run goes and comes as one", {"u1", "u2", "u3", "u4"}, {"u1", "u4"}, {"remove 1-2"}},
      {"a contact renamed moves", {"u1", "u2", "u3"}, {"u3*", "u1", "u2"},
       {"move 2>0", "change 0"}},
      {"no contact stays", {"u1", "u2"}, {"u3"}, {"reset"}},
      {"the list empties", {"u1", "u2"}, {}, {"reset"}},
      {"a repeated id", {"u1", "u2"}, {"u1", "u1"}, {"reset"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompanyContactList list;
    list.setRows(companyRows(c.before));
    // The recorder is attached after the first rows are in, so it holds only what the second
    // setRows causes.
    RowEvents events(list);
    list.setRows(companyRows(c.after));
    EXPECT_EQ(events.take(), c.events);
    // Right events are not enough: the end state is compared too, both through rows() and through
    // the model's data(), so a step that announces one thing and stores another fails here.
    EXPECT_EQ(list.rows(), companyRows(c.after));
    ASSERT_EQ(list.rowCount(), c.after.size());
    for (int row = 0; row < list.rowCount(); ++row)
      EXPECT_EQ(list.data(list.index(row), Qt::UserRole), companyRows(c.after)[row]);
  }
}

class ContactsScreenModelTest : public testing::CloudContactsFixture {
 protected:
  // Completes the favourite saves that still wait, so that no coroutine stays suspended at its
  // co_await when the test ends. The model goes before the settle, so whatever these completions
  // queued runs with the model already gone.
  void beforeTearDown() override {
    for (auto& call : favoriteCalls)
      if (call.pending()) call.complete();
    model.reset();
    settle();
  }

  // The toggles wait until the test completes them.
  ContactsScreenModel& make(std::optional<QString> cloudQuery = std::nullopt) {
    // The app is put in the foreground before the model exists, so the model starts out active and
    // its refresh ticks can run.
    lifecycle.apply(Qt::ApplicationActive);
    model = std::make_unique<ContactsScreenModel>(
        ContactsScreenOptions{.clock = &clock, .lifecycle = &lifecycle, .log = &log});
    model->setInputs({.contacts = kDirectory,
                      .cloudContacts = controller.get(),
                      .initialCloudQuery = cloudQuery,
                      .onToggleFavorite = [this](QString id) -> QCoro::Task<> {
                        // The id is noted as soon as the model calls, then the coroutine suspends
                        // on a new entry of favoriteCalls. Until the test completes or fails that
                        // entry, the save counts as in flight.
                        favoriteIds.append(id);
                        auto done = favoriteCalls.emplace_back().done;
                        co_await done->future();
                      },
                      .onToggleHidden = [this](QString id) -> QCoro::Task<> {
                        // The id is recorded before the failure is thrown, so hiddenIds lists
                        // attempts, failed ones included. Thrown inside a coroutine, the exception
                        // is kept in the returned task and reaches the model when it awaits that
                        // task.
                        hiddenIds.append(id);
                        if (failHidden) throw std::runtime_error("broken pipe");
                        co_return;
                      }});
    // Inputs go in before start, so the first refresh already has a directory and a controller.
    // The settle lets the work queued by start run before the test goes on.
    model->start();
    settle();
    return *model;
  }
  // Company preference loads so far, each answered at once.
  int companyLoads() {
    // Answers the loads that are waiting, then returns the total since the test began, not the
    // number since the last call. That is why the refresh test expects 1, 2, 3 and so on.
    for (auto& call : client->companyLoads)
      if (call.pending()) call.complete({});
    settle();
    return int(client->companyLoads.size());
  }

  AppLifecycleSource lifecycle;
  std::unique_ptr<ContactsScreenModel> model;
  QStringList favoriteIds;
  QStringList hiddenIds;
  // A deque keeps references to its elements valid when more are added at the end, so a call at
  // the front can be completed after later presses have added theirs.
  std::deque<testing::PendingCall<void>> favoriteCalls;
  bool failHidden = false;
};

TEST_F(ContactsScreenModelTest, TheSourceFollowsTheHandedOverQuery) {
  EXPECT_FALSE(make().cloudSource());
  EXPECT_EQ(model->cloud(), nullptr);
  // The old model is dropped first because make() builds the new one before it assigns it. Without
  // this line two models would share the controller for a moment.
  model.reset();
  EXPECT_FALSE(make(QStringLiteral("   ")).cloudSource()) << "a blank query";
  model.reset();
  auto& screen = make(QStringLiteral("smith"));
  EXPECT_TRUE(screen.cloudSource());
  ASSERT_NE(screen.cloud(), nullptr);
  EXPECT_EQ(screen.cloud()->searchText(), "smith");
}

TEST_F(ContactsScreenModelTest, CountsHoldWhileASearchIsTyped) {
  auto& screen = make();
  screen.setSearchText("ann");
  // The list narrows to one contact while the counts stay at 3 and 2, since they are taken from
  // the whole directory and not from the search result.
  EXPECT_EQ(idsOf(screen.visibleContacts()), QStringList({"u1"}));
  EXPECT_EQ(screen.countFor(ContactFilter::all), 3);
  EXPECT_EQ(screen.countFor(ContactFilter::hidden), 2);
  const QVariantMap first = screen.visibleContactList().front().toMap();
  EXPECT_EQ(first.value("extensionText"), "EXT 1201");
}

// Each edit announces its own group only, and the grid learns of it by rows.
TEST_F(ContactsScreenModelTest, AnEditAnnouncesItsGroupAndTheGridChangesByRow) {
  auto& screen = make();
  // Both recorders are attached after make() has settled, so the events of starting up are not in
  // them. Each take() is then compared with what happened since the take() before it.
  testing::NotifySpies spies(&screen);
  RowEvents rows(*screen.contactList());
  screen.setSearchText("ann");
  EXPECT_EQ(spies.take(), QStringList({"searchChanged"})) << "the counts hold";
  EXPECT_FALSE(rows.take().contains("reset"));
  screen.setSearchText("");
  EXPECT_EQ(spies.take(), QStringList({"searchChanged"}));
  EXPECT_FALSE(rows.take().contains("reset"));
  // A save in flight marks its card and nothing else.
  screen.toggleFavorite("u1");
  EXPECT_EQ(spies.take(), QStringList());
  EXPECT_EQ(rows.take(), QStringList({"change 0"}));
  // The toggle callback never alters kDirectory, so the second "change 0" is the saving mark going
  // away and not a new favourite mark. Anna is at row 0 both times.
  favoriteCalls.front().complete();
  settle();
  EXPECT_EQ(rows.take(), QStringList({"change 0"}));
}

TEST_F(ContactsScreenModelTest, TwoQuickPressesSaveOnceAndOtherContactsRunTogether) {
  auto& screen = make();
  screen.toggleFavorite("u1");
  screen.toggleFavorite("u1");
  screen.toggleHidden("u1");
  // No settle is needed before these checks, because the callbacks note their ids during the press
  // itself. The second and third press find u1 already saving and call nothing.
  EXPECT_EQ(favoriteIds, QStringList({"u1"}));
  EXPECT_TRUE(hiddenIds.isEmpty()) << "both toggles of a contact share its one save";
  EXPECT_TRUE(screen.savingIds().contains("u1"));
  screen.toggleHidden("u2");
  EXPECT_EQ(hiddenIds, QStringList({"u2"})) << "another contact's save runs meanwhile";
  favoriteCalls.front().complete();
  settle();
  EXPECT_FALSE(screen.savingIds().contains("u1"));
  // Once the first save has ended, the same contact can be saved again; an id left behind in
  // savingIds would block it for good.
  screen.toggleFavorite("u1");
  EXPECT_EQ(favoriteIds, QStringList({"u1", "u1"}));
}

TEST_F(ContactsScreenModelTest, AFailedSaveShowsTheDirectorysSentenceOrTheGeneralOne) {
  auto& screen = make();
  failHidden = true;
  screen.toggleHidden("u1");
  settle();
  // The text of the exception, "broken pipe", appears neither in the message nor in the log line,
  // which says only that the operation failed. A failure made with fail() below carries a sentence
  // for the user, and that one is shown as it is.
  EXPECT_EQ(screen.saveMessage(), "Could not save your contact preference. Please retry.");
  EXPECT_EQ(logged("contacts_screen._savePreference"), QStringList({"error: Operation failed"}));
  EXPECT_FALSE(screen.savingIds().contains("u1"));

  screen.toggleFavorite("u2");
  EXPECT_FALSE(screen.saveMessage().has_value()) << "the next save clears it";
  favoriteCalls.front().fail("The directory has changed. Please retry.");
  settle();
  EXPECT_EQ(screen.saveMessage(), "The directory has changed. Please retry.");
}

TEST_F(ContactsScreenModelTest, RefreshMomentsOfTheCompanyPreferences) {
  auto& screen = make();
  EXPECT_EQ(companyLoads(), 1) << "after the first frame";
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(companyLoads(), 2) << "a tick while the company directory is shown";

  screen.setSource(true);
  settle();
  // At one tick a minute, 120 seconds would have brought two more loads, so an unchanged total of
  // 2 shows that the ticks were ignored and not merely late.
  clock.advance(std::chrono::seconds(120));
  const int whileCloud = companyLoads();
  EXPECT_EQ(whileCloud, 2) << "ticks do not refresh while the cloud source is shown";
  screen.setSource(false);
  EXPECT_EQ(companyLoads(), 3) << "switching back refreshes once";

  lifecycle.apply(Qt::ApplicationInactive);
  // Three minutes pass in the background and the resume then adds a single load: missed ticks are
  // not made up for.
  clock.advance(std::chrono::seconds(180));
  EXPECT_EQ(companyLoads(), 3) << "no ticks in the background";
  lifecycle.apply(Qt::ApplicationActive);
  EXPECT_EQ(companyLoads(), 4) << "a resume refreshes at once";

  screen.retryPreferences();
  EXPECT_EQ(companyLoads(), 5) << "Retry forces a load of fresh preferences";
}

TEST_F(ContactsScreenModelTest, ANewControllerClearsTheMessageAndRefreshes) {
  auto& screen = make();
  companyLoads();
  failHidden = true;
  screen.toggleHidden("u1");
  settle();
  ASSERT_TRUE(screen.saveMessage().has_value());

  auto otherClient = std::make_shared<testing::FakeCloudContactsClient>();
  CloudContactsController other(otherClient, &clock, &log);
  other.setSession(testing::sessionOf("acc", "ada"));
  ContactsScreenInputs inputs{.contacts = kDirectory, .cloudContacts = &other};
  screen.setInputs(inputs);
  // Checked before any settle, so the message has to go within setInputs itself, while the load
  // from the new controller comes later.
  EXPECT_FALSE(screen.saveMessage().has_value());
  settle();
  EXPECT_EQ(otherClient->companyLoads.size(), 1u) << "after the next frame";
  // The model holds a pointer to the local controller, which is destroyed when this body ends,
  // before the fixture tears down. So the model goes first, then the unanswered load is failed and
  // its coroutine runs out, and only then is the controller disposed.
  model.reset();
  otherClient->failAll();
  settle();
  other.dispose();
}

}  // namespace
}  // namespace quillmarsh
