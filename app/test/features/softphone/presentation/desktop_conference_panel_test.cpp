// The conference panel and the floating call card over the real call controller (scripted voice
// service and three-way conference), driven through their window as a person would: each phase's
// rows and buttons, the recipient search, the hang-ups, the compact controls; the card's status,
// actions, digits and transfer error, and its turn into the compact panel.
#include <gtest/gtest.h>

#include <chrono>

#include <QtQuickTest/quicktest.h>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "features/softphone/presentation/call_overlay_rules.h"
#include "features/softphone/presentation/conference_panel_rules.h"
#include "in_call_views_test_support.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::InCallWorld;
using testing::QmlFixture;

// Sets the role and the id alone; a participant may also be made without an id.
ThreeWayParticipant panelParticipant(QString role, std::optional<QString> id) {
  ThreeWayParticipant made;
  made.role = std::move(role);
  made.participantId = std::move(id);
  return made;
}

// What a row list told its view: resets, insertions, removals and changed rows.
struct RowAnnouncements {
  // The spies count from this moment on, so the object has to be made once the rows are in place;
  // earlier changes are not seen.
  explicit RowAnnouncements(QAbstractItemModel* model)
      : reset(model, &QAbstractItemModel::modelReset),
        inserted(model, &QAbstractItemModel::rowsInserted),
        removed(model, &QAbstractItemModel::rowsRemoved),
        changed(model, &QAbstractItemModel::dataChanged) {}
  // Zero means that the view was told of none of these four kinds of change.
  int total() const { return reset.count() + inserted.count() + removed.count() + changed.count(); }
  // Exactly one change, of the one row `row`, and nothing else.
  void expectOnlyRowChanged(int row) const {
    // Has to be an ASSERT: first() below needs a list that is not empty.
    ASSERT_EQ(changed.count(), 1);
    // The first two arguments of dataChanged are the top left and bottom right index. Both must
    // name the row: a change announced for rows 0 to 2 fails the second check when row 0 is
    // expected.
    EXPECT_EQ(changed.first().at(0).toModelIndex().row(), row);
    EXPECT_EQ(changed.first().at(1).toModelIndex().row(), row);
    // A reset or an insertion would let the view build rows anew, even if the result looked the
    // same.
    EXPECT_EQ(reset.count() + inserted.count() + removed.count(), 0);
  }
  QSignalSpy reset, inserted, removed, changed;
};

