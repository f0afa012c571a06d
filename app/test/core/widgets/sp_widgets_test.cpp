/*
 * Loads small QML snippets, drives the shared widgets in them with clicks and typed keys, and
 * reads back what a user or a screen reader would get. Items are found by objectName. Handlers in
 * the snippets write to properties on the window's root, which is where the tests look for what
 * was reported and how often. Expected colours are taken from the dark palette.
 */
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "core/theme/sp_colors.h"
#include "qml_fixture.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;

// Reads a QML array kept on the root as a C++ list. A property name the root does not have gives
// an empty list, so a misspelt name looks like nothing recorded.
QVariantList recorded(QObject* root, const char* property) {
  return root->property(property).toList();
}

TEST(SpSegmentedControlTest, TappingASegmentReportsItsValueAlsoWhenAlreadySelected) {
  // The handler assigns a new array for each report, so order and repeats are both kept.
  QmlFixture qml(R"(
    property var chosen: []
    SpSegmentedControl {
      objectName: "control"
      selectedValue: "missed"
      segments: [
        SpSegment { value: "all"; label: "All"; icon: "clock" },
        SpSegment { value: "missed"; label: "Missed"; count: 3 },
        SpSegment { value: "voicemail"; label: "Voicemail"; icon: "voicemail" }
      ]
      onChanged: (value) => chosen = chosen.concat([value])
    })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  // Segments are named by their position, counted from zero, not by their value.
  QQuickItem* all = qml.item(QStringLiteral("segment-0"));
  QQuickItem* missed = qml.item(QStringLiteral("segment-1"));
  ASSERT_TRUE(all && missed);
  EXPECT_FALSE(all->property("selected").toBool());
  EXPECT_TRUE(missed->property("selected").toBool());
  EXPECT_EQ(qml.evaluate(missed, QStringLiteral("Accessible.checked")).toBool(), true);
  EXPECT_EQ(qml.evaluate(missed, QStringLiteral("Accessible.role")).toInt(),
            int(QAccessible::Button));

  // This segment is selected from the start, so both clicks fall on a selected segment and each
  // must still be reported.
  qml.click(missed);
  qml.click(missed);
  qml.click(all);
  EXPECT_EQ(
      recorded(qml.window(), "chosen"),
      QVariantList({QStringLiteral("missed"), QStringLiteral("missed"), QStringLiteral("all")}));
}

TEST(SpSegmentedControlTest, ASelectedValueOfNoSegmentSelectsNoneAndOnlyCountsShowABadge) {
  QmlFixture qml(R"(
    SpSegmentedControl {
      selectedValue: 42
      compact: true
      segments: [ SpSegment { value: 1; label: "One"; count: 0 }, SpSegment { value: 2; label: "Two" } ]
    })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  // The selected value 42 matches neither 1 nor 2, so no segment may fall back to being selected.
  for (const char* name : {"segment-0", "segment-1"})
    EXPECT_FALSE(qml.item(QString::fromLatin1(name))->property("selected").toBool()) << name;
  const auto badges = qml.items(QStringLiteral("segmentCount"));
  ASSERT_EQ(badges.size(), 2);
  // One segment gives a count of 0 and the other gives none, so exactly one badge shows. Comparing
  // the two avoids relying on the order in which they are found.
  EXPECT_NE(badges[0]->isVisible(), badges[1]->isVisible());
  // The wider of the two is measured for the same reason: it does not matter which badge comes
  // first.
  EXPECT_GE(std::max(badges[0]->width(), badges[1]->width()), 16);
}

