#pragma once
// The demo's whole-path tests' tools: the program's accessibility tree read over AT-SPI (the one
// of accessibility_tree.h, which the conference test reads too), the demo stack
// `local_platform --demo` as a child program, and the fixture that runs the program in a private
// profile under Xvfb with openbox and types and clicks into its window.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <quillmarsh/testing/netns_guard.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accessibility_tree.h"
#include "openbox_session.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::OpenboxSession;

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
  // A line to its standard input ("call 1001": grace's phone calls ada).
  void command(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(2000);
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

}  // namespace
}  // namespace quillmarsh::host
