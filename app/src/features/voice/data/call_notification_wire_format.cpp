/*
 * Writes a toast button's action and call id as JSON and reads them back from the response,
 * refusing input that does not have that form.
 */
#include "features/voice/data/call_notification_wire_format.h"

#include "quillmarsh/core/json.h"

namespace quillmarsh {

QString CallNotificationWireFormat::encodeWindowsAction(CallNotificationActionType type,
                                                        const QString& callId) {
  Json argument = Json::object();
  // Every type other than answer is written as decline.
  argument["action"] = type == CallNotificationActionType::answer ? kAnswerAction : kDeclineAction;
  argument["callId"] = callId;
  return QString::fromStdString(dumpJson(argument));
}

std::optional<CallNotificationAction> CallNotificationWireFormat::decode(
    const NotificationResponse& response) {
  if (response.kind != NotificationResponseKind::action || !response.actionKey) return std::nullopt;
  const Json argument = parseJson(response.actionKey->toStdString());
  // Text that is not JSON shows up as a discarded value here, and valid JSON such as a list or a
  // number is refused too.
  if (argument.is_discarded() || !argument.is_object()) return std::nullopt;
  const auto action = argument.find("action");
  const auto callId = argument.find("callId");
  if (action == argument.end() || !action->is_string()) return std::nullopt;
  if (callId == argument.end() || !callId->is_string()) return std::nullopt;
  // Trimmed before the test, so an id of spaces alone counts as missing and " 42 " becomes "42".
  const QString id = QString::fromStdString(callId->get<std::string>()).trimmed();
  if (id.isEmpty()) return std::nullopt;
  // Refers into argument, which lives until the function returns.
  const std::string& name = action->get_ref<const std::string&>();
  if (name == kAnswerAction) return CallNotificationAction{CallNotificationActionType::answer, id};
  if (name == kDeclineAction)
    return CallNotificationAction{CallNotificationActionType::decline, id};
  return std::nullopt;
}

}  // namespace quillmarsh
