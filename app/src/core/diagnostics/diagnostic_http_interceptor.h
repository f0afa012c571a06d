#pragma once
// The interceptor every HTTP client of the application puts into its chain, with its tag
// ("kazoo", "firebase", "conference"): each request, response and failure becomes a log entry of
// source network without the URL, a header or a body.
//
//   client.addInterceptor(std::make_shared<DiagnosticHttpInterceptor>("kazoo"));
//
// Request ids are the tag and a counter ("kazoo-1", "kazoo-2", ...) and reach the log only as
// correlation ids (hashed). The operation name keeps the path segments of the known API words and
// shows every other segment as ":id": a request for a user of an account is logged as
// "kazoo /v2/accounts/:id/users/:id". Requests, responses and cancels are debug entries (written
// while detailed capture is on); every other failure is an error entry. The hooks pass every
// value on unchanged.

#include <cstdint>

#include <QString>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/http/http_interceptor.h"

namespace quillmarsh {

class DiagnosticHttpInterceptor : public HttpInterceptor {
 public:
  // `clock` times the requests; give the client's.
  explicit DiagnosticHttpInterceptor(QString tag, AppLog& log = AppLog::instance(),
                                     Clock& clock = Clock::system());

  QCoro::Task<HttpDecision> onRequest(HttpRequest& request) override;
  QCoro::Task<HttpDecision> onResponse(HttpResponse& response) override;
  QCoro::Task<HttpDecision> onError(HttpException& failure) override;

  // `tag`, " /" and the first 12 segments of the URL's path, each kept when it is a known API
  // word and ":id" otherwise.
  QString operationName(const HttpRequest& request) const;

  const QString& tag() const { return tag_; }

 private:
  void write(LogSeverity severity, const HttpRequest& request, const QString& message) const;
  std::int64_t elapsedMs(const HttpRequest& request) const;

  QString tag_;
  AppLog& log_;
  Clock& clock_;
  std::int64_t counter_ = 0;
};

}  // namespace quillmarsh
