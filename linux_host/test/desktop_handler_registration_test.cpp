// "Choose default" for phone links on Linux as the application reaches it: the call over the real
// channel codec, the real xdg-mime in a private XDG_DATA_HOME and XDG_CONFIG_HOME, and the answer
// read back with `xdg-mime query default`.
#include "desktop_handler_registration.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <vector>

#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::host {
namespace {

using quillmarsh::testing::spinUntil;

// Each test gets a fresh fixture, so no entry or default is left over from another test. A test
// sets up `options` or the config folder first, then calls chooseDefault(), then reads the result
// with queryDefault() or from the files.
class DesktopHandlerRegistrationTest : public ::testing::Test {
 protected:
  DesktopHandlerRegistrationTest() {
    quillmarsh::testing::testApplication();
    // The folders must exist before a test writes into them: QFile creates mimeapps.list but not
    // its parent folder.
    for (const char* name : {"config", "data", "home"}) QDir(folder.path()).mkpath(name);
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
    environment.insert(QStringLiteral("HOME"), path("home"));
    // xdg-mime in its generic mode, whatever desktop runs the tests.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"}) {
      environment.remove(QString::fromUtf8(name));
    }
    options.programPath = QStringLiteral("/opt/quillmarsh/bin/quillmarsh");
    // A copy: the registration and queryDefault() run with the same private folders, so the query
    // reads what the registration wrote.
    options.environment = environment;
    // The handler is built from `options` at every call, so a test can change `programPath` or
    // `xdgMime` after construction. The queue is new for each call and carries nothing over.
    host.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
      PendingLinkQueue queue{[] { return 0ULL; }};
      HandlePhoneLinkCall(call, std::move(result), queue, DesktopHandlerRegistration::handler(options));
    });
  }

  QString path(const QString& name) const { return QDir(folder.path()).filePath(name); }

  // Sends the call from the application's end and runs the event loop until the answer arrives,
  // for at most 30 s.
  MethodResult chooseDefault() {
    std::vector<MethodResult> answers;
    application.invokeMethod("chooseDefault", {},
                             [&](MethodResult result) { answers.push_back(std::move(result)); });
    EXPECT_TRUE(spinUntil([&] { return !answers.empty(); }, std::chrono::seconds(30)));
    // Without an answer this gives an error result instead of reading an empty vector. The check
    // above is an EXPECT because ASSERT cannot be used in a function that returns a value.
    return answers.empty() ? MethodResult::error("no answer") : answers[0];
  }

  // `scheme` is the whole type, such as "x-scheme-handler/tel". If the tool does not start or
  // prints nothing, the result is empty and matches no desktop file.
  QString queryDefault(const QString& scheme) {
    QProcess query;
    query.setProcessEnvironment(environment);
    query.start(QStringLiteral("xdg-mime"),
                {QStringLiteral("query"), QStringLiteral("default"), scheme});
    query.waitForFinished(20000);
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed();
  }

  QTemporaryDir folder;
  QProcessEnvironment environment;
  DesktopHandlerRegistration::Options options;
  // Tasks are queued, so call and answer move only while the event loop runs. The pair is declared
  // before the two channels because they are built from it and must be destroyed before it.
  InProcessMessengerPair pair{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  MethodChannel host{pair.host(), kPhoneLinksChannel};
  MethodChannel application{pair.application(), kPhoneLinksChannel};
};

TEST_F(DesktopHandlerRegistrationTest, InstallsTheEntryAndMakesItTheDefaultOfBothSchemes) {
  // Another program held tel: before.
  QFile mimeapps(path("config/mimeapps.list"));
  ASSERT_TRUE(mimeapps.open(QIODevice::WriteOnly));
  // Only tel has a default beforehand, so the test covers both replacing a default (tel) and
  // adding one (callto).
  mimeapps.write("[Default Applications]\nx-scheme-handler/tel=other-phone.desktop\n");
  // Closing flushes the text to disk before another process reads it.
  mimeapps.close();

  const MethodResult answer = chooseDefault();
  EXPECT_EQ(answer.kind, MethodResult::Kind::success) << answer.errorMessage.value_or("");
  EXPECT_EQ(queryDefault(QStringLiteral("x-scheme-handler/tel")), "quillmarsh.desktop");
  EXPECT_EQ(queryDefault(QStringLiteral("x-scheme-handler/callto")), "quillmarsh.desktop");
  QFile entry(path("data/applications/quillmarsh.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // The newlines on both sides make this match the whole line, so extra quotes or arguments would
  // fail.
  EXPECT_TRUE(text.contains("\nExec=/opt/quillmarsh/bin/quillmarsh --phone-link %u\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nMimeType=x-scheme-handler/tel;x-scheme-handler/callto;\n"));

  // Again: the same entry, still the default.
  EXPECT_EQ(chooseDefault().kind, MethodResult::Kind::success);
  EXPECT_EQ(queryDefault(QStringLiteral("x-scheme-handler/tel")), "quillmarsh.desktop");
}

TEST_F(DesktopHandlerRegistrationTest, AToolThatFailsOrCannotRunAnswersTheFailure) {
  // `false` starts and exits with a non-zero status; the second path does not exist, so nothing
  // starts. Both must give the same answer.
  for (const QString& tool : {QStringLiteral("false"), path("no-such-xdg-mime")}) {
    SCOPED_TRACE(tool.toStdString());
    options.xdgMime = tool;
    const MethodResult answer = chooseDefault();
    ASSERT_EQ(answer.kind, MethodResult::Kind::error);
    EXPECT_EQ(answer.errorCode, "phone_link_registration_failed");
    EXPECT_EQ(answer.errorMessage.value_or(""),
              "Could not set up phone links. Try again or contact support.");
  }
}

TEST_F(DesktopHandlerRegistrationTest, TheExecLineCarriesAnyAbsolutePathAndRefusesTheRest) {
  struct Case {
    const char* path;
    const char* exec;  // none: refused
  };
  // These are raw strings, so the backslashes are literal. A plain path stays unquoted. In quotes,
  // `$` becomes `\\$`, `"` becomes `\\"`, and `100%` becomes `100%%`, since a single `%` starts a
  // field code such as %u.
  const Case cases[] = {
      {"/usr/bin/quillmarsh", "Exec=/usr/bin/quillmarsh --phone-link %u"},
      {"/opt/my apps/quill$marsh", R"(Exec="/opt/my apps/quill\\$marsh" --phone-link %u)"},
      {"/opt/100%/q\"m", R"(Exec="/opt/100%%/q\\"m" --phone-link %u)"},
      {"relative/quillmarsh", nullptr},
      {"/opt/two\nlines", nullptr},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.path);
    const auto entry = DesktopHandlerRegistration::desktopEntry(QString::fromUtf8(one.path));
    // A refused path gives an empty optional, so the loop moves on before the dereference below.
    if (!one.exec) {
      EXPECT_FALSE(entry);
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->contains(u'\n' + QString::fromUtf8(one.exec) + u'\n')) << entry->toStdString();
  }
  // A program path the entry cannot carry is a failure, and nothing is written.
  options.programPath = QStringLiteral("relative/quillmarsh");
  // The refusal also comes back through the channel, with the same code as a failing tool.
  EXPECT_EQ(chooseDefault().errorCode, "phone_link_registration_failed");
  EXPECT_FALSE(QFile::exists(path("data/applications/quillmarsh.desktop")));
}

}  // namespace
}  // namespace quillmarsh::host
