/*
 * Reduces loosely typed input to the plain values a call session decides on: option maps, engine
 * JSON, SDP bodies and the state of a request's transaction. Absent or wrongly typed input yields
 * an empty or default result instead of an exception. scanOffer works through sdpOf, which
 * installs the reader before it asks the message to parse, because the cast there accepts nothing
 * but the description type this reader creates.
 */
#include <corvane/transactions/transactions.h>

#include "rtc_session/session_support.h"

namespace corvane::session_support {

using quillmarsh::Json;
using quillmarsh::webrtc::SdpMessage;

namespace {

class WebRtcSdpReader final : public SdpReader {
 public:
  std::shared_ptr<const SdpDescription> parse(std::string_view body) override {
    auto message = SdpMessage::parse(body);
    if (!message) return nullptr;
    return std::make_shared<WebRtcSdpDescription>(std::move(*message));
  }
};

}  // namespace

void installSdpReader() {
  // Tests the installed reader's type, so repeated calls change nothing, while a missing reader or
  // one of another type is replaced.
  if (!dynamic_cast<WebRtcSdpReader*>(sdpReader()))
    setSdpReader(std::make_shared<WebRtcSdpReader>());
}

const SdpMessage* sdpOf(IncomingMessage& message) {
  if (!message.body || message.body->empty()) return nullptr;
  installSdpReader();
  const auto parsed = std::dynamic_pointer_cast<const WebRtcSdpDescription>(message.parseSDP());
  // The local shared_ptr ends here, so the pointer is good only while the message keeps its cached
  // description.
  return parsed ? &parsed->message : nullptr;
}

std::optional<std::string> text(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = options.find(key);
  if (!value || !value->isText()) return std::nullopt;
  return value->text();
}

std::optional<double> number(const GrammarMap& options, std::string_view key) {
  const GrammarValue* value = options.find(key);
  if (!value) return std::nullopt;
  if (value->isInteger()) return static_cast<double>(value->integer());
  if (value->isReal()) return value->real();
  return std::nullopt;
}

std::vector<std::string> textList(const GrammarMap& options, std::string_view key) {
  std::vector<std::string> out;
  const GrammarValue* value = options.find(key);
  if (!value || !value->isList()) return out;
  for (const GrammarValue& item : value->items()) {
    if (item.isText()) out.push_back(item.text());
  }
  return out;
}

std::string sdpSemantics(const Json& pcConfig) {
  if (pcConfig.is_object()) {
    const auto found = pcConfig.find("sdpSemantics");
    if (found != pcConfig.end() && found->is_string()) return found->get<std::string>();
  }
  return "unified-plan";
}

bool asksForMedia(const Json& mediaConstraints) {
  if (!mediaConstraints.is_object()) return false;
  for (const char* kind : {"audio", "video"}) {
    const auto found = mediaConstraints.find(kind);
    // Null and false both count as not asked; an object such as {"width": 640} differs from false
    // and counts.
    if (found != mediaConstraints.end() && !found->is_null() && *found != false) return true;
  }
  return false;
}

OfferedMedia scanOffer(IncomingMessage& offer) {
  OfferedMedia out;
  const SdpMessage* sdp = sdpOf(offer);
  if (!sdp) return out;
  for (const auto& media : sdp->media) {
    const auto direction = media.direction();
    const bool full = !direction || *direction == "sendrecv";
    if (media.type() == "audio") {
      out.audioLine = true;
      // One full line is enough: a sendonly line followed by a sendrecv one leaves fullAudio true.
      out.fullAudio = out.fullAudio || full;
    } else if (media.type() == "video") {
      out.videoLine = true;
      out.fullVideo = out.fullVideo || full;
    }
  }
  return out;
}

bool unanswered(const IncomingRequest& request) {
  const auto transaction =
      std::dynamic_pointer_cast<TransactionBase>(request.server_transaction.lock());
  // A transaction that is already gone counts as answered, since the weak pointer then locks to
  // null.
  return transaction && (transaction->state() == TransactionState::TRYING ||
                         transaction->state() == TransactionState::PROCEEDING);
}

}  // namespace corvane::session_support
