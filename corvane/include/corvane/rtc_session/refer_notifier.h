#pragma once
// The far side of a peer's REFER: keeps the referrer informed by "message/sipfrag" NOTIFYs in
// the call's dialog (RFC 3515), one per status of the new call, the last one terminating the
// implicit subscription.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

class WebRtcSession;

class ReferNotifier final : public std::enable_shared_from_this<ReferNotifier> {
 public:
  static constexpr std::int64_t kExpires = 300;

  // For the REFER whose CSeq number is `id`.
  ReferNotifier(WebRtcSession& session, std::int64_t id);

  std::int64_t id() const { return id_; }
  // False once the peer rejected a NOTIFY, or a final status was sent.
  bool active() const { return active_ && !finished_; }
  bool finished() const { return finished_; }

  // Sends the status in a NOTIFY: below 200 the subscription stays active, from 200 on it is
  // terminated and nothing more is sent. The reason phrase defaults to the code's standard one.
  // Nothing is sent while inactive or when the session's dialog is gone.
  void notify(int statusCode, std::optional<std::string> reasonPhrase = std::nullopt);

 private:
  std::weak_ptr<WebRtcSession> session_;
  std::int64_t id_;
  bool active_ = true;
  bool finished_ = false;
};

}  // namespace corvane
