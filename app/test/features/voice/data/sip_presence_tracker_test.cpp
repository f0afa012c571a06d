/*
 * Feeds dialog-info documents to a SipPresenceTracker and checks which presence each watched
 * extension ends up with. Small builders produce the XML; accept takes it with the time, the
 * realm, the subscription state and the watched set, and states gives the result. Between
 * documents the tracker remembers an extension's version, live dialogs and expiry, so in most
 * tests the order of the steps matters. A full document starts an extension afresh, while a
 * partial one has to carry the next version or the extension is forgotten. The remaining tests
 * cover expiry, clearing and the limits on size and number.
 */
#include "features/voice/data/sip_presence_tracker.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

// The host in a document's entity has to equal this realm, ignoring case, or the document is
// rejected.
const QString kRealm = QStringLiteral("acme.example");

// The texts go in unescaped, which lets a test put raw markup such as "&busy;" in front of the
// parser.
QString dialog(const QString& id, const QString& state) {
  return QStringLiteral(R"(<dialog id="%1" direction="recipient"><state>%2</state></dialog>)")
      .arg(id, state);
}

// A dialog-info document of the platform's usual form; `attributes` replaces the root's
// attributes when given.
QString document(const QString& dialogs, int version = 1, const QString& state = "full",
                 const QString& entity = "sip:201@acme.example") {
  // All four values go into one arg call, which replaces the markers in a single pass. With
  // chained calls, the "%32" in the percent-encoded entity of one test row could itself be taken
  // for a marker. The XML declaration has to stay at the very start of the text, or the document
  // would not be well-formed.
  return QStringLiteral(R"(<?xml version="1.0"?>
<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="%1" state="%2" entity="%3">
%4
</dialog-info>)")
      .arg(QString::number(version), state, entity, dialogs);
}

// The caller writes the attributes, so a test can leave out the version or the entity or make one
// unreadable, which document can't do.
QString withRoot(const QString& attributes, const QString& dialogs) {
  return QStringLiteral(
             R"(<dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" %1>%2</dialog-info>)")
      .arg(attributes, dialogs);
}

// One tracker and one clock serve a whole test, so documents sent in turn build on each other.
// Tests whose rows must be independent create a tracker per row instead.
class SipPresenceTrackerTest : public ::testing::Test {
 protected:
  bool send(const QString& body, const QString& subscriptionState = "active;expires=600") {
    return tracker.accept(body, clock.now(), kRealm, subscriptionState, watched);
  }
  // Tells an extension the tracker doesn't know, which gives none, from one it knows to be
  // available. The map is kept in a local so that find and end refer to the same container.
  std::optional<Presence> presenceOf(const QString& extension = "201") const {
    const auto states = tracker.states();
    const auto it = states.find(extension);
    if (it == states.end()) return std::nullopt;
    return *it;
  }

  FakeClock clock;
  SipPresenceTracker tracker;
  // Documents about other extensions are ignored; the test of the extension limit adds its own
  // numbers here.
  QSet<QString> watched{"201", "202"};
};

