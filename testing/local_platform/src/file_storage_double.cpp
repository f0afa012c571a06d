// The cloud file storage's REST interface (v0) as the profile photos use it, at the storage
// origin: "/v0/b/<bucket>/o" takes a multipart/related upload whose "name" query names the
// object its JSON part describes; "/v0/b/<bucket>/o/<object path, slashes as %2F>" serves the
// object's metadata, its bytes with "alt=media", and DELETE. Requests carry an identity token of
// the identity double under the "Firebase" scheme (else 401). The project's storage rules: a
// member of a company reads the photos below "avatars/<account>/", and writes only its own
// "avatars/<account>/<user>/avatar.png", a PNG of at most 5 MiB (else 403).

#include <QDateTime>
#include <QUrl>

#include "local_platform_impl.h"

namespace quillmarsh::testing {

namespace {

// The limit is inclusive: an upload of exactly 5242880 bytes passes, one byte more is refused.
constexpr qsizetype kMaxObjectBytes = 5 * 1024 * 1024;

std::string objectTimeNow() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

// The code goes out twice, as the HTTP status and inside the JSON body, so one argument keeps both
// equal.
PlatformAnswer storageError(int code, const char* message) {
  return PlatformAnswer::of(code, {{"error", {{"code", code}, {"message", message}}}});
}

// The parts of a multipart/related body with the boundary `boundary`: each part's header block
// and content. Empty when the framing is not exactly that.
struct Part {
  QByteArray headers;
  QByteArray content;
};

// With boundary "b", the 18-byte body "--b\r\nH\r\n\r\nC\r\n--b--" has its opening in bytes 0 to 4
// and its closing from byte 11, which leaves "H\r\n\r\nC" as the one part: headers "H", content
// "C". Nothing may precede the opening or follow the closing, not even a line break.
std::vector<Part> multipartParts(const QByteArray& body, const QByteArray& boundary) {
  const QByteArray opening = "--" + boundary + "\r\n";
  const QByteArray between = "\r\n--" + boundary + "\r\n";
  const QByteArray closing = "\r\n--" + boundary + "--";
  if (!body.startsWith(opening) || !body.endsWith(closing)) return {};
  std::vector<Part> parts;
  qsizetype at = opening.size();
  const qsizetype end = body.size() - closing.size();
  // Opening and closing may share a line break, as in "--b\r\n--b--"; then `at` is 5 and `end` is
  // 3, and no part is read.
  while (at <= end) {
    qsizetype next = body.indexOf(between, at);
    // With no further delimiter, the part runs up to the closing one and is the last.
    if (next < 0 || next > end) next = end;
    const QByteArray part = body.mid(at, next - at);
    const qsizetype split = part.indexOf("\r\n\r\n");
    // One part without a blank line after its headers voids the whole body, not just that part.
    if (split < 0) return {};
    parts.push_back({part.left(split), part.mid(split + 4)});
    at = next + between.size();
    if (next == end) break;
  }
  return parts;
}

// Names match in any letter case and the first match wins. Splitting at '\n' leaves the '\r' on
// each line, which trimming the value removes. Parameters after the value, such as a charset, are
// kept.
std::optional<QByteArray> partHeader(const Part& part, const QByteArray& name) {
  for (const QByteArray& line : part.headers.split('\n')) {
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    if (line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return std::nullopt;
}

}  // namespace

// A project "demo-x" gets "demo-x.appspot.com", a project "x" gets "x.firebasestorage.app".
QString LocalPlatform::Impl::storageBucket() const {
  return options.projectId + (options.projectId.startsWith(QLatin1String("demo-"))
                                  ? QStringLiteral(".appspot.com")
                                  : QStringLiteral(".firebasestorage.app"));
}

// Checks run in a fixed order: an unknown path answers 404 before the token is looked at, and a
// missing or unknown token answers 401 before method, body or object matter.
PlatformAnswer LocalPlatform::Impl::storage(const PlatformRequest& request) {
  const QByteArray base = "/v0/b/" + QUrl::toPercentEncoding(storageBucket()) + "/o";
  // The slash keeps a longer last segment, such as "/ox", from passing as this bucket's objects.
  if (request.path != base && !request.path.startsWith(base + '/')) {
    return storageError(404, "Not Found.");
  }
  const QByteArray authorization = request.header("Authorization").value_or(QByteArray());
  // Skips the 9 characters of "Firebase "; the scheme itself is checked on the next line, so a
  // known token under another scheme still gets 401.
  const auto identity = idTokens.find(QString::fromLatin1(authorization.mid(9)));
  if (!authorization.startsWith("Firebase ") || identity == idTokens.end()) {
    return storageError(401, "Unauthenticated.");
  }
  // The first field is ignored, the second is the account, and the rest is joined again so that a
  // user id may contain colons: "x:acme:u:7" gives account "acme", user "u:7" and the own path
  // "avatars/acme/u:7/avatar.png".
  const QStringList uid = identity->second.split(u':');
  const QString accountId = uid.value(1);
  const QString userId = uid.mid(2).join(u':');
  const QString own = QStringLiteral("avatars/%1/%2/avatar.png").arg(accountId, userId);
  // The trailing slash matters: without it, account "acme" could read the photos of "acme2".
  const auto readable = [&accountId](const QString& path) {
    return path.startsWith(QStringLiteral("avatars/") + accountId + u'/');
  };

  if (request.path == base) {
    if (request.method != "POST") return storageError(405, "Method not allowed.");
    const QString name = request.queryValue(QStringLiteral("name")).value_or(QString());
    const QByteArray type = request.header("Content-Type").value_or(QByteArray());
    const QByteArray prefix = "multipart/related; boundary=";
    // An absent protocol header compares unequal and is refused too, as is an empty boundary.
    if (request.header("X-Goog-Upload-Protocol") != QByteArray("multipart") ||
        !type.startsWith(prefix) || type.size() == prefix.size()) {
      return storageError(400, "Invalid multipart request.");
    }
    const std::vector<Part> parts = multipartParts(request.body, type.mid(prefix.size()));
    // The prefix test lets "application/json; charset=utf-8" through, while the image part below
    // must say exactly "image/png".
    if (parts.size() != 2 ||
        !partHeader(parts[0], "Content-Type").value_or("").startsWith("application/json")) {
      return storageError(400, "Invalid multipart request.");
    }
    const Json metadata = parseJson(
        std::string_view(parts[0].content.constData(), std::size_t(parts[0].content.size())));
    // The object's name comes twice, in the query and in the JSON part, and both must agree before
    // the storage rules are applied to it.
    if (!metadata.is_object() || jsonTextForm(metadata.value("name", Json())) != name ||
        name.isEmpty()) {
      return storageError(400, "Invalid multipart request.");
    }
    const QByteArray contentType = partHeader(parts[1], "Content-Type").value_or(QByteArray());
    // A wrong type, an empty image or an oversized one counts as a breach of the storage rules,
    // hence 403 and not 400.
    if (name != own || contentType != "image/png" ||
        jsonTextForm(metadata.value("contentType", Json())) != "image/png" ||
        parts[1].content.isEmpty() || parts[1].content.size() > kMaxObjectBytes) {
      return storageError(403, "Permission denied.");
    }
    // Taken once, so the answer and later metadata requests report the same time.
    const std::string updated = objectTimeNow();
    // Replaces an earlier photo at the same path.
    objects[name] = {parts[1].content, QString::fromStdString(updated)};
    // The size is sent as a JSON string, not a number, here and in the metadata answer below.
    return PlatformAnswer::of(200, {{"name", name.toStdString()},
                                    {"bucket", storageBucket().toStdString()},
                                    {"contentType", "image/png"},
                                    {"size", std::to_string(parts[1].content.size())},
                                    {"updated", updated}});
  }

  // The path is still percent-encoded here, so "avatars%2Facme%2Fu7%2Favatar.png" is one segment.
  // Decoding before the slash check would make every nested object path fail it.
  const QByteArray encoded = request.path.mid(base.size() + 1);
  // One segment: the slashes of the object path arrive encoded.
  if (encoded.isEmpty() || encoded.contains('/')) return storageError(404, "Not Found.");
  const QString path = QUrl::fromPercentEncoding(encoded);
  if (request.method == "DELETE") {
    // The rule comes before the lookup, so a foreign path answers 403 whether or not an object is
    // there; reads below do the same.
    if (path != own) return storageError(403, "Permission denied.");
    if (objects.erase(path) == 0) return storageError(404, "Not Found.");
    PlatformAnswer gone;
    gone.status = 204;
    gone.headers = {};
    return gone;
  }
  if (request.method != "GET") return storageError(405, "Method not allowed.");
  if (!readable(path)) return storageError(403, "Permission denied.");
  const auto found = objects.find(path);
  if (found == objects.end()) return storageError(404, "Not Found.");
  // Any other "alt" value, or none, yields the metadata.
  if (request.queryValue(QStringLiteral("alt")) == QLatin1String("media")) {
    PlatformAnswer media;
    media.body = found->second.bytes;
    media.headers = {{"Content-Type", "image/png"}};
    return media;
  }
  return PlatformAnswer::of(200, {{"name", path.toStdString()},
                                  {"bucket", storageBucket().toStdString()},
                                  {"contentType", "image/png"},
                                  {"size", std::to_string(found->second.bytes.size())},
                                  {"updated", found->second.updated.toStdString()}});
}

// Stores directly, past the token and the storage rules: path, size and content are not checked,
// and an object already there is replaced. Requests serve it as "image/png" whatever its bytes
// are.
void LocalPlatform::putObject(const QString& path, const QByteArray& bytes) {
  impl_->objects[path] = {bytes, QString::fromStdString(objectTimeNow())};
}

// An object stored with no bytes gives an empty array, a missing one gives nullopt.
std::optional<QByteArray> LocalPlatform::storedObject(const QString& path) const {
  const auto found = impl_->objects.find(path);
  if (found == impl_->objects.end()) return std::nullopt;
  return found->second.bytes;
}

QString LocalPlatform::storageBucket() const {
  return impl_->storageBucket();
}

}  // namespace quillmarsh::testing
