#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "local_platform_impl.h"

namespace quillmarsh::testing {

namespace {

bool runOpenssl(const QString& dir, const QStringList& arguments) {
  QProcess openssl;
  openssl.setWorkingDirectory(dir);
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  // If openssl cannot be started or runs beyond 30 seconds, waitForFinished returns false.
  return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
         openssl.exitCode() == 0;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

ThrowawayCa::ThrowawayCa() : files_(std::make_unique<Files>()) {
  if (!files_->dir.isValid()) return;
  const QString dir = files_->dir.path();
  // The -nodes option leaves the keys without a passphrase, which openssl would otherwise ask for.
  const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  QFile ext(dir + "/server.ext");
  if (!ext.open(QIODevice::WriteOnly)) return;
  ext.write(
      "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  ext.close();
  // Each command needs files from the ones before it, and && stops at the first failure.
  const bool made =
      runOpenssl(dir, QStringList{"req", "-x509"} + ecKey +
                          QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                                      "/CN=Quillmarsh local platform CA"}) &&
      runOpenssl(dir, QStringList{"req"} + ecKey +
                          QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj",
                                      "/CN=127.0.0.1"}) &&
      runOpenssl(dir,
                 {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
  // Nobody signs anything else with it.
  QFile::remove(dir + "/ca.key");
  if (!made) return;
  files_->ca = QSslCertificate(readAll(dir + "/ca.pem"), QSsl::Pem);
  files_->server = QSslCertificate(readAll(dir + "/server.pem"), QSsl::Pem);
  files_->key = QSslKey(readAll(dir + "/server.key"), QSsl::Ec, QSsl::Pem);
}

ThrowawayCa::~ThrowawayCa() = default;

bool ThrowawayCa::isValid() const {
  return !files_->ca.isNull() && !files_->server.isNull() && !files_->key.isNull();
}

const QSslCertificate& ThrowawayCa::caCertificate() const {
  return files_->ca;
}

QString ThrowawayCa::caFile() const {
  return files_->dir.filePath(QStringLiteral("ca.pem"));
}

}  // namespace quillmarsh::testing
