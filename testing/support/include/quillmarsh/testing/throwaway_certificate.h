/*
 * The constructor does all the work: it runs openssl inside a temporary folder and loads the two
 * PEM files it wrote into the public members. On failure it returns early with both members null,
 * so callers check isValid() first.
 */
#pragma once
// A throwaway self-signed certificate for 127.0.0.1, made with the openssl command, for test
// servers that speak TLS. Clients under test trust it as their only anchor; nothing skips
// verification.

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace quillmarsh::testing {

class ThrowawayCertificate {
 public:
  ThrowawayCertificate() {
    if (!dir_.isValid()) return;
    const QString keyPath = dir_.filePath(QStringLiteral("key.pem"));
    const QString certPath = dir_.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath,
                   QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1")});
    // waitForFinished also returns false when openssl could not be started, so a machine without
    // it takes this path too.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) return;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) return;
    certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
  }
  bool isValid() const { return !certificate.isNull() && !key.isNull(); }
  QSslCertificate certificate;
  QSslKey key;

 private:
  QTemporaryDir dir_;
};

}  // namespace quillmarsh::testing
