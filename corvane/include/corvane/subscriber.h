#pragma once
// The client side of one SUBSCRIBE/NOTIFY subscription (RFC 6665) to the "dialog" event
// package: it sends the SUBSCRIBE, builds the dialog from the first 2xx, refreshes at half the
// granted lifetime, checks and answers each NOTIFY, and reports on itself as EventAccepted,
// EventPending, EventActive, EventNotify and EventTerminated:
//
//   auto subscriber = corvane::Subscriber::create(*ua, "sip:201@pbx.example.com");
//   subscriber->on<corvane::EventNotify>([](const corvane::EventNotify& e) { ... e.request ...});
//   subscriber->subscribe();
//   ...
//   subscriber->terminate();   // SUBSCRIBE with Expires: 0; ends at the final NOTIFY or 30 s
//
// From its first 2xx until it ends, the user agent's subscriber map holds it under the
// subscription's Call-ID; once it ended, NOTIFYs that still come are answered 481 by the user
// agent.
#include <corvane/dialog.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/sip_message.h>
#include <corvane/timers.h>
#include <corvane/ua.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

enum class SubscriberState { pending, active, terminated, init, notifyWait };
// The state as log lines name it, e.g. "SubscriberState.active".
std::string toString(SubscriberState state);

enum class SubscriberTerminationCode {
  subscribeResponseTimeout,
  subscribeTransportError,
  subscribeNonOkResponse,
  subscribeBadOkResponse,
  subscribeFailedAuthentication,
  unsubscribeTimeout,
  receiveFinalNotify,
  receiveBadNotify
};
// The code as log lines name it, e.g. "SubscriberTerminationCode.receiveFinalNotify".
std::string toString(SubscriberTerminationCode code);

class Subscriber final : public EventManager,
                         public DialogOwner,
                         public SubscriberRole,
                         public std::enable_shared_from_this<Subscriber> {
 public:
  // A subscription to the target's "dialog" events; nothing is sent yet.
  static std::shared_ptr<Subscriber> create(UA& ua, std::string target);
  ~Subscriber() override;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Sends the initial SUBSCRIBE, or a refresh once there is one. Throws TypeError when the
  // target gives no SIP URI.
  void subscribe();
  // Unsubscribes (Expires: 0); the subscription ends at the final NOTIFY, on a failure, or
  // 30 s later. A second call does nothing.
  void terminate() override;
  // Takes a request routed to the subscription; a NOTIFY is checked, answered and reported.
  void receiveRequest(std::shared_ptr<IncomingRequest> request) override;
  void onRequestTimeout();
  void onTransportError();

  UA& userAgent() const override { return *ua_; }
  // The subscription's Call-ID from the latest 2xx; none before the first.
  const std::optional<std::string>& id() const { return id_; }
  SubscriberState state() const { return state_; }
  const std::shared_ptr<Dialog>& dialog() const { return dialog_; }
  // The lines every SUBSCRIBE carries: Event, Expires and Contact.
  const std::vector<std::string>& headers() const { return headers_; }

  static constexpr std::int64_t kExpires = 900;
  static constexpr std::chrono::milliseconds kUnsubscribeGuard{30000};

 private:
  Subscriber(UA& ua, std::string target);
  struct QueuedSubscribe {
    std::optional<std::string> body;
    std::vector<std::string> headers;
  };

  std::shared_ptr<EventManager> responseHandlers();
  void sendInitialSubscribe(const std::vector<std::string>& headers);
  void sendSubsequentSubscribe(const std::optional<std::string>& body,
                               const std::vector<std::string>& headers);
  void sendOutsideDialog(const std::vector<std::string>& headers,
                         std::shared_ptr<EventManager> handlers);
  void receiveSubscribeResponse(const std::shared_ptr<IncomingResponse>& response);
  void scheduleSubscribe(std::int64_t seconds);
  void dialogTerminated(SubscriberTerminationCode code,
                        std::optional<std::string> reason = std::nullopt);

  UA* ua_;
  std::optional<std::string> id_;
  std::string target_;
  std::int64_t expires_ = kExpires;
  std::string fromTag_;
  std::string callId_;
  SubscriberState state_ = SubscriberState::init;
  std::shared_ptr<Dialog> dialog_;
  // When the granted lifetime runs out, on the timer service's monotonic clock.
  std::optional<std::chrono::milliseconds> expiresTimestamp_;
  Timer refreshTimer_;
  bool terminated_ = false;
  Timer unsubscribeTimer_;
  std::string eventName_;
  std::optional<std::string> eventId_;
  std::vector<std::string> headers_;
  std::vector<QueuedSubscribe> queue_;
};

}  // namespace corvane
