#pragma once
// The user agent, as far as the message layer needs it: the resolved configuration and its own
// Contact. The user-agent core adds the transport, the registries and the routing of messages.
#include <corvane/event_manager/event_manager.h>
#include <corvane/settings.h>
#include <corvane/sip_message.h>

#include <memory>

namespace corvane {

class TransactionBase;
class TransactionBag;

class UA : public EventManager {
 public:
  // Takes the configuration and completes what every message needs of it: the Call-ID prefix
  // and the contact URI.
  explicit UA(Settings configuration);

  Settings configuration;
  Contact contact;

  // The transaction registry: adds the transaction and emits EventNewTransaction; removes it
  // and emits EventTransactionDestroyed (also when it was no longer there).
  TransactionBag& transactions() { return *transactions_; }
  void newTransaction(const std::shared_ptr<TransactionBase>& transaction);
  void destroyTransaction(const TransactionBase& transaction);

 private:
  std::shared_ptr<TransactionBag> transactions_;
};

}  // namespace corvane
