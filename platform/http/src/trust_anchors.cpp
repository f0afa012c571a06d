#include "quillmarsh/http/trust_anchors.h"

#include <QFuture>
#include <QSslConfiguration>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace quillmarsh {

namespace {

// The one read of the process. Waiting on a QFuture whose work has not started yet runs that
// work on the waiting thread, so a caller that comes first never waits on an idle pool.
QFuture<QList<QSslCertificate>> systemRead() {
  static const QFuture<QList<QSslCertificate>> read =
      QtConcurrent::run([] { return QSslConfiguration::systemCaCertificates(); });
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