TEST(SpContactSearchFieldTest, EditsReportTheTextAndClearingReportsTheEmptyTextOnce) {
  QmlFixture qml(R"(
    property var seen: []
    SpContactSearchField {
      objectName: "field"
      hintText: "Search contacts"
      clearTooltip: "Clear"
      onChanged: (text) => seen = seen.concat([text])
    })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickItem* field = qml.item(QStringLiteral("field"));
  QQuickItem* input = qml.item(QStringLiteral("searchInput"));
  QQuickItem* clear = qml.item(QStringLiteral("searchClear"));
  ASSERT_TRUE(field && input && clear);
  EXPECT_EQ(field->width(), 320);
  EXPECT_EQ(field->height(), 31);
  EXPECT_FALSE(clear->isVisible());
  EXPECT_TRUE(qml.item(QStringLiteral("searchHint"))->isVisible());

  // Typed keys reach the input only when it has the focus.
  input->forceActiveFocus();
  qml.type(QStringLiteral("ab"));
  // Each key press reports the whole text so far, not just the new letter.
  EXPECT_EQ(recorded(qml.window(), "seen"),
            QVariantList({QStringLiteral("a"), QStringLiteral("ab")}));
  EXPECT_TRUE(clear->isVisible());
  EXPECT_FALSE(qml.item(QStringLiteral("searchHint"))->isVisible());

  qml.click(clear);
  // Exactly one entry is added. Emptying the input and pressing the button must not each report
  // the empty text.
  EXPECT_EQ(recorded(qml.window(), "seen"),
            QVariantList({QStringLiteral("a"), QStringLiteral("ab"), QString()}));
  EXPECT_EQ(field->property("text").toString(), QString());
  EXPECT_FALSE(clear->isVisible());
}

