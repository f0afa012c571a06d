// The sign-in screen on the offscreen platform, with recording doubles of its three operations:
// clicked and typed into as a person would, and checked by what the screen shows.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/theme/sp_theme.h"
#include "login_desktop_test_support.h"
#include "qml_fixture.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {
namespace {

using testing::QmlFixture;
using testing::RecordingLoginOperations;

// Each test calls show() to load the screen, acts through the typing and clicking helpers, then
// ends a pending operation by hand through the recorded call's `done`. Nothing completes by
// itself, so a test can look at the screen while an operation is still running.
class LoginDesktopScreenTest : public ::testing::Test {
 protected:
  // A failed load stops the test body from running, but TearDown still runs, which is why it
  // checks its pointers for null.
  void SetUp() override { ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString(); }
  // The screen goes before its window, and one more frame is drawn: the scene graph deletes the
  // texture of a picture whose item has gone (the showcase's) only at its next frame, and a
  // window torn down before that leaves it behind for good.
  void TearDown() override {
    QQuickWindow* window = qml.window();
    QQuickItem* loader = qml.item("loader");
    if (!window || !loader) return;
    loader->setProperty("active", false);
    // The loader gives the screen up through a deferred delete. Sending those events here destroys
    // the item now, before the frame below is requested, so that this frame is the one that can
    // free its textures.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A window that is not exposed draws no frames, so the wait below would run its full ten
    // seconds and fail.
    if (!window->isExposed()) return;
    // Shared: a threaded render loop signals from its own thread.
    const auto drawn = std::make_shared<std::atomic<bool>>(false);
    // A direct connection runs the lambda on the thread that emits the signal, so the flag is
    // atomic, and it is held by shared pointer because the connection outlives this function's
    // locals.
    QObject::connect(window, &QQuickWindow::afterRendering, window, [drawn] { *drawn = true; },
                     Qt::DirectConnection);
    // An idle scene may draw nothing by itself, so a frame is asked for.
    window->update();
    EXPECT_TRUE(QTest::qWaitFor([&drawn] { return drawn->load(); }, 10000))
        << "no frame was drawn after the screen went";
  }

  // The operations are set before the loader becomes active, so that they are in place when the
  // screen is created. The default size is wider than 1024, which gives the layout with the
  // showcase.
  void show(std::optional<RememberedLoginIdentity> remembered = {}, QSize size = {1280, 910}) {
    qml.window()->resize(size);
    QQuickItem* loader = qml.item("loader");
    loader->setProperty("ops", QVariant::fromValue(fakes.operations(std::move(remembered))));
    loader->setProperty("active", true);
    screen = qml.item("login-desktop");
    ASSERT_NE(screen, nullptr);
    model = qobject_cast<LoginDesktopModel*>(screen->property("model").value<QObject*>());
    ASSERT_NE(model, nullptr);
    model->setLog(&log);
    settle();
  }
  // Runs the event loop for 30 ms so that posted events and follow-up work reach the screen. It
  // waits for a time and not for a condition, so anything slower needs qWaitFor.
  void settle() { QTest::qWait(30); }
  QQuickItem* item(const char* name) { return qml.item(QString::fromLatin1(name)); }
  // A field's plain name finds the whole control, which carries states such as `invalid` and
  // enabled. The editor inside it, with the text, the focus and the echo mode, has the same name
  // plus "-input".
  QQuickItem* input(const char* field) {
    return qml.item(QString::fromLatin1(field) + QStringLiteral("-input"));
  }
  QString text(const char* name) { return item(name)->property("text").toString(); }
  // False for an item that does not exist as well as for a hidden one, and isVisible() also takes
  // hidden parents into account. text() has no such check and needs an existing item.
  bool shown(const char* name) { return item(name) && item(name)->isVisible(); }
  // Clears the field before typing, so that a second round replaces the value: without it "ada"
  // typed twice would give "adaada". The field keeps the focus afterwards, so a following key()
  // goes to the field typed into last.
  void typeInto(const char* field, const QString& value) {
    input(field)->forceActiveFocus();
    input(field)->setProperty("text", QString());
    qml.type(value);
  }
  void key(Qt::Key key) { QTest::keyClick(qml.window(), key); }

