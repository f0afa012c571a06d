#pragma once
// The action argument carried by each button of the incoming-call toast, and how the
// notification service's response becomes a CallNotificationAction.
//
// The argument is compact JSON, "action" first and "callId" second:
//   {"action":"quillmarsh.incoming-call.answer","callId":"<the call id>"}

#include <optional>

#include <QString>

#include "features/voice/application/call_notification_service.h"
#include "quillmarsh/notifications/desktop_notifications.h"

namespace quillmarsh {

class CallNotificationWireFormat {
 public:
  static constexpr char kAnswerAction[] = "quillmarsh.incoming-call.answer";
  static constexpr char kDeclineAction[] = "quillmarsh.incoming-call.decline";

  // Returns the argument of the button for `type` on the toast of `callId`.
  static QString encodeWindowsAction(CallNotificationActionType type, const QString& callId);

  // Returns the action of a pressed button whose argument is an object with a text "action" of
  // the two above and a text "callId" that is not blank (it is trimmed); none for anything else,
  // and for a click on the toast itself.
  static std::optional<CallNotificationAction> decode(const NotificationResponse& response);
};

}  // namespace quillmarsh
