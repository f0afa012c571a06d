/*
 * Answers the application's calls about queued phone links and sends events to it. Listing copies
 * the queue's entries and leaves them in place; here a link goes only when an acknowledge call
 * names its id. A link that was listed but not acknowledged therefore shows up in the next
 * listing.
 */
#include "quillmarsh/phone_links/phone_link_calls.h"

#include <utility>

namespace quillmarsh::host {
namespace {

EncodableValue PendingLinksValue(const PendingLinkQueue& queue) {
  EncodableList links;
  links.reserve(queue.entries().size());
  for (const PendingLink& link : queue.entries()) {
    links.push_back(
        EncodableMap{{"id", link.id}, {"uri", link.uri}, {"receivedAt", link.receivedAt}});
  }
  return links;
}

void Acknowledge(const EncodableValue& arguments, PendingLinkQueue& queue) {
  const EncodableList* ids = arguments.asList();
  if (ids == nullptr) return;
  for (const EncodableValue& id : *ids) {
    // Elements that are not text are skipped and the rest still count: of "9", the number 2 and
    // "1", only "9" and "1" reach the queue.
    if (const std::string* text = id.asString()) queue.remove(*text);
  }
}

}  // namespace

void HandlePhoneLinkCall(const MethodCall& call, MethodResultSink result, PendingLinkQueue& queue,
                         const ChooseDefaultHandler& chooseDefault) {
  if (call.method == "getPending") {
    result.success(PendingLinksValue(queue));
  } else if (call.method == "acknowledge") {
    Acknowledge(call.arguments, queue);
    result.success();
  } else if (call.method == "chooseDefault" && chooseDefault) {
    // The sink moves into the handler, which then owes the answer.
    chooseDefault(std::move(result));
  } else {
    result.notImplemented();
  }
}

void SendLinkAvailable(MethodChannel& phoneLinks) {
  phoneLinks.invokeMethod("available");
}

void SendPowerEvent(MethodChannel* powerEvents, const std::string& method) {
  if (powerEvents != nullptr) powerEvents->invokeMethod(method);
}

}  // namespace quillmarsh::host
