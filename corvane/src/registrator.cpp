/*
 * Keeps one user agent registered with its SIP registrar: it sends REGISTER, judges the answer,
 * refreshes before the granted lifetime ends and reports changes as events on the user agent. An
 * accepted answer arms two timers, one for the refresh and a later one for the expiry. The
 * requests share one call id and a rising cseq_, by which an answer is matched to the latest
 * request. A new attempt, a failure, an unregister and a closed connection raise generation_,
 * which makes the callbacks of earlier attempts stale, so a late answer cannot disturb the newer
 * state.
 */
#include <corvane/config.h>
#include <corvane/errors.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/register_events.h>
#include <corvane/grammar.h>
#include <corvane/logger.h>
#include <corvane/registrator.h>
#include <corvane/request_sender.h>
#include <corvane/utils.h>

#include <algorithm>

#include "message_headers.h"

namespace corvane {

namespace {

std::string withoutQuotes(std::string text) {
  std::erase(text, '"');
  return text;
}

}  // namespace

Registrator::Registrator(UA& ua) : ua_(&ua) {
  const Settings& configuration = ua.configuration();
  registrar_ = registrarServerUri(configuration);
  if (!registrar_ && configuration.uri) {
    // A configuration resolved elsewhere may name no registrar: the user's domain serves.
    registrar_ = std::make_shared<URI>(configuration.uri->clone());
    registrar_->user.reset();
    registrar_->clearParams();
    registrar_->clearHeaders();
  }
  expires_ = configuration.register_expires.value_or(600);
  toUri_ = configuration.uri;
  extraHeaders_ = configuration.register_extra_headers;
  callId_ = utils::createRandomToken(22);

  contact_ = ua.contact().toString() + ";+sip.ice";
  // This parses and rewrites contact_, so it runs before reg-id and the instance id are appended
  // to the result.
  setExtraContactUriParams(configuration.register_extra_contact_uri_params.value_or(UriParams{}));
  contact_ += ";reg-id=1";
  contact_ += ";+sip.instance=\"<urn:uuid:" + configuration.instance_id.value_or("") + ">\"";
}

Registrator::~Registrator() {
  cancelTimers();
}

// The instance must be owned by a shared_ptr, because the timers and request callbacks reach it
// through weak_from_this().
std::shared_ptr<Registrator> Registrator::create(UA& ua) {
  return std::shared_ptr<Registrator>(new Registrator(ua));
}

// Sets the parameters on the parsed URI, so they become part of the address and not parameters of
// the header behind it. contact_ is assigned last, so a text that yields no address, or an
// exception on the way, leaves it as it was.
void Registrator::setExtraContactUriParams(const UriParams& params) {
  try {
    const GrammarValue parsed = Grammar::parse(contact_, "Contact");
    if (!parsed.isList() || parsed.items().empty() || !parsed.items().front().isMap()) return;
    const GrammarValue* address = parsed.items().front().map().find("parsed");
    if (!address || !address->isNameAddr()) return;
    const auto& nameAddr = address->nameAddr();
    for (const auto& [name, value] : params) nameAddr->uri->setParam(name, value);
    contact_ = nameAddr->toString();
  } catch (const std::exception& error) {
    // Our own Contact text; it always parses, but a failure must not stop the user agent.
    logger().error("registrator.setExtraContactUriParams", error.what());
  }
}

// Refreshes 5 seconds before the end, or after 80 per cent of a lifetime under 10 seconds, where
// that margin would eat most of it or go negative: 600 gives 595000 ms, 9 gives 7200 ms and 4
// gives 3200 ms.
std::chrono::milliseconds Registrator::refreshDelay(std::int64_t lifetimeSeconds) {
  if (lifetimeSeconds < 10) return std::chrono::milliseconds(lifetimeSeconds * 800);
  return std::chrono::milliseconds(lifetimeSeconds * 1000 - 5000);
}

// Serves both directions: a positive value asks for a binding, 0 asks the registrar to remove it.
// cseq_ is raised before it is copied, so it stays equal to the number of the latest request. The
// URIs are cloned, so changes to the request do not reach the registrator's own.
std::shared_ptr<OutgoingRequest> Registrator::buildRegister(std::int64_t expires) {
  std::vector<std::string> lines = extraHeaders_.value_or(std::vector<std::string>{});
  lines.push_back("Contact: " + contact_ + ";expires=" + std::to_string(expires));
  lines.push_back("Expires: " + std::to_string(expires));
  ++cseq_;
  OutgoingRequestParams params;
  params.to_uri = toUri_ ? std::make_shared<URI>(toUri_->clone()) : nullptr;
  params.call_id = callId_;
  params.cseq = cseq_;
  return std::make_shared<OutgoingRequest>(SipMethod::REGISTER,
                                           std::make_shared<URI>(registrar_->clone()), ua_, params,
                                           std::move(lines));
}

void Registrator::register_() {
  if (registering_) {
    logger().debug("Register request in progress...");
    return;
  }
  // Must come before the tickets below are taken, since they are bound to the value of generation_
  // at that moment.
  ++generation_;
  auto request = buildRegister(expires_);
  logger().debug(contact_);

  // The attempt's callbacks act only while it is the current one.
  const auto current = whileCurrent();
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnRequestTimeout>([current](const EventOnRequestTimeout&) {
    if (auto self = current()) {
      self->registrationFailure(UnHandledResponse{408, "Request Timeout"}, "Request Timeout");
    }
  });
  handlers->on<EventOnTransportError>([current](const EventOnTransportError&) {
    if (auto self = current()) {
      self->registrationFailure(UnHandledResponse{500, "Connection Error"}, "Connection Error");
    }
  });
  // The sender repeats a challenged request with its CSeq raised by one. Without the same step
  // here, receiveResponse would take the answer to the retry for a mismatch.
  handlers->on<EventOnAuthenticated>([current](const EventOnAuthenticated&) {
    if (auto self = current()) ++self->cseq_;
  });
  handlers->on<EventOnReceiveResponse>(
      [weak = weak_from_this(), attempt = lifetime_.ticket(generation_)](
          const EventOnReceiveResponse& event) {
        if (auto self = weak.lock()) self->receiveResponse(attempt, event.response);
      });

  // Set before the sender exists: a sender made while the user agent is closed reports its
  // transport error at once, and that failure must find the attempt outstanding.
  registering_ = true;
  RequestSender::create(ua_, std::move(request), std::move(handlers))->send();
}

// The returned function yields the registrator only while it is alive and generation_ has not
// moved on since this call; otherwise it yields null and the callback does nothing to the state.
std::function<std::shared_ptr<Registrator>()> Registrator::whileCurrent() {
  return [weak = weak_from_this(), attempt = lifetime_.ticket(generation_)] {
    auto self = weak.lock();
    return self && attempt ? self : nullptr;
  };
}

void Registrator::receiveResponse(const Lifetime::Ticket& attempt,
                                  const std::shared_ptr<IncomingResponse>& response) {
  if (!attempt || !response || !response->status_code) return;
  const std::int64_t status = *response->status_code;
  // Provisional answers settle nothing, so the attempt stays outstanding.
  if (status < 200) return;
  // A final answer that is not to our latest REGISTER ends the transaction all the same, and
  // no time-out follows: waiting for another answer would leave the attempt outstanding until
  // the connection drops.
  if (response->cseq != cseq_) {
    registrationFailure(response, "REGISTER response has mismatched CSeq");
    return;
  }
  if (status >= 300) {
    if (status == 423) {
      // A 423 is retried only when Min-Expires is above the lifetime just asked for and within the
      // cap. With expires_ at 600, a value of 1800 sends a new REGISTER for 1800, while 600 again
      // counts as a failure. As expires_ rises with each retry, a registrar cannot keep this going
      // for ever.
      const auto minExpires = detail::wholeInteger(response->getHeader("Min-Expires").value_or(""));
      if (minExpires && *minExpires > expires_ && *minExpires <= detail::kMaxGrantedLifetime) {
        expires_ = std::max<std::int64_t>(*minExpires, 10);
        // Cleared first, because register_() returns at once while an attempt is marked
        // outstanding.
        registering_ = false;
        register_();
        return;
      }
      logger().debug("423 response received for REGISTER without Min-Expires");
      registrationFailure(response, "SIP Failure Code");
      return;
    }
    registrationFailure(response, std::string(utils::sipErrorCause(status)));
    return;
  }
  acceptRegistration(response);
}

void Registrator::acceptRegistration(const std::shared_ptr<IncomingResponse>& response) {
  registering_ = false;
  if (!response->hasHeader("Contact")) {
    registrationFailure(response, "REGISTER response has no Contact");
    return;
  }
  // The answer may list bindings of other devices too; ours is the first whose URI has the same
  // user part as our contact.
  const auto& ourUser = ua_->contact().uri->user;
  std::shared_ptr<NameAddrHeader> ours;
  for (const auto& contact : detail::contactAddresses(*response)) {
    if (contact->uri->user == ourUser) {
      ours = contact;
      break;
    }
  }
  if (!ours) {
    registrationFailure(response, "REGISTER response has no matching Contact");
    return;
  }

  // The lifetime comes from our Contact's own expires parameter, then from the Expires header,
  // then from what was asked for. Text that is not a whole number becomes 0 and fails the check
  // below.
  std::optional<std::string> lifetimeText = ours->getParam("expires");
  if (!lifetimeText) lifetimeText = response->getHeader("Expires");
  if (!lifetimeText) lifetimeText = std::to_string(expires_);
  std::int64_t lifetime = detail::wholeInteger(*lifetimeText).value_or(0);
  if (lifetime <= 0) {
    registrationFailure(response, "REGISTER response has invalid expiration");
    return;
  }
  lifetime = std::min(lifetime, detail::kMaxGrantedLifetime);

  // A refresh arrives here with the old expiry timer still pending; left alone, it would end the
  // renewed registration.
  cancelTimers();
  std::weak_ptr<Registrator> weak = weak_from_this();
  // With a lifetime of 600 seconds the refresh fires at 595 and this timer at 600, so it ends the
  // registration only if no refresh was accepted in between.
  expiryTimer_ = timers::setTimeout(
      [weak] {
        if (auto self = weak.lock()) self->onExpiryTimer();
      },
      std::chrono::seconds(lifetime));
  refreshTimer_ = timers::setTimeout(
      [weak] {
        if (auto self = weak.lock()) self->onRefreshTimer();
      },
      refreshDelay(lifetime));

  if (const auto gruu = ours->getParam("temp-gruu")) {
    ua_->setContactTempGruu(withoutQuotes(*gruu));
  }
  if (const auto gruu = ours->getParam("pub-gruu")) ua_->setContactPubGruu(withoutQuotes(*gruu));

  // Only the change to registered is announced; a successful refresh passes silently.
  if (!registered_) {
    registered_ = true;
    emitRegistered(*response);
  }
}

void Registrator::onRefreshTimer() {
  refreshTimer_ = {};
  // A listener takes over the refresh: no REGISTER is sent from here, and the expiry timer keeps
  // running. Without a listener the refresh happens by itself.
  if (ua_->hasListeners<EventRegistrationExpiring>()) {
    ua_->emit(EventRegistrationExpiring{});
    return;
  }
  register_();
}

void Registrator::onExpiryTimer() {
  expiryTimer_ = {};
  registrationFailure(UnHandledResponse{408, "Registration expired"}, "Registration expired");
}

// Raises generation_ first, so nothing more from the failed attempt is heard. The failure is
// always reported, and the loss of the registration only if there was one, after it.
void Registrator::registrationFailure(const Response& response, const std::string& cause) {
  ++generation_;
  cancelTimers();
  registering_ = false;
  emitRegistrationFailed(cause, &response);
  if (registered_) {
    registered_ = false;
    emitUnregistered(&response, cause);
  }
}

// Asks the registrar to remove the binding. The local state changes at once, but the event waits
// for the outcome. The future gives true when there was nothing to remove or a final answer came,
// and false on a transport error, a time-out or when a newer attempt has replaced this one.
Future<bool> Registrator::unregister() {
  Future<bool> result;
  ++generation_;
  registering_ = false;
  timers::clearTimeout(expiryTimer_);
  expiryTimer_ = {};
  if (!registered_) {
    logger().debug("already unregistered");
    result.complete(true);
    return result;
  }
  // Cleared before the request goes out, so a second call in the meantime completes at once and
  // sends nothing.
  registered_ = false;
  timers::clearTimeout(refreshTimer_);
  refreshTimer_ = {};

  auto request = buildRegister(0);
  const auto current = whileCurrent();
  auto handlers = std::make_shared<EventManager>();
  handlers->on<EventOnReceiveResponse>([current, result](const EventOnReceiveResponse& event) {
    if (result.isCompleted()) return;
    const auto self = current();
    if (!self) {
      result.complete(false);
      return;
    }
    const std::int64_t status = event.response->status_code.value_or(0);
    if (status < 200) return;
    Response response = event.response;
    if (status < 300) {
      self->unregistered(&response, std::nullopt);
    } else {
      // A refusal also ends the registration on this side; its cause goes into the event.
      self->unregistered(&response, std::string(utils::sipErrorCause(status)));
    }
    result.complete(true);
  });
  handlers->on<EventOnAuthenticated>([current](const EventOnAuthenticated&) {
    if (auto self = current()) ++self->cseq_;
  });
  handlers->on<EventOnTransportError>([current, result](const EventOnTransportError&) {
    if (result.isCompleted()) return;
    // The event is skipped when the attempt is stale, but the future is completed either way, so
    // that its holder does not wait for ever.
    if (auto self = current()) self->unregistered(nullptr, "Connection Error");
    result.complete(false);
  });
  handlers->on<EventOnRequestTimeout>([current, result](const EventOnRequestTimeout&) {
    if (result.isCompleted()) return;
    if (auto self = current()) self->unregistered(nullptr, "Request Timeout");
    result.complete(false);
  });
  RequestSender::create(ua_, std::move(request), std::move(handlers))->send();
  return result;
}

void Registrator::unregistered(const Response* response, const std::optional<std::string>& cause) {
  registering_ = false;
  registered_ = false;
  emitUnregistered(response, cause);
}

void Registrator::close() {
  ++generation_;
  cancelTimers();
  registering_ = false;
  // registered_ is left as it is until here, because unregister() sends its request only while it
  // is set.
  if (registered_) unregister();
}

// With the connection gone no request can carry the removal, so the registration is only dropped
// locally and reported.
void Registrator::onTransportClosed() {
  ++generation_;
  cancelTimers();
  registering_ = false;
  if (registered_) {
    registered_ = false;
    emitUnregistered(nullptr, std::nullopt);
  }
}

void Registrator::cancelTimers() {
  timers::clearTimeout(refreshTimer_);
  timers::clearTimeout(expiryTimer_);
  refreshTimer_ = {};
  expiryTimer_ = {};
}

// ---- the user agent's side

namespace {

// Gives 0 when there is no response or it has no status code; reasonOf gives an empty text in the
// same cases.
std::int64_t statusOf(const std::variant<std::shared_ptr<IncomingResponse>, UnHandledResponse>* r) {
  if (!r) return 0;
  if (const auto* response = std::get_if<std::shared_ptr<IncomingResponse>>(r)) {
    return (*response)->status_code.value_or(0);
  }
  return std::get<UnHandledResponse>(*r).status_code;
}

std::string reasonOf(const std::variant<std::shared_ptr<IncomingResponse>, UnHandledResponse>* r) {
  if (!r) return {};
  if (const auto* response = std::get_if<std::shared_ptr<IncomingResponse>>(r)) {
    return (*response)->reason_phrase.value_or("");
  }
  return std::get<UnHandledResponse>(*r).reason_phrase;
}

}  // namespace

void Registrator::emitRegistered(const IncomingResponse& response) {
  EventRegistered event;
  event.cause = ErrorCause{response.status_code, std::string("registered"), response.reason_phrase};
  ua_->emit(event);
}

void Registrator::emitRegistrationFailed(const std::string& cause, const Response* response) {
  EventRegistrationFailed event;
  event.cause = ErrorCause{statusOf(response), cause, reasonOf(response)};
  ua_->emit(event);
}

void Registrator::emitUnregistered(const Response* response,
                                   const std::optional<std::string>& cause) {
  EventUnregister event;
  event.cause = ErrorCause{statusOf(response), cause.value_or("unregistered"), reasonOf(response)};
  ua_->emit(event);
}

}  // namespace corvane
