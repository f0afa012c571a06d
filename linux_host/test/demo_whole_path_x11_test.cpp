// The whole path through the program's real window on the stack `scripts/run` starts: the
// program `quillmarsh` under Xvfb with openbox, configured by nothing but the variables
// `local_platform --demo` prints, in a private profile and keyring. xdotool types the demo's user,
// password and account into sign-in, clicks the header dialer on Home, dials 1002, and ends the
// call with "End call"; what the window shows is read from its accessibility tree (AT-SPI on the
// private session's accessibility bus): the call connected (the call's keypad and actions), and
// after the hang-up the call log's row of the call. Ctrl+Q typed into a text field ends the
// program, at sign-in and signed in; with a call up, every way out (Ctrl+Q, the close, "Sign out",
// the tray's "Quit Quillmarsh") asks first; a malformed link of a second start is shown in the
// running window. In the private loopback network; real clock, every wait
// bounded. It runs once more on a machine without sound devices: there the call is refused
// before it starts, the window shows the call's error line and the program goes on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>

#include <quillmarsh/testing/netns_guard.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "openbox_session.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::OpenboxSession;

// What the window shows, as AT-SPI reports it: an accessible's name and its box on the screen.
struct Shown {
  QString name;
  QRect box;
  uint role = 0;
  // AT-SPI's text entry roles (password text, text, entry).
  bool editable() const { return role == 40 || role == 61 || role == 79; }
  QPoint centre() const { return box.center(); }
};

// The program's accessibility tree, read over the accessibility bus of the D-Bus session the
// test runs in. Only what is showing counts; every call is bounded.
class AccessibilityTree {
 public:
  explicit AccessibilityTree(qint64 pid) : pid_(static_cast<uint>(pid)) {}
  ~AccessibilityTree() {
    if (connected_) QDBusConnection::disconnectFromBus(QStringLiteral("quillmarsh-a11y"));
  }

  // Everything showing, in the tree's order; empty while the program is not on the bus yet.
  std::vector<Shown> showing() {
    std::vector<Shown> found;
    if (!findProgram()) return found;
    int budget = 6000;
    walk(QStringLiteral("/org/a11y/atspi/accessible/root"), 0, budget, found);
    return found;
  }

  // The topmost showing accessible named `name` (matched whole), if any.
  std::optional<Shown> topmost(const QString& name, bool editable = false) {
    std::optional<Shown> best;
    for (const Shown& item : showing()) {
      if (item.name != name || (editable && !item.editable())) continue;
      if (!best || item.box.top() < best->box.top()) best = item;
    }
    return best;
  }

 private:
  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service_, path, interface, method);
    message.setArguments(arguments);
    return bus().call(message, QDBus::Block, 3000);
  }

  QDBusConnection bus() const { return QDBusConnection(QStringLiteral("quillmarsh-a11y")); }

  bool connectBus() {
    if (connected_) return true;
    QDBusMessage address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, 3000);
    if (address.type() != QDBusMessage::ReplyMessage || address.arguments().isEmpty()) return false;
    QDBusConnection connection = QDBusConnection::connectToBus(
        address.arguments().front().toString(), QStringLiteral("quillmarsh-a11y"));
    connected_ = true;
    return connection.isConnected();
  }

  // The program's connection on the accessibility bus: the one its process owns.
  bool findProgram() {
    if (!service_.isEmpty()) return true;
    if (!connectBus() || !bus().isConnected()) return false;
    const QStringList names = bus().interface()->registeredServiceNames().value();
    for (const QString& name : names) {
      if (!name.startsWith(u':')) continue;
      if (bus().interface()->servicePid(name).value() == pid_) {
        service_ = name;
        return true;
      }
    }
    return false;
  }

  static bool isShowing(const QDBusMessage& state) {
    if (state.type() != QDBusMessage::ReplyMessage || state.arguments().isEmpty()) return false;
    QList<uint> words;
    state.arguments().front().value<QDBusArgument>() >> words;
    // AT-SPI's state bits: 25 showing, 30 visible.
    return !words.isEmpty() && (words.front() & (1u << 25)) != 0 &&
           (words.front() & (1u << 30)) != 0;
  }

  void walk(const QString& path, int depth, int& budget, std::vector<Shown>& found) {
    if (depth > 80 || --budget < 0) return;
    const QString accessible = QStringLiteral("org.a11y.atspi.Accessible");
    if (depth > 0 && !isShowing(call(path, accessible, QStringLiteral("GetState")))) {
      return;
    }
    const QDBusMessage name = call(path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("Get"), {accessible, QStringLiteral("Name")});
    if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty()) {
      const QString text = name.arguments().front().value<QDBusVariant>().variant().toString();
      if (!text.isEmpty()) {
        const QDBusMessage extents = call(path, QStringLiteral("org.a11y.atspi.Component"),
                                          QStringLiteral("GetExtents"), {QVariant::fromValue(0u)});
        QRect box;
        if (extents.type() == QDBusMessage::ReplyMessage && !extents.arguments().isEmpty()) {
          int x = 0, y = 0, width = 0, height = 0;
          const QDBusArgument argument = extents.arguments().front().value<QDBusArgument>();
          argument.beginStructure();
          argument >> x >> y >> width >> height;
          argument.endStructure();
          box = QRect(x, y, width, height);
        }
        const QDBusMessage role = call(path, accessible, QStringLiteral("GetRole"));
        found.push_back(
            {text, box, role.arguments().isEmpty() ? 0u : role.arguments().front().toUInt()});
      }
    }
    const QDBusMessage children = call(path, accessible, QStringLiteral("GetChildren"));
    if (children.type() != QDBusMessage::ReplyMessage || children.arguments().isEmpty()) return;
    std::vector<QString> paths;
    const QDBusArgument list = children.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      QString owner;
      QDBusObjectPath child;
      list.beginStructure();
      list >> owner >> child;
      list.endStructure();
      if (owner == service_) paths.push_back(child.path());
    }
    list.endArray();
    for (const QString& child : paths) walk(child, depth + 1, budget, found);
  }

  uint pid_;
  bool connected_ = false;
  QString service_;
};

