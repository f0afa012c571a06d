#pragma once
// What the queue session manager asks of the telephony platform: whether the user is a queue
// recipient, the agent's session, the agent commands, and the access token the queue-events socket
// sends itself. The REST client implements it.

#include <QString>

#include <QCoro/QCoroTask>

#include "features/queue/domain/queue_state.h"

namespace quillmarsh {

class QueueGateway {
 public:
  virtual ~QueueGateway() = default;
  virtual QCoro::Task<bool> isQueueAgent(QString accountId, QString recipientId) = 0;
  virtual QCoro::Task<QueueSessionState> getQueueSessionState(QString accountId,
                                                              QString recipientId) = 0;
  virtual QCoro::Task<> setQueueSession(QString accountId, bool login, QString recipientId) = 0;
  virtual QCoro::Task<> setQueueStatus(QString accountId, QString status, QString recipientId) = 0;
  virtual QCoro::Task<QString> readQueueToken() = 0;
  virtual QCoro::Task<> renewQueueToken(QString rejectedToken) = 0;
};

}  // namespace quillmarsh