// Builds one window over a controller with an active call. A test scripts the conference service
// through world.threeWay, lets the window settle, and then reads items by name or taps them.
class DesktopConferencePanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    qml.window()->resize(1200, 1000);
    qml.window()->requestActivate();
    // The focus and key checks need an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    qml.window()->setProperty("calls", QVariant::fromValue<QObject*>(world.calls.get()));
    qml.window()->setProperty("directory", contactsForQml(testing::transferDirectory()));
    // The call is there before any view: the loaders are still off and a test switches on the one
    // it needs.
    world.activeCall();
  }
  // Lets queued changes reach the items and then waits until they are laid out; sizes and tap
  // positions are stale before that.
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(QQuickTest::qWaitForPolish(qml.window()));
  }
  // The panel in `phase`, with the original caller (and the added one from dialing on).
  void phase(ThreeWayPhase phase, bool compact = false) {
    // Set before the panel is switched on, so a new panel is made in the right size from the
    // start.
    qml.window()->setProperty("compact", compact);
    // Relies on the order of the phases: dialing and those declared after it have an added call.
    const bool added = phase >= ThreeWayPhase::dialing;
    // Fields not named here keep what an earlier update gave them. That is how a test sets
    // participants, a failed readiness or a message first and then calls this.
    world.threeWay.set({.phase = phase,
                        .originalCall = InCallWorld::leg(QStringLiteral("out-1@host;tag-b"),
                                                         VoiceCallPhase::held, "201", "Dana"),
                        .addedCall = added ? std::optional<VoiceCall>(InCallWorld::leg(
                                                 QStringLiteral("added;tag"),
                                                 VoiceCallPhase::active, "202", "Lee Park"))
                                           : std::optional<VoiceCall>()});
    // Comes last, so the panel finds the whole state in place when it is first made. On later
    // calls the flag is already set and the same panel just changes.
    qml.window()->setProperty("panelShown", true);
    settle();
  }
  // The connected panel with the host, the transferred caller and the invited one.
  void connectedWithThree() {
    // The participants go in before the phase, so the panel never shows a connected conference
    // without them.
    world.threeWay.set(
        {.operation = ThreeWayOperation{
             .operationId = QStringLiteral("op"),
             .participants = {panelParticipant("host", "p0"), panelParticipant("transferred", "p1"),
                              panelParticipant("invited", "p2")}}});
    phase(ThreeWayPhase::connected);
  }
  // A press and a release at the item's centre handed to the window (see pressAndRelease for why
  // not QTest's clicks).
  void tap(QQuickItem* target) {
    ASSERT_NE(target, nullptr);
    // Settles before the press, so the centre is that of the final layout, and again after it, so
    // the caller can read the effect at once.
    settle();
    testing::pressAndRelease(qml.window(), target);
    settle();
  }
  QQuickItem* item(const QString& name) { return qml.item(name); }
  // The view model declared in the component around the item named `name`.
  template <typename Model>
  Model* modelAround(const char* name) {
    // Climbs from the item and looks at the direct children of each ancestor only, so the nearest
    // model around it is found and not one buried in a neighbouring view. Gives null if the item
    // or the model is missing.
    for (QQuickItem* at = item(name); at; at = at->parentItem()) {
      if (auto* found = at->findChild<Model*>(QString(), Qt::FindDirectChildrenOnly)) return found;
    }
    return nullptr;
  }
  // Plain literals come here; names put together at run time use the QString overload above.
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // Visible in itself and in all its visual parents; a missing item counts as not shown.
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    if (!found) return false;
    for (QQuickItem* at = found; at; at = at->parentItem()) {
      if (!at->isVisible()) return false;
    }
    return true;
  }
  // The item has to exist, since it is read without a check; the overload below gives an empty
  // text for a missing one.
  QString text(const char* name) { return item(name)->property("text").toString(); }
  // Looks inside one item, because the rows use the same names, such as participantName, for their
  // texts.
  QString text(QQuickItem* under, const char* name) {
    QQuickItem* found = qml.item(QString::fromLatin1(name), under);
    return found ? found->property("text").toString() : QString();
  }
  // The round button of a control or a row's hang-up, as its action decides.
  bool actionable(const QString& name) {
    QQuickItem* found = item(name);
    return found && found->property("enabledAction").toBool();
  }
  // Collects the statuses in the order of these keys, not by place on the screen, and skips rows
  // that do not exist. The length of the list thus tells which rows there are: one while
  // preparing, two when dialing, three in the connected conference.
  QStringList rowStatuses() {
    QStringList out;
    for (const char* key : {"original", "added", "you", "participant-1", "participant-2"}) {
      QQuickItem* row = item(QStringLiteral("conference-row-") + QLatin1String(key));
      if (row) out.append(text(row, "participantStatus"));
    }
    return out;
  }

  // Declared before the window, so it outlives it: the window holds a bare pointer to the
  // controller in world.
  InCallWorld world;
  // The window is driven by the root's properties alone. The panel is 520 wide, or 410 when
  // compact, and the card sits 24 from the bottom right corner. Each exists only while its flag is
  // set.
  QmlFixture qml{R"(
    id: root
    property var calls: null
    property var directory: []
    property bool compact: false
    property bool panelShown: false
    property bool cardShown: false
    Loader {
      objectName: "panelLoader"
      x: 20
      y: 20
      width: root.compact ? 410 : 520
      active: root.panelShown
      sourceComponent: DesktopConferencePanel {
        width: root.compact ? 410 : 520
        controller: root.calls
        contacts: root.directory
        compact: root.compact
      }
    }
    Loader {
      objectName: "cardLoader"
      anchors.right: parent.right
      anchors.bottom: parent.bottom
      anchors.margins: 24
      active: root.cardShown
      sourceComponent: DesktopBackgroundCallWidget {
        objectName: "backgroundWidget"
        controller: root.calls
        contacts: root.directory
      }
    })",
                 QStringLiteral("import Quillmarsh.Softphone")};
};