  // Declaration order matters: the log is built from the clock and the directory, so both come
  // before it. Destruction runs in reverse, so the QML fixture goes first, while the log and the
  // recorded operations still exist.
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  RecordingLoginOperations fakes;
  QmlFixture qml{QString::fromLatin1(testing::kLoginDesktopLoaderQml),
                 QStringLiteral("import Quillmarsh.LoginDesktop")};
  QQuickItem* screen = nullptr;
  LoginDesktopModel* model = nullptr;
};

TEST_F(LoginDesktopScreenTest, ARememberedLoginPrefillsTicksRememberMeAndFocusesThePassword) {
  show(testing::adaLovelace());
  EXPECT_EQ(input("login-username")->property("text").toString(), "ada");
  EXPECT_EQ(input("login-account-name")->property("text").toString(), "Quillmarsh Demo");
  EXPECT_TRUE(item("login-remember-me")->property("checked").toBool());
  // User name and account name are already filled in, so the cursor waits in the password field.
  EXPECT_TRUE(input("login-password")->hasActiveFocus());
  EXPECT_FALSE(input("login-username")->hasActiveFocus());
}

TEST_F(LoginDesktopScreenTest, WithoutARememberedLoginTheUserNameHasTheFocus) {
  show();
  EXPECT_TRUE(input("login-username")->hasActiveFocus());
  EXPECT_FALSE(item("login-remember-me")->property("checked").toBool());
  EXPECT_EQ(text("login-title"), "Welcome back");
  EXPECT_EQ(text("login-subtitle"), "Sign in to continue");
  EXPECT_EQ(text("login-username-label"), "Username");
  EXPECT_EQ(text("login-username-hint"), "Enter your username");
  EXPECT_EQ(text("login-password-label"), "Password");
  EXPECT_EQ(text("login-account-name-label"), "Account Name");
  EXPECT_EQ(text("login-primary-label"), "Log In");
  EXPECT_EQ(text("login-text-button-label"), "Forgot password?");
  EXPECT_FALSE(shown("login-error"));
  EXPECT_FALSE(shown("login-overlay"));
  // The password is obscured and marked sensitive for the input method.
  QQuickItem* password = input("login-password");
  EXPECT_EQ(password->property("echoMode").toInt(), 2);  // TextInput.Password
  // The hints are a set of flags, so one bit is tested and others may be set beside it.
  EXPECT_TRUE(password->property("inputMethodHints").toInt() & Qt::ImhSensitiveData);
}

TEST_F(LoginDesktopScreenTest, TheEyeButtonShowsAndHidesThePassword) {
  show();
  QQuickItem* eye = item("login-password-visibility");
  ASSERT_NE(eye, nullptr);
  // Tooltip and icon name what a click will do or show next to a hidden password; both change
  // together with the echo mode.
  EXPECT_EQ(eye->property("tooltip").toString(), "Show password");
  EXPECT_EQ(eye->property("icon").toString(), "eye");
  qml.click(eye);
  // 0 is TextInput.Normal, which shows the characters as typed.
  EXPECT_EQ(input("login-password")->property("echoMode").toInt(), 0);
  EXPECT_EQ(eye->property("tooltip").toString(), "Hide password");
  EXPECT_EQ(eye->property("icon").toString(), "eye-off");
  qml.click(eye);
  EXPECT_EQ(input("login-password")->property("echoMode").toInt(), 2);
}

TEST_F(LoginDesktopScreenTest, LogInTwiceStartsOneSignInAndEnterDuringItDoesNothing) {
  show();
  // The spaces show which values are trimmed: " ada " is sent as "ada", while the password goes
  // out with its spaces, since they may belong to it.
  typeInto("login-username", " ada ");
  typeInto("login-password", " lovelace-demo ");
  typeInto("login-account-name", "Quillmarsh Demo");
  qml.click(item("login-primary"));
  // No wait comes between the two clicks, so the first one must block the second at once, before
  // any event loop has run.
  qml.click(item("login-primary"));
  ASSERT_EQ(fakes.signIns().size(), 1);
  EXPECT_EQ(fakes.signIns()[0].credentials.username, "ada");
  EXPECT_EQ(fakes.signIns()[0].credentials.password, " lovelace-demo ");
  EXPECT_EQ(fakes.signIns()[0].credentials.accountName, "Quillmarsh Demo");

  // While it runs: the overlay over the whole screen, title bar included, with its ring, the
  // button's progress, every control disabled.
  EXPECT_TRUE(shown("login-overlay"));
  // Measured in scene coordinates, so the overlay has to start at the window's top left corner and
  // not below the title bar.
  EXPECT_EQ(item("login-overlay")->mapRectToScene(item("login-overlay")->boundingRect()),
            QRectF(QPointF(0, 0), QSizeF(qml.window()->size())));
  EXPECT_GT(item("login-overlay")->z(), item("login-content")->z());
  // The blur takes the content item as its source, and the title bar is a child of that item, so
  // the bar is blurred along with the form.
  EXPECT_EQ(qml.evaluate(item("login-overlay-blur"), "source").value<QObject*>(),
            item("login-content"));
  EXPECT_EQ(item("login-title-bar")->parentItem(), item("login-content"));
  EXPECT_TRUE(shown("login-overlay-ring"));
  EXPECT_TRUE(shown("login-primary-ring"));
  EXPECT_EQ(text("login-primary-label"), "Logging In...");
  for (const char* control :
       {"login-username", "login-password", "login-account-name", "login-remember-me",
        "login-primary", "login-text-button", "login-password-visibility"}) {
    // isEnabled() is also false when a parent is disabled, so this holds whether controls are
    // switched off singly or together.
    EXPECT_FALSE(item(control)->isEnabled()) << control;
  }
  // Tries the keyboard path too: Return in the account name field normally submits, as other tests
  // here rely on.
  input("login-account-name")->forceActiveFocus();
  key(Qt::Key_Return);
  EXPECT_EQ(fakes.signIns().size(), 1);

  // Success: the overlay stays until the screen is replaced.
  fakes.signIns()[0].done->complete();
  settle();
  EXPECT_TRUE(shown("login-overlay"));
}

TEST_F(LoginDesktopScreenTest, AFailedSignInShowsTheMessageAndLogsIt) {
  struct Case {
    std::exception_ptr failure;
    QString shown;
  };
  // An API exception shows its own message. Any other exception gets a general text, so "boom"
  // must not appear on the screen.
  const Case cases[] = {
      {std::make_exception_ptr(
           KazooApiException(QStringLiteral("Invalid username, password, or account name."), 401)),
       "Invalid username, password, or account name."},
      {std::make_exception_ptr(std::runtime_error("boom")), "Login failed. Please try again."},
  };
  show();
  int attempt = 0;
  for (const Case& c : cases) {
    typeInto("login-username", "ada");
    typeInto("login-password", "wrong");
    typeInto("login-account-name", "Quillmarsh Demo");
    // typeInto() left the focus in the account name field, where Return submits.
    key(Qt::Key_Return);
    ASSERT_EQ(fakes.signIns().size(), attempt + 1);
    // Ends the call this round has just started and then counts up: the first round expects one
    // call and ends index 0, the second expects two and ends index 1.
    fakes.signIns()[attempt++].done->completeError(c.failure);
    settle();
    EXPECT_TRUE(shown("login-error"));
    EXPECT_EQ(text("login-error-text"), c.shown);
    EXPECT_EQ(qml.evaluate(item("login-error"), "Accessible.role").toInt(),
              int(QAccessible::AlertMessage));
    EXPECT_FALSE(shown("login-overlay"));
    EXPECT_EQ(input("login-username")->property("text").toString(), "ada");
    EXPECT_EQ(input("login-account-name")->property("text").toString(), "Quillmarsh Demo");
  }
  // One entry for each of the two failures, so a rejection by the server is logged as well as an
  // unexpected error.
  EXPECT_EQ(testing::entriesOf(log, "login_desktop._submit").size(), 2);
}

TEST_F(LoginDesktopScreenTest, AnIncompleteFormMarksTheFieldsAndSaysSo) {
  show();
  typeInto("login-username", "ada");
  qml.click(item("login-primary"));
  // The form is checked before the operation starts, so no request goes out with a field missing.
  EXPECT_TRUE(fakes.signIns().isEmpty());
  EXPECT_EQ(text("login-error-text"), "Please complete all fields.");
  EXPECT_FALSE(item("login-username")->property("invalid").toBool());
  EXPECT_TRUE(item("login-password")->property("invalid").toBool());
  EXPECT_TRUE(item("login-account-name")->property("invalid").toBool());
  // A new form (the recovery phase) starts with no field marked.
  qml.click(item("login-text-button"));
  EXPECT_FALSE(item("login-account-name")->property("invalid").toBool());
  EXPECT_FALSE(shown("login-error"));
}

TEST_F(LoginDesktopScreenTest, RecoveryReachesBothResultPanelsAndTheirButtons) {
  show();
  // Typed only so that the end of the first round can show that the password is emptied on the way
  // through recovery.
  typeInto("login-password", "secret");
  qml.click(item("login-text-button"));
  settle();
  EXPECT_EQ(text("login-title"), "Reset your password");
  EXPECT_EQ(text("login-username-label"), "Email address");
  EXPECT_EQ(text("login-username-hint"), "Enter your email address");
  EXPECT_TRUE(input("login-username")->property("inputMethodHints").toInt() &
              Qt::ImhEmailCharactersOnly);
  EXPECT_FALSE(shown("login-password"));
  EXPECT_FALSE(shown("login-remember-me"));
  EXPECT_TRUE(input("login-username")->hasActiveFocus());
  EXPECT_EQ(text("login-primary-label"), "Reset password");
  EXPECT_EQ(text("login-text-button-label"), "Back to sign in");

  typeInto("login-username", "  Ada@Example.COM ");
  typeInto("login-account-name", " Quillmarsh Demo ");
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.recoveries().size(), 1);
  EXPECT_EQ(fakes.recoveries()[0].username, "ada@example.com");
  EXPECT_EQ(fakes.recoveries()[0].accountName, "quillmarsh demo");
  EXPECT_EQ(text("login-primary-label"), "Sending email...");
  EXPECT_TRUE(shown("login-primary-ring"));
  // Recovery shows its progress on the button alone; the overlay belongs to sign-in.
  EXPECT_FALSE(shown("login-overlay"));
  fakes.recoveries()[0].done->complete(PasswordRecoveryResult::sent);
  settle();
  EXPECT_EQ(text("login-title"), "Check your email");
  EXPECT_TRUE(shown("login-result"));
  EXPECT_FALSE(shown("login-username"));
  EXPECT_EQ(text("login-result-text"),
            "We sent a password reset email to ada@example.com. Follow the link in that email to "
            "choose a new password.");
  EXPECT_EQ(item("login-result-icon")->property("name").toString(), "mail-check");
  EXPECT_EQ(qml.evaluate(item("login-result"), "Accessible.role").toInt(),
            int(QAccessible::AlertMessage));
  // On this panel the main button takes over the way back, so the text button is hidden.
  EXPECT_EQ(text("login-primary-label"), "Back to sign in");
  EXPECT_FALSE(shown("login-text-button"));
  qml.click(item("login-primary"));
  EXPECT_EQ(text("login-title"), "Welcome back");
  EXPECT_EQ(input("login-password")->property("text").toString(), "");