// `local_platform --demo` as a child program; its variables once it printed its sign-in line.
class DemoStack {
 public:
  DemoStack() {
    process_.start(QStringLiteral(QUILLMARSH_LOCAL_PLATFORM), {QStringLiteral("--demo")});
  }
  ~DemoStack() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
    process_.waitForFinished(2000);
  }

  bool started() {
    (void)QTest::qWaitFor(
        [&] {
          out_ += process_.readAllStandardOutput();
          return out_.contains("Sign in as ") || process_.state() == QProcess::NotRunning;
        },
        40000);
    return out_.contains("Sign in as ");
  }
  QString output() const { return QString::fromUtf8(out_); }
  // The variables the demo prints for the program, as `scripts/run` exports them.
  void exportTo(QProcessEnvironment& environment) const {
    for (const QByteArray& line : out_.split('\n')) {
      const qsizetype equals = line.indexOf('=');
      if (line.startsWith("QUILLMARSH_") && equals > 0) {
        environment.insert(QString::fromUtf8(line.left(equals)),
                           QString::fromUtf8(line.mid(equals + 1)));
      }
    }
  }
  QString errors() {
    errors_ += QString::fromUtf8(process_.readAllStandardError());
    return errors_;
  }
  // Ada's device's bindings at the demo's registrar (a REGISTER without Contact over its SIP/TCP
  // side, with the seeded device's credentials), or a failure's text.
  std::variant<std::vector<std::string>, std::string> adasBindings() const {
    static const QByteArray kLine = "SIP over TCP (registrar queries): 127.0.0.1:";
    const qsizetype at = out_.indexOf(kLine);
    if (at < 0) return std::string("the demo printed no SIP/TCP address");
    const qsizetype end = out_.indexOf('\n', at);
    const auto port = static_cast<std::uint16_t>(
        out_.mid(at + kLine.size(), end < 0 ? -1 : end - at - kLine.size()).trimmed().toUInt());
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
      return reply->headerValues("Contact");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }

 private:
  QProcess process_;
  QByteArray out_;
  QString errors_;
};

// The application's database file (its name is the program's own).
constexpr const char* kDatabaseFile = "quillmarsh_tarnwick_v2.sqlite";

// The first file named `name` below `folder`, or empty.
QString findFile(const QString& folder, const QString& name) {
  QDirIterator files(folder, {name}, QDir::Files, QDirIterator::Subdirectories);
  return files.hasNext() ? files.next() : QString();
}