TEST_F(DesktopConferencePanelTest, PreparingOffersOnlyReturnToCallerAt180) {
  // Says that the service would accept a cancel, which is what brings up the return button.
  world.threeWay.allowCancel = true;
  phase(ThreeWayPhase::preparing);
  EXPECT_EQ(text("conference-title"), QStringLiteral("Adding a caller"));
  EXPECT_EQ(text("conference-subtitle"), QString::fromUtf8("Placing your caller on hold\u2026"));
  // Only the caller placed on hold has a row; nobody has been added yet.
  EXPECT_EQ(rowStatuses(), QStringList{"On hold"});
  EXPECT_EQ(text(item("conference-row-original"), "participantName"), QStringLiteral("Dana"));
  ASSERT_TRUE(shown("conference-action-row"));
  // With a single button the row is as wide as that button.
  EXPECT_EQ(item("conference-action-row")->width(), 180);
  EXPECT_TRUE(shown("conference-cancel"));
  EXPECT_EQ(text("conference-cancel"), QStringLiteral("Return to caller"));
  EXPECT_EQ(item("conference-cancel")->width(), 180);
  EXPECT_FALSE(shown("conference-merge"));
  EXPECT_FALSE(shown("conference-recipient-input"));
  EXPECT_FALSE(shown("conference-busy-bar"));
  tap(item("conference-cancel"));
  EXPECT_EQ(world.threeWay.count("cancel"), 1);
}

TEST_F(DesktopConferencePanelTest, SelectingSearchesTheDirectoryAndDialsWhatIsTyped) {
  world.threeWay.allowCancel = true;
  phase(ThreeWayPhase::selecting);
  // The same button under another name: in the preparing phase it reads "Return to caller".
  EXPECT_EQ(text("conference-cancel"), QStringLiteral("Cancel"));
  QQuickItem* input = item("conference-recipient-input");
  ASSERT_NE(input, nullptr);
  // The field has the focus as soon as the panel is up, so typing works without a click.
  EXPECT_TRUE(input->hasActiveFocus());
  // Every visible contact, the hidden one never; no "Call" buttons for an empty query.
  for (const char* id : {"u-dana", "u-lee", "u-ravi", "u-mia", "u-jo", "u-front"}) {
    EXPECT_NE(item(QStringLiteral("conference-contact-") + QLatin1String(id)), nullptr) << id;
  }
  EXPECT_EQ(item("conference-contact-u-vault"), nullptr);
  EXPECT_FALSE(shown("conference-call-number"));
  EXPECT_FALSE(shown("conference-call-query"));
  EXPECT_EQ(item("conference-recipient-box")->height(), 250);

  // Typing 4: the contacts whose name or extension holds a 4.
  qml.type(QStringLiteral("4"));
  settle();
  EXPECT_NE(item("conference-contact-u-mia"), nullptr);
  EXPECT_EQ(item("conference-contact-u-dana"), nullptr);
  EXPECT_EQ(text("conference-call-query"), QStringLiteral("Call 4"));

  // A query that matches nobody still offers the call.
  QTest::keyClick(qml.window(), Qt::Key_Backspace);
  // The blanks around the number are there to be trimmed: the label below reads "Call 55" and the
  // service gets "55".
  qml.type(QStringLiteral(" 55 "));
  settle();
  EXPECT_TRUE(shown("conference-no-matches"));
  EXPECT_EQ(text("conference-no-matches"), QStringLiteral("No matching contacts"));
  EXPECT_TRUE(shown("conference-call-query"));
  EXPECT_EQ(text("conference-call-query"), QStringLiteral("Call 55"));
  EXPECT_TRUE(shown("conference-call-number"));
  tap(item("conference-call-query"));
  ASSERT_EQ(world.threeWay.count("dial"), 1);
  EXPECT_EQ(world.threeWay.last("dial")->arguments, QStringList({"55", ""}));
  // The first dial leaves the scripted phase as it was, so the second button is still there to be
  // tried. Both have to dial, which takes the count from 1 to 2.
  tap(item("conference-call-number"));
  EXPECT_EQ(world.threeWay.count("dial"), 2);

  // A contact line dials its extension with its name.
  input->setProperty("text", QString());
  settle();
  tap(item("conference-contact-u-lee"));
  ASSERT_EQ(world.threeWay.count("dial"), 3);
  // Unlike a typed number, a contact brings its name along as the second argument.
  EXPECT_EQ(world.threeWay.last("dial")->arguments, QStringList({"202", "Lee Park"}));

  // Enter on a blank field dials nothing.
  input->forceActiveFocus();
  qml.type(QStringLiteral("  "));
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(world.threeWay.count("dial"), 3);
}

