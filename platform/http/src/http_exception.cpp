/*
 * Turns a failed exchange into a throwable error. The kind's fixed name, the status and the detail
 * are joined once into the what() text, while the parts stay on the object for callers that branch
 * on them.
 */
#include "quillmarsh/http/http_exception.h"

#include <string>

namespace quillmarsh {

std::string_view httpFailureKindName(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::connectionTimeout:
      return "connectionTimeout";
    case HttpFailureKind::sendTimeout:
      return "sendTimeout";
    case HttpFailureKind::receiveTimeout:
      return "receiveTimeout";
    case HttpFailureKind::badCertificate:
      return "badCertificate";
    case HttpFailureKind::badResponse:
      return "badResponse";
    case HttpFailureKind::responseTooLarge:
      return "responseTooLarge";
    case HttpFailureKind::cancel:
      return "cancel";
    case HttpFailureKind::connectionError:
      return "connectionError";
    // Shares the return after the switch with values outside the enumerators.
    case HttpFailureKind::unknown:
      break;
  }
  return "unknown";
}

namespace {

std::string describe(HttpFailureKind kind, const std::optional<HttpResponse>& response,
                     const QString& detail) {
  std::string text = "HTTP ";
  text += httpFailureKindName(kind);
  if (response) text += " (status " + std::to_string(response->statusCode) + ")";
  if (!detail.isEmpty()) text += " (" + detail.toStdString() + ")";
  return text;
}

}  // namespace

// The base is initialised before the members, so describe() reads response and detail before they
// are moved from. Copies of the exception share one response.
HttpException::HttpException(HttpFailureKind kind, HttpRequest request,
                             std::optional<HttpResponse> response, QString detail)
    : std::runtime_error(describe(kind, response, detail)),
      kind_(kind),
      request_(std::move(request)),
      response_(std::make_shared<const std::optional<HttpResponse>>(std::move(response))),
      detail_(std::move(detail)) {}

// Empty only without a response; HttpBodyStream::next() passes one even when no head arrived.
std::optional<int> HttpException::statusCode() const {
  if (!*response_) return std::nullopt;
  return (*response_)->statusCode;
}

// The overall deadline and the low-speed limit also end as receiveTimeout, so they count here.
bool HttpException::isTimeout() const {
  return kind_ == HttpFailureKind::connectionTimeout || kind_ == HttpFailureKind::sendTimeout ||
         kind_ == HttpFailureKind::receiveTimeout;
}

}  // namespace quillmarsh
