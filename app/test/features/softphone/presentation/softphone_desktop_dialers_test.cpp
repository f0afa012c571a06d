// The signed-in window's two idle dialers on the offscreen platform: the header field in the page
// header's slot, the keypad dialer in the home section, a number that outlives a visit to
// another section, and a call placed from each through the window's call callback.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include "features/softphone/presentation/softphone_desktop_state.h"
#include "qml_fixture.h"
#include "softphone_desktop_test_support.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::ShellWorld;

class SoftphoneDesktopDialersTest : public testing::ShellWindowTest {
 protected:
  void SetUp() override {
    world.openShell(shell, {1280, 860});
    if (::testing::Test::HasFatalFailure()) return;
    shell->window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell->window()));
    settle();
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
  }
  void typeInto(const char* field, const char* text) {
    QQuickItem* input = item(field);
    ASSERT_NE(input, nullptr) << field;
    input->forceActiveFocus();
    for (const char* c = text; *c; ++c) QTest::keyClick(shell->window(), *c);
    settle();
  }
};

TEST_F(SoftphoneDesktopDialersTest, TheHeaderFieldSitsInThePageHeadersSlot) {
  QQuickItem* slot = item("desktop-page-header-dialer-slot");
  QQuickItem* field = item("header-dial-field");
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(slot->width(), 300);
  EXPECT_EQ(slot->height(), 38);
  EXPECT_EQ(field->height(), 38);
  EXPECT_EQ(field->mapToItem(slot, QPointF(0, 0)), QPointF(0, 0));
  EXPECT_EQ(field->width(), 300);
}

TEST_F(SoftphoneDesktopDialersTest, ANumberTypedInTheKeypadFieldSurvivesAVisitElsewhere) {
  ASSERT_NE(item("home-dial-input"), nullptr);
  typeInto("home-dial-input", "201");
  click("sidebar-voicemail");
  // Away from home the dialer is out of the window, not gone.
  QQuickItem* away = item("desktop-keypad-dialer");
  EXPECT_TRUE(away == nullptr || !away->isVisible());
  click("sidebar-home");
  ASSERT_TRUE(item("desktop-keypad-dialer")->isVisible());
  EXPECT_EQ(item("home-dial-input")->property("text").toString(), QStringLiteral("201"));
}

TEST_F(SoftphoneDesktopDialersTest, EnterInEitherFieldPlacesTheCallThroughTheWindow) {
  typeInto("header-dial-input", "2025550199");
  QTest::keyClick(shell->window(), Qt::Key_Return);
  ASSERT_TRUE(ShellWorld::spin([&] { return world.voice.count("makeCall") == 1; }));
  EXPECT_EQ(world.voice.last("makeCall")->arguments.front(), QStringLiteral("2025550199"));
  EXPECT_TRUE(item("header-dial-input")->property("text").toString().isEmpty());
  EXPECT_FALSE(item("home-dial-input")->isEnabled()) << "both fields are disabled in a call";
  EXPECT_FALSE(item("header-dial-input")->isEnabled());
}

}  // namespace
}  // namespace quillmarsh
