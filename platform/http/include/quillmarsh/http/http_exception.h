#pragma once
// A failed exchange, with the kind callers tell apart. Its text names the kind, the status and
// Qt's error code only: never the URL, a header or the body, so that it may be logged.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <QString>

#include "quillmarsh/http/http_request.h"
#include "quillmarsh/http/http_response.h"

namespace quillmarsh {

enum class HttpFailureKind {
  connectionTimeout,  // the connection (and TLS handshake) did not come up in time
  sendTimeout,        // the request body stopped going out
  receiveTimeout,     // no answer, or the answer stopped arriving
  badCertificate,     // the server's certificate failed verification
  badResponse,        // a status the request does not accept, or an answer that breaks HTTP
  responseTooLarge,   // the answer grew past the request's size limit
  cancel,             // the request's token was cancelled, or the client closed
  connectionError,    // refused, reset, unreachable, name not found, an answer cut short
  unknown,            // anything else (bad URL, protocol failure, redirect loop)
};

// "connectionTimeout", "sendTimeout", ... as logs and diagnostics name the kinds.
std::string_view httpFailureKindName(HttpFailureKind kind);

class HttpException : public std::runtime_error {
 public:
  HttpException(HttpFailureKind kind, HttpRequest request,
                std::optional<HttpResponse> response = std::nullopt, QString detail = {});

  HttpFailureKind kind() const { return kind_; }
  // The request as sent, with the interceptors' `extra` data.
  const HttpRequest& request() const { return request_; }
  HttpRequest& request() { return request_; }
  // The answer, when one arrived (always for a refused status; a malformed answer may have none).
  // Copies of the exception share it: copying is cheap whatever the server sent.
  const std::optional<HttpResponse>& response() const { return *response_; }
  std::optional<int> statusCode() const;
  // A short technical note (Qt's error code name); free of URLs.
  const QString& detail() const { return detail_; }

  bool isTimeout() const;

 private:
  HttpFailureKind kind_;
  HttpRequest request_;
  std::shared_ptr<const std::optional<HttpResponse>> response_;
  QString detail_;
};

}  // namespace quillmarsh
