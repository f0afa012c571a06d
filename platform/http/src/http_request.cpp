/*
 * Holds what a caller asks for and turns it into the URL that goes on the wire. The with...
 * setters change the request in place and return it, so calls can be chained. url() and
 * urlProblem() both rest on joined(): where it refuses a path, the first gives an empty URL and
 * the second a sentence saying why. Header fields are a list in insertion order whose names match
 * without regard to case.
 */
#include "quillmarsh/http/http_request.h"

#include "http_wire.h"

namespace quillmarsh {

namespace {

bool sameName(const QByteArray& a, const QByteArray& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isAbsoluteHttpUrl(const QString& path) {
  return path.startsWith(QLatin1String("http:"), Qt::CaseInsensitive) ||
         path.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
}

// Escapes separators too, so a key or value cannot split the query: "a&b=c" becomes "a%26b%3Dc".
QString encodeComponent(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Base and path joined as text, or none when the path could take the request elsewhere: with a
// base URL, a path starts with "/" (so that nothing in it can reach the authority), and what the
// joined text parses to has the base's scheme, host and port. Without a base URL the path is the
// whole (http: or https:) URL.
std::optional<QString> joined(const QString& baseUrl, const QString& path) {
  if (baseUrl.isEmpty()) {
    if (!isAbsoluteHttpUrl(path)) return std::nullopt;
    return path;
  }
  if (!path.startsWith(QLatin1Char('/'))) return std::nullopt;
  QString text = baseUrl.endsWith(QLatin1Char('/')) ? baseUrl + path.mid(1) : baseUrl + path;
  if (!detail::sameOrigin(QUrl(text, QUrl::TolerantMode), QUrl(baseUrl, QUrl::TolerantMode))) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Goes through set(), so a name listed twice keeps its first place and its last value.
HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) {
  for (const auto& [name, value] : fields) set(name, value);
}

// Leaves exactly one field of this name. The first match keeps its place and spelling, and later
// matches are erased: A:1, B:2, a:3 after setting "a" to 9 is A:9, B:2.
void HttpHeaders::set(const QByteArray& name, const QByteArray& value) {
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = value;
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.append({name, value});
}

// Keeps earlier fields of the same name, of which value() still returns the first.
void HttpHeaders::add(const QByteArray& name, const QByteArray& value) {
  fields_.append({name, value});
}

void HttpHeaders::remove(const QByteArray& name) {
  fields_.removeIf([&](const Field& field) { return sameName(field.first, name); });
}

bool HttpHeaders::contains(const QByteArray& name) const { return value(name).has_value(); }

std::optional<QByteArray> HttpHeaders::value(const QByteArray& name) const {
  for (const auto& field : fields_) {
    if (sameName(field.first, name)) return field.second;
  }
  return std::nullopt;
}

HttpRequest::HttpRequest(QByteArray method_, QString path_)
    : method(std::move(method_)), path(std::move(path_)) {}

HttpRequest& HttpRequest::withQuery(HttpQuery query) {
  queryParameters = std::move(query);
  return *this;
}

HttpRequest& HttpRequest::withHeader(const QByteArray& name, const QByteArray& value) {
  headers.set(name, value);
  return *this;
}

HttpRequest& HttpRequest::withBody(HttpBody value) {
  body = std::move(value);
  return *this;
}

HttpRequest& HttpRequest::withResponseType(HttpResponseType type) {
  responseType = type;
  return *this;
}

HttpRequest& HttpRequest::withCancelToken(HttpCancelToken token) {
  cancelToken = std::move(token);
  return *this;
}

HttpRequest& HttpRequest::withSendTimeout(Micros limit) {
  sendTimeout = limit;
  return *this;
}

HttpRequest& HttpRequest::withReceiveTimeout(Micros limit) {
  receiveTimeout = limit;
  return *this;
}

HttpRequest& HttpRequest::withOverallTimeout(Micros limit) {
  overallTimeout = limit;
  return *this;
}

HttpRequest& HttpRequest::withLowSpeedLimit(HttpLowSpeedLimit limit) {
  lowSpeedLimit = limit;
  return *this;
}

HttpRequest& HttpRequest::withFollowRedirects(bool follow) {
  followRedirects = follow;
  return *this;
}

HttpRequest& HttpRequest::withValidateStatus(HttpStatusRule rule) {
  validateStatus = std::move(rule);
  return *this;
}

QUrl HttpRequest::url() const {
  std::optional<QString> base = joined(baseUrl, path);
  if (!base) return QUrl();
  QString text = std::move(*base);
  if (!queryParameters.isEmpty()) {
    QStringList pairs;
    for (const auto& [key, value] : queryParameters) {
      pairs.append(encodeComponent(key) + QLatin1Char('=') + encodeComponent(value));
    }
    // A "#" ends the query, so the parameters go in before it. "/s?a=1#top" with b=2 becomes
    // "/s?a=1&b=2#top"; without the "?" they would start with one.
    const qsizetype fragment = text.indexOf(QLatin1Char('#'));
    const QString head = fragment < 0 ? text : text.left(fragment);
    const QString tail = fragment < 0 ? QString() : text.mid(fragment);
    text = head + (head.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) +
           pairs.join(QLatin1Char('&')) + tail;
  }
  return QUrl(text, QUrl::TolerantMode);
}

// Tests in the same order as joined(), so a refusal added there needs its sentence here.
std::optional<QString> HttpRequest::urlProblem() const {
  if (baseUrl.isEmpty()) {
    if (isAbsoluteHttpUrl(path)) return std::nullopt;
    return QStringLiteral("A request without a base URL needs an absolute http or https URL.");
  }
  if (!path.startsWith(QLatin1Char('/'))) {
    return QStringLiteral("A request path must start with \"/\" after the base URL.");
  }
  // The two checks above rule out the other refusals, which leaves only a changed origin.
  if (!joined(baseUrl, path)) {
    return QStringLiteral("A request path may not change the base URL's scheme, host or port.");
  }
  return std::nullopt;
}

}  // namespace quillmarsh
