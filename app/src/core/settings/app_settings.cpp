/*
 * Builds one AppSettings record by laying values over the compiled-in defaults, and stops at the
 * first value that breaks its rule. One table ties a file key to its variable, its kind of value
 * and its assignment, and both layers go through applyValue, so a value is judged alike wherever
 * it comes from. The origins map remembers which layer last set a key, so that checks made after
 * merging can still name the source. Those later checks, of the TURN server and the CA files, see
 * only the merged result. After loading, caFileReader can follow a CA file as it changes on disk.
 */
#include "core/settings/app_settings.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

namespace {

// A settings file or CA file larger than this is refused: both are a few kilobytes.
constexpr qint64 kFileLimit = 1 << 20;
const QString kOperation = QStringLiteral("app_settings.load");

// Selects the check in applyValue and the wording in requirementOf. A new kind needs a case in
// both: `fits` starts as true there, so a kind without a case would be accepted unchecked.
enum class Kind {
  // https, or http to 127.0.0.0/8 or ::1; any path.
  webUrl,
  // The same as an origin: no path, query or fragment.
  webOrigin,
  // wss, or ws to the loopback addresses.
  socketUrl,
  // host[:port], the port from 1 to 65535.
  hostPort,
  // A PEM file of CA certificates; empty when there is none.
  caFile,
  // Letters, digits, "-" and "_": a project id, region or API key, which go into URLs.
  token,
  // "stun:" host[:port] (the media engine has no STUN over TLS); "none" for no server.
  stunUrl,
  // "turn:" or "turns:" host[:port][?transport=udp|tcp]; "none" for no server.
  turnUrl,
  // The TURN server's user name and credential: printable text of at most 512 characters, never
  // repeated in a failure's sentence.
  iceCredential,
};

// One row of the settings table. The key also indexes the origins map, even for a value from the
// environment, so later checks can look up a source by the file's key alone.
struct Definition {
  // The file's key and the environment variable; the variable is empty when only the file sets
  // the value.
  const char* key;
  const char* variable;
  Kind kind;
  // Runs only once applyValue has found the value fit, so it may rely on the kind's rule without
  // testing again, as the sipProxy row does.
  std::function<void(AppSettings&, const QString&)> apply;
};

// Where a value came from, for the sentence of its failure.
struct Where {
  QString file;  // empty when the value came from the environment variable `key`
  QString key;

  // Opens the sentence about a bad value. With an empty file and the key QUILLMARSH_SIP_PROXY it
  // gives: The variable QUILLMARSH_SIP_PROXY. With a file it quotes the key and adds the path.
  QString subject() const {
    return file.isEmpty()
               ? QStringLiteral("The variable ") + key
               : QStringLiteral("The setting \"") + key + QStringLiteral("\" in ") + file;
  }
};

// Only literal addresses count. setAddress looks up no names, so "localhost" is refused even on a
// machine where it leads to 127.0.0.1.
bool isLoopbackHost(const QString& host) {
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// The host and port of "host[:port]" or "[v6]:port", or none when it is not one.
std::optional<std::pair<QString, std::uint16_t>> hostAndPort(const QString& text) {
  QString host = text;
  QString port;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  // "[::1]:5070" gives the host "::1", without brackets, and the port "5070".
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    if (close < 0) return std::nullopt;
    host = text.mid(1, close - 1);
    const QString rest = text.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(u':')) return std::nullopt;
      port = rest.mid(1);
      // A colon with nothing after it is an error, not a request for the default port; the branch
      // without brackets does the same.
      if (port.isEmpty()) return std::nullopt;
    }
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol) {
      return std::nullopt;
    }
  } else {
    const qsizetype colon = text.indexOf(u':');
    if (colon >= 0) {
      // A second colon means an IPv6 address without brackets, where the last group could not be
      // told from a port.
      if (text.indexOf(u':', colon + 1) >= 0) return std::nullopt;
      host = text.left(colon);
      port = text.mid(colon + 1);
      if (port.isEmpty()) return std::nullopt;
    }
    if (host.isEmpty()) return std::nullopt;
    for (const QChar c : host) {
      // isLetterOrNumber accepts letters of every script, so the limit of 0x80 narrows it to
      // ASCII.
      if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-') {
        return std::nullopt;
      }
    }
  }
  // Stays in force when the text names no port: "sip.example.com" gives port 5065.
  std::uint16_t number = AppSettings::kSipProxyPort;
  if (!port.isEmpty()) {
    for (const QChar c : port) {
      if (c < u'0' || c > u'9') return std::nullopt;
    }
    bool ok = false;
    // Only digits are left by now, so the conversion fails only on overflow, as with
    // "99999999999"; "0" and "70000" convert and are stopped by the range.
    const uint value = port.toUInt(&ok);
    if (!ok || value < 1 || value > 65535) return std::nullopt;
    number = std::uint16_t(value);
  }
  return std::make_pair(host.toLower(), number);
}

