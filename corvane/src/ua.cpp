#include <corvane/event_manager/internal_events.h>
#include <corvane/transactions/transactions.h>
#include <corvane/ua.h>

namespace corvane {

std::string toString(UAStatus status) {
  switch (status) {
    case UAStatus::init: return "UAStatus.init";
    case UAStatus::ready: return "UAStatus.ready";
    case UAStatus::userClosed: return "UAStatus.userClosed";
    case UAStatus::notReady: return "UAStatus.notReady";
  }
  return "UAStatus.unknown";
}

UA::UA(Settings given)
    : configuration(std::move(given)), transactions_(std::make_shared<TransactionBag>()) {
  if (!configuration.call_id_prefix) configuration.call_id_prefix = utils::createRandomToken(5);
  if (!configuration.contact_uri) {
    const bool tcp = configuration.transport_type == TransportType::TCP;
    configuration.contact_uri = std::make_shared<URI>(
        "sip", utils::createRandomToken(8), configuration.via_host, std::nullopt,
        UriParams{{"transport", std::string(tcp ? "TCP" : "WS")}});
  }
  contact.uri = configuration.contact_uri;
}

void UA::newTransaction(const std::shared_ptr<TransactionBase>& transaction) {
  transactions_->addTransaction(transaction);
  emit(EventNewTransaction{});
}

void UA::destroyTransaction(const TransactionBase& transaction) {
  // The bag may hold the transaction's last reference while it runs this from its own code;
  // callers keep it alive (every entry point of a transaction holds a reference to itself).
  transactions_->removeTransaction(transaction);
  emit(EventTransactionDestroyed{});
}

bool UA::set(std::string_view parameter, const config::SetValue& value) {
  return config::set(configuration, parameter, value);
}

}  // namespace corvane
