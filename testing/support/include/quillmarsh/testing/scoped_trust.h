#pragma once
// Trusts the given CA certificates as the only anchors of the process's default TLS
// configuration for the lifetime of the guard (a Kamailio fixture's throwaway CA, say). The
// product never relaxes verification; tests trust their own CA.
//
//   quillmarsh::testing::ScopedTrust trust(kamailio.caFile());

#include <filesystem>

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace quillmarsh::testing {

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

}  // namespace quillmarsh::testing
