#pragma once
// One exchange on the wire: an HTTP/1.1 request over a connection that serves one exchange at a
// time (a QTcpSocket or a QSslSocket on the caller's thread), the answer parsed here, its
// deadlines, and why it ended.
// Waiters are always resumed from the event loop, never from inside a Qt signal or a cancel()
// call, so that a caller may drop the client or the stream as soon as it resumes.
//
// Idempotent requests (GET, HEAD, PUT, DELETE) keep their connection alive for the next one to
// the same origin; a kept-alive connection found dead before any byte of the answer is replaced
// once by a fresh one. POST, PATCH and the rest always go on a fresh connection of their own,
// with "Connection: close", and are never sent twice.
//
// Why not QNetworkAccessManager: it parses on a thread of its own that a flooding server keeps
// busy past any abort (stalling every other request of the manager), it resends a POST when the
// connection closes, it takes 1xx heads, corrupt or oversized gzip bodies and malformed framing
// for answers, and it buffers a body without bound. Owning the connection makes every one of
// those a failure the layer decides.

#include <memory>
#include <optional>

#include <QObject>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QUrl>

#include "http_wire.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/http/http_client.h"
#include "transfer_deadlines.h"

namespace quillmarsh {

// What the client and its exchanges share; exchanges keep it alive.
class HttpClient::Core {
 public:
  Core(HttpClientOptions options, Clock& clock);
  ~Core();

  void close();

  HttpClientOptions options;
  Clock& clock;
  // The TLS configuration of every connection: verification on, the system's roots and the
  // options' extra CAs trusted.
  QSslConfiguration tls;
  std::vector<std::shared_ptr<HttpInterceptor>> interceptors;
  bool closed = false;
  std::vector<detail::HttpExchange*> live;

  // Kept-alive connections waiting for the next idempotent request to their origin. One that
  // the server closes, or that receives anything while idle, is dropped.
  std::unique_ptr<QTcpSocket> takeIdle(const QString& origin);
  void keepIdle(const QString& origin, std::unique_ptr<QTcpSocket> socket);

 private:
  struct IdleConnection;
  void dropIdle(IdleConnection* connection);
  std::vector<std::unique_ptr<IdleConnection>> idle_;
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

  // Resume once the final response head (status and headers) arrived, or the exchange ended.
  QCoro::Task<> untilHead();
  // Resume once the exchange ended.
  QCoro::Task<> untilFinished();
  // Resume once body bytes are waiting, or the exchange ended.
  QCoro::Task<> untilData();

  bool isFinished() const { return finished_; }
  // Aborts the transfer and records why; the first reason wins. Nothing once finished.
  void abortWith(HttpFailureKind kind, QString detail = {});
  // The reader of a stream gave up: abort without a failure.
  void stopReading();
  bool readingStopped() const { return readingStopped_; }

  // After the end: the failure, or none when the server answered (its status decides).
  std::optional<HttpFailureKind> failureKind() const { return failure_; }
  // A short note on the failure, free of URLs.
  QString failureDetail() const { return detail_; }

  const HttpRequest& request() const { return request_; }
  // Status, reason and headers of the final answer.
  HttpResponse head() const;
  // The decoded body bytes received and not yet read.
  QByteArray readAvailable();

 private:
  Completer<>::Awaiter change();
  void notify();
  void connectHop(bool fresh = false);
  void wire(QTcpSocket* socket);
  bool keepsAlive() const;
  void onConnected();
  void writeMore();
  void onReadyRead();
  void onSocketError(QAbstractSocket::SocketError error);
  void pump();
  // Called when the parser saw the final head: follows a redirect, refuses it, or delivers the
  // head.
  void onHead();
  void followRedirect();
  void complete();
  void dropSocket();
  // The low-speed limit's check at the end of each window.
  void checkPace();
  // Whether the peer ended the connection with a reset rather than a FIN (Linux only; elsewhere
  // never known, and a close is taken as a FIN).
  bool peerReset() const;
  void watchForReset();
  void stopWatchingForReset();

  std::shared_ptr<HttpClient::Core> core_;
  HttpRequest request_;
  // What goes on the wire for the present hop (redirects change it).
  QUrl url_;
  QByteArray method_;
  HttpHeaders headers_;
  QByteArray body_;
  qsizetype bodyWritten_ = 0;
  int redirects_ = 0;

  std::optional<TransferDeadlines> deadlines_;
  // The whole exchange's deadline, across redirects.
  Timer overall_;
  // The low-speed limit's windows, from the head on; bytes of the body taken in this window.
  Timer pace_;
  qint64 paceBytes_ = 0;
  // A second descriptor of the present connection: Qt closes its own when the peer ends the
  // connection (reset or FIN alike), this one still tells the two apart then.
  int resetWatch_ = -1;
  std::unique_ptr<QTcpSocket> socket_;
  QObject context_;  // connections to the socket live as long as this exchange
  ResponseParser parser_;
  HttpCancelToken::ListenerId cancelListener_ = 0;
  std::optional<Completer<>> waiter_;
  std::optional<HttpFailureKind> failure_;
  QString detail_;
  bool remoteClosed_ = false;
  // The TLS peer sent close_notify before it closed.
  bool closeNotified_ = false;
  // The present hop runs on a kept-alive connection of an earlier exchange.
  bool reused_ = false;
  bool sawSslErrors_ = false;
  bool head_ = false;
  bool finished_ = false;
  bool readingStopped_ = false;
};

}  // namespace detail
}  // namespace quillmarsh
