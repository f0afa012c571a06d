// The feature codes table and its screen on the offscreen platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QTest>

#include "features/softphone/presentation/screens/feature_codes.h"
#include "features/softphone/presentation/screens/page_storage.h"
#include "qml_fixture.h"
#include "screen_host.h"
#include "voicemail_test_support.h"

namespace quillmarsh {
namespace {

using testing::drainEvents;

// Checks the feature codes at two levels: the plain card table, row by row, and the QML screen
// that shows it, laid out at chosen sizes and driven by simulated mouse and key events. The
// fixture's show() replaces the current screen with one built at a given size, while the window
// and the page storage last for the whole test. So one test can compare layouts on both sides of a
// breakpoint, and another can rebuild the screen to see its scroll position return.
TEST(FeatureCodesTest, TheTableIsTheFiveCardsAndTwentyCodesInOrder) {
  const char* expected[][3] = {
      {"Call Center", "Agent Login", "*20"},
      {"Call Center", "Set Agent Ready", "*21"},
      {"Call Center", "Set Agent Away", "*22"},
      {"Call Center", "Agent Logout", "*23"},
      {"Call-Forward", "Update Call-Forward", "*56"},
      {"Call-Forward", "Enable Call-Forward", "*72"},
      {"Call-Forward", "Disable Call-Forward", "*73"},
      {"Call-Forward", "Toggle Call-Forward", "*74"},
      {"Hot-Desking", "Enable Hot Desking", "*11"},
      {"Hot-Desking", "Disable Hot Desking", "*12"},
      {"Hot-Desking", "Toggle Hot Desking", "*13"},
      {"Miscellaneous", "Direct to Voicemail", "**"},
      {"Miscellaneous", "Intercom", "*0"},
      {"Miscellaneous", "Move", "6683"},
      {"Miscellaneous", "Privacy", "*67"},
      {"Miscellaneous", "Check Voicemail", "*97"},
      {"Miscellaneous", "Check Voicemail (auto login)", "*98"},
      {"Parking", "Park and Retrieve", "*3"},
      {"Parking", "Valet", "*4"},
      {"Parking", "Retrieve", "*5"},
  };
  std::vector<std::array<QString, 3>> table;
  for (const FeatureCodeCard& card : featureCodeCards())
    for (const FeatureCodeRow& row : card.rows) table.push_back({card.title, row.action, row.code});
  // Stops on a count mismatch, because the loop below indexes expected by the table's size and
  // would run past its end if the table had more rows.
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i][0], expected[i][0]) << i;
    EXPECT_EQ(table[i][1], expected[i][1]) << i;
    EXPECT_EQ(table[i][2], expected[i][2]) << i;
  }
  // Icons belong to cards, not rows, so they are compared apart, one per card in card order.
  QStringList icons;
  for (const FeatureCodeCard& card : featureCodeCards()) icons.append(card.icon);
  EXPECT_EQ(icons, QStringList({"headset", "call-forward", "desktop", "keyboard", "parking"}));
}

class FeatureCodesScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString(); }

  void show(QSizeF size) {
    // The old screen goes before the new one is built. Otherwise both would be in the window until
    // the assignment, and a lookup by name could meet items of either.
    screen.reset();
    QString errors;
    screen = testing::buildScreen(
        qml, QStringLiteral("FeatureCodesScreen.qml"),
        {{QStringLiteral("pageStorage"), QVariant::fromValue<QObject*>(&storage)}}, size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    drainEvents();
  }
  QStringList titlesIn(const char* column) {
    QStringList titles;
    for (QQuickItem* title : qml.items("feature-code-card-title")) {
      // isVisible() is also false when an ancestor is hidden, so the titles of a hidden column are
      // left out.
      if (title->isVisible() && qml.item(QString::fromLatin1(column))->isAncestorOf(title))
        titles.append(title->property("text").toString());
    }
    return titles;
  }

  // Members are destroyed in reverse order, so the screen goes first, while the storage and the
  // QML engine it uses still exist.
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  PageStorage storage;
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(FeatureCodesScreenTest, OneColumnBelow720PixelsAndTwoFromThere) {
  show({719, 600});
  EXPECT_EQ(
      titlesIn("feature-codes-left"),
      QStringList({"Call Center", "Call-Forward", "Hot-Desking", "Miscellaneous", "Parking"}));
  EXPECT_FALSE(qml.item("feature-codes-right")->isVisible());

  show({720, 600});
  EXPECT_EQ(titlesIn("feature-codes-left"),
            QStringList({"Call Center", "Call-Forward", "Hot-Desking"}));
  EXPECT_EQ(titlesIn("feature-codes-right"), QStringList({"Miscellaneous", "Parking"}));
  // Two equal columns with a 20 px gap: (720 - 20) / 2 = 350, so the right one starts at 350 + 20
  // = 370.
  EXPECT_DOUBLE_EQ(qml.item("feature-codes-left")->width(), 350);
  EXPECT_DOUBLE_EQ(qml.item("feature-codes-right")->x(), 370);

  // At most 1000 px, at the top left.
  show({1400, 600});
  QQuickItem* content = qml.item("feature-codes-content");
  EXPECT_DOUBLE_EQ(content->width(), 1000);
  EXPECT_DOUBLE_EQ(content->x(), 0);
  // The columns share the capped 1000 px, not the window's 1400: (1000 - 20) / 2 + 20 = 510.
  EXPECT_DOUBLE_EQ(qml.item("feature-codes-right")->x(), 510);
  const QList<QQuickItem*> cards = qml.items("feature-code-card");
  ASSERT_GE(cards.size(), 3);
  EXPECT_DOUBLE_EQ(cards[1]->y() - (cards[0]->y() + cards[0]->height()), 16);
}

TEST_F(FeatureCodesScreenTest, EveryRowHasItsRuleAndABoldMonospacedCodeIn64Pixels) {
  show({1000, 900});
  QStringList codes;
  for (QQuickItem* code : qml.items("feature-code"))
    codes.append(code->property("text").toString());
  EXPECT_EQ(codes.size(), 20);
  EXPECT_TRUE(codes.contains("6683"));
  EXPECT_TRUE(codes.contains("**"));
  EXPECT_EQ(qml.items("feature-code-rule").size(), 20);
  for (QQuickItem* box : qml.items("feature-code-box")) EXPECT_DOUBLE_EQ(box->width(), 64);
  const QFont font = qml.items("feature-code")[0]->property("font").value<QFont>();
  EXPECT_EQ(font.family(), "JetBrains Mono");
  EXPECT_EQ(font.weight(), QFont::Bold);
  for (QQuickItem* code : qml.items("feature-code")) {
    EXPECT_TRUE(code->property("readOnly").toBool());
    EXPECT_TRUE(code->property("selectByMouse").toBool());
  }
}

TEST_F(FeatureCodesScreenTest, ACodeIsSelectedAndCopiedAsText) {
  show({1000, 900});
  QQuickItem* move = nullptr;
  for (QQuickItem* code : qml.items("feature-code"))
    if (code->property("text").toString() == "6683") move = code;
  ASSERT_TRUE(move);
  // Emptied first, so that text left from earlier cannot pass for a copy.
  QGuiApplication::clipboard()->clear();
  const QPoint centre = move->mapToScene(QPointF(move->width() / 2, move->height() / 2)).toPoint();
  // The double click selects the word under the pointer, here all four digits, and Ctrl+C then
  // goes to the item that has the focus.
  QTest::mouseDClick(qml.window(), Qt::LeftButton, Qt::NoModifier, centre);
  QTest::keyClick(qml.window(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(move->property("selectedText").toString(), "6683");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "6683");
}

TEST_F(FeatureCodesScreenTest, TheScrollPositionOutlivesTheScreen) {
  show({700, 400});
  auto* scroll = qml.item("feature-codes-scroll");
  // The content must be taller than the 400 px view, or there would be no scroll position to keep.
  ASSERT_GT(scroll->property("contentHeight").toDouble(), 1000);
  scroll->setProperty("contentY", 640);
  drainEvents();
  EXPECT_DOUBLE_EQ(storage.value("feature-codes-scroll").toDouble(), 640);

  screen.reset();  // a visit to another section
  drainEvents();
  // Destroying the screen must not overwrite the stored position; the next screen reads it from
  // the same storage.
  EXPECT_DOUBLE_EQ(storage.value("feature-codes-scroll").toDouble(), 640);
  show({700, 400});
  EXPECT_DOUBLE_EQ(qml.item("feature-codes-scroll")->property("contentY").toDouble(), 640);
}

}  // namespace
}  // namespace quillmarsh
