// The conference service double: what the three-way client sends and reads, with operations
// idempotent by request id and versioned state sequences that the test queues, following the
// calls the demo's bridge reports on each operation's conference.

#include <algorithm>
#include <utility>

#include <QUrl>

#include "local_platform_impl.h"

namespace quillmarsh::testing {

namespace {

PlatformAnswer conferenceError(int status, const char* code) {
  return PlatformAnswer::of(status, {{"error", code}});
}

QString textOf(const Json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

bool closedState(const Json& operation) {
  const QString state = textOf(operation.value("state", Json()));
  return state == QLatin1String("complete") || state == QLatin1String("failed") ||
         state == QLatin1String("expired");
}

// Merges `update` into the operation and raises its version.
void change(Json& operation, const Json& update) {
  for (auto& [key, value] : update.items()) operation[key] = value;
  operation["version"] = operation["version"].get<qint64>() + 1;
}

// The account's extension and name of a caller whose SIP user is `user` (a device's SIP user
// name, or an extension); the user and the display name it gave otherwise.
std::pair<QString, QString> callerOf(const Json& account, const QString& user,
                                     const QString& displayName) {
  QString owner;
  for (const Json& device : account.value("devices", Json::array())) {
    const Json sip = device.value("sip", Json::object());
    if (textOf(sip.value("username", Json())) == user)
      owner = textOf(device.value("owner_id", Json()));
  }
  for (const Json& entry : account.value("users", Json::array())) {
    if (textOf(entry.value("id", Json())) != owner &&
        textOf(entry.value("presence_id", Json())) != user) {
      continue;
    }
    const QString name = (textOf(entry.value("first_name", Json())) + u' ' +
                          textOf(entry.value("last_name", Json())))
                             .trimmed();
    return {textOf(entry.value("presence_id", Json())), name};
  }
  return {user, displayName};
}

}  // namespace

void LocalPlatform::Impl::bridgeReport(const QString& line) {
  ConferenceService& service = conference;
  const QStringList words = line.split(u' ');
  if (words.size() < 3) return;
  const QString& event = words[0];
  const QString& name = words[1];
  const QString& legId = words[2];
  const auto tell = [&service](const QString& command) {
    if (service.bridgeCommand) service.bridgeCommand(command);
  };
  ConferenceOperationState* found = nullptr;
  for (auto& [id, state] : service.operations) {
    if (state.conference == name && !closedState(state.operation)) found = &state;
  }
  if (event == QLatin1String("joined") && words.size() >= 5) {
    // A call to a conference no open operation has is not let in.
    if (!found) {
      tell(QStringLiteral("hangup %1 %2").arg(name, legId));
      return;
    }
    ConferenceOperationState& state = *found;
    const QString callId = words[3];
    const auto [number, callerName] =
        callerOf(account, words[4], words.mid(5).join(u' ').trimmed());
    ConferenceOperationState::Leg leg{legId, callId, QString(), callerName, number};
    if (!state.hostCallId.isEmpty() && callId == state.hostCallId) {
      leg.role = QStringLiteral("host");
    } else if (!state.hostCallId.isEmpty()) {
      // After the host, the added caller (referred first), then the original caller; a fourth
      // call has no place in a three-way conference.
      std::size_t callers = 0;
      for (const auto& known : state.legs) {
        if (known.role == QLatin1String("invited") || known.role == QLatin1String("transferred"))
          ++callers;
      }
      if (callers >= 2) {
        tell(QStringLiteral("hangup %1 %2").arg(name, legId));
        return;
      }
      leg.role = callers == 0 ? QStringLiteral("invited") : QStringLiteral("transferred");
      Json participants = state.operation["participants"];
      participants.push_back({{"role", leg.role.toStdString()},
                              {"participantId", legId.toStdString()},
                              {"callerIdName", callerName.toStdString()},
                              {"callerIdNumber", number.toStdString()},
                              {"callId", callId.toStdString()}});
      const QString now = textOf(state.operation.value("state", Json()));
      Json update = {{"participants", participants}};
      if (callers == 0 && (now == QLatin1String("armed") || now == QLatin1String("host_present")))
        update["state"] = "consulting";
      if (callers == 1) update["state"] = "merged";
      change(state.operation, update);
    }
    state.legs.push_back(leg);
    return;
  }
  if (event == QLatin1String("left") && found) {
    ConferenceOperationState& state = *found;
    const auto leg = std::find_if(state.legs.begin(), state.legs.end(),
                                  [&](const auto& known) { return known.id == legId; });
    if (leg == state.legs.end()) return;
    const bool host = leg->role == QLatin1String("host");
    state.legs.erase(leg);
    Json kept = Json::array();
    for (const Json& participant : state.operation["participants"]) {
      if (jsonTextForm(participant.value("participantId", Json())) != legId)
        kept.push_back(participant);
    }
    Json update = {{"participants", kept}};
    // The conference ends with its host, or with its last call.
    if (host || state.legs.empty()) update["state"] = "complete";
    change(state.operation, update);
    if (host && !state.legs.empty()) tell(QStringLiteral("end %1").arg(name));
  }
}

PlatformAnswer LocalPlatform::Impl::threeWay(const PlatformRequest& request,
                                             const QString& relative) {
  const QString token = QString::fromLatin1(request.header("X-Auth-Token").value_or(QByteArray()));
  if (!tokens.contains(token)) return conferenceError(401, "unauthorized");
  const QByteArray& method = request.method;
  ConferenceService& service = conference;

  if (relative == QLatin1String("capabilities") && method == "GET") {
    return PlatformAnswer::of(200, {{"capabilities", service.capabilities}});
  }
  if (relative == QLatin1String("provisioning") && method == "GET") {
    return PlatformAnswer::of(200, {{"provisioning", service.provisioning}});
  }
  if (relative == QLatin1String("provisioning/ensure") && method == "POST") {
    if (service.ensureConflict) {
      return PlatformAnswer::of(409, {{"error", "provisioning_conflict"},
                                      {"provisioning", {{"ready", false}, {"state", "conflict"}}}});
    }
    return PlatformAnswer::of(200, {{"provisioning", service.provisioning}});
  }
  if (relative == QLatin1String("provisioning/retry") && method == "POST") {
    service.ensureConflict = false;
    service.provisioning = service.afterRetry;
    return PlatformAnswer::of(200, {{"provisioning", service.provisioning}});
  }
  if (relative == QLatin1String("operations") && method == "POST") {
    const Json body = request.json();
    const QString requestId =
        body.is_object() ? textOf(body.value("requestId", Json())) : QString();
    const QString deviceId = body.is_object() ? textOf(body.value("deviceId", Json())) : QString();
    if (requestId.isEmpty() || deviceId.isEmpty()) return conferenceError(400, "invalid_request");
    if (const auto known = service.byRequestId.find(requestId);
        known != service.byRequestId.end()) {
      return PlatformAnswer::of(200,
                                {{"operation", service.operations.at(known->second).operation}});
    }
    const int number = ++service.created;
    const QString id = QStringLiteral("op-%1").arg(number);
    const QString domain = service.bridgeDomain.isEmpty() ? textOf(account.value("realm", Json()))
                                                          : service.bridgeDomain;
    const QString name = QStringLiteral("conf-%1").arg(number);
    Json operation = {{"operationId", id},
                      {"deviceId", deviceId},
                      {"bridgeUri", QStringLiteral("sip:%1@%2").arg(name, domain)},
                      {"state", service.initialState},
                      {"operationMode", textOf(body.value("mode", Json()))},
                      {"version", 1},
                      {"participants", Json::array()}};
    service.operations[id] = {operation, {}, name, {}, {}};
    service.byRequestId[requestId] = id;
    return PlatformAnswer::of(200, {{"operation", operation}});
  }
  if (!relative.startsWith(QLatin1String("operations/"))) {
    return conferenceError(404, "not_found");
  }
  // "operations/<id>[/<suffix>]", the id one percent-encoded segment.
  const QStringList parts = relative.mid(11).split(u'/');
  const QString id = QUrl::fromPercentEncoding(parts.value(0).toLatin1());
  const QString suffix = parts.size() > 1 ? parts.mid(1).join(u'/') : QString();
  const auto found = service.operations.find(id);
  if (found == service.operations.end()) return conferenceError(404, "operation_not_found");
  ConferenceOperationState& state = found->second;
  Json& operation = state.operation;
  const auto update = [&operation](const Json& changes) { change(operation, changes); };
  // An operation that closes ends its conference on the bridge.
  const auto endConference = [&service, &state] {
    if (service.bridgeCommand && !state.legs.empty())
      service.bridgeCommand(QStringLiteral("end ") + state.conference);
  };
  const Json body = request.json();

  if (suffix.isEmpty() && method == "GET") {
    if (!state.pending.empty()) {
      update(state.pending.front());
      state.pending.erase(state.pending.begin());
    }
  } else if (suffix == QLatin1String("cancel") && method == "POST") {
    update({{"state", "failed"}});
    endConference();
  } else if (suffix == QLatin1String("end") && method == "POST") {
    update({{"state", "complete"}});
    endConference();
  } else if (suffix == QLatin1String("host") && method == "PUT") {
    const QString host = body.is_object() ? textOf(body.value("hostCallId", Json())) : QString();
    if (host.isEmpty()) return conferenceError(400, "invalid_request");
    state.hostCallId = host;
    for (auto& leg : state.legs) {
      if (leg.role.isEmpty() && leg.callId == host) leg.role = QStringLiteral("host");
    }
    Json participants = operation["participants"];
    participants.push_back({{"role", "host"}, {"participantId", "host"}, {"callId", host}});
    update({{"state", "host_present"}, {"participants", participants}});
  } else if (suffix == QLatin1String("merge-result") && method == "POST") {
    const bool success = body.is_object() && body.value("success", false) == true;
    update({{"state", success ? "merged" : "failed"}});
    if (!success) endConference();
  } else if (suffix == QLatin1String("hangup-participant") && method == "POST") {
    const QString role = body.is_object() ? textOf(body.value("role", Json())) : QString();
    if (role == QLatin1String("host")) return conferenceError(400, "host_not_removable");
    Json kept = Json::array();
    for (const Json& participant : operation["participants"]) {
      if (textOf(participant.value("role", Json())) != role) kept.push_back(participant);
    }
    for (const auto& leg : state.legs) {
      if (leg.role == role && service.bridgeCommand) {
        service.bridgeCommand(QStringLiteral("hangup %1 %2").arg(state.conference, leg.id));
      }
    }
    update({{"participants", kept}});
  } else {
    return conferenceError(404, "not_found");
  }
  return PlatformAnswer::of(200, {{"operation", operation}});
}

}  // namespace quillmarsh::testing