  // By keyboard: Enter in the e-mail field moves to the account name, Enter there sends.
  qml.click(item("login-text-button"));
  settle();
  ASSERT_TRUE(input("login-username")->hasActiveFocus());
  key(Qt::Key_Return);
  EXPECT_EQ(fakes.recoveries().size(), 1);
  EXPECT_TRUE(input("login-account-name")->hasActiveFocus());
  // Nothing is typed in this round: the request goes out with what the form still holds from the
  // first.
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.recoveries().size(), 2);
  // An unknown account is a normal result and not an error, so it leads to a panel of its own
  // instead of the error message.
  fakes.recoveries()[1].done->complete(PasswordRecoveryResult::notFound);
  settle();
  EXPECT_EQ(text("login-title"), "Account not found");
  EXPECT_EQ(item("login-result-icon")->property("name").toString(), "user-search");
  EXPECT_EQ(text("login-primary-label"), "Try again");
  EXPECT_EQ(text("login-text-button-label"), "Back to sign in");
  // "Try again" goes back to the recovery form, from which the text button leads on to sign-in.
  qml.click(item("login-primary"));
  EXPECT_EQ(text("login-title"), "Reset your password");
  qml.click(item("login-text-button"));
  EXPECT_EQ(text("login-title"), "Welcome back");
}

