// One outgoing REFER: the request, its outcome and the peer's sipfrag NOTIFYs.
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/refer_subscriber.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

namespace corvane {

// Takes the tags from the far end's side of the dialog. Whoever receives a Replaces compares its
// to-tag with its own local tag, which is the remote tag here, so the remote tag goes first. Gives
// none while the session has no dialog.
std::optional<ReplacesTarget> ReplacesTarget::of(const WebRtcSession& session) {
  const std::shared_ptr<Dialog>& dialog = session.dialog();
  if (!dialog) return std::nullopt;
  const Dialog::Id& id = dialog->id();
  return ReplacesTarget{id.call_id, id.remote_tag, id.local_tag};
}

ReferSubscriber::ReferSubscriber(WebRtcSession& session)
    : session_(std::static_pointer_cast<WebRtcSession>(session.shared_from_this())) {}

// The separators are encoded together with the values, so the whole stays one URI header: Call-ID
// a1 with tags b and c becomes a1%3Bto-tag%3Db%3Bfrom-tag%3Dc.
std::string ReferSubscriber::encodeReplaces(const ReplacesTarget& replaces) {
  return utils::encodeURIComponent(replaces.call_id + ";to-tag=" + replaces.to_tag +
                                   ";from-tag=" + replaces.from_tag);
}

void ReferSubscriber::sendRefer(const URI& target, const ReferOptions& options) {
  logger().debug("sendRefer()");
  auto session = session_.lock();
  if (!session) throw NotReadyError("sendRefer() | the session is gone");
  std::vector<std::string> extraHeaders = options.extraHeaders;
  if (options.eventHandlers) addAllEventHandlers(*options.eventHandlers);

  std::string referTo = "Refer-To: <" + target.toString();
  if (options.replaces) {
    // A target that carries URI headers already takes Replaces as one more.
    referTo += referTo.find('?') == std::string::npos ? "?" : "&";
    referTo += "Replaces=" + encodeReplaces(*options.replaces);
  }
  // The closing bracket comes last so that Replaces stays inside the URI; after the bracket it
  // would no longer be part of it.
  extraHeaders.push_back(referTo + ">");
  if (const auto& uri = session->userAgent().configuration().uri) {
    extraHeaders.push_back("Referred-By: <" + uri->toAor() + ">");
  }
  extraHeaders.push_back("Contact: " + session->contact());

  // The handlers hold the subscriber weakly, so a reply that comes after its last owner let go is
  // dropped.
  std::weak_ptr<ReferSubscriber> weak = weak_from_this();
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnSuccessResponse>([weak](const EventOnSuccessResponse&) {
    if (auto s = weak.lock()) s->requestSucceeded();
  });
  handlers->on<EventOnErrorResponse>([weak](const EventOnErrorResponse& event) {
    if (auto s = weak.lock()) s->requestFailed(event.response);
  });
  // These failures have no SIP response, so listeners of the failure event must expect a null one.
  const auto failedWithout = [weak] {
    if (auto s = weak.lock()) s->requestFailed(nullptr);
  };
  handlers->on<EventOnTransportError>([failedWithout](const auto&) { failedWithout(); });
  handlers->on<EventOnRequestTimeout>([failedWithout](const auto&) { failedWithout(); });
  handlers->on<EventOnDialogError>([failedWithout](const auto&) { failedWithout(); });

  auto request = session->sendRequest(
      SipMethod::REFER, {.extraHeaders = std::move(extraHeaders), .eventHandlers = handlers});
  // The CSeq of the REFER is the key under which the session files this subscriber and looks up
  // the id parameter of a NOTIFY. It is known only after sending, so a failure reported during
  // sendRequest is emitted before id_ is set.
  id_ = request->cseq;
}

// The REFER itself was accepted; the subscription stays open, since the outcome of the transfer
// comes by NOTIFY.
void ReferSubscriber::requestSucceeded() {
  logger().debug("REFER succeeded");
  logger().debug("emit \"requestSucceeded\"");
  emit(EventReferRequestSucceeded{});
}

void ReferSubscriber::requestFailed(std::shared_ptr<IncomingResponse> response) {
  logger().debug("REFER failed");
  logger().debug("emit \"requestFailed\"");
  // Cleared before the event, so the session's refer() can see a failure that happened during
  // sending, before its own listeners were attached.
  open_ = false;
  EventReferRequestFailed event;
  event.response = std::move(response);
  emit(event);
}

void ReferSubscriber::receiveNotify(const std::shared_ptr<IncomingRequest>& request) {
  logger().debug("receiveNotify()");
  // A NOTIFY without a body, or with one that does not parse as a status line, emits nothing and
  // leaves the subscription open.
  if (!request->body) return;
  const std::string body(utils::trim(*request->body));
  std::int64_t code = 0;
  try {
    const GrammarValue line = Grammar::parse(body, "Status_Line");
    if (!line.isParsedData() || !line.parsedData()->status_code) throw FormatException("");
    code = *line.parsedData()->status_code;
  } catch (const std::exception&) {
    logger().debug("receiveNotify() | error parsing NOTIFY body: \"" + body + "\"");
    return;
  }
  if (code == 100) {
    EventReferTrying event;
    event.request = request;
    emit(event);
  } else if (code >= 101 && code <= 199) {
    EventReferProgress event;
    event.request = request;
    emit(event);
  } else if (code >= 200 && code <= 299) {
    open_ = false;
    EventReferAccepted event;
    event.statusLine = body;
    event.request = request;
    emit(event);
  } else {
    // Every code outside 100 to 299 ends here, so a 302 counts as a failed transfer just like a
    // 603.
    open_ = false;
    EventReferFailed event;
    event.request = request;
    event.statusLine = body;
    emit(event);
  }
}

}  // namespace corvane