TEST_F(SipPresenceTrackerTest, ReadsOneDocumentIntoAPresence) {
  struct Case {
    const char* what;
    QString body;
    bool changed;
    std::optional<Presence> presence;
  };
  // The rows about roots, namespaces and entities carry this live dialog, so an accepted document
  // shows up as busy and can't be mistaken for one that was dropped.
  const QString confirmed = dialog("d1", "confirmed");
  // Just trying, proceeding, early and confirmed, in exactly this spelling, make an extension
  // busy; "Confirmed" doesn't. The state's text is joined across comments and child elements and
  // trimmed, and the first state of a dialog counts. A dialog needs an id and must sit directly
  // under the root. The unclosed root comes from chopping 15 characters: the 14 of the closing tag
  // and the line break before it. In the expansion row six entities each repeat the one before ten
  // times, a million copies of the first, and the document is rejected.
  const std::vector<Case> cases = {
      {"trying", document(dialog("d1", "trying")), true, Presence::busy},
      {"proceeding", document(dialog("d1", "proceeding")), true, Presence::busy},
      {"early", document(dialog("d1", "early")), true, Presence::busy},
      {"confirmed", document(confirmed), true, Presence::busy},
      {"terminated", document(dialog("d1", "terminated")), true, Presence::available},
      {"no dialog", document(""), true, Presence::available},
      {"capitalised state", document(dialog("d1", "Confirmed")), true, Presence::available},
      {"unknown state", document(dialog("d1", "parked")), true, Presence::available},
      {"one busy among idle", document(dialog("a", "terminated") + dialog("b", "early")), true,
       Presence::busy},
      {"state text padded and split by markup",
       document(R"(<dialog id="d1"><state event="answered"> con<!-- x -->firmed
       </state></dialog>)"),
       true, Presence::busy},
      {"state text below a child element",
       document(R"(<dialog id="d1"><state><s>confirmed</s></state></dialog>)"), true,
       Presence::busy},
      {"only the first state counts",
       document(R"(<dialog id="d1"><state>terminated</state><state>confirmed</state></dialog>)"),
       true, Presence::available},
      {"state after other children",
       document(R"(<dialog id="d1"><duration>12</duration><local><target uri="sip:a@b"/></local>)"
                R"(<state>early</state></dialog>)"),
       true, Presence::busy},
      {"dialog without id", document("<dialog><state>confirmed</state></dialog>"), true,
       Presence::available},
      {"dialog without state", document(R"(<dialog id="d1"><duration>3</duration></dialog>)"), true,
       Presence::available},
      {"nested dialog is not a dialog of the document",
       document(R"(<extra><dialog id="d1"><state>confirmed</state></dialog></extra>)"), true,
       Presence::available},
      {"prefixed dialog-info namespace",
       R"(<d:dialog-info xmlns:d="urn:ietf:params:xml:ns:dialog-info" version="1" state="full")"
       R"( entity="sip:201@acme.example"><d:dialog id="x"><d:state>confirmed</d:state>)"
       R"(</d:dialog></d:dialog-info>)",
       true, Presence::busy},
      {"another default namespace",
       R"(<dialog-info xmlns="urn:example:other" version="1" state="full")"
       R"( entity="sip:201@acme.example">)" +
           confirmed + "</dialog-info>",
       true, Presence::busy},
      {"foreign elements beside the dialogs",
       document(R"(<e:note xmlns:e="urn:example:e">hi</e:note>)" + confirmed), true,
       Presence::busy},
      {"host in another letter case", document(confirmed, 1, "full", "sip:201@ACME.Example"), true,
       Presence::busy},
      {"sips scheme", document(confirmed, 1, "full", "sips:201@acme.example"), true,
       Presence::busy},
      {"percent-encoded user", document(confirmed, 1, "full", "sip:%32%30%31@acme.example"), true,
       Presence::busy},
      {"parameters after the host", document(confirmed, 1, "full", "sip:201@acme.example;user=x"),
       true, Presence::busy},
      {"partial without a stored version", document(confirmed, 1, "partial"), true, std::nullopt},
      {"another host", document(confirmed, 1, "full", "sip:201@evil.example"), false, std::nullopt},
      {"host that only starts with the realm",
       document(confirmed, 1, "full", "sip:201@acme.example.evil"), false, std::nullopt},
      {"unwatched extension", document(confirmed, 1, "full", "sip:999@acme.example"), false,
       std::nullopt},
      {"extension compared exactly", document(confirmed, 1, "full", "sip:0201@acme.example"), false,
       std::nullopt},
      {"scheme other than sip", document(confirmed, 1, "full", "tel:201@acme.example"), false,
       std::nullopt},
      {"no user part", document(confirmed, 1, "full", "sip:acme.example"), false, std::nullopt},
      {"missing entity", withRoot(R"(version="1" state="full")", confirmed), false, std::nullopt},
      {"missing version", withRoot(R"(state="full" entity="sip:201@acme.example")", confirmed),
       false, std::nullopt},
      {"unreadable version",
       withRoot(R"(version="seven" state="full" entity="sip:201@acme.example")", confirmed), false,
       std::nullopt},
      {"another root element",
       R"(<presence version="1" state="full" entity="sip:201@acme.example">)" + confirmed +
           "</presence>",
       false, std::nullopt},
      {"unclosed root", document(confirmed).chopped(15), false, std::nullopt},
      {"mismatched tags", document("<dialog id='d1'><state>confirmed</dialog>"), false,
       std::nullopt},
      {"text after the root", document(confirmed) + "<dialog-info>", false, std::nullopt},
      {"not XML at all", "busy", false, std::nullopt},
      {"empty body", "", false, std::nullopt},
      {"undeclared entity", document(dialog("d1", "&busy;")), false, std::nullopt},
      {"entity expansion bomb",
       R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">)"
       R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">)"
       R"(<!ENTITY e "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">)"
       R"(<!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;"><!ENTITY h "&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;">]>)"
       R"(<dialog-info version="1" state="full" entity="sip:201@acme.example">)"
       R"(<dialog id="d1"><state>&h;</state></dialog></dialog-info>)",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new tracker for each row, since the partial row relies on there being no stored version
    // and a presence left by an earlier row would hide a rejected document.
    SipPresenceTracker fresh;
    EXPECT_EQ(fresh.accept(c.body, clock.now(), kRealm, "active;expires=600", watched), c.changed)
        << c.what;
    const auto states = fresh.states();
    // An extension missing from the map reads as unknown here, which is what a row without a
    // presence expects.
    EXPECT_EQ(states.value("201", Presence::unknown), c.presence.value_or(Presence::unknown))
        << c.what;
    EXPECT_LE(states.size(), 1) << c.what;
  }
}

