/*
 * Runs the open and save dialogs as coroutines and moves file bytes on worker threads. Each dialog
 * path builds a Completer, hands it to a relay object that completes it from the dialog's or
 * portal's signal, and suspends on its future until then. The relays complete it from their
 * destructors too, so a wait ends even when the dialog is destroyed unanswered. Saving tries the
 * desktop portal, then the widgets dialog, then the QML one, and moves on only when a way is
 * unavailable, not when the user cancels. Reading and writing touch no dialog: they take a path
 * and report failure as std::runtime_error.
 */
#include "quillmarsh/file_selection/file_selection.h"

#include <stdexcept>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QUrl>
#include <QVariant>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroDBusPendingCall>
#include <QCoro/QCoroFuture>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

// The file and its flags. A read runs on a worker thread with the file alone; the loop waits for
// it, so the two never touch the file at once.
struct FileChunkReader::State {
  QString path;
  qint64 chunkBytes = kChunkBytes;
  // Null before the first read and again after the end or a cancelled read; next() opens it lazily
  // on the worker.
  std::unique_ptr<QFile> file;
  // Set once the worker reports the end. Without it a further next() would find no file, open the
  // path again and deliver it from the start.
  bool ended = false;
  // Atomic because cancel() takes no lock and does not wait for a running read.
  std::atomic<bool> cancelled = false;
};

// Asks the file system anew on each call, so the answer can differ between choosing the file and
// reading it.
qint64 SelectedFile::length() const {
  const QFileInfo info(path);
  return info.exists() ? info.size() : -1;
}

// Opens nothing yet, so a bad path shows up only in the first next(). The chunk size must be above
// 0: a read of 0 bytes comes back empty and would be taken for the end of the file.
FileChunkReader::FileChunkReader(QString path, qint64 chunkBytes)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->chunkBytes = chunkBytes;
}

// Does not wait for a running read. The worker and the suspended next() hold their own shared_ptr
// to the state, which therefore outlives the reader.
FileChunkReader::~FileChunkReader() {
  cancel();
}

// Only raises the flag. An open file is closed by the next() that is under way when its read
// returns, or otherwise when the last holder of the state lets go.
void FileChunkReader::cancel() {
  state_->cancelled = true;
}

// Await one call before making the next, since the file has no lock of its own. With the default
// chunk size, a regular file of 150000 bytes comes as 65536, 65536 and 18928 bytes, and the fourth
// call returns none.
QCoro::Task<std::optional<QByteArray>> FileChunkReader::next() {
  // A local copy in the coroutine's frame: after the await the reader itself may be gone, so
  // nothing below may go through `this`.
  const std::shared_ptr<State> state = state_;
  if (state->cancelled || state->ended) co_return std::nullopt;
  auto reading = QtConcurrent::run([state]() -> std::optional<QByteArray> {
    if (!state->file) {
      state->file = std::make_unique<QFile>(state->path);
      if (!state->file->open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot open the file: " +
                                 state->file->errorString().toStdString());
      }
    }
    QByteArray chunk = state->file->read(state->chunkBytes);
    // An empty read means either the end or a failure, and only the file's error state tells them
    // apart. A chunk shorter than asked for is not the end.
    if (chunk.isEmpty()) {
      if (state->file->error() != QFileDevice::NoError) {
        throw std::runtime_error("cannot read the file: " +
                                 state->file->errorString().toStdString());
      }
      state->file.reset();
      return std::nullopt;
    }
    return chunk;
  });
  std::optional<QByteArray> chunk = co_await reading;
  if (!chunk) state->ended = true;
  // Checked again because cancel() may have come during the read; the chunk just read is then
  // dropped. The worker has finished by now, so closing the file here does not race with it.
  if (state->cancelled) {
    state->file.reset();
    co_return std::nullopt;
  }
  co_return chunk;
}

std::unique_ptr<FileChunkReader> FileSelection::read(const SelectedFile& file) {
  return std::make_unique<FileChunkReader>(file.path);
}

