// The peer's INFO requests: DTMF relay to `DTMF`, everything else to `Info`.
#include <corvane/event_manager/internal_events.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/dtmf.h>
#include <corvane/rtc_session/info.h>
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/sip_message.h>
#include <corvane/ua.h>

#include <cctype>

namespace corvane {

// Compares only the leading characters, without regard to case, so a type followed by parameters
// still matches.
bool Info::isDtmfRelay(std::string_view contentType) {
  constexpr std::string_view kDtmfRelay = "application/dtmf-relay";
  if (contentType.size() < kDtmfRelay.size()) return false;
  for (std::size_t i = 0; i < kDtmfRelay.size(); ++i) {
    // tolower() is undefined for negative values, which a plain char can hold.
    if (std::tolower(static_cast<unsigned char>(contentType[i])) != kDtmfRelay[i]) return false;
  }
  return true;
}

Info::Info(const std::shared_ptr<WebRtcSession>& session) : session_(session) {}

// The 200 goes out before the session is looked up, so the peer gets its reply even when the
// session is gone and no event can be raised.
void Info::initIncoming(std::shared_ptr<IncomingRequest> request) {
  request->reply(200);
  logger().debug("newInfo()");
  if (const auto session = session_.lock()) {
    EventNewInfo record;
    record.request = std::move(request);
    session->emit(record);
  }
}

void WebRtcSession::receiveInfo(std::shared_ptr<IncomingRequest> request) {
  const std::optional<std::string> contentType = request->getHeader("content-type");
  if (!contentType) {
    request->reply(415);
  } else if (Info::isDtmfRelay(*contentType)) {
    // The handler is held by a shared pointer here, while the Info below can be a temporary
    // because its work ends within the call.
    std::make_shared<DTMF>(self(), ua_->configuration().dtmf_mode)
        ->initIncoming(std::move(request));
  } else {
    Info(self()).initIncoming(std::move(request));
  }
}

}  // namespace corvane