// Whether the text does not parse as a URL at all (an unclosed IPv6 bracket, a character no URL
// holds), as against a URL of the wrong kind. A port out of range alone is the kind's failure.
bool isMalformedUrl(const QString& text) {
  // Called after a value was refused, to choose between two sentences. A text that parses is
  // merely the wrong kind of address.
  if (QUrl(text, QUrl::StrictMode).isValid()) return false;
  static const QRegularExpression port(
      QStringLiteral(R"(^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]*?):[0-9]+(?=[/?#]|$))"));
  QString withoutPort = text;
  withoutPort.replace(port, QStringLiteral("\\1"));
  // An unchanged text had no port to blame, so the parse failed for another reason.
  return withoutPort == text || !QUrl(withoutPort, QUrl::StrictMode).isValid();
}

// RFC 7064 and RFC 7065 addresses (STUN without TLS): the scheme, a host (a name, an IPv4 address
// or an IPv6 address in brackets), an optional port from 1 to 65535 and, for TURN, an optional
// transport.
bool isIceServerUrl(const QString& text, bool turn) {
  // Accepted for both kinds; the table's assignments turn the word into an empty address.
  if (text == QLatin1String("none")) return true;
  // The groups are the scheme, an IPv6 address, a name or IPv4 address, the port and the
  // transport. "turns:turn.example.com:5349?transport=tcp" fills them with "turns", nothing,
  // "turn.example.com", "5349" and "?transport=tcp".
  static const QRegularExpression shape(QStringLiteral(
      R"(^(stun|turns?):(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9.-]+))(?::([0-9]{1,5}))?(\?transport=(?:udp|tcp))?$)"));
  const QRegularExpressionMatch match = shape.match(text);
  if (!match.hasMatch()) return false;
  const QString scheme = match.captured(1);
  // One pattern serves both settings, so this line keeps a TURN address out of stunUrl and a STUN
  // address out of turnUrl.
  if (scheme.startsWith(QLatin1String("turn")) != turn) return false;
  if (!turn && !match.captured(5).isEmpty()) return false;
  if (!match.captured(2).isEmpty()) {
    QHostAddress address;
    // The pattern checks only which characters stand between the brackets; "[1:2]" gets this far
    // and fails here.
    if (!address.setAddress(match.captured(2)) ||
        address.protocol() != QAbstractSocket::IPv6Protocol) {
      return false;
    }
  } else {
    const QString host = match.captured(3);
    // The pattern allows dots and hyphens anywhere, so ".a", "a-" and "a..b" have to be caught
    // separately.
    if (host.startsWith(u'.') || host.endsWith(u'-') || host.contains(QLatin1String(".."))) {
      return false;
    }
  }
  if (const QString port = match.captured(4); !port.isEmpty()) {
    // Five digits at most cannot overflow, so the conversion needs no success flag; "0" and
    // "99999" fall to the range.
    const uint value = port.toUInt();
    if (value < 1 || value > 65535) return false;
  }
  return true;
}

