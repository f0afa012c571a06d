/*
 * Checks how a phone number becomes the identity of a caller, from local contacts or from cloud
 * lookups. resolve() either ends at once, as for a colleague, a cached or an invalid number, or
 * leaves a lookup in the fake client, which the test completes or fails by hand. match() then
 * reads what was kept, and display() puts a fallback in its place when nothing matches. Time
 * passes through the fixture's clock, so expiry is tested to the second. Indexes into `lookups`
 * count from the start of a test, including those sent by resolveTo().
 */
#include "features/contacts/application/caller_identity_resolver.h"

#include "fake_cloud_contacts_client.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::contactOf;
using testing::sessionOf;
using testing::start;

// The id matters too: a local match takes its avatar from the user of that id.
Contact colleague(const QString& id, const QString& name, const QString& extension) {
  Contact contact;
  contact.id = id;
  contact.name = name;
  contact.extension = extension;
  return contact;
}

// Apart from id and name, all carriers are alike, so a test can take an expected value from any of
// them. There are two e-mail addresses in order to show that the first is used.
CloudContact carrier(const QString& id, const QString& name) {
  CloudContact contact = contactOf(id);
  contact.displayName = name;
  contact.companyName = "Difference Engines Ltd";
  contact.jobTitle = "Engineer";
  contact.emails = {"charles@engines.example", "cb@engines.example"};
  contact.avatar = AvatarReference{std::nullopt, "avatars/c.png", "2026-01-01T00:00:00Z"};
  return contact;
}

class CallerIdentityResolverTest : public testing::CloudContactsFixture {
 protected:
  void SetUp() override {
    // The base class comes first, as the resolver is built on its controller.
    CloudContactsFixture::SetUp();
    resolver = std::make_unique<CallerIdentityResolver>(controller.get());
  }
  // The resolver holds a plain pointer to the controller and so has to go before it.
  void beforeTearDown() override { resolver.reset(); }

  // Resolves `number` with a lookup that finds `found`.
  void resolveTo(const QString& number, QList<CloudContact> found) {
    // The count must grow by exactly one: if the number came from the cache, back() would be an
    // earlier lookup, or none at all. The last check requires the task to end as soon as the
    // lookup is answered.
    const auto sent = client->lookups.size();
    auto resolving = start(resolver->resolve(number));
    ASSERT_EQ(client->lookups.size(), sent + 1) << number.toStdString();
    client->lookups.back().complete(std::move(found));
    ASSERT_TRUE(resolving.done());
  }

  std::unique_ptr<CallerIdentityResolver> resolver;
};

TEST_F(CallerIdentityResolverTest, AColleaguesExtensionIsMatchedLocallyAndNeverLookedUp) {
  int notified = 0;
  QObject::connect(resolver.get(), &CallerIdentityMatcher::changed, [&] { ++notified; });
  // Three things in one list: blanks around an extension are ignored, two contacts share 1002, and
  // one has no extension. The whole list gives a single notification.
  resolver->setLocalContacts({colleague("u-grace", "Grace Hopper", " 1002 "),
                              colleague("u-other", "Someone Else", "1002"),
                              colleague("u-none", "No Extension", "")});
  EXPECT_EQ(notified, 1);
  // A SIP address is reduced to its user part, so this asks for the same 1002 as the plain number
  // below.
  auto resolving = start(resolver->resolve("sip:1002@example.com"));
  EXPECT_TRUE(resolving.done());
  EXPECT_TRUE(client->lookups.empty());
  const auto match = resolver->match("1002");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->name, "Grace Hopper") << "the first contact of an extension wins";
  EXPECT_EQ(match->source, CallerIdentitySource::local);
  EXPECT_EQ(match->avatar, AvatarReference::forUser("u-grace"));
  EXPECT_EQ(match->initials(), "GH");
  EXPECT_EQ(match->context(), "");
}

TEST_F(CallerIdentityResolverTest, OneCarrierNamesTheCallerAndTwoNameNoOne) {
  resolveTo("+44 20 7123 4567", {carrier("c-babbage", "Charles Babbage")});
  EXPECT_EQ(client->lookups[0].number, "+442071234567") << "the number goes normalised";
  const auto match = resolver->match("+442071234567");
  ASSERT_TRUE(match.has_value());
  // The e-mail is the first of the carrier's two. The avatar does not depend on the arguments of
  // carrier(), so any id and name serve here.
  EXPECT_EQ(*match, (CallerIdentity{.name = "Charles Babbage",
                                    .source = CallerIdentitySource::cloud,
                                    .companyName = "Difference Engines Ltd",
                                    .jobTitle = "Engineer",
                                    .email = "charles@engines.example",
                                    .avatar = carrier("c", "").avatar}));
  EXPECT_EQ(match->context(), "Engineer at Difference Engines Ltd");
  EXPECT_EQ(match->initials(), "CB");

  // With two carriers the number is ambiguous, so no match is given; display() then uses the name
  // that came with the call and marks its source as the call.
  resolveTo("+15550009999", {carrier("c-1", "One"), carrier("c-2", "Two")});
  EXPECT_EQ(resolver->match("+15550009999"), std::nullopt);
  EXPECT_EQ(resolver->display("+15550009999", "Front Desk").name, "Front Desk");
  EXPECT_EQ(resolver->display("+15550009999", "Front Desk").source, CallerIdentitySource::call);
}

