#pragma once
// The HTTP client every REST client of the application is built on: its own HTTP/1.1
// connections (not QNetworkAccessManager; http_exchange.h says why), a base URL, default headers,
// connect / send / receive time-outs run on the Clock, scoped cancellation and an interceptor
// chain.
//
//   HttpClientOptions options;
//   options.baseUrl = "https://api.example:8443/v2";
//   options.connectTimeout = 15s;
//   options.sendTimeout = 15s;
//   options.receiveTimeout = 25s;
//   options.headers = {{"Accept", "application/json"}};
//   HttpClient client(options);
//   client.addInterceptor(std::make_shared<SomeInterceptor>());
//   HttpResponse answer = co_await client.send(
//       HttpRequest("PUT", "/user_auth").withBody(Json{{"data", ...}}));
//   // answer.data is the parsed JSON body; a status outside 200..299 raises HttpException
//   // (kind badResponse, with the response and its body).
//
// A connection serves one exchange at a time (HTTP/1.1 on the caller's thread), so a server that
// floods or stalls holds up nothing but its own exchange. Idempotent requests (GET, HEAD, PUT,
// DELETE) reuse a kept-alive connection to the same origin and go once more on a fresh one when
// the server closed it before answering; every other method goes on a fresh connection of its own
// and is never sent twice.
//
// Time-outs: the overall time-out bounds the whole exchange (a server that drips one byte inside
// every receive time-out fails at it with receiveTimeout); the connect time-out runs from the
// start until the connection (with its TLS handshake) is up; the send time-out between pieces of
// the request going out to the network (the whole body, not just what was buffered); the receive
// time-out from the end of the request to the first byte of the answer and between bytes
// arriving from the network, and it also bounds the whole head (status line and header fields),
// however it drips. A low-speed limit bounds the pace of a body (a stream's above all, whose
// length no deadline can know). Each client sets the deadline that fits what it fetches:
// jsonDeadline() for a REST call or a page, exchangeDeadline() for a download bounded by its size.
// A close-delimited body cut by a TCP reset is a truncation (connectionError), as is one over
// TLS that ends without close_notify.
//
// Hostile servers: an accepted json or bytes answer larger than `maxResponseBytes` (on the wire
// or inflated) fails with responseTooLarge; a refused answer keeps the first 64 KiB of its body;
// a stream's reader sets its pace (at most 1 MiB waits for it). Malformed or cut framing (over
// TLS, a body delimited by the close that ends without close_notify too), a corrupt gzip body
// and an unexpected 101 fail; interim 1xx answers are skipped. A header value with a control
// character other than a tab is refused before anything is sent. Redirects are
// followed (at most `maxRedirects`) only to the same scheme, host and port; one elsewhere is a
// badResponse with its status and Location, unless `followRedirectsToOtherOrigins` is set, and
// then only Accept, Accept-Language and User-Agent go along and never a body.
//
// TLS verification is always on. Certificates in `extraCaCertificates` are trusted in addition
// to the system's (a test's own CA); there is no way to switch verification off.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/http/http_exception.h"
#include "quillmarsh/http/http_interceptor.h"
#include "quillmarsh/http/http_request.h"
#include "quillmarsh/http/http_response.h"

namespace quillmarsh {

struct HttpClientOptions {
  // Joined before every relative path (a "/" at the joint is not doubled).
  QString baseUrl{};
  // A time-out that is unset, zero or negative sets no limit.
  std::optional<Micros> connectTimeout{};
  std::optional<Micros> sendTimeout{};
  std::optional<Micros> receiveTimeout{};
  // The time-out of the whole exchange (see HttpRequest::overallTimeout); when it is unset, the
  // deadline is exchangeDeadline().
  std::optional<Micros> overallTimeout{};
  // The slowest pace a body may come at (see HttpLowSpeedLimit); when it is unset, no pace is
  // asked for.
  std::optional<HttpLowSpeedLimit> lowSpeedLimit{};
  // Sent with every request unless the request sets a field of the same name.
  HttpHeaders headers{};
  // Which statuses count as success; the default is 200..299.
  HttpStatusRule validateStatus{};
  bool followRedirects = true;
  // At most this many redirects are followed.
  int maxRedirects = 5;
  // While this is off, a redirect to another scheme, host or port is refused (badResponse).
  bool followRedirectsToOtherOrigins = false;
  // The largest json or bytes answer taken, counted on the wire and after inflating.
  qint64 maxResponseBytes = 8 << 20;
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked before every new connection (a kept-alive one has been verified already):
  // its answer stands in for `extraCaCertificates`, so that a CA file put right on disk counts
  // from the next connection on.
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};
};

// The default status rule: 200..299.
bool isSuccessStatus(int status);

// The slowest pace at which an answer is still taken: 16 KiB a second (128 kbit/s).
inline constexpr qint64 kSlowestBytesPerSecond = 16 * 1024;

// The overall deadline of a request whose own limits are given: the connect, send and receive
// time-outs, and the time to take a body of `bodyBytes` and the largest answer allowed
// (`maxResponseBytes`) at the slowest pace. None without a receive time-out (a caller that
// waits for ever asked for that).
std::optional<Micros> exchangeDeadline(std::optional<Micros> connectTimeout,
                                       std::optional<Micros> sendTimeout,
                                       std::optional<Micros> receiveTimeout,
                                       qint64 maxResponseBytes, qint64 bodyBytes = 0);

// How much longer than its receive time-out a JSON exchange (a REST call, one page of a list)
// may take in all, and the most it may take whatever its time-outs.
inline constexpr Micros kJsonDeadlineMargin = std::chrono::seconds(5);
inline constexpr Micros kJsonDeadlineCeiling = std::chrono::seconds(30);

// The overall deadline of a JSON exchange: its receive time-out and the margin, at most the
// ceiling. The connection and the request come out of the same budget.
Micros jsonDeadline(Micros receiveTimeout);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}, Clock& clock = Clock::system());
  // Aborts every request in flight (they fail with cancel).
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const;

  // Interceptors run in the order they were added; a request takes the chain as it is when the
  // request starts.
  void addInterceptor(std::shared_ptr<HttpInterceptor> interceptor);

  // Sends one request through the interceptor chain. Raises HttpException on failure (other
  // exceptions only when an interceptor raises them).
  QCoro::Task<HttpResponse> send(HttpRequest request);

  // Aborts every request in flight; every later request fails with cancel. Idempotent.
  void close();
  bool isClosed() const;

  // The options of `request` completed from the client's, as send() completes them before the
  // interceptors run.
  HttpRequest compose(HttpRequest request) const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quillmarsh
