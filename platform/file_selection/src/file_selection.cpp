#include "quillmarsh/file_selection/file_selection.h"

#include <stdexcept>

#include <QFile>
#include <QFileInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QUrl>
#include <QVariant>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "quillmarsh/core/completer.h"

namespace quillmarsh {

// The file and its flags. A read runs on a worker thread with the file alone; the loop waits for
// it, so the two never touch the file at once.
struct FileChunkReader::State {
  QString path;
  qint64 chunkBytes = kChunkBytes;
  std::unique_ptr<QFile> file;
  bool ended = false;
  std::atomic<bool> cancelled = false;
};

qint64 SelectedFile::length() const {
  const QFileInfo info(path);
  return info.exists() ? info.size() : -1;
}

FileChunkReader::FileChunkReader(QString path, qint64 chunkBytes)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(path);
  state_->chunkBytes = chunkBytes;
}

FileChunkReader::~FileChunkReader() {
  cancel();
}

void FileChunkReader::cancel() {
  state_->cancelled = true;
}

QCoro::Task<std::optional<QByteArray>> FileChunkReader::next() {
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

QString fileDialogNameFilter(const QString& typeLabel, const QStringList& extensions) {
  QStringList patterns;
  for (const QString& extension : extensions) patterns.append(QStringLiteral("*.") + extension);
  return typeLabel + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

QCoro::Task<> writeFileReplacing(QString path, QByteArray bytes) {
  auto writing = QtConcurrent::run([path, bytes]() -> QString {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    if (file.write(bytes) != bytes.size()) {
      const QString reason = file.errorString();
      file.cancelWriting();
      return reason;
    }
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
  DialogRelay(std::shared_ptr<Completer<bool>> done, QObject* dialog)
      : QObject(dialog), done_(std::move(done)) {}
  ~DialogRelay() override { finish(false); }

 public Q_SLOTS:
  void accept() { finish(true); }
  void reject() { finish(false); }

 private:
  void finish(bool accepted) {
    if (!done_->isCompleted()) done_->complete(accepted);
  }
  std::shared_ptr<Completer<bool>> done_;
};

}  // namespace

QmlFileSelection::QmlFileSelection(QQmlEngine* engine, QWindow* window)
    : engine_(engine), window_(window) {}

QCoro::Task<std::optional<SelectedFile>> QmlFileSelection::openFile(OpenFileOptions options) {
  if (!engine_) co_return std::nullopt;
  QQmlComponent component(engine_.data());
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
  if (!engine_) co_return std::nullopt;
  QQmlComponent component(engine_.data());
  component.setData(
      "import QtQuick\nimport QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.SaveFile }\n",
      QUrl(QStringLiteral("qrc:/quillmarsh/file_selection/SaveFileDialog.qml")));
  QObject* dialog = component.create();
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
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
