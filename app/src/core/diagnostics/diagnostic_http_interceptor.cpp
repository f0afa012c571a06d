/*
 * Turns the hook calls of an HTTP exchange into log entries that share a correlation id. The
 * request hook stamps a start time and an id into the request's extra values; the response and
 * failure hooks reach the same request again and read both back, so no table of open requests is
 * needed. One private writer makes the entries and names the operation from the path alone.
 */
#include "core/diagnostics/diagnostic_http_interceptor.h"

#include <any>
#include <string_view>
#include <utility>

#include <QSet>
#include <QStringList>
#include <QUrl>

namespace quillmarsh {

namespace {

// Both travel in the request's `extra` into its response and its failure.
constexpr char kStartedKey[] = "diagnostics.started";
constexpr char kRequestIdKey[] = "diagnostics.requestId";
constexpr int kMaxSegments = 12;

// Compared exactly, so "V2" is shown as ":id". A word added here becomes readable in the log, so
// it must not be one that can identify an account or a person.
const QSet<QString>& knownSegments() {
  static const QSet<QString> segments = {
      "v1",       "v2",         "accounts",   "users",     "user_auth",    "recovery", "devices",
      "vmboxes",  "messages",   "media",      "raw",       "contacts",     "queues",   "agents",
      "three-way", "operations", "participants", "consult", "merge",       "cancel",   "documents",
      "databases", "projects",  "companies",  "avatars"};
  return segments;
}

// Null when the key is absent or the stored value is not exactly a T: any_cast on a pointer does
// not throw. Callers must check the result.
template <typename T>
const T* extraOf(const HttpRequest& request, const char* key) {
  const auto found = request.extra.find(key);
  return found == request.extra.end() ? nullptr : std::any_cast<T>(&found->second);
}

QString methodOf(const HttpRequest& request) {
  return QString::fromLatin1(request.method);
}

}  // namespace

DiagnosticHttpInterceptor::DiagnosticHttpInterceptor(QString tag, AppLog& log, Clock& clock)
    : tag_(std::move(tag)), log_(log), clock_(clock) {}

QString DiagnosticHttpInterceptor::operationName(const HttpRequest& request) const {
  // The path's segments as a URL gives them: without the leading "/", empty ones kept.
  QString path = request.url().path(QUrl::FullyEncoded);
  if (path.startsWith(u'/')) path.remove(0, 1);
  QStringList shown;
  if (!path.isEmpty()) {
    // "/v1//media/" splits into "v1", "", "media" and "", and is shown as "/v1/:id/media/:id",
    // since an empty segment is no known word.
    const QStringList segments = path.split(u'/');
    for (qsizetype i = 0; i < segments.size() && i < kMaxSegments; ++i) {
      const QString segment = QUrl::fromPercentEncoding(segments[i].toLatin1());
      shown << (knownSegments().contains(segment) ? segment : QStringLiteral(":id"));
    }
  }
  return tag_ + QStringLiteral(" /") + shown.join(u'/');
}

// Returns 0 when the request carries no start time. The cast drops the fraction: 1,999
// microseconds give 1 ms.
std::int64_t DiagnosticHttpInterceptor::elapsedMs(const HttpRequest& request) const {
  const auto* started = extraOf<Micros>(request, kStartedKey);
  if (!started) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.elapsed() - *started).count();
}

void DiagnosticHttpInterceptor::write(LogSeverity severity, const HttpRequest& request,
                                      const QString& message) const {
  LogDetails details;
  details.operation = operationName(request);
  // Without a stored id the entry is still written, only uncorrelated.
  if (const auto* id = extraOf<QString>(request, kRequestIdKey)) details.correlationId = *id;
  log_.write(severity, LogSource::network, message, details);
}

QCoro::Task<HttpDecision> DiagnosticHttpInterceptor::onRequest(HttpRequest& request) {
  // Both values must be in place before the write below, which reads the id back from the request.
  request.extra[kStartedKey] = clock_.elapsed();
  request.extra[kRequestIdKey] = tag_ + u'-' + QString::number(++counter_);
  write(LogSeverity::debug, request, methodOf(request) + QStringLiteral(" started"));
  co_return HttpDecision::next();
}

QCoro::Task<HttpDecision> DiagnosticHttpInterceptor::onResponse(HttpResponse& response) {
  const HttpRequest& request = response.request;
  write(LogSeverity::debug, request,
        QStringLiteral("%1 HTTP %2; elapsed=%3ms")
            .arg(methodOf(request))
            .arg(response.statusCode)
            .arg(elapsedMs(request)));
  co_return HttpDecision::next();
}

QCoro::Task<HttpDecision> DiagnosticHttpInterceptor::onError(HttpException& failure) {
  const HttpRequest& request = failure.request();
  const std::string_view kind = httpFailureKindName(failure.kind());
  const auto status = failure.statusCode();
  // The failure itself is not logged: only its kind and status, which name no URL.
  write(failure.kind() == HttpFailureKind::cancel ? LogSeverity::debug : LogSeverity::error, request,
        QStringLiteral("%1 %2 HTTP %3 ; elapsed=%4ms")
            .arg(methodOf(request),
                 QString::fromLatin1(kind.data(), qsizetype(kind.size())),
                 status ? QString::number(*status) : QStringLiteral("unavailable"))
            .arg(elapsedMs(request)));
  co_return HttpDecision::next();
}

}  // namespace quillmarsh
