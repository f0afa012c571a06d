// The signed-in window as a real window under Xvfb with openbox: walked by keyboard, its layout
// measured, and drawn in both themes as screenshots (<build>/…/screenshots, or
// $QUILLMARSH_SCREENSHOT_DIR).

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QQuickItem>
#include <QTest>

#include "core/theme/sp_theme.h"
#include "features/softphone/presentation/softphone_desktop_state.h"
#include "openbox_session.h"
#include "quillmarsh/testing/await_task.h"
#include "qml_fixture.h"
#include "softphone_desktop_test_support.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::OpenboxSession;
using testing::QmlFixture;
using testing::ShellWorld;

// Runs the signed-in window in a real X11 session, once in the light theme and once in the dark.
// Each test gets its own window manager, in-memory world and QML window. SetUp signs in before the
// window is built, and the tests then drive it by key or click, or by changing the world's
// doubles. Results are read back from the item tree, found by object name and measured in scene
// coordinates. Changes reach the screen through the event loop, so nearly every step is followed
// by a settle or a bounded wait.
class SoftphoneDesktopX11Test : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Keyboard focus depends on this: under Xvfb it is the window manager that answers a request
    // to activate a window.
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    world.signIn();
    // An ASSERT inside signIn returns only from signIn, so the failure has to be asked for here
    // before going on.
    if (HasFatalFailure()) return;
    // Messages vm-0 and vm-1 land in "new", vm-2 to vm-4 in "saved".
    world.repository.setVoicemails(2, 5);
    open(1280);
  }

  // Builds a fresh window at `width` and a fixed height of 820. A test may call it again for
  // another width; item pointers taken from the earlier window are then invalid. Its ASSERTs end
  // only this method, so a caller has to check for a fatal failure itself.
  void open(int width) {
    // Dropped first because the assignment below would otherwise build the new window while the
    // old one still existed.
    shell.reset();
    shell = std::make_unique<QmlFixture>(
        QStringLiteral("flags: Qt.Window | Qt.FramelessWindowHint\n") + ShellWorld::shellQml(),
        ShellWorld::shellImports());
    ASSERT_TRUE(shell->loaded()) << shell->errors().toStdString();
    if (SpTheme* theme = SpTheme::of(shell->engine())) theme->setDark(GetParam());
    shell->window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(shell->window()));
    // Under X11 a resize is a request answered later, so the width cannot be taken as given right
    // after asking.
    ASSERT_TRUE(
        testing::resizeUntilWidthHolds(shell->window(), {width, 820}, [&] { settle(200); }));
    // The window's width can arrive before the layout has followed. The header fills what the 248
    // wide sidebar leaves: 1032 at 1280, 752 at 1000.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return item("desktop-page-header")->width() == width - 248; }, 2000));
    // Looked up anew for each window, since the previous pointer came from the shell that was just
    // reset.
    state = qobject_cast<SoftphoneDesktopState*>(shell->object("softphoneDesktopState"));
    ASSERT_NE(state, nullptr);
    settle();
  }

  QQuickItem* item(const char* name) { return shell->item(QString::fromLatin1(name)); }
  bool shown(const char* name) {
    QQuickItem* found = item(name);
    return found && found->isVisible();
  }
  QRectF scene(QQuickItem* at) { return testing::sceneRect(at); }
  // The background of the menu that is open.
  QQuickItem* openPanel() {
    // Every menu's background has the same object name, so visibility tells them apart. The first
    // visible one wins, which is why a test closes one menu before it measures the next.
    for (QQuickItem* panel : shell->items(QStringLiteral("menuPanelBackground")))
      if (panel->isVisible()) return panel;
    return nullptr;
  }
  void settle(int ms = 50) {
    // The condition is never met, so the event loop simply runs for the whole time; the false that
    // spin returns means nothing here.
    ShellWorld::spin([] { return false; }, ms);
  }
  void key(Qt::Key which) {
    QTest::keyClick(shell->window(), which);
    settle(30);
  }
  // Tabs until `name` holds the focus; false after 40 tries.
  bool tabTo(const char* name) {
    // The item has to exist already, as its focus is read without a null check.
    return testing::tabUntil([&] { return item(name)->hasActiveFocus(); }, 40,
                             [&] { key(Qt::Key_Tab); });
  }

  // Saves for example shell-home-dark.png, then checks the same view for cut text, so each picture
  // taken is also a text check.
  void screenshot(const char* name) {
    settle(100);
    ASSERT_TRUE(testing::saveWindow(
        shell->window(), testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)),
        QStringLiteral("shell-%1-%2.png")
            .arg(QLatin1String(name))
            .arg(GetParam() ? "dark" : "light")));
    expectNothingCut();
  }

  // No visible text elided (measured with the product's font).
  void expectNothingCut() { testing::expectNoTextCut(shell->window()->contentItem()); }

  // Members are destroyed in reverse order: the window goes first, while the controller and
  // coordinator its QML points to are still alive, then the world, and the window manager last.
  OpenboxSession openbox;
  ShellWorld world;
  std::unique_ptr<QmlFixture> shell;
  SoftphoneDesktopState* state = nullptr;
};

