/*
 * Writes the user's desktop entry, asks xdg-mime to make it the default for two link schemes, and
 * reports success once the defaults read back name it. The steps form a chain: each tool run calls
 * back into a Registration object, which starts the next run or ends with one result. The entry
 * has to be on disk before the tool is asked to use its name. The pending callback holds the
 * object by shared pointer, so it lives until the chain ends.
 */
#include "desktop_handler_registration.h"

#include <memory>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>

namespace quillmarsh::host {
namespace {

// These are the same two types as in the MimeType line of desktopEntry; a change to one needs the
// same change in the other.
const QStringList kSchemes{QStringLiteral("x-scheme-handler/tel"),
                           QStringLiteral("x-scheme-handler/callto")};
// A tool's answer is one short line; more is not read.
constexpr qint64 kMaxOutput = 64 * 1024;

// One argument of an Exec line: bare when it holds only characters that need no quoting, else
// quoted with the desktop entry rules (", `, $ and \ escaped inside the quotes). Then the value
// rules of the file: a backslash is written twice, and a % of the path is written %%.
QString execArgument(const QString& argument) {
  // An empty argument is not plain, so it comes out as a pair of quotes and still counts as an
  // argument.
  bool plain = !argument.isEmpty();
  for (const QChar c : argument) {
    if (!(c.isLetterOrNumber() || QStringLiteral("/._+-,@=:").contains(c)) || c.unicode() > 127)
      plain = false;
  }
  QString quoted = argument;
  if (!plain) {
    QString escaped;
    for (const QChar c : argument) {
      if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') escaped += u'\\';
      escaped += c;
    }
    quoted = u'"' + escaped + u'"';
  }
  // This runs after the quoting so that the backslashes added there are doubled too: /opt/a$b is
  // first "/opt/a\$b" and then "/opt/a\\$b". A percent sign forces quotes as well, so /opt/50%
  // becomes "/opt/50%%".
  quoted.replace(u'\\', QStringLiteral("\\\\"));
  quoted.replace(u'%', QStringLiteral("%%"));
  return quoted;
}

struct ToolRun {
  bool ok = false;
  QString output;
  QString reason;
};

// Runs `program` with `arguments` (no shell), at most `timeoutMs`, and calls `done` once.
void runTool(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment, int timeoutMs,
             std::function<void(ToolRun)> done) {
  auto* process = new QProcess;
  auto* timer = new QTimer(process);
  auto finish = std::make_shared<std::function<void(ToolRun)>>(std::move(done));
  // Whichever of error, exit or time-out comes first takes the callback out of the shared holder;
  // later ones find it empty and return. The copies of this lambda share that one holder.
  auto end = [process, finish](ToolRun run) {
    if (!*finish) return;
    auto callback = std::move(*finish);
    *finish = nullptr;
    // Disconnecting comes before the kill, whose own error and exit signals would otherwise come
    // back here. Deletion is deferred because this can run inside a signal of the process, and it
    // takes the child timer along.
    process->disconnect();
    if (process->state() != QProcess::NotRunning) process->kill();
    process->deleteLater();
    callback(std::move(run));
  };
  const QString name = QFileInfo(program).fileName() + u' ' + arguments.value(0);
  process->setProcessEnvironment(environment);
  process->setProcessChannelMode(QProcess::SeparateChannels);
  // A tool that tries to read input gets end of file at once instead of waiting for the time-out.
  process->setStandardInputFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::errorOccurred, process, [end, name](QProcess::ProcessError) {
    end({false, {}, name + QStringLiteral(" could not run")});
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, end, name](int code, QProcess::ExitStatus status) {
                     // Trimming removes the line end, which lets readBack compare the answer
                     // exactly.
                     const QString output = QString::fromUtf8(process->read(kMaxOutput)).trimmed();
                     if (status != QProcess::NormalExit || code != 0) {
                       end({false, output, name + QStringLiteral(" ended with ") +
                                               QString::number(code)});
                       return;
                     }
                     end({true, output, {}});
                   });
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, process,
                   [end, name] { end({false, {}, name + QStringLiteral(" timed out")}); });
  timer->start(timeoutMs);
  process->start(program, arguments, QIODevice::ReadOnly);
}

struct Registration : std::enable_shared_from_this<Registration> {
  DesktopHandlerRegistration::Options options;
  std::function<void(DesktopHandlerRegistration::Result)> done;

  void fail(const QString& reason) { done({false, reason}); }

