#pragma once
// Choosing a file to open, and reading it in chunks off the event loop; choosing where to save a
// file, and writing it whole.
//
//   QmlFileSelection files(engine, window);
//   std::optional<SelectedFile> file = co_await files.openFile(
//       {.typeLabel = "PNG photo", .extensions = {"png"}, .confirmButtonText = "Choose photo"});
//   if (file && file->length() <= limit) {
//     auto reader = files.read(*file);
//     while (auto chunk = co_await reader->next()) ...   // reader->cancel() to stop early
//   }
//
//   std::optional<QString> path = co_await files.saveFile(
//       {.suggestedName = "report.json", .typeLabel = "Diagnostics JSON", .extensions = {"json"}});
//   if (path) co_await writeFileReplacing(*path, bytes);
//
// The real dialog is the UI toolkit's (QtQuick.Dialogs FileDialog); tests give their own
// FileSelection. A file is read on a worker thread, one chunk per request, so that a slow or
// endless source (a FIFO, a network mount) never stalls the screens; the reader stops at a chunk
// boundary when cancelled.

#include <atomic>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

class QFile;
class QQmlEngine;
class QWindow;

namespace quillmarsh {

struct OpenFileOptions {
  // One accepted type group: its label and extensions (without the point), and the type
  // identifiers of systems that use them.
  QString typeLabel{};
  QStringList extensions{};
  QStringList typeIdentifiers{};
  QString confirmButtonText{};
};

struct SelectedFile {
  // The file's name as the user sees it (no folder).
  QString name{};
  QString path{};

  // The length the file system reports (0 for a pipe), or -1 when it cannot tell.
  qint64 length() const;
};

// Chunks of one file, read on a worker thread.
class FileChunkReader {
 public:
  static constexpr qint64 kChunkBytes = 65536;

  explicit FileChunkReader(QString path, qint64 chunkBytes = kChunkBytes);
  ~FileChunkReader();
  FileChunkReader(const FileChunkReader&) = delete;
  FileChunkReader& operator=(const FileChunkReader&) = delete;

  // The next chunk, or none at the end (and after cancel()). Raises std::runtime_error when the
  // file cannot be opened or read.
  QCoro::Task<std::optional<QByteArray>> next();
  // Stops reading; the file is closed once no read is running.
  void cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FileSelection {
 public:
  virtual ~FileSelection() = default;
  // None when the user cancels.
  virtual QCoro::Task<std::optional<SelectedFile>> openFile(OpenFileOptions options) = 0;
  virtual std::unique_ptr<FileChunkReader> read(const SelectedFile& file);
};

// ---- Saving: the dialog's half and the write.
struct SaveFileOptions {
  // The file name offered (no folder); the dialog starts in its own default folder.
  QString suggestedName{};
  // One accepted type group: its label and extensions (without the point).
  QString typeLabel{};
  QStringList extensions{};
};

class FileSaving {
 public:
  virtual ~FileSaving() = default;
  // The chosen path, or none when the user cancels.
  virtual QCoro::Task<std::optional<QString>> saveFile(SaveFileOptions options) = 0;
};

// Writes `bytes` to `path` through a temporary file beside it that replaces the old file only
// once complete, so a failed write leaves whatever was there whole. Runs on a worker thread.
// Raises std::runtime_error (with the file system's reason) when the file cannot be written.
QCoro::Task<> writeFileReplacing(QString path, QByteArray bytes);

// The toolkit's file dialogs, shown over `window`.
class QmlFileSelection : public FileSelection, public FileSaving {
 public:
  QmlFileSelection(QQmlEngine* engine, QWindow* window);
  QCoro::Task<std::optional<SelectedFile>> openFile(OpenFileOptions options) override;
  QCoro::Task<std::optional<QString>> saveFile(SaveFileOptions options) override;

 private:
  QPointer<QQmlEngine> engine_;
  QPointer<QWindow> window_;
};

// The dialog's name filter for one type group: "PNG photo (*.png)".
QString fileDialogNameFilter(const OpenFileOptions& options);
QString fileDialogNameFilter(const QString& typeLabel, const QStringList& extensions);

}  // namespace quillmarsh
