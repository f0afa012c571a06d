#pragma once
// The user agent, as far as the message layer needs it: the resolved configuration and its own
// Contact. The user-agent core adds the transport, the registries and the routing of messages.
#include <corvane/config.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/settings.h>
#include <corvane/sip_message.h>

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class SocketTransport;
class TransactionBase;
class TransactionBag;

enum class UAStatus { init, ready, userClosed, notReady };
// "UAStatus.ready"
std::string toString(UAStatus status);

class UA : public EventManager {
 public:
  // Takes the configuration and completes what every message needs of it: the Call-ID prefix
  // and the contact URI.
  explicit UA(Settings configuration);

  Settings configuration;
  Contact contact;
  UAStatus status = UAStatus::init;
  // The connection every transaction of this user agent sends on (none for a user agent that
  // only builds and parses messages).
  std::shared_ptr<SocketTransport> transport;

  // config::set on this user agent's configuration.
  bool set(std::string_view parameter, const config::SetValue& value);

  // The transaction registry: adds the transaction and emits EventNewTransaction; removes it
  // and emits EventTransactionDestroyed (also when it was no longer there).
  TransactionBag& transactions() { return *transactions_; }
  void newTransaction(const std::shared_ptr<TransactionBase>& transaction);
  void destroyTransaction(const TransactionBase& transaction);

 private:
  std::shared_ptr<TransactionBag> transactions_;
};

}  // namespace corvane
