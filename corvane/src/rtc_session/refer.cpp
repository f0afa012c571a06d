// Transfer by REFER in the call session: the REFERs it sends and the peer's NOTIFYs for them,
// the peer's REFER with the decision whether to call its target, and an INVITE with Replaces
// that arrives for the dialog.
#include <corvane/errors.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/ua.h>
#include <corvane/utils.h>

#include <algorithm>
#include <regex>

#include "quillmarsh/core/detach.h"
#include "rtc_session/session_support.h"

namespace corvane {

namespace {

// The Replaces value a Refer-To URI carries, rebuilt from what the grammar read: the Call-ID,
// the two tags and the early-only flag. None unless it decodes to a Replaces value with a
// Call-ID, a to-tag and a from-tag and holds no control character, so nothing a peer escaped
// into the URI (a CR/LF and a further header) reaches the new INVITE.
std::optional<std::string> replacesValue(const std::string& encoded) {
  const std::optional<std::string> decoded = utils::tryDecodeURIComponent(encoded);
  if (!decoded) return std::nullopt;
  for (const unsigned char c : *decoded) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::shared_ptr<ParsedData> parts;
  try {
    const GrammarValue value = Grammar::parse(*decoded, "Replaces");
    if (value.isParsedData()) parts = value.parsedData();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parts || !parts->has_call_id() || !parts->to_tag || !parts->from_tag) return std::nullopt;
  std::string value =
      parts->call_id() + ";to-tag=" + *parts->to_tag + ";from-tag=" + *parts->from_tag;
  static const std::regex earlyOnly("(^|;)\\s*early-only\\s*(;|$)");
  if (std::regex_search(*decoded, earlyOnly)) value += ";early-only";
  return value;
}

}  // namespace

// A peer's REFER, accepted with 202, until it is decided.
struct WebRtcSession::IncomingRefer {
  std::shared_ptr<ReferNotifier> notifier;
  std::shared_ptr<URI> target;
  // The checked Replaces value for the new INVITE.
  std::optional<std::string> replaces;
  bool decided = false;
  bool deferred = false;
  Timer expiry;

