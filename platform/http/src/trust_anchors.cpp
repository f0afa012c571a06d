#include "quillmarsh/http/trust_anchors.h"

#include <QSslConfiguration>

namespace quillmarsh {

QList<QSslCertificate> systemTrustAnchors() {
  static const QList<QSslCertificate> anchors = QSslConfiguration::systemCaCertificates();
  return anchors;
}

QList<QSslCertificate> systemTrustAnchorsWith(const QList<QSslCertificate>& extra) {
  return systemTrustAnchors() + extra;
}

}  // namespace quillmarsh
