// The conference service double: what the three-way client sends and reads, with operations
// idempotent by request id and versioned state sequences that the test queues.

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

}  // namespace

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
    Json operation = {{"operationId", id},
                      {"deviceId", deviceId},
                      {"bridgeUri", QStringLiteral("sip:conf-%1@127.0.0.1").arg(number)},
                      {"state", service.initialState},
                      {"operationMode", textOf(body.value("mode", Json()))},
                      {"version", 1},
                      {"participants", Json::array()}};
    service.operations[id] = {operation, {}};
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
  const auto change = [&operation](Json update) {
    for (auto& [key, value] : update.items()) operation[key] = value;
    operation["version"] = operation["version"].get<qint64>() + 1;
  };
  const Json body = request.json();

  if (suffix.isEmpty() && method == "GET") {
    if (!state.pending.empty()) {
      change(state.pending.front());
      state.pending.erase(state.pending.begin());
    }
  } else if (suffix == QLatin1String("cancel") && method == "POST") {
    change({{"state", "failed"}});
  } else if (suffix == QLatin1String("end") && method == "POST") {
    change({{"state", "complete"}});
  } else if (suffix == QLatin1String("host") && method == "PUT") {
    const QString host = body.is_object() ? textOf(body.value("hostCallId", Json())) : QString();
    if (host.isEmpty()) return conferenceError(400, "invalid_request");
    Json participants = operation["participants"];
    participants.push_back({{"role", "host"}, {"participantId", "host"}, {"callId", host}});
    change({{"state", "host_present"}, {"participants", participants}});
  } else if (suffix == QLatin1String("merge-result") && method == "POST") {
    const bool success = body.is_object() && body.value("success", false) == true;
    change({{"state", success ? "merged" : "failed"}});
  } else if (suffix == QLatin1String("hangup-participant") && method == "POST") {
    const QString role = body.is_object() ? textOf(body.value("role", Json())) : QString();
    if (role == QLatin1String("host")) return conferenceError(400, "host_not_removable");
    Json kept = Json::array();
    for (const Json& participant : operation["participants"]) {
      if (textOf(participant.value("role", Json())) != role) kept.push_back(participant);
    }
    change({{"participants", kept}});
  } else {
    return conferenceError(404, "not_found");
  }
  return PlatformAnswer::of(200, {{"operation", operation}});
}

}  // namespace quillmarsh::testing
