// The sign-in screen in a real window under Xvfb with openbox, over recording doubles of its
// three operations: walked by keyboard only, measured, and photographed light and dark where the
// widget gallery saves its screenshots.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/theme/sp_theme.h"
#include "login_desktop_test_support.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "quillmarsh/core/clock.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::RecordingLoginOperations;

// Every visible text under `at` whose text does not fit (elided or cut at its line count).
void collectCutTexts(QQuickItem* at, QStringList& cut) {
  if (!at || !at->isVisible()) return;
  if (at->inherits("QQuickText") && at->property("truncated").toBool())
    cut.append(at->objectName() + QStringLiteral(": ") + at->property("text").toString());
  for (QQuickItem* child : at->childItems()) collectCutTexts(child, cut);
}

class LoginDesktopX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
  }

  void show(QSize size, std::optional<RememberedLoginIdentity> remembered = {}) {
    resize(size);
    QQuickItem* loader = qml.item("loader");
    loader->setProperty("ops", QVariant::fromValue(fakes.operations(std::move(remembered))));
    loader->setProperty("active", true);
    model = qobject_cast<LoginDesktopModel*>(
        qml.item("login-desktop")->property("model").value<QObject*>());
    ASSERT_NE(model, nullptr);
    model->setLog(&log);
    qml.window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(qml.window()));
    QTest::qWait(50);
  }
  void resize(QSize size) {
    qml.window()->resize(size);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qml.window()->size() == size; }, 5000))
        << qml.window()->width() << "x" << qml.window()->height();
    QTest::qWait(50);
  }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  QQuickItem* input(const char* field) {
    return qml.item(QString::fromLatin1(field) + QStringLiteral("-input"));
  }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(qml.window(), key, modifiers);
  }
  qreal top(const char* name) { return item(name)->mapToScene({0, 0}).y(); }
  qreal bottom(const char* name) { return top(name) + item(name)->height(); }
  QStringList cutTexts() {
    QStringList cut;
    collectCutTexts(item("login-desktop"), cut);
    return cut;
  }
  void screenshot(const QString& state) {
    SpTheme* theme = SpTheme::of(qml.engine());
    theme->setTransitionDuration(0);
    testing::saveWindowInBothThemes(
        qml.window(), theme, 80,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)),
        QStringLiteral("login-desktop-") + state);
  }

  testing::OpenboxSession openbox;
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  RecordingLoginOperations fakes;
  QmlFixture qml{QStringLiteral("flags: Qt.Window | Qt.FramelessWindowHint\n") +
                     QString::fromLatin1(testing::kLoginDesktopLoaderQml),
                 QStringLiteral("import Quillmarsh.LoginDesktop")};
  LoginDesktopModel* model = nullptr;
};

TEST_F(LoginDesktopX11Test, SignsInByKeyboardOnly) {
  show({1280, 910});
  screenshot(QStringLiteral("sign-in-1280x910"));

  // The user name has the focus: type, Enter, password, Enter, account name.
  ASSERT_TRUE(input("login-username")->hasActiveFocus());
  qml.type(QStringLiteral("ada"));
  key(Qt::Key_Return);
  ASSERT_TRUE(input("login-password")->hasActiveFocus());
  qml.type(QStringLiteral("lovelace-demo"));
  key(Qt::Key_Return);
  ASSERT_TRUE(input("login-account-name")->hasActiveFocus());
  qml.type(QStringLiteral("Quillmarsh Demo"));

  // Tab reaches "Remember me"; Space ticks it (no call), Space again unticks it (the delete).
  key(Qt::Key_Tab);
  ASSERT_TRUE(item("login-remember-me")->hasActiveFocus());
  key(Qt::Key_Space);
  EXPECT_TRUE(item("login-remember-me")->property("checked").toBool());
  EXPECT_TRUE(fakes.clears().isEmpty());
  key(Qt::Key_Space);
  EXPECT_FALSE(item("login-remember-me")->property("checked").toBool());
  ASSERT_EQ(fakes.clears().size(), 1);
  fakes.clears()[0].done->complete();
  key(Qt::Key_Space);
  EXPECT_TRUE(item("login-remember-me")->property("checked").toBool());

  // Back to the account name, and Enter signs in.
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(input("login-account-name")->hasActiveFocus());
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.signIns().size(), 1);
  EXPECT_EQ(fakes.signIns()[0].credentials.username, "ada");
  EXPECT_EQ(fakes.signIns()[0].credentials.password, "lovelace-demo");
  EXPECT_EQ(fakes.signIns()[0].credentials.accountName, "Quillmarsh Demo");
  EXPECT_TRUE(fakes.signIns()[0].rememberMe);
  EXPECT_TRUE(item("login-overlay")->isVisible());
  screenshot(QStringLiteral("signing-in"));

  fakes.signIns()[0].done->completeError(std::make_exception_ptr(
      KazooApiException(QStringLiteral("Invalid username, password, or account name."), 401)));
  QTest::qWait(50);
  EXPECT_FALSE(item("login-overlay")->isVisible());
  EXPECT_EQ(text("login-error-text"), "Invalid username, password, or account name.");
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();
  screenshot(QStringLiteral("sign-in-failed"));
}