  void start() {
    const std::optional<QString> entry =
        DesktopHandlerRegistration::desktopEntry(options.programPath);
    if (!entry) return fail(QStringLiteral("the program path cannot stand in a desktop entry"));
    const QString folder = DesktopHandlerRegistration::applicationsFolder(options.environment);
    if (folder.isEmpty() || !QDir().mkpath(folder))
      return fail(QStringLiteral("no folder for desktop entries"));
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
    // earlier entry intact.
    QSaveFile file(QDir(folder).filePath(QString::fromLatin1(DesktopHandlerRegistration::kEntryName)));
    if (!file.open(QIODevice::WriteOnly) || file.write(entry->toUtf8()) < 0 || !file.commit())
      return fail(QStringLiteral("the desktop entry could not be written"));
    QStringList arguments{QStringLiteral("default"),
                          QString::fromLatin1(DesktopHandlerRegistration::kEntryName)};
    arguments += kSchemes;
    auto self = shared_from_this();
    runTool(options.xdgMime, arguments, options.environment, options.timeoutMs,
            [self](ToolRun run) {
              if (!run.ok) return self->fail(run.reason);
              self->readBack(0);
            });
  }

  // Both schemes must now name our entry.
  void readBack(int index) {
    // Index 0 asks for tel, 1 for callto, and 2 equals the list size, which reports success. The
    // first failed query or different answer ends the chain.
    if (index == kSchemes.size()) return done({true, {}});
    auto self = shared_from_this();
    runTool(options.xdgMime, {QStringLiteral("query"), QStringLiteral("default"), kSchemes[index]},
            options.environment, options.timeoutMs, [self, index](ToolRun run) {
              if (!run.ok) return self->fail(run.reason);
              if (run.output != QLatin1String(DesktopHandlerRegistration::kEntryName)) {
                return self->fail(kSchemes[index] + QStringLiteral(" is handled by ") +
                                  (run.output.isEmpty() ? QStringLiteral("nothing") : run.output));
              }
              self->readBack(index + 1);
            });
  }
};

}  // namespace

std::optional<QString> DesktopHandlerRegistration::desktopEntry(const QString& programPath) {
  // A line break would end the Exec line and let the rest of the path be read as another line of
  // the entry.
  if (!QDir::isAbsolutePath(programPath) || programPath.contains(u'\n') ||
      programPath.contains(u'\r') || programPath.contains(QChar(0)))
    return std::nullopt;
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Version=1.5\n"
             "Name=Quillmarsh\n"
             "GenericName=Softphone\n"
             "Comment=Make calls with Quillmarsh.\n"
             "Exec=%1 --phone-link %u\n"
             "Icon=quillmarsh\n"
             "Terminal=false\n"
             "Categories=Network;Telephony;\n"
             "MimeType=x-scheme-handler/tel;x-scheme-handler/callto;\n")
      .replace(QStringLiteral("%1"), execArgument(programPath));
}

// With XDG_DATA_HOME unset and HOME=/home/u this gives /home/u/.local/share/applications. An empty
// result means neither variable holds an absolute path, and start then fails.
QString DesktopHandlerRegistration::applicationsFolder(const QProcessEnvironment& environment) {
  const QProcessEnvironment used =
      environment.isEmpty() ? QProcessEnvironment::systemEnvironment() : environment;
  QString data = used.value(QStringLiteral("XDG_DATA_HOME"));
  // The XDG base directory rules say a relative value is to be ignored.
  if (data.isEmpty() || !QDir::isAbsolutePath(data)) {
    const QString home = used.value(QStringLiteral("HOME"));
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return {};
    data = QDir(home).filePath(QStringLiteral(".local/share"));
  }
  return QDir(data).filePath(QStringLiteral("applications"));
}

void DesktopHandlerRegistration::run(const Options& options, std::function<void(Result)> done) {
  auto registration = std::make_shared<Registration>();
  registration->options = options;
  // Resolved once here, so the folder choice and the tool runs see the same variables.
  if (registration->options.environment.isEmpty())
    registration->options.environment = QProcessEnvironment::systemEnvironment();
  registration->done = std::move(done);
  registration->start();
}

ChooseDefaultHandler DesktopHandlerRegistration::handler(Options options) {
  return [options = std::move(options)](MethodResultSink result) {
    // std::function needs a copyable callable, so the moved sink is held through a shared pointer.
    auto sink = std::make_shared<MethodResultSink>(std::move(result));
    run(options, [sink](Result outcome) {
      if (outcome.registered) {
        sink->success();
      } else {
        sink->error(kFailedCode, std::string(kFailedMessage),
                    EncodableValue(outcome.reason.toStdString()));
      }
    });
  };
}

}  // namespace quillmarsh::host