// The steps share one tracker and can't be reordered. True does not promise a presence: a partial
// document out of sequence also gives true and leaves the extension unknown.
TEST_F(SipPresenceTrackerTest, FollowsTheDocumentVersions) {
  struct Step {
    const char* what;
    QString body;
    bool changed;
    std::optional<Presence> presence;
  };
  // A full document is taken at any version: v7 after v9 replaces the dialogs and makes 8 the next
  // partial. Then d and e are live; v10 ends d and e keeps the extension busy until v11. After v12
  // the next must be 13, so 14 forgets everything, and 15 doesn't help because no version is
  // stored any more. Full v3 starts again, and a partial 3 fails because 4 was due. The state
  // attribute must be exactly "full"; "Full" is handled as partial and finds no version to follow.
  const std::vector<Step> steps = {
      {"full v9", document(dialog("a", "confirmed") + dialog("b", "early"), 9), true,
       Presence::busy},
      {"older full v7 replaces the dialogs", document(dialog("c", "terminated"), 7), true,
       Presence::available},
      {"partial v8 adds a dialog", document(dialog("d", "early"), 8, "partial"), true,
       Presence::busy},
      {"partial v9 adds another", document(dialog("e", "confirmed"), 9, "partial"), true,
       Presence::busy},
      {"partial v10 ends one, the other stays", document(dialog("d", "terminated"), 10, "partial"),
       true, Presence::busy},
      {"partial v11 ends the last", document(dialog("e", "terminated"), 11, "partial"), true,
       Presence::available},
      {"partial v12 starts one again", document(dialog("f", "trying"), 12, "partial"), true,
       Presence::busy},
      {"partial v14 leaves a gap: forgotten", document(dialog("f", "terminated"), 14, "partial"),
       true, std::nullopt},
      {"partial v15 after the gap is still out of sequence",
       document(dialog("f", "terminated"), 15, "partial"), true, std::nullopt},
      {"full v3 starts over", document(dialog("g", "proceeding"), 3), true, Presence::busy},
      {"partial repeat of v3: forgotten", document("", 3, "partial"), true, std::nullopt},
      {"full v20", document(dialog("h", "confirmed"), 20), true, Presence::busy},
      {"older partial v19: forgotten", document("", 19, "partial"), true, std::nullopt},
      {"full v5 whose state is not exactly full is partial", document("", 5, "Full"), true,
       std::nullopt},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(send(step.body), step.changed) << step.what;
    EXPECT_EQ(presenceOf(), step.presence) << step.what;
  }
}

