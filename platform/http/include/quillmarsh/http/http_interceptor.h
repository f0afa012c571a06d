#pragma once
// Interceptors see every request, response and failure of a client, in the order they were added.
//
//   class TraceInterceptor : public HttpInterceptor {
//     QCoro::Task<HttpDecision> onRequest(HttpRequest& request) override {
//       request.extra["trace.id"] = nextId();
//       request.headers.set("X-Trace", ...);
//       co_return HttpDecision::next();
//     }
//     QCoro::Task<HttpDecision> onError(HttpException& failure) override {
//       log(failure.kind(), failure.statusCode(), failure.request().extra);
//       co_return HttpDecision::next();
//     }
//   };
//
// The three chains:
// - request: each hook may change the request in place. next() goes on (after the last hook the
//   request is sent); resolve(response) answers it without the network, and the response goes
//   through the response chain; reject(failure) sends the failure through the error chain.
// - response (a status the request accepts): next() goes on with the response as changed;
//   resolve(response) ends the chain with that response; reject(failure) sends the failure
//   through the error chain.
// - error (a bad status, a time-out, a cancel, ...): next() goes on with the failure as changed;
//   resolve(response) recovers: the request succeeds with that response; reject(failure) ends the
//   chain with that failure. After the last hook the failure reaches the caller.
// An HttpException thrown by a hook counts as reject(failure); any other exception reaches the
// caller unchanged.

#include <utility>
#include <variant>

#include <QCoro/QCoroTask>

#include "quillmarsh/http/http_exception.h"
#include "quillmarsh/http/http_request.h"
#include "quillmarsh/http/http_response.h"

namespace quillmarsh {

class HttpDecision {
 public:
  static HttpDecision next() { return HttpDecision(std::monostate{}); }
  static HttpDecision resolve(HttpResponse response) { return HttpDecision(std::move(response)); }
  static HttpDecision reject(HttpException failure) { return HttpDecision(std::move(failure)); }

  bool isNext() const { return std::holds_alternative<std::monostate>(value_); }
  bool isResolve() const { return std::holds_alternative<HttpResponse>(value_); }
  bool isReject() const { return std::holds_alternative<HttpException>(value_); }
  HttpResponse& response() { return std::get<HttpResponse>(value_); }
  HttpException& failure() { return std::get<HttpException>(value_); }

 private:
  explicit HttpDecision(std::variant<std::monostate, HttpResponse, HttpException> value)
      : value_(std::move(value)) {}
  std::variant<std::monostate, HttpResponse, HttpException> value_;
};

class HttpInterceptor {
 public:
  virtual ~HttpInterceptor() = default;
  // Each default passes its value on unchanged.
  virtual QCoro::Task<HttpDecision> onRequest(HttpRequest& request);
  virtual QCoro::Task<HttpDecision> onResponse(HttpResponse& response);
  virtual QCoro::Task<HttpDecision> onError(HttpException& failure);
};

}  // namespace quillmarsh
