#pragma once
// The inside of the local platform: the TLS files, the HTTP server and the routes.

#include <memory>
#include <set>
#include <vector>

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

#include "quillmarsh/testing/local_platform.h"

namespace quillmarsh::testing {

struct ThrowawayCa::Files {
  QTemporaryDir dir;
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey key;
};

void writeAnswer(QHttpServerResponder& responder, const PlatformAnswer& answer);

class PlatformServer : public QAbstractHttpServer {
 public:
  explicit PlatformServer(LocalPlatform::Impl& impl) : impl_(impl) {}

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

 private:
  LocalPlatform::Impl& impl_;
};

struct LocalPlatform::Impl {
  LocalPlatformOptions options;
  ThrowawayCa ca;
  PlatformServer server{*this};
  quint16 port = 0;
  std::vector<PlatformScript> scripts;
  std::vector<PlatformRequest> seen;
  std::vector<std::unique_ptr<QHttpServerResponder>> held;
  Json account;
  std::set<QString> tokens;
  // Cloud identity: custom token, refresh token and id token to the uid they stand for.
  std::map<QString, QString> customTokens;
  std::map<QString, QString> refreshTokens;
  std::map<QString, QString> idTokens;
  std::function<void(const QString&, const QString&, const Json&)> queueChanged;
  std::function<void(const Json&)> userChanged;
  // The file storage: objects by path.
  struct StoredObject {
    QByteArray bytes;
    QString updated;
  };
  std::map<QString, StoredObject> objects;

  PlatformAnswer answer(const PlatformRequest& request);
  PlatformAnswer kazoo(const PlatformRequest& request, QStringList segments);
  PlatformAnswer cloud(const PlatformRequest& request);
  // The document database for the user `uid` ("kazoo:<account>:<user>"); `relative` is the path
  // after the documents root, percent-encoded as it arrived.
  PlatformAnswer documents(const PlatformRequest& request, const QString& uid,
                           const QString& relative);
  QString issueToken();
  // The file storage below "/v0/b/<bucket>/o".
  PlatformAnswer storage(const PlatformRequest& request);
  // The conference service below "/v1/three-way/".
  ConferenceService conference;
  PlatformAnswer threeWay(const PlatformRequest& request, const QString& relative);
  void bridgeReport(const QString& line);
  QString storageBucket() const;
};

}  // namespace quillmarsh::testing