TEST_F(SipPresenceTrackerTest, ABadDocumentChangesNothing) {
  ASSERT_TRUE(send(document(dialog("a", "confirmed"), 4)));
  // Each document would end dialog a and so show available if it were believed. The first is cut
  // off, the second names another host and the third has no version.
  for (const QString& bad :
       {document(dialog("a", "terminated"), 5, "partial").chopped(20),
        document(dialog("a", "terminated"), 5, "partial", "sip:201@other.example"),
        withRoot(R"(state="partial" entity="sip:201@acme.example")", dialog("a", "terminated"))}) {
    EXPECT_FALSE(send(bad));
    EXPECT_EQ(presenceOf(), Presence::busy);
  }
  // The stored version is still 4: the next partial document is in sequence.
  EXPECT_TRUE(send(document(dialog("a", "terminated"), 5, "partial")));
  EXPECT_EQ(presenceOf(), Presence::available);
}

// Both extensions use the dialog id "a", so a store keyed by the id alone would mix them up.
TEST_F(SipPresenceTrackerTest, KeepsEachExtensionApart) {
  ASSERT_TRUE(send(document(dialog("a", "confirmed"), 1)));
  ASSERT_TRUE(send(document(dialog("a", "terminated"), 1, "full", "sip:202@acme.example")));
  EXPECT_EQ(presenceOf("201"), Presence::busy);
  EXPECT_EQ(presenceOf("202"), Presence::available);
  // 202's version does not sequence 201's documents.
  EXPECT_TRUE(send(document("", 2, "partial", "sip:202@acme.example")));
  // 201 is still at version 1, so 2 is its next, although 202 has already used that number.
  EXPECT_TRUE(send(document(dialog("a", "terminated"), 2, "partial")));
  EXPECT_EQ(presenceOf("201"), Presence::available);
}

TEST_F(SipPresenceTrackerTest, ATerminatedSubscriptionForgetsTheExtension) {
  for (const QString& ended : {QString("terminated;reason=timeout"), QString("Terminated"),
                               QString("TERMINATED;reason=noresource")}) {
    // Each round ends with an empty tracker, so both extensions are set up again with full
    // documents before the next spelling of the ended state is tried.
    ASSERT_TRUE(send(document(dialog("a", "confirmed"), 1)));
    ASSERT_TRUE(send(document(dialog("b", "early"), 1, "full", "sip:202@acme.example")));
    // Whatever the document says.
    EXPECT_TRUE(send(document(dialog("a", "confirmed"), 2), ended)) << ended.toStdString();
    EXPECT_EQ(presenceOf("201"), std::nullopt);
    EXPECT_EQ(presenceOf("202"), Presence::busy);
    // A document without a version still names whose subscription ended.
    EXPECT_TRUE(send(withRoot(R"(entity="sip:202@acme.example")", ""), ended));
    EXPECT_TRUE(tracker.states().isEmpty());
  }
  // Only for a watched extension of the realm, in a well-formed document.
  EXPECT_FALSE(send(document("", 1, "full", "sip:999@acme.example"), "terminated"));
  EXPECT_FALSE(send(document("").chopped(3), "terminated"));
}