class DemoWholePathTest : public ::testing::Test {
 protected:
  DemoWholePathTest() {
    quillmarsh::testing::testApplication();
    for (const char* name : {"runtime", "config", "data", "cache"}) {
      QDir(folder.path()).mkpath(QString::fromUtf8(name));
    }
    ::chmod(path("runtime").toUtf8().constData(), 0700);
    environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : environment.keys()) {
      if (name.startsWith(QStringLiteral("QUILLMARSH_"))) environment.remove(name);
    }
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path("cache"));
    // The session bus (and its keyring) is the test's private one; no system bus.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + path("runtime/no-system-bus"));
    // The private network has no default route, so GLib's netlink monitor (Qt's connectivity
    // backend without NetworkManager) would call it offline and hold the voice back; its base
    // monitor takes the network as there.
    environment.insert(QStringLiteral("GIO_USE_NETWORK_MONITOR"), QStringLiteral("base"));
    // Qt's AT-SPI bridge only talks when asked to, or when a screen reader is on.
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  }

  ~DemoWholePathTest() override {
    // A failed run keeps the program's profile (its log and journal) for a look.
    if (HasFailure()) {
      folder.setAutoRemove(false);
      std::cerr << "the program's profile stays in " << folder.path().toStdString() << '\n';
    }
    if (program.state() == QProcess::NotRunning) return;
    program.terminate();
    if (!program.waitForFinished(10000)) program.kill();
    program.waitForFinished(2000);
  }

  QString path(const QString& name) const { return folder.filePath(name); }

  void xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(tool.waitForFinished(10000)) << arguments.join(u' ').toStdString();
    ASSERT_EQ(tool.exitCode(), 0) << arguments.join(u' ').toStdString() << ": "
                                  << tool.readAllStandardError().toStdString();
  }

  void type(const QString& text) {
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
  }
  void press(const QString& key) { xdotool({QStringLiteral("key"), key}); }
  void click(const QPoint& at) {
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
  }

  // How often `word` stands in the program's journal (quoted, as an event or a state).
  int journalled(const QByteArray& word) const {
    int count = 0;
    QDirIterator journals(path("data"), {QStringLiteral("diagnostics-*.json")}, QDir::Files,
                          QDirIterator::Subdirectories);
    while (journals.hasNext()) {
      QFile file(journals.next());
      if (!file.open(QIODevice::ReadOnly)) continue;
      count += static_cast<int>(file.readAll().count("\"" + word + "\""));
    }
    return count;
  }

  // Waits (at most `limit` ms) until the window shows an accessible named `name`.
  std::optional<Shown> waitForShown(AccessibilityTree& tree, const QString& name, int limit,
                                    bool editable = false) {
    std::optional<Shown> found;
    (void)QTest::qWaitFor([&] { return (found = tree.topmost(name, editable)).has_value(); },
                          limit);
    return found;
  }

  // What the window shows, for a failure's message.
  static QString names(AccessibilityTree& tree) {
    QStringList all;
    for (const Shown& item : tree.showing()) all << u'"' + item.name + u'"';
    return all.join(QStringLiteral(", "));
  }

  // Signs in by keyboard (the username field has the focus, Return moves on and at the account
  // name signs in) and answers Home's header dialer once it shows.
  std::optional<Shown> signInByKeyboard(AccessibilityTree& tree) {
    const auto username = waitForShown(tree, QStringLiteral("Username"), 40000, true);
    if (!username) {
      ADD_FAILURE() << "no sign-in form in the window's accessibility tree";
      return std::nullopt;
    }
    click(username->centre());
    type(QStringLiteral("ada"));
    press(QStringLiteral("Return"));
    type(QStringLiteral("lovelace-demo"));
    press(QStringLiteral("Return"));
    type(QStringLiteral("Quillmarsh Demo"));
    press(QStringLiteral("Return"));
    return waitForShown(tree, QStringLiteral("Dial a name or number"), 40000, true);
  }

  // Ctrl+Q, typed into the window (whichever of its items has the keys), ends the program as
  // "Quit Quillmarsh" does: with zero, the database closed.
  void expectCtrlQEndsTheProgram() {
    press(QStringLiteral("ctrl+q"));
    ASSERT_TRUE(program.waitForFinished(20000)) << "Ctrl+Q did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QString database = findFile(path("data"), QString::fromLatin1(kDatabaseFile));
    ASSERT_FALSE(database.isEmpty()) << "no database under " << path("data").toStdString();
    EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")))
        << "the database was not closed: its write-ahead log is still there";
  }

  // The first showing accessible whose name starts with `prefix`, if any.
  static std::optional<Shown> startingWith(AccessibilityTree& tree, const QString& prefix) {
    for (const Shown& item : tree.showing()) {
      if (item.name.startsWith(prefix)) return item;
    }
    return std::nullopt;
  }

  // The program's main window (the one openbox manages, not its icon in a tray).
  QString mainWindow() {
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
      state.start(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")});
      state.waitForFinished(10000);
      if (state.readAllStandardOutput().startsWith("WM_STATE(WM_STATE)")) return window;
    }
    return {};
  }

  QTemporaryDir folder;
  QProcessEnvironment environment;
  QProcess program;
};

