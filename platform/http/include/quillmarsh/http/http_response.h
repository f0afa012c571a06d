#pragma once
// What came back: status, headers and the body in the form the request asked for.

#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>

#include "quillmarsh/core/json.h"
#include "quillmarsh/http/http_request.h"

namespace quillmarsh {

namespace detail {
class HttpExchange;
}

// The body of a response of type `stream`, read chunk by chunk. The receive time-out applies to
// every wait for data; cancelling the request's token aborts the transfer. Dropping the stream
// (its last copy) aborts an unfinished transfer.
class HttpBodyStream {
 public:
  explicit HttpBodyStream(std::shared_ptr<detail::HttpExchange> exchange);
  ~HttpBodyStream();
  HttpBodyStream(const HttpBodyStream&) = delete;
  HttpBodyStream& operator=(const HttpBodyStream&) = delete;

  // The next chunk, or none at the end of the body and after cancel(). A failure of the transfer
  // (receive time-out, cancel of the token, connection error) is raised as HttpException. Failures
  // here come after the response was delivered and do not pass the interceptors again.
  QCoro::Task<std::optional<QByteArray>> next();

  // Stops reading and aborts the transfer; next() then gives none.
  void cancel();

 private:
  std::shared_ptr<detail::HttpExchange> exchange_;
};

struct HttpResponse {
  // The request as it was sent (after the request interceptors), with its `extra` data.
  HttpRequest request{};
  int statusCode = 0;
  QByteArray reasonPhrase{};
  HttpHeaders headers{};
  // The raw body (types json and bytes; empty for stream).
  QByteArray body{};
  // Type json: the parsed body; null for an empty body. A body that is not JSON, or nests deeper
  // than the parser's bound, fails an accepted answer (badResponse); in a refused answer's
  // failure it is kept here as a JSON string. Callers check the shape they need (is_object()).
  Json data{};
  // Type stream: the body.
  std::shared_ptr<HttpBodyStream> stream{};
};

}  // namespace quillmarsh