// The lifetime comes from the expires parameter, is capped at 3600 seconds and is 900 when the
// parameter is missing. Its name is matched whole and without regard to case, so "Expires=30"
// counts and "max-expires=45" doesn't. A number too long to hold ends at the cap.
TEST_F(SipPresenceTrackerTest, InformationRunsOutAtItsExpiry) {
  const std::vector<std::pair<QString, std::chrono::seconds>> cases = {
      {"active;expires=600", 600s},
      {"active;expires=7200", 3600s},
      {"active", 900s},
      {"", 900s},
      {"pending; Expires=30", 30s},
      {"active;expires=0", 0s},
      {"active;expires=99999999999999999999999", 3600s},
      {"active;retry-after=5;expires=45", 45s},
      {"active;max-expires=45", 900s},
      {"expires=12", 12s},
  };
  for (const auto& [subscriptionState, lifetime] : cases) {
    SipPresenceTracker fresh;
    // Read again for every row, because the clock keeps the time the previous row moved it to.
    const WallTime start = clock.now();
    ASSERT_TRUE(
        fresh.accept(document(dialog("a", "early")), start, kRealm, subscriptionState, watched));
    // One second before the end the entry must still be there: for 600 that is second 599. A
    // lifetime of zero has no such moment and is checked just at its start.
    if (lifetime > 0s) {
      clock.advance(lifetime - 1s);
      EXPECT_FALSE(fresh.expire(clock.now())) << subscriptionState.toStdString();
      EXPECT_EQ(fresh.states().size(), 1) << subscriptionState.toStdString();
    }
    // The expiry moment itself already counts as run out.
    clock.setNow(start + lifetime);
    EXPECT_TRUE(fresh.expire(clock.now())) << subscriptionState.toStdString();
    EXPECT_TRUE(fresh.states().isEmpty()) << subscriptionState.toStdString();
  }
}

TEST_F(SipPresenceTrackerTest, ASweepDropsOnlyWhatRanOutAndEachDocumentRenewsTheExpiry) {
  ASSERT_TRUE(send(document(dialog("a", "early"), 1), "active;expires=60"));
  ASSERT_TRUE(send(document(dialog("b", "early"), 1, "full", "sip:202@acme.example"),
                   "active;expires=120"));
  clock.advance(50s);
  // 201's next document holds for another 100 seconds from now.
  ASSERT_TRUE(send(document(dialog("a", "confirmed"), 2, "partial"), "active;expires=100"));
  // Now 125 seconds from the start. 202 ran out at 120; 201 was due at 60, but its second document
  // moved that to 150.
  clock.advance(75s);
  EXPECT_TRUE(tracker.expire(clock.now()));
  EXPECT_EQ(tracker.states().keys(), QStringList{"201"});
  // At 149 seconds nothing has run out, so the sweep reports no change; the next second brings
  // 201's expiry.
  clock.advance(24s);
  EXPECT_FALSE(tracker.expire(clock.now()));
  clock.advance(1s);
  EXPECT_TRUE(tracker.expire(clock.now()));
  EXPECT_TRUE(tracker.states().isEmpty());
  // An expired extension has no version: a partial document does not resume it.
  EXPECT_TRUE(send(document("", 3, "partial")));
  EXPECT_EQ(presenceOf(), std::nullopt);
}

TEST_F(SipPresenceTrackerTest, ClearForgetsEverything) {
  ASSERT_TRUE(send(document(dialog("a", "early"), 1)));
  ASSERT_TRUE(send(document("", 1, "full", "sip:202@acme.example")));
  tracker.clear();
  EXPECT_TRUE(tracker.states().isEmpty());
  // An hour is the longest lifetime a document can get, so any entry that survived clear would be
  // swept here and give true.
  EXPECT_FALSE(tracker.expire(clock.now() + 1h));
  EXPECT_TRUE(send(document("", 2, "partial")));
  EXPECT_EQ(presenceOf(), std::nullopt);
}

TEST_F(SipPresenceTrackerTest, IgnoresABodyOverTheLimit) {
  const QString body = document(dialog("a", "confirmed"));
  // Fills the body up to exactly the limit with spaces, which XML allows after the root. One
  // character more is refused, while the exact length is accepted. The oversized body goes first,
  // when the tracker is still empty, so its refusal can be seen in the states.
  const QString padding(SipPresenceTracker::kMaxBodyLength - body.size(), u' ');
  EXPECT_FALSE(send(body + padding + u' '));
  EXPECT_TRUE(tracker.states().isEmpty());
  EXPECT_TRUE(send(body + padding));
  EXPECT_EQ(presenceOf(), Presence::busy);
}