TEST_F(LoginDesktopScreenTest, AFailedRecoveryShowsTheMessage) {
  show();
  qml.click(item("login-text-button"));
  typeInto("login-username", "ada@example.com");
  typeInto("login-account-name", "demo");
  qml.click(item("login-primary"));
  ASSERT_EQ(fakes.recoveries().size(), 1);
  fakes.recoveries()[0].done->completeError(std::make_exception_ptr(std::runtime_error("down")));
  settle();
  EXPECT_EQ(text("login-error-text"),
            "Unable to reach password recovery. Check your connection and try again.");
  // Clicked again without typing, which shows that a failure leaves the form filled in and the
  // button usable.
  qml.click(item("login-primary"));
  ASSERT_EQ(fakes.recoveries().size(), 2);
  fakes.recoveries()[1].done->completeError(std::make_exception_ptr(
      KazooApiException(QStringLiteral("Password recovery is not available."), 503)));
  settle();
  EXPECT_EQ(text("login-error-text"), "Password recovery is not available.");
  EXPECT_EQ(testing::entriesOf(log, "login_desktop.passwordRecovery").size(), 2);
}

TEST_F(LoginDesktopScreenTest, UntickingWithAFailingDeleteTicksTheBoxAgain) {
  show(testing::adaLovelace());
  qml.click(item("login-remember-me"));
  ASSERT_EQ(fakes.clears().size(), 1);
  // The box changes at once, before the delete has finished, and signing in is blocked until the
  // outcome is known.
  EXPECT_FALSE(item("login-remember-me")->property("checked").toBool());
  EXPECT_FALSE(item("login-primary")->isEnabled());
  // The saved login is still there after a failed delete, so the tick returns to match it.
  fakes.clears()[0].done->completeError(std::make_exception_ptr(std::runtime_error("locked")));
  settle();
  EXPECT_TRUE(item("login-remember-me")->property("checked").toBool());
  EXPECT_EQ(text("login-error-text"),
            "Saved login details could not be removed. Please try again.");
  EXPECT_TRUE(item("login-primary")->isEnabled());
  EXPECT_EQ(testing::entriesOf(log, "login_desktop._changeRememberMe").size(), 1);

  // Ticking (from unticked) makes no call.
  qml.click(item("login-remember-me"));
  ASSERT_EQ(fakes.clears().size(), 2);
  // This time the delete succeeds, so the box stays unticked and the next click is a pure tick,
  // leaving the count at two.
  fakes.clears()[1].done->complete();
  settle();
  EXPECT_FALSE(item("login-remember-me")->property("checked").toBool());
  qml.click(item("login-remember-me"));
  EXPECT_EQ(fakes.clears().size(), 2);
  EXPECT_TRUE(item("login-remember-me")->property("checked").toBool());
}

