#pragma once
// One outgoing REFER of a call session (RFC 3515): it sends the REFER in the call's dialog,
// optionally with the Replaces value of an attended transfer (RFC 3891), and reports the REFER's
// own outcome and the progress the peer sends back in "message/sipfrag" NOTIFYs as the records
// of refer_events.h, emitted on itself.
//
//   auto subscriber = session->refer("carol", {.replaces = ReplacesTarget::of(*consult)});
//   subscriber->on<EventReferAccepted>([](const EventReferAccepted&) { /* transferred */ });
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/refer_events.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

class IncomingRequest;
class IncomingResponse;
class URI;
class WebRtcSession;

// The dialog an attended transfer replaces, as the transfer target sees it: the Call-ID, its own
// tag (to-tag) and ours (from-tag).
struct ReplacesTarget {
  std::string call_id;
  std::string to_tag;
  std::string from_tag;
  // The confirmed dialog of the session (to-tag its remote tag, from-tag its local one, whichever
  // side made the call); none without one.
  static std::optional<ReplacesTarget> of(const WebRtcSession& session);
};

struct ReferOptions {
  std::vector<std::string> extraHeaders{};
  // Handlers copied onto the subscriber before anything is sent.
  std::shared_ptr<EventManager> eventHandlers{};
  std::optional<ReplacesTarget> replaces{};
};

class ReferSubscriber final : public EventManager,
                              public std::enable_shared_from_this<ReferSubscriber> {
 public:
  explicit ReferSubscriber(WebRtcSession& session);

  // The CSeq number of the REFER sent, which the peer's NOTIFYs carry as the Event's "id".
  std::int64_t id() const { return id_; }
  // False once the REFER failed or a final sipfrag status arrived.
  bool open() const { return open_; }

  // Sends the REFER to the target in the session's dialog. Throws NotReadyError without one.
  void sendRefer(const URI& target, const ReferOptions& options);
  // A NOTIFY for this REFER: its sipfrag status line becomes a record. A body that is no status
  // line is ignored.
  void receiveNotify(const std::shared_ptr<IncomingRequest>& request);

  // The Replaces value as the Refer-To URI carries it, percent-encoded.
  static std::string encodeReplaces(const ReplacesTarget& replaces);

 private:
  void requestSucceeded();
  void requestFailed(std::shared_ptr<IncomingResponse> response);

  std::weak_ptr<WebRtcSession> session_;
  std::int64_t id_ = 0;
  bool open_ = true;
};

}  // namespace corvane