TEST_F(DesktopConferencePanelTest, TheCompactSearchBoxIs150High) {
  phase(ThreeWayPhase::selecting, /*compact=*/true);
  // The full panel gives this box 250; the compact one has less room.
  EXPECT_EQ(item("conference-recipient-box")->height(), 150);
  // No call controls while the caller to add is chosen.
  EXPECT_FALSE(shown("conference-compact-controls"));
}

TEST_F(DesktopConferencePanelTest, DialingShowsTheAddedCallerCalling) {
  world.threeWay.allowCancel = true;
  phase(ThreeWayPhase::dialing);
  EXPECT_EQ(rowStatuses(), QStringList({"On hold", QString::fromUtf8("Calling\u2026")}));
  // The search is gone from the window altogether, not just hidden.
  EXPECT_EQ(item("conference-recipient-input"), nullptr);
}

TEST_F(DesktopConferencePanelTest, ConsultingShowsBothButtonsWithin374AndMergeFollowsCanMerge) {
  world.threeWay.allowCancel = true;
  phase(ThreeWayPhase::consulting);
  EXPECT_EQ(rowStatuses(), QStringList({"On hold", "Private"}));
  ASSERT_TRUE(shown("conference-cancel"));
  ASSERT_TRUE(shown("conference-merge"));
  EXPECT_EQ(item("conference-action-row")->width(), 374);
  // The two buttons share the row equally, and together they must not pass its 374.
  EXPECT_EQ(item("conference-cancel")->width(), item("conference-merge")->width());
  EXPECT_LE(item("conference-cancel")->width() + item("conference-merge")->width(), 374);
  EXPECT_FALSE(item("conference-merge")->isEnabled());
  // The service has not allowed a merge yet. The tap shows that the disabled button also holds the
  // request back, besides looking disabled.
  tap(item("conference-merge"));
  EXPECT_EQ(world.threeWay.count("merge"), 0);

  world.threeWay.allowMerge = true;
  // The permission alone announces nothing; the empty update changes no field but makes the panel
  // read it again.
  world.threeWay.set({});
  settle();
  EXPECT_TRUE(item("conference-merge")->isEnabled());
  tap(item("conference-merge"));
  EXPECT_EQ(world.threeWay.count("merge"), 1);
}

TEST_F(DesktopConferencePanelTest, MergingHidesBothButtonsAndShowsTheBusyBar) {
  phase(ThreeWayPhase::merging);
  EXPECT_EQ(rowStatuses(), QStringList({"On hold", QString::fromUtf8("Connecting\u2026")}));
  EXPECT_TRUE(shown("conference-busy-bar"));
  // A merge under way cannot be taken back or asked for twice, so the whole row goes and the busy
  // bar takes over.
  EXPECT_FALSE(shown("conference-action-row"));
  EXPECT_FALSE(shown("conference-cancel"));
  EXPECT_FALSE(shown("conference-merge"));
}

