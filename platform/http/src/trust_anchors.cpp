#include "quillmarsh/http/trust_anchors.h"

#include <QFuture>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace quillmarsh {

namespace {

// The one read of the process. Waiting on a QFuture whose work has not started yet runs that
// work on the waiting thread, so a caller that comes first never waits on an idle pool.
// The read has a pool of its own whose one thread ends as soon as the read is done: OpenSSL keeps
// state per thread and frees it when the thread ends, and a thread of the shared pool, kept for
// later work, would hold it to the process's end.
QFuture<QList<QSslCertificate>> systemRead() {
  static QThreadPool reader;
  static const QFuture<QList<QSslCertificate>> read = [] {
    reader.setMaxThreadCount(1);
    reader.setExpiryTimeout(0);
    return QtConcurrent::run(&reader, [] { return QSslConfiguration::systemCaCertificates(); });
  }();
  return read;
}

}  // namespace

QCoro::Task<QList<QSslCertificate>> readSystemTrustAnchors() {
  co_return co_await systemRead();
}

QList<QSslCertificate> systemTrustAnchors() {
  return systemRead().result();
}

QList<QSslCertificate> systemTrustAnchorsWith(const QList<QSslCertificate>& extra) {
  return systemTrustAnchors() + extra;
}

}  // namespace quillmarsh