TEST_P(SoftphoneDesktopX11Test, TheKeyboardReachesTheMenusAndTheirItems) {
  ASSERT_TRUE(tabTo("settings-menu-trigger"));
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("settings-menu-feature-codes"); }, 3000));
  // Opening by keyboard has to put the focus on an item, or the next Return would not choose it.
  EXPECT_TRUE(item("settings-menu-feature-codes")->hasActiveFocus());
  key(Qt::Key_Return);
  EXPECT_EQ(state->section(), DesktopSection::featureCodes);
  EXPECT_TRUE(shown("feature-codes"));
  EXPECT_FALSE(shown("settings-menu-feature-codes"));

  ASSERT_TRUE(tabTo("profile-menu-trigger"));
  key(Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("profile-menu-sign-out"); }, 3000));
  EXPECT_TRUE(item("profile-menu-sign-out")->hasActiveFocus());
  key(Qt::Key_Escape);
  EXPECT_FALSE(shown("profile-menu-sign-out"));
  // Escape hands the focus back to the trigger, so keyboard users keep their place.
  EXPECT_TRUE(item("profile-menu-trigger")->hasActiveFocus());
}

TEST_P(SoftphoneDesktopX11Test, TheLayoutMeasuresAsDrawn) {
  QQuickItem* sidebar = item("desktop-sidebar");
  EXPECT_EQ(sidebar->width(), 248);
  QQuickItem* header = item("desktop-page-header");
  EXPECT_GE(header->height(), 72);
  // The section's screen: 32 left and right, 20 below the header, 32 above the bottom.
  const QRectF content = scene(item("desktop-content"));
  const QRectF screen = scene(item("desktop-screen"));
  EXPECT_EQ(screen.left() - content.left(), 32);
  EXPECT_EQ(content.right() - screen.right(), 32);
  EXPECT_EQ(screen.top() - scene(header).bottom(), 20);
  EXPECT_EQ(content.bottom() - screen.bottom(), 32);
  // Wide: the dialer slot on the title's line, 300 wide, 32 after the title block.
  const QRectF slot = scene(item("desktop-page-header-dialer-slot"));
  const QRectF title = scene(item("desktop-page-header-title-block"));
  EXPECT_EQ(slot.width(), 300);
  EXPECT_EQ(slot.left() - title.right(), 32);
  EXPECT_EQ(slot.top(), title.top());
  screenshot("home");

  // The account menu: 8 below its trigger, items at least 212 × 40.
  shell->click(item("profile-menu-trigger"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("profile-menu-sign-out"); }, 3000));
  const QRectF trigger = scene(item("profile-menu-trigger"));
  ASSERT_NE(openPanel(), nullptr);
  // Scene coordinates make the two comparable, although the menu is not laid out inside the
  // sidebar.
  const QRectF panel = scene(openPanel());
  EXPECT_EQ(panel.top() - trigger.bottom(), 8);
  EXPECT_EQ(panel.left(), trigger.left());
  const QRectF signOut = scene(item("profile-menu-sign-out"));
  EXPECT_GE(signOut.width(), 212);
  EXPECT_GE(signOut.height(), 40);
  screenshot("account-menu");
  // Closed so that openPanel finds the settings menu's background next, not this one.
  key(Qt::Key_Escape);

  // The settings menu opens above its trigger at the window's bottom, 8 away.
  shell->click(item("settings-menu-trigger"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("settings-menu-help"); }, 3000));
  const QRectF settingsTrigger = scene(item("settings-menu-trigger"));
  ASSERT_NE(openPanel(), nullptr);
  const QRectF settingsPanel = scene(openPanel());
  EXPECT_EQ(settingsTrigger.top() - settingsPanel.bottom(), 8);
  for (const char* name :
       {"settings-menu-feature-codes", "settings-menu-help", "settings-menu-settings"}) {
    EXPECT_GE(scene(item(name)).width(), 212) << name;
    EXPECT_GE(scene(item(name)).height(), 40) << name;
  }
  screenshot("settings-menu");
  key(Qt::Key_Escape);
}

