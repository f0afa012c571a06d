// The sipfrag NOTIFYs that report a referred call's progress to the referrer.
#include <corvane/constants.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/refer_notifier.h>
#include <corvane/rtc_session/web_rtc_session.h>

namespace corvane {

ReferNotifier::ReferNotifier(WebRtcSession& session, std::int64_t id)
    : session_(std::static_pointer_cast<WebRtcSession>(session.shared_from_this())), id_(id) {}

void ReferNotifier::notify(int statusCode, std::optional<std::string> reasonPhrase) {
  logger().debug("notify()");
  if (!active()) return;
  auto session = session_.lock();
  if (!session || !session->dialog()) return;
  const std::string reason = reasonPhrase.value_or(std::string(REASON_PHRASE(statusCode)));
  const bool final = statusCode >= 200;
  // The subscription ends with the final status: a NOTIFY after it would be for a subscription
  // the referrer no longer holds.
  if (final) finished_ = true;
  const std::string state = final ? std::string("terminated;reason=noresource")
                                  : "active;expires=" + std::to_string(kExpires);

  std::weak_ptr<ReferNotifier> weak = weak_from_this();
  auto handlers = std::make_shared<EventManager>();
  const auto silence = [weak] {
    if (auto s = weak.lock()) s->active_ = false;
  };
  handlers->on<EventOnErrorResponse>([silence](const auto&) { silence(); });
  handlers->on<EventOnDialogError>([silence](const auto&) { silence(); });
  session->sendRequest(
      SipMethod::NOTIFY,
      // A NOTIFY refreshes the target like our other requests in the dialog, so it carries
      // our Contact (RFC 6665 section 8.2.3).
      {.extraHeaders = {"Event: refer;id=" + std::to_string(id_), "Subscription-State: " + state,
                        "Content-Type: message/sipfrag;version=2.0",
                        "Contact: " + session->contact()},
       .eventHandlers = handlers,
       .body = "SIP/2.0 " + std::to_string(statusCode) + " " + reason});
}

}  // namespace corvane