// The eye button is a Tab stop between the password and the account name: while it holds the
// keys its ring must be drawn, in either theme, or a user typing the account name there sees
// nothing happen.
TEST_F(LoginDesktopX11Test, TheEyeButtonShowsItsFocusRingWhenTabbedTo) {
  show({1280, 910});
  QQuickItem* eye = item("login-password-visibility");
  ASSERT_NE(eye, nullptr);
  SpTheme* theme = SpTheme::of(qml.engine());
  theme->setTransitionDuration(0);
  // The button's square as drawn (each grab renders the scene as it stands).
  auto grabEye = [&] {
    const QRect area = eye->mapRectToScene(QRectF(0, 0, eye->width(), eye->height()))
                           .toAlignedRect()
                           .adjusted(-1, -1, 1, 1);
    return qml.window()->grabWindow().copy(area);
  };
  // How much accent is drawn over `rest`, in whole pixels: each pixel adds the share of the
  // accent in its blend with what was there before. A ring that lies across pixels (the button
  // sits at a fraction of a pixel) covers more pixels in part and fewer in whole, but the sum
  // stays the ring's area whatever its position, the antialiasing or the palette.
  auto accentDrawnOver = [&](const QImage& rest) {
    const QColor accent = theme->colors().accent;
    const QImage now = grabEye();
    double sum = 0;
    for (int y = 0; y < now.height(); ++y) {
      for (int x = 0; x < now.width(); ++x) {
        const QColor before = rest.pixelColor(x, y);
        const QColor after = now.pixelColor(x, y);
        const double toAccent[] = {double(accent.red() - before.red()),
                                   double(accent.green() - before.green()),
                                   double(accent.blue() - before.blue())};
        const double moved[] = {double(after.red() - before.red()),
                                double(after.green() - before.green()),
                                double(after.blue() - before.blue())};
        const double length =
            toAccent[0] * toAccent[0] + toAccent[1] * toAccent[1] + toAccent[2] * toAccent[2];
        if (length < 1) continue;
        const double share =
            (moved[0] * toAccent[0] + moved[1] * toAccent[1] + moved[2] * toAccent[2]) / length;
        sum += std::clamp(share, 0.0, 1.0);
      }
    }
    return sum;
  };
  // A ring 2 pixels wide round the 36-pixel circle.
  const double ring = M_PI * (18.0 * 18.0 - 16.0 * 16.0);

  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme->setDark(dark);
    input("login-password")->forceActiveFocus();
    ASSERT_TRUE(input("login-password")->hasActiveFocus());
    const QImage rest = grabEye();

    key(Qt::Key_Tab);
    ASSERT_TRUE(eye->hasActiveFocus());
    const double focused = accentDrawnOver(rest);
    EXPECT_GT(focused, 0.8 * ring) << "the focus ring is not drawn";
    EXPECT_LT(focused, 1.25 * ring) << "more than a ring is drawn in the accent";

    key(Qt::Key_Tab);
    ASSERT_TRUE(input("login-account-name")->hasActiveFocus());
    EXPECT_LT(accentDrawnOver(rest), 0.05 * ring) << "the ring stays after the focus left";
  }

  // Space is the button's own key.
  key(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_TRUE(eye->hasActiveFocus());
  key(Qt::Key_Space);
  EXPECT_EQ(input("login-password")->property("echoMode").toInt(), 0);
  screenshot(QStringLiteral("eye-focused"));
}

