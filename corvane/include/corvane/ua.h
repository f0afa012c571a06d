#pragma once
// The SIP user agent. Made from a configuration, which it checks and resolves into its own
// (config::loadConfig), it owns that configuration, the transport, its Contact and the
// registries of live sessions, dialogs, transactions, subscribers and MESSAGE/OPTIONS
// exchanges. It parses what the transport receives, sanity-checks it, routes responses to their
// client transactions and requests to transactions, dialogs, sessions, subscribers or the
// application, and answers what nobody else answers.
//
//   auto ua = std::make_shared<corvane::UA>(settings);   // throws ConfigurationError
//   ua->setSessionFactory([](corvane::UA& ua) { return makeSession(ua); });
//   ua->on<corvane::EventSocketConnected>([](const auto&) { ... });
//   ua->start();
//   ...
//   ua->stop();   // closes the transport now, or 2000 ms later while calls are wound up
//
// Held by a shared_ptr, the user agent may be released from inside one of its own event
// handlers: the transport callbacks keep it alive while they run and drop that last reference
// on the next turn of the loop. Nothing a peer sends makes onTransportData throw.
#include <corvane/applicant.h>
#include <corvane/config.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/events.h>
#include <corvane/future.h>
#include <corvane/rtc_session.h>
#include <corvane/settings.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>
#include <corvane/transports/socket_transport.h>

#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class TransactionBase;
class TransactionBag;

enum class UAStatus { init, ready, userClosed, notReady };
// The status as log lines name it, e.g. "UAStatus.ready".
std::string toString(UAStatus status);

// The key of a dialog holds the Call-ID, the local tag and the remote tag apart.
struct DialogKey {
  std::string call_id;
  std::string local_tag;
  std::string remote_tag;
  friend auto operator<=>(const DialogKey&, const DialogKey&) = default;
};

// What the user agent needs of a dialog. It hands the dialog's requests to it and, for a
// Replaces, asks for the session that owns it (none for a subscription's dialog).
class DialogRole {
 public:
  virtual ~DialogRole() = default;
  virtual void receiveRequest(std::shared_ptr<IncomingRequest> request) = 0;
  virtual std::shared_ptr<RTCSession> owner() const = 0;
};

// What the user agent needs of a subscriber: it hands the subscriber the NOTIFYs of its
// subscription, and ends it when the user agent stops.
class SubscriberRole {
 public:
  virtual ~SubscriberRole() = default;
  virtual void receiveRequest(std::shared_ptr<IncomingRequest> request) = 0;
  virtual void terminate() = 0;
};

// What the user agent needs of its registrator.
class RegistratorRole {
 public:
  virtual ~RegistratorRole() = default;
  // Registers (again) with the registrar.
  virtual void register_() = 0;
  // Un-registers when registered, and stops refreshing.
  virtual void close() = 0;
  virtual void onTransportClosed() = 0;
  // Removes the binding. The future holds true once the registrar answered, and at once when
  // there was no binding to remove.
  virtual Future<bool> unregister() = 0;
  virtual bool isRegistered() const = 0;
};

class Subscriber;

class UA : public EventManager, public std::enable_shared_from_this<UA> {
 public:
  // Checks and resolves the configuration into this user agent's own (config::loadConfig),
  // building the transport and the Contact. Throws what resolution throws (ConfigurationError);
  // the status is then notReady.
  explicit UA(const Settings& configuration);
  // A user agent over a configuration that is already resolved and a transport of the caller's
  // (null for none): for tools and tests that build and parse messages. A missing Call-ID
  // prefix or contact URI is made here.
  UA(Settings resolved, std::shared_ptr<SocketTransport> transport);
  ~UA() override;
  UA(const UA&) = delete;
  UA& operator=(const UA&) = delete;

  // The resolved configuration this user agent runs on; set() changes what may change at run
  // time.
  const Settings& configuration() const { return configuration_; }
  // The configuration to change directly, for tests that set up a case.
  Settings& configurationForTesting() { return configuration_; }
  // What start() and unregister() decide about registering on the next connection.
  const DynamicSettings& dynamicSettings() const { return dynamicSettings_; }
  // The connection every transaction of this user agent sends on (none for a user agent that
  // only builds and parses messages).
  const std::shared_ptr<SocketTransport>& transport() const { return transport_; }
  // This user agent's own Contact. The registrator records the GRUUs the registrar grants; a
  // call session marks it anonymous and outbound.
  const Contact& contact() const { return contact_; }
  void setContactTempGruu(std::optional<std::string> gruu) { contact_.temp_gruu = std::move(gruu); }
  void setContactPubGruu(std::optional<std::string> gruu) { contact_.pub_gruu = std::move(gruu); }
  void setContactAnonymous(bool anonymous) { contact_.anonymous = anonymous; }
  void setContactOutbound(bool outbound) { contact_.outbound = outbound; }
  UAStatus status() const { return status_; }
  // Installs another transport, or forces a status, for tests that set up a case.
  void setTransportForTesting(std::shared_ptr<SocketTransport> transport) {
    transport_ = std::move(transport);
  }
  void setStatusForTesting(UAStatus status) { status_ = status; }
  // The resolving constructor makes one; a user agent over a resolved configuration (tools,
  // message tests) has none until one is installed.
  const std::shared_ptr<RegistratorRole>& registrator() const { return registrator_; }
  void setRegistrator(std::shared_ptr<RegistratorRole> registrator) {
    registrator_ = std::move(registrator);
  }
  // The call-session layer installs the factory; without one no session can be made.
  void setSessionFactory(RTCSessionFactory factory) { sessionFactory_ = std::move(factory); }
  // The live sessions, dialogs, subscribers and MESSAGE/OPTIONS applicants.
  const std::map<SessionKey, std::shared_ptr<RTCSession>>& sessions() const { return sessions_; }
  const std::map<DialogKey, std::shared_ptr<DialogRole>>& dialogs() const { return dialogs_; }
  const std::map<std::string, std::shared_ptr<SubscriberRole>>& subscribers() const {
    return subscribers_;
  }
  const std::vector<std::shared_ptr<Applicant>>& applicants() const { return applicants_; }

