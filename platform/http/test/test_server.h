#pragma once
// A local HTTP(S) server on 127.0.0.1 and a free port for the client's tests, and the sockets
// that misbehave on purpose (a connect that never completes).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>
#include <gtest/gtest.h>

#include "quillmarsh/http/http_client.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh::testing {

// The application object the tests' event loops run on.
QCoreApplication& testApplication();

// Processes events until `done` holds; false when it did not within `limitMs` of real time (a
// safety net against a hang, not a measurement).
bool spinUntil(const std::function<bool()>& done, int limitMs = 5000);

struct SeenRequest {
  QByteArray method;
  QByteArray encodedPath;
  QList<std::pair<QString, QString>> query;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;
  std::optional<QByteArray> header(const QByteArray& name) const;
};

class TestServer : public QAbstractHttpServer {
 public:
  using Handler = std::function<void(const QHttpServerRequest&, QHttpServerResponder&)>;

  // Plain HTTP, or HTTPS with the given certificate and key.
  explicit TestServer(std::optional<std::pair<QSslCertificate, QSslKey>> tls = std::nullopt);
  ~TestServer() override;

  QString baseUrl() const;
  quint16 port() const { return port_; }

  // Answers every request (the default answers 200 with {"ok":true}).
  void onRequest(Handler handler) { handler_ = std::move(handler); }
  // Keeps the responder of the current request unanswered until the server is destroyed.
  void hold(QHttpServerResponder& responder);
  std::size_t heldCount() const { return held_.size(); }

  const std::vector<SeenRequest>& seen() const { return seen_; }

  static void respond(QHttpServerResponder& responder, int status, const QByteArray& body,
                      QList<std::pair<QByteArray, QByteArray>> headers = {
                          {"Content-Type", "application/json"}});

 protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

 private:
  quint16 port_ = 0;
  bool tls_ = false;
  Handler handler_;
  std::vector<SeenRequest> seen_;
  std::vector<std::unique_ptr<QHttpServerResponder>> held_;
};

// A throwaway self-signed certificate for 127.0.0.1, made with the openssl command.
class ThrowawayCertificate {
 public:
  ThrowawayCertificate();
  bool isValid() const { return !certificate.isNull() && !key.isNull(); }
  QSslCertificate certificate;
  QSslKey key;

 private:
  QTemporaryDir dir_;
};

// A listening socket whose accept queue is full, so that a new connection never completes: the
// kernel drops its SYN. Nothing leaves the loopback.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  quint16 port() const { return port_; }
  bool isReady() const { return ready_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  quint16 port_ = 0;
  bool ready_ = false;
};

// The failure of a request that must fail; a success is reported as a test failure.
inline std::optional<HttpException> failureOf(QCoro::Task<HttpResponse> task) {
  try {
    testing::waitFor(std::move(task));
  } catch (const HttpException& failure) {
    return failure;
  }
  ADD_FAILURE() << "the request succeeded";
  return std::nullopt;
}

}  // namespace quillmarsh::testing