  void settle() {
    decided = true;
    timers::clearTimeout(expiry);
    expiry = {};
  }
  void decline(int statusCode) {
    if (decided) return;
    settle();
    notifier->notify(statusCode >= 300 && statusCode <= 699 ? statusCode : 603);
  }
};

// ---- outgoing REFER

std::shared_ptr<ReferSubscriber> WebRtcSession::refer(const std::string& target,
                                                      ReferOptions options) {
  logger().debug("refer()");
  if (status_ != RtcSessionState::waitingForAck && status_ != RtcSessionState::confirmed) {
    return nullptr;
  }
  const std::shared_ptr<URI> uri = ua_->normalizeTarget(target);
  if (!uri) throw TypeError("Invalid target: " + target);

  auto subscriber = std::make_shared<ReferSubscriber>(*this);
  subscriber->sendRefer(*uri, options);
  // A REFER that failed while it was being sent has no outcome left to wait for.
  if (!subscriber->open()) return subscriber;
  const std::int64_t id = subscriber->id();
  referSubscribers_[id] = subscriber;
  std::weak_ptr<WebRtcSession> weak = self();
  const auto forget = [weak, id] {
    if (auto s = weak.lock()) s->referSubscribers_.erase(id);
  };
  subscriber->on<EventReferRequestFailed>([forget](const auto&) { forget(); });
  subscriber->on<EventReferAccepted>([forget](const auto&) { forget(); });
  subscriber->on<EventReferFailed>([forget](const auto&) { forget(); });
  return subscriber;
}

void WebRtcSession::receiveNotify(const std::shared_ptr<IncomingRequest>& request) {
  logger().debug("receiveNotify()");
  const std::shared_ptr<ParsedData>& event = request->event;
  if (!event) {
    request->reply(400);
    return;
  }
  if (event->event != "refer") {
    request->reply(489);
    return;
  }
  std::shared_ptr<ReferSubscriber> subscriber;
  const GrammarValue* idParam = event->params ? event->params->find("id") : nullptr;
  if (!idParam) {
    if (referSubscribers_.size() != 1) {
      request->reply(400, "Missing event id parameter");
      return;
    }
    subscriber = referSubscribers_.begin()->second;
  } else {
    const std::string text = idParam->isText() ? idParam->text() : idParam->toText();
    // A CSeq number has up to ten digits (RFC 3261 keeps it below 2^31).
    if (!text.empty() && text.size() <= 10 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const auto found = referSubscribers_.find(std::stoll(text));
      if (found != referSubscribers_.end()) subscriber = found->second;
    }
  }
  if (!subscriber) {
    request->reply(481, "Subscription does not exist");
    return;
  }
  subscriber->receiveNotify(request);
  request->reply(200);
}

// ---- incoming REFER

void WebRtcSession::receiveRefer(const std::shared_ptr<IncomingRequest>& request) {
  logger().debug("receiveRefer()");
  if (!request->refer_to || !request->refer_to->uri) {
    logger().debug("no Refer-To header field present in REFER");
    request->reply(400);
    return;
  }
  const std::shared_ptr<URI>& target = request->refer_to->uri;
  if (target->scheme() != "sip") {
    logger().debug("Refer-To header field points to a non-SIP URI scheme");
    request->reply(416);
    return;
  }
  auto refer = std::make_shared<IncomingRefer>();
  refer->target = target;
  if (const std::vector<std::string>* values = target->getHeader("replaces")) {
    if (values->size() == 1) refer->replaces = replacesValue(values->front());
    if (!refer->replaces) {
      logger().debug("Refer-To header field carries no usable Replaces value");
      request->reply(400, "Invalid Replaces");
      return;
    }
  }

  request->reply(202);
  refer->notifier = std::make_shared<ReferNotifier>(*this, request->cseq);
  refer->notifier->notify(100);

  logger().debug("emit \"refer\"");
  std::weak_ptr<WebRtcSession> weak = self();
  EventCallRefer event;
  event.session = shared_from_this();
  event.target = std::make_shared<URI>(target->scheme(), target->user, target->host());
  event.acceptWith = [weak, refer](EventCallRefer::Init init, const GrammarMap& options) {
    auto s = weak.lock();
    return s && s->acceptRefer(refer, std::move(init), options);
  };
  event.rejectWith = [refer](int statusCode) { refer->decline(statusCode); };
  event.deferWith = [refer] {
    if (!refer->decided) refer->deferred = true;
  };
  emit(event);
  if (refer->decided) return;
  if (!refer->deferred) {
    // Nobody took the REFER, and the phone does not call an address a peer chose by itself.
    refer->decline(603);
    return;
  }
  refer->expiry = timers::setTimeout([refer] { refer->decline(603); },
                                     std::chrono::seconds(ReferNotifier::kExpires));
}

bool WebRtcSession::acceptRefer(const std::shared_ptr<IncomingRefer>& refer,
                                EventCallRefer::Init init, GrammarMap options) {
  if (refer->decided) return false;
  if (status_ != RtcSessionState::waitingForAck && status_ != RtcSessionState::confirmed) {
    return false;
  }
  refer->settle();
  const std::shared_ptr<ReferNotifier> notifier = refer->notifier;
  auto session = create(*ua_, *engine_);
  session->on<EventCallProgress>([notifier](const EventCallProgress& e) {
    if (e.response && e.response->status_code) {
      notifier->notify(static_cast<int>(*e.response->status_code), e.response->reason_phrase);
    }
  });
  session->on<EventCallAccepted>([notifier](const EventCallAccepted& e) {
    if (e.response && e.response->status_code) {
      notifier->notify(static_cast<int>(*e.response->status_code), e.response->reason_phrase);
    }
  });
  session->on<EventFailedUnderScore>([notifier](const EventFailedUnderScore& e) {
    const ErrorCause cause = e.cause.value_or(ErrorCause{});
    // A call given up before any final answer (a cancel reports 100) still ends the
    // subscription, with 487 and the cause as the reason.
    if (cause.status_code && *cause.status_code >= 300 && *cause.status_code <= 699) {
      notifier->notify(static_cast<int>(*cause.status_code), cause.reason_phrase);
    } else {
      notifier->notify(487, cause.cause);
    }
  });

  if (refer->replaces) {
    std::vector<std::string> headers = session_support::textList(options, "extraHeaders");
    headers.push_back("Replaces: " + *refer->replaces);
    GrammarList list(headers.begin(), headers.end());
    options.set("extraHeaders", GrammarValue(std::make_shared<GrammarList>(std::move(list))));
  }
  InitCallback initCallback;
  if (init) initCallback = [init](WebRtcSession& made) { init(made); };
  const std::string target = refer->target->toAor();
  quillmarsh::detach(session->connect(target, std::move(options), std::move(initCallback)),
                     [notifier](std::exception_ptr e) {
                       logger().error("receiveRefer() | the referred call failed",
                                      quillmarsh::describeException(e));
                       // A call that could not even start still gets its final NOTIFY.
                       notifier->notify(500);
                     });
  return true;
}

// ---- INVITE with Replaces

void WebRtcSession::receiveReplaces(const std::shared_ptr<IncomingRequest>& request) {
  logger().debug("receiveReplaces()");
  EventReplaces event;
  event.request = request;
  emit(event);
  // Nothing here hands a call over by Replaces: left unanswered, the INVITE would hang until
  // the peer's timers fire.
  if (session_support::unanswered(*request)) request->reply(603);
}

}  // namespace corvane
