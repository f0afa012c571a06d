#pragma once
// What messages need of the transactions that carry them: a server transaction takes the
// responses written for its request, and an INVITE client transaction can cancel its request.
// The transaction classes implement these roles.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class IncomingMessage;

class ServerTransaction {
 public:
  virtual ~ServerTransaction() = default;
  // Sends the response (its wire text is `response->data`), keeps it for retransmission and
  // runs the transaction's timers; `onSuccess` after a final response was sent, `onFailure`
  // when sending failed.
  virtual void receiveResponse(int status_code, std::shared_ptr<IncomingMessage> response,
                               std::function<void()> onSuccess,
                               std::function<void()> onFailure) = 0;
};

class CancellableClientTransaction {
 public:
  virtual ~CancellableClientTransaction() = default;
  // Sends a CANCEL for the transaction's INVITE, with the reason as a Reason header value.
  virtual void cancel(std::optional<std::string> reason) = 0;
};

}  // namespace corvane