QString fileDialogNameFilter(const OpenFileOptions& options) {
  return fileDialogNameFilter(options.typeLabel, options.extensions);
}

// Extensions come without the point: "Photo" with {"jpg", "png"} gives "Photo (*.jpg *.png)".
QString fileDialogNameFilter(const QString& typeLabel, const QStringList& extensions) {
  QStringList patterns;
  for (const QString& extension : extensions) patterns.append(QStringLiteral("*.") + extension);
  return typeLabel + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

QCoro::Task<> writeFileReplacing(QString path, QByteArray bytes) {
  // The worker returns the reason as a string, and a null string stands for success. That is why
  // the check after the await asks isNull() and not isEmpty().
  auto writing = QtConcurrent::run([path, bytes]() -> QString {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(bytes) != bytes.size()) {
      // The reason is copied first because cancelWriting() puts its own message in place of the
      // error string.
      const QString reason = file.errorString();
      file.cancelWriting();
      return reason;
    }
    // Only commit() puts the temporary file in the old one's place; leaving the lambda before it
    // discards what was written.
    if (!file.commit()) return file.errorString();
    return {};
  });
  const QString failure = co_await writing;
  if (!failure.isNull())
    throw std::runtime_error("cannot write the file: " + failure.toStdString());
}

namespace {

// Turns the dialog's answer into the completion of a wait; a dialog that goes unanswered counts as
// cancelled.
class DialogRelay : public QObject {
  Q_OBJECT

 public:
  // A child of the dialog, so it is destroyed with it and its destructor then answers false. Its
  // slots are reached by name from the QML dialogs, hence Q_OBJECT and the moc file included at
  // the end.
  DialogRelay(std::shared_ptr<Completer<bool>> done, QObject* dialog)
      : QObject(dialog), done_(std::move(done)) {}
  ~DialogRelay() override { finish(false); }

 public Q_SLOTS:
  void accept() { finish(true); }
  void reject() { finish(false); }

 private:
  // The first answer wins. The destructor comes through here after every normal accept or reject
  // too, and must not complete the wait a second time.
  void finish(bool accepted) {
    if (!done_->isCompleted()) done_->complete(accepted);
  }
  std::shared_ptr<Completer<bool>> done_;
};

// ---- The desktop's own save dialog, through the XDG desktop portal's FileChooser.

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kFileChooser[] = "org.freedesktop.portal.FileChooser";
constexpr char kRequest[] = "org.freedesktop.portal.Request";

// One file type of the portal's filters: a label and its glob patterns, a(us) with kind 0.
struct PortalFilterRule {
  uint kind = 0;
  QString pattern;
};
struct PortalFilter {
  QString name;
  QList<PortalFilterRule> rules;
};
using PortalFilters = QList<PortalFilter>;

}  // namespace
}  // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::PortalFilterRule)
Q_DECLARE_METATYPE(quillmarsh::PortalFilter)
Q_DECLARE_METATYPE(quillmarsh::PortalFilters)

namespace quillmarsh {
namespace {

// The order of the fields is the wire format (us), so it must match the reading operator below.
// Registering a type with QtDBus takes both operators, even though filters are only sent here.
QDBusArgument& operator<<(QDBusArgument& out, const PortalFilterRule& rule) {
  out.beginStructure();
  out << rule.kind << rule.pattern;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFilterRule& rule) {
  in.beginStructure();
  in >> rule.kind >> rule.pattern;
  in.endStructure();
  return in;
}
// Writes (sa(us)); the inner list goes through the rule's operator above.
QDBusArgument& operator<<(QDBusArgument& out, const PortalFilter& filter) {
  out.beginStructure();
  out << filter.name << filter.rules;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, PortalFilter& filter) {
  in.beginStructure();
  in >> filter.name >> filter.rules;
  in.endStructure();
  return in;
}

// The portal's answer to one request: Response(u code, a{sv} results) on the request's path.
class PortalResponse : public QObject {
  Q_OBJECT