// The account area's status is the only sign of some states (an untrusted SIP certificate): at
// the default width and at the narrowest, each of the longest shows whole, within the area.
TEST_P(SoftphoneDesktopX11Test, TheAccountStatusShowsTheWholeState) {
  for (const int width : {1280, 980}) {
    // SetUp has already opened the window at 1280; only 980 needs a new one.
    if (width != 1280) {
      ASSERT_NO_FATAL_FAILURE(open(width));
    }
    QQuickItem* profile = nullptr;
    // The account area is recognised by having both properties. The search is repeated for each
    // width because a reopened window has new items.
    for (QQuickItem* at : testing::itemsUnder(item("desktop-sidebar"))) {
      if (at->property("statusLabel").isValid() && at->property("accountName").isValid()) {
        profile = at;
        break;
      }
    }
    ASSERT_TRUE(profile) << "no account area";
    for (const char* label : {"In call \u00b7 Certificate not trusted", "Certificate not trusted",
                              "In call \u00b7 Reconnecting", "Do not disturb",
                              "In call \u00b7 Registration failed"}) {
      // Writes the text directly, so no call or registration state has to be staged. The labels
      // hold a middle dot, which takes two bytes in UTF-8 and would come out as two characters if
      // read as Latin-1.
      profile->setProperty("statusLabel", QString::fromUtf8(label));
      settle();
      QQuickItem* status = item("profile-menu-status");
      ASSERT_TRUE(status);
      EXPECT_FALSE(status->property("truncated").toBool())
          << width << ": cut: " << status->property("text").toString().toStdString();
      const QRectF trigger = scene(item("profile-menu-trigger"));
      // Uses the height of the text itself, not of its item: a label wrapped onto more lines than
      // the item has room for would otherwise pass unnoticed.
      const QRectF drawn = status->mapRectToScene(
          QRectF(0, 0, status->width(), status->property("contentHeight").toReal()));
      EXPECT_TRUE(trigger.contains(drawn)) << width << ": " << label << " reaches out of the area";
    }
  }
}