// Numbers the ids, because dialogs with the same id would count as one and the bound would not be
// reached.
QString dialogs(int count, const QString& prefix = "d") {
  QString all;
  for (int i = 0; i < count; ++i) all += dialog(prefix + QString::number(i), "confirmed");
  return all;
}

TEST_F(SipPresenceTrackerTest, ADocumentPastTheDialogBoundIsNotBelieved) {
  const int bound = SipPresenceTracker::kMaxDialogsPerExtension;
  ASSERT_TRUE(send(document(dialogs(bound), 1)));
  EXPECT_EQ(presenceOf(), Presence::busy);
  // Ending dialogs in the same document keeps it within the bound.
  ASSERT_TRUE(send(document(dialog("x", "early") + dialog("d0", "terminated"), 2, "partial")));
  EXPECT_EQ(presenceOf(), Presence::busy);
  // One more live dialog than the bound: the extension is forgotten.
  EXPECT_TRUE(send(document(dialog("y", "early"), 3, "partial")));
  EXPECT_EQ(presenceOf(), std::nullopt);
  EXPECT_FALSE(send(document(dialogs(bound + 1), 4)));
  EXPECT_EQ(presenceOf(), std::nullopt);
  // Terminated dialogs are not kept, so any number of them fits.
  QString ended;
  // Four times the bound, all ended: the limit applies to the live dialogs that are kept, not to
  // those a document lists.
  for (int i = 0; i < bound * 4; ++i) ended += dialog(QString::number(i), "terminated");
  EXPECT_TRUE(send(document(ended, 5)));
  EXPECT_EQ(presenceOf(), Presence::available);
}

TEST_F(SipPresenceTrackerTest, ADialogWithAnOverlongIdOrStateIsNotBelieved) {
  const int bound = SipPresenceTracker::kMaxDialogFieldLength;
  const QString longText(bound + 1, u'z');
  // An id of exactly the permitted length is accepted; one character more is not.
  ASSERT_TRUE(send(document(dialog(QString(bound, u'i'), "confirmed"), 1)));
  EXPECT_EQ(presenceOf(), Presence::busy);
  // The version is in sequence, so it is the id alone that costs the extension its presence,
  // including the valid dialog stored before.
  EXPECT_TRUE(send(document(dialog(longText, "confirmed"), 2, "partial")));
  EXPECT_EQ(presenceOf(), std::nullopt);
  // The same rule for the state text. The extension is already unknown, so the result is false.
  EXPECT_FALSE(send(document(dialog("a", longText), 3)));
  EXPECT_EQ(presenceOf(), std::nullopt);
}

TEST_F(SipPresenceTrackerTest, KeepsABoundedNumberOfExtensions) {
  const int bound = SipPresenceTracker::kMaxExtensions;
  // Watches one extension more than the tracker holds: the numbers run from 1000 to 1000 plus the
  // bound, and the last of them is the newcomer.
  for (int i = 0; i <= bound; ++i) watched.insert(QString::number(1000 + i));
  for (int i = 0; i < bound; ++i) {
    ASSERT_TRUE(send(document("", 1, "full", QString("sip:%1@acme.example").arg(1000 + i))));
  }
  const QString newcomer = QString("sip:%1@acme.example").arg(1000 + bound);
  // The document is valid and its extension watched, so the full tracker is the one reason to
  // refuse it. The same document is accepted below, after 1001's subscription has ended and freed
  // a place.
  EXPECT_FALSE(send(document(dialog("a", "early"), 1, "full", newcomer)));
  EXPECT_EQ(tracker.states().size(), bound);
  // Those already known are still followed; once one is gone there is room again.
  EXPECT_TRUE(send(document(dialog("a", "early"), 2, "partial", "sip:1000@acme.example")));
  EXPECT_EQ(presenceOf("1000"), Presence::busy);
  EXPECT_TRUE(send(document("", 1, "full", "sip:1001@acme.example"), "terminated"));
  EXPECT_TRUE(send(document(dialog("a", "early"), 1, "full", newcomer)));
  EXPECT_EQ(presenceOf(QString::number(1000 + bound)), Presence::busy);
}

}  // namespace
}  // namespace quillmarsh