TEST_F(DesktopConferencePanelTest, EndingDisablesEndAll) {
  phase(ThreeWayPhase::ending);
  EXPECT_EQ(text("conference-title"), QStringLiteral("Ending conference"));
  EXPECT_TRUE(shown("conference-busy-bar"));
  EXPECT_FALSE(actionable("conference-end-all-button"));
  // Tapped all the same, to show that no second request to end goes out while the first is being
  // carried out.
  tap(item("conference-end-all-button"));
  EXPECT_EQ(world.threeWay.count("endConference"), 0);
}

TEST_F(DesktopConferencePanelTest, AConnectedConferenceAndItsHangUps) {
  connectedWithThree();
  EXPECT_EQ(text("conference-title"), QStringLiteral("Conference call"));
  // The number of participants, a middle dot and the running time, which is taken from the
  // controller so that the check holds at any moment.
  EXPECT_EQ(text("conference-subtitle"),
            QString::fromUtf8("3 participants \u00b7 ") + world.calls->elapsedLabel());
  EXPECT_EQ(rowStatuses(), QStringList({"Connected", "Connected", "Connected"}));
  // The participant carries just a role and an id; the name shown for the invited one is that of
  // the added call.
  EXPECT_EQ(text(item("conference-row-participant-2"), "participantName"),
            QStringLiteral("Lee Park"));
  EXPECT_TRUE(actionable("conference-row-participant-1-remove"));
  EXPECT_TRUE(actionable("conference-row-participant-2-remove"));
  EXPECT_EQ(item("conference-row-participant-2-remove")->property("label").toString(),
            QStringLiteral("Disconnect Lee Park"));
  // The full-size panel carries no call controls of its own.
  EXPECT_FALSE(shown("conference-compact-controls"));
  EXPECT_EQ(item("conference-control-hold"), nullptr);

  // Keeps the removal unanswered, so the state in between can be looked at.
  world.threeWay.hold(QStringLiteral("removeParticipant"));
  tap(item("conference-row-participant-2-remove"));
  ASSERT_EQ(world.threeWay.count("removeParticipant"), 1);
  EXPECT_EQ(world.threeWay.last("removeParticipant")->arguments, QStringList{"p2"});
  // The scripted service does not move on by itself here, so the test reports the removal under
  // way.
  world.threeWay.set({.removingParticipantId = QStringLiteral("p2")});
  settle();
  EXPECT_EQ(rowStatuses(),
            QStringList({"Connected", "Connected", QString::fromUtf8("Disconnecting\u2026")}));
  // While one participant is being removed, the hang-ups of both are off, not just the one in use.
  EXPECT_FALSE(actionable("conference-row-participant-1-remove"));
  EXPECT_FALSE(actionable("conference-row-participant-2-remove"));
  tap(item("conference-row-participant-1-remove"));
  // Still 1: the tap on the other row sent nothing.
  EXPECT_EQ(world.threeWay.count("removeParticipant"), 1);
  // Lets the held request finish before the conference is ended.
  world.threeWay.release(QStringLiteral("removeParticipant"));

  // End all by the keyboard.
  QQuickItem* face =
      qml.item(QStringLiteral("roundIconButtonFace"), item("conference-end-all-button"));
  ASSERT_NE(face, nullptr);
  // The face is the part of the button that takes the keys, so the focus goes there and not to the
  // button around it.
  face->forceActiveFocus();
  QTest::keyClick(qml.window(), Qt::Key_Return);
  settle();
  EXPECT_EQ(world.threeWay.count("endConference"), 1);
}