 public:
  explicit PortalResponse(std::shared_ptr<Completer<std::optional<QString>>> done)
      : done_(std::move(done)) {}
  // Ends the wait with none if the relay goes before an answer came; after an answer it does
  // nothing.
  ~PortalResponse() override { finish(std::nullopt); }

 public Q_SLOTS:
  void response(uint code, const QVariantMap& results) {
    std::optional<QString> path;
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    if (code == 0 && !uris.isEmpty()) {
      const QUrl chosen(uris.first());
      if (chosen.isLocalFile()) path = chosen.toLocalFile();
    }
    finish(path);
  }

 private:
  void finish(std::optional<QString> path) {
    if (!done_->isCompleted()) done_->complete(std::move(path));
  }
  std::shared_ptr<Completer<std::optional<QString>>> done_;
};

// Whether a desktop portal runs on the session bus (or would be started by it).
bool portalAvailable() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  if (bus.interface()->isServiceRegistered(QString::fromLatin1(kPortalService))) return true;
  const QDBusReply<QStringList> activatable =
      bus.interface()->call(QStringLiteral("ListActivatableNames"));
  return activatable.isValid() && activatable.value().contains(QString::fromLatin1(kPortalService));
}

// "x11:<id>" for the portal to place its dialog over our window; empty elsewhere.
QString portalParent(QWindow* window) {
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  // The window id goes in hexadecimal: 255 gives "x11:ff".
  return QStringLiteral("x11:") + QString::number(window->winId(), 16);
}

// Asks the portal; none when it is not there or refuses the request (the caller then shows
// Qt's dialog); otherwise the user's answer (a path, or none when cancelled).
QCoro::Task<std::optional<std::optional<QString>>> saveThroughPortal(const SaveFileOptions& options,
                                                                   QWindow* window) {
  if (!portalAvailable()) co_return std::nullopt;
  // The inner types are registered before those that contain them, as the signature of a list or
  // structure is built from its parts. This has to happen before the filters are marshalled;
  // repeating it on later saves does no harm.
  qDBusRegisterMetaType<PortalFilterRule>();
  qDBusRegisterMetaType<QList<PortalFilterRule>>();
  qDBusRegisterMetaType<PortalFilter>();
  qDBusRegisterMetaType<PortalFilters>();
  QDBusConnection bus = QDBusConnection::sessionBus();

  // The request's path is known before the call, so that no answer can come before we listen.
  const QString token =
      QStringLiteral("quillmarsh") + QString::number(QRandomGenerator::system()->generate());
  // The portal derives the path from the caller's bus name without the colon and with points as
  // underscores: ":1.42" and token "quillmarsh7" give ".../request/1_42/quillmarsh7".
  QString sender = bus.baseService().mid(1);
  sender.replace(u'.', u'_');
  const QString requestPath =
      QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + token;
  auto done = std::make_shared<Completer<std::optional<QString>>>();
  auto relay = std::make_unique<PortalResponse>(done);
  const auto listen = [&](const QString& path) {
    return bus.connect(QString(), path, QString::fromLatin1(kRequest), QStringLiteral("Response"),
                       relay.get(), SLOT(response(uint, QVariantMap)));
  };
  if (!listen(requestPath)) co_return std::nullopt;

  PortalFilter filter{options.typeLabel, {}};
  for (const QString& extension : options.extensions) {
    filter.rules.append(PortalFilterRule{0, QStringLiteral("*.") + extension});
  }
  QVariantMap portalOptions;
  portalOptions.insert(QStringLiteral("handle_token"), token);
  portalOptions.insert(QStringLiteral("accept_label"), QStringLiteral("Save"));
  portalOptions.insert(QStringLiteral("modal"), true);
  portalOptions.insert(QStringLiteral("current_name"), options.suggestedName);
  // With no extensions both entries are left out. Otherwise the current filter is the very one in
  // the list, as the portal expects it to match an entry there.
  if (!filter.rules.isEmpty()) {
    portalOptions.insert(QStringLiteral("filters"), QVariant::fromValue(PortalFilters{filter}));
    portalOptions.insert(QStringLiteral("current_filter"), QVariant::fromValue(filter));
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                     QString::fromLatin1(kFileChooser), QStringLiteral("SaveFile"));
  call << portalParent(window) << QStringLiteral("Save logs") << portalOptions;
  // The 10 seconds bound only the portal's reply that names the request. The user's own answer
  // comes later as the Response signal and has no time limit.
  QDBusPendingCall pending = bus.asyncCall(call, 10000);
  co_await pending;
  const QDBusMessage reply = pending.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    co_return std::nullopt;
  }
  // An older portal answers with a path of its own choosing.
  const QString answered = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
  // Listens on the second path with the same relay, so whichever path the answer comes on
  // completes the one wait.
  if (!answered.isEmpty() && answered != requestPath && !listen(answered)) co_return std::nullopt;
  std::optional<QString> chosen = co_await done->future();
  // The outer optional is set even when the inner one is empty. Returning a bare none for a cancel
  // would make saveFile() open a second dialog.
  co_return std::optional<std::optional<QString>>(std::move(chosen));
}