TEST(SpContactSearchFieldTest, TextGivenByTheCallerShowsTheClearButton) {
  QmlFixture qml(R"(SpContactSearchField { objectName: "field"; text: "Ann" })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  // Nothing was typed here, so the button has to follow the text itself and not the act of
  // editing.
  EXPECT_TRUE(qml.item(QStringLiteral("searchClear"))->isVisible());
}

TEST(SpContactCardTest, HiddenCardsAreDrawnAtSixtyPercent) {
  // The two cards differ in isHidden, so the full opacity of the first shows that the fading comes
  // from that property.
  QmlFixture qml(R"(
    SpContactCard { objectName: "shown"; name: "Ann"; initials: "A" }
    SpContactCard { objectName: "hidden"; y: 100; name: "Bob"; initials: "B"; isHidden: true })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  EXPECT_DOUBLE_EQ(qml.item(QStringLiteral("shown"))->opacity(), 1.0);
  EXPECT_DOUBLE_EQ(qml.item(QStringLiteral("hidden"))->opacity(), 0.6);
}

TEST(SpContactCardTest, NamesAreShownAsPlainText) {
  QmlFixture qml(R"(SpContactCard { name: "<b>Ann</b> <img src='x.png'>"; initials: "A" })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickItem* name = qml.item(QStringLiteral("contactCardName"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->property("text").toString(), QStringLiteral("<b>Ann</b> <img src='x.png'>"));
  EXPECT_EQ(name->property("textFormat").toInt(), 0 /* Text.PlainText */);
  // The label spoken for the call button repeats the name, and its markup must come through there
  // unchanged too.
  EXPECT_EQ(
      qml.evaluate(qml.item(QStringLiteral("contactCardCall")), QStringLiteral("label")).toString(),
      QStringLiteral("Call <b>Ann</b> <img src='x.png'>"));
}

TEST(SpContactCardTest, AbsentActionsAreInertAndGivenOnesAreCalled) {
  // Both counters sit on the root and only the second card's actions raise them, so a click on the
  // first card that moves one would show.
  QmlFixture qml(R"(
    property int calls: 0
    property int favorites: 0
    SpContactCard { objectName: "inert"; name: "Ann"; initials: "A" }
    SpContactCard {
      objectName: "live"; y: 100; name: "Bob"; initials: "B"; isFavorite: true
      callAction: () => calls++
      favoriteAction: () => favorites++
    })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  // Both cards contain parts with the same object names, so each lookup is limited to the card it
  // is meant for.
  auto part = [&](const char* card, const char* name) {
    return qml.item(QString::fromLatin1(name), qml.item(QString::fromLatin1(card)));
  };
  qml.click(part("inert", "contactCardCall"));
  qml.click(part("inert", "contactCardFavorite"));
  EXPECT_EQ(qml.window()->property("calls").toInt(), 0);
  EXPECT_EQ(qml.window()->property("favorites").toInt(), 0);
  // The call button without an action takes the disabled look.
  EXPECT_EQ(part("inert", "contactCardCall")->property("foreground").value<QColor>(),
            SpColors::dark().textMuted);
  // The label follows isFavorite: this card leaves it unset and offers to add, while the live card
  // sets it and offers to remove.
  EXPECT_EQ(qml.evaluate(part("inert", "contactCardFavorite"), QStringLiteral("label")).toString(),
            QStringLiteral("Add to favorites"));
  EXPECT_EQ(qml.evaluate(part("inert", "contactCardHide"), QStringLiteral("label")).toString(),
            QStringLiteral("Hide contact"));

  qml.click(part("live", "contactCardCall"));
  qml.click(part("live", "contactCardFavorite"));
  // Each counter stands at one after one click on each button, so neither button triggers the
  // other's action.
  EXPECT_EQ(qml.window()->property("calls").toInt(), 1);
  EXPECT_EQ(qml.window()->property("favorites").toInt(), 1);
  EXPECT_EQ(qml.evaluate(part("live", "contactCardFavorite"), QStringLiteral("label")).toString(),
            QStringLiteral("Remove from favorites"));
}

TEST(SpRoundIconButtonTest, PressesCallTheActionAndWithoutOneNothingReacts) {
  QmlFixture qml(R"(
    property int presses: 0
    SpRoundIconButton { objectName: "live"; icon: "phone"; label: "Call"; size: 40; action: () => presses++ }
    SpRoundIconButton { objectName: "inert"; x: 100; icon: "phone"; label: "Call" })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickItem* live = qml.item(QStringLiteral("live"));
  QQuickItem* inert = qml.item(QStringLiteral("inert"));
  qml.click(live);
  qml.click(inert);
  EXPECT_EQ(qml.window()->property("presses").toInt(), 1);
  EXPECT_EQ(live->width(), 40);
  // No size is given for this button, so 36 is the default.
  EXPECT_EQ(inert->width(), 36);
  EXPECT_TRUE(live->property("enabledAction").toBool());
  EXPECT_FALSE(inert->property("enabledAction").toBool());
  QQuickItem* liveFace = qml.item(QStringLiteral("roundIconButtonFace"), live);
  QQuickItem* inertFace = qml.item(QStringLiteral("roundIconButtonFace"), inert);
  // Name, role and enabled state are read from the face inside the button, not from the button's
  // outer item.
  EXPECT_EQ(qml.evaluate(liveFace, QStringLiteral("Accessible.name")).toString(),
            QStringLiteral("Call"));
  EXPECT_EQ(qml.evaluate(liveFace, QStringLiteral("Accessible.role")).toInt(),
            int(QAccessible::Button));
  // Announced as enabled exactly when there is an action.
  EXPECT_TRUE(liveFace->isEnabled());
  EXPECT_FALSE(inertFace->isEnabled());
  const auto icons = live->findChildren<QQuickItem*>();
  // The class name is searched rather than compared, because it can carry a namespace and QML may
  // add a suffix of its own.
  const auto glyph = std::find_if(icons.begin(), icons.end(), [](QQuickItem* item) {
    return QString::fromLatin1(item->metaObject()->className()).contains(QStringLiteral("SpIcon"));
  });
  // Has to come before the iterator is dereferenced, since a search without a result returns the
  // end.
  ASSERT_NE(glyph, icons.end());
  // The glyph scales with the button: 40 × 0.46 = 18.4.
  EXPECT_DOUBLE_EQ((*glyph)->width(), 40 * 0.46);
  EXPECT_EQ(
      qml.item(QStringLiteral("roundIconButtonCircle"), live)->property("color").value<QColor>(),
      SpColors::dark().accentSoft);
}

TEST(SpStatusDotTest, IsSevenAcrossWhateverTheSize) {
  QmlFixture qml(R"(SpStatusDot { objectName: "dot"; color: "#68BC45"; size: 12 })");
  ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  QQuickItem* dot = qml.item(QStringLiteral("dot"));
  EXPECT_EQ(dot->width(), 7);
  EXPECT_EQ(dot->height(), 7);
  const QColor halo = qml.item(QStringLiteral("statusDotHalo"))->property("color").value<QColor>();
  // The halo is the dot's colour at a fifth of its strength; the tolerance allows for the rounding
  // of a stored alpha.
  EXPECT_NEAR(halo.alphaF(), 0.2, 0.01);
  // The given size of 12 goes to the halo, while the dot itself stays 7 across.
  EXPECT_EQ(qml.item(QStringLiteral("statusDotHalo"))->width(), 12);
}

}  // namespace
}  // namespace quillmarsh
