/*
 * Runs the demo as a child process, starts the program against it, and drives the program's window
 * with real key presses and clicks. The demo's printed output is collected while waiting for its
 * sign-in line; the configuration variables and the registrar's port are later parsed from that
 * text. The fixture therefore goes desktop, demo, program, sign-in, because the exported variables
 * must be in the environment before the program starts. Waits poll with QTest::qWaitFor, which
 * keeps the Qt event loop running. Results come back through the accessibility tree, the program's
 * journal and the demo's standard error.
 */
#include "demo_window_test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <quillmarsh/testing/netns_guard.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>

#include "desktop_test_tools.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {

DemoStack::DemoStack(const QStringList& options) {
  // start() does not wait for the child; started() does that and must run before anything that
  // reads `out_`.
  process_.start(QStringLiteral(QUILLMARSH_LOCAL_PLATFORM),
                 QStringList{QStringLiteral("--demo")} + options);
}

DemoStack::~DemoStack() {
  // Asks politely first so that the demo can end its own children. After 10 s it is killed, and
  // the last wait gives Qt up to 2 s to collect the ended process before QProcess is destroyed.
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(10000)) process_.kill();
  process_.waitForFinished(2000);
}

// This is where `out_` grows, so exportTo() and adasBindings() see what was printed up to the
// moment this returned. The predicate also stops when the process has ended, which saves waiting
// out the 60 s after an early exit.
bool DemoStack::started() {
  (void)QTest::qWaitFor(
      [&] {
        out_ += process_.readAllStandardOutput();
        return out_.contains("Sign in as ") || process_.state() == QProcess::NotRunning;
      },
      60000);
  // Decided by the text and not by the wait's result: a timeout and an early exit both come out as
  // false unless the line was printed.
  return out_.contains("Sign in as ");
}

// The cut is at the first equals sign, so a value may hold more of them: QUILLMARSH_X=a=b gives
// the name QUILLMARSH_X and the value a=b. Lines with another prefix or without an equals sign are
// passed over.
void DemoStack::exportTo(QProcessEnvironment& environment) const {
  for (const QByteArray& line : out_.split('\n')) {
    const qsizetype equals = line.indexOf('=');
    if (line.startsWith("QUILLMARSH_") && equals > 0) {
      environment.insert(QString::fromUtf8(line.left(equals)),
                         QString::fromUtf8(line.mid(equals + 1)));
    }
  }
}

// Searches /proc for a process whose parent is the demo, whose program name ends in
// sip_answering_peer and whose argument after --user is `user`. A demo that is not running has
// process id 0, which ends the search at once.
qint64 DemoStack::phoneOf(const QString& user) const {
  const qint64 demo = process_.processId();
  if (demo <= 0) return 0;
  const QDir proc(QStringLiteral("/proc"));
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    // /proc also holds folders that are not processes, such as /proc/sys; a name that is no number
    // is skipped.
    if (!number) continue;
    QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
    // A process can end between the listing and this open, so a failed open means the next entry
    // and not an error.
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // pid (comm) state ppid ...: the parent follows the command's closing parenthesis.
    const QByteArray text = stat.readAll();
    // The command may itself contain spaces and parentheses, hence the last closing one. Adding 2
    // steps over it and the space: "42 (a b) S 7 1" leaves "S 7 1", so fields[0] is the state and
    // fields[1] the parent, 7.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2 || fields[1].toLongLong() != demo) continue;
    QFile cmdline(proc.filePath(entry + QStringLiteral("/cmdline")));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    // The kernel separates the arguments with NUL bytes. value() returns an empty array for an
    // index out of range, so an empty command line or a --user without a value simply does not
    // match.
    const QList<QByteArray> arguments = cmdline.readAll().split('\0');
    const qsizetype at = arguments.indexOf(QByteArrayLiteral("--user"));
    if (arguments.value(0).endsWith("sip_answering_peer") && at >= 0 &&
        arguments.value(at + 1) == user.toUtf8()) {
      return pid;
    }
  }
  return 0;
}

// Reading drains the process's buffer, so the new text is appended to `errors_` and the whole is
// returned. Repeated calls thus lose nothing, which heardOnTheCallWith() needs to find earlier
// reports again.
QString DemoStack::errors() {
  errors_ += QString::fromUtf8(process_.readAllStandardError());
  return errors_;
}

