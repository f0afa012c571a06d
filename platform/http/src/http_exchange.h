#pragma once
// One exchange on the wire: the QNetworkReply, its deadlines, and why it ended. Waiters are always
// resumed from the event loop, never from inside a Qt signal or a cancel() call, so that a caller
// may drop the client, the reply's manager or the stream as soon as it resumes.

#include <memory>
#include <optional>

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>

#include "quillmarsh/core/completer.h"
#include "quillmarsh/http/http_client.h"
#include "transfer_deadlines.h"

namespace quillmarsh {

// What the client and its exchanges share; exchanges keep it (and its manager) alive.
class HttpClient::Core {
 public:
  Core(HttpClientOptions options, Clock& clock);
  ~Core();

  void close();

  HttpClientOptions options;
  Clock& clock;
  // Verification on; the system's roots plus the options' extra CAs.
  QSslConfiguration tls;
  QNetworkAccessManager manager;
  std::vector<std::shared_ptr<HttpInterceptor>> interceptors;
  bool closed = false;
  std::vector<detail::HttpExchange*> live;
};

namespace detail {

class HttpExchange {
 public:
  HttpExchange(std::shared_ptr<HttpClient::Core> core, HttpRequest request);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Sends the request. Call once.
  void start();

  // Resume once the response head (status and headers) arrived, or the exchange ended.
  QCoro::Task<> untilHead();
  // Resume once the exchange ended.
  QCoro::Task<> untilFinished();
  // Resume once body bytes are waiting, or the exchange ended.
  QCoro::Task<> untilData();

  bool isFinished() const { return finished_; }
  // Aborts the transfer and records why; the first reason wins. Nothing once finished.
  void abortWith(HttpFailureKind kind);
  // The reader of a stream gave up: abort without a failure.
  void stopReading();
  bool readingStopped() const { return readingStopped_; }

  // After the end: the failure, or none when the server answered (its status decides).
  std::optional<HttpFailureKind> failureKind() const;
  // Qt's error code name, for HttpException::detail.
  QString failureDetail() const;

  const HttpRequest& request() const { return request_; }
  // Status, reason and headers.
  HttpResponse head() const;
  QByteArray readAvailable();

 private:
  Completer<>::Awaiter change();
  void notify();
  void onExpired(HttpFailureKind kind);
  void onFinished();

  std::shared_ptr<HttpClient::Core> core_;
  HttpRequest request_;
  QByteArray body_;
  TransferDeadlines deadlines_;
  QPointer<QNetworkReply> reply_;
  QObject context_;  // connections to the reply live as long as this exchange
  HttpCancelToken::ListenerId cancelListener_ = 0;
  std::optional<Completer<>> waiter_;
  std::optional<HttpFailureKind> abortReason_;
  HttpFailureKind phaseTimeoutKind_ = HttpFailureKind::connectionTimeout;
  bool sawSslErrors_ = false;
  bool head_ = false;
  bool finished_ = false;
  bool readingStopped_ = false;
};

}  // namespace detail
}  // namespace quillmarsh
