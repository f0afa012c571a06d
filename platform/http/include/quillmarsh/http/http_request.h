#pragma once
// What a caller sends: method, path, query, headers, body and the options of one exchange. The
// client fills the blanks (base URL, default headers, time-outs, status rule) before the
// interceptors see the request, so every interceptor sees what will go on the wire.

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/http/http_cancel_token.h"

namespace quillmarsh {

// Header fields in the order they were set; names compare without regard to case.
class HttpHeaders {
 public:
  using Field = std::pair<QByteArray, QByteArray>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Replaces every field of that name (keeping the first one's place) or appends.
  void set(const QByteArray& name, const QByteArray& value);
  // Appends a field even when one of that name exists (responses may repeat a field).
  void add(const QByteArray& name, const QByteArray& value);
  void remove(const QByteArray& name);
  bool contains(const QByteArray& name) const;
  // The first field of that name.
  std::optional<QByteArray> value(const QByteArray& name) const;

  const QList<Field>& fields() const { return fields_; }
  bool isEmpty() const { return fields_.isEmpty(); }

 private:
  QList<Field> fields_;
};

// Query parameters in order; keys and values are percent-encoded when the URL is built.
using HttpQuery = QList<std::pair<QString, QString>>;

// A form body ("application/x-www-form-urlencoded"), fields in order.
struct HttpFormFields {
  QList<std::pair<QString, QString>> fields;
};

// No body, a JSON value (sent compact, key order kept), raw bytes, or a form.
using HttpBody = std::variant<std::monostate, Json, QByteArray, HttpFormFields>;

enum class HttpResponseType {
  json,    // the body is read whole and parsed into HttpResponse::data
  bytes,   // the body is read whole into HttpResponse::body
  stream,  // the response is returned once its head arrives; the body is read from a stream
};

// The slowest a body may come once its head is in: fewer than `bytesPerSecond` on average over a
// `window` (measured window after window, from the head on) fails the exchange as
// receiveTimeout. A stream's reader that has not taken what arrived is its own pace, not the
// network's: a window in which the stream waits for its reader does not count.
struct HttpLowSpeedLimit {
  qint64 bytesPerSecond = 0;
  Micros window{0};
};

// Which statuses count as success; the default is 200..299.
using HttpStatusRule = std::function<bool(int status)>;

struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(QByteArray method, QString path);

  QByteArray method = "GET";
  // With a base URL: a path starting with "/", joined to it as text ("https://host:8443/v2" +
  // "/accounts/a1"); nothing in it may change the base's scheme, host or port. Without a base URL:
  // an absolute "http:" or "https:" URL.
  QString path;
  HttpQuery queryParameters;
  HttpHeaders headers;
  HttpBody body;
  HttpResponseType responseType = HttpResponseType::json;

  // When a time-out is unset, the client's applies. A zero or negative duration means no limit.
  std::optional<Micros> connectTimeout;
  std::optional<Micros> sendTimeout;
  std::optional<Micros> receiveTimeout;
  // The whole exchange, from the start to the last byte of the answer (a stream's too),
  // redirects included: a server that sends a byte inside every receive time-out cannot keep
  // it alive past this. When it is unset, the client's applies, and when the client has none,
  // exchangeDeadline() of the other limits. An exchange past it fails as receiveTimeout.
  std::optional<Micros> overallTimeout;
  // When it is unset, the client's applies; when the client has none either, no pace is asked
  // for.
  std::optional<HttpLowSpeedLimit> lowSpeedLimit;
  std::optional<bool> followRedirects;
  std::optional<bool> followRedirectsToOtherOrigins;
  // The largest answer of type json or bytes that is taken; when it is unset, the client's.
  std::optional<qint64> maxResponseBytes;
  HttpStatusRule validateStatus;

  // Cancelling it aborts this request (and every other request made with the same token).
  HttpCancelToken cancelToken;

  // Filled from the client's options when empty.
  QString baseUrl;

  // Interceptors' own data about this request (a stopwatch, a request id). It travels with the
  // request into its response and its failure; nothing here is sent.
  std::map<std::string, std::any> extra;

  // The full URL: base URL and path joined, then the query parameters. Invalid (empty) when the
  // path is refused (urlProblem()).
  QUrl url() const;
  // Why the path is refused, as a sentence free of the URL; none when it is taken.
  std::optional<QString> urlProblem() const;

  // For building a request in one expression:
  //   HttpRequest("GET", "/accounts/a1/vmboxes").withQuery({{"paginate", "true"}})
  HttpRequest& withQuery(HttpQuery query);
  HttpRequest& withHeader(const QByteArray& name, const QByteArray& value);
  HttpRequest& withBody(HttpBody body);
  HttpRequest& withResponseType(HttpResponseType type);
  HttpRequest& withCancelToken(HttpCancelToken token);
  HttpRequest& withSendTimeout(Micros limit);
  HttpRequest& withReceiveTimeout(Micros limit);
  HttpRequest& withOverallTimeout(Micros limit);
  HttpRequest& withLowSpeedLimit(HttpLowSpeedLimit limit);
  HttpRequest& withFollowRedirects(bool follow);
  HttpRequest& withValidateStatus(HttpStatusRule rule);
};

}  // namespace quillmarsh
