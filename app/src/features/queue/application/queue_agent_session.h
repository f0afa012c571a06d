#pragma once
// What the session controller reads of the call-queue agent session: the published state and the
// few operations it drives. QueueSessionManager is the one real implementation; the session
// controller's tests play a double of it.
//
//   QueueAgentSession& queue = manager;
//   queue.start(session.accountId, session.userId);
//   co_await queue.command(QueueCommand::ready);   // QueueStateError with the screen's sentence
//   queue.stop();

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/queue/domain/queue_state.h"

namespace quillmarsh {

class QueueAgentSession : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual const QueueState& state() const = 0;
  // The same account and user again does nothing; otherwise the agent session starts over.
  virtual void start(const QString& accountId, const QString& recipientId) = 0;
  virtual void stop() = 0;
  // System sleep.
  virtual void suspend() = 0;
  // Called on a wake or a return to the foreground: reopens the socket or pings it, then
  // refreshes.
  virtual void handleResume() = 0;
  // Completes when the change is confirmed; fails with the refusal's sentence.
  virtual QCoro::Task<> command(QueueCommand command) = 0;
  virtual void dispose() = 0;

 Q_SIGNALS:
  // After every new state.
  void changed();
};

}  // namespace quillmarsh