TEST_F(LoginDesktopX11Test, MeasuresTheLayoutAtBothHeights) {
  show({1280, 910});
  EXPECT_EQ(item("login-form-column")->width(), 480);
  EXPECT_EQ(item("login-logo")->width(), 228);
  EXPECT_EQ(item("login-logo")->height(), 40);
  const QRectF painted = item("login-logo")->property("paintedRect").toRectF();
  EXPECT_LE(painted.width(), 228);
  EXPECT_LE(painted.height(), 40);
  EXPECT_TRUE(qFuzzyCompare(painted.width(), 228.0) || qFuzzyCompare(painted.height(), 40.0));
  // The wordmark is drawn in the theme's primary text colour.
  {
    const QImage shot = qml.window()->grabWindow();
    const QRectF area = item("login-logo")->mapRectToScene(painted);
    const QColor wanted = SpTheme::of(qml.engine())->colors().textPrimary;
    int inColour = 0;
    for (int y = int(area.top()); y < int(area.bottom()); ++y) {
      for (int x = int(area.left()); x < int(area.right()); ++x) {
        const QColor seen = shot.pixelColor(x, y);
        if (std::abs(seen.red() - wanted.red()) + std::abs(seen.green() - wanted.green()) +
                std::abs(seen.blue() - wanted.blue()) <
            12)
          ++inColour;
      }
    }
    EXPECT_GT(inColour, 300);
  }
  EXPECT_EQ(item("login-primary")->height(), 52);
  EXPECT_EQ(item("login-primary")->width(), 480);
  EXPECT_TRUE(item("login-showcase")->isVisible());
  EXPECT_LE(item("login-showcase-column")->width(), 500);
  EXPECT_EQ(item("login-title-bar")->height(), 44);
  EXPECT_EQ(top("login-title-bar"), 0);

  struct Spacing {
    qreal panel, logo, fields;
  };
  auto measure = [&] {
    return Spacing{item("login-top-space")->height(),
                   top("login-phase-block") - bottom("login-logo"),
                   top("login-password") - bottom("login-username")};
  };
  const Spacing tall = measure();
  EXPECT_EQ(tall.panel, 48);
  EXPECT_EQ(tall.logo, 40);
  EXPECT_EQ(tall.fields, 16);
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();

  resize({980, 680});
  const Spacing low = measure();
  EXPECT_EQ(low.panel, tall.panel / 2);
  EXPECT_EQ(low.logo, tall.logo / 2);
  EXPECT_EQ(low.fields, tall.fields / 2);
  EXPECT_EQ(item("login-form-column")->width(), 480);
  EXPECT_FALSE(item("login-showcase")->isVisible());
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();
  screenshot(QStringLiteral("sign-in-980x680"));
}

TEST_F(LoginDesktopX11Test, RecoveryAndItsResultsByKeyboard) {
  show({1280, 910});
  // Tab from the user name field to "Forgot password?" and press it.
  ASSERT_TRUE(input("login-username")->hasActiveFocus());
  for (int i = 0; i < 8 && !item("login-text-button")->hasActiveFocus(); ++i) key(Qt::Key_Tab);
  ASSERT_TRUE(item("login-text-button")->hasActiveFocus());
  key(Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(text("login-title"), "Reset your password");
  ASSERT_TRUE(input("login-username")->hasActiveFocus());
  qml.type(QStringLiteral("Ada@Example.com"));
  key(Qt::Key_Return);
  qml.type(QStringLiteral("demo"));
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();
  screenshot(QStringLiteral("recovery"));
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.recoveries().size(), 1);
  EXPECT_EQ(fakes.recoveries()[0].username, "ada@example.com");
  fakes.recoveries()[0].done->complete(PasswordRecoveryResult::sent);
  QTest::qWait(50);
  EXPECT_EQ(text("login-title"), "Check your email");
  EXPECT_TRUE(item("login-primary")->hasActiveFocus());
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();
  screenshot(QStringLiteral("sent"));

  // "Back to sign in", then to recovery again, and an address the platform does not know.
  key(Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(text("login-title"), "Welcome back");
  model->textButtonPressed();
  QTest::qWait(50);
  input("login-account-name")->forceActiveFocus();
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.recoveries().size(), 2);
  fakes.recoveries()[1].done->complete(PasswordRecoveryResult::notFound);
  QTest::qWait(50);
  EXPECT_EQ(text("login-title"), "Account not found");
  EXPECT_TRUE(cutTexts().isEmpty()) << cutTexts().join("\n").toStdString();
  screenshot(QStringLiteral("not-found"));
  key(Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(text("login-title"), "Reset your password");
}

}  // namespace
}  // namespace quillmarsh