TEST_P(SoftphoneDesktopX11Test, VoicemailWithACallShowsTheCardAtTheLowerRight) {
  world.reportCall(VoiceCallPhase::active, VoiceCallDirection::outgoing);
  // Makes sure the call has become a session first, so that a missing card below points to the
  // window and not to the voice double.
  ASSERT_TRUE(ShellWorld::spin([&] { return state->callController()->session().has_value(); }));
  shell->click(item("sidebar-voicemail"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("desktop-background-call-overlay"); }, 3000));
  const QRectF window(0, 0, shell->window()->width(), shell->window()->height());
  const QRectF card = scene(item("desktop-background-call-overlay"));
  EXPECT_EQ(window.right() - card.right(), 24);
  EXPECT_EQ(window.bottom() - card.bottom(), 24);
  // The limit follows the body: one 700 high allows a card of at most 608.
  EXPECT_LE(card.height(), scene(item("desktop-body")).height() - 92);
  screenshot("voicemail-call");
}

TEST_P(SoftphoneDesktopX11Test, ANarrowWindowPutsTheDialerBelowTheTitle) {
  open(1000);
  if (HasFatalFailure()) return;
  // Equal to the state the double starts with, but setState emits changed regardless, so listeners
  // update before anything is measured.
  world.queue.setState(QueueState{});
  settle();
  const QRectF slot = scene(item("desktop-page-header-dialer-slot"));
  const QRectF title = scene(item("desktop-page-header-title-block"));
  const QRectF header = scene(item("desktop-page-header"));
  EXPECT_EQ(slot.top() - title.bottom(), 12);
  // Half a pixel of tolerance, as an odd remainder cannot be split evenly into whole pixels.
  EXPECT_NEAR(slot.center().x(), header.center().x(), 0.5);
  EXPECT_GE(header.height(), 72);
  screenshot("narrow-header");
}

// The account menu is drawn in the window's overlay, outside the avatar scope of the window: after
// a profile photo is saved it shows the photo, as the sidebar does, not the initials. (In the real
// window: Qt 6.4's software scene graph keeps the textures of a popup's images past an offscreen
// window's end, which LeakSanitizer reports.)
TEST_P(SoftphoneDesktopX11Test, TheAccountMenuShowsTheSavedProfilePhoto) {
  // Both settings precede the save: upload answers with storedAs, and without it would return
  // empty metadata. The path comes to avatars/a-demo/u-ada/avatar.png.
  world.avatarApi->isConfigured = true;
  world.avatarApi->storedAs = AvatarMetadata{
      QStringLiteral("avatars/") + world.controller->session()->accountId + u'/' +
          world.controller->session()->userId + QStringLiteral("/avatar.png"),
      QStringLiteral("2026-01-01T00:00:00Z")};
  // A real encoded image, made in memory. The photo double's loadImage returns nothing, so the
  // picture has to come from the bytes handed to save.
  QImage photo(64, 64, QImage::Format_ARGB32);
  photo.fill(QColor(200, 80, 40));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(photo.save(&buffer, "PNG"));
  testing::awaitTask(world.avatars.save(png));
  settle();
  const auto showsPhoto = [&](const char* name) {
    QQuickItem* avatar = item(name);
    // A missing avatar counts as not showing the photo, so the waits below keep trying until it
    // appears.
    return avatar && avatar->property("showsPhoto").toBool();
  };
  // The sidebar is checked first, which separates a failed save from a menu that misses the photo.
  ASSERT_TRUE(ShellWorld::spin([&] { return showsPhoto("profile-menu-avatar"); }))
      << "the sidebar's avatar does not show the saved photo";

  shell->click(item("profile-menu-trigger"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown("profile-menu-sign-out"); }, 3000));
  EXPECT_TRUE(ShellWorld::spin([&] { return showsPhoto("profile-menu-header-avatar"); }))
      << "the account menu shows the initials";
  key(Qt::Key_Escape);
}

INSTANTIATE_TEST_SUITE_P(Themes, SoftphoneDesktopX11Test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Becomes the end of the test's name, as in
                           // TheLayoutMeasuresAsDrawn/dark, and matches the suffix of the
                           // screenshots.
                           return info.param ? "dark" : "light";
                         });

}  // namespace
}  // namespace quillmarsh