// An empty text passes, and checkTurnServer later treats it as not set. Spaces are allowed, line
// breaks and other control characters are not. The test looks at single UTF-16 units, so a
// character stored as a surrogate pair is refused.
bool isIceCredential(const QString& text) {
  if (text.size() > 512) return false;
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

bool isUrlOfKind(const QString& text, Kind kind) {
  const QUrl url(text, QUrl::StrictMode);
  // Refusing user information means that an accepted address brings no user name or password into
  // the load summary, which prints kazooUrl in full.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  // A port outside 1..65535 (QUrl takes 0).
  if (url.port() == 0) return false;
  const QString scheme = url.scheme();
  const bool webSocket = kind == Kind::socketUrl;
  const QString secure = webSocket ? QStringLiteral("wss") : QStringLiteral("https");
  const QString plain = webSocket ? QStringLiteral("ws") : QStringLiteral("http");
  if (scheme != secure && !(scheme == plain && isLoopbackHost(url.host()))) return false;
  if (kind == Kind::webOrigin && ((!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
                                  url.hasQuery() || url.hasFragment())) {
    return false;
  }
  return true;
}

// Each text is worded to follow Where::subject, and applyValue adds the full stop or the refused
// value.
QString requirementOf(Kind kind) {
  switch (kind) {
    case Kind::webUrl:
      return QStringLiteral("must be an https address (http only to 127.0.0.0/8 or ::1)");
    case Kind::webOrigin:
      return QStringLiteral(
          "must be an https origin without a path (http only to 127.0.0.0/8 or ::1)");
    case Kind::socketUrl:
      return QStringLiteral("must be a wss address (ws only to 127.0.0.0/8 or ::1)");
    case Kind::hostPort:
      return QStringLiteral("must be a host name or address with an optional port from 1 to 65535");
    case Kind::token:
      return QStringLiteral("must be letters, digits, \"-\" and \"_\" only");
    case Kind::stunUrl:
      return QStringLiteral("must be a STUN address (stun:, a host and an optional port) or none");
    case Kind::turnUrl:
      return QStringLiteral(
          "must be a TURN address (turn: or turns:, a host, an optional port and an optional "
          "?transport=udp or tcp) or none");
    case Kind::iceCredential:
      return QStringLiteral("must be printable text of at most 512 characters");
    // applyValue finds no CA path unfit, so this kind has no requirement of its own and shares the
    // general text below.
    case Kind::caFile:
      break;
  }
  return QStringLiteral("must be a text");
}

// Built on the first call and then unchanged, so applyFile may hold a pointer to a row. The order
// of the rows is the order in which variables are checked, and so decides which of two bad ones is
// reported.
const std::vector<Definition>& definitions() {
  static const std::vector<Definition> table = {
      {"kazooUrl", "QUILLMARSH_KAZOO_URL", Kind::webUrl,
       [](AppSettings& s, const QString& v) { s.kazooUrl = v; }},
      {"dashboardUrl", "", Kind::webUrl,
       [](AppSettings& s, const QString& v) { s.dashboardUrl = v; }},
      {"cloudOrigin", "QUILLMARSH_CLOUD_ORIGIN", Kind::webOrigin,
       [](AppSettings& s, const QString& v) {
         s.identityOrigin = s.tokenOrigin = s.firestoreOrigin = s.storageOrigin = v;
       }},
      {"functionsUrl", "QUILLMARSH_FUNCTIONS_URL", Kind::webUrl,
       [](AppSettings& s, const QString& v) { s.functionsUrl = v; }},
      {"functionsRegion", "", Kind::token,
       [](AppSettings& s, const QString& v) { s.functionsRegion = v; }},
      {"cloudProject", "QUILLMARSH_CLOUD_PROJECT", Kind::token,
       [](AppSettings& s, const QString& v) { s.cloudProject = v; }},
      {"cloudApiKey", "QUILLMARSH_CLOUD_API_KEY", Kind::token,
       [](AppSettings& s, const QString& v) { s.cloudApiKey = v; }},
      {"caFile", "QUILLMARSH_CA_FILE", Kind::caFile,
       [](AppSettings& s, const QString& v) { s.caFile = v; }},
      {"queueEventsUrl", "QUILLMARSH_QUEUE_EVENTS_URL", Kind::socketUrl,
       [](AppSettings& s, const QString& v) { s.queueEventsUrl = v; }},
      {"queueCaFile", "QUILLMARSH_QUEUE_CA_FILE", Kind::caFile,
       [](AppSettings& s, const QString& v) { s.queueCaFile = v; }},
      {"sipProxy", "QUILLMARSH_SIP_PROXY", Kind::hostPort,
       [](AppSettings& s, const QString& v) {
         // The value is parsed a second time; applyValue has already seen it succeed, so the
         // result can be dereferenced. Host and port are set together: "a.example:6000" in the
         // file followed by "b.example" in the environment ends with port 5065, not 6000.
         const auto parsed = hostAndPort(v);
         s.sipProxyHost = parsed->first;
         s.sipProxyPort = parsed->second;
       }},
      {"sipCaFile", "QUILLMARSH_SIP_CA_FILE", Kind::caFile,
       [](AppSettings& s, const QString& v) { s.sipCaFile = v; }},
      {"conferenceUrl", "QUILLMARSH_CONFERENCE_URL", Kind::webUrl,
       [](AppSettings& s, const QString& v) { s.conferenceUrl = v; }},
      {"supportUrl", "QUILLMARSH_SUPPORT_URL", Kind::webUrl,
       [](AppSettings& s, const QString& v) { s.supportUrl = v; }},
      {"stunUrl", "QUILLMARSH_STUN_URL", Kind::stunUrl,
       [](AppSettings& s, const QString& v) {
         // A word is needed to clear the address because an empty variable is skipped as unset and
         // would leave the file's value standing.
         s.stunUrl = v == QLatin1String("none") ? QString() : v;
       }},
      {"turnUrl", "QUILLMARSH_TURN_URL", Kind::turnUrl,
       [](AppSettings& s, const QString& v) {
         s.turnUrl = v == QLatin1String("none") ? QString() : v;
       }},
      {"turnUsername", "QUILLMARSH_TURN_USERNAME", Kind::iceCredential,
       [](AppSettings& s, const QString& v) { s.turnUsername = v; }},
      {"turnCredential", "QUILLMARSH_TURN_CREDENTIAL", Kind::iceCredential,
       [](AppSettings& s, const QString& v) { s.turnCredential = v; }},
  };
  return table;
}

// Checks one value and applies it; the CA files are read once every layer is in.
void applyValue(AppSettings& settings, const Definition& definition, const QString& value,
                const Where& where, std::map<std::string, Where>& origins) {
  bool fits = true;
  switch (definition.kind) {
    case Kind::webUrl:
    case Kind::webOrigin:
    case Kind::socketUrl:
      fits = isUrlOfKind(value, definition.kind);
      break;
    case Kind::hostPort:
      fits = hostAndPort(value).has_value();
      break;
    case Kind::token:
      // An empty text passes, as all_of is true for no characters, so the file may leave
      // cloudProject empty.
      fits = std::all_of(value.begin(), value.end(), [](QChar c) {
        return (c.isLetterOrNumber() && c.unicode() < 0x80) || c == u'-' || c == u'_';
      });
      break;
    case Kind::stunUrl:
    case Kind::turnUrl:
      fits = isIceServerUrl(value, definition.kind == Kind::turnUrl);
      break;
    case Kind::iceCredential:
      fits = isIceCredential(value);
      break;
    case Kind::caFile:
      break;
  }
  if (!fits && definition.kind == Kind::iceCredential) {
    // The value is a credential, or may hold one: the sentence names only where it is.
    throw AppSettingsException(where.subject() + u' ' + requirementOf(definition.kind) + u'.');
  }
  const bool url = definition.kind == Kind::webUrl || definition.kind == Kind::webOrigin ||
                   definition.kind == Kind::socketUrl;
  if (!fits && url && isMalformedUrl(value)) {
    throw AppSettingsException(where.subject() + QStringLiteral(" is a malformed address: \"") +
                               value + QStringLiteral("\"."));
  }
  if (!fits) {
    throw AppSettingsException(where.subject() + u' ' + requirementOf(definition.kind) +
                               QStringLiteral(", not \"") + value + QStringLiteral("\"."));
  }
  // Reached only by a fit value, so a refused one changes neither the settings nor the origins.
  definition.apply(settings, value);
  // A later layer overwrites the entry, which keeps it in step with the value now in the settings.
  origins[definition.key] = where;
}

// The file's layer; a missing file is none.
void applyFile(AppSettings& settings, const QString& path, AppLog& log,
               std::map<std::string, Where>& origins) {
  QFile file(path);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    throw AppSettingsException(QStringLiteral("The settings file ") + path +
                               QStringLiteral(" cannot be read: ") + file.errorString() + u'.');
  }
  if (file.size() > kFileLimit) {
    throw AppSettingsException(QStringLiteral("The settings file ") + path +
                               QStringLiteral(" is larger than 1 MiB."));
  }
  // The cap bounds the read even if the file grows after its size was checked.
  const QByteArray bytes = file.read(kFileLimit + 1);
  const Json document = parseJson(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  // parseJson returns unreadable text as a discarded value. Testing that before is_object gives
  // broken JSON and a well-formed array different sentences.
  if (document.is_discarded()) {
    throw AppSettingsException(QStringLiteral("The settings file ") + path +
                               QStringLiteral(" is not valid JSON."));
  }
  if (!document.is_object()) {
    throw AppSettingsException(QStringLiteral("The settings file ") + path +
                               QStringLiteral(" must hold one JSON object of settings."));
  }
  for (const auto& [key, value] : document.items()) {
    const Definition* definition = nullptr;
    // The loop runs to the end of the table; keys are unique there, so at most one row matches.
    for (const Definition& candidate : definitions()) {
      if (key == candidate.key) definition = &candidate;
    }
    const QString name = QString::fromStdString(key);
    if (!definition) {
      log.write(LogSeverity::warning, LogSource::settings,
                QStringLiteral("Unknown setting \"") + name + QStringLiteral("\" in ") + path +
                    QStringLiteral(" ignored"),
                {.operation = kOperation, .retain = true});
      continue;
    }
    const Where where{path, name};
    // Values are not converted: a number for cloudApiKey fails with "must be a text, not number".
    if (!value.is_string()) {
      throw AppSettingsException(where.subject() + QStringLiteral(" must be a text, not ") +
                                 QString::fromUtf8(value.type_name()) + u'.');
    }
    applyValue(settings, *definition, QString::fromStdString(value.get<std::string>()), where,
               origins);
  }
  settings.sources << path;
}

// Has to run after applyFile, since whichever layer is applied last wins.
void applyEnvironment(AppSettings& settings, const QProcessEnvironment& environment,
                      std::map<std::string, Where>& origins) {
  bool any = false;
  for (const Definition& definition : definitions()) {
    const QString variable = QString::fromLatin1(definition.variable);
    // dashboardUrl and functionsRegion have no variable and can be set only in the file.
    if (variable.isEmpty()) continue;
    // An empty variable is an unset one (a shell's "X= program").
    const QString value = environment.value(variable);
    if (value.isEmpty()) continue;
    applyValue(settings, definition, value, Where{{}, variable}, origins);
    any = true;
  }
  // The layer is listed only if at least one variable held a value.
  if (any) settings.sources << QStringLiteral("environment");
}

// The TURN server comes with its user name and credential, and they with it.
void checkTurnServer(const AppSettings& settings, std::map<std::string, Where>& origins) {
  // Works on the merged settings, so the address may come from the file and the credential from
  // the environment.
  const bool user = !settings.turnUsername.isEmpty();
  const bool credential = !settings.turnCredential.isEmpty();
  if (!settings.turnUrl.isEmpty()) {
    if (!user || !credential) {
      // The address is empty by default, so one that is set here has an entry in origins to name.
      throw AppSettingsException(
          origins["turnUrl"].subject() +
          QStringLiteral(" names a TURN server, which needs turnUsername and turnCredential "
                         "(QUILLMARSH_TURN_USERNAME and QUILLMARSH_TURN_CREDENTIAL) too."));
    }
  } else if (user || credential) {
    // With both set, the sentence names the source of the user name; otherwise it names the one
    // that is there.
    throw AppSettingsException(
        origins[user ? "turnUsername" : "turnCredential"].subject() +
        QStringLiteral(" is set, but no TURN server is (turnUrl or QUILLMARSH_TURN_URL)."));
  }
}

// Returns before using `where` when the path is empty, so a setting that no layer touched may come
// with a blank source.
QList<QSslCertificate> readAnchors(const QString& path, const Where& where) {
  if (path.isEmpty()) return {};
  const QString sentence = where.subject() + QStringLiteral(" names ") + path;
  // A relative path is resolved against the process's working directory, not against the folder of
  // the settings file.
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw AppSettingsException(sentence + QStringLiteral(", which cannot be read."));
  }
  if (file.size() > kFileLimit) {
    throw AppSettingsException(sentence + QStringLiteral(", which is larger than 1 MiB."));
  }
  const QList<QSslCertificate> anchors =
      QSslCertificate::fromData(file.read(kFileLimit + 1), QSsl::Pem);
  // Text without a certificate yields an empty list, not an error, so a wrong file has to be
  // noticed here. Otherwise the load would succeed without the trust the user asked for.
  if (anchors.isEmpty()) {
    throw AppSettingsException(sentence + QStringLiteral(", which holds no PEM certificate."));
  }
  return anchors;
}

}  // namespace

