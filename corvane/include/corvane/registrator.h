#pragma once
// The registrator keeps the user agent's one binding at the registrar: it sends REGISTER when
// the transport connects, refreshes the binding shortly before it runs out, notices a binding
// that expired without refresh, de-registers on request or when the user agent stops, and
// reports every outcome on the user agent as EventRegistered, EventUnregister,
// EventRegistrationFailed or EventRegistrationExpiring:
//
//   auto registrator = corvane::Registrator::create(*ua);
//   ua->setRegistrator(registrator);      // the user agent calls register_ on each connection
//   bool answered = co_await registrator->unregister();
//
// Every callback of a REGISTER attempt carries the generation of its attempt and does nothing
// once a newer attempt, an unregister, close or transport loss has begun.
#include <corvane/future.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>
#include <corvane/ua.h>

#include "quillmarsh/core/still_current.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// A response that did not arrive (a time-out, a lost connection, an expired binding), reported
// with the code and phrase that stand for it.
struct UnHandledResponse {
  std::int64_t status_code = 0;
  std::string reason_phrase;
};

class Registrator final : public RegistratorRole, public std::enable_shared_from_this<Registrator> {
 public:
  // Takes the registrar, lifetime, To URI and extra headers from the user agent's resolved
  // configuration and builds the binding's Contact once.
  static std::shared_ptr<Registrator> create(UA& ua);
  ~Registrator() override;
  Registrator(const Registrator&) = delete;
  Registrator& operator=(const Registrator&) = delete;

  // Starts a REGISTER attempt; one already outstanding decides instead.
  void register_() override;
  // Removes this user agent's binding. True once a final answer arrived (success or refusal);
  // false without an answer or when a newer attempt abandoned it. True at once when not
  // registered, and nothing is sent then.
  Future<bool> unregister() override;
  // Stops everything; de-registers when registered.
  void close() override;
  // Called when the transport went down: the binding is given up, and the next connection
  // registers again.
  void onTransportClosed() override;

  bool isRegistered() const override { return registered_; }
  bool registering() const { return registering_; }
  // The binding's Contact value, as every REGISTER of this registrator carries it.
  const std::string& contact() const { return contact_; }
  // The lifetime asked for; a 423 with a larger Min-Expires raises it.
  std::int64_t expires() const { return expires_; }
  // Adds URI parameters to the binding's Contact (the constructor passes the configured ones).
  void setExtraContactUriParams(const UriParams& params);

  // Returns the refresh delay of a granted lifetime: 5 s before it runs out, or 80 % of it
  // below 10 s.
  static std::chrono::milliseconds refreshDelay(std::int64_t lifetimeSeconds);

 private:
  explicit Registrator(UA& ua);
  using Response = std::variant<std::shared_ptr<IncomingResponse>, UnHandledResponse>;

  using Lifetime = quillmarsh::core::Lifetime;

  std::shared_ptr<OutgoingRequest> buildRegister(std::int64_t expires);
  // The check of an attempt's callbacks, made as the attempt begins: the callable returns the
  // registrator while that attempt is the current one, and null once a newer attempt began, the
  // registration was stopped, or the registrator is gone.
  std::function<std::shared_ptr<Registrator>()> whileCurrent();
  // Takes a response to the attempt whose ticket `attempt` is; nothing once that is not current.
  void receiveResponse(const Lifetime::Ticket& attempt,
                       const std::shared_ptr<IncomingResponse>& response);
  void acceptRegistration(const std::shared_ptr<IncomingResponse>& response);
  void registrationFailure(const Response& response, const std::string& cause);
  void unregistered(const Response* response, const std::optional<std::string>& cause);
  void cancelTimers();
  void onRefreshTimer();
  void onExpiryTimer();

  // These make the ErrorCause from the response and emit the event on the user agent.
  void emitRegistered(const IncomingResponse& response);
  void emitRegistrationFailed(const std::string& cause, const Response* response);
  void emitUnregistered(const Response* response, const std::optional<std::string>& cause);

  UA* ua_;
  std::shared_ptr<URI> registrar_;
  std::int64_t expires_ = 600;
  std::string callId_;
  std::int64_t cseq_ = 0;
  std::shared_ptr<URI> toUri_;
  Timer refreshTimer_;
  Timer expiryTimer_;
  std::uint64_t generation_ = 0;
  bool registering_ = false;
  bool registered_ = false;
  std::string contact_;
  std::optional<std::vector<std::string>> extraHeaders_;
  Lifetime lifetime_;
};

}  // namespace corvane
