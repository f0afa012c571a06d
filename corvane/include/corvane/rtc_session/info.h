#pragma once
// An INFO of the peer that carries no DTMF: answered 200 and reported on the session as
// EventNewInfo with the request. The session's dispatcher routes every INFO it accepts through
// `WebRtcSession::receiveInfo`: a Content-Type beginning with "application/dtmf-relay" (in any
// letter case) goes to `DTMF::initIncoming`, a missing one is answered 415, any other comes
// here.
#include <corvane/event_manager/event_manager.h>

#include <memory>
#include <string_view>

namespace corvane {

class IncomingRequest;
class WebRtcSession;

class Info final : public EventManager {
 public:
  explicit Info(const std::shared_ptr<WebRtcSession>& session);

  void initIncoming(std::shared_ptr<IncomingRequest> request);

  // Whether a Content-Type names the DTMF relay body ("application/dtmf-relay", any case, with
  // or without parameters).
  static bool isDtmfRelay(std::string_view contentType);

 private:
  std::weak_ptr<WebRtcSession> session_;
};

}  // namespace corvane