// Uses the kind without the origin's limits, so a path or query is allowed.
bool isSecureOrLoopbackUrl(const QString& text, bool webSocket) {
  return isUrlOfKind(text, webSocket ? Kind::socketUrl : Kind::webUrl);
}

// "demo-key-1" becomes "demo" and an ellipsis; an empty key reads "none" in the load summary.
QString abbreviatedApiKey(const QString& key) {
  if (key.isEmpty()) return QStringLiteral("none");
  return key.left(4) + QStringLiteral("\u2026");
}

std::function<QList<QSslCertificate>()> caFileReader(const QString& path,
                                                     QList<QSslCertificate> certificates) {
  struct Anchors {
    QString path;
    QList<QSslCertificate> certificates;
    QByteArray read;  // the bytes those certificates came from; none for the settings' own
  };
  // Copies of a std::function copy what it captured, so the state sits behind a shared pointer: a
  // renewal seen through one copy serves them all. Nothing locks it, so calls must not overlap
  // between threads.
  auto anchors = std::make_shared<Anchors>(
      Anchors{.path = path, .certificates = std::move(certificates), .read = {}});
  return [anchors] {
    // The settings refuse a larger file.
    constexpr qint64 kLimit = 1 << 20;
    QFile file(anchors->path);
    // An empty path cannot be opened either, so without a CA file the function keeps returning the
    // certificates it was given.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLimit) return anchors->certificates;
    const QByteArray bytes = file.read(kLimit + 1);
    // Reading one byte past the limit exposes a file that grew after the size check, instead of
    // parsing it cut off. Bytes equal to the last good reading need no parsing.
    if (bytes.size() > kLimit || bytes == anchors->read) return anchors->certificates;
    const QList<QSslCertificate> read = QSslCertificate::fromData(bytes, QSsl::Pem);
    // Certificates and bytes change together, so the comparison above always refers to the list in
    // use. A reading without certificates is not remembered and is parsed again at the next call.
    if (!read.isEmpty()) {
      anchors->certificates = read;
      anchors->read = bytes;
    }
    return anchors->certificates;
  };
}

