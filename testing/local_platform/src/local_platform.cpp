/*
 * Plays a telephony API and its cloud companions on the loopback address over TLS, from data held
 * in memory. A request is turned into a plain record, logged, and offered first to the scripted
 * answers, then to one of three routes chosen by path: the `/v2` API, the conference service or
 * the cloud services. The route returns a `PlatformAnswer`, and the server then sends it, cuts it
 * short, drops the connection or holds it open. The routes share the account JSON and the token
 * tables, so a login token from `/v2` can be traded for a custom token, then for an ID token,
 * which opens the documents.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <QCryptographicHash>
#include <QDateTime>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

#include "local_platform_impl.h"

namespace quillmarsh::testing {

namespace {

QByteArray compact(const Json& value) {
  return QByteArray::fromStdString(dumpJson(value));
}

QString text(const Json& value) {
  return jsonTextForm(value);
}

PlatformAnswer jsonAnswer(int status, Json body) {
  return PlatformAnswer::of(status, std::move(body));
}

// The message goes out twice, at the top level and inside `data`, and `error` carries the status
// as text: 404 becomes "404".
PlatformAnswer kazooError(int status, const char* message) {
  return jsonAnswer(status, {{"data", {{"message", message}}},
                             {"error", std::to_string(status)},
                             {"message", message},
                             {"status", "error"}});
}

// Two characters per byte, so `randomHex(24)` gives 48. The upper bound of `bounded` is exclusive,
// which makes the range 0 to 255.
QString randomHex(int bytes) {
  QByteArray raw(bytes, Qt::Uninitialized);
  for (auto& byte : raw) byte = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(raw.toHex());
}

QString md5(const QString& value) {
  return QString::fromLatin1(
      QCryptographicHash::hash(value.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A voicemail message's audio (WAV, 8 kHz, mono, 16 bit) as long as the message says: a real
// RIFF header, so a player accepts it and reports that length, and an audible pattern, so that
// playing it can be told from a stall: a tone of `frequency` Hz for 400 ms in every second,
// each beep faded in and out over 10 ms.
QByteArray messageWav(qint64 lengthMs, double frequency) {
  constexpr int kRate = 8000;
  // Clamping comes before the multiplication and keeps the count well within 32 bits: 12000 ms
  // gives 96000 samples, and the ceiling of 600000 ms gives 4800000. A zero or negative length
  // still yields 100 ms, which is 800 samples.
  const quint32 samples = quint32(std::clamp<qint64>(lengthMs, 100, 600000) * kRate / 1000);
  QByteArray wav;
  wav.reserve(int(44 + samples * 2));
  // WAV numbers are little-endian; shifting the bytes out one by one gives that order on any host.
  auto u32 = [&](quint32 v) {
    for (int i = 0; i < 4; ++i) wav.append(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](quint16 v) {
    wav.append(char(v & 0xff));
    wav.append(char(v >> 8));
  };
  wav.append("RIFF");
  // The RIFF size leaves out the tag and the size field itself: the 44 header bytes less 8 make
  // 36, plus two bytes per sample.
  u32(36 + samples * 2);
  wav.append("WAVEfmt ");
  // The format chunk: its size, PCM, one channel, the sample rate, bytes per second (16000), bytes
  // per sample frame, bits per sample. Order and widths are fixed by the format, so a field can't
  // be moved or widened.
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav.append("data");
  u32(samples * 2);
  // In samples: a beep is 3200 long and a fade 80.
  constexpr int kBeep = kRate * 400 / 1000;
  constexpr int kFade = kRate * 10 / 1000;
  for (quint32 i = 0; i < samples; ++i) {
    const int inSecond = int(i % kRate);
    double value = 0;
    if (inSecond < kBeep) {
      // The smallest of full volume, the rise and the fall wins: sample 0 gives 0, sample 40 gives
      // 0.5, samples 80 to 3120 give 1, and sample 3160 is back at 0.5. Without the ramps the beep
      // would start and stop with a click.
      const double envelope =
          std::min({1.0, double(inSecond) / kFade, double(kBeep - inSecond) / kFade});
      // The phase counts from the start of the file, not of the second, so a beep may begin
      // anywhere in the wave; the envelope is 0 there and hides the jump. The factor 0.3 leaves
      // ample headroom below full scale.
      value = 0.3 * envelope * std::sin(2 * M_PI * frequency * double(i) / kRate);
    }
    // Through the signed type first: converting a negative floating-point value straight to an
    // unsigned type is undefined, while signed to unsigned keeps the two's complement bits that
    // the format wants.
    u16(quint16(qint16(value * 32767)));
  }
  return wav;
}

// Each message of a box beeps at a pitch of its own (A4, C5, E5, G5 by its place in the box),
// so that two messages sound apart.
double messageTone(std::size_t place) {
  static constexpr double kTones[] = {440, 523.25, 659.25, 783.99};
  // The fifth message (place 4) wraps round to 440 Hz again.
  return kTones[place % std::size(kTones)];
}

// The items whose field named after each "filter_" query key has that value as text.
Json filtered(const Json& items, const PlatformRequest& request) {
  Json result = Json::array();
  for (const Json& item : items) {
    bool keep = true;
    // Several filters must all hold. Other keys, such as `start_key`, are passed over, and an item
    // that lacks the field is left out. `filter_owner_id=u-ada` compares the field `owner_id` with
    // "u-ada".
    for (const auto& [key, value] : request.query) {
      if (!key.startsWith(QLatin1String("filter_"))) continue;
      const std::string field = key.mid(7).toStdString();
      if (!item.contains(field) || text(item.at(field)) != value) keep = false;
    }
    if (keep) result.push_back(item);
  }
  return result;
}

}  // namespace

// Header names compare without regard to case, as HTTP requires. The first match wins, and an
// absent header differs from an empty one.
std::optional<QByteArray> PlatformRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

// Unlike header names, query keys must match in case; with a repeated key the first value is
// returned.
std::optional<QString> PlatformRequest::queryValue(const QString& key) const {
  for (const auto& [name, value] : query) {
    if (name == key) return value;
  }
  return std::nullopt;
}

Json PlatformRequest::json() const {
  return parseJson(std::string_view(body.constData(), std::size_t(body.size())));
}

bool PlatformServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  PlatformRequest seen;
  // The enumerator's name, such as `Post`, is upper-cased because the routes and the scripts
  // compare with "POST".
  seen.method = QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                               static_cast<int>(request.method())))
                    .toUpper();
  // The path stays percent-encoded so that `answer` can split it before decoding, whereas the
  // query is decoded here once and for all. Scripts and `seen` therefore match on the encoded
  // path.
  seen.path = request.url().path(QUrl::FullyEncoded).toLatin1();
  for (const auto& [key, value] : request.query().queryItems(QUrl::FullyDecoded)) {
    seen.query.append({key, value});
  }
  seen.headers = request.headers();
  seen.body = request.body();
  // Logged before the answer is worked out, so requests that end up dropped, cut or held are on
  // record too.
  impl_.seen.push_back(seen);

  PlatformAnswer answer = impl_.answer(seen);
  // No response at all: the connection is aborted. Returning true tells the server base class that
  // the request has been dealt with.
  if (answer.drop) {
    socket->abort();
    return true;
  }
  // A truncated response, written to the socket by hand: the header announces the full length but
  // half the body follows, for example 50 bytes of an announced 100. Closing then leaves the
  // client with an incomplete transfer.
  if (answer.cut) {
    QByteArray body = answer.body;
    if (body.isEmpty() && answer.json) body = compact(*answer.json);
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " Cut\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    socket->write(head + body.left(body.size() / 2));
    socket->flush();
    // A graceful close lets pending bytes go out first; `abort` would discard them, and the client
    // might miss the half it is meant to get.
    socket->disconnectFromHost();
    return true;
  }
  auto responder = makeResponder(request, socket);
  // The responder is parked and the connection stays open with nothing sent. Whatever status and
  // body the held answer had are not used; `answerHeld` supplies the ones that go out.
  if (answer.hang) {
    impl_.held.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
    return true;
  }
  writeAnswer(responder, answer);
  return true;
}

// Raw bytes take precedence, and the JSON is serialised when there are none. Status line, headers
// and body must be written in this order. `Content-Length` is computed here from the final bytes,
// so an answer need not bring its own.
void writeAnswer(QHttpServerResponder& responder, const PlatformAnswer& answer) {
  QByteArray body = answer.body;
  if (body.isEmpty() && answer.json) body = compact(*answer.json);
  responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(answer.status));
  for (const auto& [name, value] : answer.headers) responder.writeHeader(name, value);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeBody(body);
}

PlatformAnswer LocalPlatform::Impl::answer(const PlatformRequest& request) {
  // Scripts are tried in the order they were added and the first match wins, ahead of the built-in
  // routes. An empty method matches any method.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->path != request.path) continue;
    if (!it->method.isEmpty() && it->method != request.method) continue;
    // The answer is copied because the script holding it may be erased on the next line. A
    // `respond` callback must leave the script list alone, as `it` is still used after it returns.
    PlatformAnswer canned = it->respond ? it->respond(request) : it->answer;
    // With `times` at 2 the first use leaves 1 and the script stays; the second reaches 0 and
    // removes it. Returning right after keeps the loop from using the erased iterator.
    if (--it->times <= 0) scripts.erase(it);
    return canned;
  }
  const QString path = QString::fromLatin1(request.path);
  if (path == QLatin1String("/v2") || path.startsWith(QLatin1String("/v2/"))) {
    // Segments decoded one by one: an encoded "/" stays inside its segment.
    QStringList segments;
    for (const QString& part : path.mid(4).split(u'/')) {
      segments.append(QUrl::fromPercentEncoding(part.toLatin1()));
    }
    // A trailing slash leaves an empty last segment, and so does plain `/v2`, where nothing
    // remains after the prefix. Dropping it makes `/v2/accounts/` equal to `/v2/accounts` and
    // gives `/v2` an empty list.
    if (!segments.isEmpty() && segments.last().isEmpty()) segments.removeLast();
    return kazoo(request, segments);
  }
  // Must come before `cloud`, which refuses other `/v1/` paths, apart from `/v1/projects/`, when
  // they lack the API key.
  if (path.startsWith(QLatin1String("/v1/three-way/"))) {
    return threeWay(request, path.mid(int(std::strlen("/v1/three-way/"))));
  }
  return cloud(request);
}

// The token stays valid until `revokeTokens` clears the set; no age is recorded. The login route
// and the public method both issue through here, so their tokens are interchangeable.
QString LocalPlatform::Impl::issueToken() {
  const QString token = randomHex(24);
  tokens.insert(token);
  return token;
}

// Sign-in and password recovery come first because they work without a token. What follows needs a
// known token, then the right account id, and is then chosen by the kind of resource. `s` is a
// copy since the account prefix is cut off on the way.
PlatformAnswer LocalPlatform::Impl::kazoo(const PlatformRequest& request, QStringList s) {
  const QByteArray& method = request.method;
  // Wraps data in the usual success reply and echoes the caller's own token back as `auth_token`.
  const auto envelope = [this, &request](Json data, int status = 200) {
    Json body = {{"data", std::move(data)},
                 {"revision", "1-local"},
                 {"request_id", randomHex(8)},
                 {"status", "success"}};
    if (auto token = request.header("X-Auth-Token")) body["auth_token"] = token->toStdString();
    return jsonAnswer(status, std::move(body));
  };
  // Pages by offset: `start_key` is the index of the first item. With a page size of 2 and 3
  // items, the first page holds items 0 and 1 and names "2" as the next key; the page from 2 holds
  // one item and names none. The missing key is how a client knows it is done.
  const auto page = [this, &request](const Json& items) {
    // At least one item per page: with a size of 0, `next_start_key` would equal `start_key` and a
    // client would ask for the same page for ever.
    const int size = std::max(1, options.pageSize);
    bool ok = false;
    int start = request.queryValue(QStringLiteral("start_key")).value_or("0").toInt(&ok);
    // An unreadable or negative key falls back to the first page; one beyond the end gives an
    // empty page.
    if (!ok || start < 0) start = 0;
    Json data = Json::array();
    for (int i = start; i < int(items.size()) && i < start + size; ++i) data.push_back(items[i]);
    Json body = {{"page_size", data.size()},
                 {"data", data},
                 {"request_id", randomHex(8)},
                 {"status", "success"}};
    if (start + size < int(items.size())) body["next_start_key"] = std::to_string(start + size);
    if (auto token = request.header("X-Auth-Token")) body["auth_token"] = token->toStdString();
    return jsonAnswer(200, std::move(body));
  };

  // The client sends no password but the lower-case hex MD5 of `username:password`, so the hash of
  // each stored login is compared with it. A wrong account name and wrong credentials get the same
  // 401. The account name is matched without regard to case.
  if (s == QStringList{"user_auth"} && method == "PUT") {
    const Json data = request.json().value("data", Json::object());
    const QString credentials = text(data.value("credentials", Json()));
    const QString accountName = text(data.value("account_name", Json()));
    if (accountName.compare(text(account["name"]), Qt::CaseInsensitive) != 0) {
      return kazooError(401, "invalid credentials");
    }
    for (const Json& login : account["logins"]) {
      if (md5(text(login["username"]) + u':' + text(login["password"])) != credentials) continue;
      const QString userId = text(login["user_id"]);
      // Stays an empty object if the login's `user_id` matches no user; the sign-in succeeds all
      // the same.
      Json userInfo = Json::object();
      for (const Json& user : account["users"]) {
        if (text(user["id"]) == userId) {
          userInfo = {{"first_name", user.value("first_name", "")},
                      {"last_name", user.value("last_name", "")},
                      {"priv_level", user.value("priv_level", "user")}};
        }
      }
      const QString token = issueToken();
      return jsonAnswer(201, {{"auth_token", token.toStdString()},
                              {"data",
                               {{"account_id", account["id"]},
                                {"owner_id", userId.toStdString()},
                                {"account_name", account["name"]},
                                {"user_info", userInfo}}},
                              {"status", "success"}});
    }
    return kazooError(401, "invalid credentials");
  }
  // A known user name gets an empty success and nothing in the account changes; an unknown one
  // gets 404.
  if (s == QStringList{"user_auth", "recovery"} && method == "PUT") {
    const Json data = request.json().value("data", Json::object());
    for (const Json& login : account["logins"]) {
      if (text(login["username"]).toLower() == text(data.value("username", Json()))) {
        return jsonAnswer(200, {{"data", Json::object()}, {"status", "success"}});
      }
    }
    return kazooError(404, "user not found");
  }

  // The gate for everything below. After `revokeTokens` a client gets 401 here until it signs in
  // again or is given a new token.
  const auto token = request.header("X-Auth-Token");
  if (!token || !tokens.contains(QString::fromLatin1(*token))) {
    return kazooError(401, "invalid credentials");
  }
  // Getting past the token check is the whole test, so an empty success is enough.
  if (s == QStringList{"token_auth"}) return envelope(Json::object());
  if (s.size() < 2 || s[0] != QLatin1String("accounts") || s[1] != text(account["id"])) {
    return kazooError(404, "bad identifier");
  }
  // Drops `accounts` and the id: `accounts/acc-demo/users/u-ada` becomes `users/u-ada`, and `s[0]`
  // names the resource from here on.
  s = s.mid(2);
  // The pointer leads into the stored account, so writing through it changes what later requests
  // see. It is good only until the list itself is changed; null means no such id.
  const auto findIn = [](Json& list, const QString& id) -> Json* {
    for (Json& item : list) {
      if (text(item["id"]) == id) return &item;
    }
    return nullptr;
  };

  if (s.isEmpty()) {
    return envelope(
        {{"id", account["id"]}, {"name", account["name"]}, {"realm", account["realm"]}});
  }
  // A reference into `s`, so the list must stay unchanged from here on.
  const QString& kind = s[0];
  if (kind == QLatin1String("users")) {
    if (s.size() == 1) return page(filtered(account["users"], request));
    Json* user = findIn(account["users"], s[1]);
    if (!user || s.size() > 2) return kazooError(404, "bad identifier");
    if (method == "POST") {
      // The body replaces the whole user instead of being merged: fields it leaves out are gone.
      // The stored id is put back first, so an update can't rename the user and break the
      // `owner_id` links.
      Json replacement = request.json().value("data", Json::object());
      replacement["id"] = (*user)["id"];
      *user = replacement;
      // Called after the new user is stored, so a listener that reads the account finds the new
      // state.
      if (userChanged) userChanged(*user);
    }
    return envelope(*user);
  }
  if (kind == QLatin1String("devices")) {
    if (s.size() == 1) {
      Json listed = Json::array();
      for (Json item : filtered(account["devices"], request)) {
        // The list leaves out the SIP credentials; a client has to fetch the single device to get
        // them. `item` is a copy, so the stored device keeps its `sip` part.
        item.erase("sip");
        listed.push_back(item);
      }
      return page(listed);
    }
    Json* device = findIn(account["devices"], s[1]);
    if (!device) return kazooError(404, "bad identifier");
    return envelope(*device);
  }
  // Plain lists that need no trimming. The size check lets longer `qubicle_recipients` paths
  // through to their own branch below.
  if (s.size() == 1 &&
      (kind == QLatin1String("registrations") || kind == QLatin1String("callflows") ||
       kind == QLatin1String("external_numbers") || kind == QLatin1String("qubicle_recipients"))) {
    return page(filtered(account[kind.toStdString()], request));
  }
  if (kind == QLatin1String("vmboxes")) {
    if (s.size() == 1) {
      Json boxes = Json::array();
      for (Json box : filtered(account["vmboxes"], request)) {
        // Removed from a copy; messages are served through the box's `messages` path.
        box.erase("messages");
        boxes.push_back(box);
      }
      return page(boxes);
    }
    Json* box = findIn(account["vmboxes"], s[1]);
    if (!box || s.size() < 3 || s[2] != QLatin1String("messages")) {
      return kazooError(404, "bad identifier");
    }
    // A reference, so folder moves and deletions below last for later requests.
    Json& messages = (*box)["messages"];
    // Moves several messages at once and reports on them one by one: for "msg-1" and "msg-9" with
    // folder "deleted", the first is moved and listed under `succeeded`, the second is listed
    // under `failed`, and the status is still 200.
    if (s.size() == 3 && method == "POST") {
      const Json data = request.json().value("data", Json::object());
      Json succeeded = Json::array();
      Json failed = Json::array();
      for (const Json& id : data.value("messages", Json::array())) {
        Json* message = nullptr;
        for (Json& item : messages) {
          if (item["media_id"] == id) message = &item;
        }
        if (message) {
          (*message)["folder"] = data.value("folder", "saved");
          succeeded.push_back(id);
        } else {
          failed.push_back(id);
        }
      }
      return envelope({{"succeeded", succeeded}, {"failed", failed}});
    }
    // The listing leaves out transcriptions, which come with the single message, and applies no
    // `filter_` keys.
    if (s.size() == 3) {
      Json listed = Json::array();
      for (Json message : messages) {
        message.erase("transcription");
        listed.push_back(message);
      }
      return page(listed);
    }
    Json* message = nullptr;
    std::size_t place = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // The place in the box is kept along with the message because it picks the tone of the
      // audio.
      if (text(messages[i]["media_id"]) == s[3]) {
        message = &messages[i];
        place = i;
      }
    }
    if (!message) return kazooError(404, "bad identifier");
    // The audio is made on request from `length`, in milliseconds. The pitch follows the current
    // place: "msg-3" sounds at 659.25 Hz, and at 523.25 Hz once a message before it is deleted.
    if (s.size() == 5 && s[4] == QLatin1String("raw")) {
      PlatformAnswer audio;
      audio.body = messageWav((*message).value("length", qint64(100)), messageTone(place));
      audio.headers = {{"Content-Type", "audio/wav"}};
      return audio;
    }
    if (method == "DELETE") {
      // Copied first, because `message` points into the list that is replaced below and would
      // dangle when the reply is built.
      const Json removed = *message;
      Json kept = Json::array();
      for (const Json& item : messages) {
        if (item["media_id"] != removed["media_id"]) kept.push_back(item);
      }
      messages = kept;
      return envelope(removed);
    }
    return envelope(*message);
  }
  if (kind == QLatin1String("qubicle_recipients") && s.size() >= 2) {
    if (!findIn(account["qubicle_recipients"], s[1])) return kazooError(404, "bad identifier");
    // The entry is created on first access and starts as logged out, so the seed can leave
    // `queue_status` empty. Being a reference, it stores the changes made below.
    Json& status = account["queue_status"][s[1].toStdString()];
    if (!status.is_object()) status = {{"state", "logged_out"}};
    if (s.size() == 2 && method == "POST") {
      const Json data = request.json().value("data", Json::object());
      // Any action but "login", a missing one included, logs the agent out. The whole status is
      // replaced, so `stats` from an earlier login vanish.
      if (data.value("action", "") == "login") {
        status = {{"state", "ready"},
                  {"stats", {{"login_time", QDateTime::currentSecsSinceEpoch()}}}};
      } else {
        status = {{"state", "logged_out"}};
      }
      // Told after the status is stored, with "create" for a login and "delete" for a logout; the
      // status route below passes the new state instead.
      if (queueChanged) {
        queueChanged(s[1], data.value("action", "") == "login" ? "create" : "delete", status);
      }
      return envelope(status);
    }
    if (s.size() == 3 && s[2] == QLatin1String("status")) {
      if (method == "POST") {
        const Json data = request.json().value("data", Json::object());
        // Changes single fields, so the `login_time` set at login survives a change of state.
        status["state"] = data.value("status", "ready");
        if (data.contains("reason")) status["reason"] = data["reason"];
        if (queueChanged) queueChanged(s[1], text(status["state"]), status);
      }
      return envelope(status);
    }
  }
  return kazooError(404, "bad identifier");
}

// The order matters: the bootstrap function checks a `/v2` token and needs no API key, then the
// key guards the `/v1/` identity calls, and the document paths are exempt from it because they ask
// for an ID token.
PlatformAnswer LocalPlatform::Impl::cloud(const PlatformRequest& request) {
  const QString path = QString::fromLatin1(request.path);
  const QString functionPath = QStringLiteral("/functions/%1-%2/bootstrapAccount")
                                   .arg(options.functionsRegion, options.projectId);
  const auto cloudError = [](int status, const char* message) {
    return jsonAnswer(status, {{"error", {{"code", status}, {"message", message}}}});
  };
  // Both tokens point to the same uid and are added beside earlier ones, so an older ID token
  // keeps working until `revokeIdTokens`.
  const auto issueIdentity = [this](const QString& uid) {
    const QString idToken = QStringLiteral("id-") + randomHex(16);
    const QString refreshToken = QStringLiteral("refresh-") + randomHex(16);
    idTokens[idToken] = uid;
    refreshTokens[refreshToken] = uid;
    return std::pair{idToken, refreshToken};
  };

  if (path == functionPath && request.method == "POST") {
    const Json data = request.json().value("data", Json::object());
    if (!tokens.contains(text(data.value("kazooAuthToken", Json())))) {
      return cloudError(401, "UNAUTHENTICATED");
    }
    // For the demo admin this gives `kazoo:acc-demo:u-ada`, the form that `documents` receives as
    // its `uid`.
    const QString uid =
        QStringLiteral("kazoo:%1:%2")
            .arg(text(data.value("accountId", Json())), text(data.value("userId", Json())));
    const QString custom = QStringLiteral("custom-") + randomHex(16);
    customTokens[custom] = uid;
    return jsonAnswer(200, {{"result",
                             {{"accountId", data.value("accountId", Json())},
                              {"userId", data.value("userId", Json())},
                              {"customToken", custom.toStdString()}}}});
  }
  // An absent key compares unequal to the configured one and is refused like a wrong one.
  if (path.startsWith(QLatin1String("/v1/")) && !path.startsWith(QLatin1String("/v1/projects/")) &&
      request.queryValue(QStringLiteral("key")) != options.apiKey) {
    return cloudError(400, "API key not valid");
  }
  // Reported to the client as text; the token tables hold no time, so the lookups here don't
  // expire a token by it.
  const QString lifetime = QString::number(options.idTokenLifetime);
  // The custom token stays in its table after the exchange and can be used again, unlike a refresh
  // token.
  if (path == QLatin1String("/v1/accounts:signInWithCustomToken") && request.method == "POST") {
    const auto found = customTokens.find(text(request.json().value("token", Json())));
    if (found == customTokens.end()) return cloudError(400, "INVALID_CUSTOM_TOKEN");
    const auto [idToken, refreshToken] = issueIdentity(found->second);
    return jsonAnswer(200, {{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
                            {"idToken", idToken.toStdString()},
                            {"refreshToken", refreshToken.toStdString()},
                            {"expiresIn", lifetime.toStdString()},
                            {"isNewUser", false}});
  }
  if (path == QLatin1String("/v1/accounts:lookup") && request.method == "POST") {
    const auto found = idTokens.find(text(request.json().value("idToken", Json())));
    if (found == idTokens.end()) return cloudError(400, "INVALID_ID_TOKEN");
    return jsonAnswer(200, {{"kind", "identitytoolkit#GetAccountInfoResponse"},
                            {"users", Json::array({{{"localId", found->second.toStdString()}}})}});
  }
  if (path == QLatin1String("/v1/token") && request.method == "POST") {
    // This endpoint takes form data where its neighbours take JSON.
    const QUrlQuery form(QString::fromUtf8(request.body));
    const QString refresh =
        form.queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
    const auto found = refreshTokens.find(refresh);
    if (form.queryItemValue(QStringLiteral("grant_type")) != QLatin1String("refresh_token") ||
        found == refreshTokens.end()) {
      return cloudError(400, "INVALID_REFRESH_TOKEN");
    }
    // The uid is copied before its entry is erased. A refresh token works once: the reply carries
    // its successor, which the client must keep, and a second use of the old one gets 400.
    const QString uid = found->second;
    refreshTokens.erase(found);
    const auto [idToken, refreshToken] = issueIdentity(uid);
    // The same ID token goes out as both `access_token` and `id_token`.
    return jsonAnswer(200, {{"access_token", idToken.toStdString()},
                            {"expires_in", lifetime.toStdString()},
                            {"token_type", "Bearer"},
                            {"refresh_token", refreshToken.toStdString()},
                            {"id_token", idToken.toStdString()},
                            {"user_id", uid.toStdString()},
                            {"project_id", options.projectId.toStdString()}});
  }
  if (path.startsWith(QLatin1String("/v0/b/"))) return storage(request);
  const QString documents =
      QStringLiteral("/v1/projects/%1/databases/(default)/documents").arg(options.projectId);
  if (path.startsWith(documents)) {
    const QByteArray authorization = request.header("Authorization").value_or(QByteArray());
    // Position 7 is just past "Bearer ". A missing or short header gives an empty token, and the
    // check below refuses it, as it does any other scheme.
    const auto identity = idTokens.find(QString::fromLatin1(authorization.mid(7)));
    if (!authorization.startsWith("Bearer ") || identity == idTokens.end()) {
      return cloudError(401, "UNAUTHENTICATED");
    }
    return this->documents(request, identity->second, path.mid(documents.size()));
  }
  return cloudError(404, "NOT_FOUND");
}

// The account is seeded and TLS set up before listening, so the first request finds everything in
// place. If the certificates are invalid the constructor returns early and the port stays 0, which
// `isReady` reports.
LocalPlatform::LocalPlatform(LocalPlatformOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->account = seedAccount();
  if (impl_->options.seedDirectory) impl_->account["documents"] = seedDirectory();
  if (!impl_->ca.isValid()) return;
  impl_->server.sslSetup(impl_->ca.files().server, impl_->ca.files().key);
  impl_->port = impl_->server.listen(QHostAddress::LocalHost, impl_->options.port);
}

// Held responders go first, while the server whose connections they answer on still exists.
LocalPlatform::~LocalPlatform() {
  impl_->held.clear();
}

bool LocalPlatform::isReady() const {
  return impl_->port != 0;
}
quint16 LocalPlatform::port() const {
  return impl_->port;
}
QString LocalPlatform::origin() const {
  return QStringLiteral("https://127.0.0.1:%1").arg(impl_->port);
}
QString LocalPlatform::kazooUrl() const {
  return origin() + QStringLiteral("/v2");
}
QString LocalPlatform::functionsUrl() const {
  return origin() + QStringLiteral("/functions/%1-%2")
                        .arg(impl_->options.functionsRegion, impl_->options.projectId);
}
const QSslCertificate& LocalPlatform::caCertificate() const {
  return impl_->ca.caCertificate();
}
QString LocalPlatform::caFile() const {
  return impl_->ca.caFile();
}
const LocalPlatformOptions& LocalPlatform::options() const {
  return impl_->options;
}

void LocalPlatform::script(PlatformScript script) {
  impl_->scripts.push_back(std::move(script));
}
void LocalPlatform::clearScripts() {
  impl_->scripts.clear();
}
// The live log, which grows with the next request; the overload below returns copies that stay as
// they are.
const std::vector<PlatformRequest>& LocalPlatform::seen() const {
  return impl_->seen;
}
// `path` must be percent-encoded as on the wire and carry no query; an empty method matches any.
std::vector<PlatformRequest> LocalPlatform::seen(const QByteArray& path,
                                                 const QByteArray& method) const {
  std::vector<PlatformRequest> matching;
  for (const auto& request : impl_->seen) {
    if (request.path == path && (method.isEmpty() || request.method == method)) {
      matching.push_back(request);
    }
  }
  return matching;
}
void LocalPlatform::clearSeen() {
  impl_->seen.clear();
}
std::size_t LocalPlatform::heldCount() const {
  return impl_->held.size();
}
// Sends the same answer to all held requests. The list is emptied before writing, so `heldCount`
// is 0 from then on; with nothing held this does nothing.
void LocalPlatform::answerHeld(const PlatformAnswer& answer) {
  auto held = std::move(impl_->held);
  impl_->held.clear();
  for (auto& responder : held) writeAnswer(*responder, answer);
}
QString LocalPlatform::issueToken() {
  return impl_->issueToken();
}
QString LocalPlatform::conferenceUrl() const {
  return origin();
}

ConferenceService& LocalPlatform::conference() {
  return impl_->conference;
}

// The operation must exist already, since `at` doesn't create one. New states line up behind those
// still pending.
void LocalPlatform::queueStates(const QString& operationId, std::vector<Json> states) {
  auto& pending = impl_->conference.operations.at(operationId).pending;
  for (auto& state : states) pending.push_back(std::move(state));
}

void LocalPlatform::bridgeReport(const QString& line) {
  impl_->bridgeReport(line);
}

bool LocalPlatform::acceptsToken(const QString& token) const {
  return impl_->tokens.contains(token);
}
// There is room for one listener: a second call replaces the first, and an empty function turns
// the notice off.
void LocalPlatform::onUserChange(std::function<void(const Json&)> listener) {
  impl_->userChanged = std::move(listener);
}
// The listener receives the recipient's id, the event and the stored status. The event is "create"
// or "delete" for login and logout, otherwise the new state.
void LocalPlatform::onQueueChange(
    std::function<void(const QString&, const QString&, const Json&)> listener) {
  impl_->queueChanged = std::move(listener);
}
// Changes made through this reference show in the next answer. Ids must keep matching across the
// lists, as users, devices and logins are tied together by them.
Json& LocalPlatform::account() {
  return impl_->account;
}
// Calls to `/v2` with old tokens now get 401, and so does the bootstrap function. Custom, refresh
// and ID tokens are untouched.
void LocalPlatform::revokeTokens() {
  impl_->tokens.clear();
}
// Refresh tokens survive, so a client can recover through `/v1/token` without signing in again.
void LocalPlatform::revokeIdTokens() {
  impl_->idTokens.clear();
}

// Adds a user and a device but no login, so this colleague can be listed but not sign in. A second
// call would add both again under the same ids.
void addDemoColleague(Json& account) {
  account["users"].push_back({{"id", "u-katherine"},
                              {"username", "katherine"},
                              {"first_name", "Katherine"},
                              {"last_name", "Johnson"},
                              {"email", "katherine@demo.quillmarsh.test"},
                              {"priv_level", "user"},
                              {"presence_id", "1003"}});
  account["devices"].push_back(
      {{"id", "dev-katherine"},
       {"name", "Katherine's softphone"},
       {"owner_id", "u-katherine"},
       {"device_type", "softphone"},
       {"enabled", true},
       {"sip", {{"username", "katherine-softphone"}, {"password", "katherine-sip-secret"}}}});
}

// Builds a fresh value on each call, so platforms don't share state. The top-level keys are the
// names the `/v2` routes look up, and `owner_id` and `user_id` refer to entries in `users`. The
// messages cover differing cases: one in each of three folders, one without a caller name, and one
// with a transcription.
Json seedAccount() {
  return {
      {"id", "acc-demo"},
      {"name", "Quillmarsh Demo"},
      {"realm", "demo.quillmarsh.test"},
      {"logins",
       {{{"username", "ada"}, {"password", "lovelace-demo"}, {"user_id", "u-ada"}},
        {{"username", "grace"}, {"password", "hopper-demo"}, {"user_id", "u-grace"}}}},
      {"users",
       {{{"id", "u-ada"},
         {"username", "ada"},
         {"first_name", "Ada"},
         {"last_name", "Lovelace"},
         {"email", "ada@demo.quillmarsh.test"},
         {"priv_level", "admin"},
         {"presence_id", "1001"},
         {"caller_id", {{"external", {{"number", "+15550101001"}}}}},
         {"do_not_disturb", {{"enabled", false}}}},
        {{"id", "u-grace"},
         {"username", "grace"},
         {"first_name", "Grace"},
         {"last_name", "Hopper"},
         {"email", "grace@demo.quillmarsh.test"},
         {"priv_level", "user"},
         {"presence_id", "1002"}}}},
      {"devices",
       {{{"id", "dev-ada"},
         {"name", "Ada's softphone"},
         {"owner_id", "u-ada"},
         {"device_type", "softphone"},
         {"enabled", true},
         {"sip", {{"username", "ada-softphone"}, {"password", "ada-sip-secret"}}}},
        {{"id", "dev-grace"},
         {"name", "Grace's softphone"},
         {"owner_id", "u-grace"},
         {"device_type", "softphone"},
         {"enabled", true},
         {"sip", {{"username", "grace-softphone"}, {"password", "grace-sip-secret"}}}}}},
      {"registrations", Json::array()},
      {"callflows",
       {{{"id", "cf-ada"},
         {"owner_id", "u-ada"},
         {"type", "mainUserCallflow"},
         {"numbers", {"1001", "+15550101001", "+445550101"}}}}},
      {"external_numbers", {{{"id", "en-1"}, {"number", "+15550100000"}}}},
      {"vmboxes",
       {{{"id", "vm-ada"},
         {"mailbox", "1001"},
         {"owner_id", "u-ada"},
         {"messages",
          {{{"media_id", "msg-1"},
            {"caller_id_name", "Grace Hopper"},
            {"caller_id_number", "1002"},
            {"folder", "new"},
            {"timestamp", 63869220000LL},
            {"length", 12000},
            {"transcription", {{"text", "Call me back about the compiler."}}}},
           {{"media_id", "msg-2"},
            {"caller_id_name", ""},
            {"caller_id_number", "+15550199999"},
            {"folder", "saved"},
            {"timestamp", 63869223600LL},
            {"length", 4000}},
           {{"media_id", "msg-3"},
            {"caller_id_name", "Katherine Johnson"},
            {"caller_id_number", "1003"},
            {"folder", "deleted"},
            {"timestamp", 63869130000LL},
            {"length", 2000}}}}}}},
      {"qubicle_recipients", {{{"id", "u-ada"}, {"name", "Ada Lovelace"}}}},
      {"queue_status", Json::object()},
      {"documents", Json::object()},
  };
}

}  // namespace quillmarsh::testing