// The machine the program runs on: with the run's sound devices, or with none at all (no sound
// server to reach, as on a machine without audio), where the call is refused before it starts.
struct Machine {
  const char* name;
  bool soundDevices;
};

void PrintTo(const Machine& machine, std::ostream* out) {
  *out << machine.name;
}

class DemoWholePathOnMachineTest : public DemoWholePathTest,
                                   public ::testing::WithParamInterface<Machine> {};

TEST_P(DemoWholePathOnMachineTest, SignInDialFromTheHeaderAndTheCallEndsAsTheMachineAllows) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  if (!GetParam().soundDevices) {
    // A sound server that is not there: capture, playback and the device list all fail.
    environment.insert(QStringLiteral("PULSE_SERVER"),
                       QStringLiteral("unix:") + path("runtime/no-sound-server"));
    environment.remove(QStringLiteral("PULSE_COOKIE"));
  }

  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());

  // Sign-in by keyboard; then Home, with the header dialer, and the voice registered.
  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();

  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));

  if (GetParam().soundDevices) {
    // Connected: Home's dial pad turns to the call's keypad and actions (while it rings it shows
    // only "Cancel"). The status line ("IN CALL" over the running time) is plain text, which Qt
    // 6.4 does not put in the accessibility tree.
    ASSERT_TRUE(waitForShown(tree, QStringLiteral("End call"), 30000))
        << "the call did not show connected; the window shows: " << names(tree).toStdString();
    for (const char* control : {"Mute", "Hold", "Transfer", "Caller digits", "Send 1"}) {
      EXPECT_TRUE(tree.topmost(QString::fromUtf8(control))) << control << " is not shown";
    }

    // Hang up.
    const auto end = tree.topmost(QStringLiteral("End call"));
    ASSERT_TRUE(end) << "no \"End call\" button; the window shows: " << names(tree).toStdString();
    click(end->centre());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(QStringLiteral("End call")); }, 20000))
        << "the call did not end";

    // The call log's one row: its call-back button names the demo's 1002, Grace Hopper.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const std::vector<Shown> items = tree.showing();
          return std::count_if(items.begin(), items.end(), [](const Shown& item) {
                   return item.name == QStringLiteral("Call Grace Hopper");
                 }) == 1;
        },
        20000))
        << "the call log does not show the call to 1002; the window shows: "
        << names(tree).toStdString();
  } else {
    // Refused before it starts: the call's error line (its banner is an alert named by its
    // text), no call on the screen, and the program goes on running with Home's dialer.
    std::optional<Shown> error;
    (void)QTest::qWaitFor(
        [&] {
          if (program.state() != QProcess::Running) return true;
          for (const Shown& item : tree.showing()) {
            if (item.name.startsWith(QStringLiteral("The call could not be started"))) {
              error = item;
              return true;
            }
          }
          return false;
        },
        30000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended on the call attempt, exit code " << program.exitCode();
    ASSERT_TRUE(error) << "no call error line; the window shows: " << names(tree).toStdString();
    // A moment later it still runs and answers on its accessibility bus.
    QTest::qWait(2000);
    ASSERT_EQ(program.state(), QProcess::Running)
        << "the program ended after the call attempt, exit code " << program.exitCode();
    EXPECT_FALSE(tree.topmost(QStringLiteral("End call"))) << names(tree).toStdString();
    EXPECT_TRUE(tree.topmost(QStringLiteral("Dial a name or number"), true))
        << "Home's dialer is gone; the window shows: " << names(tree).toStdString();
  }

  // The desktop session's end (SIGTERM) quits as the tray menu does: the session and the
  // database close before the process goes (SQLite folds its write-ahead log back and removes
  // it), and the program ends with zero.
  const QString database = findFile(path("data"), QString::fromLatin1(kDatabaseFile));
  ASSERT_FALSE(database.isEmpty()) << "no database under " << path("data").toStdString();
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(20000)) << "SIGTERM did not end the program";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_TRUE(QFile::exists(database));
  EXPECT_FALSE(QFile::exists(database + QStringLiteral("-wal")))
      << "the database was not closed: its write-ahead log is still there";
}

