#pragma once
// The incoming-call toast over the desktop's notification service: a silent, critical toast with
// the caller's name and number and the buttons Answer and Decline, that stays until it is
// answered or dismissed.
//
//   LocalCallNotificationService toasts;          // over freedesktop Notifications
//   co_await toasts.showIncomingCall("c1", "Ann", "+15550100");
//
// Operations run one after another on the service's own chain. Show and dismiss record the
// ringing call at once, before they queue, so a show that still waits in the chain sees that its
// call no longer rings. Responses reach the one active service of the process: the one that was
// initialised last and has not been disposed.

#include <memory>
#include <optional>

#include <QString>

#include "core/lifetime/still_current.h"
#include "features/voice/application/call_notification_service.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/notifications/desktop_notifications.h"

namespace quillmarsh {

class AppLog;

struct LocalCallNotificationServiceOptions {
  // The platform's notification client; freedesktop Notifications on the session bus when null.
  std::unique_ptr<DesktopNotifications> client{};
  // The log; AppLog::instance() when null.
  AppLog* log = nullptr;
};

class LocalCallNotificationService final : public CallNotificationService {
  Q_OBJECT

 public:
  static constexpr int kNotificationId = 1001;
  static constexpr char kTitle[] = "Incoming Call";
  static constexpr char kApplicationName[] = "Quillmarsh";
  static constexpr char kCategory[] = "call.incoming";

  // The Windows toast's identity and details. Other desktops have no counterpart for them: they
  // are kept so that the identity stays one across the platforms.
  static constexpr char kApplicationUserModelId[] = "Quillmarsh.Softphone.Desktop.V2";
  static constexpr char kToastActivatorClassId[] = "{6E1B6A52-8C3F-4D2A-9B57-3F0C2E7A91D4}";
  static constexpr char kToastScenario[] = "incomingCall";
  static constexpr char kToastDuration[] = "long";
  static constexpr char kToastAudioSource[] = "ms-winsoundevent:Notification.Default";
  static constexpr char kAnswerButtonStyle[] = "success";
  static constexpr char kDeclineButtonStyle[] = "critical";
  static constexpr char kButtonActivation[] = "foreground";

  // Another desktop's incoming-call panel speaks on this channel; no handler is installed for it
  // here, as on Windows, and nothing is sent on it.
  static constexpr char kPanelChannelName[] = "quillmarsh.desktop/incoming_call_panel";

  explicit LocalCallNotificationService(LocalCallNotificationServiceOptions options = {},
                                        QObject* parent = nullptr);
  ~LocalCallNotificationService() override;

  QCoro::Task<> initialize() override;
  QCoro::Task<> showIncomingCall(QString callId, QString callerName, QString callerNumber) override;
  QCoro::Task<> updateIncomingCall(QString callId, QString callerName,
                                   QString callerNumber) override;
  QCoro::Task<> dismissIncomingCall() override;
  QCoro::Task<> dispose() override;

  // Returns "Call from " and the trimmed name (or "Unknown"), then a line feed and the trimmed
  // number unless that is empty.
  static QString callerDetails(const QString& callerName, const QString& callerNumber);

  bool isActive() const { return active_ == this; }
  bool isDisposed() const { return disposed_; }
  const std::optional<QString>& currentCallId() const { return currentCallId_; }

 private:
  template <typename Job>
  QCoro::Task<> enqueue(Job job);
  QCoro::Task<> ensureInitialized();
  QCoro::Task<> initializeClient();
  NotificationRequest toast(const QString& callId, const QString& text) const;
  void onResponse(const NotificationResponse& response);
  static void deliver(const NotificationResponse& response);

  static LocalCallNotificationService* active_;

  std::unique_ptr<DesktopNotifications> client_;
  AppLog& log_;
  SerialChain chain_;
  // The client's initialisation: absent until it is first needed, and again after it failed.
  std::shared_ptr<Completer<>> initialization_;
  bool panelHandlerInstalled_ = false;
  // Set by dispose(): besides making it run once, it refuses the calls, jobs and responses that
  // come later, before any ticket is taken, and isDisposed() reports it.
  bool disposed_ = false;
  bool closed_ = false;
  std::optional<QString> currentCallId_;
  // Queued and resumed operations ask a ticket of it. A plain ticket answers no once the service
  // is destroyed: dispose() itself waits for the chain and the client, then finishes its own
  // work, and jobs queued before it still run. A serving ticket also answers no once it is
  // disposed: a toast is neither shown nor updated after dispose(), which ends the serving life;
  // the destructor ends both.
  DisposableLifetime lifetime_;
};

}  // namespace quillmarsh
