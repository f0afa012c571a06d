#pragma once
// Desktop toast notifications with action buttons and a response callback. The application gives
// each toast a number of its own; the platform's ids stay inside the layer.
//
//   FreedesktopNotifications toasts;
//   co_await toasts.initialize({.applicationName = "Quillmarsh"}, onResponse);
//   co_await toasts.show({.id = 1001, .title = "Incoming Call", .body = text,
//                         .actions = {{answerKey, "Answer"}, {declineKey, "Decline"}}});
//   co_await toasts.updateBody(1001, newText);
//   co_await toasts.cancelAll();
//
// Everything runs on the event loop; responses arrive there too.

#include <functional>
#include <optional>
#include <stdexcept>

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

// The application's identity towards the notification service. The Windows values have no
// counterpart on other desktops and are ignored there.
struct NotificationIdentity {
  QString applicationName;
  QString windowsAppUserModelId{};
  QString windowsActivatorClassId{};
};

struct NotificationAction {
  // Returned in the response when the button is pressed.
  QString key;
  QString label;

  friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

enum class NotificationUrgency { low, normal, critical };

struct NotificationRequest {
  // The application's number for the toast; showing the same number again replaces it.
  int id = 0;
  QString title;
  // Plain text; line feeds separate lines.
  QString body;
  // Given back with every response to this toast.
  QString payload{};
  QList<NotificationAction> actions{};
  NotificationUrgency urgency = NotificationUrgency::normal;
  // No sound of the notification service's own.
  bool silent = false;
  // Stays until it is answered or closed (no expiry).
  bool persistent = false;
  // A freedesktop category ("call.incoming"); empty for none.
  QString category{};
};

enum class NotificationResponseKind {
  // One of the toast's buttons was pressed.
  action,
  // The toast itself was clicked.
  body,
};

struct NotificationResponse {
  int id = 0;
  NotificationResponseKind kind = NotificationResponseKind::body;
  // The pressed button's key (for kind action).
  std::optional<QString> actionKey{};
  QString payload{};
};

enum class NotificationUpdateResult { updated, failed, notFound };

// A failure of the notification service: none on the bus, an error answer, no answer in time, or
// an answer that is not what the interface defines.
class NotificationsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DesktopNotifications {
 public:
  using ResponseHandler = std::function<void(const NotificationResponse& response)>;

  virtual ~DesktopNotifications() = default;

  // Connects to the service and installs the response handler. May be called again after a
  // failure; a call after success replaces the handler only.
  virtual QCoro::Task<> initialize(NotificationIdentity identity, ResponseHandler onResponse) = 0;
  // Shows the toast, replacing a shown one with the same id. Raises NotificationsError.
  virtual QCoro::Task<> show(NotificationRequest request) = 0;
  // Replaces the body of the shown toast `id`; notFound when none is shown. Raises
  // NotificationsError before initialisation.
  virtual QCoro::Task<NotificationUpdateResult> updateBody(int id, QString body) = 0;
  // Removes every toast of the application that this layer still knows of.
  virtual QCoro::Task<> cancelAll() = 0;
};

}  // namespace quillmarsh