TEST_F(LoginDesktopScreenTest, TheShowcaseOnlyAboveTenTwentyFourWide) {
  // The limit itself still gives the single column: at 1024 the form takes the full width, and one
  // pixel more splits the window into halves of 1025 / 2 = 512.5.
  show({}, {1024, 910});
  EXPECT_FALSE(shown("login-showcase"));
  EXPECT_EQ(item("login-form-panel")->width(), 1024);
  qml.window()->resize(1025, 910);
  settle();
  EXPECT_TRUE(shown("login-showcase"));
  EXPECT_DOUBLE_EQ(item("login-form-panel")->width(), 512.5);
  EXPECT_DOUBLE_EQ(item("login-showcase")->width(), 512.5);
  EXPECT_EQ(text("login-showcase-heading"), "Your Business Phone,\nReady for Action");
  EXPECT_EQ(text("login-showcase-figure-2-value"), "100%");
  // The panel is 512.5 wide here, so a column that simply filled it would fail this check.
  EXPECT_LE(item("login-showcase-column")->width(), 500);
  EXPECT_EQ(item("login-showcase-image")->property("status").toInt(), 1);  // Image.Ready
}

TEST_F(LoginDesktopScreenTest, AServerMessageWrittenAsHtmlShowsItsTags) {
  show();
  typeInto("login-username", "ada");
  typeInto("login-password", "pw");
  typeInto("login-account-name", "demo");
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.signIns().size(), 1);
  // Read as rich text, this would turn bold and ask for a picture. The checks below want the
  // string unchanged, the plain text format and a single line.
  const QString html = QStringLiteral("<b>Locked</b> <img src=\"http://127.0.0.1:1/x.png\">");
  fakes.signIns()[0].done->completeError(std::make_exception_ptr(KazooApiException(html, 403)));
  settle();
  QQuickItem* message = item("login-error-text");
  EXPECT_EQ(message->property("text").toString(), html);
  EXPECT_EQ(message->property("textFormat").toInt(), int(Qt::PlainText));
  EXPECT_EQ(message->property("lineCount").toInt(), 1);
}

