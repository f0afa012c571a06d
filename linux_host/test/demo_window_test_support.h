#pragma once
// What the demo's real-window tests share: the demo stack `local_platform --demo` as a child
// program, and the fixture that runs the program `quillmarsh` on it, configured by nothing but the
// variables the demo prints, in a private profile under Xvfb with openbox. What the window shows
// is read from its accessibility tree (accessibility_tree.h); keys and clicks go through xdotool.
// The fixture's steps are a user's, and each fails the test with what it waited for:
//
//   ASSERT_NO_FATAL_FAILURE(startTheDesktop());
//   ASSERT_NO_FATAL_FAILURE(openTheProgramSignedIn());  // the demo, the program, Ada registered
//   ASSERT_NO_FATAL_FAILURE(dial(QStringLiteral("1002")));
//   ASSERT_NO_FATAL_FAILURE(waitForTheCallToConnect());
//   ASSERT_NO_FATAL_FAILURE(hangUp());
#include <gtest/gtest.h>

#include <QByteArray>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "accessibility_tree.h"
#include "openbox_session.h"

namespace quillmarsh::host {

// `local_platform --demo` as a child program; its variables once it printed its sign-in line.
class DemoStack {
 public:
  explicit DemoStack(const QStringList& options = {});
  ~DemoStack();
  DemoStack(const DemoStack&) = delete;
  DemoStack& operator=(const DemoStack&) = delete;

  // Waits (at most 60 s) until the demo printed its sign-in line; false when it ended first or
  // never did.
  bool started();
  QString output() const { return QString::fromUtf8(out_); }
  // The variables the demo prints for the program, as `scripts/run` exports them.
  void exportTo(QProcessEnvironment& environment) const;
  // What the platform, its phones and its bridge said so far (their standard error).
  QString errors();
  // A line to its standard input ("call 1001": grace's phone calls ada).
  void command(const QByteArray& line);
  // The process id of the demo's answering phone registered as SIP user `user` (a child of the
  // demo), or 0 when there is none.
  qint64 phoneOf(const QString& user) const;
  // Ada's device's bindings at the demo's registrar (a REGISTER without Contact over its SIP/TCP
  // side, with the seeded device's credentials), or a failure's text.
  std::variant<std::vector<std::string>, std::string> adasBindings() const;

 private:
  QProcess process_;
  QByteArray out_;
  QString errors_;
};

// A user of the demo's seeded account, as sign-in asks for one.
struct DemoUser {
  QString username;
  QString password;
  QString account;
};
inline const DemoUser kAda{QStringLiteral("ada"), QStringLiteral("lovelace-demo"),
                           QStringLiteral("Quillmarsh Demo")};

// What an accessible waited for must be besides showing under its name.
enum class Wanted { shown, editable, enabled };

// The application's database file (its name is the program's own).
inline constexpr const char* kDatabaseFile = "quillmarsh_tarnwick_v2.sqlite";

// The first file named `name` below `folder`, or empty.
QString findFile(const QString& folder, const QString& name);

// The tones the demo's phone of SIP user `user` said it hears on its latest call whose other end
// (the user part of its address) `peer` matches whole, if it said any.
std::optional<std::set<int>> heardOnTheCallWith(DemoStack& demo, const QString& user,
                                                const QRegularExpression& peer);
// The tones as a line of a failure's message.
std::string describe(const std::optional<std::set<int>>& tones);

class DemoWindowTest : public ::testing::Test {
 protected:
  DemoWindowTest();
  ~DemoWindowTest() override;

  // The steps. Each records a fatal failure naming what did not come; call it inside
  // ASSERT_NO_FATAL_FAILURE.

  // In the private loopback network only: openbox on the test's display.
  void startTheDesktop();
  // The demo stack (with `options`), its variables exported into the program's environment.
  void startTheDemo(const QStringList& options = {});
  // The program in the environment, and its window's accessibility tree; a program started
  // before is expected to have ended.
  void startTheProgram(QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels);
  // The demo and the program, up to the sign-in form.
  void openTheProgram(const QStringList& demoOptions = {});
  // The demo and the program, Ada signed in and the voice registered.
  void openTheProgramSignedIn(const QStringList& demoOptions = {});
  // Waits for the sign-in form and clicks into its username field, which then has the keys.
  void clickIntoTheUsername();
  // Signs in by keyboard (Return moves on, and at the account name signs in), up to Home's header
  // dialer.
  void signInAs(const DemoUser& user);
  // Waits until the program's journal says the voice registered.
  void waitForTheVoiceToRegister();
  // Clicks Home's header dialer and types `text` into it.
  void typeIntoTheHeaderDialer(const QString& text);
  // Dials `number` from Home's header dialer.
  void dial(const QString& number);
  // Connected: Home's dial pad turns to the call's keypad and actions (while it rings it shows
  // only "Cancel").
  void waitForTheCallToConnect();
  // "End call", and the call is gone from the window.
  void hangUp();
  // Clicks the topmost showing accessible named `name`, once it shows.
  void clickOn(const QString& name, int limit = 20000, Wanted wanted = Wanted::shown);
  // Ada's device's bindings at the demo's registrar, into `bindings`.
  void readAdasBindings(std::vector<std::string>& bindings);
  // Ctrl+Q, typed into the window (whichever of its items has the keys), ends the program as
  // "Quit Quillmarsh" does: with zero, the database closed.
  void expectCtrlQEndsTheProgram();

  // The window's accessibility tree as a screen reader finds it on `screen`: every showing
  // control that takes the keys has a role and a name, every showing alert says something and is
  // drawn, and a password entry tells no text but dots. Each fault is a failure naming the
  // accessible and the screen.
  void expectTheTreeServesAScreenReader(const QString& screen);

  // What the window shows.
  AccessibilityTree& tree() { return *tree_; }
  DemoStack& demo() { return *demo_; }
  // Waits (at most `limit` ms) until the window shows an accessible named `name` (and editable
  // or enabled, when wanted).
  std::optional<Shown> waitForShown(const QString& name, int limit, Wanted wanted = Wanted::shown);
  // The first showing accessible whose name starts with `prefix`, if any.
  std::optional<Shown> startingWith(const QString& prefix);
  // How many showing accessibles are named `name`.
  int count(const QString& name);
  // The names of all that shows, for a failure's message.
  std::string windowShows();
  // How often `word` stands in the program's journal (quoted, as an event or a state).
  int journalled(const QByteArray& word) const;
  // The program's main window (the one openbox manages, not its icon in a tray).
  QString mainWindow();

  // Keys and clicks.
  void xdotool(const QStringList& arguments);
  void type(const QString& text);
  void press(const QString& key);
  void click(const QPoint& at);

  QString path(const QString& name) const { return folder.filePath(name); }

  QTemporaryDir folder;
  QProcessEnvironment environment;
  QProcess program;

 private:
  std::optional<quillmarsh::testing::OpenboxSession> openbox_;
  std::optional<DemoStack> demo_;
  std::optional<AccessibilityTree> tree_;
  std::optional<Shown> dialer_;
};

}  // namespace quillmarsh::host
