#pragma once
// The cloud project configuration that the identity client, the contacts client and the
// profile-photo client read: project, web API key, functions region, the account bootstrap
// function, and the origins of the services (settings, so that tests and the demo point them at
// the local platform). An identity token is only ever sent to one of these origins over HTTPS.

#include <functional>

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

namespace quillmarsh {

struct FirebaseContactsConfig {
  QString projectId{};
  // A 39-character text.
  QString apiKey{};
  QString functionsRegion{};
  QString bootstrapFunction = QStringLiteral("bootstrapAccount");

  // Origins ("https://host[:port]") of the identity service, its token service, the document
  // database and the file storage; the base URL of the cloud functions ("{region}" and
  // "{project}" stand for the two values above).
  QString identityOrigin = QStringLiteral("https://identitytoolkit.googleapis.com");
  QString tokenOrigin = QStringLiteral("https://securetoken.googleapis.com");
  QString firestoreOrigin = QStringLiteral("https://firestore.googleapis.com");
  QString storageOrigin = QStringLiteral("https://firebasestorage.googleapis.com");
  QString functionsBaseUrl = QStringLiteral("https://{region}-{project}.cloudfunctions.net");
  // The storage bucket's domain suffix for demo projects and for the others.
  QString demoBucketSuffix = QStringLiteral(".appspot.com");
  QString bucketSuffix = QStringLiteral(".firebasestorage.app");
  // Whether the configuration is a real one.
  bool configured = true;
  // Trusted in addition to the system's roots (the local platform's CA).
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked before every new connection in place of `extraCaCertificates` (the CA file
  // as it reads then, so that a corrected file is taken without a restart).
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};

  QString bucket() const {
    return projectId +
           (projectId.startsWith(QLatin1String("demo-")) ? demoBucketSuffix : bucketSuffix);
  }
  // The bootstrap function's URL.
  QString functionUrl() const {
    QString base = functionsBaseUrl;
    base.replace(QLatin1String("{region}"), functionsRegion)
        .replace(QLatin1String("{project}"), projectId);
    if (base.endsWith(u'/')) base.chop(1);
    return base + u'/' + bootstrapFunction;
  }
  // Whether `url` is HTTPS to the host and port of one of the cloud services.
  bool isCloudUrl(const QUrl& url) const {
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    for (const QString& origin :
         {identityOrigin, tokenOrigin, firestoreOrigin, storageOrigin, functionUrl()}) {
      const QUrl allowed(origin);
      if (allowed.scheme() == QLatin1String("https") &&
          allowed.host().compare(url.host(), Qt::CaseInsensitive) == 0 &&
          allowed.port(443) == url.port(443)) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace quillmarsh