TEST_F(DesktopConferencePanelTest, ATickMovesOnlyTheSubtitleAndAMuteOnlyTheRowOfYou) {
  connectedWithThree();
  auto* conference = modelAround<DesktopConferenceModel>("conference-rows");
  ASSERT_NE(conference, nullptr);
  // The panel, its subtitle and its rows announce changes separately. The test counts all three,
  // to show that a small change does not refresh the rest.
  QSignalSpy panel(conference, &DesktopConferenceModel::panelChanged);
  QSignalSpy subtitle(conference, &DesktopConferenceModel::subtitleChanged);
  RowAnnouncements rows(conference->rowsModel());
  QQuickItem* you = item("conference-row-you");

  // One second is one tick: a single change of the subtitle, with the panel and the rows silent.
  world.clock.advance(std::chrono::seconds(1));
  settle();
  EXPECT_EQ(subtitle.count(), 1);
  EXPECT_EQ(text("conference-subtitle"),
            QString::fromUtf8("3 participants \u00b7 ") + world.calls->elapsedLabel());
  EXPECT_EQ(panel.count() + rows.total(), 0);

  // Takes the call on show and changes one flag, so a second change cannot blur what is counted.
  VoiceCall muted = world.primary();
  muted.isMuted = true;
  world.show(muted);
  settle();
  // Row 0 is the one of you, the first in the connected list.
  rows.expectOnlyRowChanged(0);
  EXPECT_EQ(panel.count(), 0);
  // The view kept its row and shows the change in it.
  EXPECT_EQ(item("conference-row-you"), you);
  EXPECT_EQ(text(you, "participantStatus"), QStringLiteral("Muted"));
}

TEST_F(DesktopConferencePanelTest, TheCompactPanelHasHoldOnlyWhenConnectedAndOpensTheKeypad) {
  phase(ThreeWayPhase::consulting, /*compact=*/true);
  ASSERT_TRUE(shown("conference-compact-controls"));
  EXPECT_NE(item("conference-control-mute"), nullptr);
  EXPECT_NE(item("conference-control-keypad"), nullptr);
  // Hold waits for the connected phase; mute and the keypad are there already.
  EXPECT_EQ(item("conference-control-hold"), nullptr);
  // Control sizes: 72-wide columns, 44-pixel buttons, 56 for End all.
  EXPECT_EQ(item("conference-control-mute")->width(), 72);
  EXPECT_EQ(item("conference-control-mute-button")->width(), 44);
  EXPECT_EQ(item("conference-end-all-button")->width(), 56);

  tap(item("conference-control-keypad-button"));
  EXPECT_TRUE(world.calls->keypadOpen());
  EXPECT_TRUE(shown("conference-dtmf-history"));
  EXPECT_TRUE(shown("conference-dtmf-keypad"));
  tap(item("conference-control-mute-button"));
  // Either request will do, as long as exactly one goes out for one tap.
  EXPECT_EQ(world.voice.count("toggleMute") + world.voice.count("setMuted"), 1);

  // Moves the panel on show to the next phase, and the hold control has to appear in it without a
  // reload.
  phase(ThreeWayPhase::connected, /*compact=*/true);
  ASSERT_NE(item("conference-control-hold"), nullptr);
  EXPECT_EQ(item("conference-control-hold")->property("label").toString(), QStringLiteral("Hold"));
}

TEST_F(DesktopConferencePanelTest, AFailedSetupOffersRetryAndTheMessageShows) {
  // Set before the phase; the update in phase() does not name these two fields, so the failure and
  // its message are still there when the panel is made.
  world.threeWay.set({.readiness = ThreeWayReadiness::failed,
                      .message = QStringLiteral("The conference service did not answer.")});
  phase(ThreeWayPhase::consulting);
  ASSERT_TRUE(shown("conference-retry"));
  EXPECT_EQ(text("conference-retry"), QStringLiteral("Retry conference setup"));
  ASSERT_TRUE(shown("conference-message"));
  EXPECT_EQ(text("conference-message-text"),
            QStringLiteral("The conference service did not answer."));
  tap(item("conference-retry"));
  EXPECT_EQ(world.threeWay.count("retryProvisioning"), 1);
}

// ---- the floating call card

class DesktopBackgroundCallTest : public DesktopConferencePanelTest {
 protected:
  // The base sets up the window and the active call first, so the card is loaded with a call to
  // show.
  void SetUp() override {
    DesktopConferencePanelTest::SetUp();
    qml.window()->setProperty("cardShown", true);
    settle();
  }
  // True only if the button exists and its action may be used.
  bool actionEnabled(const char* key) {
    return actionable(QStringLiteral("background-call-action-") + QLatin1String(key) +
                      QStringLiteral("-button"));
  }
  QString actionLabel(const char* key) {
    return item(QStringLiteral("background-call-action-") + QLatin1String(key))
        ->property("label")
        .toString();
  }
  // Evaluated inside the card's widget, which therefore has to be loaded.
  QColor palette(const char* role) {
    return qml
        .evaluate(item("backgroundWidget"), QStringLiteral("SpTheme.colors.") + QLatin1String(role))
        .value<QColor>();
  }
};