  void start();
  void stop();
  // The close of the last stop(). It holds true once the transport was closed (at once, when
  // the delay ran out, or early by a new start()), and false when the user agent went before
  // its delayed close ran. It is open before the first stop() and again after a start() that
  // followed one.
  Future<bool> closed() const { return closed_; }
  // Makes a session and starts the call on it. Throws NotSupportedError without a session
  // factory.
  std::shared_ptr<RTCSession> call(const std::string& target, const GrammarMap& options = {});
  bool isConnected() const;
  // Un-registers and stops registering on later connections. The future holds true once the
  // registrar answered, and at once without a registrator or a binding.
  Future<bool> unregister();
  bool isRegistered() const;
  // A subscription to the target's "dialog" events; nothing is sent until its subscribe().
  std::shared_ptr<Subscriber> subscribe(std::string target);
  // The target as a SIP URI, the configuration's target domain as its default host.
  std::shared_ptr<URI> normalizeTarget(std::string_view target) const;

  void newRTCSession(const std::shared_ptr<RTCSession>& session);
  void destroyRTCSession(const RTCSession& session);
  // Returns the session under (call id, from tag), else under (call id, to tag); an absent tag
  // counts as empty text. Null when neither is there.
  std::shared_ptr<RTCSession> findSession(const std::string& call_id,
                                          const std::optional<std::string>& from_tag,
                                          const std::optional<std::string>& to_tag) const;

  // The transaction registry. newTransaction adds the transaction and emits
  // EventNewTransaction; destroyTransaction removes it and emits EventTransactionDestroyed, also
  // when it was no longer there. Every start() makes the bag anew.
  TransactionBag& transactions() { return *transactions_; }
  void newTransaction(const std::shared_ptr<TransactionBase>& transaction);
  void destroyTransaction(const TransactionBase& transaction);

  // Stores the dialog under its key, replacing what was stored there.
  void newDialog(const DialogKey& id, std::shared_ptr<DialogRole> dialog);
  void destroyDialog(const DialogKey& id);
  // Returns the dialog under (call id, from tag, to tag), else under (call id, to tag, from
  // tag), so that a request matches whichever side of the dialog we are; null when neither.
  std::shared_ptr<DialogRole> findDialog(const std::string& call_id, const std::string& from_tag,
                                         const std::string& to_tag) const;

  void newSubscriber(const std::string& id, std::shared_ptr<SubscriberRole> subscriber);
  void destroySubscriber(const std::string& id);
  std::shared_ptr<SubscriberRole> findSubscriber(const std::string& id) const;

  // Unless stopping, the applicant joins applicants() and the request is announced on this
  // user agent.
  void newMessage(const std::shared_ptr<Message>& message, Originator originator,
                  const std::shared_ptr<IncomingRequest>& request);
  void newOptions(const std::shared_ptr<Options>& options,
                  const std::shared_ptr<IncomingRequest>& request);
  // Unless stopping, the applicant leaves applicants().
  void destroyMessage(const Applicant& applicant);

  // Changes one parameter of this user agent's configuration at run time (config::set); false
  // for a parameter that cannot change or an invalid value.
  bool set(std::string_view parameter, const config::SetValue& value);

  void receiveRequest(const std::shared_ptr<IncomingRequest>& request);
  void onTransportConnecting(SIPUASocketInterface& socket, int attempts);
  void onTransportConnect(SocketTransport& transport);
  void onTransportDisconnect(SIPUASocketInterface& socket, const ErrorCause& cause);
  // Never throws. A failure while handling the text is logged, and the text is dropped.
  void onTransportData(SocketTransport& transport, const std::string& text);

  // Whether stop() ran since the last start. While stopping, applicants are neither added nor
  // removed.
  bool stopping() const { return stopping_; }
  // The delay of the transport close when stop() finds live transactions or sessions.
  static constexpr std::chrono::milliseconds kStopDelay{2000};

 private:
  void installTransportCallbacks();
  void routeData(SocketTransport& from, const std::string& text);
  void routeResponse(const std::shared_ptr<IncomingResponse>& response);
  void routeOutsideDialog(const std::shared_ptr<IncomingRequest>& request);
  void routeInDialog(const std::shared_ptr<IncomingRequest>& request);
  void cancelStopTimer();

  std::map<std::string, std::shared_ptr<SubscriberRole>> subscribers_;
  Settings configuration_;
  DynamicSettings dynamicSettings_;
  std::map<DialogKey, std::shared_ptr<DialogRole>> dialogs_;
  std::vector<std::shared_ptr<Applicant>> applicants_;
  std::map<SessionKey, std::shared_ptr<RTCSession>> sessions_;
  std::shared_ptr<SocketTransport> transport_;
  Contact contact_;
  UAStatus status_ = UAStatus::init;
  std::shared_ptr<RegistratorRole> registrator_;
  RTCSessionFactory sessionFactory_;
  std::shared_ptr<TransactionBag> transactions_;
  Timer stopTimer_;
  Future<bool> closed_;
  bool stopping_ = false;
  bool callbacksInstalled_ = false;
};

}  // namespace corvane