// Qt's own save dialog (the widgets one: it has the file name field and says "Save").
QCoro::Task<std::optional<QString>> saveThroughQtDialog(const SaveFileOptions& options,
                                                       QWindow* window) {
  auto* dialog = new QFileDialog();
  dialog->setObjectName(QStringLiteral("save-file-dialog"));
  // The dialog must outlive its closing, because the chosen file is read from it after the wait.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  // The platform's native dialog would bypass the widget whose name field, button label and window
  // are used here.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save"));
  dialog->setWindowTitle(QStringLiteral("Save logs"));
  dialog->setNameFilter(fileDialogNameFilter(options.typeLabel, options.extensions));
  // Added to a name typed without one: with "json" first, "report" is answered as "report.json".
  if (!options.extensions.isEmpty()) dialog->setDefaultSuffix(options.extensions.first());
  dialog->selectFile(options.suggestedName);
  dialog->setWindowModality(Qt::ApplicationModal);
  QPointer<QFileDialog> guard(dialog);
  auto done = std::make_shared<Completer<bool>>();
  auto* relay = new DialogRelay(done, dialog);
  QObject::connect(dialog, &QFileDialog::accepted, relay, &DialogRelay::accept);
  QObject::connect(dialog, &QFileDialog::rejected, relay, &DialogRelay::reject);
  // Forces the native window into being; before that windowHandle() is null and no transient
  // parent could be set.
  dialog->winId();
  if (window && dialog->windowHandle()) dialog->windowHandle()->setTransientParent(window);
  // Returns at once, unlike exec(), so the event loop keeps running while the coroutine waits.
  dialog->open();
  const bool accepted = co_await done->future();
  std::optional<QString> path;
  // Null when the dialog was destroyed during the wait, in which case the relay has answered false
  // and there is nothing left to read or delete.
  if (guard) {
    const QStringList files = guard->selectedFiles();
    if (accepted && !files.isEmpty() && !files.first().isEmpty()) path = files.first();
    // Deferred because the answer comes from the dialog's own signal, which may still be on the
    // stack.
    guard->deleteLater();
  }
  co_return path;
}

}  // namespace

QmlFileSelection::QmlFileSelection(QQmlEngine* engine, QWindow* window)
    : engine_(engine), window_(window) {}

