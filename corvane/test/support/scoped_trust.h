#pragma once
// Trust of a test's own CA for the TLS clients of the process (the SIP stack's WSS socket).
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <filesystem>

namespace corvane::test {

// Trusts one CA file as the only anchor of the process's default TLS configuration, for the
// lifetime of the guard. The product never relaxes verification; tests trust their own CA.
class ScopedTrust {
 public:
  explicit ScopedTrust(const QList<QSslCertificate>& anchors)
      : previous_(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration trusting = previous_;
    trusting.setCaCertificates(anchors);
    QSslConfiguration::setDefaultConfiguration(trusting);
  }
  explicit ScopedTrust(const std::filesystem::path& caFile)
      : ScopedTrust(QSslCertificate::fromPath(QString::fromStdString(caFile.string()))) {}
  ~ScopedTrust() { QSslConfiguration::setDefaultConfiguration(previous_); }
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  QSslConfiguration previous_;
};

}  // namespace corvane::test