// The newline completes the line for the reader. write() only buffers, so the wait pushes the
// bytes out to the pipe now instead of at the next turn of the event loop.
void DemoStack::command(const QByteArray& line) {
  process_.write(line + '\n');
  process_.waitForBytesWritten(2000);
}

// The vector alternative means the registrar answered 200, even when it lists no bindings; the
// string alternative carries the reason for a failure. Needs started() to have collected the
// address line.
std::variant<std::vector<std::string>, std::string> DemoStack::adasBindings() const {
  static const QByteArray kLine = "SIP over TCP (registrar queries): 127.0.0.1:";
  const qsizetype at = out_.indexOf(kLine);
  if (at < 0) return std::string("the demo printed no SIP/TCP address");
  const qsizetype end = out_.indexOf('\n', at);
  // Takes what stands between the label and the end of its line: a label followed by 5070 and a
  // newline gives 5070. Without a newline the length is -1, which takes the rest of the text.
  const auto port = static_cast<std::uint16_t>(
      out_.mid(at + kLine.size(), end < 0 ? -1 : end - at - kLine.size()).trimmed().toUInt());
  // Exceptions thrown while connecting or asking become the string alternative, so the caller can
  // put them into a test failure.
  try {
    peers::SipTcpClient client(port, std::chrono::seconds(2));
    const auto reply = peers::sendWithDigest(client,
                                             {.method = "REGISTER",
                                              .requestUri = "sip:demo.quillmarsh.test",
                                              .from = "sip:ada-softphone@demo.quillmarsh.test",
                                              .to = "sip:ada-softphone@demo.quillmarsh.test"},
                                             {"ada-softphone", "ada-sip-secret"})
                           .final;
    if (!reply || reply->statusCode() != 200) {
      return "the query got " + (reply ? reply->startLine : std::string("no reply"));
    }
    // A REGISTER without Contact changes no binding; the registrar's 200 lists the present ones as
    // Contact headers.
    return reply->headerValues("Contact");
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// QDirIterator promises no order, so with several files of that name any one of them may come
// back.
QString findFile(const QString& folder, const QString& name) {
  QDirIterator files(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
  return files.hasNext() ? files.next() : QString();
}

// Goes through the demo's whole standard error from the start and overwrites `last` at each
// matching report, so the latest wins. An empty set means the phone reported a call but named no
// tone; no value means it made no such report.
std::optional<std::set<int>> heardOnTheCallWith(DemoStack& demo, const QString& user,
                                                const QRegularExpression& peer) {
  static const QRegularExpression line(
      QStringLiteral("answering peer: (\\S+) hears (.*) on the call with (\\S+)"));
  // Anchored at both ends so that a pattern such as 100 does not also accept the peer 1001.
  const QRegularExpression wholePeer(QRegularExpression::anchoredPattern(peer.pattern()));
  std::optional<std::set<int>> last;
  for (auto match = line.globalMatch(demo.errors()); match.hasNext();) {
    const auto found = match.next();
    if (found.captured(1) != user || !wholePeer.match(found.captured(3)).hasMatch()) continue;
    // "440 Hz, 880 Hz" becomes {440, 880}; the set drops repeats and sorts, so tests can compare
    // it regardless of the order printed.
    std::set<int> tones;
    static const QRegularExpression tone(QStringLiteral("(\\d+) Hz"));
    for (auto each = tone.globalMatch(found.captured(2)); each.hasNext();) {
      tones.insert(each.next().captured(1).toInt());
    }
    last = tones;
  }
  return last;
}

// Keeps the two empty cases of heardOnTheCallWith() apart: no value reads "nothing said", an empty
// set "no tone". The set {440, 880} reads "440 Hz 880 Hz " with a trailing space.
std::string describe(const std::optional<std::set<int>>& tones) {
  if (!tones) return "nothing said";
  std::string text;
  for (int tone : *tones) text += std::to_string(tone) + " Hz ";
  return text.empty() ? "no tone" : text;
}

DemoWindowTest::DemoWindowTest() {
  quillmarsh::testing::testApplication();
  // The session bus (and its keyring) is the test's private one; no system bus.
  environment = privateProfile(folder.path());
  // Variables inherited from the developer's shell would otherwise reach the program beside those
  // that startTheDemo() adds later. keys() returns a separate list, so removing entries does not
  // disturb the loop.
  for (const QString& name : environment.keys()) {
    if (name.startsWith(QStringLiteral("QUILLMARSH_"))) environment.remove(name);
  }
  // The private network has no default route, so GLib's netlink monitor (Qt's connectivity
  // backend without NetworkManager) would call it offline and hold the voice back; its base
  // monitor takes the network as there.
  environment.insert(QStringLiteral("GIO_USE_NETWORK_MONITOR"), QStringLiteral("base"));
  // Qt's AT-SPI bridge only talks when asked to, or when a screen reader is on.
  environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
}

// The members would be destroyed in this same order anyway, but not until the body is done, and
// the body ends the program. The explicit resets bring them before that.
DemoWindowTest::~DemoWindowTest() {
  // The window's tree, the demo and openbox go first, in the reverse of their start; the program
  // is ended last.
  tree_.reset();
  demo_.reset();
  openbox_.reset();
  // A failed run keeps the program's profile (its log and journal) for a look.
  if (HasFailure()) {
    folder.setAutoRemove(false);
    std::cerr << "the program's profile stays in " << folder.path().toStdString() << '\n';
  }
  // The program may have ended already, as after expectCtrlQEndsTheProgram(), or never have
  // started.
  if (program.state() == QProcess::NotRunning) return;
  program.terminate();
  if (!program.waitForFinished(10000)) program.kill();
  program.waitForFinished(2000);
}

void DemoWindowTest::startTheDesktop() {
  // Checked before anything is started: GTEST_FAIL returns from the function, so no openbox is
  // launched when a problem is reported.
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  openbox_.emplace();
  ASSERT_TRUE(openbox_->running()) << "openbox did not start (Debian package openbox)";
}

void DemoWindowTest::startTheDemo(const QStringList& options) {
  demo_.emplace(options);
  ASSERT_TRUE(demo_->started()) << "the demo did not print its sign-in line; it printed:\n"
                                << demo_->output().toStdString() << demo_->errors().toStdString();
  // A QProcess gets its environment at start, so this must come before startTheProgram().
  demo_->exportTo(environment);
}

void DemoWindowTest::startTheProgram(QProcess::ProcessChannelMode channels) {
  // Both describe the previous process's window. After a restart `dialer_` stays empty until
  // signInAs() finds the new one.
  tree_.reset();
  dialer_.reset();
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(channels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000))
      << "the program did not start: " << program.errorString().toStdString();
  // The tree is tied to the process id, which is known once waitForStarted() has succeeded; a
  // restart therefore needs a new tree.
  tree_.emplace(program.processId());
}

void DemoWindowTest::openTheProgram(const QStringList& demoOptions) {
  // A fatal failure returns just from the function it occurs in. The macro passes it on, so the
  // program is not started on a demo that failed.
  ASSERT_NO_FATAL_FAILURE(startTheDemo(demoOptions));
  ASSERT_NO_FATAL_FAILURE(startTheProgram());
}

void DemoWindowTest::openTheProgramSignedIn(const QStringList& demoOptions) {
  ASSERT_NO_FATAL_FAILURE(openTheProgram(demoOptions));
  ASSERT_NO_FATAL_FAILURE(signInAs(kAda));
  ASSERT_NO_FATAL_FAILURE(waitForTheVoiceToRegister());
}

void DemoWindowTest::clickIntoTheUsername() {
  // Asking for an editable keeps a plain label of the same name from being taken for the field.
  const auto username = waitForShown(QStringLiteral("Username"), 40000, Wanted::editable);
  ASSERT_TRUE(username) << "no sign-in form in the window's accessibility tree";
  click(username->centre());
}

void DemoWindowTest::signInAs(const DemoUser& user) {
  ASSERT_NO_FATAL_FAILURE(clickIntoTheUsername());
  type(user.username);
  press(QStringLiteral("Return"));
  type(user.password);
  press(QStringLiteral("Return"));
  type(user.account);
  press(QStringLiteral("Return"));
  // Kept for typeIntoTheHeaderDialer(), which clicks it without searching again.
  dialer_ = waitForShown(QStringLiteral("Dial a name or number"), 40000, Wanted::editable);
  ASSERT_TRUE(dialer_) << "Home did not come after sign-in (no header dialer); the window shows: "
                       << windowShows();
}

void DemoWindowTest::waitForTheVoiceToRegister() {
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register (no \"registered\" in the program's journal); the demo "
         "said:\n"
      << demo().errors().toStdString();
}

void DemoWindowTest::typeIntoTheHeaderDialer(const QString& text) {
  ASSERT_TRUE(dialer_) << "not signed in: no header dialer to type " << text.toStdString()
                       << " into";
  click(dialer_->centre());
  type(text);
}

void DemoWindowTest::dial(const QString& number) {
  ASSERT_NO_FATAL_FAILURE(typeIntoTheHeaderDialer(number));
  press(QStringLiteral("Return"));
}

void DemoWindowTest::waitForTheCallToConnect() {
  ASSERT_TRUE(waitForShown(QStringLiteral("End call"), 30000))
      << "the call did not show connected (no \"End call\"); the window shows: " << windowShows();
}

void DemoWindowTest::hangUp() {
  ASSERT_NO_FATAL_FAILURE(clickOn(QStringLiteral("End call")));
  // Waits for the button to vanish, since the click returns before the call has been taken down.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tree().topmost(QStringLiteral("End call")); }, 20000))
      << "the call did not end (\"End call\" is still shown); the window shows: " << windowShows();
}

void DemoWindowTest::clickOn(const QString& name, int limit, Wanted wanted) {
  const auto item = waitForShown(name, limit, wanted);
  ASSERT_TRUE(item) << "no " << (wanted == Wanted::enabled ? "enabled " : "") << '"'
                    << name.toStdString() << "\"; the window shows: " << windowShows();
  click(item->centre());
}

// Hands the list out through a reference because gtest's ASSERT macros need a function returning
// void. On failure `bindings` is left as it was.
void DemoWindowTest::readAdasBindings(std::vector<std::string>& bindings) {
  const auto answer = demo().adasBindings();
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(answer))
      << "the demo's registrar did not say Ada's bindings: " << std::get<std::string>(answer);
  bindings = std::get<std::vector<std::string>>(answer);
}

void DemoWindowTest::expectCtrlQEndsTheProgram() {
  press(QStringLiteral("ctrl+q"));
  // The exit status and code mean something only after the process has finished, hence a fatal
  // check here and plain expectations below.
  ASSERT_TRUE(program.waitForFinished(20000)) << "Ctrl+Q did not end the program";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  const QString database = findFile(path("data"), QString::fromLatin1(kDatabaseFile));
  ASSERT_FALSE(database.isEmpty()) << "no database under " << path("data").toStdString();
  // SQLite removes the write-ahead log when the last connection closes in order, so a remaining
  // -wal file shows that the program ended without doing so.
  EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")))
      << "the database was not closed: its write-ahead log is still there";
}

// Polls the topmost match until it fits. For `enabled` a disabled topmost item is waited on, and
// others of the same name are not tried instead.
std::optional<Shown> DemoWindowTest::waitForShown(const QString& name, int limit, Wanted wanted) {
  const auto fits = [&](const std::optional<Shown>& item) {
    return item && (wanted != Wanted::enabled || item->enabled());
  };
  std::optional<Shown> found;
  (void)QTest::qWaitFor(
      [&] {
        found = tree().topmost(name, wanted == Wanted::editable);
        return fits(found);
      },
      limit);
  // Checked again because after a timeout `found` may still hold an item that shows but is
  // disabled.
  return fits(found) ? found : std::nullopt;
}

// Apart from the empty tree, the checks are expectations, so one run reports all the faults it
// meets on the screen.
void DemoWindowTest::expectTheTreeServesAScreenReader(const QString& screen) {
  // AT-SPI's roles that say nothing of what a control is: invalid, filler, panel, unknown.
  static const QList<uint> kNoRole = {0u, 20u, 39u, 66u};
  constexpr uint kAlert = 2u;
  constexpr uint kPasswordText = 40u;
  const std::vector<Shown> items = tree().everything();
  ASSERT_FALSE(items.empty()) << "no accessibility tree on " << screen.toStdString();
  // What is hidden says nothing: no alert stays in the tree with its words.
  for (const Shown& item : tree().everything(true)) {
    // Bit 25 is AT-SPI's "showing" state.
    const bool showing = (item.states & (1u << 25)) != 0;
    EXPECT_FALSE(item.role == kAlert && !showing && !item.name.trimmed().isEmpty())
        << "a hidden alert still says \"" << item.name.toStdString() << "\" on "
        << screen.toStdString();
  }
  for (const Shown& item : items) {
    const std::string what = '"' + item.name.toStdString() + "\" (role " +
                             std::to_string(item.role) + ") on " + screen.toStdString();
    // Disabled items and those that cannot take the focus are exempt from the role and name
    // checks, since the keyboard does not reach them.
    if (item.focusable() && item.enabled()) {
      EXPECT_FALSE(kNoRole.contains(item.role)) << "a control without a role: " << what;
      // A scroll bar is told by what it scrolls.
      constexpr uint kScrollBar = 48u;
      EXPECT_TRUE(item.role == kScrollBar || !item.name.trimmed().isEmpty())
          << "a control without a name: " << what;
    }
    if (item.role == kAlert) {
      const QString said = item.name.trimmed();
      // A text that begins with an em dash counts as having nothing before it, so it fails just
      // like an empty one. A box with zero width or height counts as not drawn.
      EXPECT_TRUE(!said.isEmpty() && !said.startsWith(u'\u2014') && item.box.width() > 0 &&
                  item.box.height() > 0)
          << "an alert with nothing to say, or not drawn: " << what << ' '
          << item.box.width() << 'x' << item.box.height();
    }
    if (item.role == kPasswordText) {
      const QString told = tree().text(item).value_or(QString());
      // Compares with a string of equally many bullets: three bullets pass, a letter and two
      // bullets fail. An entry that offers no text was turned into an empty string and passes too.
      EXPECT_TRUE(told.isEmpty() || told == QString(told.size(), QChar(0x2022)))
          << "a password entry tells its text: " << what;
    }
  }
}

std::optional<Shown> DemoWindowTest::startingWith(const QString& prefix) {
  for (const Shown& item : tree().showing()) {
    if (item.name.startsWith(prefix)) return item;
  }
  return std::nullopt;
}

int DemoWindowTest::count(const QString& name) {
  const std::vector<Shown> items = tree().showing();
  return int(std::count_if(items.begin(), items.end(),
                           [&](const Shown& item) { return item.name == name; }));
}

std::string DemoWindowTest::windowShows() {
  // tree() dereferences the optional, so this check lets failure messages call the function before
  // the program was started.
  if (!tree_) return "no window: the program was not started";
  QStringList all;
  for (const Shown& item : tree().showing()) all << u'"' + item.name + u'"';
  return all.join(QStringLiteral(", ")).toStdString();
}

int DemoWindowTest::journalled(const QByteArray& word) const {
  // The namespace is needed: inside the class the plain name would find this member, not the free
  // function.
  return host::journalled(path("data"), word);
}

// xdotool lists the program's visible windows titled exactly Quillmarsh, and xprop then picks the
// first that carries WM_STATE, a property window managers set on the windows they manage. Empty
// when none does.
QString DemoWindowTest::mainWindow() {
  QProcess tool;
  tool.setProcessEnvironment(environment);
  tool.start(QStringLiteral("xdotool"),
             {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
              QString::number(program.processId()), QStringLiteral("--name"),
              QStringLiteral("^Quillmarsh$")});
  tool.waitForFinished(10000);
  for (const QString& window :
       QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts)) {
    QProcess state;
    state.setProcessEnvironment(environment);
    state.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
    state.waitForFinished(10000);
    if (state.readAllStandardOutput().startsWith("WM_STATE(WM_STATE)")) return window;
  }
  return {};
}

// Waits for the tool to exit, so keys and clicks reach the display in the order of the calls. The
// fixture's environment is passed so that it acts on the same display as the program.
void DemoWindowTest::xdotool(const QStringList& arguments) {
  QProcess tool;
  tool.setProcessEnvironment(environment);
  tool.start(QStringLiteral("xdotool"), arguments);
  ASSERT_TRUE(tool.waitForFinished(10000)) << arguments.join(u' ').toStdString();
  ASSERT_EQ(tool.exitCode(), 0) << arguments.join(u' ').toStdString() << ": "
                                << tool.readAllStandardError().toStdString();
}

void DemoWindowTest::type(const QString& text) {
  // The delay leaves 30 ms between keystrokes.
  xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
}

void DemoWindowTest::press(const QString& key) {
  xdotool({QStringLiteral("key"), key});
}

void DemoWindowTest::click(const QPoint& at) {
  // Moving the pointer and pressing button 1, the left one, go into a single xdotool run.
  xdotool(pointerTo(environment, at) << QStringLiteral("click") << QStringLiteral("1"));
}

}  // namespace quillmarsh::host