QCoro::Task<std::optional<SelectedFile>> QmlFileSelection::openFile(OpenFileOptions options) {
  // Without an engine no dialog can be built, and the caller sees the same none as for a cancel.
  if (!engine_) co_return std::nullopt;
  QQmlComponent component(engine_.data());
  // The URL is not loaded; it names the inline source in error messages and serves as its base.
  component.setData(
      "import QtQuick\nimport QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.OpenFile }\n",
      QUrl(QStringLiteral("qrc:/quillmarsh/file_selection/OpenFileDialog.qml")));
  QObject* dialog = component.create();
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
  // The window holds the dialog: it goes with the window at the latest.
  if (window_) dialog->setParent(window_.data());
  QPointer<QObject> guard(dialog);
  dialog->setProperty("nameFilters", QStringList{fileDialogNameFilter(options)});
  dialog->setProperty("acceptLabel", options.confirmButtonText);
  dialog->setProperty("title", options.confirmButtonText);
  if (window_) dialog->setProperty("parentWindow", QVariant::fromValue(window_.data()));
  auto done = std::make_shared<Completer<bool>>();
  auto* relay = new DialogRelay(done, dialog);
  // Connected by name, since the dialog is known here only as a QObject made from QML.
  QObject::connect(dialog, SIGNAL(accepted()), relay, SLOT(accept()));
  QObject::connect(dialog, SIGNAL(rejected()), relay, SLOT(reject()));
  QMetaObject::invokeMethod(dialog, "open");
  const bool accepted = co_await done->future();
  const QUrl chosen = guard ? guard->property("selectedFile").toUrl() : QUrl();
  if (guard) guard->deleteLater();
  if (!accepted || !chosen.isLocalFile()) co_return std::nullopt;
  const QString path = chosen.toLocalFile();
  co_return SelectedFile{QFileInfo(path).fileName(), path};
}

QCoro::Task<std::optional<QString>> QmlFileSelection::saveFile(SaveFileOptions options) {
  // The desktop's own dialog where a portal runs; else Qt's widgets dialog, which the
  // toolkit's QML one cannot replace here (it has no file name field to type into).
  {
    // The task takes the options by reference; they live in this coroutine's frame, which lasts
    // until the task is done.
    auto asking = saveThroughPortal(options, window_.data());
    if (auto answered = co_await std::move(asking)) co_return *answered;
  }
  // Widgets need a QApplication; under a plain QGuiApplication the QML dialog below is used
  // instead. The window pointer is read again here, as the window may have gone while the portal
  // was being asked.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    auto asking = saveThroughQtDialog(options, window_.data());
    co_return co_await std::move(asking);
  }
  if (!engine_) co_return std::nullopt;
  QQmlComponent component(engine_.data());
  component.setData(
      "import QtQuick\nimport QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.SaveFile }\n",
      QUrl(QStringLiteral("qrc:/quillmarsh/file_selection/SaveFileDialog.qml")));
  QObject* dialog = component.create();
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
  // Ties the dialog's life to the window. If the window is destroyed first, the relay goes with it
  // and answers false, and the guard below turns null.
  if (window_) dialog->setParent(window_.data());
  QPointer<QObject> guard(dialog);
  dialog->setProperty("nameFilters",
                      QStringList{fileDialogNameFilter(options.typeLabel, options.extensions)});
  if (!options.extensions.isEmpty())
    dialog->setProperty("defaultSuffix", options.extensions.first());
  // A bare name: the dialog offers it in the folder it opens in.
  dialog->setProperty("selectedFile", QUrl(options.suggestedName));
  if (window_) dialog->setProperty("parentWindow", QVariant::fromValue(window_.data()));
  auto done = std::make_shared<Completer<bool>>();
  auto* relay = new DialogRelay(done, dialog);
  QObject::connect(dialog, SIGNAL(accepted()), relay, SLOT(accept()));
  QObject::connect(dialog, SIGNAL(rejected()), relay, SLOT(reject()));
  QMetaObject::invokeMethod(dialog, "open");
  const bool accepted = co_await done->future();
  const QUrl chosen = guard ? guard->property("selectedFile").toUrl() : QUrl();
  if (guard) guard->deleteLater();
  if (!accepted || !chosen.isLocalFile()) co_return std::nullopt;
  co_return chosen.toLocalFile();
}

}  // namespace quillmarsh

#include "file_selection.moc"