TEST_F(DesktopBackgroundCallTest, ATickLeavesTheCardAloneAndAMuteRestylesOnlyItsAction) {
  auto* card = modelAround<DesktopBackgroundCallModel>("background-call-card");
  ASSERT_NE(card, nullptr);
  QSignalSpy state(card, &DesktopBackgroundCallModel::cardChanged);
  RowAnnouncements actions(card->actionsModel());
  QQuickItem* mute = item("background-call-action-mute");
  // Kept from before the mute, so the check at the end needs no fixed wording.
  const QString label = actionLabel("mute");

  world.clock.advance(std::chrono::seconds(1));
  settle();
  // The time moves on although the card's own signal stays silent, so the elapsed text has to be
  // fed apart from the rest of the card.
  EXPECT_EQ(text("background-call-elapsed"), world.calls->elapsedLabel());
  EXPECT_EQ(state.count() + actions.total(), 0);

  VoiceCall muted = world.primary();
  muted.isMuted = true;
  world.show(muted);
  settle();
  // Mute is the first action, so row 0 is the one allowed to change.
  actions.expectOnlyRowChanged(0);
  EXPECT_EQ(state.count(), 0);
  EXPECT_EQ(item("background-call-action-mute"), mute);
  EXPECT_NE(actionLabel("mute"), label);
}

TEST_F(DesktopBackgroundCallTest, ConnectedThenHeldThenAddCallTurnsIntoTheCompactPanel) {
  EXPECT_EQ(text("background-call-status"), QStringLiteral("CONNECTED"));
  EXPECT_TRUE(shown("background-call-elapsed"));
  EXPECT_EQ(item("background-call-dot")->property("color").value<QColor>(), palette("success"));
  EXPECT_EQ(text("background-call-name"), QStringLiteral("Dana"));
  EXPECT_EQ(item("background-call-card")->width(), 360);
  // Add call is left out, as it depends on the conference service and is checked on its own below.
  for (const char* key : {"mute", "hold", "keypad", "transfer"}) {
    EXPECT_TRUE(actionEnabled(key)) << key;
  }
  // Not ready for three-way calling: Add call is disabled and says why.
  world.threeWay.set({.readinessMessage = QStringLiteral("Three-way calling is not set up.")});
  settle();
  EXPECT_FALSE(actionEnabled("addCall"));
  // The disabled button carries the service's reason as its label.
  EXPECT_EQ(item("background-call-action-addCall-button")->property("label").toString(),
            QStringLiteral("Three-way calling is not set up."));
  // Equal shares of the card's width.
  EXPECT_DOUBLE_EQ(item("background-call-action-mute")->width(),
                   item("background-call-action-addCall")->width());
  EXPECT_EQ(item("background-call-action-mute-button")->width(), 48);

  // The phase and the flag both say held, so the call does not contradict itself.
  VoiceCall held = world.primary(VoiceCallPhase::held);
  held.isHeld = true;
  held.startedAt = world.clock.now();
  world.show(held);
  settle();
  EXPECT_EQ(text("background-call-status"), QStringLiteral("ON HOLD"));
  EXPECT_EQ(actionLabel("hold"), QStringLiteral("Resume"));
  EXPECT_EQ(item("background-call-dot")->property("color").value<QColor>(),
            palette("onWarningSoft"));

  // Goes back to a running call, from which a caller can be added.
  world.activeCall();
  world.threeWay.allowBegin = true;
  // Lets the scripted service change its phase when asked to begin. Without it the tap would be
  // counted but the card would stay as it is.
  world.threeWay.followOperations = true;
  // Clears the reason given before, so that Add call can be used again.
  world.threeWay.set({.readinessMessage = std::optional<QString>()});
  settle();
  ASSERT_TRUE(actionEnabled("addCall"));
  tap(item("background-call-action-addCall-button"));
  ASSERT_EQ(world.threeWay.count("begin"), 1);
  settle();
  ASSERT_TRUE(shown("background-conference-panel"));
  // The widget swaps the card for the panel; the two are never up together here.
  EXPECT_FALSE(shown("background-call-card"));
  EXPECT_EQ(item("background-conference-panel")->width(), 410);
  EXPECT_LE(item("background-conference-scroller")->height(), 720);
  // The focus passes to the search, so the number can be typed right after the tap.
  EXPECT_TRUE(item("conference-recipient-input")->hasActiveFocus());
}