// The limit is tested from both sides: at 299 s the cache answers without a lookup, and 1 s later,
// at 300 s, a new one is sent.
TEST_F(CallerIdentityResolverTest, ResultsKeepThreeHundredSecondsAndExpiredOnesStillShow) {
  resolveTo("2001", {carrier("c-darwin", "Zoe Darwin")});
  clock.advance(299s);
  auto cached = start(resolver->resolve("2001"));
  EXPECT_TRUE(cached.done());
  EXPECT_EQ(client->lookups.size(), 1u);
  EXPECT_EQ(controller->diagnostics().identityCacheHits, 1);

  clock.advance(1s);
  auto again = start(resolver->resolve("2001"));
  ASSERT_EQ(client->lookups.size(), 2u);
  EXPECT_EQ(resolver->match("2001")->name, "Zoe Darwin") << "shown until replaced";
  client->lookups[1].complete({carrier("c-darwin", "Zoe Darwin-Keynes")});
  EXPECT_EQ(resolver->match("2001")->name, "Zoe Darwin-Keynes");

  // Not found is kept as long.
  resolveTo("2002", {});
  clock.advance(299s);
  // Two lookups for 2001 and one for 2002 make three; a fourth would mean that the empty result
  // was not kept.
  auto notFound = start(resolver->resolve("2002"));
  EXPECT_EQ(client->lookups.size(), 3u);
}

TEST_F(CallerIdentityResolverTest, AFailedLookupKeepsTheEarlierIdentityForFifteenSeconds) {
  resolveTo("2001", {carrier("c-darwin", "Zoe Darwin")});
  // At 300 s the identity has expired, so the next resolve really sends the lookup that is to
  // fail.
  clock.advance(300s);
  auto failing = start(resolver->resolve("2001"));
  client->lookups[1].fail("Could not connect. Check your connection and retry.");
  EXPECT_TRUE(failing.succeeded()) << "a failure never reaches the caller";
  EXPECT_EQ(resolver->match("2001")->name, "Zoe Darwin");
  EXPECT_EQ(logged("caller_identity_resolver.resolve"), QStringList({"warning: Operation failed"}));

  // Counted from the failure: at 14 s no new lookup goes out, at 14 + 1 = 15 s one does.
  clock.advance(14s);
  auto within = start(resolver->resolve("2001"));
  EXPECT_EQ(client->lookups.size(), 2u);
  clock.advance(1s);
  auto after = start(resolver->resolve("2001"));
  EXPECT_EQ(client->lookups.size(), 3u);
  client->lookups[2].fail("Could not connect. Check your connection and retry.");
  EXPECT_EQ(resolver->match("2001")->name, "Zoe Darwin");

  // Without an earlier identity a failure keeps none, also for 15 s.
  auto unknown = start(resolver->resolve("2009"));
  // Index 3, after the first success and the two failures for 2001. This other kind of failure is
  // kept the same way: the number is cached, yet there is no match.
  client->lookups[3].failOtherwise("broken answer");
  EXPECT_TRUE(resolver->isCached("2009"));
  EXPECT_EQ(resolver->match("2009"), std::nullopt);
}

// Both spellings normalise to +442071234567, so the second call joins the lookup that is running,
// and one answer ends both tasks.
TEST_F(CallerIdentityResolverTest, LookupsOfOneNumberAreShared) {
  auto first = start(resolver->resolve("+442071234567"));
  auto second = start(resolver->resolve("+44 (20) 7123-4567"));
  ASSERT_EQ(client->lookups.size(), 1u);
  EXPECT_EQ(controller->diagnostics().numberLookups, 1);
  client->lookups[0].complete({carrier("c-babbage", "Charles Babbage")});
  EXPECT_TRUE(first.done() && second.done());
}