INSTANTIATE_TEST_SUITE_P(Machines, DemoWholePathOnMachineTest,
                         ::testing::Values(Machine{"WithSoundDevices", true},
                                           Machine{"WithoutSoundDevices", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+Q quits while a text field holds the keys: the sign-in screen's user name with letters in
// it, then, started again and signed in, Home's dialer with digits in it.
TEST_F(DemoWholePathTest, CtrlQInATextFieldEndsTheProgramAtSignInAndSignedIn) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);

  {
    SCOPED_TRACE("sign-in");
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    AccessibilityTree tree(program.processId());
    const auto username = waitForShown(tree, QStringLiteral("Username"), 40000, true);
    ASSERT_TRUE(username) << "no sign-in form in the window's accessibility tree";
    click(username->centre());
    type(QStringLiteral("ad"));
    ASSERT_NO_FATAL_FAILURE(expectCtrlQEndsTheProgram());
    // The pointer leaves the field's centre, where the next run's click goes: xdotool's
    // "mousemove --sync" to where the pointer already is waits for a move that never comes.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("0"),
             QStringLiteral("0")});
  }

  {
    SCOPED_TRACE("signed in");
    // What the program says on its way out is read here (and passed on).
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    AccessibilityTree tree(program.processId());
    const auto dialer = signInByKeyboard(tree);
    ASSERT_TRUE(dialer) << "Home did not come after sign-in";
    ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
        << "the voice did not register" << demo.errors().toStdString();
    const auto registered = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(registered))
        << std::get<std::string>(registered);
    EXPECT_EQ(std::get<std::vector<std::string>>(registered).size(), 1u);
    click(dialer->centre());
    type(QStringLiteral("10"));
    ASSERT_NO_FATAL_FAILURE(expectCtrlQEndsTheProgram());
    const QByteArray said = program.readAllStandardError();
    std::cerr << said.toStdString();
    // Nothing of the SIP stack outlives the application object: no Qt object is used after it.
    for (const char* late : {"Timers can only be used with threads started with QThread",
                             "invalid nullptr parameter"}) {
      EXPECT_FALSE(said.contains(late)) << "at exit: " << late;
    }
    // Quitting signed in ends the voice service, whose user agent un-registers on its way out:
    // the device's binding is gone from the registrar, not left there until it expires.
    const auto left = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(left))
        << std::get<std::string>(left);
    EXPECT_TRUE(std::get<std::vector<std::string>>(left).empty())
        << "quitting left the binding " << std::get<std::vector<std::string>>(left).front();
  }
}

// A link over the length limit cannot be handed over: the second start says so on its standard
// error and ends with 1, and the running window shows the message where the user looks, in its
// phone-link bar.
TEST_F(DemoWholePathTest, AMalformedLinkGivenToASecondStartIsShownInTheRunningWindow) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());
  ASSERT_TRUE(signInByKeyboard(tree)) << "Home did not come after sign-in";

  const QString message = QStringLiteral("The phone link is malformed. Use the dialer instead.");
  EXPECT_FALSE(tree.topmost(message));
  QProcess second;
  second.setProcessEnvironment(environment);
  second.start(QStringLiteral(QUILLMARSH_PROGRAM),
               {QStringLiteral("--phone-link"), QStringLiteral("tel:") + QString(2045, u'5')});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(QString::fromUtf8(second.readAllStandardError()), message + u'\n');
  EXPECT_TRUE(waitForShown(tree, message, 10000))
      << "the running window does not show the message; it shows: " << names(tree).toStdString();
  EXPECT_EQ(program.state(), QProcess::Running);
}

