#pragma once
// What the call controller uses to raise the incoming-call toast and to hear its Answer and
// Decline buttons.
//
//   co_await toasts.initialize();
//   co_await toasts.showIncomingCall(callId, callerName, callerNumber);   // once per ringing call
//   co_await toasts.updateIncomingCall(callId, resolvedName, callerNumber);
//   co_await toasts.dismissIncomingCall();                                // it stopped ringing
//   connect(&toasts, &CallNotificationService::actions, ...);             // answer or decline
//
// Every operation's task completes when the operation has run and raises when it failed.

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

enum class CallNotificationActionType { answer, decline };

// A button pressed on the toast of the call `callId` (trimmed, never empty).
struct CallNotificationAction {
  CallNotificationActionType type = CallNotificationActionType::answer;
  QString callId;

  friend bool operator==(const CallNotificationAction&, const CallNotificationAction&) = default;
};

class CallNotificationService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual QCoro::Task<> initialize() = 0;
  virtual QCoro::Task<> showIncomingCall(QString callId, QString callerName,
                                         QString callerNumber) = 0;
  virtual QCoro::Task<> updateIncomingCall(QString callId, QString callerName,
                                           QString callerNumber) = 0;
  virtual QCoro::Task<> dismissIncomingCall() = 0;
  // Finishes the queued work, removes the toasts and closes the stream of actions; only the
  // first call does anything.
  virtual QCoro::Task<> dispose() = 0;

 Q_SIGNALS:
  // Emitted for every button pressed (the broadcast stream of actions); listeners run inside
  // the emission.
  void actions(quillmarsh::CallNotificationAction action);
  // Emitted when the stream of actions closes; no action follows.
  void actionsClosed();
};

}  // namespace quillmarsh