TEST_F(LoginDesktopScreenTest, TheLogoIsTheTintedWordmarkAtItsSize) {
  show();
  QQuickItem* logo = item("login-logo");
  EXPECT_EQ(logo->width(), 228);
  EXPECT_EQ(logo->height(), 40);
  EXPECT_TRUE(logo->property("valid").toBool());
  SpTheme* theme = SpTheme::of(qml.engine());
  // Compared with the theme of the same engine and not with a fixed value, so the test still holds
  // when the palette changes.
  EXPECT_EQ(logo->property("color").value<QColor>(), theme->colors().textPrimary);
}

TEST_F(LoginDesktopScreenTest, ThePhaseBlockFadesInUnlessTheDesktopAsksForReducedMotion) {
  // Set before show(), so that the screen is created with animations on.
  qml.item("loader")->setProperty("animations", true);
  show();
  QQuickItem* block = item("login-phase-content");
  // The first layout is shown at once.
  EXPECT_EQ(block->opacity(), 1.0);
  qml.click(item("login-text-button"));
  ASSERT_EQ(text("login-title"), "Reset your password");
  // Long enough for the fade to begin and short enough to catch it before it ends.
  QTest::qWait(20);
  EXPECT_LT(block->opacity(), 1.0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return block->opacity() == 1.0; }, 2000));

  // Reduced motion: the new phase is shown at once.
  screen->setProperty("animationsEnabled", false);
  // Waits until the block has come to rest at its full height, so that the checks after the next
  // click see only the effect of that phase change.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return item("login-phase-block")->height() == block->implicitHeight(); }, 2000));
  qml.click(item("login-text-button"));
  EXPECT_EQ(text("login-title"), "Welcome back");
  // No wait comes before these checks: opacity and height must already be final when the click
  // returns.
  EXPECT_EQ(block->opacity(), 1.0);
  EXPECT_EQ(item("login-phase-block")->height(), block->implicitHeight());
}

TEST_F(LoginDesktopScreenTest, ASignInThatEndsAfterTheScreenHasGoneIsOnlyLogged) {
  show();
  typeInto("login-username", "ada");
  typeInto("login-password", "pw");
  typeInto("login-account-name", "demo");
  key(Qt::Key_Return);
  ASSERT_EQ(fakes.signIns().size(), 1);
  // Removes the screen while its sign-in is still pending. The recorded call belongs to the
  // fixture, so it can still be ended afterwards.
  qml.item("loader")->setProperty("active", false);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QTest::qWait(20);
  ASSERT_EQ(qml.item("login-desktop"), nullptr);
  fakes.signIns()[0].done->completeError(std::make_exception_ptr(std::runtime_error("late")));
  // The log is a fixture member and outlives the screen. It is read without waiting, so the entry
  // must be written while the failure is being delivered.
  EXPECT_EQ(testing::entriesOf(log, "login_desktop._submit").size(), 1);
}

}  // namespace
}  // namespace quillmarsh