TEST_F(CallerIdentityResolverTest, The151stNumberEvictsTheLeastRecentlyUsed) {
  // Pads to four digits: 7 gives +15550000007. So all 151 numbers are valid and distinct.
  const auto number = [](int i) { return QStringLiteral("+1555000%1").arg(i, 4, 10, QChar(u'0')); };
  // Numbers without a carrier take up places in the cache as well.
  for (int i = 0; i < 150; ++i) resolveTo(number(i), {});
  EXPECT_EQ(resolver->cachedCount(), 150u);
  // A hit makes the first the most recently used: the second is now the oldest.
  auto hit = start(resolver->resolve(number(0)));
  EXPECT_EQ(client->lookups.size(), 150u);
  resolveTo(number(150), {carrier("c-new", "New")});
  EXPECT_EQ(resolver->cachedCount(), 150u);
  EXPECT_TRUE(resolver->isCached(number(0)));
  EXPECT_FALSE(resolver->isCached(number(1)));
  EXPECT_TRUE(resolver->isCached(number(2)));
  EXPECT_EQ(resolver->match(number(150))->name, "New");
}

// 2001 is looked up in the other tests, so here it is the missing session that stops it. The check
// at the end covers all four calls.
TEST_F(CallerIdentityResolverTest, InvalidNumbersAndNoSessionCompleteAtOnce) {
  for (const QString& number : {QString("12ab"), QString(""), QString("123456")}) {
    auto resolving = start(resolver->resolve(number));
    EXPECT_TRUE(resolving.done()) << number.toStdString();
    EXPECT_EQ(resolver->match(number), std::nullopt);
  }
  controller->setSession(std::nullopt);
  auto signedOut = start(resolver->resolve("2001"));
  EXPECT_TRUE(signedOut.done());
  EXPECT_TRUE(client->lookups.empty());
}

TEST_F(CallerIdentityResolverTest, DisplayFallsBackToTheNameTheNumberAndUnknown) {
  struct Case {
    QString number;
    QString fallback;
    QString shown;
  };
  // The order is the fallback name, then the number, then "Unknown". Text made of blanks counts as
  // empty: a fallback of two blanks gives way to the number, and a blank number to "Unknown".
  // "anonymous" cannot be looked up but is still shown.
  for (const Case& c : {Case{"+15550001111", "Front Desk", "Front Desk"},
                        Case{"+15550001111", "  ", "+15550001111"}, Case{"", "", "Unknown"},
                        Case{" ", " ", "Unknown"}, Case{"anonymous", "", "anonymous"}}) {
    const CallerIdentity shown = resolver->display(c.number, c.fallback);
    EXPECT_EQ(shown.name, c.shown) << c.number.toStdString();
    EXPECT_EQ(shown.source, CallerIdentitySource::call);
    EXPECT_EQ(shown.avatar, std::nullopt);
  }
}

TEST_F(CallerIdentityResolverTest, ADirectoryRefreshFlushesTheCacheAndANewSessionTheColleagues) {
  resolver->setLocalContacts({colleague("u-grace", "Grace Hopper", "1002")});
  resolveTo("2001", {carrier("c-darwin", "Zoe Darwin")});
  auto running = start(resolver->resolve("2002"));

  // The refresh is started and left running: the cache is already empty when it begins, not when
  // it ends.
  auto refreshing = start(controller->refresh());
  EXPECT_EQ(resolver->cachedCount(), 0u);
  EXPECT_EQ(resolver->match("2001"), std::nullopt);
  client->lookups[1].complete({carrier("c-2002", "Late")});
  EXPECT_TRUE(running.done());
  EXPECT_FALSE(resolver->isCached("2002")) << "a lookup across the refresh stores nothing";
  EXPECT_EQ(resolver->match("1002")->name, "Grace Hopper");
  resolveTo("2001", {carrier("c-darwin", "Zoe Darwin")});

  // Unlike the refresh above, which kept 1002, a new session drops the local contacts too.
  controller->setSession(sessionOf("acc", "grace"));
  EXPECT_EQ(resolver->match("1002"), std::nullopt);
  EXPECT_EQ(resolver->match("2001"), std::nullopt);

  resolver->dispose();
  auto disposed = start(resolver->resolve("2001"));
  EXPECT_TRUE(disposed.done());
  // Three lookups in all: 2001, 2002, and 2001 again after the refresh. The disposed resolver adds
  // none.
  EXPECT_EQ(client->lookups.size(), 3u);
}

// The task outlives the resolver and resumes when the lookup is answered; it must then end without
// touching the destroyed object.
TEST_F(CallerIdentityResolverTest, AResolverDestroyedWhileItLooksUpEndsQuietly) {
  auto resolving = start(resolver->resolve("2001"));
  resolver.reset();
  client->lookups[0].complete({carrier("c-darwin", "Zoe Darwin")});
  EXPECT_TRUE(resolving.done());
}

}  // namespace
}  // namespace quillmarsh
