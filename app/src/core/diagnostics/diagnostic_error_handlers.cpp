#include "core/diagnostics/diagnostic_error_handlers.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QLatin1String>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

struct Hooks {
  AppDiagnostics* journal = nullptr;
  // The thread the journal and the log live on (the event loop's).
  QThread* thread = nullptr;
  QtMessageHandler previousMessageHandler = nullptr;
  ErrorHandler previousUnhandledHandler;
};

Hooks* hooks = nullptr;

// Set while this thread records, so that a message the recording itself raises only goes on.
thread_local bool recording = false;

void onJournalThread(std::function<void()> work) {
  auto guarded = [work = std::move(work)]() {
    recording = true;
    try {
      work();
    } catch (...) {
    }
    recording = false;
  };
  if (QThread::currentThread() == hooks->thread) {
    guarded();
  } else if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, std::move(guarded), Qt::QueuedConnection);
  }
}

void startFlushes(AppDiagnostics& journal) {
  auto ignore = [](std::exception_ptr) {};
  detach(journal.log().flush(), ignore);
  detach(journal.flush(), ignore);
}

// A critical or fatal message, or a warning of the QML engine about a document or its script
// (its context names the document by URL). A script's own console.warn is not an error.
bool isFrameworkError(QtMsgType type, const QMessageLogContext& context) {
  if (type == QtCriticalMsg || type == QtFatalMsg) return true;
  if (type != QtWarningMsg || !context.file) return false;
  const QByteArray category(context.category ? context.category : "");
  if (category == "qml" || category == "js") return false;
  const QLatin1String file(context.file);
  return file.startsWith(QLatin1String("qrc:")) || file.startsWith(QLatin1String("file:")) ||
         file.startsWith(QLatin1String("http:")) || file.startsWith(QLatin1String("https:")) ||
         file.endsWith(QLatin1String(".qml")) || file.endsWith(QLatin1String(".js")) ||
         file.endsWith(QLatin1String(".mjs"));
}

// Where the message comes from, as the closest thing to a stack trace it has.
std::optional<QString> originOf(const QMessageLogContext& context) {
  if (!context.file || !*context.file) return std::nullopt;
  QString origin = QString::fromUtf8(context.file) + u':' + QString::number(context.line);
  if (context.function && *context.function) {
    origin += QStringLiteral(" (") + QString::fromUtf8(context.function) + u')';
  }
  return origin;
}

void frameworkMessageHandler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (!recording && isFrameworkError(type, context)) {
    onJournalThread([message, origin = originOf(context)]() {
      AppDiagnostics& journal = *hooks->journal;
      journal.record(DiagnosticEvent::frameworkError, {.result = DiagnosticResult::failed});
      journal.log().error(LogSource::app, QStringLiteral("ui.framework"), message, origin);
      startFlushes(journal);
    });
  }
  if (hooks->previousMessageHandler) {
    hooks->previousMessageHandler(type, context, message);
  } else {
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
  }
}

void unhandledErrorHandler(std::exception_ptr error) {
  onJournalThread([error]() {
    AppDiagnostics& journal = *hooks->journal;
    journal.record(DiagnosticEvent::platformError, {.result = DiagnosticResult::failed});
    journal.log().error(LogSource::app, QStringLiteral("runtime.unhandled"), error);
    startFlushes(journal);
  });
  if (hooks->previousUnhandledHandler) {
    hooks->previousUnhandledHandler(error);
  } else {
    std::fprintf(stderr, "Unhandled error in detached work: %s\n",
                 describeException(error).c_str());
  }
}

}  // namespace

void installDiagnosticErrorHandlers(AppDiagnostics& journal) {
  if (hooks) return;
  hooks = new Hooks();
  hooks->journal = &journal;
  hooks->thread = QThread::currentThread();
  hooks->previousMessageHandler = qInstallMessageHandler(frameworkMessageHandler);
  hooks->previousUnhandledHandler = setUnhandledErrorHandler(unhandledErrorHandler);
}

}  // namespace quillmarsh