TEST_F(DesktopBackgroundCallTest, TheTransferErrorShowsBelowTheActionsOnlyWithThePickerClosed) {
  // Makes the next blind transfers fail with this text.
  world.voice.failures[QStringLiteral("blindTransfer")] = QStringLiteral("Transfer refused.");
  tap(item("background-call-action-transfer-button"));
  ASSERT_TRUE(world.calls->transferPickerOpen());
  QQuickItem* picker = item("background-transfer-picker");
  QQuickItem* card = item("background-call-card");
  ASSERT_TRUE(shown("background-transfer-picker"));
  // The picker to the card's left, on the same bottom line.
  EXPECT_EQ(picker->width(), 320);
  // The gap between picker and card is 12. In this window, 1200 wide, the card spans 816 to 1176
  // and the picker 484 to 804.
  EXPECT_EQ(picker->mapToScene({picker->width(), 0}).x() + 12, card->mapToScene({0, 0}).x());
  EXPECT_EQ(picker->mapToScene({0, picker->height()}).y(),
            card->mapToScene({0, card->height()}).y());
  // The mode is chosen before the request, as a person would do in the picker.
  world.calls->chooseTransferMode(CallController::TransferMode::Blind);
  world.calls->requestBlindTransfer(QStringLiteral("209"));
  settle();
  // The refusal comes back through the event loop, so the test waits for the controller to hold
  // it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return world.calls->transferError().has_value(); }, 2000));
  settle();
  // With the picker open the card keeps quiet about the error; closing the picker with the same
  // button brings it out.
  EXPECT_FALSE(shown("background-call-transfer-error"));
  tap(item("background-call-action-transfer-button"));
  ASSERT_FALSE(world.calls->transferPickerOpen());
  ASSERT_TRUE(shown("background-call-transfer-error"));
  EXPECT_EQ(text("background-call-transfer-error"), *world.calls->transferError());
}

TEST_F(DesktopBackgroundCallTest, TheKeypadAndTheDigitsSent) {
  EXPECT_FALSE(shown("background-call-digits"));
  // The keyboard presses an action as a click does.
  QQuickItem* face =
      qml.item(QStringLiteral("roundIconButtonFace"), item("background-call-action-keypad-button"));
  ASSERT_NE(face, nullptr);
  // The inner face takes the keys, as with the other round buttons.
  face->forceActiveFocus();
  QTest::keyClick(qml.window(), Qt::Key_Space);
  settle();
  ASSERT_TRUE(world.calls->keypadOpen());
  // Closed through the controller, so the tap below starts from a closed keypad and has to open it
  // by itself.
  world.calls->toggleKeypad();
  settle();
  tap(item("background-call-action-keypad-button"));
  ASSERT_TRUE(shown("background-call-digits"));
  ASSERT_TRUE(shown("background-call-keypad"));
  // Sends one digit, which is the whole history expected at the end.
  tap(item("dtmf-5"));
  tap(item("background-call-action-keypad-button"));
  // Closed, the digits sent stay in view.
  EXPECT_FALSE(shown("background-call-keypad"));
  EXPECT_TRUE(shown("background-call-digits"));
  EXPECT_EQ(world.calls->dtmfDigits(), QStringLiteral("5"));
}

}  // namespace
}  // namespace quillmarsh