// Quitting or signing out would end the call in progress: each of the four ways asks first, in the
// window, with "Keep call" as the default answer. Ctrl+Q, the window manager's close (no
// notification area yet) and "Sign out" are each answered by the default key, and the call
// stays; then, with a notification area, the tray menu's "Quit Quillmarsh" is answered "End call
// and quit": the program ends with zero and its device's binding is gone from the registrar.
TEST_F(DemoWholePathTest, EveryWayOutAsksBeforeEndingALiveCall) {
  if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  OpenboxSession openbox;
  ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
  DemoStack demo;
  ASSERT_TRUE(demo.started()) << demo.output().toStdString() << demo.errors().toStdString();
  demo.exportTo(environment);
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::ForwardedChannels);
  program.start(QStringLiteral(QUILLMARSH_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted(5000));
  AccessibilityTree tree(program.processId());

  const auto dialer = signInByKeyboard(tree);
  ASSERT_TRUE(dialer) << "Home did not come after sign-in";
  ASSERT_TRUE(QTest::qWaitFor([&] { return journalled("registered") >= 1; }, 30000))
      << "the voice did not register" << demo.errors().toStdString();
  click(dialer->centre());
  type(QStringLiteral("1002"));
  press(QStringLiteral("Return"));
  ASSERT_TRUE(waitForShown(tree, QStringLiteral("End call"), 30000))
      << "the call did not show connected; the window shows: " << names(tree).toStdString();

  const QString quitQuestion = QStringLiteral("A call is in progress. End it and quit?");
  const QString signOutQuestion = QStringLiteral("A call is in progress. End it and sign out?");
  // The question is up with its two answers; the default key keeps the call.
  const auto expectAskedAndKept = [&](const QString& question, const QString& endLabel,
                                      const QString& key) {
    ASSERT_TRUE(waitForShown(tree, question, 10000))
        << "no question; the window shows: " << names(tree).toStdString();
    EXPECT_TRUE(tree.topmost(QStringLiteral("Keep call")));
    EXPECT_TRUE(tree.topmost(endLabel));
    press(key);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tree.topmost(question); }, 10000))
        << "the question stayed after " << key.toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_TRUE(tree.topmost(QStringLiteral("End call"))) << "the call did not stay";
  };

  {
    SCOPED_TRACE("Ctrl+Q");
    press(QStringLiteral("ctrl+q"));
    expectAskedAndKept(quitQuestion, QStringLiteral("End call and quit"), QStringLiteral("Return"));
  }
  {
    SCOPED_TRACE("the window manager's close without a notification area");
    const QString window = mainWindow();
    ASSERT_FALSE(window.isEmpty());
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    press(QStringLiteral("alt+F4"));
    expectAskedAndKept(quitQuestion, QStringLiteral("End call and quit"), QStringLiteral("Escape"));
  }
  {
    SCOPED_TRACE("Sign out");
    const auto account = startingWith(tree, QStringLiteral("Account menu for "));
    ASSERT_TRUE(account) << "no account menu; the window shows: " << names(tree).toStdString();
    click(account->centre());
    const auto signOut = waitForShown(tree, QStringLiteral("Sign out"), 10000);
    ASSERT_TRUE(signOut) << "no \"Sign out\"; the window shows: " << names(tree).toStdString();
    click(signOut->centre());
    expectAskedAndKept(signOutQuestion, QStringLiteral("End call and sign out"),
                       QStringLiteral("Return"));
    EXPECT_TRUE(tree.topmost(QStringLiteral("Dial a name or number"), true) ||
                tree.topmost(QStringLiteral("End call")))
        << "signed out; the window shows: " << names(tree).toStdString();
  }
  {
    SCOPED_TRACE("Quit Quillmarsh in the tray menu");
    QProcess tray;
    tray.setProcessEnvironment(environment);
    tray.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("left"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                QStringLiteral("--width"), QStringLiteral("64"), QStringLiteral("--heighttype"),
                QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
                QStringLiteral("--SetDockType"), QStringLiteral("false")});
    ASSERT_TRUE(tray.waitForStarted(5000)) << "trayer did not start (Debian package trayer)";
    std::optional<Shown> question;
    for (int attempt = 0; attempt < 20 && !question; ++attempt) {
      QTest::qWait(500);
      // The icon docks at trayer's left end; its menu opens on a right click, and Up wraps to
      // its last item, "Quit Quillmarsh".
      xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("12"),
               QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("3")});
      QTest::qWait(300);
      press(QStringLiteral("Up"));
      press(QStringLiteral("Return"));
      question = waitForShown(tree, quitQuestion, 1500);
    }
    ASSERT_TRUE(question) << "the tray menu's Quit did not ask; the window shows: "
                          << names(tree).toStdString();
    EXPECT_EQ(program.state(), QProcess::Running);
    const auto end = tree.topmost(QStringLiteral("End call and quit"));
    ASSERT_TRUE(end);
    click(end->centre());
    ASSERT_TRUE(program.waitForFinished(20000)) << "\"End call and quit\" did not end the program";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const auto left = demo.adasBindings();
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(left))
        << std::get<std::string>(left);
    EXPECT_TRUE(std::get<std::vector<std::string>>(left).empty());
    tray.kill();
    tray.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace quillmarsh::host