// The order matters: file, environment, secrets, then the checks on the merged result. A caller
// gets either a complete record or an exception, not a partly filled one.
AppSettings loadAppSettings(const AppSettingsSources& sources) {
  AppLog& log = sources.log ? *sources.log : AppLog::instance();
  AppSettings settings;
  settings.sources << QStringLiteral("defaults");
  std::map<std::string, Where> origins;
  try {
    const QString folder =
        sources.supportFolder.isEmpty() ? applicationSupportFolder() : sources.supportFolder;
    if (!folder.isEmpty()) {
      applyFile(settings, QDir(folder).filePath(QString::fromLatin1(AppSettings::kFileName)), log,
                origins);
    }
    applyEnvironment(
        settings,
        sources.environment ? *sources.environment : QProcessEnvironment::systemEnvironment(),
        origins);
    // Before anything else is logged, not even a failure's sentence.
    log.redactor().registerSecrets({settings.turnUsername, settings.turnCredential});
    checkTurnServer(settings, origins);
    // Indexing adds a blank source when no layer set the path; the path is then empty too, and
    // readAnchors returns at once.
    settings.caCertificates = readAnchors(settings.caFile, origins["caFile"]);
    settings.queueCaCertificates = readAnchors(settings.queueCaFile, origins["queueCaFile"]);
    settings.sipCaCertificates = readAnchors(settings.sipCaFile, origins["sipCaFile"]);
  } catch (const AppSettingsException& failure) {
    log.write(LogSeverity::error, LogSource::settings, QStringLiteral("Settings not loaded"),
              {.operation = kOperation, .error = failure.message(), .essential = true});
    // Passes the same exception on after logging it, so the caller can show its sentence.
    throw;
  }
  // Names the TURN server but neither its user name nor its credential, and writes "none" for an
  // empty project, key or ICE server.
  log.write(LogSeverity::info, LogSource::settings,
            QStringLiteral("Settings loaded from ") + settings.sources.join(QStringLiteral(", ")) +
                QStringLiteral("; telephony ") + settings.kazooUrl +
                QStringLiteral(", SIP proxy ") + settings.sipProxyHost + u':' +
                QString::number(settings.sipProxyPort) + QStringLiteral(", cloud project ") +
                (settings.cloudProject.isEmpty() ? QStringLiteral("none") : settings.cloudProject) +
                QStringLiteral(" (API key ") + abbreviatedApiKey(settings.cloudApiKey) +
                QStringLiteral("), STUN ") +
                (settings.stunUrl.isEmpty() ? QStringLiteral("none") : settings.stunUrl) +
                QStringLiteral(", TURN ") +
                (settings.turnUrl.isEmpty() ? QStringLiteral("none") : settings.turnUrl),
            {.operation = kOperation});
  return settings;
}

}  // namespace quillmarsh
