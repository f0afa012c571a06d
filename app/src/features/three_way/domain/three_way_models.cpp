/*
 * Turns the conference service's JSON answers into plain structs. Each parser fetches its fields
 * through a few small helpers, which treat an absent key like a null one and throw on a wrong
 * type. A throw abandons the whole record, so callers get a complete struct or none.
 */
#include "features/three_way/domain/three_way_models.h"

#include <cmath>
#include <limits>
#include <string>

namespace quillmarsh {

namespace {

const Json& member(const Json& object, const char* key) {
  // One shared null stands in for a missing key, so a reference can be returned in either case.
  // Otherwise the reference points into `object` and is valid only as long as that is.
  static const Json absent;
  if (!object.is_object()) throw ThreeWayFormatError("a conference record is not a JSON object");
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

[[noreturn]] void wrongType(const char* key) {
  throw ThreeWayFormatError(std::string("conference record: \"") + key +
                            "\" is missing or of the wrong type");
}

QString requiredText(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string()) wrongType(key);
  return QString::fromStdString(value.get<std::string>());
}

// The text of `key`; an absent or null field gives none, and a field of any other type than
// text is a format error.
std::optional<QString> optionalText(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) wrongType(key);
  return QString::fromStdString(value.get<std::string>());
}

qint64 requiredInteger(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_number_integer()) {
    // Values above the signed maximum, such as 9223372036854775808, are held as unsigned and would
    // turn negative in the conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) {
      wrongType(key);
    }
    return value.get<qint64>();
  }
  if (!value.is_number_float()) wrongType(key);
  // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. The upper bound below excludes 2^63
  // itself, since the largest qint64, 2^63 - 1, has no exact double.
  const double number = std::trunc(value.get<double>());
  // Converting a double outside the 64-bit range is undefined: such a version is refused.
  if (!std::isfinite(number) || number < -9223372036854775808.0 ||
      number >= 9223372036854775808.0) {
    wrongType(key);
  }
  return qint64(number);
}

}  // namespace

ThreeWayParticipant ThreeWayParticipant::fromJson(const Json& json) {
  ThreeWayParticipant participant;
  participant.role = optionalText(json, "role").value_or(QString());
  const Json& id = member(json, "participantId");
  if (!id.is_null()) participant.participantId = jsonTextForm(id);
  participant.callerIdName = optionalText(json, "callerIdName");
  participant.callerIdNumber = optionalText(json, "callerIdNumber");
  (void)optionalText(json, "callId");
  // `callId` is not kept, but one that is neither text nor null has already failed the record.
  return participant;
}

bool ThreeWayOperation::closed() const {
  // The match is exact; any other state, even an unknown one, counts as still open.
  return state == QLatin1String("complete") || state == QLatin1String("failed") ||
         state == QLatin1String("expired");
}

ThreeWayOperation ThreeWayOperation::fromJson(const Json& json) {
  ThreeWayOperation operation;
  operation.operationId = requiredText(json, "operationId");
  operation.deviceId = requiredText(json, "deviceId");
  operation.bridgeUri = requiredText(json, "bridgeUri");
  operation.state = requiredText(json, "state");
  if (auto mode = optionalText(json, "operationMode")) operation.operationMode = *mode;
  operation.version = requiredInteger(json, "version");
  const Json& participants = member(json, "participants");
  if (!participants.is_null()) {
    if (!participants.is_array()) wrongType("participants");
    for (const Json& item : participants) {
      // One entry that is not an object fails the whole operation instead of being skipped.
      if (!item.is_object()) wrongType("participants");
      operation.participants.append(ThreeWayParticipant::fromJson(item));
    }
  }
  (void)optionalText(json, "error");
  return operation;
}

ThreeWayProvisioning ThreeWayProvisioning::fromJson(const Json& json) {
  ThreeWayProvisioning provisioning;
  const Json& ready = member(json, "ready");
  // Unlike the text fields, a wrong type is no error here: 1 or "true" simply reads as not ready.
  provisioning.ready = ready.is_boolean() && ready.get<bool>();
  if (auto state = optionalText(json, "state")) provisioning.state = *state;
  (void)optionalText(json, "error");
  return provisioning;
}

ThreeWayCapabilities ThreeWayCapabilities::fromJson(const Json& json) {
  ThreeWayCapabilities capabilities;
  const Json& enabled = member(json, "enabled");
  capabilities.enabled = enabled.is_boolean() && enabled.get<bool>();
  const Json& modes = member(json, "supportedModes");
  bool listed = false;
  if (!modes.is_null()) {
    if (!modes.is_array()) wrongType("supportedModes");
    for (const Json& mode : modes) {
      // Entries that are not text are passed over, so an odd mode does not spoil the list.
      if (mode.is_string() && mode.get<std::string>() == "direct_consult_v2") listed = true;
    }
  }
  // The default mode is read before `listed` is tested, so a wrong type there throws even when the
  // mode is not listed. An absent default compares unequal and gives false.
  capabilities.directConsultSupported =
      optionalText(json, "defaultMode") == QStringLiteral("direct_consult_v2") && listed;
  return capabilities;
}

}  // namespace quillmarsh
